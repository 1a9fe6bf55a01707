#include "app/server/dnssec/sigcache.h"

#include <functional>
#include <utility>

namespace vantor::dnssec {
namespace {

size_t sizeOf(std::string_view key, const Signatures& sigs) {
  size_t n = key.size() + SignatureCache::kEntryOverhead;
  for (const std::string& s : sigs.RRSIGs) n += s.size();
  return n;
}

}  // namespace

SignatureCache::SignatureCache(size_t maxBytes)
    : maxBytes_(maxBytes), shardBudget_(maxBytes / kShards) {}

SignatureCache::shard& SignatureCache::shardOf(std::string_view key, size_t* hash) {
  *hash = std::hash<std::string_view>{}(key);
  return shards_[(*hash >> 7) % kShards];
}

SignatureCache::Found SignatureCache::Get(std::string_view key, uint32_t now,
                                          std::vector<std::string>* out) {
  if (shardBudget_ == 0) return Found::kMiss;
  size_t h = 0;
  shard& s = shardOf(key, &h);
  MutexLock lock(s.mu);
  auto it = s.map.find(key);
  if (it == s.map.end()) return Found::kMiss;
  entry& e = it->second;
  if (now >= e.sigs.ServeUntil) return Found::kMiss;  // the caller's Put replaces them
  e.referenced = true;
  out->assign(e.sigs.RRSIGs.begin(), e.sigs.RRSIGs.end());
  if (now < e.sigs.RefreshAt) return Found::kFresh;
  if (e.refreshing) return Found::kDueSeen;
  e.refreshing = true;
  return Found::kDue;
}

void SignatureCache::Put(std::string_view key, Signatures sigs) {
  const size_t bytes = sizeOf(key, sigs);
  if (bytes > shardBudget_) return;
  size_t h = 0;
  shard& s = shardOf(key, &h);
  MutexLock lock(s.mu);
  auto it = s.map.find(key);
  if (it != s.map.end()) {
    entry& e = it->second;
    s.bytes = s.bytes - e.bytes + bytes;
    bytes_.fetch_add(bytes - e.bytes, std::memory_order_relaxed);  // wraps back when smaller
    e.sigs = std::move(sigs);
    e.bytes = bytes;
    e.refreshing = false;
  } else {
    evict(s, shardBudget_ - bytes);
    auto [at, inserted] = s.map.try_emplace(std::string(key));
    at->second.sigs = std::move(sigs);
    at->second.bytes = bytes;
    s.order.push_back(&at->first);
    s.bytes += bytes;
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
    entries_.fetch_add(1, std::memory_order_relaxed);
  }
  evict(s, shardBudget_);
}

void SignatureCache::evict(shard& s, size_t budget) {
  while (s.bytes > budget && !s.order.empty()) {
    const std::string* key = s.order.front();
    s.order.pop_front();
    auto it = s.map.find(*key);
    if (it->second.referenced) {
      // Read since it last came round: one more turn.
      it->second.referenced = false;
      s.order.push_back(key);
      continue;
    }
    s.bytes -= it->second.bytes;
    bytes_.fetch_sub(it->second.bytes, std::memory_order_relaxed);
    entries_.fetch_sub(1, std::memory_order_relaxed);
    evictions_.fetch_add(1, std::memory_order_relaxed);
    s.map.erase(it);
  }
}

}  // namespace vantor::dnssec
