// SignatureCache: the RRSIG records made for RRsets, kept by the exact bytes
// they cover, so that answering the same data again costs a lookup.
//
// A key holds everything a signature depends on: the key set's generation,
// the signer's name and the RRset in canonical form (owner, type, TTL and
// every record's data). A change of any of them gives another key, so a
// changed RRset or a reloaded key set never finds an old signature; entries
// nobody asks for any more leave as the cache needs room.
//
// The cache is bounded in bytes (keys, signatures and a fixed cost per
// entry) and split into shards, each with its own lock held only for a
// lookup or an insert. When a shard is full, entries leave in the order they
// came, but one that was read since it last came round stays once more (the
// clock algorithm).
//
// Thread-safety: every method may be called from any thread at once.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "library/hash/string_hash.h"
#include "library/sync/mutex.h"

namespace vantor::dnssec {

// The signatures of one RRset: one RRSIG RDATA per signing key, when they
// are due to be made again, and from when they are not served any more
// (seconds since the epoch).
struct Signatures {
  std::vector<std::string> RRSIGs;
  uint32_t RefreshAt = 0;
  uint32_t ServeUntil = 0;
};

class SignatureCache {
 public:
  // What Get found.
  enum class Found : uint8_t {
    kMiss,     // nothing under the key, or signatures past ServeUntil
    kFresh,    // signatures that are not due
    kDue,      // signatures past their refresh time, still valid; this caller
               // is the one to have them made again (told once per entry)
    kDueSeen,  // the same, already told to another caller
  };

  explicit SignatureCache(size_t maxBytes);

  // Looks `key` up at time `now`; on a hit copies the signatures into `out`
  // (replacing what it held).
  Found Get(std::string_view key, uint32_t now, std::vector<std::string>* out);
  // Stores `sigs` under `key`, replacing an entry there. Nothing is stored
  // when the entry alone is larger than a shard's share of the bound.
  void Put(std::string_view key, Signatures sigs);

  size_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }
  size_t Entries() const { return entries_.load(std::memory_order_relaxed); }
  size_t Evictions() const { return evictions_.load(std::memory_order_relaxed); }
  size_t MaxBytes() const { return maxBytes_; }

  // The fixed cost counted for each entry beside its bytes: the map node,
  // the signature list and the eviction order's slot.
  static constexpr size_t kEntryOverhead = 160;

 private:
  static constexpr size_t kShards = 64;

  struct entry {
    Signatures sigs;
    size_t bytes = 0;
    bool referenced = false;
    bool refreshing = false;
  };
  struct shard {
    Mutex mu;
    std::unordered_map<std::string, entry, hash::StringHash, std::equal_to<>> map GUARDED_BY(mu);
    // Keys in the order they came; each points into `map`'s node.
    std::deque<const std::string*> order GUARDED_BY(mu);
    size_t bytes GUARDED_BY(mu) = 0;
  };

  shard& shardOf(std::string_view key, size_t* hash);
  // Removes entries in clock order until `s` holds at most `budget` bytes.
  void evict(shard& s, size_t budget) REQUIRES(s.mu);

  const size_t maxBytes_;
  const size_t shardBudget_;
  std::array<shard, kShards> shards_;
  std::atomic<size_t> bytes_{0};
  std::atomic<size_t> entries_{0};
  std::atomic<size_t> evictions_{0};
};

}  // namespace vantor::dnssec
