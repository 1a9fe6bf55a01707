// MapCache: the in-memory store behind the Cache interface.
//
// ShardCount independently locked shards, each a hash map from key to shared
// value; the shard is chosen by the 32-bit FNV-1 hash of the key's bytes. Reads
// of a shard share its lock, a write blocks only that shard, and no operation
// ever holds two shard locks.
//
// Ownership: a key is copied into its shard on Set; a value is stored as
// handed over and handed out again by Get without copying (it is immutable).
// A MapCache is shared through std::shared_ptr; copies of the pointer share
// the shards.
//
// Thread-safety: Get, Set, CompareAndSet, Del and MSet may run on any number of threads at
// once. Reset must not run concurrently with anything else.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/server/cache/cache.h"

namespace vantor::cache::mapcache {

constexpr int ShardCount = 32;

// 32-bit FNV-1 (multiply, then xor) of the key's bytes.
constexpr uint32_t fnv32(std::string_view key) {
  uint32_t h = 2166136261u;
  for (char c : key) {
    h *= 16777619u;
    h ^= static_cast<uint8_t>(c);
  }
  return h;
}

// Index of the shard that holds `key`.
constexpr uint32_t ShardIndex(std::string_view key) { return fnv32(key) % ShardCount; }

// Hash for the shard maps that accepts std::string and std::string_view alike,
// so lookups by view build no temporary string. Deliberately not noexcept:
// libstdc++ then keeps each node's hash, so walking a bucket and growing the
// table compare stored hashes instead of rehashing every neighbour's key
// (a bulk load of a million sets spent a fifth of its time rehashing).
struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One shard: its entries and the reader-writer lock that guards them.
struct SharedMap {
  std::shared_mutex mu;
  std::unordered_map<std::string, Value, KeyHash, std::equal_to<>> items;  // guarded by mu
};

class MapCache : public Cache {
 public:
  MapCache();

  Error Del(std::string_view key) override;
  Error Get(std::string_view key, Value* value, bool* found) override;
  // Sets the pairs in list order, each under its own shard's write lock: a
  // reader may see some pairs of a running MSet and not yet others.
  Error MSet(types::RecordKV kvs) override;
  Error Set(std::string_view key, Value value) override;
  // Compares and replaces under the shard's write lock.
  Error CompareAndSet(std::string_view key, const Value& expected, Value value,
                      bool* swapped) override;

  // Replaces every shard with a new empty one, without locking.
  void Reset();

  // Number of entries (takes each shard's read lock in turn; not a snapshot).
  size_t Size();

 private:
  SharedMap& shard(std::string_view key) { return *shards_[ShardIndex(key)]; }
  template <class Key>
  void put(Key&& key, Value value);

  std::array<std::unique_ptr<SharedMap>, ShardCount> shards_;
};

using MapCachePtr = std::shared_ptr<MapCache>;

// A MapCache with ShardCount empty shards.
MapCachePtr New();

}  // namespace vantor::cache::mapcache
