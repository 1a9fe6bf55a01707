// The query reporter: turns every answered query into one DNS log record,
// and every tick (300 ms) cuts everything queued into packs of at most
// 20,000 records, oldest first, and hands each encoded pack to the notifier.
// Of each query it keeps only what the record is made of (Records: the
// question's name, answered or not, the receive time), never the message.
//
// Threads: Submit runs on the query threads. Three threads of the reporter's
// own: the collector (moves submitted items into the queue and cuts the
// batches each tick), the encoder (encodes batches, off the collector) and
// the sender (one Send at a time, in order).
//
// Intake: each submitting thread hands its items to a shard of its own (one
// of 64, the lowest free one at the thread's first Submit, free again when
// the thread ends; threads beyond 64 alive at once share shards
// round-robin), so query threads share no lock and no written cache line on
// Submit's usual path. At each tick the collector takes every shard's list
// and merges them by receive time into the queue: within a thread items keep
// their order, and across threads the oldest comes first (for threads whose
// receive times do not go backwards).
//
// Bounds, so a slow or absent collector never grows memory without limit:
// items waiting to be batched or encoded (default 100,000; beyond it new
// items are dropped and counted, one warn line per second at most); encoded
// batches waiting for the sender (default 8; beyond it the oldest is dropped
// with a warn line); and the bytes held, items and encoded batches together,
// the one being sent included (default 64 MiB). Submit refuses an item that
// would take the bytes held past their bound, counted and warned like the
// items refused at the item bound. Encoding can make a batch larger than its
// items (a few bytes a record; up to three times the name for a name that is
// not UTF-8): when that takes the bytes held past the bound, the oldest
// batches waiting before it are dropped, with the batch warn line, so the
// bound is passed only by what encoding added to the newest batch and to the
// one being sent. With a healthy collector nothing is dropped. Every record
// dropped on the way is counted by cause (RecordCounters).
//
// A shard takes room under the item and byte bounds from a shared account in
// chunks (at most 256 items and 64 KiB, smaller for small bounds) and spends
// it on its own; the collector gives back what is unspent at each tick. The
// bounds are never passed by what Submit takes, but while other shards hold
// unspent room Submit may refuse an item up to 64 chunks below them.
//
// Thread-safety: Submit and GetStats may be called from any thread at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/server/interfaces.h"
#include "app/server/report/notifier/notifier.h"
#include "app/server/report/queue/queue.h"
#include "app/server/report/records.h"
#include "library/clock/clock.h"
#include "library/sync/mutex.h"

namespace vantor::report {

struct Options {
  std::chrono::milliseconds TickPeriod{300};
  size_t MaxBatch = 20000;          // items per pack
  size_t MaxPendingItems = 100000;  // submitted but not yet encoded
  size_t MaxPendingBatches = 8;     // encoded, waiting for the sender
  // Bytes of the items and encoded batches held (Records::Bytes for items).
  size_t MaxPendingBytes = size_t{64} << 20;
  // The time of the ticks, the drop warnings and Drain's limit. Borrowed:
  // it must outlive the reporter.
  clock::Clock* Clock = &clock::Real();
};

// Records (items, before they are encoded) by what became of them, for
// metrics. Each is a relaxed counter: read them one by one, not as a
// consistent snapshot.
struct RecordCounters {
  std::atomic<uint64_t> Sent{0};          // in packs the collector accepted
  std::atomic<uint64_t> QueueFull{0};     // refused by Submit at the item bound
  std::atomic<uint64_t> BytesFull{0};     // refused by Submit at the byte bound
  std::atomic<uint64_t> EncodeFailed{0};  // a record or a pack that did not encode
  std::atomic<uint64_t> SendFailed{0};    // in packs whose Send failed after its retries
  std::atomic<uint64_t> BacklogFull{0};   // in packs dropped at the sender's bound
  std::atomic<uint64_t> Stopped{0};       // still waiting or being sent at Stop

