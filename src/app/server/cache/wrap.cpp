#include "app/server/cache/wrap.h"

#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <utility>

#include "app/server/cache/loader.h"
#include "app/server/cache/mapcache/mapcache.h"
#include "app/server/cache/snapshot.h"
#include "library/log/log.h"
#include "library/memory/memory.h"
#include "library/sys/atomic_file.h"
#include "library/sys/sys.h"
#include "library/text/duration.h"

namespace vantor::cache {
namespace {

int64_t unixMs(const clock::Clock& c) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(c.WallNow().time_since_epoch())
      .count();
}

int64_t unixSeconds(const clock::Clock& c) {
  return std::chrono::duration_cast<std::chrono::seconds>(c.WallNow().time_since_epoch()).count();
}

// The mark of a snapshot written at an orderly stop: a file beside it that
// holds the snapshot's write time and entry count.
std::string closedMarkPath(const std::string& snapshot) { return snapshot + ".closed"; }
std::string closedMark(int64_t writtenAt, size_t entries) {
  return std::to_string(writtenAt) + " " + std::to_string(entries) + "\n";
}

std::string readSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > 64 ? std::string() : text;
}

constexpr int kInitMaxRetries = 3;
constexpr auto kInitMaxElapsed = std::chrono::minutes(15);
// Longest ticker period the clock arithmetic can hold safely; longer
// intervals simply never tick within the life of a process.
constexpr auto kMaxPeriod = std::chrono::hours(24 * 365 * 100);

}  // namespace

bool mergeTicks(std::chrono::steady_clock::time_point* nextTick,
                std::chrono::steady_clock::time_point now,
                std::chrono::steady_clock::duration period) {
  if (*nextTick > now) return false;
  const auto missed = (now - *nextTick) / period + 1;
  *nextTick += missed * period;
  return true;
}

Wrap::Wrap(std::shared_ptr<db::DB> db, WrapConfig conf, WrapOptions opts)
    : db_(std::move(db)),
      reCacheInterval_(conf.ReCacheInterval),
      snapshotPath_(std::move(conf.SnapshotPath)),
      zoneMarkers_(conf.ZoneMarkers),
      startFromSnapshot_(conf.StartFromSnapshot),
      snapshotMaxAge_(conf.SnapshotMaxAge),
      opts_(std::move(opts)),
      clock_(*opts_.clock),
      cache_(mapcache::New()),
      maxShrinkPercent_(conf.MaxShrinkPercent),
      pacer_(clock_, conf.LoadRowsPerSecond) {
}  // empty until init: never a null cache to forward to

Wrap::~Wrap() { Stop(); }

Error Wrap::Del(std::string_view key) {
  MutexLock lock(writeMu_);
  if (keepWrites_) kept_.emplace_back(Write::Kind::kDel, key);
  Error err = cache_->Del(key);
  wrote();
  return err;
}

Error Wrap::Get(std::string_view key, Value* value, bool* found) {
  return cache_->Get(key, value, found);
}

Error Wrap::GetHashed(HashedKey key, Value* value, bool* found) {
  return cache_->GetHashed(key, value, found);
}

Error Wrap::VisitHashed(HashedKey key, VisitFn fn, bool* found) {
  return cache_->VisitHashed(key, fn, found);
}

Error Wrap::MSet(types::RecordKV kvs) {
  MutexLock lock(writeMu_);
  if (keepWrites_) kept_.emplace_back(Write::Kind::kMSet, std::string_view(), nullptr, kvs);
  Error err = cache_->MSet(std::move(kvs));
  wrote();
  return err;
}

Error Wrap::Set(std::string_view key, Value value) {
  MutexLock lock(writeMu_);
  if (keepWrites_) {
    kept_.emplace_back(Write::Kind::kSet, key, value);
  }
  Error err = cache_->Set(key, std::move(value));
  wrote();
  return err;
}

