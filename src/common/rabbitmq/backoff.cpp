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

ForeverBackoff::ForeverBackoff(const clock::Clock& clock)
    : clock_(clock), available_(clock.Now()), backoff_(foreverPolicy(), clock) {}

ForeverBackoff::Duration ForeverBackoff::NextBackOff() { return *backoff_.Next(); }

bool ForeverBackoff::Next(const SleepUntil& sleep) {
  if (clock_.Now() < available_ && !sleep(available_)) return false;
  available_ = clock_.Now() + NextBackOff();
  return true;
}

void ForeverBackoff::Reset() { backoff_.Reset(); }

}  // namespace vantor::rabbitmq
