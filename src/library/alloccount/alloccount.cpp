#include "library/alloccount/alloccount.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<uint64_t> gAllocs{0};
thread_local uint64_t tAllocs = 0;
}  // namespace

namespace vantor::alloccount {
uint64_t Allocs() { return gAllocs.load(std::memory_order_relaxed); }
uint64_t ThreadAllocs() { return tAllocs; }
}  // namespace vantor::alloccount

// Not inlined, so the compiler cannot pair an inlined malloc with a library
// delete and warn about a mismatch.
__attribute__((noinline)) void* operator new(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  ++tAllocs;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }
