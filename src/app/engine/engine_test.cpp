#include "app/engine/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>

#include "app/engine/test_support.h"
#include "library/derror/derror.h"
#include "library/log/log.h"

namespace vantor::engine {
namespace {

using testing::Bytes;
using testing::Client;
using testing::FuncHandler;
using testing::RunningEngine;

// Replies with the request bytes, first byte 0xFF, and records what it saw.
struct Recorder {
  std::mutex mu;
  std::vector<Bytes> reqs;
  std::vector<From> froms;

  FuncHandler handler{[this](Context& ctx) {
    {
      std::lock_guard lk(mu);
      reqs.emplace_back(ctx.Req.begin(), ctx.Req.end());
      froms.push_back(ctx.From());
    }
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
    size_t wantReq;  // bytes handed to the handler
  };
  std::vector<Case> cases = {
      {"short datagram is not padded", Bytes{1, 2, 3, 4, 5}, 5},
      {"512 bytes", Bytes(512, 7), 512},
      {"longer datagram is cut to 512", Bytes(600, 9), 512},
  };
  for (const auto& c : cases) {
    // Several sockets, so both workers' queues are likely used.
    for (int i = 0; i < 4; ++i) {
      Client cl(eng.UDPAddr(), SOCK_DGRAM);
      ASSERT_TRUE(cl.Send(c.sent)) << c.name;
      auto got = cl.Recv();
      ASSERT_TRUE(got.has_value()) << c.name;
      Bytes want(c.sent.begin(), c.sent.begin() + static_cast<long>(c.wantReq));
      want[0] = 0xFF;
      EXPECT_EQ(*got, want) << c.name;
      std::lock_guard lk(rec.mu);
      EXPECT_EQ(rec.froms.back().Protocol, "udp");
      EXPECT_EQ(rec.froms.back().Addr, cl.LocalAddr());
    }
  }
}

TEST(EngineTCPTest, OneFramedQueryPerConnection) {
  Recorder rec;
  RunningEngine eng(rec.handler);
  ASSERT_FALSE(eng.listenError());

  struct Case {
    std::string name;
    Bytes wire;      // what the client sends
    Bytes wantReq;   // what the handler gets
    bool wantReply;  // a framed reply (else the connection just closes)
  };
  std::vector<Case> cases = {
      {"one frame", {0, 3, 'a', 'b', 'c'}, {'a', 'b', 'c'}, true},
      {"two frames: only the first is read", {0, 1, 'x', 0, 1, 'y'}, {'x'}, true},
      {"frame of length 0", {0, 0}, {}, false},
  };
  for (const auto& c : cases) {
    Client cl(eng.TCPAddr(), SOCK_STREAM);
    ASSERT_TRUE(cl.connected());
    ASSERT_TRUE(cl.Send(c.wire));
    auto reply = cl.RecvFrame();
    if (c.wantReply) {
      ASSERT_TRUE(reply.has_value()) << c.name;
      Bytes want = c.wantReq;
      want[0] = 0xFF;
      EXPECT_EQ(*reply, want) << c.name;
    }
    // Whatever else was sent, the connection ends after one reply.
    auto rest = cl.Recv();
    ASSERT_TRUE(rest.has_value()) << c.name;
    EXPECT_TRUE(rest->empty()) << c.name;
    std::lock_guard lk(rec.mu);
    EXPECT_EQ(rec.reqs.back(), c.wantReq) << c.name;
    EXPECT_EQ(rec.froms.back().Protocol, "tcp");
    EXPECT_EQ(rec.froms.back().Addr, cl.LocalAddr());
  }
}

TEST(EngineTCPTest, ReplyLengthLimit) {
  std::mutex mu;
  std::map<char, Error> errs;  // by request: 'S' the largest reply, 'L' one byte more
  FuncHandler h([&](Context& ctx) {
    Bytes reply(ctx.Req[0] == 'L' ? kMaxTCPReply + 1 : kMaxTCPReply, 1);
    auto n = ctx.Writer->Write(reply);
    std::lock_guard lk(mu);
    errs[static_cast<char>(ctx.Req[0])] = n.error();
  });
  RunningEngine eng(h);
  ASSERT_FALSE(eng.listenError());

  Client ok(eng.TCPAddr(), SOCK_STREAM);
  ASSERT_TRUE(ok.SendFrame({'S'}));
  auto reply = ok.RecvFrame();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->size(), kMaxTCPReply);

