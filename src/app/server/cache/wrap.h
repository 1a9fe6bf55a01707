// Wrap: the cache every component is given (its Reader side to the answer
// pipeline, its Writer side to the event handler). It loads every record set
// and disabled-site marker from the database before the node serves, then
// rebuilds the whole cache every ReCacheInterval seconds into a fresh MapCache
// and swaps it in.
//
// Lifecycle: NewWrap performs the initial load (at most 4 attempts; when all
// fail it returns "cache init failed, ..." unless a snapshot is served) and
// starts the refresher thread; Stop (or the destructor) ends it. A rebuild retries until the
// interval has elapsed; one that fails for good logs "reCache failed" and keeps the cache in
// service. Every attempt, of the initial load or of a rebuild, loads into a new cache of its own,
// dropped when the attempt fails, so nothing a failed attempt wrote is ever served. Rebuilds never
// overlap.
//
// Thread-safety: Get, VisitHashed, Set, Del and MSet may run on any number of
// threads.
// They go straight to the one MapCache in service, which never changes: a
// loaded cache goes into service by exchanging its entries with
// the served one shard by shard (MapCache::SwapContents), so queries take
// only the lock of the shard they read. During an exchange a reader finds
// each shard either as it was or as loaded; the shards are exchanged within
// microseconds, and the several lookups of one question could always fall
// on both sides of a swap.
//
// Snapshot: with App.SnapshotPath set, every cache loaded from the database
// (initial load or rebuild) is written to that file on a background thread.
// When the initial load fails for good and the file holds a valid snapshot,
// the node serves it ("serving from snapshot") and the refresher retries the
// database without a time limit until one load succeeds and is swapped in,
// then rebuilds on its interval as usual.
//
// Change events and rebuilds: writes (Set, Del, MSet) go to the cache in
// service at once. While a rebuild loads, each write is also kept, in the
// order the writes were made; right before the swap the kept writes are
// applied to the loaded cache under the same lock the writes take, so no
// write falls between that catch-up and the swap. When reCache returns, the
// cache in service holds the rebuild's load and every write made before, in
// order. The lock is held only for the cache work, never while a write's
// caller reads the database, so a stalled event never holds up a swap.
//
// Shrink guard: a rebuild whose entries number fewer than (100 - percent) %
// of those in service (App.MaxShrinkPercent; 0 turns it off) is not put into
// service and does not touch the snapshot ("rebuild refused: would shrink");
// the next interval tries again, and RebuildNow(true) skips the guard once.
// A cache that serves nothing is never guarded.
//
// Pace: every load from the database, the initial one and each rebuild,
// reads at most DB.LoadRowsPerSecond rows a second, its three loaders
// together (LoadPacer; SetLoadRowsPerSecond changes the limit at run time, 0
// reads unpaced). Stop cuts a paced load short: it fails with "load stopped"
// and the cache in service stays.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/config/config.h"
#include "app/server/cache/cache.h"
#include "app/server/cache/loader.h"
#include "app/server/cache/mapcache/mapcache.h"
#include "common/backoff/backoff.h"
#include "common/db/db.h"
#include "library/clock/clock.h"
#include "library/error/error.h"
#include "library/memory/memory.h"
#include "library/sync/mutex.h"

