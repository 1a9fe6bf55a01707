#include "library/memory/memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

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

}  // namespace
}  // namespace vantor::memory
