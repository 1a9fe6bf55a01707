#include "app/app.h"

#include "app/run.h"
#include "library/log/log.h"

namespace vantor::app {
namespace {

class node : public App {
 public:
  explicit node(config::Config cfg) : cfg_(std::move(cfg)) {}

  void build() { log::Info("building node"); }

  int Run() override { return RunLifecycle(lc_, RunOptions{}); }

 private:
  config::Config cfg_;
  lifecycle::Lifecycle lc_;
};

}  // namespace

std::unique_ptr<App> New(config::Config cfg) {
  // Before any thread exists, so every thread inherits the mask and only
  // the life-cycle's wait sees the stop signals.
  BlockStopSignals();
  log::Init(cfg.Log.Level);
  auto n = std::make_unique<node>(std::move(cfg));
  n->build();
  return n;
}

}  // namespace vantor::app
