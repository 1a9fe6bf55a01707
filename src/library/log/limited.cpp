// Lines limited to a few per second per text.
//
// A small fixed table, one slot per text, looked up by the text's hash with
// linear probing. Slots are claimed once and never freed, so a lookup needs
// no lock. A slot's second and the lines written in it share one atomic word,
// so exactly one thread (a caller, or the log thread's check) sees each second
// end and reports the lines counted in it. Every member is a constant-
// initialised atomic and the table is never destroyed: callers and the flush
// at exit may use it while the process ends.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "library/clock/clock.h"
#include "library/hash/fnv.h"
#include "library/log/internal.h"
#include "library/log/log.h"
#include "library/sync/mutex.h"

namespace vantor::log {
namespace internal {
namespace {

constexpr size_t kSlots = 64;
constexpr uint64_t kPerSecond = 10;
constexpr int kCountBits = 16;
constexpr uint64_t kCountMask = (uint64_t{1} << kCountBits) - 1;

struct Slot {
  enum : int { kFree, kClaiming, kReady };
  std::atomic<int> claim{kFree};
  const std::string* key = nullptr;  // written once, before claim becomes kReady
  // (second << kCountBits) | lines written in that second.
  std::atomic<uint64_t> state{0};
  std::atomic<uint64_t> suppressed{0};  // lines counted and not written, not reported yet
  std::atomic<int8_t> level{0};         // level of the suppressed lines
};

constinit std::array<Slot, kSlots> g_slots;
constinit std::atomic<const clock::Clock*> g_clock{nullptr};
// Some count may be outstanding; the log thread was asked to check.
constinit std::atomic<bool> g_outstanding{false};
// Serialises reports, so that Flush waits for a check the log thread runs.
Mutex g_reportMu;

uint64_t currentSecond() {
  const clock::Clock* c = g_clock.load(std::memory_order_acquire);
  auto t = c != nullptr ? c->Now() : std::chrono::steady_clock::now();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// The slot of `msg`, claimed on first use; nullptr when the table is full.
Slot* slotOf(std::string_view msg) {
  uint64_t h = hash::FNV1a_64(msg);
  for (size_t i = 0; i < kSlots; ++i) {
    Slot& s = g_slots[(h + i) % kSlots];
    int c = s.claim.load(std::memory_order_acquire);
    if (c == Slot::kFree) {
      if (s.claim.compare_exchange_strong(c, Slot::kClaiming, std::memory_order_acq_rel)) {
        s.key = new std::string(msg);
        s.claim.store(Slot::kReady, std::memory_order_release);
        return &s;
      }
    }
    while (c == Slot::kClaiming) {
      std::this_thread::yield();
      c = s.claim.load(std::memory_order_acquire);
    }
    if (*s.key == msg) return &s;
  }
  return nullptr;
}

// Writes the line for the lines of `s` counted in a second that has ended.
// Called by whoever moved the slot to a new second.
void reportSlot(Slot& s) {
  uint64_t n = s.suppressed.exchange(0);
  if (n == 0) return;
  auto level = std::max(Level::Warn, static_cast<Level>(s.level.load(std::memory_order_relaxed)));
  if (!Enabled(level)) return;
  writeLine(level, "log lines suppressed", {Str("msg", *s.key), Uint("suppressed", n)});
}

}  // namespace

bool reportSuppressed() {
  MutexLock lock(g_reportMu);
  uint64_t second = currentSecond();
  bool remain = false;
  for (Slot& s : g_slots) {
    if (s.claim.load(std::memory_order_acquire) != Slot::kReady) continue;
    if (s.suppressed.load() == 0) continue;
    uint64_t st = s.state.load(std::memory_order_relaxed);
    bool moved = false;
    while (!moved && (st >> kCountBits) != second) {
      moved = s.state.compare_exchange_weak(st, second << kCountBits, std::memory_order_acq_rel,
                                            std::memory_order_relaxed);
    }
    if (moved) {
      reportSlot(s);
    } else {
      remain = true;  // its second is still running
    }
  }
  return remain;
}

bool checkSuppressed() {
  g_outstanding.store(false);
  if (!reportSuppressed()) return false;
  g_outstanding.store(true);
  return true;
}

// The fork handlers hold the report lock across fork(), so that the child
// never inherits it held by a thread it does not have.
void limitedBeforeFork() NO_THREAD_SAFETY_ANALYSIS { g_reportMu.lock(); }
void limitedAfterForkInParent() NO_THREAD_SAFETY_ANALYSIS { g_reportMu.unlock(); }
// The parent reports its own counts; a claim cut short by the fork is undone.
void limitedAfterForkInChild() NO_THREAD_SAFETY_ANALYSIS {
  g_reportMu.unlock();
  g_outstanding.store(false);
  for (Slot& s : g_slots) {
    s.suppressed.store(0);
    int c = Slot::kClaiming;
    s.claim.compare_exchange_strong(c, Slot::kFree);
  }
}

}  // namespace internal

bool Limited(Level level, std::string_view msg, std::initializer_list<Field> fields) {
  using internal::kCountBits;
  if (!Enabled(level)) return false;
  internal::Slot* s = internal::slotOf(msg);
  if (s == nullptr) {
    internal::writeLine(level, msg, fields);
    return true;
  }
  uint64_t second = internal::currentSecond();
  uint64_t st = s->state.load(std::memory_order_relaxed);
  for (;;) {
    bool sameSecond = (st >> kCountBits) == second;
    if (sameSecond && (st & internal::kCountMask) >= internal::kPerSecond) {
      if (s->level.load(std::memory_order_relaxed) != static_cast<int8_t>(level)) {
        s->level.store(static_cast<int8_t>(level), std::memory_order_relaxed);
      }
      s->suppressed.fetch_add(1);
      if (!internal::g_outstanding.load() && !internal::g_outstanding.exchange(true)) {
        internal::wakeForSuppressed();
      }
      return false;
    }
    uint64_t next = sameSecond ? st + 1 : (second << kCountBits) | 1;
    if (s->state.compare_exchange_weak(st, next, std::memory_order_acq_rel,
                                       std::memory_order_relaxed)) {
      if (!sameSecond) internal::reportSlot(*s);
      break;
    }
  }
  Write(level, msg, fields);
  return true;
}

void SetClockForTest(const clock::Clock* clock) {
  internal::g_clock.store(clock, std::memory_order_release);
}

}  // namespace vantor::log
