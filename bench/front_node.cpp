// The query front end alone, for load tests: reads the node's configuration
// file (App.Addr, Log.Level, RateLimit) and serves every query without a
// record store, then stops on SIGINT or SIGTERM.
//
//   front_node -conf config.yaml            answers each question with one
//                                           fixed A record (192.0.2.1), so
//                                           load harnesses that wait for an
//                                           address see the node as ready
//   front_node -conf config.yaml -empty     appends nothing (empty answers)
//
// It measures the listeners, parsing, packing and sending, so its answers per
// CPU-second are the ceiling the whole node can reach. No database or broker
// is used.
#include <cstdio>
#include <string>
#include <string_view>

#include "app/config/config.h"
#include "app/lifecycle/lifecycle.h"
#include "app/run.h"
#include "app/server/server.h"
#include "app/server/testing.h"
#include "library/log/log.h"

int main(int argc, char** argv) {
  using namespace vantor;
  std::string path = "configs/config.yaml";
  bool empty = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if ((a == "-conf" || a == "--conf") && i + 1 < argc) path = argv[++i];
    if (a == "-empty" || a == "--empty") empty = true;
  }
  app::CatchStopSignals();
  auto cfg = config::Load(path);
  if (!cfg.ok()) {
    std::fprintf(stderr, "%s\n", cfg.error().text().c_str());
    return 1;
  }
  log::Init(cfg->Log.Level);
  lifecycle::Lifecycle lc;
  auto srv = server::New(lc,
                         {.Addr = cfg->App.Addr,
                          .LogLevel = cfg->Log.Level,
                          .RateLimit = cfg->RateLimit,
                          .UDPCPUs = cfg->App.UDPCPUs},
                         std::make_shared<server::testing::FixedAnswers>(empty ? 0 : 1), nullptr);
  app::RunOptions opts;
  opts.Wait = app::WaitForSignal;
  return app::RunLifecycle(lc, opts);
}
