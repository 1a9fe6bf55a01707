// FNV hashes (Fowler-Noll-Vo), 32 and 64 bits, in both orders: FNV-1
// multiplies by the prime, then xors in the byte; FNV-1a xors, then
// multiplies. Each function continues from `h` (the offset basis by
// default), so FNV1_32(a + b) == FNV1_32(b, FNV1_32(a)): keys built on one
// prefix hash it once.
//
// Not for anything an adversary may choose to collide: these are table and
// checksum hashes. Every function is constexpr and pure; callable from any
// thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace vantor::hash {

inline constexpr uint32_t kFNV32Basis = 2166136261u;
inline constexpr uint32_t kFNV32Prime = 16777619u;
inline constexpr uint64_t kFNV64Basis = 14695981039346656037ull;
inline constexpr uint64_t kFNV64Prime = 1099511628211ull;

namespace internal {

template <class H, H kPrime, bool kXorFirst>
constexpr H fnv(std::string_view bytes, H h) {
  for (char c : bytes) {
    if constexpr (kXorFirst) {
      h ^= static_cast<uint8_t>(c);
      h *= kPrime;
    } else {
      h *= kPrime;
      h ^= static_cast<uint8_t>(c);
    }
  }
  return h;
}

}  // namespace internal

constexpr uint32_t FNV1_32(std::string_view bytes, uint32_t h = kFNV32Basis) {
  return internal::fnv<uint32_t, kFNV32Prime, false>(bytes, h);
}
constexpr uint64_t FNV1_64(std::string_view bytes, uint64_t h = kFNV64Basis) {
  return internal::fnv<uint64_t, kFNV64Prime, false>(bytes, h);
}
constexpr uint32_t FNV1a_32(std::string_view bytes, uint32_t h = kFNV32Basis) {
  return internal::fnv<uint32_t, kFNV32Prime, true>(bytes, h);
}
constexpr uint64_t FNV1a_64(std::string_view bytes, uint64_t h = kFNV64Basis) {
  return internal::fnv<uint64_t, kFNV64Prime, true>(bytes, h);
}

// One FNV-1a step over a whole 64-bit word in place of a byte: a checksum
// over words runs eight times fewer steps, and each step is still a
// bijection of the state.
constexpr uint64_t FNV1a_64Word(uint64_t h, uint64_t word) { return (h ^ word) * kFNV64Prime; }

}  // namespace vantor::hash
