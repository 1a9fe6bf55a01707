// The node's assembly: builds every component once, in dependency order, and
// runs the life-cycle.
//
// Order: process log, database handle, record cache (loaded before it
// returns), change-event consumer, answer pipeline (load balancer,
// interceptors), reporter (log sender, queue), query server. A component that
// cannot be built makes New return its error, before any listener is bound;
// main writes the fatal line (WriteFatal) and ends the process.
//
// Reload, on SIGHUP while serving: the file at the path given to New is read
// again (config/reload.h); the log level, the statement log's level, the rate
// limit and the shrink guard change at once, the cache and the listeners stay.
// POST /rebuild on the metrics listener starts a rebuild of the cache.
//
// Stop, on SIGINT or SIGTERM: the listeners stop taking queries and those in
// flight are answered (at most 2 s); the reporter sends what it holds (at most
// 5 s; "query reporter stopped" with the records sent and dropped); the event
// consumer stops (deliveries not acknowledged go back to the queue); the
// cache's refresher ends. Destroying the App then closes the database. The
// same stop, in the same order, follows a failure of the listeners while the
// node serves ("server run failed"), and Run then returns 1.
//
// Thread-safety: New and Run are called once, from the starting thread.
#pragma once

#include <memory>
#include <string>

#include "app/config/config.h"
#include "app/lifecycle/lifecycle.h"
#include "library/error/error.h"

namespace vantor::app {

class App {
 public:
  virtual ~App() = default;
  // Starts the node, serves until SIGINT or SIGTERM or until a part fails
  // while serving, stops it. Returns the process's exit status: 0, or 1 when
  // start or stop failed or a part failed.
  virtual int Run() = 0;
};

// Why the node could not be built: the fatal line's text ("cache init
// failed", ...) with the cause, or, for a database that cannot be opened, the
// cause's text alone as a plain standard-error line.
class BuildError : public ErrorNode {
 public:
  BuildError(std::string message, const Error& cause, bool plain)
      : ErrorNode(message + ", " + cause.text(), cause.node()),
        message_(std::move(message)),
        plain_(plain) {}
  const std::string& message() const { return message_; }
  bool plain() const { return plain_; }

 private:
  std::string message_;
  bool plain_;
};

// Sets up the process log from cfg.Log, then builds the node. `confPath` is
// the file cfg was loaded from, read again at each SIGHUP (empty: SIGHUP is
// ignored). Errors are BuildErrors.
Result<std::unique_ptr<App>> New(config::Config cfg, std::string confPath = "");

// Writes the line that reports a failed New: the fatal line with the cause
// under "error", or the cause's plain line.
void WriteFatal(const Error& err);

}  // namespace vantor::app
