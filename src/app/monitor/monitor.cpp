#include "app/monitor/monitor.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "library/log/log.h"
#include "library/sys/sys.h"

namespace vantor::monitor {

namespace {

constexpr char kJSON[] = "application/json";
constexpr char kExposition[] = "text/plain; version=0.0.4; charset=utf-8";

using Headers = std::initializer_list<std::pair<const char*, const char*>>;

// The status page's own rules for the browser: its inline style and script
// run, it may fetch from this listener only, and nothing else loads.
constexpr char kPagePolicy[] =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

MHD_Result send(MHD_Connection* conn, int status, const std::string& body, const std::string& type,
                Headers headers = {}) {
  MHD_Response* resp = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                       MHD_RESPMEM_MUST_COPY);
  if (resp == nullptr) return MHD_NO;
  MHD_add_response_header(resp, "Content-Type", type.c_str());
  for (const auto& [name, value] : headers) MHD_add_response_header(resp, name, value);
  const MHD_Result r = MHD_queue_response(conn, static_cast<unsigned>(status), resp);
  MHD_destroy_response(resp);
  return r;
}

// The query's force value: null when the query has no force, "" for a bare
// "?force".
const char* forceArg(MHD_Connection* conn) {
  const char* value = nullptr;
  size_t len = 0;
  if (MHD_lookup_connection_value_n(conn, MHD_GET_ARGUMENT_KIND, "force", 5, &value, &len) !=
      MHD_YES) {
    return nullptr;
  }
  return value != nullptr ? value : "";
}

MHD_Result answer(void* cls, MHD_Connection* conn, const char* url, const char* method, const char*,
                  const char*, size_t* uploadSize, void** requestState) {
  auto* m = static_cast<Monitor*>(cls);
  constexpr char kText[] = "text/plain; charset=utf-8";
  if (std::strcmp(url, "/rebuild") == 0) {
    if (std::strcmp(method, "POST") != 0) {
      return send(conn, 405, "method not allowed\n", kText, {{"Allow", "POST"}});
    }
    // A POST may carry a body: it is read and dropped before the answer,
    // which comes on the call that follows the last of it.
    static int started;
    if (*requestState == nullptr) {
      *requestState = &started;
      return MHD_YES;
    }
    if (*uploadSize != 0) {
      *uploadSize = 0;
      return MHD_YES;
    }
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    std::string body;
    // Browsers send Origin with every POST a page makes; tools such as curl
    // send none.
    const bool fromPage = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, "Origin") != nullptr;
    const int status = m->HandleRebuild(info != nullptr ? info->client_addr : nullptr,
                                        forceArg(conn), &body, fromPage);
    return send(conn, status, body, kJSON);
  }
  const bool head = std::strcmp(method, "HEAD") == 0;
  if (!head && std::strcmp(method, "GET") != 0) {
    return send(conn, 405, "method not allowed\n", kText, {{"Allow", "GET, HEAD"}});
  }
  std::string body, type = kText;
  const int status = m->Handle(url, &body, &type);
  if (std::strcmp(url, "/") == 0) {
    return send(conn, status, body, type,
                {{"Content-Security-Policy", kPagePolicy},
                 {"X-Content-Type-Options", "nosniff"},
                 {"Cache-Control", "no-store"}});
  }
  if (std::strcmp(url, "/status.json") == 0) {
    return send(conn, status, body, type, {{"Cache-Control", "no-store"}});
  }
  return send(conn, status, body, type);
}

// "host:port" of a client, for the log.
std::string peerText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa != nullptr && sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa != nullptr && sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "unknown";
}

int64_t unixNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Monitor::Monitor(BuildInfo build)
    : build_(std::move(build)),
      started_(std::chrono::steady_clock::now()),
      startUnixMs_(unixNowMs()) {}