namespace vantor::cache {

// What one rebuild did: put into service, failed to load, or refused by the
// shrink guard.
enum class RebuildOutcome { kSwapped, kFailed, kRefused };

// The configuration the wrapper runs with (the node fills it from the keys
// of the same names).
struct WrapConfig {
  int64_t ReCacheInterval = 0;  // seconds between rebuilds; 0: only when asked
  std::string SnapshotPath{};   // App.SnapshotPath; empty: no snapshot
  // App.MaxShrinkPercent, the shrink guard's start value (SetMaxShrinkPercent
  // changes it later).
  int64_t MaxShrinkPercent = config::kDefaultMaxShrinkPercent;
  // Every load writes a zone marker per site and link domain (a signing
  // node finds its zone apexes by them).
  bool ZoneMarkers = false;
  // App.StartFromSnapshot and App.SnapshotMaxAge (seconds): serve a
  // snapshot written at an orderly stop, younger than the age, at start
  // instead of loading from the database first.
  bool StartFromSnapshot = false;
  int64_t SnapshotMaxAge = config::kDefaultSnapshotMaxAge;
  // DB.LoadRowsPerSecond, the loads' pace to start with (0: unpaced;
  // SetLoadRowsPerSecond changes it later).
  int64_t LoadRowsPerSecond = 0;
};

// The spread of the rebuild schedule: each wait is the interval times a
// factor drawn from [1 - kRebuildJitter, 1 + kRebuildJitter], the first a
// share of it drawn from [0, 1], so nodes started together do not read the
// database together.
inline constexpr double kRebuildJitter = 0.2;

// Settings for tests; production uses the defaults.
struct WrapOptions {
  // false: no refresher thread; tests call reCache() themselves.
  bool startRefresher = true;
  // Base of both retry schedules (intervals, random source); the initial
  // load adds 3 retries and 15 minutes, a rebuild the interval.
  backoff::Policy retry;
  // The time of the rebuild ticks, the retry waits and their schedule, and
  // the load stamps. Borrowed: it must outlive the Wrap.
  clock::Clock* clock = &clock::Real();
  // One load attempt into a fresh cache; empty: initCache over the database.
  std::function<Error(WriterPtr target)> load;
  // Called after every failed load attempt with its error.
  std::function<void(const Error&)> onAttemptFailed;
  // Called on the rebuilding thread at the end of every rebuild with what it
  // did (after the swap, the catch-up included).
  std::function<void(RebuildOutcome)> onRebuilt;
  // Called on the writer thread after each snapshot write with its result.
  std::function<void(const Error&)> onSnapshotWritten;
  // false: rebuilds fall on a fixed grid of the interval from the start (the
  // spread off), for tests about the grid.
  bool spread = true;
  // The source of chance of the spread, uniform in [0, 1); empty: a seeded
  // generator.
  std::function<double()> random;
};

// What the wrapper did, for metrics. Relaxed atomics, read with load().
struct WrapStats {
  std::atomic<uint64_t> RebuildsSucceeded{0};
  std::atomic<uint64_t> RebuildsFailed{0};
  std::atomic<uint64_t> RebuildsRefused{0};  // loaded, but would have shrunk the data too far
  std::atomic<int64_t> LastRebuildNs{0};     // duration of the latest rebuild, retries included
  std::atomic<int64_t> LastLoadUnixMs{0};    // end of the latest successful database load
  std::atomic<int64_t> SnapshotUnix{0};      // stamp of the latest snapshot written or served
};

// The latest rebuild as the status page shows it; Ended 0: none yet.
struct RebuildRecord {
  int64_t EndedUnixMs = 0;
  std::chrono::nanoseconds Took{0};  // retries included
  RebuildOutcome Outcome = RebuildOutcome::kSwapped;
  bool Forced = false;  // asked to skip the shrink guard
  // Why it was not served: the load's error, or the shrink guard's figures.
  std::string Reason;
};

class Wrap : public Reader, public Writer {
 public:
  Wrap(std::shared_ptr<db::DB> db, WrapConfig conf, WrapOptions opts);
  // Stops the refresher (see Stop).
  ~Wrap() override;

  Error Del(std::string_view key) override EXCLUDES(writeMu_);
  Error Get(std::string_view key, Value* value, bool* found) override;
  Error GetHashed(HashedKey key, Value* value, bool* found) override;
  // The cache in service's VisitHashed: fn runs under its shard's read lock.
  Error VisitHashed(HashedKey key, VisitFn fn, bool* found) override;
  Error MSet(types::RecordKV kvs) override EXCLUDES(writeMu_);
  Error Set(std::string_view key, Value value) override EXCLUDES(writeMu_);

  // True from the start of a rebuild until its swap (or its failure).
  bool Rebuilding() const { return rebuilding_.load(); }

