// Micro-benchmark of the sharded map cache:
//  - memory: resident size per stored set for N sets of ~100-byte values;
//  - Get of a present key: random lookups per second on 1 and 2 threads, and
//    heap allocations per Get.
//
// Usage: mapcache_bench [sets (default 1000000)] [seconds per run (default 3)]
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/server/cache/mapcache/mapcache.h"
#include "library/alloccount/alloccount.h"

namespace {

using vantor::cache::Value;
using vantor::cache::mapcache::MapCache;

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

std::string keyOf(size_t i) { return "www.s" + std::to_string(i) + ".com.typea"; }

double threadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs `threads` threads doing random Gets for `seconds`; returns lookups per
// second of wall time, and in *perCPU lookups per second of the threads' own
// CPU time (the figure to trust on a machine shared with other work).
double lookups(MapCache& cache, const std::vector<std::string>& keys, int threads, double seconds,
               double* perCPU) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> cpuNanos{0};
  std::atomic<uint64_t> total{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // Precomputed random order, laid out contiguously: like a request
      // buffer, the key being looked up is at hand, so what is measured is
      // the cache, not the generator or the benchmark's own key storage.
      std::mt19937_64 rng(42 + t);
      std::string arena;
      std::vector<std::pair<uint32_t, uint32_t>> spans(1 << 20);
      for (auto& sp : spans) {
        const std::string& k = keys[rng() % keys.size()];
        sp = {static_cast<uint32_t>(arena.size()), static_cast<uint32_t>(k.size())};
        arena += k;
      }
      std::vector<std::string_view> order(spans.size());
      for (size_t i = 0; i < spans.size(); ++i) {
        order[i] = std::string_view(arena).substr(spans[i].first, spans[i].second);
      }
      ready.fetch_add(1);
      while (ready.load() < threads) std::this_thread::yield();
      const double cpu0 = threadCPUSeconds();
      Value v;
      bool found = false;
      uint64_t n = 0, misses = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        for (size_t i = 0; i < 4096; ++i) {
          (void)cache.Get(order[(n + i) & (order.size() - 1)], &v, &found);
          misses += !found;
        }
        n += 4096;
      }
      if (misses) std::fprintf(stderr, "unexpected misses: %lu\n", (unsigned long)misses);
      total += n;
      cpuNanos += static_cast<uint64_t>((threadCPUSeconds() - cpu0) * 1e9);
    });
  }
  while (ready.load() < threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : pool) th.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  *perCPU = static_cast<double>(total.load()) / (static_cast<double>(cpuNanos.load()) / 1e9);
  return static_cast<double>(total.load()) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t sets = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
  const double seconds = argc > 2 ? std::strtod(argv[2], nullptr) : 3.0;

  std::vector<std::string> keys;
  keys.reserve(sets);
  size_t keyBytes = 0;
  for (size_t i = 0; i < sets; ++i) {
    keys.push_back(keyOf(i));
    keyBytes += keys.back().size();
  }
  std::mt19937_64 rng(7);
  const size_t valueBytes = 100;

  long before = residentBytes();
  auto cache = vantor::cache::mapcache::New();
  {
    vantor::cache::types::RecordKV kv;
    for (size_t i = 0; i < sets; ++i) {
      std::string value(valueBytes, '\0');
      for (auto& c : value) c = static_cast<char>(rng());
      kv.Append(keys[i], std::move(value));
      if (kv.items.size() >= 20000) {  // bounded batches keep the list out of the figure
        (void)cache->MSet(std::move(kv));
        kv = {};
      }
    }
    (void)cache->MSet(std::move(kv));
  }
  long after = residentBytes();
  double raw = static_cast<double>(keyBytes + sets * valueBytes);
  std::printf("sets: %zu, raw key+value bytes: %.1f MB (avg key %.1f B, value %zu B)\n", sets,
              raw / 1e6, static_cast<double>(keyBytes) / sets, valueBytes);
  std::printf("cache resident: %.1f MB, %.1f B per set, %.2fx raw\n", (after - before) / 1e6,
              static_cast<double>(after - before) / sets, (after - before) / raw);

  {
    Value v;
    bool found = false;
    uint64_t a0 = vantor::alloccount::Allocs();
    for (size_t i = 0; i < 100000; ++i) (void)cache->Get(keys[i % sets], &v, &found);
    std::printf("allocations per Get: %.3f\n", (vantor::alloccount::Allocs() - a0) / 100000.0);
  }
  for (int threads : {1, 2}) {
    double perCPU = 0;
    double perSecond = lookups(*cache, keys, threads, seconds, &perCPU);
    std::printf("Get, %d thread(s): %.2f M lookups/s (%.2f M per CPU-second)\n", threads,
                perSecond / 1e6, perCPU / 1e6);
  }
  return 0;
}
