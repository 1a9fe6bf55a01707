#include "library/log/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace vantor::log {
namespace {

// Captures what the logger writes to standard output during `fn`.
template <class Fn>
std::string CaptureLine(Fn fn) {
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

std::string StripTime(const std::string& line) {
  static const std::regex kTime(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\t)");
  EXPECT_TRUE(std::regex_search(line, kTime)) << line;
  return std::regex_replace(line, kTime, "");
}

TEST(LogTest, LineFormat) {
  SetLevel(Level::Debug);
  struct Case {
    std::string name;
    std::function<void()> write;
    std::string want;  // after the timestamp and its tab
  };
  std::vector<Case> cases = {
      {"info with one field", [] { Info("udp server start", {Str("addr", ":53")}); },
       "\x1b[34mINFO\x1b[0m\tudp server start\t{\"addr\": \":53\"}\n"},
      {"no fields", [] { Warn("logs is empty"); }, "\x1b[33mWARN\x1b[0m\tlogs is empty\n"},
      {"debug colour and raw list",
       [] {
         Debug("access", {Str("protocol", "udp"),
                          Raw("question", R"([{"Name":"a.","Type":"TypeA"}])"),
                          Raw("answer", "null")});
       },
       "\x1b[35mDEBUG\x1b[0m\taccess\t{\"protocol\": \"udp\", \"question\": "
       "[{\"Name\":\"a.\",\"Type\":\"TypeA\"}], \"answer\": null}\n"},
      {"error field and integers",
       [] { Error("reCache failed", {Err(vantor::Error::New("db \"down\"")), Int("n", -3)}); },
       "\x1b[31mERROR\x1b[0m\treCache failed\t{\"error\": \"db \\\"down\\\"\", \"n\": -3}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripTime(CaptureLine(c.write)), c.want) << c.name;
  }
  SetLevel(Level::Info);
}

TEST(LogTest, LevelFilterAndParsing) {
  Init("DEBUG");
  EXPECT_EQ(GetLevel(), Level::Debug);
  Init("nonsense");
  EXPECT_EQ(GetLevel(), Level::Info);
  Init("");
  EXPECT_EQ(GetLevel(), Level::Info);
  EXPECT_EQ(CaptureLine([] { Debug("hidden"); }), "");
  Init("Error");
  EXPECT_EQ(CaptureLine([] { Warn("hidden"); }), "");
  Level l;
  EXPECT_TRUE(ParseLevel("dPanic", &l));
  EXPECT_EQ(l, Level::DPanic);
  EXPECT_FALSE(ParseLevel("trace", &l));
  Init("info");
}

TEST(LogTest, JSONStringEscaping) {
  std::string out;
  AppendJSONString(out, std::string("a\tb\x01\xff\xc3\xa9", 7));
  EXPECT_EQ(out, "\"a\\tb\\u0001\\ufffd\xc3\xa9\"");
}

TEST(LogDeathTest, FatalEndsWithStatusOne) {
  EXPECT_EXIT(Fatal("cache init failed", {Err(vantor::Error::New("x"))}),
              testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace vantor::log
