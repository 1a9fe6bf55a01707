#include "common/backoff/backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "library/clock/testing.h"

namespace vantor::backoff {
namespace {

using clock::testing::FakeClock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Waits of a schedule under a frozen clock, in milliseconds.
std::vector<double> waits(Policy p, double random, int max) {
  p.random = [random] { return random; };
  FakeClock clock;
  Backoff b(p, clock);
  std::vector<double> out;
  while (static_cast<int>(out.size()) < max) {
    auto w = b.Next();
    if (!w) break;
    out.push_back(std::chrono::duration<double, std::milli>(*w).count());
  }
  return out;
}

TEST(BackoffTest, InitialLoadSchedule) {
  Policy p;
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

TEST(BackoffTest, FullJitterDrawsFromZeroToTheInterval) {
  Policy p;
  p.maxRetries = 3;
  p.fullJitter = true;
  EXPECT_EQ(waits(p, 0.0, 10), (std::vector<double>{0, 0, 0}));
  std::vector<double> mid = waits(p, 0.5, 10);
  ASSERT_EQ(mid.size(), 3u);
  EXPECT_NEAR(mid[0], 250, 0.01);
  EXPECT_NEAR(mid[1], 375, 0.01);
  EXPECT_NEAR(mid[2], 562.5, 0.01);
  std::vector<double> hi = waits(p, 0.999999999, 10);
  EXPECT_NEAR(hi[2], 1125, 0.01);
}

TEST(BackoffTest, IntervalGrowsToTheMaximum) {
  Policy p;  // no retry limit, no elapsed limit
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
  Policy p;
  p.maxElapsedTime = seconds(2);
  p.random = [] { return 0.5; };
  FakeClock clock;
  Backoff b(p, clock);
  ASSERT_TRUE(b.Next());  // 0 + 500 ms
  clock.Advance(milliseconds(1000));
  ASSERT_TRUE(b.Next());  // 1000 + 750 ms
  clock.Advance(milliseconds(300));
  EXPECT_FALSE(b.Next());  // 1300 + 1125 ms > 2 s
}

// Retry's sleeps end at deadlines of the schedule's waits on the clock it is
// given: a sleep that moves that clock to its deadline keeps the elapsed time
// the schedule sees.
TEST(BackoffTest, RetryReturnsTheLastErrorOrSuccess) {
  Policy p;
  p.maxRetries = 3;
  p.random = [] { return 0.5; };
  FakeClock clock;
  int calls = 0;
  std::vector<nanoseconds> slept;
  auto sleep = [&](clock::Clock::TimePoint deadline) {
    slept.push_back(deadline - clock.Now());
    clock.Advance(deadline - clock.Now());
    return true;
  };
  const auto start = clock.Now();
  Error err =
      Retry([&] { return Error::New("attempt " + std::to_string(++calls)); }, p, clock, sleep);
  EXPECT_EQ(err.text(), "attempt 4");
  ASSERT_EQ(slept.size(), 3u);
  const auto ms = [](nanoseconds d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  EXPECT_NEAR(ms(slept[0]), 500, 0.01);
  EXPECT_NEAR(ms(slept[2]), 1125, 0.01);
  EXPECT_EQ(clock.Now() - start, slept[0] + slept[1] + slept[2]);

  calls = 0;
  err = Retry([&] { return ++calls < 2 ? Error::New("once") : Error(); }, p, clock, sleep);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(calls, 2);

  // The elapsed limit counts the time the sleeps took on the clock: 500 ms,
  // then 750 ms would end past 1 s.
  p.maxRetries = -1;
  p.maxElapsedTime = seconds(1);
  calls = 0;
  err = Retry([&] { return Error::New("late " + std::to_string(++calls)); }, p, clock, sleep);
  EXPECT_EQ(err.text(), "late 2");

  // A sleep cut short (shutdown) ends the loop with the attempt's error.
  calls = 0;
  err = Retry([&] { return Error::New("down " + std::to_string(++calls)); }, p, clock,
              [](clock::Clock::TimePoint) { return false; });
  EXPECT_EQ(err.text(), "down 1");
}

}  // namespace
}  // namespace vantor::backoff
