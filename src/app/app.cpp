#include "app/app.h"

#include <chrono>
#include <csignal>

#include "app/config/reload.h"
#include "app/engine/xdp/xdp.h"
#include "app/metrics.h"
#include "app/monitor/monitor.h"
#include "app/run.h"
#include "app/server/answer/answer.h"
#include "app/server/answer/interceptor/interceptor.h"
#include "app/server/answer/loadbalance/loadbalance.h"
#include "app/server/cache/wrap.h"
#include "app/server/dao/dao.h"
#include "app/server/database/database.h"
#include "app/server/dnssec/signer.h"
#include "app/server/event/event.h"
#include "app/server/report/notifier/notifier.h"
#include "app/server/report/queue/queue.h"
#include "app/server/report/report.h"
#include "app/server/server.h"
#include "app/status.h"
#include "app/version.h"
#include "library/log/log.h"

namespace vantor::app {
namespace {

// A listener loop or the event consumer that has not passed its loop for this
// long fails the health check (each passes at least once a second).
constexpr std::chrono::seconds kLoopStall{10};

// How long the stopping node waits for held query records to reach the
// collector; what is not sent by then is dropped and counted.
constexpr std::chrono::seconds kReportDrainLimit{5};

// Sends what the reporter holds, within kReportDrainLimit, and stops it.
// `sent` counts the records posted in the life of the process; `dropped`
// every record lost on the way, for any cause, those left at the stop too.
void stopReporter(report::Reporter& reporter) {
  reporter.Drain(kReportDrainLimit);
  const report::RecordCounters& c = reporter.Counters();
  log::Info("query reporter stopped", {log::Uint("sent", c.Sent.load(std::memory_order_relaxed)),
                                       log::Uint("dropped", c.Dropped())});
}

// Says which indexes the case-folding change-event reads lack, one warn line
// each. Nothing depends on it: a check that fails is only logged.
void warnMissingFoldIndexes(db::DB& db) {
  auto missing = dao::MissingFoldIndexes(db);
  if (!missing.ok()) {
    log::Info("index check failed", {log::Err(missing.error())});
    return;
  }
  for (const dao::FoldIndex& f : *missing) {
    log::Warn("event reads scan the table: add an index",
              {log::Str("table", f.table), log::Str("create", f.create)});
  }
}

// One info line naming the keys in force: path, role, algorithm and tag
// (never the key itself).
void logKeys(const dnssec::KeySet& keys, std::string_view message) {
  std::string list = "[";
  for (const dnssec::SigningKey& k : keys.Keys()) {
    if (list.size() > 1) list += ',';
    list += "{\"file\":" + log::JSONString(k.Path) + ",\"role\":\"" +
            std::string(config::KeyRoleName(k.Role)) + "\",\"algorithm\":\"" +
            std::string(dnssec::AlgorithmName(k.Key->algorithm())) +
            "\",\"tag\":" + std::to_string(k.Tag) + "}";
  }
  list += ']';
  log::Info(message, {log::Raw("keys", list)});
}

// Reads the key files again after a reload (a file may have been replaced
// under the same name). A set that cannot be read leaves the keys in force.
void reloadKeys(dnssec::Signer* signer, const std::vector<config::KeyFile>& files) {
  if (signer == nullptr) {
    if (!files.empty()) {
      log::Warn("DNSSEC.KeyFiles needs a restart to turn signing on",
                {log::Int("keys", static_cast<int64_t>(files.size()))});
    }
    return;
  }
  auto keys = dnssec::LoadKeySet(files);
  if (!keys.ok()) {
    log::Error("reload dnssec keys failed: the keys in force stay", {log::Err(keys.error())});
    return;
  }
  signer->SetKeys(*keys);
  if (files.empty()) {
    log::Warn("dnssec signing off: DNSSEC.KeyFiles is empty");
  } else {
    logKeys(**keys, "dnssec keys reloaded");
  }
}

Error buildError(std::string message, const Error& cause, bool plain = false) {
  return Error::Make<BuildError>(std::move(message), cause, plain);
}

// The built node. Every component is made once here and the same instance is
// handed to everything that uses it. The members are declared in the order
// the parts are built, so they are destroyed in reverse; the stop hooks have
// stopped each part's threads by then.
class node : public App {
 public:
  node(config::Config cfg, std::string confPath)
      : cfg_(std::move(cfg)), confPath_(std::move(confPath)) {}

