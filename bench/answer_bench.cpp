// Micro-benchmarks of the answer pipeline (Answer::Handle with the load
// balancer and both interceptors, as the node assembles it) over a cache
// filled like the load-test data set: per site s<N>.com (5 % .co.uk, 5 %
// .com.cn) @ A x2, www A x3, www AAAA, @ MX, mail A, @ TXT, api CNAME www,
// * A, @ NS, _sip._udp SRV, @ CAA.
//
// Reports ns per question and heap allocations per question ("allocs").
// Usage: answer_bench [--benchmark_* flags]; ANSWER_BENCH_SITES sets the
// number of sites (default 100000).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/server/answer/answer.h"
#include "app/server/answer/interceptor/interceptor.h"
#include "app/server/answer/loadbalance/loadbalance.h"
#include "app/server/cache/mapcache/mapcache.h"
#include "app/server/pb/record/record.pb.h"
#include "app/server/util/util.h"
#include "library/alloccount/alloccount.h"

namespace {

using namespace vantor;

std::string domainOf(size_t i) {
  if (i % 20 == 7) return "s" + std::to_string(i) + ".co.uk";
  if (i % 20 == 13) return "s" + std::to_string(i) + ".com.cn";
  return "s" + std::to_string(i) + ".com";
}

void put(cache::Writer& c, std::string_view name, const std::string& domain, std::string_view type,
         std::initializer_list<std::string> values, uint32_t priority = 0) {
  pb::Records set;
  for (const auto& v : values) {
    auto* item = set.add_items();
    item->set_value(v);
    item->set_ttl(300);
    item->set_balance_type(2);
    item->set_line("default");
    item->set_priority(priority);
  }
  std::string bytes;
  set.SerializeToString(&bytes);
  (void)c.Set(util::RecordKey(name, domain, type), cache::MakeValue(std::move(bytes)));
}

struct Fixture {
  std::shared_ptr<cache::mapcache::MapCache> cache = cache::mapcache::New();
  std::shared_ptr<answer::Answer> pipeline;
  size_t sites = 0;

  Fixture() {
    const char* env = std::getenv("ANSWER_BENCH_SITES");
    sites = env != nullptr ? std::strtoul(env, nullptr, 10) : 100000;
    for (size_t i = 0; i < sites; ++i) {
      const std::string d = domainOf(i);
      cache::Writer& c = *cache;
      put(c, "@", d, "A", {"192.0.2.1", "192.0.2.2"});
      put(c, "www", d, "A", {"198.51.100.1", "198.51.100.2", "198.51.100.3"});
      put(c, "www", d, "AAAA", {"2001:db8::1"});
      put(c, "@", d, "MX", {"mail." + d}, 10);
      put(c, "mail", d, "A", {"192.0.2.25"});
      put(c, "@", d, "TXT", {"bench-site=" + std::to_string(i)});
      put(c, "api", d, "CNAME", {"www." + d});
      put(c, "*", d, "A", {"203.0.113.1"});
      put(c, "@", d, "NS", {"ns1.bench-dns.net."});
      put(c, "_sip._udp", d, "SRV", {"10 60 5060 sip." + d + "."});
      put(c, "@", d, "CAA", {"0 issue \"ca.example.net\""});
    }
    pipeline =
        answer::New(answer::WithCache(cache), answer::WithLoadBalance(answer::loadbalance::New()),
                    answer::WithInterceptor(answer::interceptor::Interceptors({}, cache)));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Questions for `label` + "." + a random site, in a fixed random order.
// With `hot`, every question is for the first site: one set that every
// thread reads and rotates.
std::vector<dnsmessage::Question> questions(const std::string& label, dnsmessage::Type t,
                                            bool hot = false) {
  std::mt19937_64 rng(1);
  std::vector<dnsmessage::Question> qs(4096);
  for (auto& q : qs) {
    const size_t i = hot ? 0 : rng() % fixture().sites;
    std::string name = label.empty() ? "" : label + ".";
    if (label == "w") name = "w" + std::to_string(rng() % 100000000) + ".";
    name += domainOf(i) + ".";
    q = dnsmessage::Question{*dnsmessage::NewName(name), t, dnsmessage::ClassINET};
  }
  return qs;
}

void run(benchmark::State& state, const std::string& label, dnsmessage::Type t, size_t want,
         bool hot = false) {
  answer::Answer& a = *fixture().pipeline;
  const std::vector<dnsmessage::Question> qs = questions(label, t, hot);
  dnsmessage::Message m;
  m.Questions.resize(1);
  size_t i = 0, wrong = 0;
  // Warm the per-thread buffers and the message's lists first.
  for (const auto& q : qs) {
    m.Answers.clear();
    m.Questions[0] = q;
    (void)a.Handle(m);
  }
  const uint64_t allocs0 = vantor::alloccount::Allocs();
  for (auto _ : state) {
    m.Answers.clear();
    m.Questions[0] = qs[i++ & (qs.size() - 1)];
    Error err = a.Handle(m);
    wrong += !err.ok() || m.Answers.size() != want;
    benchmark::DoNotOptimize(m.Answers.data());
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(vantor::alloccount::Allocs() - allocs0),
                         benchmark::Counter::kAvgIterations);
  if (wrong != 0) state.SkipWithError("unexpected answers");
}

// www A: 3 records rotated by round robin (one answered, set written back).
void BM_ExactA_RoundRobin(benchmark::State& s) { run(s, "www", dnsmessage::TypeA, 1); }
// @ MX: one record, not balanced.
void BM_ExactMX(benchmark::State& s) { run(s, "", dnsmessage::TypeMX, 1); }
// api A: CNAME to www, flattened to one rotated A record.
void BM_CNAMEFlattened(benchmark::State& s) { run(s, "api", dnsmessage::TypeA, 1); }
// w<random>.site A: answered from *.site.
void BM_Wildcard(benchmark::State& s) { run(s, "w", dnsmessage::TypeA, 1); }
// mail TXT: no records of the type (all four lookups miss).
void BM_Empty(benchmark::State& s) { run(s, "mail", dnsmessage::TypeTXT, 0); }

// www A of one site on every thread: what a hot name costs when several
// workers answer it at once (the set's reference count and turn are shared).
void BM_HotName_RoundRobin(benchmark::State& s) { run(s, "www", dnsmessage::TypeA, 1, true); }

// w<random>.s0.com A on every thread: a random-subdomain flood on one
// domain, all answered from its one-record wildcard set.
void BM_HotWildcard(benchmark::State& s) { run(s, "w", dnsmessage::TypeA, 1, true); }

BENCHMARK(BM_ExactA_RoundRobin)->Threads(1)->Threads(2);
BENCHMARK(BM_HotWildcard)->Threads(1)->Threads(2);
BENCHMARK(BM_HotName_RoundRobin)->Threads(1)->Threads(2);
BENCHMARK(BM_ExactMX);
BENCHMARK(BM_CNAMEFlattened);
BENCHMARK(BM_Wildcard);
BENCHMARK(BM_Empty);

}  // namespace

BENCHMARK_MAIN();
