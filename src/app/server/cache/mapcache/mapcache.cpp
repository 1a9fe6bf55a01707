#include "app/server/cache/mapcache/mapcache.h"

#include <bit>
#include <cassert>
#include <string_view>
#include <utility>

namespace vantor::cache::mapcache {

static_assert(ShardIndex("") == 5);
static_assert(ShardIndex("a") == 30);
static_assert(ShardIndex("www.example.com.typea") == 0);

namespace {
constexpr size_t kMinSlots = 16;
// Grow before more than 7 slots in 10 are taken: linear probing stays short.
constexpr bool overloaded(size_t entries, size_t slots) { return entries * 10 > slots * 7; }

// `value` as stored under `key`: itself when it carries the key, else a copy
// that does (null stands for empty bytes).
Value keyed(std::string_view key, Value value) {
  if (value != nullptr && value->key() == key) return value;
  return Value::Make(key, value == nullptr ? std::string_view() : std::string_view(*value));
}
}  // namespace

// Every key of a shard has the same hash modulo ShardCount, so the low bits
// cannot pick the slot: a multiplicative mix takes the top bits instead.
size_t ShardTable::home(uint32_t hash) const {
  return static_cast<size_t>((hash * 0x9E3779B97F4A7C15ull) >> shift_);
}

size_t ShardTable::probe(std::string_view key, uint32_t hash) const {
  const size_t mask = slots_.size() - 1;
  size_t i = home(hash);
  while (slots_[i].value != nullptr && !(slots_[i].hash == hash && slots_[i].value->key() == key)) {
    i = (i + 1) & mask;
  }
  return i;
}

const Value* ShardTable::find(std::string_view key, uint32_t hash) const {
  if (size_ == 0 || !mayHold(hash)) return nullptr;
  const Value& v = slots_[probe(key, hash)].value;
  return v == nullptr ? nullptr : &v;
}

Value ShardTable::put(std::string_view key, uint32_t hash, Value value) {
  value = keyed(key, std::move(value));
  if (slots_.empty() || overloaded(size_ + 1, slots_.size())) grow();
  Slot& s = slots_[probe(key, hash)];
  if (s.value != nullptr) return std::exchange(s.value, std::move(value));
  s.hash = hash;
  s.value = std::move(value);
  markHeld(hash);
  ++size_;
  return nullptr;
}

Value ShardTable::erase(std::string_view key, uint32_t hash) {
  if (size_ == 0) return nullptr;
  size_t hole = probe(key, hash);
  Value old = std::move(slots_[hole].value);
  if (old == nullptr) return nullptr;
  slots_[hole] = Slot{};
  --size_;
  // Backward shift: a later slot of the same run moves into the hole unless
  // its home lies cyclically within (hole, j], where it is still reachable.
  const size_t mask = slots_.size() - 1;
  for (size_t j = (hole + 1) & mask; slots_[j].value != nullptr; j = (j + 1) & mask) {
    const size_t h = home(slots_[j].hash);
    const bool reachable = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
    if (reachable) continue;
    slots_[hole] = std::move(slots_[j]);
    slots_[j] = Slot{};
    hole = j;
  }
  if (++removed_ > size_ / 2 + kMinSlots) rebuildFilter();
  return old;
}

void ShardTable::grow() {
  const size_t n = slots_.empty() ? kMinSlots : slots_.size() * 2;
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(n));
  shift_ = 64 - std::countr_zero(n);
  const size_t mask = n - 1;
  for (Slot& s : old) {
    if (s.value == nullptr) continue;
    size_t i = home(s.hash);
    while (slots_[i].value != nullptr) i = (i + 1) & mask;
    slots_[i] = std::move(s);
  }
  rebuildFilter();
}

void ShardTable::rebuildFilter() {
  filter_.assign((slots_.size() << kFilterBitsPerSlotLog2) / 64, 0);
  for (const Slot& s : slots_) {
    if (s.value != nullptr) markHeld(s.hash);
  }
  removed_ = 0;
}

