/*
 * Keeps taken records in place behind a head index: Pop copies out and advances it, and space is
 * reclaimed when the list empties or on a later Push.
 */
#include "app/server/report/queue/queue.h"

#include <algorithm>

namespace vantor::report::queue {

void SimpleQueue::Push(const Records& r) {
  // Taken records are let go before the list grows again.
  if (head_ != 0 && head_ >= Len()) {
    // With 3 of 5 records taken, the remaining 2 are copied.
    Records rest;
    rest.Append(items_, head_, Len());
    items_.swap(rest);
    head_ = 0;
  }
  items_.Append(r, 0, r.size());
  bytes_ += r.Bytes();
}

Records SimpleQueue::Pop(size_t n) {
  n = std::min(n, Len());
  Records out;
  out.Append(items_, head_, n);
  head_ += n;
  bytes_ -= out.Bytes();
  if (head_ == items_.size()) {
    items_.clear();
    head_ = 0;
  }
  return out;
}

std::unique_ptr<SimpleQueue> NewSimple() { return std::make_unique<SimpleQueue>(); }

}  // namespace vantor::report::queue
