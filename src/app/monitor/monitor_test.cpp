/*
 * Checks the exposition writer, the query counters, the loopback test and the monitor. The
 * endpoint tests start a real listener on port 0, take the port chosen from Addr, and send raw
 * HTTP/1.0 requests through get, post and exchange. Notifications to systemd are caught on a local
 * datagram socket named by NOTIFY_SOCKET. Steps within a monitor test build on each other, since
 * each expects the state the earlier ones left.
 */
#include "app/monitor/monitor.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/monitor/exposition.h"
#include "app/monitor/querystats.h"

namespace vantor::monitor {
namespace {

TEST(Exposition, FamiliesSamplesAndHistograms) {
  Exposition e;
  // The help text needs its backslash and line feed escaped; a label value needs its double quote
  // escaped as well, which the next sample covers.
  e.Family("x_total", "Lines with \\ and\nbreaks.", "counter");
  e.Sample("x_total", {{"path", "a\"b\\c\nd"}}, 3);
  e.Sample("x_total", {}, 0.25);
  const double bounds[] = {0.001, 0.01};
  // The counts are per bucket, with the overflow last. Cumulated they give 2, 2 and 3, so the +Inf
  // line and the _count line both show 3.
  const uint64_t counts[] = {2, 0, 1};
  e.Family("d_seconds", "Durations.", "histogram");
  e.Histogram("d_seconds", {{"t", "udp"}}, bounds, counts, 0.5);
  EXPECT_EQ(e.Text(),
            "# HELP x_total Lines with \\\\ and\\nbreaks.\n"
            "# TYPE x_total counter\n"
            "x_total{path=\"a\\\"b\\\\c\\nd\"} 3\n"
            "x_total 0.25\n"
            "# HELP d_seconds Durations.\n"
            "# TYPE d_seconds histogram\n"
            "d_seconds_bucket{t=\"udp\",le=\"0.001\"} 2\n"
            "d_seconds_bucket{t=\"udp\",le=\"0.01\"} 2\n"
            "d_seconds_bucket{t=\"udp\",le=\"+Inf\"} 3\n"
            "d_seconds_sum{t=\"udp\"} 0.5\n"
            "d_seconds_count{t=\"udp\"} 3\n");
}

TEST(QueryStats, ThreadsCountIntoTheirOwnShardsAndSumsAddUp) {
  QueryStats stats;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&stats, t] {
      for (int i = 0; i < 1000; ++i) {
        // Two threads pass false and two pass true, and the code is 3 for odd i, 0 for even. That
        // makes 2 × 1000 records in the first group, and 2 × 500 with code 3 in the second.
        stats.Record(t % 2 == 1, QueryStats::TypeIndex(28), QueryStats::RCodeIndex(i % 2 ? 3 : 0),
                     std::chrono::microseconds(i % 3 == 0 ? 30 : 2000));
      }
    });
  }
  // Joining first makes every count final and visible to Sum.
  for (auto& th : threads) th.join();
  const QueryStats::Totals t = stats.Sum();
  EXPECT_EQ(t.queries[0][1][0] + t.queries[0][1][3], 2000u);
  EXPECT_EQ(t.queries[1][1][3], 1000u);
  EXPECT_EQ(QueryStats::TypeName(QueryStats::TypeIndex(28)), "AAAA");
  EXPECT_EQ(QueryStats::TypeName(QueryStats::TypeIndex(255)), "other");
  EXPECT_EQ(QueryStats::RCodeName(QueryStats::RCodeIndex(16)), "BADVERS");
  uint64_t all = 0;
  for (uint64_t b : t.buckets) all += b;
  EXPECT_EQ(all, 4000u);
  // From 0 to 999 there are 334 multiples of 3, counting both 0 and 999, in each of the 4 threads.
  EXPECT_EQ(t.buckets[0], 4 * 334u);  // 30 µs: the first bucket (50 µs)
}

