// Query front end micro-benchmark: one request through Server::Serve and the
// UDP response writer (parse, handler, pack), without sockets, and the heap
// allocations that costs per query.
//
// The handler appends nothing, so the figures are the front end's own share
// of a query. Run: build/bench/front_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "alloc_count.h"
#include "app/engine/engine.h"
#include "app/server/server.h"

namespace {

using namespace vantor;
namespace dm = dnsmessage;

class NullHandler : public server::Handler {
 public:
  Error Handle(dm::Message&) override { return {}; }
};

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

void BM_ServeUDP(benchmark::State& state) {
  config::Config cfg;
  cfg.Log.Level = "info";
  server::Server srv(cfg, std::make_shared<NullHandler>(), nullptr);
  const std::vector<uint8_t> req = query(state.range(0) != 0);
  engine::UDPReply slot;
  sockaddr_storage peer{};
  auto serve = [&] {
    slot.ready = false;
    engine::ResponseWriter w = engine::ResponseWriter::ForUDP(&slot);
    engine::Context ctx;
    ctx.Writer = &w;
    ctx.Req = engine::Request(req.data(), req.size());
    ctx.peer = reinterpret_cast<const sockaddr*>(&peer);
    ctx.peerLen = sizeof(sockaddr_in);
    srv.Serve(ctx);
  };
  serve();  // warm the thread's reused message and the reply buffer
  uint64_t before = vantor::bench::Allocs();
  for (auto _ : state) {
    serve();
    benchmark::DoNotOptimize(slot.out.data());
  }
  state.counters["allocs/query"] =
      static_cast<double>(vantor::bench::Allocs() - before) / static_cast<double>(state.iterations());
  state.SetLabel(state.range(0) != 0 ? "A query with EDNS OPT" : "A query");
}
BENCHMARK(BM_ServeUDP)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