  uint64_t Dropped() const {
    constexpr auto r = std::memory_order_relaxed;
    return QueueFull.load(r) + BytesFull.load(r) + EncodeFailed.load(r) + SendFailed.load(r) +
           BacklogFull.load(r) + Stopped.load(r);
  }
};

struct Stats {
  uint64_t Submitted = 0;       // items accepted by Submit
  uint64_t DroppedItems = 0;    // items refused by Submit at either bound
  uint64_t DroppedBatches = 0;  // encoded batches dropped at the bound
  uint64_t SentBatches = 0;     // Send succeeded
  uint64_t FailedBatches = 0;   // Send failed
  size_t PendingItems = 0;      // now waiting to be batched or encoded
  // The peaks of items and bytes count the room the shards had taken, so
  // they may lie above what was held by the room not yet spent.
  size_t PeakPendingItems = 0;
  size_t PendingBatches = 0;  // now waiting for the sender
  size_t PeakPendingBatches = 0;
  size_t PendingBytes = 0;  // now held: items and encoded batches, as bounded
  size_t PeakPendingBytes = 0;
};

// The lock of a hand-over shard. Held for a push_back or a swap only, so a
// waiter spins briefly instead of sleeping in the kernel; after a while it
// yields, in case the holder was preempted.
class CAPABILITY("mutex") SpinLock {
 public:
  void lock() ACQUIRE() {
    for (int spins = 0;;) {
      if (!locked_.exchange(true, std::memory_order_acquire)) return;
      while (locked_.load(std::memory_order_relaxed)) {
        if (++spins < kSpinsBeforeYield) {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  void unlock() RELEASE() { locked_.store(false, std::memory_order_release); }

 private:
  static constexpr int kSpinsBeforeYield = 1000;
  std::atomic<bool> locked_{false};
};

class Reporter final : public server::Reporter {
 public:
  ~Reporter() override;  // Stop()
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Keeps the record of the answered message (a message without a question
  // yields none and is ignored); never blocks on the reporter's threads and
  // allocates nothing beyond its list's reserve in the steady state.
  void Submit(const dnsmessage::Message& msg,
              std::chrono::system_clock::time_point received) override;

  // Ends the three threads, cancelling a Send in progress. Items and batches
  // not yet sent are dropped. Idempotent.
  void Stop();

  // Sends what is held before stopping: cuts and encodes everything
  // submitted so far at once (as a tick does), lets the sender post every
  // waiting batch, and waits until each item has met its end (sent, or
  // dropped and counted) or `limit` has passed. Then Stop(), so what is
  // still unsent is counted in Counters().Stopped. Items submitted once the
  // drain has begun are refused and counted there too. Returns true when
  // nothing was left at the stop. Call it from one thread, not with Stop.
  bool Drain(std::chrono::milliseconds limit);

  // Makes the collector tick now instead of at its next period (tests step
  // time this way with a long TickPeriod).
  void TickNow() EXCLUDES(stopMu_);

  Stats GetStats() const;
  const RecordCounters& Counters() const { return counters_; }

 private:
  friend std::unique_ptr<Reporter> New(std::unique_ptr<notifier::Notifier> n,
                                       std::unique_ptr<queue::Queue> q, Options opts);
  Reporter(std::unique_ptr<notifier::Notifier> n, std::unique_ptr<queue::Queue> q, Options opts);

  // Shards of the hand-over from the query threads; a power of two is not
  // needed, the index is handed out, not hashed.
  static constexpr size_t kShards = 64;

  // One thread's (or a few threads') intake. Its lock is taken by its
  // threads on Submit and by the collector, GetStats, Drain and Stop; two
  // cache lines of its own, so no two shards share a line or the adjacent
  // line the prefetcher pulls in with it.
  struct alignas(128) Shard {
    mutable SpinLock mu;
    Records items GUARDED_BY(mu);
    // Room taken from usedItems_ / usedBytes_ and not yet spent.
    size_t itemRoom GUARDED_BY(mu) = 0;
    size_t byteRoom GUARDED_BY(mu) = 0;
    uint64_t submitted GUARDED_BY(mu) = 0;
    bool draining GUARDED_BY(mu) = false;  // Submit refuses new items
  };

  void run();  // collector
  void encode();
  void work();  // sender
  void collect();
  void merge();
  void flush() EXCLUDES(rawMu_);
  void countAtStop() EXCLUDES(rawMu_, sendMu_);
  void warnDropped(std::chrono::steady_clock::time_point now);
  void settle(uint64_t items) EXCLUDES(drainMu_);
  bool takeItemRoom(Shard& s) REQUIRES(s.mu);
  bool takeByteRoom(Shard& s, size_t bytes) REQUIRES(s.mu);
  bool shardsEmpty() const;

  const Options opts_;
  clock::Clock& clock_;
  std::unique_ptr<notifier::Notifier> notifier_;
  std::unique_ptr<queue::Queue> queue_;  // collector thread only
  const size_t itemChunk_, byteChunk_;   // room a shard takes at a time

  std::unique_ptr<Shard[]> shards_;

  // The account the bounds are kept on. `usedItems_`: the room the shards
  // hold (spent or not) and the items that left the shards but are not yet
  // encoded (in the queue or a raw batch); `usedBytes_` the same in bytes and
  // the encoded batches not yet sent (waiting or being sent). The query
  // threads write them only when a shard takes more room.
  alignas(128) std::atomic<size_t> usedItems_{0};
  std::atomic<size_t> usedBytes_{0};
  std::atomic<size_t> peakItems_{0};
  std::atomic<size_t> peakBytes_{0};

  alignas(128) RecordCounters counters_;  // own cache line, away from the account

  // Collector thread only: each shard's swap partner, the shards taken at
  // this tick, the merge of their lists.
  std::vector<Records> spares_;
  std::vector<size_t> taken_;
  Records merged_;
  uint64_t droppedWarned_ = 0;
  uint64_t bytesFullWarned_ = 0;
  std::chrono::steady_clock::time_point lastWarn_{};

  // Batches cut by the collector, waiting for the encoder.
  Mutex rawMu_;
  CondVar rawCv_;
  std::deque<Records> raw_ GUARDED_BY(rawMu_);

  // Encoded batches waiting for the sender.
  struct Encoded {
    std::string bytes;
    size_t records = 0;
  };
  mutable Mutex sendMu_;
  CondVar sendCv_;
  std::deque<Encoded> encoded_ GUARDED_BY(sendMu_);
  uint64_t droppedBatches_ GUARDED_BY(sendMu_) = 0;
  uint64_t sentBatches_ GUARDED_BY(sendMu_) = 0;
  uint64_t failedBatches_ GUARDED_BY(sendMu_) = 0;
  size_t peakBatches_ GUARDED_BY(sendMu_) = 0;

  // Items that left the shards (or were queued at construction) and have not
  // met their end yet: not sent, not dropped, not found to yield no record.
  // The collector adds a shard's items under the shard's lock, so Drain,
  // which waits on drainCv_ for every shard to be empty and this to reach
  // zero, never sees an item in neither place.
  std::atomic<uint64_t> outstanding_{0};
  Mutex drainMu_;
  CondVar drainCv_;

  // Set once by Stop; each waiting thread re-checks it under its own mutex.
  std::atomic<bool> stopping_{false};
  Mutex stopMu_;
  bool tickRequested_ GUARDED_BY(stopMu_) = false;
  CondVar stopCv_;
  std::thread collector_, encoder_, sender_;
};

// Builds the reporter and starts its threads. `q` may already hold items; a
// null `q` means an empty SimpleQueue, a null `n` a sender that drops
// everything silently.
std::unique_ptr<Reporter> New(std::unique_ptr<notifier::Notifier> n,
                              std::unique_ptr<queue::Queue> q, Options opts = {});

// The encoded pack of `batch` (one DNSLog per record), or an empty string
// when nothing is to be sent: the batch is empty ("logs is empty", info) or
// the pack did not encode ("pack marshal failed", error). When given,
// `records` receives the number of records in the pack and `failed` the
// number that did not encode (all of them when the pack did not).
std::string marshal(const Records& batch, size_t* records = nullptr, size_t* failed = nullptr);

}  // namespace vantor::report
