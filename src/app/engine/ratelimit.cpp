#include "app/engine/ratelimit.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace vantor::engine {

namespace {

constexpr uint64_t kTimeMask = (uint64_t{1} << 48) - 1;
// A bucket holds one second's worth of tokens.
constexpr uint64_t kWindow = 1'000'000'000;

// The finalizer of MurmurHash3: every input bit affects every output bit, so
// neighbouring prefixes spread over the table.
uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

uint64_t randomSeed() {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace

RateLimiter::RateLimiter(int64_t perSecond, int64_t slip)
    : RateLimiter(perSecond, slip, randomSeed()) {}

RateLimiter::RateLimiter(int64_t perSecond, int64_t slip, uint64_t seed)
    : settings_(settingsWord(perSecond, slip)), seed_(seed) {
  if (perSecond > 0) slots_ = std::make_unique<Slot[]>(kSlots);
}

uint64_t RateLimiter::settingsWord(int64_t perSecond, int64_t slip) {
  if (perSecond <= 0) return 0;
  // At most kWindow (below 2^32) and at least 1, so an "on" word is never 0.
  const uint64_t interval = std::max<uint64_t>(1, kWindow / static_cast<uint64_t>(perSecond));
  return interval << 32 | static_cast<uint32_t>(std::clamp<int64_t>(slip, 0, UINT32_MAX));
}

void RateLimiter::Set(int64_t perSecond, int64_t slip) {
  MutexLock lock(setMu_);
  if (perSecond > 0 && slots_ == nullptr) slots_ = std::make_unique<Slot[]>(kSlots);
  settings_.store(settingsWord(perSecond, slip), std::memory_order_release);
}

uint64_t RateLimiter::PrefixKey(const sockaddr* peer) {
  if (peer->sa_family == AF_INET) {
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(peer)->sin_addr.s_addr);
    return uint64_t{1} << 63 | a >> 8;
  }
  if (peer->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      const uint8_t* v4 = &a.s6_addr[12];
      return uint64_t{1} << 63 | uint64_t{v4[0]} << 16 | uint64_t{v4[1]} << 8 | v4[2];
    }
    uint64_t k = 0;
    for (int i = 0; i < 7; ++i) k = k << 8 | a.s6_addr[i];
    // Below 2^56, so apart from every IPv4 key; never 0 once marked.
    return k | uint64_t{1} << 56;
  }
  return 0;
}

RateLimiter::Verdict RateLimiter::Check(const sockaddr* peer, Clock::time_point now,
                                        Settings settings) {
  if (!settings.On()) return Verdict::Pass;
  const uint64_t interval = settings.interval();
  const uint32_t slip = settings.slip();
  const uint64_t key = PrefixKey(peer);
  if (key == 0) return Verdict::Pass;
  const uint64_t h = mix(key ^ seed_);
  Slot& s = slots_[h >> 48];
  const uint64_t tag = (h >> 32) & 0xFFFF;
  const uint64_t now48 =
      static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()) &
      kTimeMask;

  uint64_t old = s.word.load(std::memory_order_relaxed);
  while (true) {
    const bool held = old >> 48 == tag;
    // How far ahead of now the bucket is full again: 0 for a full bucket, a
    // slot taken over from another prefix, or a time already past (which
    // reads as a large distance modulo 2^48).
    uint64_t ahead = 0;
    if (held) {
      uint64_t d = ((old & kTimeMask) - now48) & kTimeMask;
      if (d <= kWindow) ahead = d;
    }
    if (ahead + interval > kWindow) break;  // no token left
    const uint64_t next = tag << 48 | ((now48 + ahead + interval) & kTimeMask);
    if (s.word.compare_exchange_weak(old, next, std::memory_order_relaxed)) {
      if (!held) s.limited.store(0, std::memory_order_relaxed);
      return Verdict::Pass;
    }
  }
  const uint32_t n = s.limited.fetch_add(1, std::memory_order_relaxed) + 1;
  if (slip != 0 && n % slip == 0) return Verdict::Slip;
  return Verdict::Drop;
}

}  // namespace vantor::engine
