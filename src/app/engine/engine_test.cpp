#include "app/engine/engine.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/engine/testing.h"
#include "library/clock/testing.h"
#include "library/derror/derror.h"
#include "library/log/log.h"
#include "library/sync/mutex.h"

namespace vantor::engine {
namespace {

using testing::Bytes;
using testing::Client;
using testing::FuncHandler;
using testing::RunningEngine;

// A request of `n` bytes (at least a header) starting with `first`, the
// response bit clear.
Bytes Req(uint8_t first, size_t n = 12) {
  // The zero fill is what keeps the QR bit (top bit of byte 2) clear, so the listeners take the
  // message for a query. `n` must be at least 1 for the write to b[0]; shorter noise messages are
  // built by hand in the test that needs them.
  Bytes b(n, 0);
  b[0] = first;
  return b;
}

// Replies with the request bytes, first byte 0xFF, and records what it saw.
struct Recorder {
  // Guards the three vectors, which grow together: entry i of each describes the same request.
  // Workers and the TCP loop append while the test thread reads.
  Mutex mu;
  std::vector<Bytes> reqs GUARDED_BY(mu);
  std::vector<From> froms GUARDED_BY(mu);
  std::vector<bool> oversize GUARDED_BY(mu);

  // The lambda holds `this`, so a Recorder must stay where it was built and outlive the engine
  // that serves through it. It records before it writes; since a reply leaves only after Serve has
  // returned, a client that has its reply can rely on back() being its own request, provided no
  // other request is in flight.
  FuncHandler handler{[this](Context& ctx) {
    {
      MutexLock lk(mu);
      // The bytes are copied because the request span is valid only during this call of Serve.
      reqs.emplace_back(ctx.Req.begin(), ctx.Req.end());
      froms.push_back(ctx.From());
      oversize.push_back(ctx.Oversize);
    }
    // The echo goes through Write and not Response, so the UDP size bounds do not apply: a
    // 4000-byte request comes back as 4000 bytes.
    Bytes reply(ctx.Req.begin(), ctx.Req.end());
    if (!reply.empty()) reply[0] = 0xFF;
    auto n = ctx.Writer->Write(reply);
    EXPECT_TRUE(n.ok()) << n.error().text();
  }};
};

TEST(EngineUDPTest, EveryWorkerAnswersWithTheDatagramAsReceived) {
  Recorder rec;
  RunningEngine eng(rec.handler, Options{.UDPWorkers = 2});
  ASSERT_FALSE(eng.listenError()) << eng.listenError().text();

  struct Case {
    std::string name;
    Bytes sent;
    // Differs from the size sent only for the oversize case: 5000 bytes go out, and the handler
    // gets the first 4096.
    size_t wantReq;  // bytes handed to the handler
    bool wantOversize;
  };
  std::vector<Case> cases = {
      {"a bare header is not padded", Req(1), 12, false},
      {"512 bytes", Req(2, 512), 512, false},
      {"a 4000-byte EDNS query is read whole", Req(3, 4000), 4000, false},
      {"a datagram beyond the buffer is marked oversize", Req(4, 5000), kUDPBufSize, true},
  };
  for (const auto& c : cases) {
    // Several sockets, so both workers' queues are likely used.
    for (int i = 0; i < 4; ++i) {
      // A new socket has a new source port, and the kernel picks among the SO_REUSEPORT sockets by
      // a hash of the addresses and ports. One client reused four times would stay with a single
      // worker.
      Client cl(eng.UDPAddr(), SOCK_DGRAM);
      ASSERT_TRUE(cl.Send(c.sent)) << c.name;
      auto got = cl.Recv();
      ASSERT_TRUE(got.has_value()) << c.name;
      // The expected reply is the part of the datagram the handler was given, with the first byte
      // replaced as the Recorder does it. For 5000 bytes sent that is a 4096-byte reply.
      Bytes want(c.sent.begin(), c.sent.begin() + static_cast<long>(c.wantReq));
      want[0] = 0xFF;
      EXPECT_EQ(*got, want) << c.name;
      MutexLock lk(rec.mu);
      EXPECT_EQ(rec.froms.back().Protocol, "udp");
      EXPECT_EQ(rec.froms.back().Addr, cl.LocalAddr());
      EXPECT_EQ(rec.oversize.back(), c.wantOversize) << c.name;
    }
  }
  // One of the four cases is oversize and each case is sent from four sockets, hence 4.
  EXPECT_EQ(eng.Stats().Oversize.load(), 4u);
}

// Every UDP socket of an IPv4 or IPv6 listener sends its replies whole, with
// the don't-fragment bit, whatever path MTU it is told.
TEST(EngineUDPTest, RepliesAreNeverFragmented) {
  Recorder rec;
  for (const std::string addr : {"127.0.0.1:0", "[::1]:0"}) {
    // Only Listen is called, since the options under test are set on the bound sockets and no
    // request has to be served. The port is 0, so the real one is read back from LocalUDPAddr.
    Engine eng(addr, rec.handler, Options{.UDPWorkers = 2});
    if (Error err = eng.Listen()) {
      // A machine without IPv6 has no [::1] to listen on.
      ASSERT_EQ(addr, "[::1]:0") << err.text();
      continue;
    }
    const std::string local = eng.LocalUDPAddr();
    // Searching for the last colon works for both forms: in "[::1]:5300" the colons inside the
    // brackets come earlier.
    const int port = std::stoi(local.substr(local.rfind(':') + 1));
    int found = 0;
    // The engine does not hand out its descriptors, but they live in this process, so the test
    // walks the descriptor numbers after the standard streams and keeps the UDP sockets bound to
    // the engine's port. Numbers that are closed or not sockets fail getsockname and are passed
    // over.
    for (int fd = 3; fd < 4096; ++fd) {
      sockaddr_storage sa{};
      socklen_t len = sizeof(sa);
      int type = 0;
      socklen_t tlen = sizeof(type);
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
          ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0 || type != SOCK_DGRAM) {
        continue;
      }
      const bool v6 = sa.ss_family == AF_INET6;
      const uint16_t p = v6 ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                            : reinterpret_cast<sockaddr_in*>(&sa)->sin_port;
      if (ntohs(p) != port) continue;
      ++found;
      int mode = -1;
      socklen_t mlen = sizeof(mode);
      ASSERT_EQ(::getsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &mode, &mlen), 0) << addr;
      // In probe mode Linux sets the don't-fragment bit and ignores the path MTU it has learned. A
      // forged or stale MTU report therefore cannot make the kernel split a reply.
      EXPECT_EQ(mode, IP_PMTUDISC_PROBE) << addr;
      // An IPv6 socket has this setting once per protocol, so it must hold both values; an IPv4
      // socket has only the first.
      if (v6) {
        ASSERT_EQ(::getsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &mode, &mlen), 0);
        EXPECT_EQ(mode, IPV6_PMTUDISC_PROBE);
      }
    }
    // One socket for each of the two workers. Without this count the test would pass when the scan
    // matched nothing.
    EXPECT_EQ(found, 2) << addr;
  }
}