  Client tooLong(eng.TCPAddr(), SOCK_STREAM);
  ASSERT_TRUE(tooLong.SendFrame({'L'}));
  auto got = tooLong.Recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty()) << "nothing is sent before the close";
  std::lock_guard lk(mu);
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
  ASSERT_TRUE(half.Send({0, 5, 'a'}));  // a frame that never completes
  for (int i = 0; i < 3; ++i) {
    Client cl(eng.TCPAddr(), SOCK_STREAM);
    ASSERT_TRUE(cl.SendFrame({'q'}));
    EXPECT_TRUE(cl.RecvFrame().has_value());
  }
  // Stopping does not wait 500 s for the silent ones.
  eng.Stop();
}

TEST(EngineTCPTest, ConnectionsBeyondTheBoundWaitInTheBacklog) {
  Recorder rec;
  RunningEngine eng(rec.handler, Options{.MaxTCPConns = 1});
  ASSERT_FALSE(eng.listenError());
  auto first = std::make_unique<Client>(eng.TCPAddr(), SOCK_STREAM);
  ASSERT_TRUE(first->connected());
  // The backlog is first in, first out: the first connection is accepted first.
  Client second(eng.TCPAddr(), SOCK_STREAM);
  ASSERT_TRUE(second.connected()) << "the kernel completes the handshake";
  ASSERT_TRUE(second.SendFrame({'q'}));
  EXPECT_FALSE(second.RecvFrame(std::chrono::milliseconds(300)).has_value())
      << "served while the bound was reached";
  first.reset();  // the first connection ends ("tcp read": EOF) and frees its place
  EXPECT_TRUE(second.RecvFrame().has_value());
}

TEST(EngineTCPTest, ReadDeadlineClosesTheConnection) {
  Recorder rec;
  log::Flush();
  ::testing::internal::CaptureStdout();
  {
    RunningEngine eng(rec.handler, Options{.TCPReadTimeout = std::chrono::milliseconds(200)});
    ASSERT_FALSE(eng.listenError());
    Client cl(eng.TCPAddr(), SOCK_STREAM);
    ASSERT_TRUE(cl.Send({0}));  // half a length prefix
    auto got = cl.Recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->empty());
  }
  log::Flush();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("tcp read\t{\"error\": \"read tcp 127.0.0.1:"), std::string::npos) << out;
  EXPECT_NE(out.find(": i/o timeout\"}"), std::string::npos) << out;
  EXPECT_TRUE(rec.reqs.empty());
}

TEST(EngineTest, CrashInHandlerIsLoggedAndTheListenerGoesOn) {
  Recorder rec;
  FuncHandler h([&](Context& ctx) {
    if (!ctx.Req.empty() && ctx.Req[0] == 'X') throw std::runtime_error("boom");
    rec.handler.Serve(ctx);
  });
  log::Flush();
  ::testing::internal::CaptureStdout();
  {
    RunningEngine eng(h);
    ASSERT_FALSE(eng.listenError());
    Client u(eng.UDPAddr(), SOCK_DGRAM);
    ASSERT_TRUE(u.Send({'X'}));
    ASSERT_TRUE(u.Send({'a'}));
    auto got = u.Recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, Bytes{0xFF});

    Client t(eng.TCPAddr(), SOCK_STREAM);
    ASSERT_TRUE(t.SendFrame({'X'}));
    auto closed = t.Recv();
    ASSERT_TRUE(closed.has_value());
    EXPECT_TRUE(closed->empty());
    Client t2(eng.TCPAddr(), SOCK_STREAM);
    ASSERT_TRUE(t2.SendFrame({'b'}));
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
  std::vector<Case> cases = {
      {"", "addr is empty"},
      {"127.0.0.1", "resolve udp addr failed: address 127.0.0.1: missing port in address"},
      {"no.such.host.invalid:53", "resolve udp addr failed: lookup no.such.host.invalid: "},
      {"127.0.0.1:" + portOf(udpBusy),
       "listen udp failed: listen udp 127.0.0.1:" + portOf(udpBusy) + ": bind: address already in use"},
      {"127.0.0.1:" + portOf(tcpBusy),
       "listen tcp failed: listen tcp 127.0.0.1:" + portOf(tcpBusy) + ": bind: address already in use"},
  };
  for (const auto& c : cases) {
    Engine e(c.addr, h);
    Error err = e.Listen();
    ASSERT_TRUE(err) << c.addr;
    EXPECT_EQ(err.text().substr(0, c.wantPrefix.size()), c.wantPrefix) << c.addr;
  }
  ::close(udpBusy);
  ::close(tcpBusy);
}

// Response through a UDP writer, without sockets: the reply lands in the slot.
dnsmessage::Message ReplyOf(const UDPReply& slot) {
  dnsmessage::Message got;
  Error err = got.Unpack(slot.out);
  EXPECT_FALSE(err) << err.text();
  return got;
}

dnsmessage::Message Query(std::string_view name) {
  dnsmessage::Message m;
  m.Header.ID = 0x1234;
  m.Header.RecursionDesired = true;
  m.Questions.push_back({dnsmessage::NewName(name).value(), dnsmessage::TypeA, dnsmessage::ClassINET});
  return m;
}

TEST(ResponseWriterTest, ResponseCodeFromTheOutermostError) {
  const Error cause = Error::New("cause");
  struct Case {
    std::string name;
    Error err;
    dnsmessage::RCode want;
  };
  std::vector<Case> cases = {
      {"no error keeps the code", Error(), dnsmessage::RCodeNameError},
      {"derror refused", derror::WrapError(dnsmessage::RCodeRefused, cause), dnsmessage::RCodeRefused},
      {"derror not implemented", derror::WrapError(dnsmessage::RCodeNotImplemented, cause),
       dnsmessage::RCodeNotImplemented},
      {"other error", cause, dnsmessage::RCodeServerFailure},
      {"derror inside another error", Error::Wrap("ctx: ", derror::WrapError(dnsmessage::RCodeRefused, cause)),
       dnsmessage::RCodeServerFailure},
  };
  for (const auto& c : cases) {
    UDPReply slot;
    ResponseWriter w = ResponseWriter::ForUDP(&slot);
    dnsmessage::Message m = Query("example.com.");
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
    EXPECT_EQ(got.Header.ID, 0x1234) << c.name;
    EXPECT_EQ(got.Questions.size(), c.wantQuestions) << c.name;
    EXPECT_TRUE(got.Answers.empty()) << c.name;
  }
}

}  // namespace
}  // namespace vantor::engine
