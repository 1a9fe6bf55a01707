// The exponential back-off schedule behind every retry loop of the node: the
// cache's initial load and rebuilds, the change-event handler, and the AMQP
// client's reconnects and consume setups (rabbitmq::ForeverBackoff).
//
// Each wait is drawn uniformly from [1 - f, 1 + f] x the current interval
// (f the randomization factor); after every wait the interval grows by the
// multiplier, or becomes the maximum once it is at least maximum / multiplier.
// With the default policy the interval starts at 500 ms, grows by 1.5 and
// stops at 60 s. The schedule gives up when the time since its start plus the
// next wait would exceed the maximum elapsed time, or after `maxRetries`
// retries, when those are set.
//
// The clock, the sleep and the random source are injectable so tests can run
// the schedule without waiting; production uses the steady clock, a real
// sleep and a seeded generator.
//
// Thread-safety: one Backoff per retry loop; not shared.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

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

  // Sources of time and chance; empty means the real ones.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<double()> random;  // uniform in [0, 1)
};

class Backoff {
 public:
  using Duration = Policy::Duration;

  explicit Backoff(Policy policy);

  // Starts the schedule: the elapsed time counts from here.
  void Reset();
  // The next wait, or nullopt when the schedule gives up.
  std::optional<Duration> Next();

 private:
  std::chrono::steady_clock::time_point now() const;

  Policy p_;
  Duration current_;
  std::chrono::steady_clock::time_point start_;
  int retries_ = 0;
};

// Runs `attempt` until it succeeds or the schedule gives up, waiting between
// attempts with `sleep` (which returns false to abandon the wait, e.g. at
// shutdown). Returns success or the last attempt's error.
Error Retry(const std::function<Error()>& attempt, Policy policy,
            const std::function<bool(Backoff::Duration)>& sleep);

}  // namespace vantor::backoff