Result<std::unique_ptr<Monitor>> Monitor::Start(const std::string& addr, BuildInfo build) {
  std::unique_ptr<Monitor> m(new Monitor(std::move(build)));
  if (!addr.empty()) {
    // Unlike App.Addr, the port must be written out: scrapers need to know it.
    Result<sys::HostPort> split = sys::SplitHostPort(addr);
    if (!split.ok() || split->port.empty()) {
      return Error::New("metrics listen failed: address " + addr + " is not host:port");
    }
    const std::string host(split->host), port(split->port);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
        rc != 0) {
      return Error::New("metrics listen failed: " + addr + ": " + gai_strerror(rc));
    }
    sockaddr_storage sa{};
    std::memcpy(&sa, res->ai_addr, res->ai_addrlen);
    const bool v6 = res->ai_family == AF_INET6;
    ::freeaddrinfo(res);
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD;
    if (v6) flags |= MHD_USE_IPv6;
    m->daemon_ =
        MHD_start_daemon(flags, 0, nullptr, nullptr, &answer, m.get(), MHD_OPTION_SOCK_ADDR,
                         reinterpret_cast<sockaddr*>(&sa), MHD_OPTION_CONNECTION_LIMIT, 64u,
                         MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_END);
    if (m->daemon_ == nullptr) {
      return Error::New("metrics listen failed: cannot listen on " + addr + ": " +
                        std::strerror(errno));
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(m->daemon_, MHD_DAEMON_INFO_BIND_PORT);
    const std::string shownHost = v6 ? "[" + host + "]" : host;
    m->boundAddr_ = shownHost + ":" + std::to_string(info != nullptr ? info->port : 0);
    log::Info("metrics server start", {log::Str("addr", m->boundAddr_)});
    m->sampler_ = std::thread(&Monitor::sampler, m.get());
  }
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    m->watchdog_ = std::thread(&Monitor::watchdog, m.get(), usec);
  }
  return m;
}

Monitor::~Monitor() {
  {
    MutexLock lk(wdMu_);
    wdStop_ = true;
  }
  wdCv_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
  if (sampler_.joinable()) sampler_.join();
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
}

void Monitor::AddCollector(Collector c) {
  MutexLock lk(mu_);
  collectors_.push_back(std::move(c));
}

void Monitor::AddCheck(Check c) {
  MutexLock lk(mu_);
  checks_.push_back(std::move(c));
}

void Monitor::AddStatus(StatusPart p) {
  MutexLock lk(mu_);
  statusParts_.push_back(std::move(p));
}

void Monitor::SampleAnswers(std::function<AnswerHistory::Totals()> fn) {
  {
    MutexLock lk(mu_);
    answers_ = std::move(fn);
  }
  sampleAnswers();
}

void Monitor::sampleAnswers() {
  std::function<AnswerHistory::Totals()> fn;
  {
    MutexLock lk(mu_);
    fn = answers_;
  }
  if (fn) history_.Add(std::chrono::steady_clock::now(), unixNowMs(), fn());
}

void Monitor::sampler() {
  // On a fixed grid, so that the points keep their spacing whatever a
  // sample costs; a process that was held up (stopped, starved) starts a
  // new grid rather than sampling the missed ticks back to back.
  auto next = std::chrono::steady_clock::now() + kHistoryInterval;
  MutexLock lk(wdMu_);
  while (!wdCv_.wait_until(wdMu_, next, [this]() REQUIRES(wdMu_) { return wdStop_; })) {
    lk.unlock();
    sampleAnswers();
    next += kHistoryInterval;
    const auto now = std::chrono::steady_clock::now();
    if (next <= now) next = now + kHistoryInterval;
    lk.lock();
  }
}

void Monitor::OnRebuild(std::function<void(bool force)> fn) {
  MutexLock lk(mu_);
  rebuild_ = std::move(fn);
}

