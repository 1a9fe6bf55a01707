// The list the reporter batches from: records in submission-completion order,
// taken out oldest first.
//
// Thread-safety: none; only the reporter's collecting thread uses a queue.
#pragma once

#include <cstddef>
#include <memory>

#include "app/server/report/records.h"

namespace vantor::report::queue {

class Queue {
 public:
  virtual ~Queue() = default;
  // Adds a copy of every record of `r` at the end, in order.
  virtual void Push(const Records& r) = 0;
  // Removes and returns the first `n` records, oldest first. A count above
  // Len takes everything.
  virtual Records Pop(size_t n) = 0;
  virtual size_t Len() const = 0;
  // The bytes of the records held (Records::Bytes).
  virtual size_t Bytes() const = 0;
};

class SimpleQueue final : public Queue {
 public:
  void Push(const Records& r) override;
  Records Pop(size_t n) override;
  size_t Len() const override { return items_.size() - head_; }
  size_t Bytes() const override { return bytes_; }

 private:
  Records items_;
  size_t head_ = 0;   // records before it are taken
  size_t bytes_ = 0;  // of the records not taken
};

// An empty SimpleQueue.
std::unique_ptr<SimpleQueue> NewSimple();

}  // namespace vantor::report::queue
