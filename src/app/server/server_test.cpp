#include "app/server/server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>

#include "app/engine/test_support.h"
#include "library/derror/derror.h"
#include "library/log/log.h"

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
  Error Handle(dm::Message& m) override {
    for (const auto& q : m.Questions) {
      std::string_view name = q.Name.String();
      std::string_view label = name.substr(0, name.find('.'));
      if (label == "empty") continue;
      dm::Resource r;
      r.Header = dm::ResourceHeader{q.Name, dm::TypeA, dm::ClassINET, 300, 0};
      r.Body = label == "unpackable" ? dm::ResourceBody{} : dm::ResourceBody{dm::AResource{{1, 2, 3, 4}}};
      m.Answers.push_back(r);
      if (label == "refused") return derror::WrapError(dm::RCodeRefused, Error::New(":x is disabled"));
      if (label == "notimp") return derror::WrapError(dm::RCodeNotImplemented, Error::New("no builder"));
      if (label == "broken") return Error::New("cache down");
    }
    return {};
  }
};

class CollectingReporter : public server::Reporter {
 public:
  void Submit(std::unique_ptr<dm::Message> msg, std::chrono::system_clock::time_point t) override {
    std::lock_guard lk(mu);
    got.emplace_back(std::move(msg), t);
  }
  std::mutex mu;
  std::vector<std::pair<std::unique_ptr<dm::Message>, std::chrono::system_clock::time_point>> got;
};

config::Config Cfg(std::string level = "info", std::string addr = "127.0.0.1:0") {
  config::Config c;
  c.App.Addr = std::move(addr);
  c.Log.Level = std::move(level);
  return c;
}

dm::Resource OPT() {
  dm::Resource opt;
  opt.Header.Name = dm::NewName(".").value();
  EXPECT_FALSE(opt.Header.SetEDNS0(1232, dm::RCodeSuccess, true));
  opt.Body = dm::OPTResource{{dm::Option{10, "12345678"}}};
  return opt;
}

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

dm::Message Unpack(const Bytes& b) {
  dm::Message m;
  Error err = m.Unpack(b);
  EXPECT_FALSE(err) << err.text();
  return m;
}

// Sends `req` over `proto` and returns the raw reply (empty when none came).
Bytes Exchange(const RunningEngine& eng, std::string_view proto, const Bytes& req) {
  if (proto == "udp") {
    Client c(eng.UDPAddr(), SOCK_DGRAM);
    EXPECT_TRUE(c.Send(req));
    return c.Recv().value_or(Bytes{});
  }
  Client c(eng.TCPAddr(), SOCK_STREAM);
  EXPECT_TRUE(c.SendFrame(req));
  return c.RecvFrame().value_or(Bytes{});
}

struct Fixture {
  explicit Fixture(std::string level = "info", std::shared_ptr<server::Reporter> rep = nullptr)
      : server(Cfg(level), std::make_shared<FakePipeline>(), std::move(rep)), eng(server) {
    EXPECT_FALSE(eng.listenError());
  }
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
    EXPECT_EQ(got.Questions[0].GoString(), Unpack(Query("www.example.com.")).Questions[0].GoString());
    ASSERT_EQ(got.Answers.size(), 1u) << proto;
    EXPECT_EQ(dm::GoString(got.Answers[0].Body), dm::GoString(dm::AResource{{1, 2, 3, 4}}));
    ASSERT_EQ(got.Additionals.size(), 1u) << proto;
    EXPECT_EQ(got.Additionals[0].GoString(), Unpack(Query("x.")).Additionals[0].GoString())
        << "the OPT record comes back unchanged";
  }
  f.eng.Stop();  // a TCP reply leaves before its report is submitted
  std::lock_guard lk(rep->mu);
  ASSERT_EQ(rep->got.size(), 2u);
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
  const Bytes header1Q = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};

  struct Case {
    std::string name;
    std::string proto;
    Bytes req;
    uint16_t wantID;
    size_t wantAdditionals;
  };
  std::vector<Case> cases = {
      {"zero questions: header and sections echoed", "udp", Pack(noQuestion), 0x4242, 1},
      {"header claiming a question that never came (udp)", "udp", header1Q, 0x1234, 0},
      {"header claiming a question that never came (tcp)", "tcp", header1Q, 0x1234, 0},
  };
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
  EXPECT_NE(out.find("serve unpack failed\t{\"error\": \"invalid request\"}"), std::string::npos) << out;
  EXPECT_EQ(out.find("\taccess\t"), std::string::npos) << "no access line for format errors";
  std::lock_guard lk(rep->mu);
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
  // Only the unpackable reply counts as answered: the handler succeeded.
  std::lock_guard lk(rep->mu);
  EXPECT_EQ(rep->got.size(), 1u);
}

