#include "library/log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "library/clock/testing.h"
#include "library/sync/mutex.h"

namespace vantor::log {
namespace {

using namespace std::chrono_literals;

// Captures what the logger writes to standard output during `fn`.
template <class Fn>
std::string CaptureLine(Fn fn) {
  EXPECT_TRUE(Flush());
  testing::internal::CaptureStdout();
  fn();
  EXPECT_TRUE(Flush());
  return testing::internal::GetCapturedStdout();
}

// Points standard output at a pipe until destroyed. A thread reads the pipe
// from the start, or only once `StartReading` is called (until then the pipe
// fills up and stays full, like a reader that went away).
class StdoutPipe {
 public:
  explicit StdoutPipe(bool reading = true) {
    EXPECT_TRUE(Flush());
    EXPECT_EQ(::pipe(fds_), 0);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds_[1], STDOUT_FILENO);
    ::close(fds_[1]);
    if (reading) StartReading();
  }
  ~StdoutPipe() { Finish(); }
  StdoutPipe(const StdoutPipe&) = delete;
  StdoutPipe& operator=(const StdoutPipe&) = delete;

  void StartReading() {
    if (reader_.joinable()) return;
    reader_ = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fds_[0], buf, sizeof(buf))) > 0) {
        MutexLock lock(mu_);
        text_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
    });
  }
  // Writes what is queued, restores standard output and returns all that came
  // through the pipe.
  std::string Finish() {
    if (saved_ >= 0) {
      StartReading();
      EXPECT_TRUE(Flush());
      ::dup2(saved_, STDOUT_FILENO);  // the pipe's last writer: the reader sees its end
      ::close(saved_);
      saved_ = -1;
      reader_.join();
      ::close(fds_[0]);
    }
    return Text();
  }
  // Waits (at most `limit`) until `needle` has come through.
  bool WaitFor(std::string_view needle, std::chrono::seconds limit = 10s) {
    MutexLock lock(mu_);
    return cv_.wait_for(mu_, limit,
                        [&]() REQUIRES(mu_) { return text_.find(needle) != std::string::npos; });
  }
  std::string Text() {
    MutexLock lock(mu_);
    return text_;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::thread reader_;
  Mutex mu_;
  CondVar cv_;
  std::string text_ GUARDED_BY(mu_);
};

size_t Count(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    out.push_back(text.substr(at, end - at));
  }
  EXPECT_EQ(at, text.size()) << "the last line has no line feed";
  return out;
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
         Debug("access",
               {Str("protocol", "udp"), Raw("question", R"([{"Name":"a.","Type":"TypeA"}])"),
                Raw("answer", "null")});
       },
       "\x1b[35mDEBUG\x1b[0m\taccess\t{\"protocol\": \"udp\", \"question\": "
       "[{\"Name\":\"a.\",\"Type\":\"TypeA\"}], \"answer\": null}\n"},
      {"error field and integers",
       [] {
         Error("reCache failed", {Err(vantor::Error::New("db \"down\"")), Int("n", -3)});
       },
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
  EXPECT_EQ(JSONString(std::string("a\tb\x01\xff\xc3\xa9", 7)), out);
}

