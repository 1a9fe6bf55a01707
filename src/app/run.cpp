#include "app/run.h"

#include <signal.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "library/log/log.h"

namespace vantor::app {
namespace {

// What a batch of hooks reached, shared with the thread that runs them so
// that a hook stuck past the deadline cannot touch freed memory.
struct Progress {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  size_t finished = 0;  // hooks that returned
  Error err;
};

// Runs `count` hooks, `hook(i)` for i = 0..count-1, on a helper thread and
// waits at most `timeout`. Stops at the first error. Returns the error (a
// timeout is an error too) and, in `finished`, how many hooks returned
// successfully.
Error runHooks(size_t count, const std::function<Error(size_t)>& hook,
               std::chrono::milliseconds timeout, std::string_view what, size_t* finished) {
  auto p = std::make_shared<Progress>();
  std::thread worker([p, count, hook] {
    for (size_t i = 0; i < count; ++i) {
      Error err;
      try {
        err = hook(i);
      } catch (const std::exception& e) {
        err = Error::New(std::string("hook threw: ") + e.what());
      }
      std::lock_guard<std::mutex> lock(p->mu);
      if (err) {
        p->err = err;
        break;
      }
      p->finished = i + 1;
    }
    std::lock_guard<std::mutex> lock(p->mu);
    p->done = true;
    p->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(p->mu);
  bool inTime = p->cv.wait_for(lock, timeout, [&] { return p->done; });
  *finished = p->finished;
  if (!inTime) {
    // The hook is stuck; the process is about to end, so leave its thread.
    worker.detach();
    return Error::New(std::string(what) + " hooks did not finish within " +
                      std::to_string(timeout.count()) + " ms");
  }
  Error err = p->err;
  lock.unlock();
  worker.join();
  return err;
}

Error stopHooks(const std::vector<lifecycle::Hook>& hooks, size_t started,
                std::chrono::milliseconds timeout) {
  size_t finished = 0;
  // Every stop hook runs even when an earlier one failed; the first error is kept.
  auto firstErr = std::make_shared<Error>();
  auto mu = std::make_shared<std::mutex>();
  Error err = runHooks(
      started,
      [&hooks, started, firstErr, mu](size_t i) -> Error {
        const lifecycle::Hook& h = hooks[started - 1 - i];
        if (!h.OnStop) return {};
        Error e = h.OnStop();
        if (e) {
          log::Error("stop hook failed", {log::Err(e)});
          std::lock_guard<std::mutex> lock(*mu);
          if (!*firstErr) *firstErr = e;
        }
        return {};
      },
      timeout, "stop", &finished);
  if (err) return err;
  std::lock_guard<std::mutex> lock(*mu);
  return *firstErr;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string WaitForSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig == SIGINT ? "SIGINT" : "SIGTERM";
}

int RunLifecycle(const lifecycle::Lifecycle& lc, const RunOptions& opts) {
  const std::vector<lifecycle::Hook>& hooks = lc.Hooks();
  log::Info("starting", {log::Int("hooks", static_cast<int64_t>(hooks.size()))});
  size_t started = 0;
  Error err = runHooks(
      hooks.size(), [&hooks](size_t i) { return hooks[i].OnStart ? hooks[i].OnStart() : Error(); },
      opts.StartTimeout, "start", &started);
  if (err) {
    log::Error("start failed", {log::Err(err)});
    if (started > 0) {
      if (Error stopErr = stopHooks(hooks, started, opts.StopTimeout)) {
        log::Error("stop failed", {log::Err(stopErr)});
      }
    }
    return 1;
  }
  log::Info("started");

  std::string sig = opts.Wait ? opts.Wait() : WaitForSignal();
  log::Info("received signal, stopping", {log::Str("signal", sig)});

  if (Error stopErr = stopHooks(hooks, hooks.size(), opts.StopTimeout)) {
    log::Error("stop failed", {log::Err(stopErr)});
    return 1;
  }
  log::Info("stopped");
  return 0;
}

}  // namespace vantor::app
