// Response rate limiting of UDP replies per source prefix.
//
// A reflection attacker sends queries with a victim's address as source; the
// node would flood the victim with replies. `RateLimiter` bounds the replies
// per source prefix (IPv4 /24, IPv6 /56; an IPv4-mapped IPv6 address counts as
// IPv4) with a token bucket that refills at `perSecond` and holds one second's
// worth. Over the rate, every `slip`-th limited reply goes out truncated (a
// real client then retries over TCP, which a spoofed source cannot), the
// others are dropped.
//
// The buckets live in one fixed table of kSlots slots, indexed by a hash of
// the prefix keyed with a random seed, so memory is bounded whatever the
// number of sources and no packet allocates. Two prefixes that land on the
// same slot simply take it over from each other (each takeover starts a full
// bucket); the seed keeps an outsider from aiming a prefix at a chosen slot.
//
// Each bucket is one 64-bit word, updated with a compare-and-swap: the upper
// 16 bits tag the prefix holding the slot, the lower 48 bits hold the bucket
// as the time it will be full again (nanoseconds of the monotonic clock,
// modulo 2^48, about 78 hours; a word older than that reads as a full bucket
// or, rarely, as a partly used one).
//
// Changing the settings. The rate and the slip can be changed while the
// workers run (`Set`, on a configuration reload). They live in one atomic
// word that a worker reads once per batch (`Current`) and hands to `Check`,
// so the hot path takes no lock and pays one load per batch. The buckets are
// kept across a change: a bucket records when it will be full again, that is
// which share of its one-second burst is in use, and that share means the
// same under any rate. A rate of 0 turns the limiter off; the table is made
// the first time the limiter is on.
//
// Thread-safety: Check and Current may be called from any number of threads
// at once, and Set from any thread while they run.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "app/engine/engine.h"
#include "library/sync/mutex.h"

namespace vantor::engine {

class RateLimiter {
 public:
  static constexpr size_t kSlots = size_t{1} << 16;

  enum class Verdict : uint8_t {
    Pass,  // within the rate: serve
    Drop,  // over the rate: no reply
    Slip,  // over the rate: a truncated reply
  };

  // The rate and the slip in force, as one word.
  class Settings {
   public:
    // False when the limiter is off: every reply passes.
    bool On() const { return word_ != 0; }

   private:
    friend class RateLimiter;
    explicit Settings(uint64_t word) : word_(word) {}
    uint64_t interval() const { return word_ >> 32; }  // nanoseconds per token
    uint32_t slip() const { return static_cast<uint32_t>(word_); }
    uint64_t word_;  // interval << 32 | slip; 0: off
  };

  // perSecond 0 (or less) is off; a negative slip counts as 0. The hash seed
  // is random.
  RateLimiter(int64_t perSecond, int64_t slip);
  // With a given hash seed, for tests that need a fixed slot layout.
  RateLimiter(int64_t perSecond, int64_t slip, uint64_t seed);

  // Changes the rate and the slip; workers see them from their next batch.
  // The buckets and each slot's count of limited replies are kept.
  void Set(int64_t perSecond, int64_t slip) EXCLUDES(setMu_);
  // The settings in force: one atomic load.
  Settings Current() const { return Settings(settings_.load(std::memory_order_acquire)); }

  // Takes one reply's token from the bucket of `peer`'s prefix at `now`,
  // under the settings `s` (read with Current). An address of another family
  // passes, and everything passes while `s` is off.
  Verdict Check(const sockaddr* peer, Clock::time_point now, Settings s);
  Verdict Check(const sockaddr* peer, Clock::time_point now) { return Check(peer, now, Current()); }

  // The prefix a source address is limited under: IPv4 /24 and IPv6 /56 as a
  // number with the family folded in (IPv4 keys have bit 63 set); 0 for other
  // families.
  static uint64_t PrefixKey(const sockaddr* peer);

 private:
  struct Slot {
    std::atomic<uint64_t> word{0};     // tag << 48 | time the bucket is full again
    std::atomic<uint32_t> limited{0};  // limited replies of the holder, for the slip sequence
  };

  static uint64_t settingsWord(int64_t perSecond, int64_t slip);

  std::atomic<uint64_t> settings_;
  const uint64_t seed_;
  Mutex setMu_;  // one Set at a time
  // Made by the constructor or the first Set that turns the limiter on, and
  // never replaced: a worker reads it only under settings that are on, which
  // were stored (release) after it was made.
  std::unique_ptr<Slot[]> slots_;
};

}  // namespace vantor::engine
