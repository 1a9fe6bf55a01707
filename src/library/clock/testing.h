// A Clock for tests: time stands still until the test moves it, so code that
// ticks, retries or times out runs deterministically and without sleeping.
//
// A thread waiting on a FakeClock wakes when Advance reaches its deadline, or
// when its condition variable is notified as usual. The test learns that a
// thread has come to rest with AwaitWaits: a wait that has begun and whose
// condition does not hold lasts until time is moved or the condition
// changes, so whatever the thread did before it has happened by then.
//
// Thread-safety: every method may be called from any thread at once, with one
// rule: Advance takes the mutex of every thread waiting on this clock to
// wake it, so it must not be called with such a mutex held.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "library/clock/clock.h"
#include "library/sync/mutex.h"

namespace vantor::clock::testing {

class FakeClock final : public Clock {
 public:
  // Starts at an arbitrary monotonic time and at `wall` on the wall clock;
  // both move together.
  explicit FakeClock(
      std::chrono::system_clock::time_point wall =
          std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));

  TimePoint Now() const override EXCLUDES(mu_);
  std::chrono::system_clock::time_point WallNow() const override EXCLUDES(mu_);
  bool WaitUntil(CondVar& cv, Mutex& mu, TimePoint deadline,
                 const std::function<bool()>& stopWaiting) override REQUIRES(mu) EXCLUDES(mu_);

  // Moves time on by `d` and wakes the threads waiting on this clock.
  void Advance(std::chrono::nanoseconds d) EXCLUDES(mu_);
  // With auto-advance on, a wait whose condition does not hold moves time to
  // its deadline at once (waking nobody else): for code that waits on one
  // thread only.
  void SetAutoAdvance(bool on) EXCLUDES(mu_);

  // Waits (in real time, at most `limit`) until `n` waits have begun on this
  // clock since it was made; false when fewer did.
  bool AwaitWaits(uint64_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const
      EXCLUDES(mu_);
  // The waits begun so far.
  uint64_t Waits() const EXCLUDES(mu_);
  // How long each wait so far asked for (its deadline less the time at its
  // start), oldest first.
  std::vector<std::chrono::nanoseconds> WaitDurations() const EXCLUDES(mu_);

 private:
  // A thread inside WaitUntil: what Advance notifies, and the mutex it takes
  // first so that the notification cannot fall between the waiter's look at
  // the time and its wait.
  struct Waiter {
    CondVar* cv;
    Mutex* mu;
  };

  const TimePoint start_;
  const std::chrono::system_clock::time_point wallStart_;
  mutable Mutex mu_;
  mutable CondVar changed_;  // a wait began, or an Advance finished notifying
  TimePoint now_ GUARDED_BY(mu_);
  bool autoAdvance_ GUARDED_BY(mu_) = false;
  uint64_t waits_ GUARDED_BY(mu_) = 0;
  std::vector<std::chrono::nanoseconds> asked_ GUARDED_BY(mu_);
  std::vector<Waiter*> waiting_ GUARDED_BY(mu_);
  // Advance calls between taking their copy of waiting_ and their last
  // notification; a waiter does not leave (its Waiter, condition variable and
  // mutex may go away then) while one is running.
  int notifying_ GUARDED_BY(mu_) = 0;
};

}  // namespace vantor::clock::testing
