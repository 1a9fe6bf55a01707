// Answers per second by response code over a sliding window, for the status
// page: a ring of points, each made from two samples of the node's
// cumulative per-rcode totals a few seconds apart. The monitor samples them
// on a timer of its own, so the query path does nothing for it.
//
// Thread-safety: Add and Points may be called from any thread; one small
// lock, taken once per sample and once per read.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "app/monitor/querystats.h"
#include "library/sync/mutex.h"

namespace vantor::monitor {

class AnswerHistory {
 public:
  using Totals = std::array<uint64_t, QueryStats::kRCodes>;
  struct Point {
    int64_t unixMs = 0;  // end of the interval
    double seconds = 0;  // its length
    std::array<double, QueryStats::kRCodes> perSecond{};
  };

  // Requires: capacity > 0.
  explicit AnswerHistory(size_t capacity);

  // One sample of the totals, taken at `now` (monotonic) and `unixMs` (wall
  // clock). The first only sets the baseline; each later one adds the point
  // of the interval since the one before, the oldest point giving way once
  // the ring is full. A sample no later than the one before adds nothing; a
  // total smaller than before (counters started again) counts as 0 and
  // becomes the new baseline.
  void Add(std::chrono::steady_clock::time_point now, int64_t unixMs, const Totals& totals)
      EXCLUDES(mu_);
  // The points, oldest first.
  std::vector<Point> Points() const EXCLUDES(mu_);
  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable Mutex mu_;
  std::vector<Point> ring_ GUARDED_BY(mu_);
  size_t next_ GUARDED_BY(mu_) = 0;
  size_t size_ GUARDED_BY(mu_) = 0;
  bool primed_ GUARDED_BY(mu_) = false;
  Totals last_ GUARDED_BY(mu_){};
  std::chrono::steady_clock::time_point lastAt_ GUARDED_BY(mu_);
};

}  // namespace vantor::monitor
