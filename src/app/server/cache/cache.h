// Cache: the byte-string key/value interface through which every component
// reaches the record store (answer pipeline, load balancer, interceptors,
// loader, event handler).
//
// Values are shared immutable buffers: `Get` hands out the stored buffer
// without copying it, and nobody modifies a buffer after giving it to `Set` or
// receiving it from `Get`; every change replaces the whole value.
//
// Thread-safety: implementations are safe for concurrent use by any number of
// threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/server/cache/types/types.h"
#include "library/error/error.h"

namespace vantor::cache {

// A stored value: the bytes, and a counter of the times a round-robin answer
// was handed out from them. The counter is the only part that changes after
// the value is stored; it starts at 0 with every new value, so a set written
// again (a change event, a rebuild) starts its rotation afresh.
struct StoredValue : std::string {
  explicit StoredValue(std::string bytes) : std::string(std::move(bytes)) {}
  mutable std::atomic<uint64_t> turns{0};
};

using Value = std::shared_ptr<const StoredValue>;

class Cache {
 public:
  virtual ~Cache() = default;

  // Removes the key; removing an absent key is not an error.
  virtual Error Del(std::string_view key) = 0;
  // Sets *value and *found = true when the key is present (the value may be
  // empty); *value = null and *found = false when it is absent.
  virtual Error Get(std::string_view key, Value* value, bool* found) = 0;
  // Sets every pair in list order; stops at the first error.
  virtual Error MSet(types::RecordKV kvs) = 0;
  // Stores the value under the key, replacing any earlier value.
  virtual Error Set(std::string_view key, Value value) = 0;
  // Stores `value` under the key only while the key still holds `expected`
  // (the same buffer, compared by pointer, as handed out by Get); sets
  // *swapped to whether it did. An absent key never matches. For
  // read-modify-write callers: a value that another writer replaced after
  // the read stays. Caches that cannot do this atomically return
  // ErrCompareAndSetUnsupported and store nothing.
  virtual Error CompareAndSet(std::string_view key, const Value& expected, Value value,
                              bool* swapped);
};

inline const Error ErrCompareAndSetUnsupported = Error::New("cache: compare-and-set not supported");

inline Error Cache::CompareAndSet(std::string_view, const Value&, Value, bool* swapped) {
  *swapped = false;
  return ErrCompareAndSetUnsupported;
}

using CachePtr = std::shared_ptr<Cache>;

inline Value MakeValue(std::string bytes) {
  return std::make_shared<const StoredValue>(std::move(bytes));
}

}  // namespace vantor::cache
