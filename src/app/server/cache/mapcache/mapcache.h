// MapCache: the in-memory store behind the cache Reader and Writer interfaces.
//
// ShardCount independently locked shards, each a hash table (ShardTable) from
// key to shared value; the 32-bit FNV-1 hash of the key's bytes chooses the
// shard and, computed once, also places the key within it. Reads of a shard
// share its lock, a write blocks only that shard, and only SwapContents
// holds two shard locks (one of each cache).
//
// Ownership: a value is stored in a block that also holds its key; a value
// made with that key (Value::Make, as MSet and the snapshot reader do) is
// stored as handed over, any other is copied once into such a block. Get
// hands out the stored block without copying (it is immutable); VisitHashed
// lends it to a callback under the shard's read lock without touching its
// reference count.
// A MapCache is shared through std::shared_ptr; copies of the pointer share
// the shards.
//
// Thread-safety: Get, VisitHashed, Set, Del and MSet may run on any number
// of threads at once. Reset must not run concurrently with anything else.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/server/cache/cache.h"
#include "library/hash/fnv.h"
#include "library/sync/mutex.h"

namespace vantor::cache::mapcache {

constexpr int ShardCount = 32;

// Index of the shard that holds `key`: its 32-bit FNV-1 hash (multiply, then
// xor) modulo ShardCount.
constexpr uint32_t ShardIndex(std::string_view key) { return hash::FNV1_32(key) % ShardCount; }

// One shard's table: open addressing with linear probing. A slot holds the
// key's FNV hash (already computed to pick the shard) and the value, whose
// allocation also holds the key (StoredValue::key). A lookup reads the slot
// array and then one block, where it compares the key and takes its
// reference; a node-based map also reads the node before the bucket and the
// key's separate heap buffer, and on large caches each of those reads is a
// cache miss. Growing moves slots by their stored hash without touching the
// values. Deletion shifts the following slots back, so no tombstones build
// up.
//
// Most lookups of a query miss (the CNAME step before the asked type, a
// disabled-site marker, a wildcard): a filter of one bit per 1/8 slot, set
// for every key held, answers most of them without reading the slot array,
// which for a large cache lies outside the CPU's caches while the filter
// fits. A set bit may be stale (its key was removed) and only costs the
// probe; the filter is rebuilt from the slots' hashes when the table grows or
// once removals reach half the entries.
//
// Not thread-safe: guarded by its shard's lock.
class ShardTable {
 public:
  ShardTable() = default;
  ShardTable(const ShardTable&) = delete;
  ShardTable& operator=(const ShardTable&) = delete;

  // The value stored under the key, or null when absent. `hash` is
  // hash::FNV1_32(key), as for every method below.
  const Value* find(std::string_view key, uint32_t hash) const;
  // Stores the value under the key; returns the value it replaced (null
  // when the key is new). A value that does not carry this key (made by
  // MakeValue, or null for empty bytes) is stored as a copy that does.
  Value put(std::string_view key, uint32_t hash, Value value);
  // Removes the key; returns its value (null when absent).
  Value erase(std::string_view key, uint32_t hash);
  size_t size() const { return size_; }
  // Calls fn for every entry, in slot order.
  void forEach(const std::function<void(std::string_view, const Value&)>& fn) const;
  void swap(ShardTable& other) noexcept;

 private:
  struct Slot {
    uint32_t hash = 0;
    Value value;  // null: the slot is free
  };

  size_t home(uint32_t hash) const;
  // The slot holding the key, or the free slot where the probe ended.
  size_t probe(std::string_view key, uint32_t hash) const;
  void grow();

  // The filter bit of a hash: the mixed hash's top bits, as for home().
  size_t filterBit(uint32_t hash) const {
    return static_cast<size_t>((hash * 0x9E3779B97F4A7C15ull) >> (shift_ - kFilterBitsPerSlotLog2));
  }
  bool mayHold(uint32_t hash) const {
    const size_t b = filterBit(hash);
    return (filter_[b >> 6] >> (b & 63)) & 1;
  }
  void markHeld(uint32_t hash) {
    const size_t b = filterBit(hash);
    filter_[b >> 6] |= uint64_t{1} << (b & 63);
  }
  void rebuildFilter();

  static constexpr int kFilterBitsPerSlotLog2 = 3;  // 8 filter bits per slot

  std::vector<Slot> slots_;       // a power of two in size, or empty
  std::vector<uint64_t> filter_;  // slots_.size() * 8 bits
  int shift_ = 64;                // 64 - log2(slots_.size())
  size_t size_ = 0;
  size_t removed_ = 0;  // removals since the filter was last rebuilt
};

// One shard: its entries and the reader-writer lock that guards them.
struct SharedMap {
  SharedMutex mu;
  ShardTable items GUARDED_BY(mu);
};

class MapCache : public Reader, public Writer {
 public:
  MapCache();

  Error Del(std::string_view key) override;
  Error Get(std::string_view key, Value* value, bool* found) override;
  Error GetHashed(HashedKey key, Value* value, bool* found) override;
  // Calls fn under the read lock of the key's shard: a write to that shard
  // (Set, Del, MSet, SwapContents) waits until fn returns, so the value lent
  // to fn is neither replaced nor freed meanwhile.
  Error VisitHashed(HashedKey key, VisitFn fn, bool* found) override;
  // Sets the pairs in list order, each under its own shard's write lock: a
  // reader may see some pairs of a running MSet and not yet others.
  Error MSet(types::RecordKV kvs) override;
  Error Set(std::string_view key, Value value) override;

  // Replaces every shard with a new empty one, without locking.
  void Reset();

  // Exchanges the entries of every shard with those of the same shard of
  // `other`, one shard at a time under the write locks of both: a reader of
  // either cache finds each shard wholly before or wholly after its
  // exchange, while the shards already exchanged and those not yet may both
  // be read meanwhile. This is how a cache built off to the side goes into
  // service without a lock above the shards. The only operation that holds
  // two shard locks; `other` must not exchange with this cache at the same
  // time.
  void SwapContents(MapCache& other);

  // Number of entries (takes each shard's read lock in turn; not a snapshot).
  size_t Size();

  // Calls fn for every entry, shard by shard, holding each shard's read lock
  // while fn runs on that shard's entries: writers to the shard wait, so keep
  // fn short and never call into this cache from it. Not a point-in-time
  // view: changes made meanwhile to other shards may or may not be seen.
  void ForEach(const std::function<void(std::string_view key, const Value& value)>& fn);

 private:
  SharedMap& shard(uint32_t hash) { return *shards_[hash % ShardCount]; }
  // VisitHashed's work once the lock is held: fn runs with s.mu held.
  static bool visit(const SharedMap& s, HashedKey key, VisitFn fn) REQUIRES_SHARED(s.mu);
  void put(std::string_view key, Value value);

  std::array<std::unique_ptr<SharedMap>, ShardCount> shards_;
};

using MapCachePtr = std::shared_ptr<MapCache>;

// A MapCache with ShardCount empty shards.
MapCachePtr New();

}  // namespace vantor::cache::mapcache
