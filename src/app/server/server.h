// The query server: turns each request the listeners receive into a parsed
// message, has the answer pipeline fill it, sends the reply, writes the access
// line (debug level only) and hands the answered message to the reporter.
//
// `New` registers the server's start hook (creates "./runtime", then runs the
// listeners on their own thread; a run that fails is reported to the
// life-cycle, which stops the node) and stop hook (`Stop`) with the node's
// life-cycle.
//
// Thread-safety: `Serve` is called from every listener thread at once; the
// handler and reporter must be thread-safe. `Run`, `Shutdown` and the hooks
// are called from the starting thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/config/config.h"
#include "app/engine/engine.h"
#include "app/engine/ratelimit.h"
#include "app/engine/xdp/xdp.h"
#include "app/lifecycle/lifecycle.h"
#include "app/monitor/querystats.h"
#include "app/server/interfaces.h"
#include "library/error/error.h"
#include "library/log/log.h"
#include "library/sync/mutex.h"

namespace vantor::server {

// What the server is built with: its configuration keys and the hook the
// node runs once it listens.
struct Options {
  std::string Addr{};  // App.Addr: the address both listeners bind
  // Log.Level (info when it names no level, with "parse log level failed");
  // at debug every answered query writes its access line. SetLogLevel
  // changes it later.
  std::string LogLevel{};
  // RateLimit: the UDP response rate limit; SetRateLimit changes it later.
  config::RateLimit RateLimit{};
  std::vector<int> UDPCPUs{};  // App.UDPCPUs: the CPUs the UDP workers are pinned to
  std::string XDPInterface{};  // App.XDPInterface: the AF_XDP listener's interface; empty: off
  int64_t XDPQueues = 0;       // App.XDPQueues: its queues; 0: every one
  // Called once both listeners are bound, before the loops start.
  std::function<void()> OnListening{};
};

class Server : public engine::Handler {
 public:
  Server(Options opts, std::shared_ptr<server::Handler> handler,
         std::shared_ptr<server::Reporter> reporter);
  // Fires the stop signal and waits for the listener thread started by Start.
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on Options::Addr and serves until Shutdown. Returns the set-up
  // error of a listener ("addr is empty", "listen udp failed: ...", ...),
  // otherwise nothing once the listeners have ended.
  Error Run();
  // Serves one request. Requires: the context's request bytes stay valid
  // until it returns; they are not kept afterwards.
  //
  // The reply is the query changed in place. Before the handler runs, a query
  // is refused, with its header, its question section and its OPT record
  // (when it has one of version 0) and nothing else, when:
  //   - it does not parse, has no question, or came in a datagram larger than
  //     the receive buffer: FORMERR, and warn "serve unpack failed" (rate
  //     limited);
  //   - it has more than one question, or more than one OPT record: FORMERR;
  //   - its OPT record is of an EDNS version above 0: BADVERS, with an OPT
  //     record of ours (version 0) in place of the query's;
  //   - its opcode is not QUERY: NOTIMP;
  //   - its class is not IN: REFUSED.
  // The response code bits of the query are cleared first. A query over the
  // rate limit (Slip) gets the same empty reply with no error, which the
  // writer sends truncated. Only a handled query whose reply went out as
  // filled (Outcome::Sent) writes the access line and is reported.
  void Serve(engine::Context& ctx) override;
  // Fires the stop signal; the listener loops end promptly.
  void Shutdown();
  // Shutdown, then waits at most `limit` for the queries in flight to be
  // answered and the listeners to end. False when they had not ended by then
  // (the destructor still waits for them).
  bool Stop(std::chrono::milliseconds limit);

  // The start hook: creates "./runtime" (0755, with parents; error "create
  // runtime dir failed: ..."), then runs Run on its own thread. A Run error
  // there is logged ("server run failed" with the error) and handed to
  // `onRunFailed` on that thread (may be empty).
  Error Start(std::function<void(const Error&)> onRunFailed);

  // What the listeners and the answer path counted, for metrics.
  const monitor::QueryStats& Queries() const { return queries_; }
  const engine::Counters& EdgeCounters() const { return counters_; }
  const engine::Progress& LoopProgress() const { return progress_; }
  const engine::xdp::Stats& XDPStats() const { return xdpStats_; }

  // The UDP response rate limit (RateLimit.ResponsesPerSecond and .Slip),
  // changed while the listeners run; 0 turns it off.
  void SetRateLimit(int64_t perSecond, int64_t slip) { limiter_.Set(perSecond, slip); }
  // The level that decides the access line, changed while serving.
  void SetLogLevel(log::Level level) { logLevel_.store(level, std::memory_order_relaxed); }
  log::Level LogLevel() const { return logLevel_.load(std::memory_order_relaxed); }

 private:
  void accessLog(const engine::Context& ctx, const dnsmessage::Message& m) const;
  // Parses, checks and answers one request. Returns true when the query was
  // handled and its reply went out as filled; `*rcode` is the response code
  // that went out (BADVERS 16), -1 when no reply did.
  bool serve(engine::Context& ctx, dnsmessage::Message& m, int* rcode);

  const std::string addr_;
  std::atomic<log::Level> logLevel_;
  std::shared_ptr<server::Handler> handler_;
  std::shared_ptr<server::Reporter> reporter_;  // may be null
  monitor::QueryStats queries_;
  engine::RateLimiter limiter_;  // listener_.Limiter
  engine::Counters counters_;
  engine::Progress progress_;
  engine::xdp::Stats xdpStats_;
  engine::Options listener_;  // the listeners' settings: engine defaults but for the above
  std::stop_source stop_;
  std::thread run_;
  Mutex runMu_;
  CondVar runCv_;
  bool runEnded_ GUARDED_BY(runMu_) = false;
};

// Makes the server and registers its start and stop hooks with `lc`; a run
// that fails after the start is reported with lc.Fail, so `lc` must outlive
// the server. `reporter` may be null: nothing is reported then.
std::shared_ptr<Server> New(lifecycle::Lifecycle& lc, Options opts,
                            std::shared_ptr<server::Handler> handler,
                            std::shared_ptr<server::Reporter> reporter);

}  // namespace vantor::server
