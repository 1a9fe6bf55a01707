#include "app/app.h"

#include <chrono>
#include <csignal>

#include "app/run.h"
#include "app/server/answer/answer.h"
#include "app/server/answer/interceptor/interceptor.h"
#include "app/server/answer/loadbalance/loadbalance.h"
#include "app/server/cache/wrap.h"
#include "app/server/database/database.h"
#include "app/server/event/event.h"
#include "app/server/report/notifier/notifier.h"
#include "app/server/report/queue/queue.h"
#include "app/server/report/report.h"
#include "app/server/server.h"
#include "library/log/log.h"

namespace vantor::app {
namespace {

// How long the stopping node waits for held query records to reach the
// collector; what is not sent by then is dropped and counted.
constexpr std::chrono::seconds kReportDrainLimit{5};

// Sends what the reporter holds, within kReportDrainLimit, and stops it.
// `sent` counts the records posted in the life of the process; `dropped`
// every record lost on the way, for any cause, those left at the stop too.
void stopReporter(report::Reporter& reporter) {
  reporter.Drain(kReportDrainLimit);
  const report::RecordCounters& c = reporter.Counters();
  log::Info("query reporter stopped",
            {log::Uint("sent", c.Sent.load(std::memory_order_relaxed)),
             log::Uint("dropped", c.Dropped())});
}

// The built node. Every component is made once here and the same instance is
// handed to everything that uses it; the members keep them alive for the
// life of the process.
class node : public App {
 public:
  explicit node(config::Config cfg) : cfg_(std::move(cfg)) {}

  // Each constructor below ends the process itself (with its own fatal
  // message) when it cannot do its work, so nothing here checks for failure.
  void build() {
    log::Info("building node");

    db_ = database::New(cfg_);
    log::Info("database connected", {log::Str("type", cfg_.DB.DBType)});

    cache_ = cache::NewWrap(db_, cfg_);
    log::Info("record cache loaded");

    event::Run(cfg_, db_, cache_);
    log::Info("change events followed", {log::Str("queue", cfg_.RabbitMQ.QueueName)});

    std::shared_ptr<answer::Answer> handler = answer::New(
        answer::WithCache(cache_), answer::WithLoadBalance(answer::loadbalance::New(cache_)),
        answer::WithInterceptor(answer::interceptor::Interceptors(cfg_, cache_)));
    log::Info("answer pipeline ready");

    // Without a collector every batch would be encoded only to be dropped, so
    // no reporter is made: answered queries then cost no copy, no hand-over
    // and no encoding.
    std::shared_ptr<report::Reporter> reporter;
    if (cfg_.Report.Host.empty()) {
      log::Info("query reporter off: no collector configured");
    } else {
      reporter =
          report::New(report::notifier::NewBigDataNotifier(cfg_), report::queue::NewSimple());
      log::Info("query reporter started", {log::Str("collector", cfg_.Report.Host)});
      // Stop hooks run in reverse order, so this one, appended before the
      // server's, runs after the listeners have stopped: no new query comes
      // in while what is held is sent.
      lc_.Append(lifecycle::Hook{nullptr, [reporter] {
                                   stopReporter(*reporter);
                                   return Error();
                                 }});
    }

    server_ = server::New(lc_, cfg_, handler, reporter);
    log::Info("node built", {log::Str("addr", cfg_.App.Addr)});
  }

  int Run() override { return RunLifecycle(lc_, RunOptions{}); }

 private:
  config::Config cfg_;
  lifecycle::Lifecycle lc_;
  std::shared_ptr<db::DB> db_;
  std::shared_ptr<cache::Wrap> cache_;
  std::shared_ptr<server::Server> server_;
};

}  // namespace

std::unique_ptr<App> New(config::Config cfg) {
  // A peer that closes its end (a DNS client over TCP, the collector, the
  // broker, a database, or the reader of the process log) must cost one
  // failed write, not the process: writes to a closed socket or pipe then
  // fail with EPIPE instead of raising SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  log::Init(cfg.Log.Level);
  auto n = std::make_unique<node>(std::move(cfg));
  n->build();
  return n;
}

}  // namespace vantor::app
