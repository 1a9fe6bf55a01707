// The list the reporter batches from: items in submission-completion order,
// taken out oldest first.
//
// Thread-safety: none; only the reporter's collecting thread uses a queue.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "app/server/report/data.h"

namespace vantor::report::queue {

class Queue {
 public:
  virtual ~Queue() = default;
  // Adds `d` at the end.
  virtual void Push(Data d) = 0;
  // Removes and returns the first `n` items, oldest first. A count above Len
  // takes everything.
  virtual std::vector<Data> Pop(size_t n) = 0;
  virtual size_t Len() const = 0;
};

class SimpleQueue final : public Queue {
 public:
  void Push(Data d) override;
  std::vector<Data> Pop(size_t n) override;
  size_t Len() const override { return items_.size(); }

 private:
  std::deque<Data> items_;
};

// An empty SimpleQueue.
std::unique_ptr<SimpleQueue> NewSimple();

}  // namespace vantor::report::queue
