// The byte-string key/value interfaces through which every component reaches
// the record store, one per side:
//
//   Reader  the query side (answer pipeline, disabled-site interceptor) looks
//           keys up;
//   Writer  the data side (loaders, event handler) stores and removes them.
//
// The concrete caches (mapcache::MapCache, Wrap) implement both; each
// component is given only the side it uses.
//
// Values are shared immutable buffers: `Get` hands out the stored buffer
// without copying it, and nobody modifies a buffer after giving it to `Set` or
// receiving it from `Get`; every change replaces the whole value. `VisitHashed`
// lends the stored value to a callback instead, without taking a reference:
// the query path reads a value that many threads read at once without
// writing to its block.
//
// Thread-safety: implementations are safe for concurrent use by any number of
// threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/server/cache/types/types.h"
#include "library/error/error.h"
#include "library/hash/fnv.h"

namespace vantor::cache {

// A stored value: the bytes, and a counter of the times a round-robin answer
// was handed out from them. The counter is the only part that changes after
// the value is stored; it starts at 0 with every new value, so a set written
// again (a change event, a rebuild) starts its rotation afresh.
//
// One allocation holds the reference count, the counter, the key the value
// is stored under (a MapCache puts it there) and the bytes: a lookup that
// finds a value compares the key and takes its reference on the same cache
// lines, and a stored set costs one heap block.
class StoredValue {
 public:
  StoredValue(const StoredValue&) = delete;
  StoredValue& operator=(const StoredValue&) = delete;

  const char* data() const { return keyData() + keySize_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  operator std::string_view() const { return {data(), size_}; }  // NOLINT: a byte string
  friend bool operator==(const StoredValue& v, std::string_view bytes) {
    return std::string_view(v) == bytes;
  }
  friend std::ostream& operator<<(std::ostream& os, const StoredValue& v) {
    return os << std::string_view(v);
  }

  // The key of the cache entry that holds this value; empty for a value made
  // by MakeValue and not stored as it is.
  std::string_view key() const { return {keyData(), keySize_}; }

  mutable std::atomic<uint64_t> turns{0};

 private:
  friend class Value;
  StoredValue(size_t keySize, size_t size)
      : size_(static_cast<uint32_t>(size)), keySize_(static_cast<uint32_t>(keySize)) {}
  const char* keyData() const { return reinterpret_cast<const char*>(this + 1); }

  mutable std::atomic<uint32_t> refs_{1};
  uint32_t size_;
  uint32_t keySize_;
  // the key's bytes follow, then the value's
};

// A shared reference to a stored value (an intrusive count: copying a Value
// adds one to the count in the value's own allocation). Null when empty.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT: null converts, as for a smart pointer
  Value(const Value& o) : v_(o.v_) { ref(); }
  Value(Value&& o) noexcept : v_(std::exchange(o.v_, nullptr)) {}
  Value& operator=(const Value& o) {
    Value(o).swap(*this);
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    Value(std::move(o)).swap(*this);
    return *this;
  }
  ~Value() { unref(); }

  // A new value holding a copy of `bytes`, and of `key` as its key. A
  // MapCache stores a value made with the key it is set under as it is, and
  // copies any other.
  static Value Make(std::string_view key, std::string_view bytes) {
    void* mem = ::operator new(sizeof(StoredValue) + key.size() + bytes.size());
    auto* v = new (mem) StoredValue(key.size(), bytes.size());
    char* at = reinterpret_cast<char*>(v + 1);
    if (!key.empty()) std::memcpy(at, key.data(), key.size());
    if (!bytes.empty()) std::memcpy(at + key.size(), bytes.data(), bytes.size());
    return Value(v);
  }

  const StoredValue* get() const { return v_; }
  const StoredValue& operator*() const { return *v_; }
  const StoredValue* operator->() const { return v_; }
  explicit operator bool() const { return v_ != nullptr; }
  void reset() { Value().swap(*this); }
  void swap(Value& o) noexcept { std::swap(v_, o.v_); }
  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }
  friend bool operator==(const Value& a, std::nullptr_t) { return a.v_ == nullptr; }

