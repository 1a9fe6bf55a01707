// Time as the node's background threads see it: a monotonic clock for
// intervals and deadlines, the wall clock for timestamps, and waiting on a
// condition variable until a monotonic deadline. Components that tick, retry
// or time out take a Clock, so that tests can move time themselves (see
// testing.h) instead of sleeping.
//
// Thread-safety: every method may be called from any thread at once.
// Ownership: components borrow their Clock; it must outlive them.
#pragma once

#include <chrono>
#include <functional>

#include "library/sync/mutex.h"

namespace vantor::clock {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // Monotonic time.
  virtual TimePoint Now() const = 0;
  // Wall-clock time.
  virtual std::chrono::system_clock::time_point WallNow() const = 0;
  // As CondVar::wait_until with a predicate: waits on `cv` until `stopWaiting`
  // holds or this clock has reached `deadline`, and returns its last result.
  // `mu` is held on entry and on return and released while waiting;
  // `stopWaiting` runs with it held. Whoever changes what `stopWaiting` reads
  // does so under `mu` and notifies `cv`, as with any condition variable.
  virtual bool WaitUntil(CondVar& cv, Mutex& mu, TimePoint deadline,
                         const std::function<bool()>& stopWaiting) REQUIRES(mu) = 0;
};

// The process's steady and system clocks; one shared instance.
Clock& Real();

}  // namespace vantor::clock