  Error build() {
    log::Info("building node");

    // Before anything is read: a node told to take its queries from AF_XDP
    // sockets that cannot do so stops at once, naming what it lacks.
    if (!cfg_.App.XDPInterface.empty()) {
      if (Error err = engine::xdp::CheckStart(cfg_.App.XDPInterface, cfg_.App.XDPQueues)) {
        return buildError("xdp listener failed", err);
      }
    }

    // The keys first: a node that cannot sign as told stops before it reads
    // anything, and a signing node's loads write its zone markers.
    std::shared_ptr<const dnssec::KeySet> keys;
    if (!cfg_.DNSSEC.KeyFiles.empty()) {
      auto loaded = dnssec::LoadKeySet(cfg_.DNSSEC.KeyFiles);
      if (!loaded.ok()) return buildError("dnssec keys failed", loaded.error());
      keys = std::move(*loaded);
      logKeys(*keys, "dnssec keys loaded");
    }

    // First, so that /readyz answers (503) during the initial load.
    auto mon = monitor::Monitor::Start(cfg_.App.MetricsAddr,
                                       {std::string(Version()), std::string(GitCommit())});
    if (!mon.ok()) return buildError("metrics server failed", mon.error());
    monitor_ = std::move(*mon);

    auto db = database::New(cfg_.DB);
    if (!db.ok() && !cfg_.App.SnapshotPath.empty()) {
      // The snapshot can serve while the server is down: open the handle
      // without connecting and let the initial load fail, so the snapshot is
      // tried and the database retried in the background.
      log::Warn("open database failed", {log::Err(db.error())});
      db = database::New(cfg_.DB, /*lazy=*/true);
    }
    if (!db.ok()) return buildError("open database failed", db.error(), /*plain=*/true);
    db_ = std::move(*db);
    log::Info("database connected", {log::Str("type", cfg_.DB.DBType)});
    monitor_->AddCollector([db = db_](monitor::Exposition& e) { WriteDBMetrics(e, *db); });
    monitor_->AddCollector(
        [](monitor::Exposition& e) { WriteBadRowMetrics(e, dao::ProcessBadRows()); });

    // The queue, its exchange and binding exist before the initial load
    // reads the database, so that every change committed from then on waits
    // in the queue; consuming starts once the cache is loaded.
    auto events = event::Connect(cfg_.RabbitMQ);
    if (!events.ok()) {
      const Error err = events.error();
      return buildError(err.As<event::StartError>()->stage(), err.Unwrap());
    }
    events_ = std::move(*events);
    log::Info("change event queue declared", {log::Str("queue", cfg_.RabbitMQ.QueueName)});

    auto cache = cache::NewWrap(db_, {.ReCacheInterval = cfg_.ReCacheInterval,
                                      .SnapshotPath = cfg_.App.SnapshotPath,
                                      .MaxShrinkPercent = cfg_.App.MaxShrinkPercent,
                                      .ZoneMarkers = keys != nullptr,
                                      .StartFromSnapshot = cfg_.App.StartFromSnapshot,
                                      .SnapshotMaxAge = cfg_.App.SnapshotMaxAge,
                                      .LoadRowsPerSecond = cfg_.DB.LoadRowsPerSecond});
    if (!cache.ok()) return buildError("cache init failed", cache.error());
    cache_ = std::move(*cache);
    log::Info("record cache loaded");
    monitor_->CacheLoaded();
    // A cache taken from the snapshot means the database did not answer, or
    // was not asked yet: the check would only wait for it.
    if (!cache_->servingSnapshot() && !cache_->StartedFromSnapshot()) {
      warnMissingFoldIndexes(*db_);
    }
    // The queue held the changes made while the node was down only if it
    // was there: one made now held nothing, so what the snapshot misses is
    // unknown and only a full load brings it.
    if (cache_->StartedFromSnapshot() && events_->QueueWasNew()) {
      log::Warn(
          "event queue is new: the changes made since the snapshot are unknown, rebuild "
          "started",
          {log::Str("queue", cfg_.RabbitMQ.QueueName)});
      cache_->RebuildNow(/*force=*/false);
    }
    monitor_->OnRebuild([cache = cache_](bool force) { cache->RebuildNow(force); });
    monitor_->AddCollector(
        [cache = cache_, snapshots = !cfg_.App.SnapshotPath.empty()](monitor::Exposition& e) {
          WriteCacheMetrics(e, *cache, snapshots);
        });
    monitor_->AddStatus([cache = cache_](monitor::Status& s) { FillCacheStatus(s, *cache); });
    // Stop hooks run in reverse order: this one last, once nothing writes
    // events into the cache any more.
    lc_.Append(lifecycle::Hook{nullptr, [cache = cache_] {
                                 cache->Stop();
                                 // Every change acknowledged is in the cache by now:
                                 // the next start may serve this file.
                                 cache->WriteClosingSnapshot();
                                 return Error();
                               }});

    if (Error err = events_->Start(db_, cache_, event::HooksOf(cache_),
                                   [cache = cache_] { cache->RebuildNow(/*force=*/false); })) {
      return buildError(err.As<event::StartError>()->stage(), err.Unwrap());
    }
    log::Info("change events followed", {log::Str("queue", cfg_.RabbitMQ.QueueName)});
    lc_.Append(lifecycle::Hook{nullptr, [this] {
                                 events_->Stop();
                                 log::Info("change events stopped");
                                 return Error();
                               }});
    monitor_->AddCollector([this](monitor::Exposition& e) { WriteEventMetrics(e, *events_); });
    monitor_->AddStatus([this](monitor::Status& s) { FillEventStatus(s, *events_); });
    monitor_->AddCheck([this] { return events_->Stalled(kLoopStall); });

    auto balance = answer::loadbalance::New();
    std::shared_ptr<server::Handler> handler = answer::New(
        answer::WithCache(cache_), answer::WithLoadBalance(balance),
        answer::WithInterceptor(answer::interceptor::Interceptors(cfg_.Record, cache_)));
    if (keys) {
      // The signed path answers SOA questions at an apex itself, so its
      // pipeline runs only the disabled-site check in front of the cache.
      auto disabled = answer::interceptor::NewDisableSite(cache_);
      auto data = answer::New(answer::WithCache(cache_), answer::WithLoadBalance(balance),
                              answer::WithInterceptor({[disabled](answer::Context* ctx) {
                                return disabled->Intercept(ctx);
                              }}));
      signer_ = std::make_shared<dnssec::Signer>(dnssec::SignerOptions{
          .Full = handler,
          .Data = data,
          .Cache = cache_,
          .Generation = [cache = cache_] { return cache->Generation(); },
          .Keys = keys,
          .CacheBytes = static_cast<size_t>(cfg_.DNSSEC.CacheMB) << 20,
          .SOA = cfg_.Record.SOA,
      });
      handler = signer_;
      monitor_->AddCollector(
          [signer = signer_](monitor::Exposition& e) { WriteSignerMetrics(e, *signer); });
      log::Info("dnssec signing on", {log::Int("cacheMB", cfg_.DNSSEC.CacheMB)});
    }
    log::Info("answer pipeline ready");

    // Without a collector every batch would be encoded only to be dropped, so
    // no reporter is made: answered queries then cost no copy, no hand-over
    // and no encoding.
    if (cfg_.Report.Host.empty()) {
      log::Info("query reporter off: no collector configured");
    } else {
      reporter_ = report::New(report::notifier::NewBigDataNotifier(cfg_.Report),
                              report::queue::NewSimple());
      log::Info("query reporter started", {log::Str("collector", cfg_.Report.Host)});
      monitor_->AddCollector(
          [reporter = reporter_](monitor::Exposition& e) { WriteReportMetrics(e, *reporter); });
      monitor_->AddStatus(
          [reporter = reporter_](monitor::Status& s) { FillReportStatus(s, *reporter); });
      // Appended before the server's, so it runs after the listeners have
      // stopped: no new query comes in while what is held is sent.
      lc_.Append(lifecycle::Hook{nullptr, [reporter = reporter_] {
                                   stopReporter(*reporter);
                                   return Error();
                                 }});
    }

    server_ = server::New(lc_,
                          {.Addr = cfg_.App.Addr,
                           .LogLevel = cfg_.Log.Level,
                           .RateLimit = cfg_.RateLimit,
                           .UDPCPUs = cfg_.App.UDPCPUs,
                           .XDPInterface = cfg_.App.XDPInterface,
                           .XDPQueues = cfg_.App.XDPQueues,
                           .OnListening = [mon = monitor_.get()] { mon->Listening(); }},
                          handler, reporter_);
    monitor_->AddCollector([srv = server_](monitor::Exposition& e) { WriteQueryMetrics(e, *srv); });
    monitor_->AddStatus([srv = server_](monitor::Status& s) { FillQueryStatus(s, *srv); });
    monitor_->SampleAnswers([srv = server_] { return AnswerTotals(*srv); });
    if (!cfg_.App.XDPInterface.empty()) {
      monitor_->AddCollector(
          [srv = server_](monitor::Exposition& e) { WriteXDPMetrics(e, srv->XDPStats()); });
    }
    monitor_->AddCheck([srv = server_] { return srv->LoopProgress().Stalled(kLoopStall); });
    // Appended last, so it runs first at the stop: not ready any more.
    lc_.Append(lifecycle::Hook{nullptr, [mon = monitor_.get()] {
                                 mon->Stopping();
                                 return Error();
                               }});
    if (!confPath_.empty()) {
      reloader_ = std::make_unique<config::Reloader>(
          confPath_, cfg_,
          [db = db_, srv = server_, cache = cache_, signer = signer_](const config::Config& c) {
            log::Level level = log::Level::Info;
            (void)log::ParseLevel(c.Log.Level, &level);  // checked by the reload
            srv->SetLogLevel(level);
            db->SetLogLevel(c.DB.LogLevel);
            srv->SetRateLimit(c.RateLimit.ResponsesPerSecond, c.RateLimit.Slip);
            cache->SetMaxShrinkPercent(c.App.MaxShrinkPercent);
            cache->SetLoadRowsPerSecond(c.DB.LoadRowsPerSecond);
            reloadKeys(signer.get(), c.DNSSEC.KeyFiles);
          });
    }
    log::Info("node built", {log::Str("addr", cfg_.App.Addr)});
    return Error();
  }