  // The initial load into a fresh cache, with its retries.
  // Error: "cache init failed, " + the last attempt's error.
  Error init();
  // One rebuild and swap, on the calling thread (the refresher's work; tests
  // call it directly). Waits for a rebuild already running to finish. With
  // `force` the shrink guard is skipped.
  RebuildOutcome reCache(bool force = false) EXCLUDES(rebuildMu_, writeMu_, lastMu_);
  // Starts the next rebuild now instead of at its tick (one that is running
  // finishes first; requests meanwhile merge into one), also without
  // periodic rebuilds. A change the node could not apply reaches the cache
  // that way.
  void RebuildSoon() EXCLUDES(stopMu_);
  // Starts a rebuild now, also without periodic rebuilds; with `force` that
  // rebuild skips the shrink guard. Requests while one runs merge into one.
  void RebuildNow(bool force) EXCLUDES(stopMu_);
  // The shrink guard's percentage (App.MaxShrinkPercent), changed at run time.
  void SetMaxShrinkPercent(int64_t percent) { maxShrinkPercent_.store(percent); }
  // The rows a load reads per second (DB.LoadRowsPerSecond), changed at run
  // time; the load that runs takes it up at its next page.
  void SetLoadRowsPerSecond(int64_t rows) { pacer_.SetLimit(rows); }
  // Changes with every write to the cache in service and every swap, after
  // the change is in place (a release store): a reader that saw this value
  // before reading the cache, and sees it again, read nothing older than
  // what it had read.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  // Whether loads write zone markers (WrapConfig::ZoneMarkers).
  bool ZoneMarkers() const { return zoneMarkers_; }
  // Starts the refresher thread (NewWrap does this).
  void startRefresher();
  const WrapStats& Stats() const { return stats_; }
  // The latest rebuild (any thread).
  RebuildRecord LastRebuild() const EXCLUDES(lastMu_);
  // The rows the load that runs (or the latest) has read, per table.
  const LoadStats& Loading() const { return loadStats_; }
  // The number of entries (record sets and site markers) in the cache in
  // service.
  size_t Entries();
  // True while the cache in service came from the snapshot because the
  // database did not answer at start.
  bool servingSnapshot() const { return servingSnapshot_.load(); }
  // True when the node started from the snapshot on purpose
  // (WrapConfig::StartFromSnapshot), until its first rebuild.
  bool StartedFromSnapshot() const { return startedFromSnapshot_.load(); }
  // Writes the cache in service to the snapshot, now, on this thread, and
  // marks the file as written at an orderly stop, which a start from the
  // snapshot requires: every change acknowledged to the broker is in it.
  // Call after the event handler and the refresher have stopped. Nothing to
  // do without App.SnapshotPath.
  void WriteClosingSnapshot() EXCLUDES(snapshotMu_);
  // Waits for a snapshot write in progress (tests).
  void waitSnapshot() EXCLUDES(snapshotMu_);
  // Ends the refresher thread and waits for it; a rebuild that is retrying
  // or paced gives up at once, and no load runs afterwards. Idempotent.
  void Stop() EXCLUDES(stopMu_, snapshotMu_);

 private:
  void refresher();
  void runRefresher();
  // Waits until `deadline` on the clock unless Stop is called; false when
  // stopped.
  bool sleepUntil(clock::Clock::TimePoint deadline) EXCLUDES(stopMu_);
  // Loads every record set with retries. Each attempt fills a new cache, so
  // nothing a failed attempt wrote survives; the one that succeeds is stored
  // in `loaded`.
  Error load(mapcache::MapCachePtr* loaded, backoff::Policy policy, int arena);
  // The arena the next load allocates from: the one not in service.
  int nextArena() const { return servedArena_ == 0 ? 1 : 0; }
  // One rebuild and swap with the given retry schedule.
  RebuildOutcome rebuild(backoff::Policy policy, bool force)
      EXCLUDES(rebuildMu_, writeMu_, lastMu_);
  // A write made while a rebuild loads, kept to be made again on the loaded
  // cache right before the swap.
  struct Write {
    enum class Kind : uint8_t { kSet, kDel, kMSet };
    Write(Kind k, std::string_view key, Value value = nullptr, types::RecordKV kvs = {})
        : kind(k), key(key), value(std::move(value)), kvs(std::move(kvs)) {}
    Kind kind;
    std::string key;      // kSet, kDel
    Value value;          // kSet
    types::RecordKV kvs;  // kMSet
  };
  // Makes the kept writes on `loaded`, in order, and forgets them.
  void catchUp(mapcache::MapCache& loaded) REQUIRES(writeMu_);
  // True when `loaded` would shrink the cache in service past the guard.
  bool wouldShrink(size_t loaded, size_t served) const;
  // Starts writing the cache in service to the snapshot file (after the
  // previous write ends).
  void saveSnapshot() EXCLUDES(snapshotMu_);
  bool stopping() EXCLUDES(stopMu_);
  // Reads and clears the request to skip the shrink guard once.
  bool takeForce() EXCLUDES(stopMu_);
  // Puts the snapshot in service when it may be started from; says why not
  // otherwise (logged by init). Removes the orderly-stop mark either way.
  bool startFromSnapshot(std::string* whyNot);
  // The next wait of the rebuild schedule: the interval spread, or its first
  // share.
  std::chrono::steady_clock::duration spreadWait(std::chrono::steady_clock::duration period,
                                                 bool first);

