#include "common/backoff/backoff.h"

#include <random>

namespace vantor::backoff {

Backoff::Backoff(Policy policy, const clock::Clock& clock) : p_(std::move(policy)), clock_(clock) {
  Reset();
}

void Backoff::Reset() {
  current_ = p_.initialInterval;
  start_ = clock_.Now();
  retries_ = 0;
}

std::optional<Backoff::Duration> Backoff::Next() {
  if (p_.maxRetries >= 0 && retries_ >= p_.maxRetries) return std::nullopt;
  ++retries_;

  double r;
  if (p_.random) {
    r = p_.random();
  } else {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    r = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  }
  const double cur = static_cast<double>(current_.count());
  const double delta = p_.randomizationFactor * cur;
  const double lo = p_.fullJitter ? 0 : cur - delta, hi = p_.fullJitter ? cur : cur + delta;
  // Uniform over [lo, hi]: the +1 makes the upper end reachable.
  const Duration next(static_cast<Duration::rep>(lo + r * (hi - lo + 1)));

  if (static_cast<double>(current_.count()) >=
      static_cast<double>(p_.maxInterval.count()) / p_.multiplier) {
    current_ = p_.maxInterval;
  } else {
    current_ = Duration(static_cast<Duration::rep>(cur * p_.multiplier));
  }

  const Duration elapsed = clock_.Now() - start_;
  if (p_.maxElapsedTime.count() != 0 && elapsed + next > p_.maxElapsedTime) return std::nullopt;
  return next;
}

Error Retry(const std::function<Error()>& attempt, Policy policy, const clock::Clock& clock,
            const SleepUntil& sleep) {
  Backoff b(std::move(policy), clock);
  for (;;) {
    Error err = attempt();
    if (!err) return err;
    std::optional<Backoff::Duration> wait = b.Next();
    if (!wait) return err;
    if (!sleep(clock.Now() + *wait)) return err;
  }
}

}  // namespace vantor::backoff
