// The node's assembly: builds every component once, in dependency order, and
// runs the life-cycle.
//
// Order: process log, database handle, record cache (loaded before it
// returns), change-event consumer, answer pipeline (load balancer,
// interceptors), reporter (log sender, queue), query server. A component that
// cannot be built ends the process with its own fatal message, before any
// listener is bound.
//
// Thread-safety: New and Run are called once, from the starting thread.
#pragma once

#include <memory>

#include "app/config/config.h"
#include "app/lifecycle/lifecycle.h"

namespace vantor::app {

class App {
 public:
  virtual ~App() = default;
  // Starts the node, serves until SIGINT or SIGTERM, stops it. Returns the
  // process's exit status: 0, or 1 when start or stop failed.
  virtual int Run() = 0;
};

// Sets up the process log from cfg.Log, then builds the node.
std::unique_ptr<App> New(config::Config cfg);

}  // namespace vantor::app
