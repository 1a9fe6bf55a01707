// The bounded buffer between the threads that log and standard output, and
// the log thread that empties it.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "library/log/internal.h"
#include "library/log/log.h"
#include "library/sync/mutex.h"
#include "library/sys/sys.h"

namespace vantor::log {
namespace internal {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How often the log thread looks for seconds that ended with suppressed lines,
// while some are outstanding.
constexpr std::chrono::milliseconds kCheckEvery{250};

std::atomic<uint64_t> g_dropped{0};

// One buffer and its log thread. A sink is never destroyed: other threads may
// still log while the process exits, and the log thread runs until then.
struct Sink {
  Mutex mu;
  CondVar wake;     // log thread: data queued, or a check wanted
  CondVar written;  // Flush: a batch has been written
  // Lines waiting for the log thread, at most kBufferBytes.
  std::string pending GUARDED_BY(mu);
  uint64_t queued GUARDED_BY(mu) = 0;   // bytes ever appended to pending
  uint64_t done GUARDED_BY(mu) = 0;     // bytes of those written (or given up on after an error)
  uint64_t dropped GUARDED_BY(mu) = 0;  // lines dropped since the last "log lines dropped" line
  bool started GUARDED_BY(mu) = false;  // the log thread was started (or could not be)
  // No log thread (after fork, or none could start): callers write.
  bool direct GUARDED_BY(mu) = false;
  // Limited counted a line: check the seconds periodically.
  bool checkWanted GUARDED_BY(mu) = false;
  // Owned by the log thread: the lines being written.
  std::string writing;
};

std::atomic<Sink*> g_sink{nullptr};
// Set in a child made by fork(): its sinks write on the calling thread.
std::atomic<bool> g_forked{false};
// The parent's sink in such a child, kept only so that it is not a leak.
std::atomic<Sink*> g_parentSink{nullptr};

// The log thread: swaps the pending lines out and writes them outside the
// lock, so producers only ever wait for another producer's append.
void run(Sink* s) {
  std::string& batch = s->writing;
  std::string notice;
  bool checking = false;
  SteadyClock::time_point nextCheck;
  MutexLock lock(s->mu);
  for (;;) {
    if (s->pending.empty() && !s->checkWanted) {
      if (checking) {
        s->wake.wait_until(s->mu, nextCheck);
      } else {
        s->wake.wait(s->mu);
      }
    }
    if (s->checkWanted) {
      s->checkWanted = false;
      if (!checking) nextCheck = SteadyClock::now() + kCheckEvery;
      checking = true;
    }
    if (checking && SteadyClock::now() >= nextCheck) {
      lock.unlock();
      checking = checkSuppressed();
      nextCheck = SteadyClock::now() + kCheckEvery;
      lock.lock();
      continue;
    }
    if (s->pending.empty()) continue;

    batch.swap(s->pending);  // pending takes the emptied buffer and keeps its capacity
    uint64_t dropped = std::exchange(s->dropped, 0);
    lock.unlock();
    (void)sys::WriteAll(STDOUT_FILENO, batch);
    if (dropped != 0) {
      // Right where the gap is: the drops happened while this batch waited.
      notice.clear();
      appendLine(notice, Level::Warn, "log lines dropped", {Uint("dropped", dropped)});
      (void)sys::WriteAll(STDOUT_FILENO, notice);
    }
    size_t n = batch.size();
    batch.clear();
    lock.lock();
    s->done += n;
    s->written.notify_all();
  }
}

// Starts the log thread with every signal blocked, so that signals meant for
// the process are handled elsewhere and a vanished reader gives EPIPE.
void startLocked(Sink* s) REQUIRES(s->mu) {
  s->started = true;
  if (g_forked.load(std::memory_order_relaxed)) {
    s->direct = true;
    return;
  }
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    // Runs until the process ends; its sink is never destroyed.
    std::thread(run, s).detach();
  } catch (const std::system_error&) {
    s->direct = true;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void beforeFork() { limitedBeforeFork(); }
void afterForkInParent() { limitedAfterForkInParent(); }
// The child has no log thread and must not write what its parent queued (the
// parent does): it leaves the parent's sink behind and makes its own on first
// use. It starts no thread: a child of a threaded process should not (the
// thread sanitizer refuses it), and such a child lives briefly (a death test)
// or calls exec().
void afterForkInChild() {
  g_forked.store(true, std::memory_order_relaxed);
  g_parentSink.store(g_sink.exchange(nullptr, std::memory_order_relaxed),
                     std::memory_order_relaxed);
  limitedAfterForkInChild();
}

void flushAtExit() { Flush(kExitFlushLimit); }

Sink* sink() {
  Sink* s = g_sink.load(std::memory_order_acquire);
  if (s != nullptr) return s;
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
    std::atexit(flushAtExit);
  });
  auto* fresh = new Sink;
  if (g_sink.compare_exchange_strong(s, fresh, std::memory_order_acq_rel)) return fresh;
  delete fresh;
  return s;
}

}  // namespace

void start() {
  Sink* s = sink();
  MutexLock lock(s->mu);
  if (!s->started) startLocked(s);
}

bool enqueue(std::string_view data) {
  Sink* s = sink();
  MutexLock lock(s->mu);
  if (!s->started) startLocked(s);
  if (s->direct) {
    (void)sys::WriteAll(STDOUT_FILENO, data);
    return true;
  }
  if (s->pending.size() + data.size() > kBufferBytes) {
    ++s->dropped;
    g_dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // The log thread waits only while pending is empty.
  bool wake = s->pending.empty();
  s->pending.append(data);
  s->queued += data.size();
  lock.unlock();
  if (wake) s->wake.notify_one();
  return true;
}

void wakeForSuppressed() {
  Sink* s = sink();
  {
    MutexLock lock(s->mu);
    if (!s->started) startLocked(s);
    s->checkWanted = true;
  }
  s->wake.notify_one();
}

}  // namespace internal

bool Flush(std::chrono::milliseconds limit) {
  internal::Sink* s = internal::sink();
  internal::reportSuppressed();
  MutexLock lock(s->mu);
  uint64_t target = s->queued;
  return s->written.wait_for(s->mu, limit, [&]() REQUIRES(s->mu) { return s->done >= target; });
}

uint64_t DroppedLines() { return internal::g_dropped.load(std::memory_order_relaxed); }

}  // namespace vantor::log