int Monitor::HandleRebuild(const sockaddr* peer, const char* force, std::string* body,
                           bool fromPage) {
  const std::string who = peerText(peer);
  if (!IsLoopback(peer)) {
    // Anyone who reaches the listener can cause this line: limited.
    log::Limited(log::Level::Warn, "rebuild request refused",
                 {log::Str("peer", who), log::Str("reason", "not loopback")});
    *body = "{\"error\": \"only a client on a loopback address may ask for a rebuild\"}\n";
    return 403;
  }
  // Any web page open in a browser on this host can post to a loopback
  // address; the loopback rule alone would let it start rebuilds.
  if (fromPage) {
    log::Limited(log::Level::Warn, "rebuild request refused",
                 {log::Str("peer", who), log::Str("reason", "sent by a web page (Origin header)")});
    *body = "{\"error\": \"a request from a web page may not ask for a rebuild\"}\n";
    return 403;
  }
  bool forced = false;
  if (force != nullptr) {
    const std::string_view f = force;
    if (f == "1" || f == "true") {
      forced = true;
    } else if (f != "0" && f != "false") {
      *body = "{\"error\": \"force must be 0 or 1\"}\n";
      return 400;
    }
  }
  std::function<void(bool)> rebuild;
  {
    MutexLock lk(mu_);
    if (stopping_) {
      *body = "{\"error\": \"stopping\"}\n";
      return 503;
    }
    rebuild = rebuild_;
  }
  if (!rebuild) {
    *body = "{\"error\": \"cache not loaded\"}\n";
    return 503;
  }
  log::Info("rebuild requested",
            {log::Str("peer", who), log::Str("force", forced ? "true" : "false")});
  rebuild(forced);
  *body =
      std::string("{\"rebuild\": \"requested\", \"force\": ") + (forced ? "true" : "false") + "}\n";
  return 202;
}

void Monitor::CacheLoaded() {
  {
    MutexLock lk(mu_);
    loaded_ = true;
  }
  becameReady();
}

void Monitor::Listening() {
  {
    MutexLock lk(mu_);
    listening_ = true;
  }
  becameReady();
}

void Monitor::becameReady() {
  {
    MutexLock lk(mu_);
    if (!loaded_ || !listening_ || stopping_ || notifiedReady_) return;
    notifiedReady_ = true;
  }
  sd_notify(0, "READY=1\nSTATUS=serving");
}