// With UDPCPUs each worker serves from the CPU it names, whatever the
// affinity of the thread that started the engine.
TEST(EngineUDPTest, WorkersRunOnTheirCPUs) {
  // CPU 1 where the process may use more than one CPU, else CPU 0, the only choice on a single-CPU
  // machine.
  const int last = AffinityCPUs() > 1 ? 1 : 0;
  Mutex mu;
  std::vector<int> servedOn;  // the single CPU a serving thread may use, or -1
  // Runs on the worker's own thread, so pthread_self names the worker. The CPU number is kept only
  // when the mask holds exactly one CPU; a worker left unpinned on a larger machine records -1 and
  // fails the comparison at the end.
  FuncHandler handler{[&](Context& ctx) {
    cpu_set_t set;
    CPU_ZERO(&set);
    int cpu = -1;
    if (::pthread_getaffinity_np(::pthread_self(), sizeof(set), &set) == 0 &&
        CPU_COUNT(&set) == 1) {
      for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (CPU_ISSET(i, &set)) cpu = i;
      }
    }
    {
      MutexLock lk(mu);
      servedOn.push_back(cpu);
    }
    Bytes reply(ctx.Req.begin(), ctx.Req.end());
    reply[0] = 0xFF;
    (void)ctx.Writer->Write(reply);
  }};
  RunningEngine eng(handler, Options{.UDPCPUs = {last}});
  ASSERT_FALSE(eng.listenError()) << eng.listenError().text();
  Client cl(eng.UDPAddr(), SOCK_DGRAM);
  ASSERT_TRUE(cl.Send(Req(1)));
  ASSERT_TRUE(cl.Recv().has_value());
  MutexLock lk(mu);
  // Exactly one entry is expected, because one query was sent and the handler stores its CPU
  // before it replies.
  EXPECT_EQ(servedOn, std::vector<int>{last});
}

// Replies and datagrams too short to be a query get nothing, not even a log
// line, and do not disturb the next query.
TEST(EngineTest, NoiseGetsNoReply) {
  Recorder rec;
  RunningEngine eng(rec.handler);
  ASSERT_FALSE(eng.listenError());
  // Pushes out the start-up lines of the listeners before capturing begins; otherwise they would
  // count as log output of the noise.
  log::Flush();
  ::testing::internal::CaptureStdout();
  Bytes reply = Req(7);
  // Byte 2 is the first flags byte of a DNS header and its top bit is QR, so this is a full-length
  // message that is dropped for the bit alone. The other two cases are dropped for their length,
  // 11 bytes being one short of a header.
  reply[2] = 0x80;  // QR
  struct Case {
    std::string name;
    Bytes msg;
  };
  std::vector<Case> cases = {
      {"a reply", reply},
      {"one byte", {0x42}},
      {"eleven bytes", Bytes(11, 0)},
  };
  for (const auto& c : cases) {
    Client u(eng.UDPAddr(), SOCK_DGRAM);
    ASSERT_TRUE(u.Send(c.msg)) << c.name;
    // The query follows the noise on the same socket, so both reach the same worker. Its reply
    // shows that the dropped datagram neither blocked the worker nor produced an answer ahead of
    // it.
    ASSERT_TRUE(u.Send(Req(9)));
    auto got = u.Recv();
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->size(), 12u) << c.name << ": only the query is answered";

    Client t(eng.TCPAddr(), SOCK_STREAM);
    // The length prefix is correct here, so the frame itself is complete and it is the message
    // inside that gets the connection closed.
    ASSERT_TRUE(t.SendFrame(c.msg)) << c.name;
    EXPECT_FALSE(t.RecvFrame().has_value()) << c.name << ": closed without a reply";
  }
  eng.Stop();
  log::Flush();
  std::string out = ::testing::internal::GetCapturedStdout();
  // Log lines separate their parts with tabs, so a single tab in the output would betray one,
  // whatever its text.
  EXPECT_EQ(out.find("\t"), std::string::npos) << "no log line: " << out;
  // Each of the three messages was sent once over UDP and once over TCP, which makes 6. The good
  // queries are not counted.
  EXPECT_EQ(eng.Stats().NoiseDropped.load(), 2 * cases.size());
  MutexLock lk(rec.mu);
  EXPECT_EQ(rec.reqs.size(), cases.size()) << "only the queries reach the handler";
}

