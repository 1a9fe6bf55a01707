/*
 * Implements the clock interface on the system's steady and wall clocks, through one shared object
 * without state.
 */
#include "library/clock/clock.h"

#include <functional>

namespace vantor::clock {
namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() const override {
    return std::chrono::system_clock::now();
  }
  bool WaitUntil(CondVar& cv, Mutex& mu, TimePoint deadline,
                 const std::function<bool()>& stopWaiting) override REQUIRES(mu) {
    // cref passes the predicate by reference, which avoids copying the std::function for each
    // wait.
    return cv.wait_until(mu, deadline, std::cref(stopWaiting));
  }
};

}  // namespace

Clock& Real() {
  static RealClock real;
  return real;
}

}  // namespace vantor::clock