  std::shared_ptr<db::DB> db_;
  const int64_t reCacheInterval_;   // seconds
  const std::string snapshotPath_;  // empty: no snapshot
  const bool zoneMarkers_;
  const bool startFromSnapshot_;
  const int64_t snapshotMaxAge_;
  const WrapOptions opts_;
  clock::Clock& clock_;

  // The cache in service: always this object, whose contents each
  // successful load replaces.
  const mapcache::MapCachePtr cache_;

  // Each load allocates from one of two arenas, the one the cache in service
  // was not loaded into, so that a load freed after its replacement leaves
  // its pages empty and they go back to the system (memory::Arena). Used by
  // init and by rebuilds, which never run at once. servedArena_: the arena
  // of the load in service; -1 for none (nothing loaded, or the snapshot).
  memory::Arena arenas_[2] = {memory::Arena::New(), memory::Arena::New()};
  int servedArena_ = -1;

  Mutex rebuildMu_;  // one rebuild at a time
  std::atomic<bool> rebuilding_{false};

  // Every write and the swap take it: a write is either kept for the
  // rebuild's catch-up or made on the cache already swapped in.
  Mutex writeMu_;
  bool keepWrites_ GUARDED_BY(writeMu_) = false;  // a rebuild is loading
  std::vector<Write> kept_ GUARDED_BY(writeMu_);

  Mutex stopMu_;
  CondVar stopCv_;
  bool stop_ GUARDED_BY(stopMu_) = false;
  bool rebuildSoon_ GUARDED_BY(stopMu_) = false;
  std::thread refresher_;

  WrapStats stats_;
  mutable Mutex lastMu_;  // written once per rebuild
  RebuildRecord last_ GUARDED_BY(lastMu_);
  std::atomic<bool> servingSnapshot_{false};
  std::atomic<bool> startedFromSnapshot_{false};
  std::atomic<uint64_t> generation_{0};
  void wrote() { generation_.fetch_add(1, std::memory_order_release); }
  std::atomic<int64_t> maxShrinkPercent_;
  LoadPacer pacer_;  // shared by the loaders of every load; stopped by Stop
  LoadStats loadStats_;
  bool forceNext_ GUARDED_BY(stopMu_) = false;  // the next rebuild skips the shrink guard
  Mutex snapshotMu_;
  std::thread snapshotWriter_ GUARDED_BY(snapshotMu_);
};

using WrapPtr = std::shared_ptr<Wrap>;

// Makes the wrapper, runs the initial load (or takes the snapshot) and starts
// the refresher. Requires: conf.ReCacheInterval >= 0, as config::Load
// ensures (a negative one turns periodic rebuilds off, as 0 does). Error: the
// initial load's, "cache init failed, " + cause.
Result<WrapPtr> NewWrap(std::shared_ptr<db::DB> db, WrapConfig conf, WrapOptions opts = {});

// After a rebuild that ended at `now`: ticks of the grid *nextTick + k*period
// that fell due meanwhile merge into one pending tick (returns true) and
// *nextTick moves to the first tick after now; otherwise returns false.
bool mergeTicks(std::chrono::steady_clock::time_point* nextTick,
                std::chrono::steady_clock::time_point now,
                std::chrono::steady_clock::duration period);

}  // namespace vantor::cache
