// DNS codec micro-benchmarks, side by side with libknot and ldns on the same
// bytes and records:
//   - unpacking a typical query (one question + an EDNS OPT record);
//   - packing a typical reply (the question + 3 A answers owned by the
//     question name, so compressed to pointers).
// Every benchmark reports "allocs/op": heap allocations per operation, counted
// by replacing malloc (operator new, libknot and ldns all go through it).
//
// Run: build-*/bench/codec_bench --benchmark_repetitions=10
//        --benchmark_report_aggregates_only=true   (compare the _min rows)
#include <benchmark/benchmark.h>
#include <ldns/ldns.h>
extern "C" {  // libknot's headers do not declare C linkage themselves
#include <libknot/libknot.h>
}

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "library/dnsmessage/message.h"

// ---------------------------------------------------------------------------
// Allocation counting: every malloc-family call in the process.

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace {
std::atomic<uint64_t> gAllocs{0};
}

extern "C" void* malloc(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
extern "C" void free(void* p) { __libc_free(p); }

namespace {

using namespace vantor::dnsmessage;

// Counts allocations over the timed loop and reports them per iteration.
class AllocCounter {
 public:
  explicit AllocCounter(benchmark::State& state) : state_(state), start_(gAllocs.load()) {}
  ~AllocCounter() {
    state_.counters["allocs/op"] = benchmark::Counter(static_cast<double>(gAllocs.load() - start_),
                                                      benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  uint64_t start_;
};

// A query as resolvers send it: www.example.com. A, RD, with an EDNS OPT
// record (payload 1232, DNSSEC-OK, an 8-byte client cookie).
std::vector<uint8_t> typicalQuery() {
  Message m;
  m.Header.ID = 0x5a5a;
  m.Header.RecursionDesired = true;
  m.Questions.push_back({*NewName("www.example.com."), TypeA, ClassINET});
  Resource opt;
  (void)opt.Header.SetEDNS0(1232, RCodeSuccess, true);
  opt.Body = OPTResource{{Option{10, "\x01\x02\x03\x04\x05\x06\x07\x08"}}};
  m.Additionals.push_back(opt);
  return *m.Pack();
}

// The same query without EDNS: one question and no records.
std::vector<uint8_t> plainQuery() {
  Message m;
  m.Header.ID = 0x5a5a;
  m.Header.RecursionDesired = true;
  m.Questions.push_back({*NewName("www.example.com."), TypeA, ClassINET});
  return *m.Pack();
}

Message typicalReply() {
  Message m;
  m.Header.ID = 0x5a5a;
  m.Header.Response = true;
  m.Header.RecursionDesired = true;
  m.Questions.push_back({*NewName("www.example.com."), TypeA, ClassINET});
  for (uint8_t last : {1, 2, 3}) {
    Resource r;
    r.Header.Name = *NewName("www.example.com.");
    r.Header.Class = ClassINET;
    r.Header.TTL = 300;
    r.Body = AResource{{192, 0, 2, last}};
    m.Answers.push_back(r);
  }
  return m;
}

// --- unpacking a query ------------------------------------------------------

void unpackQuery(benchmark::State& state, const std::vector<uint8_t>& wire) {
  Message m;
  (void)m.Unpack(wire);  // warm the lists' capacity, as a worker reusing its Message
  AllocCounter allocs(state);
  for (auto _ : state) {
    m.Reset();
    vantor::Error err = m.Unpack(wire);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(m);
  }
}

void BM_Vantor_UnpackQuery(benchmark::State& state) { unpackQuery(state, typicalQuery()); }
void BM_Vantor_UnpackQueryNoEDNS(benchmark::State& state) { unpackQuery(state, plainQuery()); }

// A fresh Message per query (what a caller that does not reuse one pays).
void BM_Vantor_UnpackQueryFreshMessage(benchmark::State& state) {
  const std::vector<uint8_t> wire = typicalQuery();
  AllocCounter allocs(state);
  for (auto _ : state) {
    Message m;
    vantor::Error err = m.Unpack(wire);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(m);
  }
}

// A bump allocator reset per query, standing in for the memory pool a libknot
// server gives each request (so malloc is not what is measured).
struct Arena {
  alignas(16) uint8_t buf[64 * 1024];
  size_t used = 0;
  static void* alloc(void* ctx, size_t n) {
    auto* a = static_cast<Arena*>(ctx);
    n = (n + 15) & ~size_t{15};
    if (a->used + n > sizeof a->buf) return nullptr;
    void* p = a->buf + a->used;
    a->used += n;
    return p;
  }
  static void release(void*) {}
};

// libknot: a packet over the received bytes, parsed (its parse also checks
// the OPT record's semantics), per query, from a per-query memory pool.
void BM_Knot_ParseQuery(benchmark::State& state) {
  std::vector<uint8_t> wire = typicalQuery();
  auto arena = std::make_unique<Arena>();
  knot_mm_t mm{arena.get(), &Arena::alloc, &Arena::release};
  AllocCounter allocs(state);
  for (auto _ : state) {
    arena->used = 0;
    knot_pkt_t* pkt = knot_pkt_new(wire.data(), static_cast<uint16_t>(wire.size()), &mm);
    if (pkt == nullptr || knot_pkt_parse(pkt, 0) != KNOT_EOK) {
      state.SkipWithError("knot_pkt_parse failed");
    }
    benchmark::DoNotOptimize(pkt);
  }
}

void BM_Ldns_ParseQuery(benchmark::State& state) {
  const std::vector<uint8_t> wire = typicalQuery();
  AllocCounter allocs(state);
  for (auto _ : state) {
    ldns_pkt* pkt = nullptr;
    if (ldns_wire2pkt(&pkt, wire.data(), wire.size()) != LDNS_STATUS_OK) {
      state.SkipWithError("ldns_wire2pkt failed");
    }
    benchmark::DoNotOptimize(pkt);
    ldns_pkt_free(pkt);
  }
}

// --- packing a reply ----------------------------------------------------------

void BM_Vantor_PackReply(benchmark::State& state) {
  Message m = typicalReply();
  std::vector<uint8_t> buf;
  buf.reserve(512);
  AllocCounter allocs(state);
  for (auto _ : state) {
    buf.clear();
    vantor::Error err = m.AppendPack(buf);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["bytes"] = static_cast<double>(buf.size());
}

// libknot writing the same reply: question, then one A rrset of three records
// with the owner compressed against the question name.
void BM_Knot_PackReply(benchmark::State& state) {
  uint8_t owner[KNOT_DNAME_MAXLEN];
  knot_dname_from_str(owner, "www.example.com.", sizeof owner);
  knot_rrset_t* rrset = knot_rrset_new(owner, KNOT_RRTYPE_A, KNOT_CLASS_IN, 300, nullptr);
  for (uint8_t last : {1, 2, 3}) {
    const uint8_t addr[4] = {192, 0, 2, last};
    knot_rrset_add_rdata(rrset, addr, 4, nullptr);
  }
  std::vector<uint8_t> wire(512);
  knot_pkt_t* pkt = knot_pkt_new(wire.data(), static_cast<uint16_t>(wire.size()), nullptr);
  AllocCounter allocs(state);
  for (auto _ : state) {
    knot_pkt_clear(pkt);
    knot_wire_set_id(pkt->wire, 0x5a5a);
    knot_wire_set_qr(pkt->wire);
    knot_wire_set_rd(pkt->wire);
    int rc = knot_pkt_put_question(pkt, owner, KNOT_CLASS_IN, KNOT_RRTYPE_A);
    rc |= knot_pkt_begin(pkt, KNOT_ANSWER);
    rc |= knot_pkt_put(pkt, KNOT_COMPR_HINT_QNAME, rrset, 0);
    if (rc != KNOT_EOK) state.SkipWithError("knot_pkt_put failed");
    benchmark::DoNotOptimize(pkt->wire);
  }
  state.counters["bytes"] = static_cast<double>(pkt->size);
  knot_pkt_free(pkt);
  knot_rrset_free(rrset, nullptr);
}

void BM_Ldns_PackReply(benchmark::State& state) {
  ldns_pkt* pkt = ldns_pkt_query_new(ldns_dname_new_frm_str("www.example.com."), LDNS_RR_TYPE_A,
                                     LDNS_RR_CLASS_IN, LDNS_RD);
  ldns_pkt_set_id(pkt, 0x5a5a);
  ldns_pkt_set_qr(pkt, true);
  for (const char* text :
       {"www.example.com. 300 IN A 192.0.2.1", "www.example.com. 300 IN A 192.0.2.2",
        "www.example.com. 300 IN A 192.0.2.3"}) {
    ldns_rr* rr = nullptr;
    ldns_rr_new_frm_str(&rr, text, 0, nullptr, nullptr);
    ldns_pkt_push_rr(pkt, LDNS_SECTION_ANSWER, rr);
  }
  size_t size = 0;
  AllocCounter allocs(state);
  for (auto _ : state) {
    uint8_t* wire = nullptr;
    if (ldns_pkt2wire(&wire, pkt, &size) != LDNS_STATUS_OK) state.SkipWithError("ldns failed");
    benchmark::DoNotOptimize(wire);
    std::free(wire);
  }
  state.counters["bytes"] = static_cast<double>(size);
  ldns_pkt_free(pkt);
}

// On a shared, noisy machine the fastest of several repetitions is the
// figure to compare: run with --benchmark_repetitions=10.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
#define CODEC_BENCHMARK(fn) BENCHMARK(fn)->ComputeStatistics("min", fastest)

CODEC_BENCHMARK(BM_Vantor_UnpackQuery);
CODEC_BENCHMARK(BM_Vantor_UnpackQueryNoEDNS);
CODEC_BENCHMARK(BM_Vantor_UnpackQueryFreshMessage);
CODEC_BENCHMARK(BM_Knot_ParseQuery);
CODEC_BENCHMARK(BM_Ldns_ParseQuery);
CODEC_BENCHMARK(BM_Vantor_PackReply);
CODEC_BENCHMARK(BM_Knot_PackReply);
CODEC_BENCHMARK(BM_Ldns_PackReply);

}  // namespace

BENCHMARK_MAIN();
