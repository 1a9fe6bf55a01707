#include "library/hash/fnv.h"

#include <gtest/gtest.h>

#include <string>

namespace vantor::hash {
namespace {

// Usable where a constant is needed (a prefix's hash at compile time).
static_assert(FNV1_32("site:") == FNV1_32(":", FNV1_32("site")));

// The published FNV test vectors, and a key of the cache's shape.
TEST(FNVTest, KnownVectors) {
  struct Case {
    std::string in;
    uint32_t fnv1_32, fnv1a_32;
    uint64_t fnv1_64, fnv1a_64;
  };
  const Case cases[] = {
      {"", 0x811c9dc5u, 0x811c9dc5u, 0xcbf29ce484222325ull, 0xcbf29ce484222325ull},
      {"a", 0x050c5d7eu, 0xe40c292cu, 0xaf63bd4c8601b7beull, 0xaf63dc4c8601ec8cull},
      {"foobar", 0x31f0b262u, 0xbf9cf968u, 0x340d8765a4dda9c2ull, 0x85944171f73967e8ull},
      {"site:example.com.", 0x724bd001u, 0x38d471d5u, 0x7d7aaf95fbad33e1ull, 0x18dd54a975ef1af5ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FNV1_32(c.in), c.fnv1_32);
    EXPECT_EQ(FNV1a_32(c.in), c.fnv1a_32);
    EXPECT_EQ(FNV1_64(c.in), c.fnv1_64);
    EXPECT_EQ(FNV1a_64(c.in), c.fnv1a_64);
  }
  // Bytes above 0x7f are taken unsigned.
  EXPECT_EQ(FNV1_32("\xff"), (kFNV32Basis * kFNV32Prime) ^ 0xffu);
  EXPECT_EQ(FNV1a_64("\xff"), (kFNV64Basis ^ 0xffu) * kFNV64Prime);
}

TEST(FNVTest, ContinuesFromAGivenState) {
  const std::string key = "www.example.com.typea";
  for (size_t cut = 0; cut <= key.size(); ++cut) {
    const std::string head = key.substr(0, cut), tail = key.substr(cut);
    EXPECT_EQ(FNV1_32(tail, FNV1_32(head)), FNV1_32(key)) << cut;
    EXPECT_EQ(FNV1a_64(tail, FNV1a_64(head)), FNV1a_64(key)) << cut;
  }
  // A word step over a single byte's value is the byte's FNV-1a step.
  EXPECT_EQ(FNV1a_64Word(kFNV64Basis, 'a'), FNV1a_64("a"));
}

}  // namespace
}  // namespace vantor::hash
