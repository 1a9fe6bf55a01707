// The process's heap, whichever allocator the build links: jemalloc in the
// node's normal builds, glibc's malloc in sanitizer builds (whose runtimes
// bring their own allocator).
//
// Thread-safety: every function may run on any thread at any time.
#pragma once

#include <cstddef>

namespace vantor::memory {

// Gives freed heap pages back to the system now. Called after a large
// structure has been freed (a replaced cache, a load's temporaries), so the
// resident size drops at once instead of whenever the allocator next gets to
// it.
void ReleaseFreed();

// Bytes handed out by the allocator and not yet freed; 0 when unknown.
size_t HeapInUse();

// The allocator in use: "jemalloc" or "glibc".
const char* Allocator();

// A heap of its own for one large structure that is built, kept for a while
// and freed as a whole (a cache load): allocations made by a thread bound to
// it come from its own pages, so when the structure is freed those pages are
// empty and ReleaseFreed gives all of them back. Built on the allocator's
// shared heap instead, the structure's blocks are spread among the blocks
// that outlive it, and the pages they leave part-used stay resident.
// Without jemalloc an Arena is the shared heap and binding does nothing.
//
// Arenas are created once and never destroyed; reuse them (a load and the
// next alternate between two).
class Arena {
 public:
  // The shared heap.
  Arena() = default;
  // A new arena; the shared heap when the allocator cannot make one.
  static Arena New();

 private:
  friend class ArenaBinding;
  [[maybe_unused]] unsigned index_ = 0;
  [[maybe_unused]] bool own_ = false;
};

// Binds the calling thread to `arena` for its lifetime, then back to the
// heap it used before (the thread's cached free blocks are handed back at
// both ends, so none of them crosses over).
class ArenaBinding {
 public:
  explicit ArenaBinding(const Arena& arena);
  ~ArenaBinding();
  ArenaBinding(const ArenaBinding&) = delete;
  ArenaBinding& operator=(const ArenaBinding&) = delete;

 private:
  [[maybe_unused]] bool bound_ = false;
  [[maybe_unused]] unsigned previous_ = 0;
};

}  // namespace vantor::memory
