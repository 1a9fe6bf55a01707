#include "library/memory/memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#ifdef VANTOR_HAVE_JEMALLOC
#include <jemalloc/jemalloc.h>
#endif

namespace vantor::memory {
namespace {

// What the process allocates shows in the statistics read: the allocator
// queried is the one malloc reaches (a library linked in the wrong order
// would leave glibc's malloc in use while jemalloc's counters stay still).
TEST(MemoryTest, AllocationsShowInTheHeapInUse) {
#ifdef VANTOR_HAVE_JEMALLOC
  EXPECT_STREQ(Allocator(), "jemalloc");
#else
  EXPECT_STREQ(Allocator(), "glibc");
#endif
  constexpr size_t kBlock = 64 << 20;
  const size_t before = HeapInUse();
  void* p = std::malloc(kBlock);
  ASSERT_NE(p, nullptr);
  std::memset(p, 1, kBlock);
  const size_t during = HeapInUse();
  std::free(p);
  if (during == 0) GTEST_SKIP() << "the allocator keeps no statistics (a sanitizer's runtime)";
  ReleaseFreed();
  const size_t after = HeapInUse();
  EXPECT_GE(during, before + kBlock);
  EXPECT_LT(after, during - kBlock / 2);
}

#ifdef VANTOR_HAVE_JEMALLOC
// The arena a block was allocated from.
unsigned arenaOf(const void* p) {
  unsigned arena = ~0u;
  size_t len = sizeof arena;
  EXPECT_EQ(mallctl("arenas.lookup", &arena, &len, &p, sizeof p), 0);
  return arena;
}
#endif

// A thread bound to an arena allocates from it, and from its old heap again
// once the binding ends; two arenas are two heaps; the default Arena binds
// nothing.
TEST(MemoryTest, ABoundThreadAllocatesFromItsArena) {
#ifndef VANTOR_HAVE_JEMALLOC
  GTEST_SKIP() << "without jemalloc an Arena is the shared heap";
#else
  const Arena a = Arena::New();
  const Arena b = Arena::New();
  auto block = [] { return std::make_unique<char[]>(256); };
  auto outside = block();
  const unsigned home = arenaOf(outside.get());
  std::unique_ptr<char[]> inA, inB, inDefault;
  {
    const ArenaBinding bind(a);
    inA = block();
  }
  {
    const ArenaBinding bind(b);
    inB = block();
  }
  {
    const ArenaBinding bind{Arena()};
    inDefault = block();
  }
  auto after = block();
  EXPECT_NE(arenaOf(inA.get()), home);
  EXPECT_NE(arenaOf(inB.get()), home);
  EXPECT_NE(arenaOf(inA.get()), arenaOf(inB.get()));
  EXPECT_EQ(arenaOf(inDefault.get()), home);
  EXPECT_EQ(arenaOf(after.get()), home);
#endif
}

}  // namespace
}  // namespace vantor::memory