void Wrap::catchUp(mapcache::MapCache& loaded) {
  for (Write& w : kept_) {
    Error err;
    switch (w.kind) {
      case Write::Kind::kSet:
        err = loaded.Set(w.key, std::move(w.value));
        break;
      case Write::Kind::kDel:
        err = loaded.Del(w.key);
        break;
      case Write::Kind::kMSet:
        err = loaded.MSet(std::move(w.kvs));
        break;
    }
    // The same write succeeded on the cache in service, and a MapCache
    // write fails only on a malformed value: say so, go on with the rest.
    if (err) log::Error("catch up write after rebuild failed", {log::Err(err)});
  }
  kept_.clear();
}

bool Wrap::wouldShrink(size_t loaded, size_t served) const {
  const int64_t percent = maxShrinkPercent_.load();
  if (percent <= 0 || served == 0) return false;
  // loaded < served * (100 - percent) / 100, in integers.
  return static_cast<uint64_t>(loaded) * 100 <
         static_cast<uint64_t>(served) * static_cast<uint64_t>(100 - percent);
}

bool Wrap::sleepUntil(clock::Clock::TimePoint deadline) {
  MutexLock lock(stopMu_);
  return !clock_.WaitUntil(stopCv_, stopMu_, deadline,
                           [this]() REQUIRES(stopMu_) { return stop_; });
}

bool Wrap::stopping() {
  MutexLock lock(stopMu_);
  return stop_;
}

void Wrap::saveSnapshot() {
  if (snapshotPath_.empty()) return;
  MutexLock lock(snapshotMu_);
  if (snapshotWriter_.joinable()) snapshotWriter_.join();
  snapshotWriter_ = std::thread([this, c = cache_] {
    const int64_t now = unixSeconds(clock_);
    Error err = WriteSnapshot(snapshotPath_, *c, now, [this] { return stopping(); });
    if (err) {
      log::Error("write snapshot failed", {log::Str("path", snapshotPath_), log::Err(err)});
    } else {
      stats_.SnapshotUnix.store(now, std::memory_order_relaxed);
      log::Info("snapshot written", {log::Str("path", snapshotPath_)});
    }
    if (opts_.onSnapshotWritten) opts_.onSnapshotWritten(err);
  });
}

size_t Wrap::Entries() { return cache_->Size(); }

void Wrap::waitSnapshot() {
  MutexLock lock(snapshotMu_);
  if (snapshotWriter_.joinable()) snapshotWriter_.join();
}

Error Wrap::load(mapcache::MapCachePtr* loaded, backoff::Policy policy, int arena) {
  return backoff::Retry(
      [&]() -> Error {
        mapcache::MapCachePtr attempt = mapcache::New();
        Error err = opts_.load ? opts_.load(attempt)
                               : initCache(db_, attempt, arenas_[arena], zoneMarkers_,
                                           {&pacer_, &loadStats_, &clock_});
        if (err) {
          // What the failed attempt wrote is freed here, before the next one.
          attempt.reset();
          if (opts_.onAttemptFailed) opts_.onAttemptFailed(err);
          return err;
        }
        *loaded = std::move(attempt);
        return Error();
      },
      std::move(policy), clock_,
      [this](clock::Clock::TimePoint deadline) { return sleepUntil(deadline); });
}

bool Wrap::startFromSnapshot(std::string* whyNot) {
  // The mark holds only for the start right after the stop that wrote it:
  // from now on this process acknowledges changes the file does not hold.
  const std::string mark = readSmallFile(closedMarkPath(snapshotPath_));
  std::remove(closedMarkPath(snapshotPath_).c_str());
  if (!startFromSnapshot_) return false;
  auto snap = ReadSnapshot(snapshotPath_);
  if (!snap.ok()) {
    *whyNot = snap.error().text();
    return false;
  }
  const int64_t age = unixSeconds(clock_) - snap->writtenAt;
  if (mark != closedMark(snap->writtenAt, snap->cache->Size())) {
    *whyNot = "not written at an orderly stop (the changes acknowledged after it are unknown)";
    return false;
  }
  if (age > snapshotMaxAge_) {
    *whyNot = "older than App.SnapshotMaxAge (" + text::FormatSeconds(age) + ")";
    return false;
  }
  log::Info("started from snapshot: changes since come from the queue",
            {log::Str("path", snapshotPath_), log::Str("age", text::FormatSeconds(age)),
             log::Uint("entries", snap->cache->Size())});
  cache_->SwapContents(*snap->cache);
  wrote();
  snap->cache.reset();
  startedFromSnapshot_.store(true);
  stats_.SnapshotUnix.store(snap->writtenAt, std::memory_order_relaxed);
  return true;
}

