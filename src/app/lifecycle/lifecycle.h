// The node's start and stop hooks.
//
// Components that need to act when the node starts serving or stops (the query
// server) register one `Hook` each while they are being built. The runner calls
// every `OnStart` in registration order, then, on SIGINT or SIGTERM, every
// `OnStop` in reverse order. A hook returns an empty Error on success; a failed
// start hook stops the start and the process ends with status 1.
//
// Thread-safety: hooks are appended and run on the starting thread only.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "library/error/error.h"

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

 private:
  std::vector<Hook> hooks_;
};

}  // namespace vantor::lifecycle
