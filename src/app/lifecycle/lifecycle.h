// The node's start and stop hooks.
//
// Components that need to act when the node starts serving or stops (the query
// server) register one `Hook` each while they are being built. The runner calls
// every `OnStart` in registration order, then, on SIGINT or SIGTERM, every
// `OnStop` in reverse order. A hook returns an empty Error on success; a failed
// start hook stops the start and the process ends with status 1.
//
// A component whose work fails after its start hook has returned (the query
// server's listeners, on their own thread) reports it with `Fail`: the runner
// then stops the node as for a stop signal, through every stop hook in the
// same order, and the process ends with status 1. No component ends the
// process itself.
//
// Thread-safety: hooks are appended and run on the starting thread only;
// `Fail` and `Failure` may be called from any thread at any time.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "library/error/error.h"
#include "library/sync/mutex.h"

namespace vantor::lifecycle {

struct Hook {
  std::function<Error()> OnStart;  // may be empty: nothing to do on start
  std::function<Error()> OnStop;   // may be empty: nothing to do on stop
};

class Lifecycle {
 public:
  void Append(Hook hook) { hooks_.push_back(std::move(hook)); }

  // The hooks in registration order.
  const std::vector<Hook>& Hooks() const { return hooks_; }
  size_t size() const { return hooks_.size(); }

  // Reports that the node cannot go on serving because of `err` (not empty).
  // The first failure is kept and wakes the runner; later ones are dropped
  // (the component logs each failure itself).
  void Fail(const Error& err) {
    std::function<void()> wake;
    {
      MutexLock lock(mu_);
      if (failure_) return;
      failure_ = err;
      wake = wake_;
    }
    if (wake) wake();
  }
  // The failure reported first, or an empty Error.
  Error Failure() const {
    MutexLock lock(mu_);
    return failure_;
  }
  // For the runner: `wake` runs once, on the failing thread, at the first
  // Fail (at once when a failure is already kept); empty: nothing runs.
  void OnFail(std::function<void()> wake) {
    std::function<void()> now;
    {
      MutexLock lock(mu_);
      wake_ = std::move(wake);
      if (failure_) now = wake_;
    }
    if (now) now();
  }

 private:
  std::vector<Hook> hooks_;
  mutable Mutex mu_;
  Error failure_ GUARDED_BY(mu_);
  std::function<void()> wake_ GUARDED_BY(mu_);
};

}  // namespace vantor::lifecycle
