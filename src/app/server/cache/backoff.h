// The exponential back-off schedule that the initial load and every rebuild
// use to retry a failed load.
//
// Each wait is drawn uniformly from [0.5, 1.5] x the current interval; the
// interval starts at 500 ms and after every wait grows by 1.5, or becomes the
// 60 s maximum once it is at least 60 s / 1.5. The schedule gives up when the
// time since its start plus the next wait would exceed the maximum elapsed
// time, or after `maxRetries` retries when that is set.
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

namespace vantor::cache {

struct BackoffPolicy {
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
  using Duration = BackoffPolicy::Duration;

  explicit Backoff(BackoffPolicy policy);

  // Starts the schedule: the elapsed time counts from here.
  void Reset();
  // The next wait, or nullopt when the schedule gives up.
  std::optional<Duration> Next();

 private:
  std::chrono::steady_clock::time_point now() const;

  BackoffPolicy p_;
  Duration current_;
  std::chrono::steady_clock::time_point start_;
  int retries_ = 0;
};

// Runs `attempt` until it succeeds or the schedule gives up, waiting between
// attempts with `sleep` (which returns false to abandon the wait, e.g. at
// shutdown). Returns success or the last attempt's error.
Error Retry(const std::function<Error()>& attempt, BackoffPolicy policy,
            const std::function<bool(Backoff::Duration)>& sleep);

}  // namespace vantor::cache
