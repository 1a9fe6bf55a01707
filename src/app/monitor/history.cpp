/*
 * Turns successive cumulative totals into per-second rates kept in a fixed ring, where next_ is
 * the slot written next and size_ the number of slots filled, both under mu_.
 */
#include "app/monitor/history.h"

namespace vantor::monitor {

AnswerHistory::AnswerHistory(size_t capacity) : capacity_(capacity), ring_(capacity) {}

void AnswerHistory::Add(std::chrono::steady_clock::time_point now, int64_t unixMs,
                        const Totals& totals) {
  MutexLock lk(mu_);
  if (!primed_) {
    primed_ = true;
    last_ = totals;
    lastAt_ = now;
    return;
  }
  const double seconds = std::chrono::duration<double>(now - lastAt_).count();
  if (seconds <= 0) return;
  Point& p = ring_[next_];
  p.unixMs = unixMs;
  p.seconds = seconds;
  for (size_t i = 0; i < totals.size(); ++i) {
    const uint64_t delta = totals[i] >= last_[i] ? totals[i] - last_[i] : 0;
    p.perSecond[i] = static_cast<double>(delta) / seconds;
  }
  last_ = totals;
  lastAt_ = now;
  next_ = (next_ + 1) % capacity_;
  if (size_ < capacity_) ++size_;
}

std::vector<AnswerHistory::Point> AnswerHistory::Points() const {
  MutexLock lk(mu_);
  std::vector<Point> out;
  out.reserve(size_);
  for (size_t i = 0; i < size_; ++i) {
    // The oldest point lies size_ slots behind next_; adding capacity_ first keeps the unsigned
    // subtraction from wrapping. With capacity 4, next_ 3 and size_ 3, the slots read are 0, 1, 2.
    out.push_back(ring_[(next_ + capacity_ - size_ + i) % capacity_]);
  }
  return out;
}

}  // namespace vantor::monitor
