/*
 * Reads heap statistics, releases free pages and switches threads between arenas through
 * jemalloc's mallctl, or uses glibc, where bindings do nothing. Bindings must end on the thread
 * that made them, since the thread controls act on the caller. Nested ones must end in reverse
 * order.
 */
#include "library/memory/memory.h"

#include <cstdint>
#include <cstdio>

#ifdef VANTOR_HAVE_JEMALLOC
#include <jemalloc/jemalloc.h>
#else
#include <malloc.h>
#endif

namespace vantor::memory {

#ifdef VANTOR_HAVE_JEMALLOC

void ReleaseFreed() {
  // Every arena, including those of threads that have ended (the loaders').
  char name[64];
  std::snprintf(name, sizeof name, "arena.%u.purge", static_cast<unsigned>(MALLCTL_ARENAS_ALL));
  (void)mallctl(name, nullptr, nullptr, nullptr, 0);
}

size_t HeapInUse() {
  // Statistics are a snapshot taken when the epoch advances.
  uint64_t epoch = 1;
  size_t len = sizeof epoch;
  (void)mallctl("epoch", &epoch, &len, &epoch, len);
  size_t allocated = 0;
  len = sizeof allocated;
  if (mallctl("stats.allocated", &allocated, &len, nullptr, 0) != 0) return 0;
  return allocated;
}

const char* Allocator() { return "jemalloc"; }

Arena Arena::New() {
  Arena a;
  unsigned index = 0;
  size_t len = sizeof index;
  // On failure `own_` stays false, so a later ArenaBinding returns early.
  if (mallctl("arenas.create", &index, &len, nullptr, 0) == 0) {
    a.index_ = index;
    a.own_ = true;
  }
  return a;
}

ArenaBinding::ArenaBinding(const Arena& arena) {
  if (!arena.own_) return;
  unsigned next = arena.index_;
  size_t len = sizeof previous_;
  (void)mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
  // One call saves the old index and sets the new: going from 0 to 5 leaves 0 in `previous_` for
  // the destructor.
  bound_ = mallctl("thread.arena", &previous_, &len, &next, sizeof next) == 0;
}

ArenaBinding::~ArenaBinding() {
  if (!bound_) return;
  (void)mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
  (void)mallctl("thread.arena", nullptr, nullptr, &previous_, sizeof previous_);
}

#else

void ReleaseFreed() { malloc_trim(0); }

size_t HeapInUse() {
  const struct mallinfo2 mi = mallinfo2();
  // `uordblks` leaves out blocks served by mmap, which `hblkhd` counts.
  return mi.uordblks + mi.hblkhd;
}

const char* Allocator() { return "glibc"; }

Arena Arena::New() { return Arena(); }

ArenaBinding::ArenaBinding(const Arena&) {}

ArenaBinding::~ArenaBinding() = default;

#endif

}  // namespace vantor::memory