TEST(ServerTest, AccessLineAtDebugOnly) {
  const std::string kLine =
      R"re(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\t\x1b\[35mDEBUG\x1b\[0m\taccess\t)re"
      R"re(\{"protocol": "(udp|tcp)", "addr": "127\.0\.0\.1:\d+", )re"
      R"re("question": \[\{"Name":"(www|empty)\.example\.com\.","Type":"TypeA"\}\], )re"
      R"re("answer": (null|\[\{"Name":"www\.example\.com\.","Body":"[^"]+"\}\]), )re"
      R"re("duration": "\d+(\.\d+)?(ns|µs|ms|s)"\}\n)re";
  for (std::string level : {"debug", "info"}) {
    log::Init(level);  // the node sets the process log from the same setting
    log::Flush();
    ::testing::internal::CaptureStdout();
    {
      Fixture f(level);
      Exchange(f.eng, "udp", Query("www.example.com."));
      Exchange(f.eng, "tcp", Query("empty.example.com."));
      Exchange(f.eng, "udp", Query("broken.example.com."));
    }
    log::Flush();
    std::string out = ::testing::internal::GetCapturedStdout();
    std::regex line(kLine);
    auto n = std::distance(std::sregex_iterator(out.begin(), out.end(), line), std::sregex_iterator());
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
  Server s(Cfg("loud"), std::make_shared<FakePipeline>(), nullptr);
  log::Flush();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(s.LogLevel, log::Level::Info);
  EXPECT_NE(out.find("parse log level failed\t{\"error\": \"unrecognized level: \\\"loud\\\"\"}"),
            std::string::npos)
      << out;
}

TEST(FormatDurationTest, LikeTheAccessLineShowsIt) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    std::string want;
  };
  std::vector<Case> cases = {
      {0ns, "0s"},           {1ns, "1ns"},          {999ns, "999ns"},
      {1us, "1µs"},          {850us, "850µs"},      {1500ns, "1.5µs"},
      {1500us, "1.5ms"},     {1ms + 1ns, "1.000001ms"}, {2250ms, "2.25s"},
      {90s, "1m30s"},        {2h + 5500ms, "2h0m5.5s"}, {-1500us, "-1.5ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// Runs `fn` with the working directory switched to a fresh temporary one.
template <class Fn>
void InTempDir(Fn fn) {
  auto dir = std::filesystem::temp_directory_path() /
             ("vantor-server-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  std::filesystem::create_directories(dir);
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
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
    struct stat st{};
    ASSERT_EQ(::stat("runtime", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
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
    EXPECT_EQ(err.text(), "create runtime dir failed: mkdir ./runtime: not a directory");
  });
}

TEST(ServerLifecycleDeathTest, EmptyAddrIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  InTempDir([] {
    EXPECT_EXIT(
        {
          lifecycle::Lifecycle lc;
          auto s = New(lc, Cfg("info", ""), std::make_shared<FakePipeline>(), nullptr);
          if (lc.Hooks()[0].OnStart()) std::_Exit(3);
          std::this_thread::sleep_for(std::chrono::seconds(30));
          std::_Exit(4);
        },
        ::testing::ExitedWithCode(1), "");
  });
}

}  // namespace
}  // namespace vantor::server