void Wrap::WriteClosingSnapshot() {
  if (snapshotPath_.empty()) return;
  waitSnapshot();
  MutexLock lock(snapshotMu_);
  const int64_t now = unixSeconds(clock_);
  const size_t entries = cache_->Size();
  Error err = WriteSnapshot(snapshotPath_, *cache_, now);
  if (!err) {
    const std::string mark = closedMark(now, entries);
    const sys::ReplaceResult r = sys::ReplaceFile(closedMarkPath(snapshotPath_), {},
                                                  [&](int fd) { return sys::WriteAll(fd, mark); });
    if (!r.ok())
      err = Error::New("write " + closedMarkPath(snapshotPath_) + ": " + sys::ErrnoText(r.err));
  }
  if (err) {
    log::Error("write snapshot failed", {log::Str("path", snapshotPath_), log::Err(err)});
    return;
  }
  stats_.SnapshotUnix.store(now, std::memory_order_relaxed);
  log::Info("closing snapshot written",
            {log::Str("path", snapshotPath_), log::Uint("entries", entries)});
}

Error Wrap::init() {
  if (!snapshotPath_.empty()) {
    std::string whyNot;
    if (startFromSnapshot(&whyNot)) return Error();
    if (startFromSnapshot_) {
      log::Warn("snapshot start skipped: loading from the database",
                {log::Str("path", snapshotPath_), log::Str("reason", whyNot)});
    }
  }
  backoff::Policy policy = opts_.retry;
  policy.fullJitter = true;
  policy.maxRetries = kInitMaxRetries;
  policy.maxElapsedTime = kInitMaxElapsed;
  mapcache::MapCachePtr loaded;
  const int arena = nextArena();
  Error err = load(&loaded, std::move(policy), arena);
  if (!err) {
    cache_->SwapContents(*loaded);
    wrote();
    servedArena_ = arena;
    loaded.reset();  // what the cache held before: nothing, unless init runs again
    stats_.LastLoadUnixMs.store(unixMs(clock_), std::memory_order_relaxed);
    saveSnapshot();
  }
  // The loaders' maps and any failed attempt's cache are freed by now: their
  // pages go back to the system, so the resident size follows the cache.
  memory::ReleaseFreed();
  if (!err) return Error();
  if (!snapshotPath_.empty()) {
    auto snap = ReadSnapshot(snapshotPath_);
    if (!snap.ok()) {
      log::Error("read snapshot failed", {log::Str("path", snapshotPath_), log::Err(snap.error())});
    } else {
      const int64_t now = unixSeconds(clock_);
      log::Warn("serving from snapshot",
                {log::Str("path", snapshotPath_),
                 log::Str("age", text::FormatSeconds(now - snap->writtenAt)), log::Err(err)});
      cache_->SwapContents(*snap->cache);
      wrote();
      snap->cache.reset();
      servingSnapshot_.store(true);
      stats_.SnapshotUnix.store(snap->writtenAt, std::memory_order_relaxed);
      return Error();
    }
  }
  return Error::Wrap("cache init failed, ", err);
}

RebuildOutcome Wrap::reCache(bool force) {
  backoff::Policy policy = opts_.retry;
  policy.fullJitter = true;
  policy.maxRetries = -1;
  // Without periodic rebuilds a rebuild runs only when asked for: it retries
  // until it succeeds (or Stop), as no later tick would bring the change.
  policy.maxElapsedTime = std::chrono::seconds(reCacheInterval_);
  return rebuild(std::move(policy), force);
}

