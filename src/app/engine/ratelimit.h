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
// Thread-safety: Check may be called from any number of threads at once.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "app/engine/engine.h"

namespace vantor::engine {

class RateLimiter {
 public:
  static constexpr size_t kSlots = size_t{1} << 16;

  enum class Verdict : uint8_t {
    Pass,  // within the rate: serve
    Drop,  // over the rate: no reply
    Slip,  // over the rate: a truncated reply
  };

  // Requires: perSecond > 0, slip >= 0. The hash seed is random.
  RateLimiter(int64_t perSecond, int64_t slip);
  // With a given hash seed, for tests that need a fixed slot layout.
  RateLimiter(int64_t perSecond, int64_t slip, uint64_t seed);

  // Takes one reply's token from the bucket of `peer`'s prefix at `now`.
  // An address of another family passes.
  Verdict Check(const sockaddr* peer, Clock::time_point now);

  // The prefix a source address is limited under: IPv4 /24 and IPv6 /56 as a
  // number with the family folded in (IPv4 keys have bit 63 set); 0 for other
  // families.
  static uint64_t PrefixKey(const sockaddr* peer);

 private:
  struct Slot {
    std::atomic<uint64_t> word{0};     // tag << 48 | time the bucket is full again
    std::atomic<uint32_t> limited{0};  // limited replies of the holder, for the slip sequence
  };

  uint64_t interval_;  // nanoseconds per token
  uint32_t slip_;
  uint64_t seed_;
  std::unique_ptr<Slot[]> slots_;
};

}  // namespace vantor::engine
