#include "common/backoff/backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace vantor::backoff {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Waits of a schedule under a frozen clock, in milliseconds.
std::vector<double> waits(Policy p, double random, int max) {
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
  Policy p;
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

}  // namespace
}  // namespace vantor::backoff
