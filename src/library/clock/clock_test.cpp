#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "library/clock/testing.h"

namespace vantor::clock::testing {
namespace {

using namespace std::chrono_literals;

// A waiter returns when its condition holds or once time has reached its
// deadline, never earlier; a time step that falls short leaves it waiting.
TEST(FakeClockTest, WaitersWakeOnTheirConditionOrTheirDeadline) {
  FakeClock clock;
  const auto t0 = clock.Now();
  const auto wall0 = clock.WallNow();
  Mutex mu;
  CondVar cv;
  bool flag = false;
  Clock::TimePoint returnedAt;
  bool result = true;
  std::thread waiter([&] {
    MutexLock lock(mu);
    result = clock.WaitUntil(cv, mu, t0 + 10s, [&]() REQUIRES(mu) { return flag; });
    returnedAt = clock.Now();
  });
  ASSERT_TRUE(clock.AwaitWaits(1));
  clock.Advance(9s);
  clock.Advance(1s);
  waiter.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(returnedAt, t0 + 10s);
  EXPECT_EQ(clock.WallNow(), wall0 + 10s);

  std::thread notified([&] {
    MutexLock lock(mu);
    result = clock.WaitUntil(cv, mu, clock.Now() + 1h, [&]() REQUIRES(mu) { return flag; });
  });
  ASSERT_TRUE(clock.AwaitWaits(2));
  {
    MutexLock lock(mu);
    flag = true;
  }
  cv.notify_all();
  notified.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(clock.Now(), t0 + 10s);
  EXPECT_EQ(clock.WaitDurations(), (std::vector<std::chrono::nanoseconds>{10s, 1h}));
}

TEST(FakeClockTest, AutoAdvanceJumpsToTheDeadline) {
  FakeClock clock;
  clock.SetAutoAdvance(true);
  const auto t0 = clock.Now();
  Mutex mu;
  CondVar cv;
  MutexLock lock(mu);
  EXPECT_FALSE(clock.WaitUntil(cv, mu, t0 + 5min, [] { return false; }));
  EXPECT_EQ(clock.Now(), t0 + 5min);
  EXPECT_TRUE(clock.WaitUntil(cv, mu, t0 + 10min, [] { return true; }));
  EXPECT_EQ(clock.Now(), t0 + 5min);
}

// Time moved right after a wait has begun, while the waiter may still be
// between its look at the time and its wait, always wakes it; and the
// waiter's mutex and condition variable may go away as soon as it returns,
// even while Advance is still notifying. A stress test: a round hits the
// window only now and then, so it runs many; a missed wake-up shows as a
// round that never ends, a use after free under the sanitizers.
TEST(FakeClockTest, AdvanceNeverMissesAWaiter) {
  FakeClock clock;
  constexpr uint64_t kRounds = 2000;
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    for (uint64_t i = 0; i < kRounds; ++i) {
      auto mu = std::make_unique<Mutex>();
      auto cv = std::make_unique<CondVar>();
      Mutex& m = *mu;
      MutexLock lock(m);
      clock.WaitUntil(*cv, m, clock.Now() + 1ms, [] { return false; });
    }
    done = true;
  });
  bool lost = false;
  for (uint64_t i = 1; i <= kRounds && !lost; ++i) {
    lost = !clock.AwaitWaits(i, 10s);
    EXPECT_FALSE(lost) << "round " << i << ": the waiter missed its wake-up";
    clock.Advance(1ms);
  }
  // After a lost wake-up the waiter sits in its wait until notified again.
  while (lost && !done.load()) clock.Advance(1ms);
  waiter.join();
}

}  // namespace
}  // namespace vantor::clock::testing
