#include "library/sync/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace vantor {
namespace {

// True when another thread can take `mu` right now (and lets it go again).
bool freeElsewhere(Mutex& mu) {
  return std::async(std::launch::async,
                    [&mu] {
                      if (!mu.try_lock()) return false;
                      mu.unlock();
                      return true;
                    })
      .get();
}

TEST(CondVarTest, WaitsReleaseTheMutexAndReturnWithItHeld) {
  Mutex mu;
  CondVar cv;
  bool ready = false;  // guarded by mu; a local, so the analysis cannot see it

  MutexLock lock(mu);
  std::thread notifier([&] {
    MutexLock l(mu);  // only possible while the waiter is inside wait
    ready = true;
    cv.notify_all();
  });
  cv.wait(mu, [&] { return ready; });
  EXPECT_TRUE(ready);
  EXPECT_FALSE(freeElsewhere(mu));
  lock.unlock();
  notifier.join();
  EXPECT_TRUE(freeElsewhere(mu));
}

TEST(CondVarTest, TimedWaitsReportThePredicate) {
  Mutex mu;
  CondVar cv;
  MutexLock lock(mu);
  EXPECT_FALSE(cv.wait_for(mu, std::chrono::milliseconds(1), [] { return false; }));
  EXPECT_FALSE(freeElsewhere(mu));
  EXPECT_TRUE(cv.wait_until(mu, std::chrono::steady_clock::now(), [] { return true; }));
  EXPECT_FALSE(freeElsewhere(mu));
}

// The holder stays the one that unlocks: a predicate that throws must not
// leave the mutex unlocked twice (std::unique_lock and the holder) or held.
TEST(CondVarTest, ThrowingPredicateLeavesOneHolder) {
  Mutex mu;
  CondVar cv;
  {
    MutexLock lock(mu);
    EXPECT_THROW(cv.wait(mu, []() -> bool { throw std::runtime_error("pred"); }),
                 std::runtime_error);
    EXPECT_FALSE(freeElsewhere(mu));
  }
  EXPECT_TRUE(freeElsewhere(mu));
}

TEST(ScopedLockTest, UnlockEarlyAndRelock) {
  Mutex mu;
  {
    MutexLock lock(mu);
    lock.unlock();
    EXPECT_TRUE(freeElsewhere(mu));
    lock.lock();
    EXPECT_FALSE(freeElsewhere(mu));
  }
  EXPECT_TRUE(freeElsewhere(mu));
  {
    MutexLock lock(mu);
    lock.unlock();
  }  // released once, not again by the destructor
  EXPECT_TRUE(freeElsewhere(mu));
}

TEST(ReaderLockTest, ReadersShareWritersDoNot) {
  SharedMutex mu;
  auto readerElsewhere = [&mu] {
    return std::async(std::launch::async,
                      [&mu] {
                        ReaderLock lock(mu);
                        return true;
                      })
        .get();
  };
  {
    ReaderLock lock(mu);
    EXPECT_TRUE(readerElsewhere());
  }
  {
    WriterLock lock(mu);
    auto reader = std::async(std::launch::async, [&mu] { ReaderLock l(mu); });
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    lock.unlock();
    reader.get();
  }
}

}  // namespace
}  // namespace vantor
