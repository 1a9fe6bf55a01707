#include "common/rabbitmq/backoff.h"

namespace vantor::rabbitmq {
namespace {

backoff::Policy foreverPolicy() {
  backoff::Policy p;
  p.initialInterval = ForeverBackoff::kInitialInterval;
  p.randomizationFactor = ForeverBackoff::kRandomizationFactor;
  p.multiplier = ForeverBackoff::kMultiplier;
  p.maxInterval = ForeverBackoff::kMaxInterval;
  return p;  // no elapsed-time or retry limit: it never gives up
}

}  // namespace

ForeverBackoff::ForeverBackoff() : available_(Clock::now()), backoff_(foreverPolicy()) {}

ForeverBackoff::Clock::duration ForeverBackoff::NextBackOff() {
  return std::chrono::duration_cast<Clock::duration>(*backoff_.Next());
}

bool ForeverBackoff::Next(const SleepUntil& sleep) {
  if (Clock::now() < available_ && !sleep(available_)) return false;
  available_ = Clock::now() + NextBackOff();
  return true;
}

void ForeverBackoff::Reset() { backoff_.Reset(); }

}  // namespace vantor::rabbitmq
