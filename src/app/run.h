// Running the node's life-cycle: start hooks, wait for a termination signal,
// stop hooks.
//
// Thread-safety: called once, from the starting thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "app/lifecycle/lifecycle.h"
#include "library/clock/clock.h"

namespace vantor::app {

struct RunOptions {
  std::chrono::milliseconds StartTimeout{15000};  // all start hooks together
  std::chrono::milliseconds StopTimeout{15000};   // all stop hooks together
  // Blocks until the node is told to stop and returns the signal's name
  // (tests). A failure reported to the life-cycle meanwhile does not end it;
  // it is acted on once Wait returns.
  std::function<std::string()> Wait;
  // Run for each SIGHUP while the node serves (WaitForSignal); empty: SIGHUP
  // is ignored.
  std::function<void()> OnReload;
  // The clock of the two time limits. Borrowed: it must outlive the run.
  clock::Clock* Clock = &clock::Real();
};

// Makes SIGINT and SIGTERM wake WaitForSignal instead of ending the process.
// Until it is called, either signal ends the process at once (so Ctrl-C
// works during a long initial load).
void CatchStopSignals();

// Makes SIGHUP ask for a reload instead of ending the process (its default
// action). Called first thing by main: a SIGHUP that arrives while the node
// is still being built is kept, and its reload runs once the node serves.
void CatchReloadSignal();

// Waits for SIGINT or SIGTERM (after CatchStopSignals) and returns its name
// ("SIGINT" or "SIGTERM"), or the empty text when a component of the
// life-cycle RunLifecycle runs reported a failure (Lifecycle::Fail). A SIGHUP
// received meanwhile (after CatchReloadSignal) is ignored.
std::string WaitForSignal();
// WaitForSignal that runs `onReload` on the calling thread for each SIGHUP.
std::string WaitForSignalWithReload(const std::function<void()>& onReload);

// Runs the start hooks in registration order within StartTimeout, waits, then
// runs the stop hooks in reverse order within StopTimeout. When a start hook
// fails or the time runs out, the stop hooks of the hooks already started run
// (reverse order) and the result is 1. The wait ends at SIGINT or SIGTERM, or
// at the first failure a component reports (lc.Fail, from any thread, also
// during the start); after a failure every stop hook runs as after a signal
// and the result is 1. Returns 0 when start and stop both succeeded and
// nothing failed, 1 otherwise. Each step is logged. Without opts.Wait the stop
// signals are caught (CatchStopSignals) before the first start hook runs and
// waited for with WaitForSignal, which runs opts.OnReload for each SIGHUP.
int RunLifecycle(lifecycle::Lifecycle& lc, const RunOptions& opts);

}  // namespace vantor::app