  int Run() override {
    RunOptions opts;
    if (reloader_) opts.OnReload = [this] { (void)reloader_->Reload(); };
    return RunLifecycle(lc_, opts);
  }

 private:
  config::Config cfg_;
  const std::string confPath_;
  lifecycle::Lifecycle lc_;
  std::shared_ptr<db::DB> db_;
  std::shared_ptr<cache::Wrap> cache_;
  // Made before the cache (its queue is declared before the initial load)
  // but declared after it: its handler writes into the cache, so it goes
  // first.
  std::unique_ptr<event::Runner> events_;
  std::shared_ptr<report::Reporter> reporter_;
  std::shared_ptr<server::Server> server_;
  std::shared_ptr<dnssec::Signer> signer_;      // null when the node does not sign
  std::unique_ptr<config::Reloader> reloader_;  // null without a configuration file
  // Declared last: destroyed first, so no scrape reads a part being destroyed.
  std::unique_ptr<monitor::Monitor> monitor_;
};

}  // namespace

Result<std::unique_ptr<App>> New(config::Config cfg, std::string confPath) {
  // A peer that closes its end (a DNS client over TCP, the collector, the
  // broker, a database, or the reader of the process log) must cost one
  // failed write, not the process: writes to a closed socket or pipe then
  // fail with EPIPE instead of raising SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  log::Init(cfg.Log.Level);
  auto n = std::make_unique<node>(std::move(cfg), std::move(confPath));
  if (Error err = n->build()) return err;
  return std::unique_ptr<App>(std::move(n));
}

void WriteFatal(const Error& err) {
  const auto* b = err.As<BuildError>();
  if (b == nullptr) {
    log::Write(log::Level::Fatal, "build node failed", {log::Err(err)});
  } else if (b->plain()) {
    log::Plain(err.Unwrap().text());
  } else {
    log::Write(log::Level::Fatal, b->message(), {log::Err(err.Unwrap())});
  }
}

}  // namespace vantor::app
