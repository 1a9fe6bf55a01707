#include "app/server/cache/pacer.h"

#include <algorithm>
#include <chrono>

namespace vantor::cache {
namespace {

// The time `rows` are worth at `rowsPerSecond` (> 0).
std::chrono::nanoseconds worth(int64_t rows, int64_t rowsPerSecond) {
  return std::chrono::nanoseconds(rows * 1'000'000'000 / rowsPerSecond);
}

}  // namespace

int PageRows(int64_t rowsPerSecond, int maxRows) {
  if (rowsPerSecond <= 0) return maxRows;
  return static_cast<int>(std::clamp<int64_t>(rowsPerSecond / 10, 1, maxRows));
}

LoadPacer::LoadPacer(clock::Clock& clock, int64_t rowsPerSecond)
    : clock_(clock), limit_(rowsPerSecond) {}

LoadPacer::Grant LoadPacer::Take(int maxRows) {
  MutexLock lock(mu_);
  for (;;) {
    if (stopped_) return {};
    // Read at every turn: a limit changed while this page waited applies to it.
    const int64_t limit = Limit();
    if (limit <= 0) return {maxRows, 0};
    const clock::Clock::TimePoint now = clock_.Now();
    if (next_ <= now) {
      const int rows = PageRows(limit, maxRows);
      // From now, not from next_: time nobody read in is not read up later.
      next_ = now + worth(rows, limit);
      return {rows, limit};
    }
    // A page given back moves the schedule earlier: look again then.
    const uint64_t settled = settled_;
    clock_.WaitUntil(cv_, mu_, next_,
                     [&]() REQUIRES(mu_) { return stopped_ || settled_ != settled; });
  }
}

void LoadPacer::Settle(const Grant& g, size_t read) {
  if (g.limit <= 0 || read >= static_cast<size_t>(g.rows)) return;
  {
    MutexLock lock(mu_);
    next_ -= worth(g.rows - static_cast<int64_t>(read), g.limit);
    ++settled_;
  }
  cv_.notify_all();
}

void LoadPacer::Stop() {
  {
    MutexLock lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

}  // namespace vantor::cache