// Lines from several threads come out whole, each thread's in its order, and
// raw text keeps its place among the lines.
TEST(LogTest, ConcurrentWritersKeepLinesWholeAndInOrder) {
  constexpr int kThreads = 4;
  constexpr int kLines = 3000;
  uint64_t dropped = DroppedLines();
  std::string out = CaptureLine([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          Info("line", {Int("t", t), Int("i", i), Str("pad", std::string(i % 97, 'p'))});
          if (t == 0 && i % 500 == 0) Text("raw " + std::to_string(i) + "\n");
        }
      });
    }
    for (auto& th : threads) th.join();
  });
  EXPECT_EQ(DroppedLines(), dropped);
  static const std::regex kLine(
      R"re(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\t\x1b\[34mINFO\x1b\[0m\tline\t)re"
      R"re(\{"t": (\d), "i": (\d+), "pad": "(p*)"\}$)re");
  std::vector<int> next(kThreads, 0);
  int raw = 0;
  for (const std::string& line : Lines(out)) {
    if (line.rfind("raw ", 0) == 0) {
      // Thread 0 queued it right after its line with the same number.
      EXPECT_EQ(line, "raw " + std::to_string(raw * 500));
      EXPECT_EQ(next[0], raw * 500 + 1) << line;
      ++raw;
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    int t = std::stoi(m[1]);
    int i = std::stoi(m[2]);
    ASSERT_EQ(i, next[t]) << "thread " << t;
    EXPECT_EQ(m[3].length(), i % 97);
    ++next[t];
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
  EXPECT_EQ(raw, kLines / 500);
}

// A reader of standard output that stops reading must not hold the callers:
// once the buffer is full, lines are dropped and counted, and when output
// moves again a line says how many are missing. Every line is either written
// or counted.
TEST(LogTest, FullBufferDropsAndCountsInsteadOfBlocking) {
  uint64_t before = DroppedLines();
  int sent = 0;
  bool flushed = true;
  std::string out;
  {
    StdoutPipe pipe(/*reading=*/false);
    const std::string pad(200, 'x');
    // Would never end if a caller waited on the full pipe.
    while (DroppedLines() - before < 100 && sent < 1'000'000) {
      Info("flood", {Int("i", sent), Str("pad", pad)});
      ++sent;
    }
    flushed = Flush(100ms);
    out = pipe.Finish();
  }
  uint64_t dropped = DroppedLines() - before;
  EXPECT_FALSE(flushed) << "Flush reported success while standard output was stuck";
  EXPECT_GE(dropped, 100u);
  EXPECT_GT(static_cast<uint64_t>(sent), dropped);
  EXPECT_EQ(Count(out, "\tflood\t"), sent - dropped);
  EXPECT_EQ(Count(out, "\tlog lines dropped\t{\"dropped\": " + std::to_string(dropped) + "}\n"), 1u)
      << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
  EXPECT_EQ(Count(out, "\n"), sent - dropped + 1);  // nothing torn
}

// The clock of the rate window, moved by the tests. Never destroyed: the log
// thread may read it until the process ends.
clock::testing::FakeClock& fakeClock() {
  static auto* c = new clock::testing::FakeClock();
  return *c;
}

class LimitedTest : public testing::Test {
 protected:
  void SetUp() override { SetClockForTest(&fakeClock()); }
  void TearDown() override { SetClockForTest(nullptr); }
  // Moves the clock on to second `s` of this run and `ms` into it; time only
  // moves forward.
  void SetSecond(int64_t s, int64_t ms = 0) {
    const auto at = epoch_ + std::chrono::seconds(s) + std::chrono::milliseconds(ms);
    ASSERT_GE(at, fakeClock().Now());
    fakeClock().Advance(at - fakeClock().Now());
  }

 private:
  // Seconds of their own for each run, should the tests run again in this
  // process: counted from the whole second the clock is in at the start.
  const clock::Clock::TimePoint epoch_ =
      std::chrono::floor<std::chrono::seconds>(fakeClock().Now());
};

std::string Suppressed(std::string_view level, std::string_view msg, int n) {
  return std::string(level) + "\x1b[0m\tlog lines suppressed\t{\"msg\": \"" + std::string(msg) +
         "\", \"suppressed\": " + std::to_string(n) + "}\n";
}

TEST_F(LimitedTest, TenLinesPerSecondPerTextThenOneCountLine) {
  int written = 0;
  std::string out = CaptureLine([&] {
    SetSecond(1000, 100);
    for (int i = 0; i < 15; ++i)
      written += Limited(Level::Warn, "serve unpack failed", {Int("i", i)});
    // The same text from another buffer counts in the same slot.
    std::string copy = "serve unpack failed";
    written += Limited(Level::Warn, copy, {Int("i", 15)});
    // Other texts have their own count; the count line has at least their level.
    for (int i = 0; i < 12; ++i)
      written += Limited(Level::Error, "dns write failed", {Int("i", i)});
    for (int i = 0; i < 3; ++i) written += Limited(Level::Warn, "tcp read");
    Limited(Level::Debug, "tcp read");  // below the level: neither written nor counted
    SetSecond(1000, 999);
    written += Limited(Level::Warn, "serve unpack failed", {Int("i", 16)});
    EXPECT_TRUE(Flush());  // the second has not ended: no count line yet
    EXPECT_EQ(written, 10 + 10 + 3);

    SetSecond(1001, 0);
    EXPECT_TRUE(Flush());  // the second has ended: the count lines come out
    written += Limited(Level::Warn, "serve unpack failed", {Int("i", 17)});
  });
  EXPECT_EQ(written, 24);
  EXPECT_EQ(Count(out, "\tserve unpack failed\t"), 11u) << out;
  EXPECT_EQ(Count(out, "\tdns write failed\t"), 10u) << out;
  EXPECT_EQ(Count(out, "\ttcp read\n"), 3u) << out;
  EXPECT_EQ(Count(out, "log lines suppressed"), 2u) << out;
  size_t unpack = out.find(Suppressed("\x1b[33mWARN", "serve unpack failed", 7));
  size_t write = out.find(Suppressed("\x1b[31mERROR", "dns write failed", 2));
  ASSERT_NE(unpack, std::string::npos) << out;
  ASSERT_NE(write, std::string::npos) << out;
  // The count line comes after the second's lines and before the next second's.
  EXPECT_GT(unpack, out.find("\"i\": 9}"));
  EXPECT_LT(unpack, out.find("\"i\": 17}"));
  EXPECT_EQ(out.find("\"i\": 10}"), std::string::npos);
}

// With no further line of that text, the log thread's periodic check writes
// the count line once the second has ended; a later line of the text in a new
// second does not repeat it.
TEST_F(LimitedTest, CountLineComesWithoutAnotherLineOfTheText) {
  StdoutPipe pipe;
  SetSecond(2000);
  for (int i = 0; i < 13; ++i) Limited(Level::Error, "udp accept panic", {Str("msg", "boom")});
  ASSERT_TRUE(pipe.WaitFor("\"msg\": \"boom\"}"));
  SetSecond(2001);
  EXPECT_TRUE(pipe.WaitFor(Suppressed("ERROR", "udp accept panic", 3))) << pipe.Text();
  EXPECT_TRUE(Limited(Level::Error, "udp accept panic", {Str("msg", "again")}));
  EXPECT_TRUE(pipe.WaitFor("\"msg\": \"again\"}"));
  EXPECT_EQ(Count(pipe.Text(), "log lines suppressed"), 1u) << pipe.Text();
}

// The last lines get out however the process ends, also in a child made by
// fork() while the parent's log thread runs (the child writes only its own).
TEST(LogDeathTest, LastLinesGetOutAtTheEnd) {
  GTEST_FLAG_SET(death_test_style, "fast");
  Info("parent line, not the child's to write");
  struct Case {
    std::string name;
    std::function<void()> end;
    int status;
    std::string stderrMatches;
  };
  std::vector<Case> cases = {
      // As main ends a node that failed: the fatal line, Flush, _exit.
      {"flush and _exit",
       [] {
         Info("queued first");
         Write(Level::Fatal, "cache init failed", {Err(vantor::Error::New("x"))});
         Flush();
         std::_Exit(1);
       },
       1, "^[^\n]*queued first\n[^\n]*FATAL[^\n]*\tcache init failed\t\\{\"error\": \"x\"\\}\n"},
      {"exit",
       [] {
         Info("last words");
         std::exit(0);
       },
       0, "^[^\n]*INFO[^\n]*last words\n"},  // and not the parent's line before it
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          ::dup2(STDERR_FILENO, STDOUT_FILENO);  // where the death test looks
          c.end();
        },
        testing::ExitedWithCode(c.status), c.stderrMatches)
        << c.name;
  }
}

// A stuck standard output delays the end of a failed process (Flush, then
// _exit) only by the bounded wait. (A fresh process, so that it has a log
// thread of its own.)
TEST(LogDeathTest, EndIsNotHeldByAStuckStandardOutput) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int fds[2];
        if (::pipe(fds) != 0) std::_Exit(3);
        ::dup2(fds[1], STDOUT_FILENO);  // never read
        uint64_t before = DroppedLines();
        while (DroppedLines() == before) Info("flood", {Str("pad", std::string(500, 'x'))});
        Write(Level::Fatal, "cache init failed", {});
        std::_Exit(Flush() ? 4 : 1);
      },
      testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace vantor::log
