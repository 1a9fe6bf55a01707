// The exponential back-off schedule behind every retry loop of the node: the
// cache's initial load and rebuilds, the change-event handler, and the AMQP
// client's reconnects and consume setups (rabbitmq::ForeverBackoff).
//
// Each wait is drawn uniformly from [1 - f, 1 + f] x the current interval
// (f the randomization factor), or from [0, 1] x it with full jitter, which
// spreads the retries of many processes that failed together; after every wait the interval grows
// by the multiplier, or becomes the maximum once it is at least maximum / multiplier. With the
// default policy the interval starts at 500 ms, grows by 1.5 and stops at 60 s. The schedule gives
// up when the time since its start plus the next wait would exceed the maximum elapsed time, or
// after `maxRetries` retries, when those are set.
//
// The schedule measures its elapsed time on a clock::Clock, and Retry's waits
// end at deadlines on that same clock, so a test moves one fake clock instead
// of sleeping. The random source is injectable too; production uses
// clock::Real() and a seeded generator.
//
// Thread-safety: one Backoff per retry loop; not shared.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "library/clock/clock.h"
#include "library/error/error.h"

namespace vantor::backoff {

struct Policy {
  using Duration = std::chrono::nanoseconds;
  Duration initialInterval = std::chrono::milliseconds(500);
  double randomizationFactor = 0.5;
  double multiplier = 1.5;
  Duration maxInterval = std::chrono::seconds(60);
  Duration maxElapsedTime{0};  // 0: no limit
  int maxRetries = -1;         // -1: no limit
  bool fullJitter = false;     // waits from [0, interval] instead of the factor's range

  // The source of chance, uniform in [0, 1); empty: a seeded generator.
  std::function<double()> random;
};

class Backoff {
 public:
  using Duration = Policy::Duration;

  // The elapsed time is measured on `clock`, which must outlive the Backoff.
  explicit Backoff(Policy policy, const clock::Clock& clock = clock::Real());

  // Starts the schedule: the elapsed time counts from here.
  void Reset();
  // The next wait, or nullopt when the schedule gives up.
  std::optional<Duration> Next();

 private:
  Policy p_;
  const clock::Clock& clock_;
  Duration current_;
  clock::Clock::TimePoint start_;
  int retries_ = 0;
};

// Sleeps until a deadline on the retry loop's clock (with Clock::WaitUntil);
// returns false when the wait was abandoned instead (e.g. at shutdown).
using SleepUntil = std::function<bool(clock::Clock::TimePoint deadline)>;

// Runs `attempt` until it succeeds or the schedule gives up. Between attempts
// it hands `sleep` the end of the next wait on `clock` (which also measures
// the schedule's elapsed time); a sleep that returns false ends the loop.
// Returns success or the last attempt's error.
Error Retry(const std::function<Error()>& attempt, Policy policy, const clock::Clock& clock,
            const SleepUntil& sleep);

}  // namespace vantor::backoff
