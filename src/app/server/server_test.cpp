/*
 * Checks the query server at three depths: over real UDP and TCP sockets on loopback, by calling
 * Serve directly with a hand-built context, and through the hooks it registers with the
 * life-cycle. A fake pipeline picks its outcome from the first label of the queried name, so a
 * test steers the server by the name it asks for. A reporter that keeps copies, together with
 * captured standard output, then shows what was reported and logged. Reports and access lines are
 * produced after the reply has left, so the socket tests end the engine before they look at
 * either.
 */
#include "app/server/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>

#include "app/engine/testing.h"
#include "library/derror/derror.h"
#include "library/log/log.h"
#include "library/sync/mutex.h"

namespace vantor::server {
namespace {

using engine::testing::Bytes;
using engine::testing::Client;
using engine::testing::RunningEngine;
namespace dm = dnsmessage;

// The answer pipeline of these tests: for each question appends an A record
// 1.2.3.4, then returns what `result` gives for the question's first label.
class FakePipeline : public server::Handler {
 public:
  // Label "empty" adds nothing and succeeds; "unpackable" adds a record without a body and
  // succeeds; "refused", "notimp" and "broken" add the normal record and then fail; other labels
  // succeed with one record. For "refused.example.com." the label is the text before the first
  // dot.
  Error Handle(dm::Message& m) override {
    for (const auto& q : m.Questions) {
      std::string_view name = q.Name.String();
      std::string_view label = name.substr(0, name.find('.'));
      if (label == "empty") continue;
      dm::Resource r;
      r.Header = dm::ResourceHeader{q.Name, dm::TypeA, dm::ClassINET, 300, 0};
      // A default-made body cannot be packed, so the handler succeeds and the failure shows up
      // only when the reply is written.
      r.Body = label == "unpackable" ? dm::ResourceBody{}
                                     : dm::ResourceBody{dm::AResource{{1, 2, 3, 4}}};
      // The record goes in before the error returns below, so a failed query still holds one
      // answer; the tests expect that answer next to the error code.
      m.Answers.push_back(r);
      if (label == "refused")
        return derror::WrapError(dm::RCodeRefused, Error::New(":x is disabled"));
      if (label == "notimp")
        return derror::WrapError(dm::RCodeNotImplemented, Error::New("no builder"));
      // This error carries no response code, unlike the two above, and the reply is expected to
      // come out as server failure.
      if (label == "broken") return Error::New("cache down");
    }
    return {};
  }
};

// A FakePipeline that counts its calls.
class CountingPipeline : public FakePipeline {
 public:
  Error Handle(dm::Message& m) override {
    ++calls;
    return FakePipeline::Handle(m);
  }
  // Atomic because a handler may be called from several listener threads at once.
  std::atomic<int> calls{0};
};

// Keeps a full copy of each submitted message. The server hands over its per-thread message, which
// it clears for the next request, so a stored reference would change under the test.
class CollectingReporter : public server::Reporter {
 public:
  void Submit(const dm::Message& msg, std::chrono::system_clock::time_point t) override {
    MutexLock lk(mu);
    got.emplace_back(std::make_unique<dm::Message>(msg), t);
  }
  // The UDP and TCP listener threads can submit at the same time, and the test thread reads the
  // list too.
  Mutex mu;
  std::vector<std::pair<std::unique_ptr<dm::Message>, std::chrono::system_clock::time_point>> got
      GUARDED_BY(mu);
};

// Port 0 lets the kernel pick a free port, so a test does not depend on a fixed one being unused.
Options Cfg(std::string level = "info", std::string addr = "127.0.0.1:0") {
  return {.Addr = std::move(addr), .LogLevel = std::move(level)};
}

// Differs on purpose-relevant points from the record the server builds for BADVERS: this one
// passes true as the last SetEDNS0 argument and holds an option, while the server's passes false
// and holds none. A comparison can therefore tell an echoed record from the server's own.
dm::Resource OPT() {
  dm::Resource opt;
  opt.Header.Name = dm::NewName(".").value();
  EXPECT_FALSE(opt.Header.SetEDNS0(1232, dm::RCodeSuccess, true));
  opt.Body = dm::OPTResource{{dm::Option{10, "12345678"}}};
  return opt;
}

// A packing error is recorded without ending the test; the caller then goes on with empty bytes.
Bytes Pack(dm::Message m) {
  auto b = m.Pack();
  EXPECT_TRUE(b.ok()) << b.error().text();
  return b.ok() ? *b : Bytes{};
}

// A query for `name` A with RD set and an EDNS OPT record.
Bytes Query(std::string_view name, uint16_t id = 0xBEEF) {
  dm::Message m;
  m.Header.ID = id;
  m.Header.RecursionDesired = true;
  m.Questions.push_back({dm::NewName(name).value(), dm::TypeA, dm::ClassINET});
  m.Additionals.push_back(OPT());
  return Pack(m);
}

// An empty reply does not parse, so a test that skips its own check for a missing reply still
// fails here.
dm::Message Unpack(const Bytes& b) {
  dm::Message m;
  Error err = m.Unpack(b);
  EXPECT_FALSE(err) << err.text();
  return m;
}

// Sends `req` over `proto` and returns the raw reply (empty when none came).
Bytes Exchange(const RunningEngine& eng, std::string_view proto, const Bytes& req) {
  // Each call opens a new socket, so no reply to an earlier request can be read by mistake.
  if (proto == "udp") {
    Client c(eng.UDPAddr(), SOCK_DGRAM);
    EXPECT_TRUE(c.Send(req));
    return c.Recv().value_or(Bytes{});
  }
  // Any value but "udp" goes over TCP, where DNS puts a length before each message; hence the
  // framed calls.
  Client c(eng.TCPAddr(), SOCK_STREAM);
  EXPECT_TRUE(c.SendFrame(req));
  return c.RecvFrame().value_or(Bytes{});
}

struct Fixture {
  explicit Fixture(std::string level = "info", std::shared_ptr<server::Reporter> rep = nullptr)
      : server(Cfg(level), std::make_shared<FakePipeline>(), std::move(rep)), eng(server) {
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns from the function and
    // cannot be used in a constructor.
    EXPECT_FALSE(eng.listenError());
  }
  // Must stay declared before the engine: members are destroyed in reverse order, so the engine,
  // which calls into the server, goes first.
  Server server;
  RunningEngine eng;
};

TEST(ServerTest, AnswersEchoTheQuery) {
  auto rep = std::make_shared<CollectingReporter>();
  Fixture f("info", rep);
  for (std::string proto : {"udp", "tcp"}) {
    Bytes reply = Exchange(f.eng, proto, Query("www.example.com."));
    ASSERT_FALSE(reply.empty()) << proto;
    dm::Message got = Unpack(reply);
    EXPECT_EQ(got.Header.ID, 0xBEEF) << proto;
    EXPECT_TRUE(got.Header.Response) << proto;
    EXPECT_TRUE(got.Header.RecursionDesired) << proto;
    EXPECT_FALSE(got.Header.Authoritative) << proto;
    EXPECT_EQ(got.Header.RCode, dm::RCodeSuccess) << proto;
    ASSERT_EQ(got.Questions.size(), 1u) << proto;
    EXPECT_EQ(got.Questions[0].GoString(),
              Unpack(Query("www.example.com.")).Questions[0].GoString());
    ASSERT_EQ(got.Answers.size(), 1u) << proto;
    EXPECT_EQ(dm::GoString(got.Answers[0].Body), dm::GoString(dm::AResource{{1, 2, 3, 4}}));
    ASSERT_EQ(got.Additionals.size(), 1u) << proto;
    // The name "x." does not matter here, since every query built by the helper carries the same
    // OPT record.
    EXPECT_EQ(got.Additionals[0].GoString(), Unpack(Query("x.")).Additionals[0].GoString())
        << "the OPT record comes back unchanged";
  }
  f.eng.Stop();  // a TCP reply leaves before its report is submitted
  MutexLock lk(rep->mu);
  ASSERT_EQ(rep->got.size(), 2u);
  // The two queries are alike, so these checks hold whichever transport's report came first.
  EXPECT_EQ(rep->got[0].first->Answers.size(), 1u);
  EXPECT_EQ(rep->got[0].first->Header.ID, 0xBEEF);
}

TEST(ServerTest, MalformedQueriesGetFormatError) {
  auto rep = std::make_shared<CollectingReporter>();
  Fixture f("debug", rep);
  dm::Message noQuestion;
  noQuestion.Header.ID = 0x4242;
  noQuestion.Header.RecursionDesired = true;
  noQuestion.Additionals.push_back(OPT());
  // The question count is 1 but the bytes end with the header. Parsing fails after the header has
  // been read, which is why the reply can still echo ID 0x1234.
  const Bytes header1Q = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};

