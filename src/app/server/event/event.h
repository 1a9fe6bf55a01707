// Event: applies one change event to the in-memory cache between two full
// rebuilds.
//
// An event never carries record data: it names a record set (type, name,
// domain, data source) or a site (its domain). The handler rereads the
// current rows of that record set from the database (its type, name and
// domain in any letter case, as keys fold them; rows it cannot read are left
// out and reported) and overwrites the whole set in the cache, or deletes the
// key when no served row is left (set and delete events alike); site events
// set or remove the site's disabled marker, in the order they arrive.
//
// Rebuilds: the refreshing cache keeps the writes made while it rebuilds and
// makes them again on the rebuilt cache before its swap (cache::Wrap), so an
// event applied during a rebuild is neither lost nor reordered.
//
// Thread-safety: Consume runs on the consumer's single delivery thread, one
// event at a time. The cache is safe for concurrent use.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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

// What the handler needs of a cache that is rebuilt from time to time.
struct RebuildHooks {
  // Asks for the next rebuild to start now: called when an event could not
  // be applied or names a command this node does not know, so the change
  // reaches the cache through the full read. Empty: nobody to ask.
  std::function<void()> rebuildSoon{};
  // The cache keeps a zone marker per site and link domain (a signing
  // node): every set written from rows writes its domain's marker with it.
  bool zoneMarkers = false;
};

// What the handler did with the events it was given, for metrics.
struct EventStats {
  std::atomic<uint64_t> Applied{0};    // written to the cache
  std::atomic<uint64_t> Failed{0};     // failed (a database error): back to the queue
  std::atomic<uint64_t> Malformed{0};  // can never be applied: acknowledged and dropped
  std::atomic<uint64_t> Unknown{0};    // a command this node does not know: acknowledged
  std::atomic<uint64_t> Parked{0};     // failed too often: acknowledged, left to a rebuild
  // Time Consume took.
  monitor::DurationHistogram<12> Apply{
      {0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5, 30, 120}};
};

// A change event written to the cache, as the status page lists it.
struct AppliedEvent {
  int64_t UnixMs = 0;               // when its write ended (wall clock)
  std::string Kind;                 // "set origin", "delete link", "site disable", ...
  std::string Key;                  // the record set's cache key, or the site's domain
  std::chrono::nanoseconds Lag{0};  // from its receipt by the node to its write
};

// The applied events Event::Recent keeps.
inline constexpr size_t kRecentEvents = 10;

// True for the error of an event that no retry or redelivery can apply: a
// body that does not decode, an unknown data source.
bool IsMalformed(const Error& err);

class Event {
 public:
  Event(std::unique_ptr<dao::DNSRecordOriginDao> origin,
        std::unique_ptr<dao::DNSRecordLinkDao> link, cache::WriterPtr cache,
        RebuildHooks hooks = {});
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Decodes one message body and applies it, once: retrying is the
  // consumer's work (it redelivers after a back-off without holding up other
  // events). A command this node does not know is acknowledged (no error),
  // counted as Unknown, and asks for a rebuild. Errors: "unmarshal event
  // failed, " + the decoder's error, or the attempt's error unchanged. A
  // failure that is not IsMalformed asks for an early rebuild. `waited`: how
  // long the delivery waited in the node before this call (part of its lag).
  Error Consume(std::string_view body, std::chrono::nanoseconds waited = {}) EXCLUDES(recentMu_);
  const EventStats& Stats() const { return stats_; }
  // The last kRecentEvents events applied, newest first (any thread).
  std::vector<AppliedEvent> Recent() const EXCLUDES(recentMu_);
  // Gives up on an event that failed too often: it is acknowledged by the
  // caller; here it is counted, its body logged and a rebuild asked for, so
  // the full read brings the change in.
  void Park(std::string_view body, const Error& last);
  // One attempt at applying a decoded event, dispatching on its command.
  Error Handle(const ::eventmsg::Event& ev);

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
  // The rows as record sets, with their domain's zone marker when the cache
  // keeps them.
  cache::types::RecordKV toRecordKvs(const std::vector<model::DNSRecordOrigin>& rows) const;
  cache::types::RecordKV toRecordKvs(const std::vector<model::DNSRecordLink>& rows) const;
  Error writeCache(cache::types::RecordKV kvs);
  // Writes the record set's served rows, or deletes its key when none is.
  template <class Row>
  Error rewriteOrDelete(const Result<std::vector<Row>>& rows, const ::eventmsg::Record& record,
                        std::string_view delContext);