TEST(EngineTCPTest, OneFramedQueryPerConnection) {
  Recorder rec;
  RunningEngine eng(rec.handler);
  ASSERT_FALSE(eng.listenError());

  // Builds the frame by hand so that a test can join frames or split them. The length is
  // big-endian: a 300-byte message gets the prefix 0x01 0x2C.
  auto frame = [](const Bytes& b) {
    Bytes f{static_cast<uint8_t>(b.size() >> 8), static_cast<uint8_t>(b.size())};
    f.insert(f.end(), b.begin(), b.end());
    return f;
  };
  struct Case {
    std::string name;
    Bytes wire;     // what the client sends
    Bytes wantReq;  // what the handler gets
  };
  std::vector<Case> cases = {
      {"one frame", frame(Req('a', 20)), Req('a', 20)},
      {"two frames: only the first is read",
       [&] {
         Bytes w = frame(Req('x'));
         Bytes second = frame(Req('y'));
         w.insert(w.end(), second.begin(), second.end());
         return w;
       }(),
       Req('x')},
      {"a frame in pieces", frame(Req('p', 300)), Req('p', 300)},
  };
  for (const auto& c : cases) {
    Client cl(eng.TCPAddr(), SOCK_STREAM);
    ASSERT_TRUE(cl.connected());
    // The 302 bytes on the wire go out as pieces of 100, 100, 100 and 2. The pauses make it likely
    // that the loop wakes for each piece and has to keep a partial request between passes.
    if (c.name == "a frame in pieces") {
      for (size_t off = 0; off < c.wire.size(); off += 100) {
        Bytes piece(c.wire.begin() + static_cast<long>(off),
                    c.wire.begin() + static_cast<long>(std::min(off + 100, c.wire.size())));
        ASSERT_TRUE(cl.Send(piece));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else {
      ASSERT_TRUE(cl.Send(c.wire));
    }
    auto reply = cl.RecvFrame();
    ASSERT_TRUE(reply.has_value()) << c.name;
    Bytes want = c.wantReq;
    want[0] = 0xFF;
    EXPECT_EQ(*reply, want) << c.name;
    // Whatever else was sent, the connection ends after one reply.
    auto rest = cl.Recv();
    ASSERT_TRUE(rest.has_value()) << c.name;
    EXPECT_TRUE(rest->empty()) << c.name;
    MutexLock lk(rec.mu);
    EXPECT_EQ(rec.reqs.back(), c.wantReq) << c.name;
    EXPECT_EQ(rec.froms.back().Protocol, "tcp");
    EXPECT_EQ(rec.froms.back().Addr, cl.LocalAddr());
  }
}

TEST(EngineTCPTest, ReplyLengthLimit) {
  // The handler stores its result on the loop thread while the test body reads it here, so the map
  // needs the lock.
  std::mutex mu;
  std::map<char, Error> errs;  // by request: 'S' the largest reply, 'L' one byte more
  FuncHandler h([&](Context& ctx) {
    // 65535 is the largest value the 2-byte prefix can hold. The reply to 'L' has 65536 bytes,
    // whose length would wrap to 0.
    Bytes reply(ctx.Req[0] == 'L' ? kMaxTCPReply + 1 : kMaxTCPReply, 1);
    auto n = ctx.Writer->Write(reply);
    std::lock_guard lk(mu);
    // Stored before Serve returns, and nothing is sent or closed until then. A client that has
    // seen its reply or its close can therefore expect the entry to be present.
    errs[static_cast<char>(ctx.Req[0])] = n.error();
  });
  RunningEngine eng(h);
  ASSERT_FALSE(eng.listenError());

  Client ok(eng.TCPAddr(), SOCK_STREAM);
  ASSERT_TRUE(ok.SendFrame(Req('S')));
  auto reply = ok.RecvFrame();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->size(), kMaxTCPReply);

  Client tooLong(eng.TCPAddr(), SOCK_STREAM);
  ASSERT_TRUE(tooLong.SendFrame(Req('L')));
  // Reads raw bytes to tell a clean refusal from a stray length prefix: even two bytes of prefix
  // without a body would make this result non-empty.
  auto got = tooLong.Recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty()) << "nothing is sent before the close";
  std::lock_guard lk(mu);
  // Checked before the lookups below, because operator[] would insert an empty error for a missing
  // key, and an 'S' that never ran would look like success.
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_FALSE(errs['S']);
  EXPECT_EQ(errs['L'].text(), "tcp应答包长度超过65535");
}

TEST(EngineTCPTest, SilentClientDoesNotHoldUpOthers) {
  Recorder rec;
  RunningEngine eng(rec.handler);
  ASSERT_FALSE(eng.listenError());
  Client silent(eng.TCPAddr(), SOCK_STREAM);
  ASSERT_TRUE(silent.connected());
  Client half(eng.TCPAddr(), SOCK_STREAM);
  // The prefix announces 50 bytes and one arrives, so the connection holds a partial request. The
  // silent client above covers the other waiting state, with no byte received at all.
  ASSERT_TRUE(half.Send({0, 50, 'a'}));  // a frame that never completes
  for (int i = 0; i < 3; ++i) {
    Client cl(eng.TCPAddr(), SOCK_STREAM);
    ASSERT_TRUE(cl.SendFrame(Req('q')));
    EXPECT_TRUE(cl.RecvFrame().has_value());
  }
  // Stopping does not wait for the silent ones' deadline.
  eng.Stop();
  // The read timeout is left at its default of 10 seconds, so a close seen here comes from Stop
  // and not from the deadline.
  EXPECT_TRUE(silent.ClosedWithin(std::chrono::milliseconds(0)) || silent.ClosedWithin());
}

// Answers one query on a fresh connection: the connections opened before
// it have been accepted by then, and the loop has read the clock after
// anything done before the call. After two such calls the pass that served
// the first has ended, its expired connections closed.
void queryOnce(const RunningEngine& eng) {
  Client q(eng.TCPAddr(), SOCK_STREAM);
  ASSERT_TRUE(q.SendFrame(Req('q')));
  ASSERT_TRUE(q.RecvFrame().has_value());
}

// A connection whose request has not arrived within TCPReadTimeout of its
// accept is closed, not earlier. The deadline is on the engine's clock; the
// loop finds it passed at its next pass, which a query makes.
TEST(EngineTCPTest, ReadDeadlineClosesTheConnection) {
  Recorder rec;
  clock::testing::FakeClock clk;
  size_t queries = 0;
  log::Flush();
  ::testing::internal::CaptureStdout();
  {
    RunningEngine eng(rec.handler, Options{.Clock = &clk});
    ASSERT_FALSE(eng.listenError());
    struct Case {
      std::string name;
      Bytes sent;
    };
    std::vector<Case> cases = {
        {"nothing", {}},
        {"half a length prefix", {0}},
        {"part of the request", {0, 20, 1, 2, 3}},
    };
    for (const auto& c : cases) {
      Client cl(eng.TCPAddr(), SOCK_STREAM);
      if (!c.sent.empty()) {
        ASSERT_TRUE(cl.Send(c.sent));
      }
      queryOnce(eng);  // `cl` is accepted: its deadline is 10 s from now
      clk.Advance(Options{}.TCPReadTimeout - std::chrono::milliseconds(1));
      queryOnce(eng);
      queryOnce(eng);
      EXPECT_FALSE(cl.Recv(std::chrono::milliseconds(0)).has_value())
          << c.name << ": closed before its deadline";
      clk.Advance(std::chrono::milliseconds(1));
      queryOnce(eng);
      auto got = cl.Recv();
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_TRUE(got->empty()) << c.name;
    }
    EXPECT_EQ(eng.Stats().TCPTimedOut.load(), cases.size());
    queries = 4 * cases.size();
  }
  log::Flush();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("tcp read\t{\"error\": \"read tcp 127.0.0.1:"), std::string::npos) << out;
  EXPECT_NE(out.find(": i/o timeout\"}"), std::string::npos) << out;
  MutexLock lk(rec.mu);
  // Only the queries reached the handler.
  EXPECT_EQ(rec.reqs, std::vector<Bytes>(queries, Req('q')));
}

