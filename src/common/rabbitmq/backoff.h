// ForeverBackoff: an exponential back-off that never gives up (the shared
// backoff::Backoff schedule with the AMQP client's policy), with a tick source
// driven by it, on the client's clock.
//
// The first tick is available at once. After a tick has been taken, the next
// one becomes available one interval later; each interval is drawn uniformly
// from 0.5 to 1.5 times the current interval, which then grows by 1.5 up to
// 10 s (50-150 ms, 75-225 ms, 112.5-337.5 ms, ..., at most 5-15 s).
//
// Thread-safety: one owner thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/backoff/backoff.h"
#include "library/clock/clock.h"

namespace vantor::rabbitmq {

class ForeverBackoff {
 public:
  using Duration = backoff::Backoff::Duration;
  // Sleeps until the given time on the clock; returns false when woken by a
  // stop instead.
  using SleepUntil = backoff::SleepUntil;

  static constexpr std::chrono::milliseconds kInitialInterval{100};
  static constexpr std::chrono::milliseconds kMaxInterval{10000};
  static constexpr double kMultiplier = 1.5;
  static constexpr double kRandomizationFactor = 0.5;

  // Ticks on `clock`, which must outlive the back-off.
  explicit ForeverBackoff(const clock::Clock& clock = clock::Real());

  // Waits for the next tick through `sleep`; false when the wait was stopped.
  bool Next(const SleepUntil& sleep);
  // Sets the current interval back to 100 ms; a tick already scheduled keeps
  // its time.
  void Reset();
  // Draws the next wait and grows the current interval.
  Duration NextBackOff();

 private:
  const clock::Clock& clock_;
  clock::Clock::TimePoint available_;
  backoff::Backoff backoff_;
};

}  // namespace vantor::rabbitmq