  struct Case {
    std::string name;
    std::string proto;
    Bytes req;
    uint16_t wantID;
    // 1 when the query's OPT record comes back, 0 when the query had none that could be read.
    size_t wantAdditionals;
  };
  std::vector<Case> cases = {
      {"zero questions: header and OPT echoed", "udp", Pack(noQuestion), 0x4242, 1},
      {"header claiming a question that never came (udp)", "udp", header1Q, 0x1234, 0},
      {"header claiming a question that never came (tcp)", "tcp", header1Q, 0x1234, 0},
  };
  // Lines still waiting in the log are written before the capture begins, so they cannot end up in
  // the text checked below.
  log::Flush();
  ::testing::internal::CaptureStdout();
  for (const auto& c : cases) {
    Bytes reply = Exchange(f.eng, c.proto, c.req);
    ASSERT_FALSE(reply.empty()) << c.name;
    dm::Message got = Unpack(reply);
    EXPECT_EQ(got.Header.RCode, dm::RCodeFormatError) << c.name;
    EXPECT_TRUE(got.Header.Response) << c.name;
    EXPECT_EQ(got.Header.ID, c.wantID) << c.name;
    EXPECT_EQ(got.Additionals.size(), c.wantAdditionals) << c.name;
  }
  f.eng.Stop();
  log::Flush();
  std::string out = ::testing::internal::GetCapturedStdout();
  // The zero-question message parses, so this text is the server's own error and not the parser's.
  // The warning is rate limited, so no line is demanded for the later cases.
  EXPECT_NE(out.find("serve unpack failed\t{\"error\": \"invalid request\"}"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("\taccess\t"), std::string::npos) << "no access line for format errors";
  MutexLock lk(rep->mu);
  EXPECT_TRUE(rep->got.empty()) << "format errors are not reported";
}

TEST(ServerTest, HandlerErrorsSetTheResponseCode) {
  auto rep = std::make_shared<CollectingReporter>();
  Fixture f("debug", rep);
  struct Case {
    std::string name;
    dm::RCode want;
    size_t wantAnswers;
  };
  std::vector<Case> cases = {
      {"refused.example.com.", dm::RCodeRefused, 1},
      {"notimp.example.com.", dm::RCodeNotImplemented, 1},
      {"broken.example.com.", dm::RCodeServerFailure, 1},
      {"unpackable.example.com.", dm::RCodeServerFailure, 0},
  };
  // The server's own level decides whether it builds an access line, the process-wide one whether
  // the line is printed. Both must be at debug, or finding no access line below would prove
  // nothing.
  log::SetLevel(log::Level::Debug);
  log::Flush();
  ::testing::internal::CaptureStdout();
  for (const auto& c : cases) {
    dm::Message got = Unpack(Exchange(f.eng, "udp", Query(c.name)));
    EXPECT_EQ(got.Header.RCode, c.want) << c.name;
    EXPECT_EQ(got.Answers.size(), c.wantAnswers) << c.name;
    EXPECT_EQ(got.Questions.size(), 1u) << c.name;
  }
  f.eng.Stop();
  log::Flush();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("dns pack failed"), std::string::npos) << out;
  // The level belongs to the whole process, so it is put back for the tests that follow.
  log::SetLevel(log::Level::Info);
  // The unpackable reply went out as the server-failure stand-in, which is
  // not what the message holds: neither reported nor access-logged.
  EXPECT_EQ(out.find("\taccess\t"), std::string::npos) << out;
  MutexLock lk(rep->mu);
  EXPECT_TRUE(rep->got.empty());
}

// Serves `req` the way a UDP worker does, with the flags the listener sets,
// and returns the reply (empty when none was written).
Bytes ServeDirect(Server& s, const Bytes& req, bool oversize = false, bool slip = false) {
  // The writer puts the reply in this slot instead of sending it, so no socket is involved.
  engine::UDPReply slot;
  engine::ResponseWriter w = engine::ResponseWriter::ForUDP(&slot);
  // The context holds only a pointer to this address, so it has to live until Serve returns.
  sockaddr_in peer = engine::testing::parseV4("192.0.2.53:5353");
  engine::Context ctx;
  ctx.Writer = &w;
  ctx.Req = req;
  ctx.StartTime = std::chrono::system_clock::now();
  ctx.StartMono = engine::Clock::now();
  ctx.peer = reinterpret_cast<const sockaddr*>(&peer);
  ctx.peerLen = sizeof(peer);
  ctx.Oversize = oversize;
  ctx.Slip = slip;
  s.Serve(ctx);
  // The slot is not ready when Serve wrote nothing; that becomes an empty result.
  return slot.ready ? slot.out : Bytes{};
}

// The EDNS version of an OPT record.
int Version(const dm::Resource& opt) { return static_cast<int>(opt.Header.TTL >> 16 & 0xFF); }

TEST(ServerQueryChecks, OddQueriesAreRefusedBeforeTheHandler) {
  auto pipeline = std::make_shared<CountingPipeline>();
  auto rep = std::make_shared<CollectingReporter>();
  // The server is never started: Serve runs on the test thread, so handler calls and reports are
  // complete when ServeDirect returns.
  Server server(Cfg("debug"), pipeline, rep);
  const Bytes base = Query("www.example.com.");

  // Records a query should never carry into an error reply.
  dm::Resource soa;
  soa.Header = {dm::NewName("example.com.").value(), dm::TypeSOA, dm::ClassINET, 60, 0};
  soa.Body = dm::SOAResource{dm::NewName("ns.example.com.").value(),
                             dm::NewName("h.example.com.").value()};
  dm::Resource txt;
  txt.Header = {dm::NewName("k.").value(), dm::TypeTXT, dm::ClassINET, 0, 0};
  txt.Body = dm::TXTResource{{"key"}};

  struct Case {
    std::string name;
    std::function<void(dm::Message&)> change;  // applied to the A query with OPT
    bool oversize = false, slip = false;
    dm::RCode wantRCode = dm::RCodeSuccess;  // the header's 4 bits
    size_t wantAnswers = 0;
    int wantHandled = 0;
    // The default 0 fits both an echoed OPT record and the server's own one, since both have
    // version 0.
    int wantOPTVersion = 0;  // -1: no OPT in the reply
    bool badVers = false;    // the OPT is ours with BADVERS
  };
  const auto none = [](dm::Message&) {};
  // Fields left out at the end of a case keep the defaults above: success, no answers, no handler
  // call, the query's OPT echoed. The EDNS case sets bit 16 of the OPT record's TTL, the lowest
  // bit of the version, so the server reads version 1 and refuses it.
  const std::vector<Case> cases = {
      {"two questions", [](dm::Message& m) { m.Questions.push_back(m.Questions[0]); }, false, false,
       dm::RCodeFormatError},
      {"NOTIFY", [](dm::Message& m) { m.Header.OpCode = static_cast<dm::OpCode>(4); }, false, false,
       dm::RCodeNotImplemented},
      {"UPDATE with records",
       [&](dm::Message& m) {
         // Fills every section, so the reply shows what gets dropped: both SOA records go, and the
         // additional section shrinks from OPT and TXT to OPT alone.
         m.Header.OpCode = static_cast<dm::OpCode>(5);
         m.Answers.push_back(soa);
         m.Authorities.push_back(soa);
         m.Additionals.push_back(txt);
       },
       false, false, dm::RCodeNotImplemented},
      {"STATUS", [](dm::Message& m) { m.Header.OpCode = static_cast<dm::OpCode>(2); }, false, false,
       dm::RCodeNotImplemented},
      {"class CH", [](dm::Message& m) { m.Questions[0].Class = dm::ClassCHAOS; }, false, false,
       dm::RCodeRefused},
      {"class ANY", [](dm::Message& m) { m.Questions[0].Class = dm::ClassANY; }, false, false,
       dm::RCodeRefused},
      {"EDNS version 1", [](dm::Message& m) { m.Additionals[0].Header.TTL |= 1u << 16; }, false,
       false, dm::RCodeSuccess, 0, 0, 0, true},
      {"two OPT records", [](dm::Message& m) { m.Additionals.push_back(m.Additionals[0]); }, false,
       false, dm::RCodeFormatError, 0, 0, -1},
      {"datagram larger than the buffer", none, true, false, dm::RCodeFormatError},
      {"slip", none, false, true, dm::RCodeSuccess},
      {"response code bits in the query", [](dm::Message& m) { m.Header.RCode = dm::RCodeRefused; },
       false, false, dm::RCodeSuccess, 1, 1},
  };
  log::SetLevel(log::Level::Debug);
  vantor::log::Flush();
  ::testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dm::Message q = Unpack(base);
    c.change(q);
    // The counter runs on across the cases, so each one is judged by the difference.
    const int before = pipeline->calls;
    Bytes reply = ServeDirect(server, Pack(q), c.oversize, c.slip);
    ASSERT_FALSE(reply.empty());
    dm::Message got = Unpack(reply);
    EXPECT_EQ(pipeline->calls - before, c.wantHandled);
    EXPECT_TRUE(got.Header.Response);
    EXPECT_EQ(got.Header.ID, 0xBEEF);
    EXPECT_EQ(got.Header.RCode, c.wantRCode);
    EXPECT_EQ(got.Header.OpCode, q.Header.OpCode);
    // The question section is echoed whole: the case with two questions gets both back.
    EXPECT_EQ(got.Questions.size(), q.Questions.size());
    EXPECT_EQ(got.Answers.size(), c.wantAnswers);
    EXPECT_TRUE(got.Authorities.empty());
    // With two OPT records the server cannot choose one to echo, so it drops the whole additional
    // section.
    if (c.wantOPTVersion < 0) {
      EXPECT_TRUE(got.Additionals.empty());
      continue;
    }
    ASSERT_EQ(got.Additionals.size(), 1u);
    const dm::Resource& opt = got.Additionals[0];
    EXPECT_EQ(opt.Header.Type, dm::TypeOPT);
    EXPECT_EQ(Version(opt), c.wantOPTVersion);
    if (c.badVers) {
      // Extended code 16: header 0, upper bits 1; our payload, no options.
      EXPECT_EQ(opt.Header.ExtendedRCode(got.Header.RCode), static_cast<dm::RCode>(16));
      // In an OPT record the class field holds the sender's UDP payload size.
      EXPECT_EQ(opt.Header.Class, 1232);
      EXPECT_EQ(dm::GoString(opt.Body), dm::GoString(dm::OPTResource{}));
    } else {
      EXPECT_EQ(opt.GoString(), Unpack(base).Additionals[0].GoString()) << "the query's OPT";
    }
  }
  vantor::log::Flush();
  std::string out = ::testing::internal::GetCapturedStdout();
  log::SetLevel(log::Level::Info);
  // The number in this text is printed from engine::kUDPBufSize, so changing that constant means
  // changing this line.
  EXPECT_NE(out.find("serve unpack failed\t{\"error\": \"udp datagram larger than 4096 bytes, "
                     "only its start was received\"}"),
            std::string::npos)
      << out;
  // The second search starts one character after the first match. The other refused cases parse
  // well and are turned down by the later checks, which log nothing.
  EXPECT_EQ(out.find("serve unpack failed", out.find("serve unpack failed") + 1), std::string::npos)
      << "only the oversize datagram is logged";
  // Only the handled query is access-logged and reported.
  size_t access = 0;
  // The step at the end of each round moves past the match just found, otherwise the loop would
  // find it forever.
  for (size_t at = 0; (at = out.find("\taccess\t", at)) != std::string::npos; ++at) ++access;
  EXPECT_EQ(access, 1u) << out;
  MutexLock lk(rep->mu);
  ASSERT_EQ(rep->got.size(), 1u);
  // This is the query that arrived with the refused code set; success here shows that those bits
  // were cleared before handling.
  EXPECT_EQ(rep->got[0].first->Header.RCode, dm::RCodeSuccess);
}

