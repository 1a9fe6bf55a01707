#include "app/run.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "library/log/log.h"
#include "library/sync/mutex.h"

namespace vantor::app {
namespace {

// What a batch of hooks reached, shared with the thread that runs them so
// that a hook stuck past the deadline cannot touch freed memory.
struct Progress {
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  size_t finished GUARDED_BY(mu) = 0;  // hooks that returned
  Error err GUARDED_BY(mu);
};

// Runs `count` hooks, `hook(i)` for i = 0..count-1, on a helper thread and
// waits at most `timeout` on `clock`. Stops at the first error. Returns the error (a
// timeout is an error too) and, in `finished`, how many hooks returned
// successfully.
Error runHooks(size_t count, const std::function<Error(size_t)>& hook, clock::Clock& clock,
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
      MutexLock lock(p->mu);
      if (err) {
        p->err = err;
        break;
      }
      p->finished = i + 1;
    }
    MutexLock lock(p->mu);
    p->done = true;
    p->cv.notify_all();
  });
  MutexLock lock(p->mu);
  bool inTime = clock.WaitUntil(p->cv, p->mu, clock.Now() + timeout,
                                [&]() REQUIRES(p->mu) { return p->done; });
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

// The hooks as the runner's threads use them: a thread left behind with a
// stuck hook keeps its own reference, so it never reads the caller's
// Lifecycle once RunLifecycle has returned.
using HookList = std::shared_ptr<const std::vector<lifecycle::Hook>>;

Error stopHooks(const HookList& hooks, size_t started, clock::Clock& clock,
                std::chrono::milliseconds timeout) {
  size_t finished = 0;
  // Every stop hook runs even when an earlier one failed; the first error is kept.
  auto firstErr = std::make_shared<Error>();
  auto mu = std::make_shared<Mutex>();
  Error err = runHooks(
      started,
      [hooks, started, firstErr, mu](size_t i) -> Error {
        const lifecycle::Hook& h = (*hooks)[started - 1 - i];
        if (!h.OnStop) return {};
        Error e = h.OnStop();
        if (e) {
          log::Error("stop hook failed", {log::Err(e)});
          MutexLock lock(*mu);
          if (!*firstErr) *firstErr = e;
        }
        return {};
      },
      clock, timeout, "stop", &finished);
  if (err) return err;
  MutexLock lock(*mu);
  return *firstErr;
}

}  // namespace

namespace {

// The handler only writes the signal number into a pipe (async-signal-safe);
// WaitForSignal reads it on the starting thread. Signals that arrive before
// anyone reads (a SIGHUP during the initial load) wait in the pipe. A
// component's failure is written there too, as kFailed, so one wait sees
// both.
int g_signalPipe[2] = {-1, -1};
constexpr unsigned char kFailed = 0;  // no signal has the number 0

extern "C" void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &b, 1);
  errno = saved;
}

// Ends WaitForSignal from a component's thread.
void wakeOnFailure() {
  const unsigned char b = kFailed;
  [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &b, 1);
}

// Routes `sig` into the pipe, which is made on first use.
void catchSignal(int sig) {
  if (g_signalPipe[0] < 0 && ::pipe2(g_signalPipe, O_CLOEXEC) != 0) {
    log::Error("create signal pipe failed", {log::Str("error", std::strerror(errno))});
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(sig, &sa, nullptr);
}

}  // namespace

void CatchStopSignals() {
  catchSignal(SIGINT);
  catchSignal(SIGTERM);
}

void CatchReloadSignal() { catchSignal(SIGHUP); }

std::string WaitForSignal() { return WaitForSignalWithReload({}); }

std::string WaitForSignalWithReload(const std::function<void()>& onReload) {
  unsigned char b = 0;
  for (;;) {
    ssize_t n = ::read(g_signalPipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    // The pipe cannot fail once made; should it, stop as if told to.
    if (n != 1) return "SIGTERM";
    if (b != SIGHUP) break;
    if (onReload) {
      log::Info("received signal, reloading", {log::Str("signal", "SIGHUP")});
      onReload();
    }
  }
  if (b == kFailed) return "";
  return b == SIGINT ? "SIGINT" : "SIGTERM";
}

namespace {

int runLifecycle(const lifecycle::Lifecycle& lc, const RunOptions& opts) {
  const HookList hooks = std::make_shared<const std::vector<lifecycle::Hook>>(lc.Hooks());
  log::Info("starting", {log::Int("hooks", static_cast<int64_t>(hooks->size()))});
  size_t started = 0;
  Error err = runHooks(
      hooks->size(),
      [hooks](size_t i) {
        const lifecycle::Hook& h = (*hooks)[i];
        return h.OnStart ? h.OnStart() : Error();
      },
      *opts.Clock, opts.StartTimeout, "start", &started);
  if (err) {
    log::Error("start failed", {log::Err(err)});
    if (started > 0) {
      if (Error stopErr = stopHooks(hooks, started, *opts.Clock, opts.StopTimeout)) {
        log::Error("stop failed", {log::Err(stopErr)});
      }
    }
    return 1;
  }
  log::Info("started");

  std::string sig = opts.Wait ? opts.Wait() : WaitForSignalWithReload(opts.OnReload);
  const Error failed = lc.Failure();
  if (failed) {
    log::Info("stopping after a failure", {log::Err(failed)});
  } else {
    log::Info("received signal, stopping", {log::Str("signal", sig)});
  }

  if (Error stopErr = stopHooks(hooks, hooks->size(), *opts.Clock, opts.StopTimeout)) {
    log::Error("stop failed", {log::Err(stopErr)});
    return 1;
  }
  log::Info("stopped");
  return failed ? 1 : 0;
}

}  // namespace

int RunLifecycle(lifecycle::Lifecycle& lc, const RunOptions& opts) {
  if (!opts.Wait) {
    CatchStopSignals();
    lc.OnFail(wakeOnFailure);
  }
  const int status = runLifecycle(lc, opts);
  // A failure reported from now on has no wait left to end.
  lc.OnFail({});
  return status;
}

}  // namespace vantor::app
