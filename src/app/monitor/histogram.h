// A histogram of durations with fixed bucket bounds, for metrics. Observe may
// run on any number of threads at once (relaxed fetch_add); read it at any
// time. Meant for paths that are not per query (events, rebuilds); the query
// path counts per thread in QueryStats.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>

namespace vantor::monitor {

template <size_t N>
class DurationHistogram {
 public:
  explicit constexpr DurationHistogram(std::array<double, N> bounds) : bounds_(bounds) {}

  void Observe(std::chrono::nanoseconds d) {
    const double secs = std::chrono::duration<double>(d).count();
    size_t b = 0;
    while (b < N && secs > bounds_[b]) ++b;
    counts_[b].fetch_add(1, std::memory_order_relaxed);
    sumNs_.fetch_add(d.count() > 0 ? static_cast<uint64_t>(d.count()) : 0,
                     std::memory_order_relaxed);
  }

  std::span<const double> Bounds() const { return bounds_; }
  // One count per bound plus the overflow, not cumulated.
  std::array<uint64_t, N + 1> Counts() const {
    std::array<uint64_t, N + 1> out{};
    for (size_t i = 0; i <= N; ++i) out[i] = counts_[i].load(std::memory_order_relaxed);
    return out;
  }
  double SumSeconds() const {
    return static_cast<double>(sumNs_.load(std::memory_order_relaxed)) / 1e9;
  }

 private:
  const std::array<double, N> bounds_;
  std::array<std::atomic<uint64_t>, N + 1> counts_{};
  std::atomic<uint64_t> sumNs_{0};
};

}  // namespace vantor::monitor
