// LoadPacer: the pace at which a load reads rows from the database
// (DB.LoadRowsPerSecond), one budget shared by the three loaders of a load, so
// that a fleet of nodes rebuilding from one replica does not read it flat out.
//
// The pacer keeps one schedule: the time from which the next page may be
// read. A loader takes a page before it reads it (Take), which moves the
// schedule on by the time that page's rows are worth at the limit; a page that
// comes back short gives the rest back (Settle). So, from a load's first page
// on, the rows read by all loaders together by any time t are at most
// limit * t plus one page, and time spent elsewhere (a slow query, building
// the records) is not saved up for a burst later. At a low limit a page is a
// tenth of a second's worth of rows, so the read stays even instead of one
// large page every few seconds.
//
// The limit may change at any time (SetLimit; a reload of the key): the next
// page takes it up, and 0 turns pacing off. Stop wakes every wait at once and
// makes every later Take refuse, so a node that stops never waits out a slow
// load.
//
// Thread-safety: every method may be called from any thread at once.
// Ownership: the pacer borrows its clock, which must outlive it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "library/clock/clock.h"
#include "library/sync/mutex.h"

namespace vantor::cache {

// The rows one page asks for at `rowsPerSecond`: `maxRows` when unpaced (0 or
// less), else a tenth of a second's worth, at least 1 and at most `maxRows`.
int PageRows(int64_t rowsPerSecond, int maxRows);

class LoadPacer {
 public:
  // One page's place in the schedule.
  struct Grant {
    int rows = 0;       // the rows the page may ask for; 0: the pacer was stopped
    int64_t limit = 0;  // the limit in force when it was granted; 0: unpaced
  };

  // `rowsPerSecond` <= 0: unpaced until SetLimit says otherwise.
  LoadPacer(clock::Clock& clock, int64_t rowsPerSecond);

  void SetLimit(int64_t rowsPerSecond) { limit_.store(rowsPerSecond, std::memory_order_relaxed); }
  int64_t Limit() const { return limit_.load(std::memory_order_relaxed); }

  // Waits, on the clock, until the schedule lets the next page be read, and
  // books its rows (PageRows of the limit in force, at most `maxRows`).
  // Unpaced: `maxRows` at once. After Stop: rows 0 at once.
  Grant Take(int maxRows) EXCLUDES(mu_);
  // Gives back the rows of `g` that its page did not return (`read` of them
  // came back).
  void Settle(const Grant& g, size_t read) EXCLUDES(mu_);
  // Wakes every Take waiting and refuses every later one. Idempotent.
  void Stop() EXCLUDES(mu_);

 private:
  clock::Clock& clock_;
  std::atomic<int64_t> limit_;
  Mutex mu_;
  CondVar cv_;  // notified by Stop and by Settle
  bool stopped_ GUARDED_BY(mu_) = false;
  uint64_t settled_ GUARDED_BY(mu_) = 0;  // Settle calls that gave rows back
  // From when the next page may be read: the start of the page before it
  // plus the time its rows are worth.
  clock::Clock::TimePoint next_ GUARDED_BY(mu_){};
};

}  // namespace vantor::cache