// At the global bound a new connection takes the place of the one that has
// waited longest for its request.
TEST(EngineTCPTest, BoundEvictsTheLongestWaiting) {
  Recorder rec;
  RunningEngine eng(rec.handler, Options{.MaxTCPConns = 3});
  ASSERT_FALSE(eng.listenError());
  std::vector<std::unique_ptr<Client>> idle;
  // Connected one after the other, so idle[0] has waited longest, then idle[1], then idle[2]. The
  // evictions below depend on this order.
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<Client>(eng.TCPAddr(), SOCK_STREAM));
    ASSERT_TRUE(idle.back()->connected());
  }
  Client fourth(eng.TCPAddr(), SOCK_STREAM);
  // The fourth arrives with three open, so idle[0] is closed for it. Once answered it is closed
  // too, which leaves idle[1] and idle[2].
  ASSERT_TRUE(fourth.SendFrame(Req('q')));
  EXPECT_TRUE(fourth.RecvFrame().has_value()) << "served at the bound";
  EXPECT_TRUE(idle[0]->ClosedWithin()) << "the oldest waiting connection made room";
  // That something does not happen can only be seen by waiting for a while, so these checks each
  // spend 100 ms when they pass.
  EXPECT_FALSE(idle[1]->ClosedWithin(std::chrono::milliseconds(100)));
  EXPECT_FALSE(idle[2]->ClosedWithin(std::chrono::milliseconds(100)));
  // With the fourth answered and gone, a newcomer fills the bound again, and
  // the next one evicts the next oldest.
  Client fifth(eng.TCPAddr(), SOCK_STREAM);
  // The count goes from 2 back to 3, which is at the bound but not over it. Nothing may be evicted
  // yet; the sixth then costs idle[1] its place.
  ASSERT_TRUE(fifth.connected());
  EXPECT_FALSE(idle[1]->ClosedWithin(std::chrono::milliseconds(100)));
  Client sixth(eng.TCPAddr(), SOCK_STREAM);
  ASSERT_TRUE(sixth.SendFrame(Req('r')));
  EXPECT_TRUE(sixth.RecvFrame().has_value());
  EXPECT_TRUE(idle[1]->ClosedWithin());
  // The survivors are not just open but still served, so an eviction leaves the state of the other
  // connections intact.
  ASSERT_TRUE(idle[2]->SendFrame(Req('s')));
  EXPECT_TRUE(idle[2]->RecvFrame().has_value());
  ASSERT_TRUE(fifth.SendFrame(Req('t')));
  EXPECT_TRUE(fifth.RecvFrame().has_value());
  // Only idle[0] and idle[1] were evicted. Connections closed after their reply do not count.
  EXPECT_EQ(eng.Stats().TCPEvicted.load(), 2u);
}

TEST(EngineTCPTest, PerSourceBound) {
  Recorder rec;
  RunningEngine eng(rec.handler, Options{.MaxTCPConnsPerSource = 4});
  ASSERT_FALSE(eng.listenError());
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Client>(eng.TCPAddr(), SOCK_STREAM, "127.0.0.1"));
    ASSERT_TRUE(held.back()->connected());
  }
  Client fifth(eng.TCPAddr(), SOCK_STREAM, "127.0.0.1");
  // The connect itself succeeds, because the kernel completes the handshake before the loop
  // accepts; the refusal is visible only as an immediate close.
  EXPECT_TRUE(fifth.ClosedWithin()) << "one more from the same source is closed at once";
  EXPECT_EQ(eng.Stats().TCPSourceRefused.load(), 1u);

  Client other(eng.TCPAddr(), SOCK_STREAM, "127.0.0.2");
  ASSERT_TRUE(other.SendFrame(Req('o')));
  EXPECT_TRUE(other.RecvFrame().has_value()) << "another source is not affected";

  // A connection that ends gives its source a place again.
  ASSERT_TRUE(held[0]->SendFrame(Req('a')));
  EXPECT_TRUE(held[0]->RecvFrame().has_value());
  // The close is awaited before connecting again, as the place counts as taken until the server
  // has ended the connection.
  EXPECT_TRUE(held[0]->ClosedWithin());
  Client again(eng.TCPAddr(), SOCK_STREAM, "127.0.0.1");
  ASSERT_TRUE(again.SendFrame(Req('b')));
  EXPECT_TRUE(again.RecvFrame().has_value());
  // Still 1: neither the other source nor the newcomer that took the freed place was refused.
  EXPECT_EQ(eng.Stats().TCPSourceRefused.load(), 1u);
}

// One host holding more idle connections than the global bound neither
// starves another host nor the loop: whether its connections are refused
// (the per-source bound) or evict each other (the global bound).
TEST(EngineTCPTest, ManyIdleConnectionsDoNotStarveAnotherSource) {
  // Must exceed the default global bound of 1024, or the second case would never evict.
  constexpr int kIdle = 1100;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // Client and server share this process, so each connection takes two descriptors: 2 * 1100 + 200
  // = 2400. That is above the common soft limit of 1024, hence the raise below, which needs no
  // privilege up to the hard limit.
  const rlim_t need = 2 * kIdle + 200;  // both ends of every connection, and spare
  if (lim.rlim_cur < need) {
    if (lim.rlim_max < need)
      GTEST_SKIP() << "RLIMIT_NOFILE hard limit " << lim.rlim_max << " is too low";
    rlimit raised = lim;
    raised.rlim_cur = need;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  struct Case {
    std::string name;
    int perSource;
  };
  // The first case takes the default of 64 per source, so the connections from the 65th on are
  // refused and the global bound is never reached. The second allows 2200, more than are opened,
  // so the global bound acts instead: the 1025th connection and those after it each evict the
  // oldest.
  std::vector<Case> cases = {
      {"per-source bound refuses the rest", Options{}.MaxTCPConnsPerSource},
      {"global bound evicts the oldest", 2 * kIdle},
  };
  for (const auto& c : cases) {
    Recorder rec;
    RunningEngine eng(rec.handler, Options{.MaxTCPConnsPerSource = c.perSource});
    ASSERT_FALSE(eng.listenError());
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < kIdle; ++i) {
      idle.push_back(std::make_unique<Client>(eng.TCPAddr(), SOCK_STREAM, "127.0.0.1"));
      ASSERT_TRUE(idle.back()->connected()) << c.name << " " << i;
    }
    Client other(eng.TCPAddr(), SOCK_STREAM, "127.0.0.2");
    ASSERT_TRUE(other.SendFrame(Req('o')));
    // The one-second limit is the point of the test: a loop busy or blocked with the idle
    // connections would answer too late.
    EXPECT_TRUE(other.RecvFrame(std::chrono::milliseconds(1000)).has_value()) << c.name;
    const Counters& st = eng.Stats();
    EXPECT_GT(st.TCPSourceRefused.load() + st.TCPEvicted.load(), 0u) << c.name;
  }
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

// Loopback send buffers grow to megabytes, so any DNS reply would fit. To
// have a reply wait for its reader, the handler shrinks the send buffer of
// the server's end of its connection (found by its peer address).
void shrinkSendBuffer(const Context& ctx) {
  // Works because the handler runs in the same process as the listener. The client's end of the
  // connection is here as well, but its peer is the server's address, so only the server's end
  // matches the peer in `ctx`.
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (len != ctx.peerLen || std::memcmp(&peer, ctx.peer, len) != 0) continue;
    // Linux doubles the value it is given, which still leaves the buffer far smaller than the
    // 65537 bytes of a full frame. The buffer is shrunk before the reply is sent, as the loop
    // writes only after Serve has returned.
    int size = 4096;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)), 0);
    return;
  }
  FAIL() << "no socket for the peer";
}

