// The node's window for operators: Prometheus metrics, health and readiness
// over HTTP, and the systemd notification protocol.
//
// HTTP (only when an address is given, e.g. App.MetricsAddr 127.0.0.1:9153),
// served by libmicrohttpd on its own thread; GET or HEAD:
//   /metrics  the text exposition format 0.0.4: every registered collector's
//             families, then the process_* metrics and vantor_build_info;
//   /healthz  200 while every registered liveness check passes (the listener
//             loops and the event consumer keep passing), else 503; JSON body
//             {"status": "ok"|"failing", "reasons": [...]};
//   /readyz   503 until the cache holds its first load (or the snapshot) and
//             both listeners are up, 200 while serving, 503 again once the
//             orderly stop has begun; JSON body {"ready": bool, "reasons": [...]}.
//   /status.json  200, the node's status for an operator (status.h): build,
//             uptime, readiness and health, answers per second by response
//             code over the last kHistoryPoints samples, and what each
//             registered status part adds;
//   /         the status page: one self-contained HTML page whose script
//             fetches /status.json every few seconds; read-only.
// and POST only:
//   /rebuild  starts a rebuild of the record cache now (the function given to
//             OnRebuild); ?force=1 makes that rebuild skip the shrink guard.
//             202 {"rebuild": "requested", "force": bool}; 405 (Allow: POST)
//             for other methods; 403 for a client not on a loopback address,
//             since the listener may face a network and a rebuild reads the
//             whole database, and 403 for a request with an Origin header
//             (a browser's: any page open on this host could post to a
//             loopback address); 503 until the cache exists (during the initial
//             load) and once the orderly stop has begun; 400 for a force value
//             other than 0, 1, true or false. Each request is logged.
//
// systemd (when the process was started with NOTIFY_SOCKET; otherwise all of
// this does nothing): READY=1 when the node becomes ready, STOPPING=1 at the
// stop, and, when the unit sets WatchdogSec, WATCHDOG=1 every half period
// while every liveness check passes.
//
// With an HTTP listener a sampler thread reads the answer totals (the
// function given to SampleAnswers) every kHistoryInterval into the history
// /status.json shows.
//
// Thread-safety: every method may be called from any thread; collectors and
// checks run on the HTTP thread or the watchdog thread, status parts on the
// HTTP thread and the answer totals on the sampler thread, and must be safe
// there.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/monitor/exposition.h"
#include "app/monitor/history.h"
#include "app/monitor/status.h"
#include "library/error/error.h"
#include "library/sync/mutex.h"

struct MHD_Daemon;
struct sockaddr;

namespace vantor::monitor {

// The build_info labels.
struct BuildInfo {
  std::string version;
  std::string commit;
};

// The answer history of /status.json: one point every kHistoryInterval,
// kHistoryPoints of them (15 minutes).
inline constexpr std::chrono::seconds kHistoryInterval{5};
inline constexpr size_t kHistoryPoints = 180;

class Monitor {
 public:
  using Collector = std::function<void(Exposition&)>;
  // Empty when the part is making progress, else the reason it is not.
  using Check = std::function<std::string()>;
  // Fills a part's sections of the status; runs on the HTTP thread.
  using StatusPart = std::function<void(Status&)>;

  // Starts the HTTP listener on `addr` ("host:port"; empty: none) and the
  // watchdog when systemd asks for one. Error: "metrics listen failed: ...".
  static Result<std::unique_ptr<Monitor>> Start(const std::string& addr, BuildInfo build);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  void AddCollector(Collector c);
  void AddCheck(Check c);
  void AddStatus(StatusPart p);
  // The cumulative answers per response code, read now (the baseline) and
  // then every kHistoryInterval on the sampler thread; it must be cheap and
  // safe there.
  void SampleAnswers(std::function<AnswerHistory::Totals()> fn) EXCLUDES(mu_);
  // What POST /rebuild runs, with its force flag; until it is given,
  // /rebuild answers 503.
  void OnRebuild(std::function<void(bool force)> fn) EXCLUDES(mu_);

  // Readiness steps. The node is ready once both have happened and the stop
  // has not begun; READY=1 goes to systemd then.
  void CacheLoaded();
  void Listening();
  // The orderly stop began: not ready any more; STOPPING=1 goes to systemd.
  void Stopping();

  bool Ready() const;
  // The bound "host:port" of the HTTP listener; empty without one.
  std::string Addr() const { return boundAddr_; }
  // What GET on `path` answers: the status and the body (also for tests).
  int Handle(const std::string& path, std::string* body, std::string* contentType) const;
  // The figures of /status.json, now.
  Status CurrentStatus() const EXCLUDES(mu_);
  // One sample of the answer totals into the history (the sampler's work;
  // tests call it directly).
  void sampleAnswers() EXCLUDES(mu_);
  // What POST /rebuild from `peer` answers; `force` is the query's force
  // value (null when absent); `fromPage`: the request had an Origin header.
  int HandleRebuild(const sockaddr* peer, const char* force, std::string* body,
                    bool fromPage = false) EXCLUDES(mu_);

 private:
  Monitor(BuildInfo build);
  std::vector<std::string> failingChecks() const EXCLUDES(mu_);
  std::vector<std::string> notReady() const EXCLUDES(mu_);
  std::string metrics() const;
  void becameReady() EXCLUDES(mu_);
  void watchdog(uint64_t periodUs);
  void sampler();

  const BuildInfo build_;
  const std::chrono::steady_clock::time_point started_;
  const int64_t startUnixMs_;
  AnswerHistory history_{kHistoryPoints};
  MHD_Daemon* daemon_ = nullptr;
  std::string boundAddr_;

  mutable Mutex mu_;
  std::vector<Collector> collectors_ GUARDED_BY(mu_);
  std::vector<Check> checks_ GUARDED_BY(mu_);
  bool loaded_ GUARDED_BY(mu_) = false;
  bool listening_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool notifiedReady_ GUARDED_BY(mu_) = false;
  std::function<void(bool)> rebuild_ GUARDED_BY(mu_);
  std::vector<StatusPart> statusParts_ GUARDED_BY(mu_);
  std::function<AnswerHistory::Totals()> answers_ GUARDED_BY(mu_);

  // The watchdog's and the sampler's stop.
  Mutex wdMu_;
  CondVar wdCv_;
  bool wdStop_ GUARDED_BY(wdMu_) = false;
  std::thread watchdog_;
  std::thread sampler_;
};

// Whether `addr` is a loopback address: 127.0.0.0/8, ::1, or an IPv4-mapped
// ::ffff:127.x.y.z. Null and other families are not.
bool IsLoopback(const sockaddr* addr);

// The process_* metrics of the standard client libraries: CPU seconds,
// resident and virtual memory, open and maximum file descriptors, start time.
void ProcessMetrics(Exposition& e);

}  // namespace vantor::monitor
