#include "common/rabbitmq/backoff.h"

#include <algorithm>

namespace vantor::rabbitmq {

ForeverBackoff::ForeverBackoff()
    : available_(Clock::now()),
      currentMs_(static_cast<double>(kInitialInterval.count())),
      rng_(std::random_device{}()) {}

ForeverBackoff NewForeverBackoff() { return ForeverBackoff(); }

ForeverBackoff::Clock::duration ForeverBackoff::NextBackOff() {
  const double delta = kRandomizationFactor * currentMs_;
  std::uniform_real_distribution<double> dist(currentMs_ - delta, currentMs_ + delta);
  const double waitMs = dist(rng_);
  const double maxMs = static_cast<double>(kMaxInterval.count());
  currentMs_ = currentMs_ >= maxMs / kMultiplier ? maxMs : currentMs_ * kMultiplier;
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::milli>(waitMs));
}

bool ForeverBackoff::Next(const SleepUntil& sleep) {
  if (Clock::now() < available_ && !sleep(available_)) return false;
  available_ = Clock::now() + NextBackOff();
  return true;
}

void ForeverBackoff::Reset() {
  currentMs_ = static_cast<double>(kInitialInterval.count());
}

}  // namespace vantor::rabbitmq
