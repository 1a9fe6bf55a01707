// Counters of the answered queries, kept per thread so the query path takes
// no lock and shares no cache line: each listener thread writes its own shard
// (single writer, relaxed loads and stores, no read-modify-write), and a
// scrape sums the shards.
//
// Counted per transport (udp, tcp, xdp: UDP taken by the AF_XDP listener), question type (the
// served types by name, "other" for the rest) and response code; plus a histogram of the time from
// receive to reply written.
//
// Thread-safety: Record on any thread (each thread gets its own shard on its
// first call); Sum on any thread at any time.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "library/sync/mutex.h"

namespace vantor::monitor {

class QueryStats {
 public:
  QueryStats();
  QueryStats(const QueryStats&) = delete;
  QueryStats& operator=(const QueryStats&) = delete;

  static constexpr int kTransports = 3;  // udp, tcp, xdp
  enum Transport : int { kUDP = 0, kTCP = 1, kXDP = 2 };
  static constexpr int kTypes = 10;  // A AAAA CNAME MX NS SOA TXT SRV CAA other
  static constexpr int kRCodes =
      8;  // NOERROR FORMERR SERVFAIL NXDOMAIN NOTIMP REFUSED BADVERS other
  // Upper bounds of the duration buckets, in seconds.
  static constexpr std::array<double, 11> kBounds = {
      0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.1, 0.5};
  static constexpr int kBuckets = static_cast<int>(kBounds.size()) + 1;

  // Index of a question type / response code (RCODE with the OPT's upper
  // bits: BADVERS is 16).
  static int TypeIndex(uint16_t qtype);
  static int RCodeIndex(int rcode);
  static std::string_view TypeName(int index);
  static std::string_view RCodeName(int index);
  static std::string_view TransportName(int index) {
    return index == kUDP ? "udp" : index == kTCP ? "tcp" : "xdp";
  }

  // One query over `transport` (a Transport), on the calling thread's shard.
  void Record(int transport, int typeIndex, int rcodeIndex, std::chrono::nanoseconds took);

  struct Totals {
    uint64_t queries[kTransports][kTypes][kRCodes] = {};
    uint64_t buckets[kBuckets] = {};
    uint64_t durationNs = 0;
  };
  Totals Sum() const;

 private:
  struct Shard {
    std::atomic<uint64_t> queries[kTransports][kTypes][kRCodes] = {};
    std::atomic<uint64_t> buckets[kBuckets] = {};
    std::atomic<uint64_t> durationNs{0};
  };
  Shard& local();

  static std::atomic<uint64_t> nextId_;
  const uint64_t id_;
  mutable Mutex mu_;
  std::vector<std::unique_ptr<Shard>> shards_ GUARDED_BY(mu_);  // never shrinks
};

}  // namespace vantor::monitor
