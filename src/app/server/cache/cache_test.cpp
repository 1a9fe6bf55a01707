// Unit tests of the pieces of the loader that need no database: the retry
// schedule, record-set assembly and the interval's text form.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "app/server/cache/backoff.h"
#include "app/server/cache/record_map.h"
#include "app/server/cache/wrap.h"
#include "library/log/log.h"

namespace vantor::cache {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Waits of a schedule under a frozen clock, in milliseconds.
std::vector<double> waits(BackoffPolicy p, double random, int max) {
  p.random = [random] { return random; };
  auto t0 = std::chrono::steady_clock::time_point{};
  p.now = [t0] { return t0; };
  Backoff b(p);
  std::vector<double> out;
  while (static_cast<int>(out.size()) < max) {
    auto w = b.Next();
    if (!w) break;
    out.push_back(std::chrono::duration<double, std::milli>(*w).count());
  }
  return out;
}

TEST(BackoffTest, InitialLoadSchedule) {
  BackoffPolicy p;
  p.maxRetries = 3;
  p.maxElapsedTime = std::chrono::minutes(15);
  // Lowest and highest draws: 0.5x and 1.5x of 500, 750, 1125 ms; then it gives up.
  EXPECT_EQ(waits(p, 0.0, 10), (std::vector<double>{250, 375, 562.5}));
  std::vector<double> hi = waits(p, 0.999999999, 10);
  ASSERT_EQ(hi.size(), 3u);
  EXPECT_NEAR(hi[0], 750, 0.01);
  EXPECT_NEAR(hi[1], 1125, 0.01);
  EXPECT_NEAR(hi[2], 1687.5, 0.01);
}

TEST(BackoffTest, IntervalGrowsToTheMaximum) {
  BackoffPolicy p;  // no retry limit, no elapsed limit
  std::vector<double> w = waits(p, 0.5, 14);
  ASSERT_EQ(w.size(), 14u);
  EXPECT_NEAR(w[0], 500, 0.01);
  EXPECT_NEAR(w[1], 750, 0.01);
  // 500 * 1.5^10 = 28833 ms, * 1.5 = 43250 >= 40000, so the next one is 60 s.
  EXPECT_NEAR(w[10], 28832.5, 1);
  EXPECT_NEAR(w[11], 43248.8, 1);
  EXPECT_EQ(w[12], 60000);
  EXPECT_EQ(w[13], 60000);
}

TEST(BackoffTest, GivesUpWhenElapsedPlusNextWaitExceedsTheMaximum) {
  BackoffPolicy p;
  p.maxElapsedTime = seconds(2);
  p.random = [] { return 0.5; };
  auto t = std::chrono::steady_clock::time_point{};
  p.now = [&t] { return t; };
  Backoff b(p);
  ASSERT_TRUE(b.Next());  // 0 + 500 ms
  t += milliseconds(1000);
  ASSERT_TRUE(b.Next());  // 1000 + 750 ms
  t += milliseconds(300);
  EXPECT_FALSE(b.Next());  // 1300 + 1125 ms > 2 s
}

TEST(BackoffTest, RetryReturnsTheLastErrorOrSuccess) {
  BackoffPolicy p;
  p.maxRetries = 3;
  int calls = 0;
  std::vector<nanoseconds> slept;
  auto sleep = [&](nanoseconds d) {
    slept.push_back(d);
    return true;
  };
  Error err = Retry([&] { return Error::New("attempt " + std::to_string(++calls)); }, p, sleep);
  EXPECT_EQ(err.text(), "attempt 4");
  EXPECT_EQ(slept.size(), 3u);

  calls = 0;
  err = Retry([&] { return ++calls < 2 ? Error::New("once") : Error(); }, p, sleep);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(calls, 2);

  // A sleep cut short (shutdown) ends the loop with the attempt's error.
  calls = 0;
  err = Retry([&] { return Error::New("down " + std::to_string(++calls)); }, p,
              [](nanoseconds) { return false; });
  EXPECT_EQ(err.text(), "down 1");
}

pb::RecordInfo info(const std::string& value, uint32_t ttl) {
  pb::RecordInfo i;
  i.set_value(value);
  i.set_ttl(ttl);
  i.set_balance_type(2);
  i.set_line("default");
  return i;
}

TEST(RecordMapTest, SetsEncodeAsRecordsInAppendOrder) {
  RecordMap m;
  m.Append("www.example.com.typea", info("192.0.2.5", 600));
  m.Append("mail.example.com.typea", info("192.0.2.9", 300));
  m.Append("www.example.com.typea", info("192.0.2.7", 600));
  m.Append("empty.example.com.typetxt", pb::RecordInfo());

  pb::Records www;
  *www.add_items() = info("192.0.2.5", 600);
  *www.add_items() = info("192.0.2.7", 600);
  pb::Records empty;
  empty.add_items();

  for (types::RecordKV kv : {m.ToKV(), std::move(m).ToKV()}) {
    ASSERT_EQ(kv.Pairs(), 3u);
    std::map<std::string, std::string> got;
    (void)kv.Iteration([&](const std::string& k, const std::string& v) {
      got[k] = v;
      return Error();
    });
    EXPECT_EQ(got["www.example.com.typea"], www.SerializeAsString());
    EXPECT_EQ(got["empty.example.com.typetxt"], std::string("\x42\x00", 2));
    pb::Records mail;
    ASSERT_TRUE(mail.ParseFromString(got["mail.example.com.typea"]));
    ASSERT_EQ(mail.items_size(), 1);
    EXPECT_EQ(mail.items(0).value(), "192.0.2.9");
  }
  EXPECT_EQ(m.size(), 0u);  // moved out
}

TEST(RecordMapTest, SetThatCannotBeEncodedIsLeftOutWithAWarning) {
  RecordMap m;
  m.Append("bad.example.com.typetxt", info("ok", 1));
  m.Append("bad.example.com.typetxt", info("not \xff utf-8", 1));
  m.Append("good.example.com.typetxt", info("fine", 1));
  log::Flush();
  testing::internal::CaptureStdout();
  types::RecordKV kv = std::move(m).ToKV();
  log::Flush();
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(kv.Pairs(), 1u);
  EXPECT_EQ(kv.items[0], "good.example.com.typetxt");
  EXPECT_NE(out.find("marshal record failed"), std::string::npos) << out;
  EXPECT_NE(out.find("invalid UTF-8"), std::string::npos) << out;
}

TEST(WrapTest, TicksDuringARebuildMergeIntoOne) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0{};
  struct Case {
    milliseconds rebuildEnds;  // since t0; the next tick is due at t0 + 1 s
    bool pending;              // another rebuild starts at once
    milliseconds nextTick;
  } cases[] = {
      {milliseconds(300), false, milliseconds(1000)},   // short rebuild: wait for the tick
      {milliseconds(1000), true, milliseconds(2000)},   // ended right on a tick
      {milliseconds(1500), true, milliseconds(2000)},   // one tick missed
      {milliseconds(3700), true, milliseconds(4000)},   // three ticks missed: still one rebuild
  };
  for (const Case& c : cases) {
    Clock::time_point next = t0 + seconds(1);
    EXPECT_EQ(mergeTicks(&next, t0 + c.rebuildEnds, seconds(1)), c.pending) << c.rebuildEnds.count();
    EXPECT_EQ(next - t0, c.nextTick) << c.rebuildEnds.count();
  }
}

}  // namespace
}  // namespace vantor::cache
