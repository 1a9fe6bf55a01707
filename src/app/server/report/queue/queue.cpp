/*
 * Implements the first-in, first-out queue on a deque: added at the back, taken from the front.
 */
#include "app/server/report/queue/queue.h"

#include <algorithm>
#include <iterator>

namespace vantor::report::queue {

void SimpleQueue::Push(Data d) { items_.push_back(std::move(d)); }

std::vector<Data> SimpleQueue::Pop(size_t n) {
  // With 3 items held, Pop(10) takes 3.
  n = std::min(n, items_.size());
  auto end = items_.begin() + static_cast<std::ptrdiff_t>(n);
  std::vector<Data> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(end));
  // Removes the moved-from items left at the front.
  items_.erase(items_.begin(), end);
  return out;
}

std::unique_ptr<SimpleQueue> NewSimple() { return std::make_unique<SimpleQueue>(); }

}  // namespace vantor::report::queue
