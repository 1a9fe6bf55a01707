#include "library/clock/testing.h"

#include <algorithm>

namespace vantor::clock::testing {

FakeClock::FakeClock(std::chrono::system_clock::time_point wall)
    : start_(TimePoint(std::chrono::hours(24 * 365))), wallStart_(wall), now_(start_) {}

Clock::TimePoint FakeClock::Now() const {
  MutexLock lock(mu_);
  return now_;
}

std::chrono::system_clock::time_point FakeClock::WallNow() const {
  MutexLock lock(mu_);
  return wallStart_ +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - start_);
}

bool FakeClock::WaitUntil(CondVar& cv, Mutex& mu, TimePoint deadline,
                          const std::function<bool()>& stopWaiting) {
  // Lock order: the waiter's mutex, then mu_. Advance never holds mu_ while
  // it takes a waiter's mutex.
  Waiter self{&cv, &mu};
  {
    MutexLock lock(mu_);
    ++waits_;
    asked_.push_back(deadline - now_);
    waiting_.push_back(&self);
  }
  changed_.notify_all();
  // `stopWaiting` runs without mu_: it may read this clock.
  while (!stopWaiting()) {
    {
      MutexLock lock(mu_);
      if (autoAdvance_ && now_ < deadline) now_ = deadline;
      if (now_ >= deadline) break;
    }
    // Holding `mu` from the look at the time until the wait releases it keeps
    // an Advance in between from notifying too early: it needs `mu` first.
    cv.wait(mu);
  }
  bool mustWait = false;
  {
    MutexLock lock(mu_);
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &self));
    mustWait = notifying_ != 0;
  }
  if (mustWait) {
    // An Advance may still be about to take `mu` and notify `cv`: let it
    // finish (it needs `mu` to) before the caller may destroy either.
    mu.unlock();
    {
      MutexLock lock(mu_);
      changed_.wait(mu_, [this]() REQUIRES(mu_) { return notifying_ == 0; });
    }
    mu.lock();
  }
  return stopWaiting();
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::vector<Waiter> targets;
  {
    MutexLock lock(mu_);
    now_ += d;
    for (const Waiter* w : waiting_) targets.push_back(*w);
    ++notifying_;
  }
  for (const Waiter& w : targets) {
    { MutexLock lock(*w.mu); }
    w.cv->notify_all();
  }
  {
    MutexLock lock(mu_);
    --notifying_;
  }
  changed_.notify_all();
}

void FakeClock::SetAutoAdvance(bool on) {
  MutexLock lock(mu_);
  autoAdvance_ = on;
}

bool FakeClock::AwaitWaits(uint64_t n, std::chrono::milliseconds limit) const {
  MutexLock lock(mu_);
  return changed_.wait_for(mu_, limit, [&]() REQUIRES(mu_) { return waits_ >= n; });
}

uint64_t FakeClock::Waits() const {
  MutexLock lock(mu_);
  return waits_;
}

std::vector<std::chrono::nanoseconds> FakeClock::WaitDurations() const {
  MutexLock lock(mu_);
  return asked_;
}

}  // namespace vantor::clock::testing