// A plain HTTP/1.0 GET; returns the status line and the body.
std::pair<std::string, std::string> get(const std::string& addr, const std::string& path) {
  const size_t colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return {"connect failed", ""};
  }
  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: x\r\n\r\n";
  (void)::write(fd, req.data(), req.size());
  std::string resp;
  char buf[4096];
  // An HTTP/1.0 request asks for no kept connection, so the server closes it after the response
  // and read returns 0, which ends the loop.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) resp.append(buf, static_cast<size_t>(n));
  ::close(fd);
  const size_t eol = resp.find("\r\n"), body = resp.find("\r\n\r\n");
  // A response without a complete header is returned whole in the first part, so that a failed
  // comparison prints it.
  if (eol == std::string::npos || body == std::string::npos) return {resp, ""};
  return {resp.substr(0, eol), resp.substr(body + 4)};
}

// The states reach systemd over NOTIFY_SOCKET, and the endpoints follow them.
TEST(Monitor, EndpointsAndNotificationsFollowTheStates) {
  // The process id keeps test runs side by side from sharing a path. The unlink that follows
  // matters because bind fails on a path that already exists.
  const std::string sockPath = "/tmp/vantor-notify-" + std::to_string(::getpid());
  ::unlink(sockPath.c_str());
  int nfd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  // Copying one byte less than the array holds leaves the final zero from the initialiser in
  // place.
  std::strncpy(un.sun_path, sockPath.c_str(), sizeof un.sun_path - 1);
  ASSERT_EQ(::bind(nfd, reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
  ::setenv("NOTIFY_SOCKET", sockPath.c_str(), 1);
  auto received = [nfd] {
    char buf[256];
    // A notification that never comes ends the wait after 2 seconds with an empty string, so the
    // test fails instead of hanging.
    timeval tv{2, 0};
    ::setsockopt(nfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = ::recv(nfd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };

  auto made = Monitor::Start("127.0.0.1:0", BuildInfo{"1.2.3", "abc"});
  ASSERT_TRUE(made.ok()) << made.error().text();
  Monitor& m = **made;
  std::string why;
  // The check holds a reference to why, so assigning to it below makes the check fail. The check
  // runs on the HTTP thread, but get waits for its answer, so no request is under way during the
  // assignment.
  m.AddCheck([&why] { return why; });
  m.AddCollector([](Exposition& e) {
    e.Family("vantor_test_total", "A test counter.", "counter");
    e.Sample("vantor_test_total", {}, 7);
  });

  EXPECT_EQ(get(m.Addr(), "/readyz"),
            std::make_pair(std::string("HTTP/1.1 503 Service Unavailable"),
                           std::string("{\"ready\": false, \"reasons\": [\"cache not loaded\", "
                                       "\"listeners not up\"]}\n")));
  m.CacheLoaded();
  // One of the two steps is not enough for readiness.
  EXPECT_EQ(get(m.Addr(), "/readyz").first, "HTTP/1.1 503 Service Unavailable");
  m.Listening();
  EXPECT_EQ(received(), "READY=1\nSTATUS=serving");
  EXPECT_EQ(get(m.Addr(), "/readyz").first, "HTTP/1.1 200 OK");

  EXPECT_EQ(get(m.Addr(), "/healthz").first, "HTTP/1.1 200 OK");
  why = "udp worker 2 stalled";
  EXPECT_EQ(get(m.Addr(), "/healthz"),
            std::make_pair(std::string("HTTP/1.1 503 Service Unavailable"),
                           std::string("{\"status\": \"failing\", \"reasons\": [\"udp worker 2 "
                                       "stalled\"]}\n")));

  const std::string metrics = get(m.Addr(), "/metrics").second;
  // The line feed in front ties the match to the start of a line, so the HELP and TYPE lines
  // cannot satisfy it.
  EXPECT_NE(metrics.find("\nvantor_test_total 7\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("vantor_build_info{version=\"1.2.3\",commit=\"abc\"} 1\n"),
            std::string::npos);
  EXPECT_NE(metrics.find("\nprocess_resident_memory_bytes "), std::string::npos);
  EXPECT_EQ(get(m.Addr(), "/nothing").first, "HTTP/1.1 404 Not Found");

  m.Stopping();
  // Datagrams on a local socket keep their order, so this also shows that nothing was sent between
  // READY and STOPPING.
  EXPECT_EQ(received(), "STOPPING=1\nSTATUS=stopping");
  // Both readiness steps have happened by now, so stopping is the only reason left.
  EXPECT_EQ(get(m.Addr(), "/readyz").second, "{\"ready\": false, \"reasons\": [\"stopping\"]}\n");
  ::unsetenv("NOTIFY_SOCKET");
  ::close(nfd);
  ::unlink(sockPath.c_str());
}

TEST(Monitor, BadAddressesNameTheProblem) {
  struct Case {
    const char* addr;
    const char* want;  // the error's text after "metrics listen failed: "
  } cases[] = {
      {"nohostport", "address nohostport is not host:port"},
      {"127.0.0.1:", "address 127.0.0.1: is not host:port"},
      {"::1:9153", "address ::1:9153 is not host:port"},  // an IPv6 host needs its brackets
      {"a:b:c", "address a:b:c is not host:port"},
      {"127.0.0.1:notaport", "127.0.0.1:notaport: "},
      {"256.1.1.1:80", "256.1.1.1:80: "},
  };
  // The first four addresses fail while being split or for want of a port. The last two split well
  // and fail in getaddrinfo, whose message depends on the system library, so only the start of the
  // text is compared.
  for (const Case& c : cases) {
    auto made = Monitor::Start(c.addr, {});
    ASSERT_FALSE(made.ok()) << c.addr;
    EXPECT_EQ(made.error().text().rfind(std::string("metrics listen failed: ") + c.want, 0), 0u)
        << made.error().text();
  }
}

TEST(IsLoopback, AddressesOfThisHostOnly) {
  struct Case {
    const char* ip;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},        {"127.255.0.9", true}, {"::1", true},
      {"::ffff:127.0.0.2", true}, {"128.0.0.1", false},  {"10.0.0.1", false},
      {"0.0.0.0", false},         {"::", false},         {"::ffff:10.0.0.1", false},
      {"::127.0.0.1", false},     {"fe80::1", false},    {"2001:db8::1", false},
  };
  for (const Case& c : cases) {
    sockaddr_storage ss{};
    // A colon occurs only in the IPv6 texts, so it picks the family.
    if (std::strchr(c.ip, ':') == nullptr) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      ASSERT_EQ(::inet_pton(AF_INET, c.ip, &in->sin_addr), 1) << c.ip;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      ASSERT_EQ(::inet_pton(AF_INET6, c.ip, &in6->sin6_addr), 1) << c.ip;
    }
    EXPECT_EQ(IsLoopback(reinterpret_cast<const sockaddr*>(&ss)), c.loopback) << c.ip;
  }
  EXPECT_FALSE(IsLoopback(nullptr));
  // A bare sockaddr is enough, because IsLoopback reads nothing past the family unless it is IPv4
  // or IPv6.
  sockaddr un{};
  un.sa_family = AF_UNIX;
  EXPECT_FALSE(IsLoopback(&un));
}

// One HTTP/1.0 exchange with the listener at `addr` (IPv4 host:port) from
// the local address `from` (empty: the kernel's choice). Returns the whole
// response.
std::string exchange(const std::string& addr, const std::string& request,
                     const std::string& from = "") {
  const size_t colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (!from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    // The local port is left at 0, so the bind fixes the source address and the kernel still picks
    // the port.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return "bind failed";
    }
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return "connect failed";
  }
  (void)::write(fd, request.data(), request.size());
  std::string resp;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) resp.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return resp;
}

std::string post(const std::string& addr, const std::string& path, const std::string& body = "",
                 const std::string& from = "") {
  // Content-Length is sent even for an empty body, so the server knows where the request ends.
  return exchange(addr,
                  "POST " + path + " HTTP/1.0\r\nHost: x\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body,
                  from);
}

TEST(Monitor, RebuildEndpoint) {
  auto made = Monitor::Start("127.0.0.1:0", BuildInfo{"1", "c"});
  ASSERT_TRUE(made.ok()) << made.error().text();
  Monitor& m = **made;
  using ::testing::EndsWith;
  using ::testing::HasSubstr;
  using ::testing::StartsWith;

  // No cache yet (the initial load runs): nothing to rebuild.
  EXPECT_THAT(post(m.Addr(), "/rebuild"), StartsWith("HTTP/1.1 503 "));

  std::vector<bool> calls;
  // The function below runs on the HTTP thread while the test reads calls on its own, hence the
  // lock.
  Mutex mu;
  m.OnRebuild([&](bool force) {
    MutexLock lk(mu);
    calls.push_back(force);
  });
  std::string resp = post(m.Addr(), "/rebuild");
  EXPECT_THAT(resp, StartsWith("HTTP/1.1 202 Accepted\r\n"));
  EXPECT_THAT(resp, HasSubstr("Content-Type: application/json\r\n"));
  EXPECT_THAT(resp, EndsWith("\r\n\r\n{\"rebuild\": \"requested\", \"force\": false}\n"));
  EXPECT_THAT(post(m.Addr(), "/rebuild?force=1"), EndsWith("\"force\": true}\n"));
  // A page in a browser on this host may post to loopback too: refused.
  for (const char* origin : {"http://attacker.example", "null", "http://127.0.0.1:9153"}) {
    // The mere presence of the header decides, so "null" and an address on this host are refused
    // like a foreign site.
    EXPECT_THAT(exchange(m.Addr(), std::string("POST /rebuild?force=1 HTTP/1.0\r\nHost: x\r\n") +
                                       "Origin: " + origin + "\r\nContent-Length: 0\r\n\r\n"),
                StartsWith("HTTP/1.1 403 "))
        << origin;
  }
  // A body is read and dropped.
  EXPECT_THAT(post(m.Addr(), "/rebuild?force=0", std::string(10000, 'x')),
              StartsWith("HTTP/1.1 202 "));
  // The last two both reach HandleRebuild as an empty string, which is not the same as no force at
  // all.
  for (const char* bad : {"/rebuild?force=yes", "/rebuild?force", "/rebuild?force="}) {
    EXPECT_THAT(post(m.Addr(), bad), StartsWith("HTTP/1.1 400 ")) << bad;
  }
  for (const char* method : {"GET", "HEAD", "PUT", "DELETE"}) {
    // The method is tested before anything else, so these get 405 whatever the state.
    resp = exchange(m.Addr(), std::string(method) + " /rebuild HTTP/1.0\r\nHost: x\r\n\r\n");
    EXPECT_THAT(resp, StartsWith("HTTP/1.1 405 ")) << method;
    EXPECT_THAT(resp, HasSubstr("\r\nAllow: POST\r\n")) << method;
  }
  // The other paths take no POST.
  resp = post(m.Addr(), "/metrics");
  EXPECT_THAT(resp, StartsWith("HTTP/1.1 405 "));
  EXPECT_THAT(resp, HasSubstr("\r\nAllow: GET, HEAD\r\n"));

  m.Stopping();
  EXPECT_THAT(post(m.Addr(), "/rebuild"), StartsWith("HTTP/1.1 503 "));
  MutexLock lk(mu);
  // The three entries come from the plain request, force=1, and force=0 with the large body. The
  // refused requests, the bad values and the one after Stopping left none.
  EXPECT_EQ(calls, (std::vector<bool>{false, true, false}));
}

// An IPv4 address of this host that is not loopback, or empty.
std::string nonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    // getifaddrs can list an interface without an address, so the pointer is tested before the
    // family is read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || IsLoopback(i->ifa_addr)) continue;
    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, host, sizeof host);
    found = host;
  }
  ::freeifaddrs(list);
  return found;
}

// A client on another address of the host is not loopback: refused, and the
// rebuild does not run.
TEST(Monitor, RebuildRefusedToANonLoopbackClient) {
  const std::string ip = nonLoopbackAddress();
  if (ip.empty()) GTEST_SKIP() << "this host has no IPv4 address outside loopback";
  // The listener is bound to the outside address itself, since a client cannot reach it there
  // through a listener on 127.0.0.1.
  auto made = Monitor::Start(ip + ":0", BuildInfo{"1", "c"});
  ASSERT_TRUE(made.ok()) << made.error().text();
  std::atomic<int> calls{0};
  (*made)->OnRebuild([&](bool) { ++calls; });
  // Binding the client to the same address makes the peer the server sees certain: it is ip, not a
  // loopback address.
  const std::string resp = post((*made)->Addr(), "/rebuild?force=1", "", ip);
  EXPECT_THAT(resp, ::testing::StartsWith("HTTP/1.1 403 Forbidden\r\n"));
  // The response has arrived by now, so the handler has made its decision and the count is final.
  EXPECT_EQ(calls.load(), 0);
  // The metrics stay readable from there.
  EXPECT_EQ(get((*made)->Addr(), "/metrics").first, "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace vantor::monitor
