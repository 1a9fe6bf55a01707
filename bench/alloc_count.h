// Heap-allocation counting for benchmarks that report allocations per
// operation. Linking the `vantor_bench_alloc` object library into a benchmark
// replaces the program's global operator new/delete with versions that count.
#pragma once

#include <cstdint>

namespace vantor::bench {

// Allocations made through operator new by the whole process so far.
uint64_t Allocs();
// Allocations made through operator new by the calling thread so far.
uint64_t ThreadAllocs();

}  // namespace vantor::bench
