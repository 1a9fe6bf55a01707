// Event: applies one change event to the in-memory cache between two full
// rebuilds.
//
// An event never carries record data: it names a record set (type, name,
// domain, data source) or a site (its domain). The handler rereads the
// current rows of that record set from the database (its type, name and
// domain in any letter case, as keys fold them; rows it cannot read are left
// out and reported) and overwrites the whole set in the cache, or deletes the
// key when no row is left; site events set or remove the site's disabled
// marker.
//
// Rebuilds: an event applied while the cache is being rebuilt lands in the
// cache that is about to be replaced. When the handler is given the rebuild
// hooks of the refreshing cache, such an event is applied again (reread from
// the database) on the handler's replay thread right after the swap, so the
// rebuilt cache does not lose it.
//
// Thread-safety: Consume runs on the consumer's single delivery thread; the
// replay thread applies replays under the same lock, so two applications of
// events never overlap. The cache is safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/config/config.h"
#include "app/monitor/histogram.h"
#include "app/server/cache/cache.h"
#include "app/server/dao/dao.h"
#include "app/server/pb/eventmsg/msg.pb.h"
#include "common/db/db.h"
#include "library/error/error.h"
#include "library/sync/mutex.h"

namespace vantor::cache {
class Wrap;
}

namespace vantor::event {

// Returned by Handle for a command outside 1-4; recognised by identity.
extern const Error ErrUnknownEventCmd;

// What the handler needs of a cache that is rebuilt from time to time. The
// first two empty: no rebuilds to follow.
struct RebuildHooks {
  std::function<bool()> rebuilding{};                   // true from a rebuild's start to its swap
  std::function<void(std::function<void()>)> onSwap{};  // registers fn to run after each swap
  // Asks for the next rebuild to start now: called when an event (or its
  // replay) could not be applied, so the change reaches the cache anyway.
  std::function<void()> rebuildSoon{};
};

// What the handler did with the events it was given, for metrics.
struct EventStats {
  std::atomic<uint64_t> Applied{0};    // written to the cache (unknown commands included)
  std::atomic<uint64_t> Failed{0};     // still failing after the retries: back to the queue
  std::atomic<uint64_t> Malformed{0};  // can never be applied: acknowledged and dropped
  std::atomic<uint64_t> Unknown{0};    // a command this node does not know: acknowledged
  std::atomic<uint64_t> Parked{0};     // failed too often: acknowledged, left to a rebuild
  // Time Consume took, retries included.
  monitor::DurationHistogram<12> Apply{
      {0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5, 30, 120}};
};

// True for the error of an event that no retry or redelivery can apply: a
// body that does not decode, an unknown data source.
bool IsMalformed(const Error& err);

// The back-off between attempts of Consume: 500 ms initial, x1.5, +-50 %,
// at most 60 s, 15 minutes elapsed, 3 retries.
struct RetrySettings {
  int maxRetries = 3;
  // Sleeps for the wait; returns false to give up (shutdown). Empty: a real
  // sleep that Stop interrupts.
  std::function<bool(std::chrono::nanoseconds)> sleep;
};

class Event {
 public:
  Event(std::unique_ptr<dao::DNSRecordOriginDao> origin,
        std::unique_ptr<dao::DNSRecordLinkDao> link, cache::CachePtr cache, RebuildHooks hooks = {},
        RetrySettings retry = {});
  // Stops the replay thread.
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Decodes one message body and applies it with retries: up to 4 attempts;
  // ErrUnknownEventCmd counts as success. Errors: "unmarshal event failed, "
  // + the decoder's error (no retry), or the last attempt's error unchanged.
  // A failure that is not IsMalformed asks for an early rebuild.
  Error Consume(std::string_view body);
  const EventStats& Stats() const { return stats_; }
  // Gives up on an event that failed too often: it is acknowledged by the
  // caller; here it is counted, its body logged and a rebuild asked for, so
  // the full read brings the change in.
  void Park(std::string_view body, const Error& last);
  // One attempt at applying a decoded event, dispatching on its command.
  Error Handle(const ::eventmsg::Event& ev);
  // Ends the replay thread; pending replays are dropped. Idempotent.
  void Stop();