// A reply larger than the socket buffers is finished as the peer reads, while
// the loop goes on serving others.
// (The engine's clock stands still: the write deadline never passes.)
TEST(EngineTCPTest, LongReplyToASlowReader) {
  FuncHandler h([](Context& ctx) {
    if (ctx.Req[0] == 'B') shrinkSendBuffer(ctx);
    Bytes reply(ctx.Req[0] == 'B' ? kMaxTCPReply : 12);
    for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<uint8_t>(i * 7);
    EXPECT_TRUE(ctx.Writer->Write(reply).ok());
  });
  clock::testing::FakeClock clk;
  RunningEngine eng(h, Options{.Clock = &clk});
  ASSERT_FALSE(eng.listenError());
  Client slow(eng.TCPAddr(), SOCK_STREAM, "", 2048);
  ASSERT_TRUE(slow.SendFrame(Req('B')));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Client quick(eng.TCPAddr(), SOCK_STREAM);
  ASSERT_TRUE(quick.SendFrame(Req('q')));
  EXPECT_TRUE(quick.RecvFrame().has_value()) << "served while the long reply waits for its reader";

  Bytes all;
  while (all.size() < 2 + kMaxTCPReply) {
    auto part = slow.Recv();
    ASSERT_TRUE(part.has_value() && !part->empty()) << "ended after " << all.size() << " bytes";
    all.insert(all.end(), part->begin(), part->end());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(all.size(), 2 + kMaxTCPReply);
  EXPECT_EQ(all[0], 0xFF);
  EXPECT_EQ(all[1], 0xFF);
  for (size_t i = 0; i < kMaxTCPReply; ++i) {
    ASSERT_EQ(all[2 + i], static_cast<uint8_t>(i * 7)) << "byte " << i;
  }
  EXPECT_TRUE(slow.ClosedWithin());
}

// A reply its reader does not take is cut off 500 ms (on the engine's clock)
// after its first frame.
TEST(EngineTCPTest, WriteDeadlineEndsAStalledReply) {
  std::promise<void> written;
  FuncHandler h([&](Context& ctx) {
    if (ctx.Req[0] != 'B') {
      EXPECT_TRUE(ctx.Writer->Write(Req(0xFF)).ok());
      return;
    }
    shrinkSendBuffer(ctx);
    EXPECT_TRUE(ctx.Writer->Write(Bytes(kMaxTCPReply, 1)).ok());
    written.set_value();  // the write deadline is set
  });
  log::Flush();
  ::testing::internal::CaptureStdout();
  {
    clock::testing::FakeClock clk;
    RunningEngine eng(h, Options{.Clock = &clk});
    ASSERT_FALSE(eng.listenError());
    Client stalled(eng.TCPAddr(), SOCK_STREAM, "", 2048);
    ASSERT_TRUE(stalled.SendFrame(Req('B')));
    written.get_future().wait();
    clk.Advance(std::chrono::milliseconds(500));
    queryOnce(eng);
    // What reached the socket buffers can still be read; then the connection ends.
    size_t got = 0;
    while (true) {
      auto part = stalled.Recv();
      if (!part.has_value() || part->empty()) break;
      got += part->size();
    }
    EXPECT_LT(got, 2 + kMaxTCPReply);
  }
  log::Flush();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("dns write failed\t{\"error\": \"write tcp: i/o timeout\"}"),
            std::string::npos)
      << out;
}

// At stop, connections waiting for their request are closed, a reply being
// written is finished, and Stop returns once it is.
// (The engine's clock stands still: the write deadline never passes.)
TEST(EngineTCPTest, StopWithOpenConnections) {
  FuncHandler h([](Context& ctx) {
    shrinkSendBuffer(ctx);
    EXPECT_TRUE(ctx.Writer->Write(Bytes(kMaxTCPReply, 3)).ok());
  });
  clock::testing::FakeClock clk;
  auto eng = std::make_unique<RunningEngine>(h, Options{.Clock = &clk});
  ASSERT_FALSE(eng->listenError());
  Client idle(eng->TCPAddr(), SOCK_STREAM);
  Client half(eng->TCPAddr(), SOCK_STREAM);
  ASSERT_TRUE(half.Send({0, 40, 1}));
  Client reader(eng->TCPAddr(), SOCK_STREAM, "", 2048);
  ASSERT_TRUE(reader.SendFrame(Req('B')));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the reply is being written

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    eng->Stop();
    stopped = true;
  });
  EXPECT_TRUE(idle.ClosedWithin());
  EXPECT_TRUE(half.ClosedWithin());
  EXPECT_FALSE(stopped.load()) << "Stop waits for the reply being written";
  auto reply = reader.RecvFrame();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->size(), kMaxTCPReply);
  stopper.join();
  EXPECT_TRUE(stopped.load());
}