TEST(ServerTest, AccessLineAtDebugOnly) {
  const std::string kLine =
      R"re(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\t\x1b\[35mDEBUG\x1b\[0m\taccess\t)re"
      R"re(\{"protocol": "(udp|tcp)", "addr": "127\.0\.0\.1:\d+", )re"
      R"re("question": \[\{"Name":"(www|empty)\.example\.com\.","Type":"TypeA"\}\], )re"
      R"re("answer": (null|\[\{"Name":"www\.example\.com\.","Body":"[^"]+"\}\]), )re"
      R"re("duration": "\d+(\.\d+)?(ns|µs|ms|s)"\}\n)re";
  // The info pass comes last, which leaves the process log at info for later tests.
  for (std::string level : {"debug", "info"}) {
    log::Init(level);  // the node sets the process log from the same setting
    log::Flush();
    ::testing::internal::CaptureStdout();
    {
      // The inner scope ends the engine before the flush below, so access lines written after a
      // reply are in the output by then.
      Fixture f(level);
      Exchange(f.eng, "udp", Query("www.example.com."));
      Exchange(f.eng, "tcp", Query("empty.example.com."));
      Exchange(f.eng, "udp", Query("broken.example.com."));
    }
    log::Flush();
    std::string out = ::testing::internal::GetCapturedStdout();
    std::regex line(kLine);
    // The iterator keeps a pointer to the regex, so it needs the named object above and not a
    // temporary.
    auto n =
        std::distance(std::sregex_iterator(out.begin(), out.end(), line), std::sregex_iterator());
    // Three queries but two lines: the "broken" one fails in the handler, and a failed query
    // writes no access line.
    EXPECT_EQ(n, level == "debug" ? 2 : 0) << level << "\n" << out;
    if (level == "debug") {
      std::string body;
      log::AppendJSONString(body, dm::GoString(dm::AResource{{1, 2, 3, 4}}));
      EXPECT_NE(out.find("\"Body\":" + body + "}]"), std::string::npos) << out;
      EXPECT_NE(out.find("\"protocol\": \"tcp\""), std::string::npos) << out;
      EXPECT_NE(out.find("\"answer\": null"), std::string::npos) << out;
    }
  }
}