 private:
  Error set(const ::eventmsg::Record* record);
  Error del(const ::eventmsg::Record* record);
  Error setOrigin(const ::eventmsg::Record& record);
  Error setLink(const ::eventmsg::Record& record);
  Error delOrigin(const ::eventmsg::Record& record);
  Error delLink(const ::eventmsg::Record& record);
  Result<std::vector<model::DNSRecordOrigin>> getOriginRecords(const ::eventmsg::Record& record);
  Result<std::vector<model::DNSRecordLink>> getLinkRecords(const ::eventmsg::Record& record);
  Error disableSite(const std::string& domain);
  Error enableSite(const std::string& domain);
  static cache::types::RecordKV toRecordKvs(const std::vector<model::DNSRecordOrigin>& rows);
  static cache::types::RecordKV toRecordKvs(const std::vector<model::DNSRecordLink>& rows);
  Error writeCache(cache::types::RecordKV kvs);
  // The delete steps: rewrite the rows left, or delete the key when none is.
  template <class Row>
  Error rewriteOrDelete(const Result<std::vector<Row>>& rows, const ::eventmsg::Record& record,
                        std::string_view delContext);

  // Handle with the retries of Consume, remembering events that ran during a
  // rebuild for replay after its swap.
  Error apply(const ::eventmsg::Event& ev) EXCLUDES(mu_);
  Error retryHandle(const ::eventmsg::Event& ev);
  bool sleepFor(std::chrono::nanoseconds d) EXCLUDES(mu_);
  void onSwap() EXCLUDES(mu_);
  void replayLoop();

  std::unique_ptr<dao::DNSRecordOriginDao> origin_;
  std::unique_ptr<dao::DNSRecordLinkDao> link_;
  cache::CachePtr cache_;
  const RebuildHooks hooks_;
  const RetrySettings retry_;

  EventStats stats_;
  Mutex applyMu_;  // one application of an event at a time

  Mutex mu_;
  CondVar cv_;
  uint64_t swaps_ GUARDED_BY(mu_) = 0;                // swaps seen so far
  std::vector<std::string> pending_ GUARDED_BY(mu_);  // encoded events for the next swap
  std::deque<std::string> replay_ GUARDED_BY(mu_);    // encoded events to apply again now
  bool stopped_ GUARDED_BY(mu_) = false;
  std::thread replayer_;

  // The swap callback outlives the handler inside the cache; it reaches the
  // handler only through this link, which Stop cuts.
  struct SwapLink {
    Mutex mu;
    Event* ev GUARDED_BY(mu) = nullptr;
  };
  std::shared_ptr<SwapLink> swapLink_;
};

// The handler over the database's origin and link readers and the cache.
std::unique_ptr<Event> NewEvent(std::shared_ptr<db::DB> db, cache::CachePtr cache,
                                RebuildHooks hooks = {});
// The hooks of the refreshing cache.
RebuildHooks HooksOf(const std::shared_ptr<cache::Wrap>& wrap);

// What Start started: the handler and the consumer feeding it. Destroying it
// stops both: deliveries not yet acknowledged go back to the queue.
class Runner {
 public:
  virtual ~Runner() = default;
  // Stops the handler and the consumer as the destructor does; the counters
  // stay readable. Idempotent.
  virtual void Stop() = 0;
  virtual const EventStats& Stats() const = 0;
  // The broker connection: up now, and how many times it was made again.
  virtual bool Connected() const = 0;
  virtual uint64_t Reconnects() const = 0;
  // Empty while the consumer's thread keeps passing its loop (at least every
  // second), else why not.
  virtual std::string Stalled(std::chrono::milliseconds maxAge) const = 0;
};

// The failure of Start: `stage` is "connect to rabbitmq failed" or "event
// failed", the cause is attached (text: stage + ", " + the cause's text).
class StartError : public ErrorNode {
 public:
  StartError(std::string stage, const Error& cause)
      : ErrorNode(stage + ", " + cause.text(), cause.node()), stage_(std::move(stage)) {}
  const std::string& stage() const { return stage_; }

 private:
  std::string stage_;
};

// Builds the handler and the consumer from the configuration, connects and
// starts consuming; returns a StartError instead of ending the process.
Result<std::unique_ptr<Runner>> Start(const config::Config& conf, std::shared_ptr<db::DB> db,
                                      cache::CachePtr cache, RebuildHooks hooks);

}  // namespace vantor::event
