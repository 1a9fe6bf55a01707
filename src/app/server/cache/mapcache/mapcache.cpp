#include "app/server/cache/mapcache/mapcache.h"

#include <mutex>
#include <utility>

namespace vantor::cache::mapcache {

static_assert(ShardIndex("") == 5);
static_assert(ShardIndex("a") == 30);
static_assert(ShardIndex("www.example.com.typea") == 0);

MapCache::MapCache() { Reset(); }

void MapCache::Reset() {
  for (auto& s : shards_) s = std::make_unique<SharedMap>();
}

Error MapCache::Del(std::string_view key) {
  SharedMap& s = shard(key);
  std::unique_lock lock(s.mu);
  if (auto it = s.items.find(key); it != s.items.end()) s.items.erase(it);
  return Error();
}

Error MapCache::Get(std::string_view key, Value* value, bool* found) {
  SharedMap& s = shard(key);
  std::shared_lock lock(s.mu);
  auto it = s.items.find(key);
  if (it == s.items.end()) {
    value->reset();
    *found = false;
  } else {
    *value = it->second;
    *found = true;
  }
  return Error();
}

template <class Key>  // std::string_view (copied into the shard) or std::string&& (moved)
void MapCache::put(Key&& key, Value value) {
  SharedMap& s = shard(key);
  // The old value, if any, is released after the lock (locals end in reverse
  // order): freeing a large buffer need not block the shard's readers.
  Value old;
  std::unique_lock lock(s.mu);
  if (auto it = s.items.find(key); it != s.items.end()) {
    old = std::exchange(it->second, std::move(value));
  } else {
    s.items.emplace(std::forward<Key>(key), std::move(value));
  }
}

Error MapCache::Set(std::string_view key, Value value) {
  put(key, std::move(value));
  return Error();
}

Error MapCache::CompareAndSet(std::string_view key, const Value& expected, Value value,
                              bool* swapped) {
  SharedMap& s = shard(key);
  Value old;  // released after the lock, as in put
  std::unique_lock lock(s.mu);
  auto it = s.items.find(key);
  *swapped = it != s.items.end() && it->second == expected;
  if (*swapped) old = std::exchange(it->second, std::move(value));
  return Error();
}

Error MapCache::MSet(types::RecordKV kvs) {
  // Same walk as RecordKV::Iteration, but the list is ours, so keys and
  // values are moved into the shards instead of copied.
  for (size_t i = 0; i + 1 < kvs.items.size(); i += 2) {
    put(std::move(kvs.items[i]), MakeValue(std::move(kvs.items[i + 1])));
  }
  return Error();
}

size_t MapCache::Size() {
  size_t n = 0;
  for (auto& s : shards_) {
    std::shared_lock lock(s->mu);
    n += s->items.size();
  }
  return n;
}

MapCachePtr New() { return std::make_shared<MapCache>(); }

}  // namespace vantor::cache::mapcache