TEST(ServerTest, LevelThatNamesNoLevelCountsAsInfo) {
  log::Flush();
  ::testing::internal::CaptureStdout();
  // The level is parsed in the constructor, so the capture has to be running before this line; the
  // server need not run.
  Server s(Cfg("loud"), std::make_shared<FakePipeline>(), nullptr);
  log::Flush();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(s.LogLevel(), log::Level::Info);
  // The quotes are escaped because the server quotes the bad level itself and the log then writes
  // the whole message as a quoted string.
  EXPECT_NE(out.find("parse log level failed\t{\"error\": \"unrecognized level: \\\"loud\\\"\"}"),
            std::string::npos)
      << out;
}

// Runs `fn` with the working directory switched to a fresh temporary one.
template <class Fn>
void InTempDir(Fn fn) {
  // The server creates "./runtime" relative to the working directory, so each test gets an empty
  // one. The process ID in the name keeps test processes running side by side apart.
  auto dir = std::filesystem::temp_directory_path() /
             ("vantor-server-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  std::filesystem::create_directories(dir);
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  // A fatal assertion inside returns only from the passed function, so the directory is still
  // restored and removed below.
  fn();
  std::filesystem::current_path(old);
  std::filesystem::remove_all(dir);
}

TEST(ServerLifecycleTest, StartHookCreatesRuntimeThenStopHookStops) {
  InTempDir([] {
    lifecycle::Lifecycle lc;
    auto s = New(lc, Cfg(), std::make_shared<FakePipeline>(), nullptr);
    ASSERT_EQ(lc.Hooks().size(), 1u);
    ::umask(022);
    Error err = lc.Hooks()[0].OnStart();
    ASSERT_FALSE(err) << err.text();
    struct stat st {};
    ASSERT_EQ(::stat("runtime", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The umask of 022 set above takes nothing from the requested mode, as 0755 has no write bits
    // for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_FALSE(lc.Hooks()[0].OnStop());
    // The listener thread ends once the stop signal fired; destroying the
    // server joins it.
  });
}

TEST(ServerLifecycleTest, StartFailsWhenRuntimeCannotBeCreated) {
  InTempDir([] {
    // A file in the way (permission bits would not stop a root test run).
    { std::ofstream("runtime") << "x"; }
    lifecycle::Lifecycle lc;
    auto s = New(lc, Cfg(), std::make_shared<FakePipeline>(), nullptr);
    Error err = lc.Hooks()[0].OnStart();
    // The path exists but is a file, so the server reports "not a directory" from its first look
    // at it, without trying to create anything.
    EXPECT_EQ(err.text(), "create runtime dir failed: mkdir ./runtime: not a directory");
  });
}

// A run that fails once the start hook has returned (the address cannot be
// listened on) does not end the process: it is logged and handed to the
// life-cycle, which then stops the node through its stop hooks.
TEST(ServerLifecycleTest, RunFailureIsReportedToTheLifecycle) {
  // A TCP listener on the port makes the server's own TCP bind fail.
  const int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof(sa);
  // The bind above asked for port 0, so the port the kernel chose has to be read back.
  ASSERT_EQ(::getsockname(busy, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string port = std::to_string(ntohs(sa.sin_port));
  struct Case {
    std::string addr;
    std::string want;
  } cases[] = {
      {"", "addr is empty"},
      {"127.0.0.1:" + port,
       "listen tcp failed: listen tcp 127.0.0.1:" + port + ": bind: address already in use"},
  };
  InTempDir([&] {
    for (const Case& c : cases) {
      lifecycle::Lifecycle lc;
      auto s = New(lc, Cfg("info", c.addr), std::make_shared<FakePipeline>(), nullptr);
      std::promise<void> failed;
      // Runs on the server's run thread, and a promise can be set only once, so a second failure
      // report would throw.
      lc.OnFail([&failed] { failed.set_value(); });
      log::Flush();
      ::testing::internal::CaptureStdout();
      // The start hook succeeds even for a bad address, because listening begins later on the run
      // thread.
      ASSERT_FALSE(lc.Hooks()[0].OnStart()) << c.addr;
      // The limit turns a report that never comes into a test failure instead of a hang.
      const bool reported =
          failed.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
      // Stopping waits for the run thread to end and still returns no error after a failed run.
      EXPECT_FALSE(lc.Hooks()[0].OnStop()) << c.addr;
      log::Flush();
      const std::string out = ::testing::internal::GetCapturedStdout();
      // Checked only after the capture has been taken, so leaving early here does not leave
      // standard output captured.
      ASSERT_TRUE(reported) << c.addr;
      EXPECT_EQ(lc.Failure().text(), c.want);
      EXPECT_NE(out.find("ERROR"), std::string::npos) << out;
      EXPECT_NE(out.find("server run failed\t{\"error\": \"" + c.want + "\"}"), std::string::npos)
          << out;
    }
  });
  ::close(busy);
}

}  // namespace
}  // namespace vantor::server
