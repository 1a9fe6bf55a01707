// Running the node's life-cycle: start hooks, wait for a termination signal,
// stop hooks.
//
// Thread-safety: called once, from the starting thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "app/lifecycle/lifecycle.h"

namespace vantor::app {

struct RunOptions {
  std::chrono::milliseconds StartTimeout{15000};  // all start hooks together
  std::chrono::milliseconds StopTimeout{15000};   // all stop hooks together
  // Blocks until the node is told to stop and returns the signal's name.
  std::function<std::string()> Wait;
};

// Blocks SIGINT and SIGTERM in the calling thread, so that every thread
// started afterwards inherits the mask and the signals are left for
// WaitForSignal. Call before any other thread exists.
void BlockStopSignals();

// Waits for SIGINT or SIGTERM (blocked by BlockStopSignals) and returns its
// name ("SIGINT" or "SIGTERM").
std::string WaitForSignal();

// Runs the start hooks in registration order within StartTimeout, waits, then
// runs the stop hooks in reverse order within StopTimeout. When a start hook
// fails or the time runs out, the stop hooks of the hooks already started run
// (reverse order) and the result is 1. Returns 0 when start and stop both
// succeeded, 1 otherwise. Each step is logged.
int RunLifecycle(const lifecycle::Lifecycle& lc, const RunOptions& opts);

}  // namespace vantor::app
