// Query front end micro-benchmark: one request through Server::Serve and the
// UDP response writer (parse, handler, pack), without sockets, and the heap
// allocations that costs per query; a reply cut to the 512-byte bound; and
// the response rate limiter's check per datagram.
//
// The handler appends nothing (or a fixed set of answers for the truncated
// reply), so the figures are the front end's own share of a query.
// Run: build/bench/front_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "app/engine/engine.h"
#include "app/engine/ratelimit.h"
#include "app/server/server.h"
#include "app/server/testing.h"
#include "library/alloccount/alloccount.h"

namespace {

using namespace vantor;
namespace dm = dnsmessage;

std::vector<uint8_t> query(bool edns) {
  dm::Message m;
  m.Header.ID = 0x1234;
  m.Header.RecursionDesired = true;
  m.Questions.push_back({dm::NewName("www.s1234.com.").value(), dm::TypeA, dm::ClassINET});
  if (edns) {
    dm::Resource opt;
    opt.Header.Name = dm::NewName(".").value();
    (void)opt.Header.SetEDNS0(1232, dm::RCodeSuccess, false);
    opt.Body = dm::OPTResource{};
    m.Additionals.push_back(opt);
  }
  return m.Pack().value();
}

// Arg 0: a query; 1: a query with EDNS OPT; 2: a query whose 40 answers
// (about 670 bytes) exceed the 512-byte bound, so the reply is packed twice
// (whole, then truncated).
void BM_ServeUDP(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  server::Server srv({.LogLevel = "info"},
                     std::make_shared<server::testing::FixedAnswers>(mode == 2 ? 40 : 0), nullptr);
  const std::vector<uint8_t> req = query(mode == 1);
  engine::UDPReply slot;
  engine::Counters counters;
  sockaddr_storage peer{};
  auto serve = [&] {
    slot.ready = false;
    engine::ResponseWriter w = engine::ResponseWriter::ForUDP(&slot, false, &counters);
    engine::Context ctx;
    ctx.Writer = &w;
    ctx.Req = engine::Request(req.data(), req.size());
    ctx.peer = reinterpret_cast<const sockaddr*>(&peer);
    ctx.peerLen = sizeof(sockaddr_in);
    srv.Serve(ctx);
  };
  serve();  // warm the thread's reused message and the reply buffer
  uint64_t before = vantor::alloccount::Allocs();
  for (auto _ : state) {
    serve();
    benchmark::DoNotOptimize(slot.out.data());
  }
  state.counters["allocs/query"] = static_cast<double>(vantor::alloccount::Allocs() - before) /
                                   static_cast<double>(state.iterations());
  state.counters["reply bytes"] = static_cast<double>(slot.out.size());
  const char* labels[] = {"A query", "A query with EDNS OPT", "40 answers, truncated to 512"};
  state.SetLabel(labels[mode]);
}
BENCHMARK(BM_ServeUDP)->Arg(0)->Arg(1)->Arg(2);

// The limiter's check per datagram with the limit on: Arg sources (distinct
// /24 prefixes) take turns, the clock advancing 1 µs per datagram, at a
// rate high enough that every check passes (the common case).
void BM_RateLimitCheck(benchmark::State& state) {
  engine::RateLimiter rl(1'000'000, 2);
  const int sources = static_cast<int>(state.range(0));
  std::vector<sockaddr_in> peers(static_cast<size_t>(sources));
  for (int i = 0; i < sources; ++i) {
    peers[static_cast<size_t>(i)].sin_family = AF_INET;
    peers[static_cast<size_t>(i)].sin_addr.s_addr =
        htonl(0x0A000000u + (static_cast<uint32_t>(i) << 8));
  }
  auto now = engine::Clock::now();
  size_t i = 0;
  uint64_t passed = 0;
  for (auto _ : state) {
    now += std::chrono::microseconds(1);
    passed += rl.Check(reinterpret_cast<const sockaddr*>(&peers[i]), now) ==
              engine::RateLimiter::Verdict::Pass;
    if (++i == peers.size()) i = 0;
  }
  benchmark::DoNotOptimize(passed);
  state.counters["passed"] = static_cast<double>(passed) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RateLimitCheck)->Arg(1)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
