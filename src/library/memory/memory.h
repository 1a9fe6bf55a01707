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

}  // namespace vantor::memory