  std::unique_ptr<dao::DNSRecordOriginDao> origin_;
  std::unique_ptr<dao::DNSRecordLinkDao> link_;
  cache::WriterPtr cache_;
  const RebuildHooks hooks_;

  // Keeps an applied event in the ring of the last kRecentEvents.
  void remember(const ::eventmsg::Event& ev, std::chrono::nanoseconds lag) EXCLUDES(recentMu_);

  EventStats stats_;
  // Written once per applied event, read by the status page: a lock no
  // query takes, held for two string copies.
  mutable Mutex recentMu_;
  std::array<AppliedEvent, kRecentEvents> recent_ GUARDED_BY(recentMu_);
  size_t recentNext_ GUARDED_BY(recentMu_) = 0;
  size_t recentCount_ GUARDED_BY(recentMu_) = 0;
};

// The handler over the database's origin and link readers and the cache.
std::unique_ptr<Event> NewEvent(std::shared_ptr<db::DB> db, cache::WriterPtr cache,
                                RebuildHooks hooks = {});
// The hooks of the refreshing cache.
RebuildHooks HooksOf(const std::shared_ptr<cache::Wrap>& wrap);

// The node's change-event runner: made by Connect (the broker connection and
// the declared queue), started by Start (the handler and the consumer feeding
// it). Destroying it stops both: deliveries not yet acknowledged go back to
// the queue.
class Runner {
 public:
  virtual ~Runner() = default;
  // Builds the handler over `db` and `cache` and starts consuming the queue
  // Connect declared. An event that has failed kParkAfter times is
  // acknowledged and parked (Event::Park). `rebuildNow`, when set, starts a
  // full rebuild at once: it runs after an event is parked, and when the
  // subscription finds its queue missing after a reconnect, as changes may
  // have been lost then. Error: StartError "event failed". Call once.
  virtual Error Start(std::shared_ptr<db::DB> db, cache::WriterPtr cache, RebuildHooks hooks,
                      std::function<void()> rebuildNow) = 0;
  // Stops the handler and the consumer as the destructor does; the counters
  // stay readable. Idempotent.
  virtual void Stop() = 0;
  // The handler's counters; all zero before Start.
  virtual const EventStats& Stats() const = 0;
  // The handler's last applied events (Event::Recent); none before Start.
  virtual std::vector<AppliedEvent> Recent() const = 0;
  // True when Connect made the queue: it was not on the broker before, so
  // it holds no change from before this start.
  virtual bool QueueWasNew() const = 0;
  // The broker connection: up now, and how many times it was made again.
  virtual bool Connected() const = 0;
  virtual uint64_t Reconnects() const = 0;
  // Empty while the consumer's thread keeps passing its loop (at least every
  // second), else why not.
  virtual std::string Stalled(std::chrono::milliseconds maxAge) const = 0;
};

// The failure of Connect or Start: `stage` is "connect to rabbitmq failed",
// "declare rabbitmq queue failed" or "event failed", the cause is attached
// (text: stage + ", " + the cause's text).
class StartError : public ErrorNode {
 public:
  StartError(std::string stage, const Error& cause)
      : ErrorNode(stage + ", " + cause.text(), cause.node()), stage_(std::move(stage)) {}
  const std::string& stage() const { return stage_; }

 private:
  std::string stage_;
};

// The failures after which an event is parked instead of requeued.
inline constexpr uint32_t kParkAfter = 10;

// Connects to the broker and declares the node's queue, the exchange and the
// binding (the subscription's arguments), so that every change published
// from now on waits in the queue; consumes nothing until Runner::Start. The
// node calls it before its initial load. Returns a StartError instead of
// ending the process.
Result<std::unique_ptr<Runner>> Connect(const config::RabbitMQ& conf);
// Connect, then Runner::Start without rebuildNow.
Result<std::unique_ptr<Runner>> Start(const config::RabbitMQ& conf, std::shared_ptr<db::DB> db,
                                      cache::WriterPtr cache, RebuildHooks hooks);

}  // namespace vantor::event