RebuildOutcome Wrap::rebuild(backoff::Policy policy, bool force) {
  MutexLock rebuild(rebuildMu_);
  if (db_) db_->PreferFirstHost();  // each rebuild tries the first database host again
  rebuilding_.store(true);
  {
    MutexLock lock(writeMu_);
    keepWrites_ = true;
  }

  const auto started = clock_.Now();
  mapcache::MapCachePtr loaded;
  const int arena = nextArena();
  Error err = load(&loaded, std::move(policy), arena);
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now() - started);
  stats_.LastRebuildNs.store(took.count(), std::memory_order_relaxed);

  RebuildOutcome outcome = RebuildOutcome::kSwapped;
  size_t loadedEntries = 0;
  size_t servedEntries = 0;
  if (err) {
    outcome = RebuildOutcome::kFailed;
  } else {
    loadedEntries = loaded->Size();
    servedEntries = cache_->Size();
    if (!force && wouldShrink(loadedEntries, servedEntries)) outcome = RebuildOutcome::kRefused;
  }
  if (outcome == RebuildOutcome::kSwapped) {
    // A snapshot still being written reads the cache in service: it ends
    // before the swap, so one file never holds entries of two loads.
    waitSnapshot();
    {
      MutexLock lock(writeMu_);
      catchUp(*loaded);
      cache_->SwapContents(*loaded);
      wrote();
      keepWrites_ = false;
    }
    servedArena_ = arena;
    rebuilding_.store(false);
    servingSnapshot_.store(false);
    startedFromSnapshot_.store(false);
    stats_.RebuildsSucceeded.fetch_add(1, std::memory_order_relaxed);
    stats_.LastLoadUnixMs.store(unixMs(clock_), std::memory_order_relaxed);
    saveSnapshot();
  } else {
    {
      MutexLock lock(writeMu_);
      keepWrites_ = false;
      kept_.clear();
    }
    rebuilding_.store(false);
    if (outcome == RebuildOutcome::kFailed) {
      // The cache in service stays: swapping in what the failed rebuild
      // holds would empty the node during a database outage.
      stats_.RebuildsFailed.fetch_add(1, std::memory_order_relaxed);
      log::Error("reCache failed", {log::Err(err)});
    } else {
      stats_.RebuildsRefused.fetch_add(1, std::memory_order_relaxed);
      log::Error("rebuild refused: would shrink",
                 {log::Uint("loaded", loadedEntries), log::Uint("served", servedEntries),
                  log::Int("max_shrink_percent", maxShrinkPercent_.load())});
    }
  }
  {
    RebuildRecord r{.EndedUnixMs = unixMs(clock_),
                    .Took = took,
                    .Outcome = outcome,
                    .Forced = force,
                    .Reason = {}};
    if (outcome == RebuildOutcome::kFailed) {
      r.Reason = err.text();
    } else if (outcome == RebuildOutcome::kRefused) {
      r.Reason = "would shrink: loaded " + std::to_string(loadedEntries) + " entries, " +
                 std::to_string(servedEntries) + " in service, max shrink " +
                 std::to_string(maxShrinkPercent_.load()) + "%";
    }
    MutexLock lock(lastMu_);
    last_ = std::move(r);
  }
  // The old entries, now in `loaded`, are freed here, outside every shard
  // lock, and their pages go back to the system.
  loaded.reset();
  memory::ReleaseFreed();
  if (opts_.onRebuilt) opts_.onRebuilt(outcome);
  return outcome;
}

RebuildRecord Wrap::LastRebuild() const {
  MutexLock lock(lastMu_);
  return last_;
}

void Wrap::startRefresher() {
  refresher_ = std::thread([this] { refresher(); });
}

void Wrap::RebuildSoon() {
  {
    MutexLock lock(stopMu_);
    rebuildSoon_ = true;
  }
  stopCv_.notify_all();
}

void Wrap::RebuildNow(bool force) {
  {
    MutexLock lock(stopMu_);
    rebuildSoon_ = true;
    forceNext_ = forceNext_ || force;
  }
  stopCv_.notify_all();
}

void Wrap::Stop() {
  {
    MutexLock lock(stopMu_);
    stop_ = true;
  }
  stopCv_.notify_all();
  pacer_.Stop();  // a paced load gives up at once
  if (refresher_.joinable()) refresher_.join();
  waitSnapshot();
}

void Wrap::refresher() {
  try {
    runRefresher();
  } catch (const std::exception& e) {
    log::Error("cache wrap recover panic", {log::Str("err", e.what())});
  } catch (...) {
    log::Error("cache wrap recover panic", {log::Str("err", "unknown exception")});
  }
}