TEST(EngineTest, CrashInHandlerIsLoggedAndTheListenerGoesOn) {
  Recorder rec;
  FuncHandler h([&](Context& ctx) {
    // Only requests starting with 'X' throw; the others pass to the Recorder, which shows that the
    // same listener still serves after the exception.
    if (!ctx.Req.empty() && ctx.Req[0] == 'X') throw std::runtime_error("boom");
    rec.handler.Serve(ctx);
  });
  log::Flush();
  ::testing::internal::CaptureStdout();
  {
    RunningEngine eng(h);
    ASSERT_FALSE(eng.listenError());
    Client u(eng.UDPAddr(), SOCK_DGRAM);
    ASSERT_TRUE(u.Send(Req('X')));
    ASSERT_TRUE(u.Send(Req('a')));
    auto got = u.Recv();
    ASSERT_TRUE(got.has_value());
    Bytes want = Req(0xFF);
    // The first reply must belong to 'a': both requests come from one socket, and the one that
    // threw has no reply.
    EXPECT_EQ(*got, want);

    Client t(eng.TCPAddr(), SOCK_STREAM);
    ASSERT_TRUE(t.SendFrame(Req('X')));
    // Over TCP an exception ends the connection without a byte sent, and the next connection is
    // served as usual.
    auto closed = t.Recv();
    ASSERT_TRUE(closed.has_value());
    EXPECT_TRUE(closed->empty());
    Client t2(eng.TCPAddr(), SOCK_STREAM);
    ASSERT_TRUE(t2.SendFrame(Req('b')));
    EXPECT_TRUE(t2.RecvFrame().has_value());
  }
  log::Flush();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("udp accept panic\t{\"msg\": \"boom\"}\n"), std::string::npos) << out;
  EXPECT_NE(out.find("tcp accept panic\t{\"msg\": \"boom\"}\n"), std::string::npos) << out;
  // The stack trace follows as plain numbered frames.
  EXPECT_NE(out.find(" 0# "), std::string::npos) << out;
}