void ShardTable::swap(ShardTable& other) noexcept {
  slots_.swap(other.slots_);
  filter_.swap(other.filter_);
  std::swap(shift_, other.shift_);
  std::swap(size_, other.size_);
  std::swap(removed_, other.removed_);
}

MapCache::MapCache() { Reset(); }

void MapCache::Reset() {
  for (auto& s : shards_) s = std::make_unique<SharedMap>();
}

void MapCache::SwapContents(MapCache& other) {
  if (&other == this) return;
  for (int i = 0; i < ShardCount; ++i) {
    SharedMap& mine = *shards_[static_cast<size_t>(i)];
    SharedMap& theirs = *other.shards_[static_cast<size_t>(i)];
    WriterLock a(mine.mu);
    WriterLock b(theirs.mu);
    mine.items.swap(theirs.items);
  }
}

Error MapCache::Del(std::string_view key) {
  const uint32_t h = hash::FNV1_32(key);
  SharedMap& s = shard(h);
  Value old;  // released after the lock (locals end in reverse order)
  WriterLock lock(s.mu);
  old = s.items.erase(key, h);
  return Error();
}

Error MapCache::Get(std::string_view key, Value* value, bool* found) {
  return GetHashed({key, hash::FNV1_32(key)}, value, found);
}

Error MapCache::GetHashed(HashedKey key, Value* value, bool* found) {
  assert(key.hash == hash::FNV1_32(key.text));
  const uint32_t h = key.hash;
  SharedMap& s = shard(h);
  ReaderLock lock(s.mu);
  if (const Value* v = s.items.find(key.text, h)) {
    *value = *v;
    *found = true;
  } else {
    value->reset();
    *found = false;
  }
  return Error();
}

Error MapCache::VisitHashed(HashedKey key, VisitFn fn, bool* found) {
  assert(key.hash == hash::FNV1_32(key.text));
  SharedMap& s = shard(key.hash);
  ReaderLock lock(s.mu);
  *found = visit(s, key, fn);
  return Error();
}

bool MapCache::visit(const SharedMap& s, HashedKey key, VisitFn fn) {
  const Value* v = s.items.find(key.text, key.hash);
  if (v == nullptr) return false;
  fn(**v);
  return true;
}

void MapCache::put(std::string_view key, Value value) {
  const uint32_t h = hash::FNV1_32(key);
  SharedMap& s = shard(h);
  // The old value, if any, is released after the lock (locals end in reverse
  // order): freeing a large buffer need not block the shard's readers.
  Value old;
  WriterLock lock(s.mu);
  old = s.items.put(key, h, std::move(value));
}

Error MapCache::Set(std::string_view key, Value value) {
  put(key, std::move(value));
  return Error();
}

Error MapCache::MSet(types::RecordKV kvs) {
  // Same walk as RecordKV::Iteration; each value is made with its key, as
  // the shards store it.
  for (size_t i = 0; i + 1 < kvs.items.size(); i += 2) {
    put(kvs.items[i], Value::Make(kvs.items[i], kvs.items[i + 1]));
  }
  return Error();
}

size_t MapCache::Size() {
  size_t n = 0;
  for (auto& s : shards_) {
    ReaderLock lock(s->mu);
    n += s->items.size();
  }
  return n;
}

void ShardTable::forEach(const std::function<void(std::string_view, const Value&)>& fn) const {
  for (const Slot& s : slots_) {
    if (s.value != nullptr) fn(s.value->key(), s.value);
  }
}

void MapCache::ForEach(const std::function<void(std::string_view key, const Value& value)>& fn) {
  for (auto& s : shards_) {
    ReaderLock lock(s->mu);
    s->items.forEach(fn);
  }
}

MapCachePtr New() { return std::make_shared<MapCache>(); }

}  // namespace vantor::cache::mapcache