bool Wrap::takeForce() {
  MutexLock lock(stopMu_);
  return std::exchange(forceNext_, false);
}

void Wrap::runRefresher() {
  if (servingSnapshot_.load()) {
    // Serving the snapshot: retry the database until one load succeeds,
    // whatever the interval; only Stop ends the retries. A load the shrink
    // guard refuses leaves the snapshot in service until the next interval
    // or a forced rebuild.
    backoff::Policy policy = opts_.retry;
    policy.fullJitter = true;
    policy.maxRetries = -1;
    policy.maxElapsedTime = std::chrono::nanoseconds(0);
    for (;;) {
      const RebuildOutcome outcome = rebuild(policy, takeForce());
      if (outcome == RebuildOutcome::kSwapped) {
        log::Info("database load replaced the snapshot");
        MutexLock lock(stopMu_);
        rebuildSoon_ = false;  // the load just done is as fresh as one asked for
        break;
      }
      if (outcome == RebuildOutcome::kRefused) break;
      if (stopping()) return;
    }
  }
  // A negative interval cannot come from the file (config::Load refuses it);
  // one set in code reads as 0 rather than as a period that never ends.
  const bool periodic = reCacheInterval_ > 0;
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::min<std::chrono::seconds>(std::chrono::seconds(periodic ? reCacheInterval_ : 1),
                                     kMaxPeriod));
  // Each tick falls one spread interval after the one before, the first
  // after a share of the interval. Ticks that fall due while a rebuild runs
  // are merged into one pending tick, which starts the next rebuild at
  // once; rebuilds never overlap. Without periodic rebuilds only requests
  // (RebuildSoon, RebuildNow) start one.
  const auto first = spreadWait(period, /*first=*/true);
  auto nextTick = clock_.Now() + first;
  if (periodic) {
    const int jitter = opts_.spread ? static_cast<int>(kRebuildJitter * 100) : 0;
    log::Info(
        "start reCache",
        {log::Str("interval", text::FormatSeconds(reCacheInterval_)),
         log::Str("jitter", std::to_string(jitter) + "%"),
         log::Str("first", text::FormatDuration(
                               std::chrono::duration_cast<std::chrono::milliseconds>(first)))});
  } else {
    log::Info("reCache interval is 0, skip reCache");
  }
  // Started from the snapshot without periodic rebuilds: the one load from
  // the database that brings the node up to date runs now.
  bool pending = !periodic && startedFromSnapshot_.load();
  for (;;) {
    bool early = false;
    bool force = false;
    {
      MutexLock lock(stopMu_);
      const auto asked = [this]() REQUIRES(stopMu_) { return stop_ || rebuildSoon_; };
      if (pending) {
        if (stop_) return;
      } else if (!periodic) {
        stopCv_.wait(stopMu_, asked);
        if (stop_) return;
        early = true;
      } else if (clock_.WaitUntil(stopCv_, stopMu_, nextTick, asked)) {
        if (stop_) return;
        early = true;
      }
      rebuildSoon_ = false;
      force = std::exchange(forceNext_, false);
    }
    if (early) {
      log::Info("reCache started early");
    } else if (!pending) {
      nextTick += spreadWait(period, /*first=*/false);
    }
    reCache(force);
    pending = periodic && mergeTicks(&nextTick, clock_.Now(), period);
  }
}

std::chrono::steady_clock::duration Wrap::spreadWait(std::chrono::steady_clock::duration period,
                                                     bool first) {
  if (!opts_.spread) return period;
  double r;
  if (opts_.random) {
    r = opts_.random();
  } else {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    r = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  }
  const double factor = first ? r : 1 - kRebuildJitter + 2 * kRebuildJitter * r;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(period * factor);
}

Result<WrapPtr> NewWrap(std::shared_ptr<db::DB> db, WrapConfig conf, WrapOptions opts) {
  const bool start = opts.startRefresher;
  auto w = std::make_shared<Wrap>(std::move(db), std::move(conf), std::move(opts));
  if (Error err = w->init()) return err;
  if (start) w->startRefresher();
  return w;
}

}  // namespace vantor::cache