 private:
  explicit Value(StoredValue* v) : v_(v) {}
  void ref() const {
    if (v_ != nullptr) v_->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  void unref() {
    if (v_ != nullptr && v_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      v_->~StoredValue();
      ::operator delete(const_cast<StoredValue*>(v_));
    }
  }

  const StoredValue* v_ = nullptr;
};

// A key with its hash, computed by the caller: hash::FNV1_32 of the text, the
// 32-bit FNV-1 hash (multiply, then xor) by which a MapCache places its keys.
// It runs over the bytes in order, so keys built on one prefix hash it once:
// FNV1_32(prefix + rest) == FNV1_32(rest, FNV1_32(prefix)).
struct HashedKey {
  std::string_view text;
  uint32_t hash = 0;
};

// A call of a function on a borrowed stored value: refers to a callable it
// neither owns nor copies (no allocation), so it is valid only while that
// callable lives. Made from a lambda at the call of VisitHashed.
class VisitFn {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, VisitFn> &&
           std::is_invocable_v<F&, const StoredValue&>)
      VisitFn(F&& fn)  // NOLINT: any callable converts, as to a function reference
      : fn_(const_cast<void*>(static_cast<const void*>(std::addressof(fn)))),
        call_([](void* f, const StoredValue& v) {
          (*static_cast<std::remove_reference_t<F>*>(f))(v);
        }) {}

  void operator()(const StoredValue& v) const { call_(fn_, v); }

 private:
  void* fn_;
  void (*call_)(void*, const StoredValue&);
};

class Reader {
 public:
  virtual ~Reader() = default;

  // Sets *value and *found = true when the key is present (the value may be
  // empty); *value = null and *found = false when it is absent.
  virtual Error Get(std::string_view key, Value* value, bool* found) = 0;
  // Get for a key whose hash the caller computed (key.hash ==
  // hash::FNV1_32(key.text)), as the query path does for the keys of a name. A cache
  // that places keys by other means looks the text up.
  virtual Error GetHashed(HashedKey key, Value* value, bool* found) {
    return Get(key.text, value, found);
  }
  // Looks the key up as GetHashed does and, when it is present, calls fn
  // with the stored value, lent for the call: no reference is taken, so the
  // value's block is only read. Sets *found as GetHashed does; fn is not
  // called for an absent key nor when the lookup fails.
  //
  // fn runs while the value cannot be replaced or freed (a MapCache holds
  // the shard's read lock, which writers of that shard wait for). So fn must
  // be short (no logging, no allocation beyond what its own buffers need),
  // keep nothing that points into the value once it returns, and never call
  // into a cache: the shard lock is not recursive and a writer may be
  // waiting for it.
  //
  // This default takes a reference through GetHashed and holds it across the
  // call (a reader that reports a present key with a null value does not
  // call fn).
  virtual Error VisitHashed(HashedKey key, VisitFn fn, bool* found) {
    Value value;
    if (Error err = GetHashed(key, &value, found)) return err;
    if (*found && value != nullptr) fn(*value);
    return Error();
  }
};

class Writer {
 public:
  virtual ~Writer() = default;

  // Removes the key; removing an absent key is not an error.
  virtual Error Del(std::string_view key) = 0;
  // Sets every pair in list order; stops at the first error.
  virtual Error MSet(types::RecordKV kvs) = 0;
  // Stores the value under the key, replacing any earlier value.
  virtual Error Set(std::string_view key, Value value) = 0;
};

using ReaderPtr = std::shared_ptr<Reader>;
using WriterPtr = std::shared_ptr<Writer>;

inline Value MakeValue(std::string_view bytes) { return Value::Make({}, bytes); }

}  // namespace vantor::cache
