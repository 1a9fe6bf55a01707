// Heap-allocation counting for the tests and benchmarks that check or report
// allocations per operation. Linking the `vantor_alloccount` object library
// into a program replaces its global operator new/delete with versions that
// count; link it into test and benchmark programs only, never into the node.
//
// Thread-safety: the counters may be read from any thread.
#pragma once

#include <cstdint>

namespace vantor::alloccount {

// Allocations made through operator new by the whole process so far.
uint64_t Allocs();
// Allocations made through operator new by the calling thread so far.
uint64_t ThreadAllocs();

}  // namespace vantor::alloccount