void Monitor::Stopping() {
  {
    MutexLock lk(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  sd_notify(0, "STOPPING=1\nSTATUS=stopping");
}

bool Monitor::Ready() const {
  MutexLock lk(mu_);
  return loaded_ && listening_ && !stopping_;
}

std::vector<std::string> Monitor::failingChecks() const {
  std::vector<Check> checks;
  {
    MutexLock lk(mu_);
    checks = checks_;
  }
  std::vector<std::string> failing;
  for (const Check& c : checks) {
    if (std::string why = c(); !why.empty()) failing.push_back(std::move(why));
  }
  return failing;
}

std::string Monitor::metrics() const {
  std::vector<Collector> collectors;
  {
    MutexLock lk(mu_);
    collectors = collectors_;
  }
  Exposition e;
  for (const Collector& c : collectors) c(e);
  ProcessMetrics(e);
  e.Family("vantor_build_info", "The version and commit of the running binary.", "gauge");
  e.Sample("vantor_build_info", {{"version", build_.version}, {"commit", build_.commit}}, 1);
  return e.Text();
}

int Monitor::Handle(const std::string& path, std::string* body, std::string* contentType) const {
  if (path == "/metrics") {
    *contentType = kExposition;
    *body = metrics();
    return 200;
  }
  if (path == "/healthz") {
    *contentType = kJSON;
    const std::vector<std::string> failing = failingChecks();
    *body = std::string("{\"status\": \"") + (failing.empty() ? "ok" : "failing") +
            "\", \"reasons\": " + log::JSONStringList(failing) + "}\n";
    return failing.empty() ? 200 : 503;
  }
  if (path == "/readyz") {
    *contentType = kJSON;
    const std::vector<std::string> reasons = notReady();
    const bool ready = reasons.empty();
    *body = std::string("{\"ready\": ") + (ready ? "true" : "false") +
            ", \"reasons\": " + log::JSONStringList(reasons) + "}\n";
    return ready ? 200 : 503;
  }
  if (path == "/status.json") {
    *contentType = kJSON;
    *body = StatusJSON(CurrentStatus());
    return 200;
  }
  if (path == "/") {
    *contentType = "text/html; charset=utf-8";
    *body = StatusPage();
    return 200;
  }
  *body = "not found\n";
  return 404;
}

std::vector<std::string> Monitor::notReady() const {
  std::vector<std::string> reasons;
  MutexLock lk(mu_);
  if (stopping_) reasons.emplace_back("stopping");
  if (!loaded_) reasons.emplace_back("cache not loaded");
  if (!listening_) reasons.emplace_back("listeners not up");
  return reasons;
}

Status Monitor::CurrentStatus() const {
  Status s;
  s.version = build_.version;
  s.commit = build_.commit;
  s.nowUnixMs = unixNowMs();
  s.startUnixMs = startUnixMs_;
  s.uptimeSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  s.notReady = notReady();
  s.ready = s.notReady.empty();
  s.failing = failingChecks();
  s.healthy = s.failing.empty();
  s.historyIntervalSeconds = static_cast<double>(kHistoryInterval.count());
  s.historyCapacity = history_.Capacity();
  s.history = history_.Points();
  std::vector<StatusPart> parts;
  {
    MutexLock lk(mu_);
    parts = statusParts_;
  }
  for (const StatusPart& p : parts) p(s);
  return s;
}

void Monitor::watchdog(uint64_t periodUs) {
  const auto half = std::chrono::microseconds(periodUs / 2);
  MutexLock lk(wdMu_);
  while (!wdCv_.wait_for(wdMu_, half, [this]() REQUIRES(wdMu_) { return wdStop_; })) {
    lk.unlock();
    const std::vector<std::string> failing = failingChecks();
    if (failing.empty()) {
      sd_notify(0, "WATCHDOG=1");
    } else {
      log::Limited(log::Level::Error, "watchdog check failed", {log::Str("reason", failing[0])});
    }
    lk.lock();
  }
}

bool IsLoopback(const sockaddr* addr) {
  if (addr == nullptr) return false;
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (addr->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  return false;
}

void ProcessMetrics(Exposition& e) {
  // /proc/self/stat: fields after the command name, which is in parentheses.
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  std::vector<std::string> f;
  if (close != std::string::npos) {
    std::istringstream in(stat.substr(close + 2));
    for (std::string w; in >> w;) f.push_back(w);
  }
  // f[0] is field 3 (state): utime 14, stime 15, starttime 22, vsize 23, rss 24.
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto field = [&](size_t n) { return n - 3 < f.size() ? std::stod(f[n - 3]) : 0.0; };
  double bootTime = 0;
  std::ifstream procStat("/proc/stat");
  for (std::string line; std::getline(procStat, line);) {
    if (line.rfind("btime ", 0) == 0) bootTime = std::stod(line.substr(6));
  }
  size_t fds = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* ent = ::readdir(d)) {
      if (ent->d_name[0] != '.') ++fds;
    }
    ::closedir(d);
    if (fds > 0) --fds;  // the directory stream's own descriptor
  }
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);

  e.Family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
           "counter");
  e.Sample("process_cpu_seconds_total", {}, (field(14) + field(15)) / tick);
  e.Family("process_resident_memory_bytes", "Resident memory size in bytes.", "gauge");
  e.Sample("process_resident_memory_bytes", {},
           field(24) * static_cast<double>(::sysconf(_SC_PAGESIZE)));
  e.Family("process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge");
  e.Sample("process_virtual_memory_bytes", {}, field(23));
  e.Family("process_open_fds", "Number of open file descriptors.", "gauge");
  e.Sample("process_open_fds", {}, static_cast<double>(fds));
  e.Family("process_max_fds", "Maximum number of open file descriptors.", "gauge");
  e.Sample("process_max_fds", {}, static_cast<double>(lim.rlim_cur));
  e.Family("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
           "gauge");
  e.Sample("process_start_time_seconds", {}, bootTime + field(22) / tick);
}

}  // namespace vantor::monitor