TEST(EngineTest, ListenErrors) {
  FuncHandler h([](Context&) {});
  // Ports held by plain sockets (no SO_REUSEPORT), so binding them fails.
  int udpBusy = ::socket(AF_INET, SOCK_DGRAM, 0);
  int tcpBusy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = testing::parseV4("127.0.0.1:0");
  ASSERT_EQ(::bind(udpBusy, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(::bind(tcpBusy, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(::listen(tcpBusy, 1), 0);
  auto portOf = [](int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return std::to_string(ntohs(a.sin_port));
  };

  struct Case {
    std::string addr;
    std::string wantPrefix;
  };
  // UDP and TCP ports are separate spaces and the UDP sockets are bound first. A busy UDP port
  // therefore fails before TCP is tried, while the port held by the TCP socket is normally still
  // free for UDP and fails at the second step. Names under .invalid are reserved and never
  // resolve.
  std::vector<Case> cases = {
      {"", "addr is empty"},
      {"127.0.0.1", "resolve udp addr failed: address 127.0.0.1: missing port in address"},
      {"no.such.host.invalid:53", "resolve udp addr failed: lookup no.such.host.invalid: "},
      {"127.0.0.1:" + portOf(udpBusy), "listen udp failed: listen udp 127.0.0.1:" +
                                           portOf(udpBusy) + ": bind: address already in use"},
      {"127.0.0.1:" + portOf(tcpBusy), "listen tcp failed: listen tcp 127.0.0.1:" +
                                           portOf(tcpBusy) + ": bind: address already in use"},
  };
  for (const auto& c : cases) {
    Engine e(c.addr, h);
    Error err = e.Listen();
    ASSERT_TRUE(err) << c.addr;
    // Only the start is compared, because the end of the lookup error is the resolver's own
    // wording.
    EXPECT_EQ(err.text().substr(0, c.wantPrefix.size()), c.wantPrefix) << c.addr;
  }
  ::close(udpBusy);
  ::close(tcpBusy);
}

// Response through a UDP writer, without sockets: the reply lands in the slot.
dnsmessage::Message ReplyOf(const UDPReply& slot) {
  dnsmessage::Message got;
  // Uses EXPECT in this helper since ASSERT returns without a value and is allowed only in void
  // functions.
  Error err = got.Unpack(slot.out);
  EXPECT_FALSE(err) << err.text();
  return got;
}

// The name is taken as given: without its final dot it still makes a message, but one that does
// not pack, which the server-failure test relies on.
dnsmessage::Message Query(std::string_view name) {
  dnsmessage::Message m;
  m.Header.ID = 0x1234;
  m.Header.RecursionDesired = true;
  m.Questions.push_back(
      {dnsmessage::NewName(name).value(), dnsmessage::TypeA, dnsmessage::ClassINET});
  return m;
}

TEST(ResponseWriterTest, ResponseCodeFromTheOutermostError) {
  const Error cause = Error::New("cause");
  struct Case {
    std::string name;
    Error err;
    dnsmessage::RCode want;
  };
  // The last case separates the outermost error from its cause: the refused code is in the chain,
  // yet one layer of wrapping turns the reply into server failure.
  std::vector<Case> cases = {
      {"no error keeps the code", Error(), dnsmessage::RCodeNameError},
      {"derror refused", derror::WrapError(dnsmessage::RCodeRefused, cause),
       dnsmessage::RCodeRefused},
      {"derror not implemented", derror::WrapError(dnsmessage::RCodeNotImplemented, cause),
       dnsmessage::RCodeNotImplemented},
      {"other error", cause, dnsmessage::RCodeServerFailure},
      {"derror inside another error",
       Error::Wrap("ctx: ", derror::WrapError(dnsmessage::RCodeRefused, cause)),
       dnsmessage::RCodeServerFailure},
  };
  for (const auto& c : cases) {
    UDPReply slot;
    ResponseWriter w = ResponseWriter::ForUDP(&slot);
    dnsmessage::Message m = Query("example.com.");
    // A code that no error case expects, so a code left alone can be told from one that was set,
    // and from the zero value.
    m.Header.RCode = dnsmessage::RCodeNameError;
    w.Response(m, c.err);
    ASSERT_TRUE(slot.ready) << c.name;
    dnsmessage::Message got = ReplyOf(slot);
    EXPECT_EQ(got.Header.RCode, c.want) << c.name;
    EXPECT_TRUE(got.Header.Response) << c.name;
    EXPECT_TRUE(got.Header.RecursionDesired) << c.name;
    EXPECT_FALSE(got.Header.Authoritative) << c.name;
    EXPECT_EQ(got.Header.ID, 0x1234) << c.name;
  }
}

TEST(ResponseWriterTest, UnpackableReplyBecomesServerFailure) {
  struct Case {
    std::string name;
    std::string question;
    size_t wantQuestions;
  };
  std::vector<Case> cases = {
      {"header and question", "example.com.", 1},
      {"header alone when the question does not pack", "example.com", 0},
  };
  for (const auto& c : cases) {
    UDPReply slot;
    ResponseWriter w = ResponseWriter::ForUDP(&slot);
    dnsmessage::Message m = Query(c.question);
    dnsmessage::Resource bad;  // no body: cannot be packed
    bad.Header.Name = dnsmessage::NewName("example.com.").value();
    m.Answers.push_back(bad);
    log::Flush();
    ::testing::internal::CaptureStdout();
    w.Response(m, Error());
    log::Flush();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("dns pack failed\t{\"error\": "), std::string::npos) << out;
    ASSERT_TRUE(slot.ready) << c.name;
    dnsmessage::Message got = ReplyOf(slot);
    EXPECT_EQ(got.Header.RCode, dnsmessage::RCodeServerFailure) << c.name;
    EXPECT_TRUE(got.Header.Response) << c.name;
    // The ID survives in both forms; without it a client could not match the failure to its query.
    EXPECT_EQ(got.Header.ID, 0x1234) << c.name;
    EXPECT_EQ(got.Questions.size(), c.wantQuestions) << c.name;
    EXPECT_TRUE(got.Answers.empty()) << c.name;
  }
}

// A query for example.com. with an OPT record advertising `payload` (none
// when 0) carrying `optionBytes` of option data.
Bytes QueryWire(uint16_t id, int payload, size_t optionBytes = 0) {
  dnsmessage::Message m = Query("example.com.");
  m.Header.ID = id;
  if (payload > 0) {
    dnsmessage::Resource opt;
    // An OPT record belongs to the root name and carries the payload size in its class field,
    // which is why the reply's class is compared with the payload later. It takes 11 bytes, and
    // each option adds 4 bytes plus its data.
    opt.Header.Name = dnsmessage::NewName(".").value();
    (void)opt.Header.SetEDNS0(payload, dnsmessage::RCodeSuccess, false);
    dnsmessage::OPTResource body;
    if (optionBytes > 0) body.Options.push_back({12, std::string(optionBytes, '\0')});
    opt.Body = body;
    m.Additionals.push_back(opt);
  }
  return m.Pack().value();
}

// Answers a query with as many A records as its ID says (each 16 bytes on
// the wire), through Response, like the query server does.
FuncHandler AnswersByID() {
  // The reply is built in the message that was unpacked, so the query's question and OPT record
  // stay in it. That OPT is also where Response finds the size bound.
  return FuncHandler([](Context& ctx) {
    dnsmessage::Message m;
    ASSERT_FALSE(m.Unpack(ctx.Req));
    for (int i = 0; i < m.Header.ID; ++i) {
      dnsmessage::Resource r;
      r.Header = {m.Questions[0].Name, dnsmessage::TypeA, dnsmessage::ClassINET, 60, 0};
      r.Body = dnsmessage::AResource{{192, 0, 2, static_cast<uint8_t>(i)}};
      m.Answers.push_back(r);
    }
    ctx.Response(m, Error());
  });
}

TEST(EngineUDPTest, RepliesAreBoundedAndTruncated) {
  FuncHandler h = AnswersByID();
  RunningEngine eng(h);
  ASSERT_FALSE(eng.listenError());
  // Header 12 + question 17 + 16 per answer (+ OPT 11, plus its options).
  struct Case {
    std::string name;
    uint16_t answers;
    int payload;  // of the query's OPT; 0: no OPT
    size_t optionBytes;
    bool wantTC;
    size_t wantMax;  // reply size bound
    bool wantOPT;    // the OPT record comes back
  };
  // With 30 answers the reply has 12 + 17 + 480 = 509 bytes; one more gives 525. With an OPT, 70
  // answers make 29 + 1120 + 11 = 1160 bytes and 46 make 776. In the last case even the truncated
  // form would take 29 + 11 + 604 = 644 bytes, over 512, so the OPT goes too and 29 bytes remain.
  std::vector<Case> cases = {
      {"small reply goes whole", 1, 0, 0, false, 512, false},
      {"no OPT: 509 bytes fit 512", 30, 0, 0, false, 512, false},
      {"no OPT: 525 bytes are cut at 512", 31, 0, 0, true, 512, false},
      {"OPT 4096 allows 1232: 1160 bytes go whole", 70, 4096, 0, false, 1232, true},
      {"OPT 4096 allows 1232: 1320 bytes are cut", 80, 4096, 0, true, 1232, true},
      {"OPT 100 counts as 512", 31, 100, 0, true, 512, true},
      {"OPT 800 allows 800", 46, 800, 0, false, 800, true},
      {"an echoed OPT too large for the bound is left out", 40, 512, 600, true, 512, false},
  };
  uint64_t wantTruncated = 0;
  for (const auto& c : cases) {
    Client cl(eng.UDPAddr(), SOCK_DGRAM);
    ASSERT_TRUE(cl.Send(QueryWire(c.answers, c.payload, c.optionBytes))) << c.name;
    auto got = cl.Recv();
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_LE(got->size(), c.wantMax) << c.name;
    dnsmessage::Message reply;
    ASSERT_FALSE(reply.Unpack(*got)) << c.name;
    EXPECT_EQ(reply.Header.ID, c.answers) << c.name;
    EXPECT_TRUE(reply.Header.Response) << c.name;
    EXPECT_EQ(reply.Header.Truncated, c.wantTC) << c.name;
    ASSERT_EQ(reply.Questions.size(), 1u) << c.name;
    EXPECT_EQ(reply.Questions[0].Name.String(), "example.com.") << c.name;
    // A truncated reply carries no answers at all, not as many as would fit.
    EXPECT_EQ(reply.Answers.size(), c.wantTC ? 0u : c.answers) << c.name;
    EXPECT_TRUE(reply.Authorities.empty()) << c.name;
    ASSERT_EQ(reply.Additionals.size(), c.wantOPT ? 1u : 0u) << c.name;
    if (c.wantOPT) {
      EXPECT_EQ(reply.Additionals[0].Header.Type, dnsmessage::TypeOPT) << c.name;
      // The OPT comes back as the query sent it: the clamp to 512..1232 affects the bound only, so
      // 4096 and 100 are still in the record.
      EXPECT_EQ(static_cast<int>(reply.Additionals[0].Header.Class), c.payload) << c.name;
    }
    if (c.wantTC) ++wantTruncated;
  }
  EXPECT_EQ(eng.Stats().Truncated.load(), wantTruncated);
}

TEST(EngineUDPTest, RateLimitDropsAndSlips) {
  std::atomic<int> slips{0};
  FuncHandler answers = AnswersByID();
  FuncHandler h([&](Context& ctx) {
    if (ctx.Slip) ++slips;
    answers.Serve(ctx);  // the writer truncates a slip whatever is answered
  });
  RunningEngine eng(h, Options{.RateLimitResponsesPerSecond = 1, .RateLimitSlip = 2});
  ASSERT_FALSE(eng.listenError());
  Client cl(eng.UDPAddr(), SOCK_DGRAM);
  // One token a second: the first is answered, then drop, slip, drop, slip.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(cl.Send(QueryWire(3, 1232)));
  std::vector<dnsmessage::Message> replies;
  // Dropped requests leave nothing to read, so the loop ends when 500 ms pass without a datagram.
  while (auto got = cl.Recv(std::chrono::milliseconds(500))) {
    dnsmessage::Message m;
    ASSERT_FALSE(m.Unpack(*got));
    replies.push_back(m);
  }
  // One full answer and two slips; the other two of the five requests were dropped.
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_FALSE(replies[0].Header.Truncated);
  EXPECT_EQ(replies[0].Answers.size(), 3u);
  for (int i : {1, 2}) {
    EXPECT_TRUE(replies[i].Header.Truncated) << i;
    EXPECT_TRUE(replies[i].Answers.empty()) << i;
    EXPECT_EQ(replies[i].Questions.size(), 1u) << i;
    EXPECT_EQ(replies[i].Additionals.size(), 1u) << i;
  }
  EXPECT_EQ(slips.load(), 2);
  EXPECT_EQ(eng.Stats().RateLimitDropped.load(), 2u);
  EXPECT_EQ(eng.Stats().RateLimitSlipped.load(), 2u);
  EXPECT_EQ(eng.Stats().Truncated.load(), 0u) << "slips are counted apart";

  // TCP is never limited.
  for (int i = 0; i < 3; ++i) {
    Client t(eng.TCPAddr(), SOCK_STREAM);
    ASSERT_TRUE(t.SendFrame(QueryWire(2, 0)));
    auto got = t.RecvFrame();
    ASSERT_TRUE(got.has_value()) << i;
    dnsmessage::Message m;
    ASSERT_FALSE(m.Unpack(*got));
    EXPECT_EQ(m.Answers.size(), 2u);
  }
}

// A TCP reply longer than a frame can carry gets the server-failure stand-in,
// like a reply that does not pack; a TCP reply is never cut to the UDP bound.
TEST(ResponseWriterTest, TCPReplySizes) {
  struct Case {
    std::string name;
    int answers;
    ResponseWriter::Outcome want;
  };
  // At 16 bytes an answer, 200 answers give 29 + 3200 = 3229 bytes, well over the largest UDP
  // reply. With 4200 the message has 67229 bytes, more than the length prefix can express.
  std::vector<Case> cases = {
      {"beyond the UDP bounds goes whole", 200, ResponseWriter::Outcome::Sent},
      {"beyond 65535 bytes", 4200, ResponseWriter::Outcome::Fallback},
  };
  for (const auto& c : cases) {
    TCPReply out;
    ResponseWriter w = ResponseWriter::ForTCP(&out);
    dnsmessage::Message m = Query("example.com.");
    for (int i = 0; i < c.answers; ++i) {
      dnsmessage::Resource r;
      r.Header = {m.Questions[0].Name, dnsmessage::TypeA, dnsmessage::ClassINET, 60, 0};
      r.Body = dnsmessage::AResource{{192, 0, 2, 1}};
      m.Answers.push_back(r);
    }
    log::Flush();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(w.Response(m, Error()), c.want) << c.name;
    log::Flush();
    std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_GE(out.out.size(), 2u) << c.name;
    const size_t len = static_cast<size_t>(out.out[0]) << 8 | out.out[1];
    ASSERT_EQ(out.out.size(), 2 + len) << c.name;
    dnsmessage::Message got;
    ASSERT_FALSE(got.Unpack(std::span<const uint8_t>(out.out).subspan(2))) << c.name;
    // Holds in both cases: on TCP the client has no larger transport to retry on, so a reply that
    // is too long becomes a failure and not a truncation.
    EXPECT_FALSE(got.Header.Truncated) << c.name;
    EXPECT_EQ(got.Questions.size(), 1u) << c.name;
    if (c.want == ResponseWriter::Outcome::Sent) {
      EXPECT_EQ(got.Answers.size(), static_cast<size_t>(c.answers)) << c.name;
      EXPECT_EQ(log, "") << c.name;
    } else {
      EXPECT_EQ(got.Header.RCode, dnsmessage::RCodeServerFailure) << c.name;
      EXPECT_TRUE(got.Answers.empty()) << c.name;
      EXPECT_NE(log.find("dns pack failed\t{\"error\": \"tcp应答包长度超过65535\"}"),
                std::string::npos)
          << log;
    }
  }
}

// A writer made for a slip sends the truncated form even for a small reply.
TEST(ResponseWriterTest, SlipIsAlwaysTruncated) {
  UDPReply slot;
  Counters counters;
  // Only the slip flag can cause truncation here, as the message packs to 12 + 17 + 16 = 45 bytes.
  ResponseWriter w = ResponseWriter::ForUDP(&slot, /*slip=*/true, &counters);
  dnsmessage::Message m = Query("example.com.");
  dnsmessage::Resource r;
  r.Header = {m.Questions[0].Name, dnsmessage::TypeA, dnsmessage::ClassINET, 60, 0};
  r.Body = dnsmessage::AResource{{192, 0, 2, 1}};
  m.Answers.push_back(r);
  EXPECT_EQ(w.Response(m, Error()), ResponseWriter::Outcome::Truncated);
  ASSERT_TRUE(slot.ready);
  dnsmessage::Message got = ReplyOf(slot);
  EXPECT_TRUE(got.Header.Truncated);
  EXPECT_TRUE(got.Answers.empty());
  EXPECT_EQ(got.Questions.size(), 1u);
  // The truncated form leaves out the answers without removing them from `m`, so a caller can
  // still use the full message after Response.
  EXPECT_EQ(m.Answers.size(), 1u) << "the message itself keeps its answers";
  EXPECT_EQ(m.Questions.size(), 1u);
}

// The watchdog's line names the loop that stopped passing: the TCP loop,
// a UDP worker, or an XDP worker (whose slots follow the UDP workers').
TEST(Progress, NamesTheLoopThatStalled) {
  Progress p;
  p.udpWorkers = 2;
  p.xdpWorkers = 2;
  const int64_t now = Progress::NowMs();
  const std::pair<int, std::string> cases[] = {
      {-1, ""}, {0, "tcp loop"}, {2, "udp worker 1"}, {3, "xdp worker 0"}, {4, "xdp worker 1"}};
  for (const auto& [stalled, loop] : cases) {
    for (int i = 0; i <= 4; ++i) p.lastPass[i].ms = i == stalled ? now - 60'000 : now;
    const std::string got = p.Stalled(std::chrono::seconds(10));
    EXPECT_EQ(got.substr(0, loop.size()), loop) << got;
    EXPECT_EQ(got.empty(), loop.empty()) << got;
  }
}

}  // namespace
}  // namespace vantor::engine
