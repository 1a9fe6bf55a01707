#include "app/server/report/report.h"

#include <algorithm>
#include <set>
#include <utility>

#include "app/server/pb/nodelog/v1/logger.pb.h"
#include "app/server/util/util.h"
#include "library/log/log.h"

namespace vantor::report {
namespace {

constexpr int32_t kCodeAnswered = 200;
constexpr int32_t kCodeNoAnswer = 404;
constexpr size_t kShardReserve = 1024;  // records a shard's list is made for
constexpr size_t kNameReserve = 32;     // name bytes per record reserved
constexpr size_t kItemChunk = 256;      // room a shard takes at a time, at most
constexpr size_t kByteChunk = 64 * 1024;
constexpr std::chrono::seconds kDropWarnInterval{1};
constexpr auto kRelaxed = std::memory_order_relaxed;

// The room a shard takes at a time under `bound`: `most`, or less for a small
// bound, so that what the shards may hold unspent stays within a quarter of it.
size_t chunkOf(size_t bound, size_t most, size_t shards) {
  return std::clamp<size_t>(bound / (4 * shards), 1, most);
}

// The shard indexes of the threads that have submitted, process-wide: a
// thread takes the lowest free one on its first Submit and gives it back when
// it ends, so threads alive at once share a shard only when there are more of
// them than shards (index modulo the count), and a thread that takes the
// place of one that ended finds its lists already grown.
class ShardIndexes {
 public:
  size_t take() {
    MutexLock lock(mu_);
    if (free_.empty()) return next_++;
    const size_t index = *free_.begin();
    free_.erase(free_.begin());
    return index;
  }
  void giveBack(size_t index) {
    MutexLock lock(mu_);
    free_.insert(index);
  }

 private:
  Mutex mu_;
  std::set<size_t> free_ GUARDED_BY(mu_);
  size_t next_ GUARDED_BY(mu_) = 0;
};

ShardIndexes& shardIndexes() {
  static auto* indexes = new ShardIndexes;  // never destroyed: threads end after exit starts
  return *indexes;
}

struct ThreadIndex {
  const size_t index = shardIndexes().take();
  ~ThreadIndex() { shardIndexes().giveBack(index); }
};

// The calling thread's shard, of `shards`.
size_t threadShard(size_t shards) {
  thread_local const ThreadIndex mine;
  return mine.index % shards;
}

void raisePeak(std::atomic<size_t>& peak, size_t v) {
  size_t p = peak.load(kRelaxed);
  while (p < v && !peak.compare_exchange_weak(p, v, kRelaxed)) {
  }
}

// Fills `log` for one record: the site is the question's name lower-cased.
void dataMarshal(const Record& r, nodelog::v1::DNSLog& log) {
  log.Clear();
  util::AppendLower(*log.mutable_rawsite(), r.Name);
  log.set_code(r.Answered ? kCodeAnswered : kCodeNoAnswer);
  log.set_eventtime(
      std::chrono::floor<std::chrono::seconds>(r.Received.time_since_epoch()).count());
}

// Builds the pack of `batch`; false when it holds no record. Adds the
// records that did not encode to `failed`.
bool pack(const Records& batch, nodelog::v1::pack& p, size_t& failed) {
  nodelog::v1::DNSLog log;
  for (size_t i = 0; i < batch.size(); ++i) {
    dataMarshal(batch[i], log);
    nodelog::v1::byteLog* entry = p.add_data();
    entry->set_ty(nodelog::v1::byteLog::logTpDNS);
    if (!log.SerializeToString(entry->mutable_data())) {
      log::Error("nodeLog marshal failed", {log::Err(Error::New("DNSLog does not encode"))});
      p.mutable_data()->RemoveLast();
      ++failed;
    }
  }
  if (p.data_size() == 0) {
    log::Info("logs is empty");
    return false;
  }
  return true;
}

}  // namespace

std::string marshal(const Records& batch, size_t* records, size_t* failed) {
  nodelog::v1::pack p;
  size_t bad = 0;
  std::string out;
  if (pack(batch, p, bad) && !p.SerializeToString(&out)) {
    log::Error("pack marshal failed", {log::Err(Error::New("pack does not encode"))});
    bad += static_cast<size_t>(p.data_size());
    out.clear();
  }
  if (records != nullptr) *records = out.empty() ? 0 : static_cast<size_t>(p.data_size());
  if (failed != nullptr) *failed = bad;
  return out;
}

std::unique_ptr<Reporter> New(std::unique_ptr<notifier::Notifier> n,
                              std::unique_ptr<queue::Queue> q, Options opts) {
  return std::unique_ptr<Reporter>(new Reporter(std::move(n), std::move(q), opts));
}

Reporter::Reporter(std::unique_ptr<notifier::Notifier> n, std::unique_ptr<queue::Queue> q,
                   Options opts)
    : opts_(opts),
      clock_(*opts.Clock),
      notifier_(std::move(n)),
      queue_(q ? std::move(q) : queue::NewSimple()),
      itemChunk_(chunkOf(opts.MaxPendingItems, kItemChunk, kShards)),
      byteChunk_(chunkOf(opts.MaxPendingBytes, kByteChunk, kShards)),
      shards_(new Shard[kShards]),
      spares_(kShards) {
  usedItems_.store(queue_->Len(), kRelaxed);
  usedBytes_.store(queue_->Bytes(), kRelaxed);
  peakItems_.store(queue_->Len(), kRelaxed);
  peakBytes_.store(queue_->Bytes(), kRelaxed);
  outstanding_.store(queue_->Len(), kRelaxed);
  collector_ = std::thread([this] { run(); });
}

Reporter::~Reporter() { Stop(); }

void Reporter::Stop() {
  if (stopping_.exchange(true)) return;
  // Wake every waiting thread; taking each mutex orders the flag before the
  // waiter's next check, so no wake-up is lost.
  { MutexLock lock(stopMu_); }
  stopCv_.notify_all();
  { MutexLock lock(rawMu_); }
  rawCv_.notify_all();
  { MutexLock lock(sendMu_); }
  sendCv_.notify_all();
  if (notifier_) notifier_->Cancel();
  if (collector_.joinable()) collector_.join();
  countAtStop();
}

// Counts what the stopped threads left behind; nothing else runs by now but
// Submit, which the shard locks keep apart. The other locks are free by now;
// taking them keeps every access to what they guard under them.
void Reporter::countAtStop() {
  uint64_t left = queue_->Len();
  {
    MutexLock lock(rawMu_);
    for (const Records& b : raw_) left += b.size();
  }
  {
    MutexLock lock(sendMu_);
    for (const auto& e : encoded_) left += e.records;
  }
  for (size_t i = 0; i < kShards; ++i) {
    ScopedLock<SpinLock> lock(shards_[i].mu);
    left += shards_[i].items.size();
  }
  counters_.Stopped.fetch_add(left, std::memory_order_relaxed);
}

bool Reporter::Drain(std::chrono::milliseconds limit) {
  const auto deadline = clock_.Now() + limit;
  bool drained = false;
  if (!stopping_.load()) {
    for (size_t i = 0; i < kShards; ++i) {
      ScopedLock<SpinLock> lock(shards_[i].mu);
      shards_[i].draining = true;
    }
    TickNow();
    MutexLock lock(drainMu_);
    drained = clock_.WaitUntil(drainCv_, drainMu_, deadline,
                               [&] { return shardsEmpty() && outstanding_.load() == 0; });
  }
  Stop();
  return drained;
}

// Whether every shard's list is empty. Once Drain has marked the shards no
// list fills again, so the items then are all counted in outstanding_.
bool Reporter::shardsEmpty() const {
  for (size_t i = 0; i < kShards; ++i) {
    ScopedLock<SpinLock> lock(shards_[i].mu);
    if (!shards_[i].items.empty()) return false;
  }
  return true;
}

// Marks `items` as having met their end; wakes Drain when none is left.
void Reporter::settle(uint64_t items) {
  if (items == 0) return;
  if (outstanding_.fetch_sub(items) != items) return;
  { MutexLock lock(drainMu_); }
  drainCv_.notify_all();
}

void Reporter::TickNow() {
  {
    MutexLock lock(stopMu_);
    tickRequested_ = true;
  }
  stopCv_.notify_all();
}

void Reporter::Submit(const dnsmessage::Message& msg,
                      std::chrono::system_clock::time_point received) {
  const size_t bytes = Records::BytesOf(msg);
  if (bytes == 0) return;  // yields no record
  Shard& s = shards_[threadShard(kShards)];
  ScopedLock<SpinLock> lock(s.mu);
  if (s.draining) {
    lock.unlock();
    counters_.Stopped.fetch_add(1, kRelaxed);
    return;
  }
  if (s.itemRoom == 0 && !takeItemRoom(s)) {
    lock.unlock();
    counters_.QueueFull.fetch_add(1, kRelaxed);
    return;
  }
  if (s.byteRoom < bytes && !takeByteRoom(s, bytes)) {
    lock.unlock();
    counters_.BytesFull.fetch_add(1, kRelaxed);
    return;
  }
  s.items.Add(msg, received);
  --s.itemRoom;
  s.byteRoom -= bytes;
  ++s.submitted;
}

// Takes room for up to a chunk of items from the account; false when the
// bound leaves none.
bool Reporter::takeItemRoom(Shard& s) {
  const size_t bound = opts_.MaxPendingItems;
  size_t used = usedItems_.load(kRelaxed);
  size_t take = 0;
  do {
    if (used >= bound) return false;
    take = std::min(itemChunk_, bound - used);
  } while (!usedItems_.compare_exchange_weak(used, used + take, kRelaxed));
  s.itemRoom = take;
  raisePeak(peakItems_, used + take);
  // The first use of the shard makes its list; later the collector's spare,
  // made as large, takes its place.
  if (s.items.empty()) s.items.reserve(kShardReserve, kShardReserve * kNameReserve);
  return true;
}

// Adds room from the account so that `bytes` fit, a chunk when the bound
// leaves that much; false when it leaves less than `bytes` need.
bool Reporter::takeByteRoom(Shard& s, size_t bytes) {
  const size_t bound = opts_.MaxPendingBytes;
  const size_t need = bytes - s.byteRoom;
  size_t used = usedBytes_.load(kRelaxed);
  size_t take = 0;
  do {
    if (used >= bound || bound - used < need) return false;
    take = std::min(std::max(byteChunk_, need), bound - used);
  } while (!usedBytes_.compare_exchange_weak(used, used + take, kRelaxed));
  s.byteRoom += take;
  raisePeak(peakBytes_, used + take);
  return true;
}

Stats Reporter::GetStats() const {
  Stats s;
  s.DroppedItems = counters_.QueueFull.load(kRelaxed) + counters_.BytesFull.load(kRelaxed);
  size_t itemRoom = 0, byteRoom = 0;
  for (size_t i = 0; i < kShards; ++i) {
    const Shard& sh = shards_[i];
    ScopedLock<SpinLock> lock(sh.mu);
    s.Submitted += sh.submitted;
    itemRoom += sh.itemRoom;
    byteRoom += sh.byteRoom;
  }
  // The account less the room not spent. Read while the threads go on, it is
  // off by the room taken or given back in between; never below zero.
  const size_t items = usedItems_.load(kRelaxed), bytes = usedBytes_.load(kRelaxed);
  s.PendingItems = items > itemRoom ? items - itemRoom : 0;
  s.PendingBytes = bytes > byteRoom ? bytes - byteRoom : 0;
  s.PeakPendingItems = peakItems_.load(kRelaxed);
  s.PeakPendingBytes = peakBytes_.load(kRelaxed);
  MutexLock lock(sendMu_);
  s.DroppedBatches = droppedBatches_;
  s.SentBatches = sentBatches_;
  s.FailedBatches = failedBatches_;
  s.PendingBatches = encoded_.size();
  s.PeakPendingBatches = peakBatches_;
  return s;
}

void Reporter::run() {
  sender_ = std::thread([this] { work(); });
  encoder_ = std::thread([this] { encode(); });
  auto next = clock_.Now() + opts_.TickPeriod;
  for (;;) {
    bool requested;
    {
      MutexLock lock(stopMu_);
      clock_.WaitUntil(stopCv_, stopMu_, next,
                       [&]() REQUIRES(stopMu_) { return stopping_.load() || tickRequested_; });
      if (stopping_.load()) break;
      requested = std::exchange(tickRequested_, false);
    }
    auto now = clock_.Now();
    // Like a ticker: ticks missed while busy are skipped, not bunched. A
    // requested tick leaves the period's schedule as it is.
    if (!requested || next <= now) {
      next += opts_.TickPeriod;
      if (next <= now) next = now + opts_.TickPeriod;
    }
    collect();
    warnDropped(now);
    flush();
  }
  encoder_.join();
  sender_.join();
}

// Takes every shard's list, and the room it did not spend, and moves the
// items into the queue.
void Reporter::collect() {
  size_t itemRoom = 0, byteRoom = 0;
  taken_.clear();
  for (size_t i = 0; i < kShards; ++i) {
    Shard& s = shards_[i];
    ScopedLock<SpinLock> lock(s.mu);
    itemRoom += std::exchange(s.itemRoom, 0);
    byteRoom += std::exchange(s.byteRoom, 0);
    if (s.items.empty()) continue;
    // Made once, here rather than on the query thread that gets it.
    spares_[i].reserve(kShardReserve, kShardReserve * kNameReserve);
    s.items.swap(spares_[i]);
    outstanding_.fetch_add(spares_[i].size(), kRelaxed);
    taken_.push_back(i);
  }
  // The items taken stay in the account, now as queued.
  usedItems_.fetch_sub(itemRoom, kRelaxed);
  usedBytes_.fetch_sub(byteRoom, kRelaxed);
  merge();
  for (size_t i : taken_) spares_[i].clear();  // keeps its capacity for the next swap
}

// Pushes the lists taken at this tick to the queue as one list in receive
// order: each list keeps its own order and the oldest of their first records
// goes next, so lists that each run oldest first make one that does.
void Reporter::merge() {
  if (taken_.size() == 1) {
    queue_->Push(spares_[taken_.front()]);
    return;
  }
  using TimePoint = std::chrono::system_clock::time_point;
  struct Head {
    const Records* list;
    size_t next;
    TimePoint at;  // of the record at `next`
  };
  std::vector<Head> heads;
  for (size_t i : taken_) heads.push_back({&spares_[i], 0, spares_[i][0].Received});
  while (heads.size() > 1) {
    size_t first = 0;
    for (size_t j = 1; j < heads.size(); ++j) {
      if (heads[j].at < heads[first].at) first = j;
    }
    TimePoint until = TimePoint::max();  // the oldest first record of the others
    for (size_t j = 0; j < heads.size(); ++j) {
      if (j != first) until = std::min(until, heads[j].at);
    }
    Head& h = heads[first];
    size_t end = h.next + 1;
    while (end < h.list->size() && (*h.list)[end].Received <= until) ++end;
    merged_.Append(*h.list, h.next, end - h.next);
    if (end == h.list->size()) {
      heads.erase(heads.begin() + static_cast<std::ptrdiff_t>(first));
    } else {
      h.next = end;
      h.at = (*h.list)[end].Received;
    }
  }
  if (!heads.empty()) {
    const Head& h = heads.front();
    merged_.Append(*h.list, h.next, h.list->size() - h.next);
  }
  queue_->Push(merged_);
  merged_.clear();
}

// One line for the items refused at each bound since the last warning, once
// a second at most.
void Reporter::warnDropped(std::chrono::steady_clock::time_point now) {
  if (now - lastWarn_ < kDropWarnInterval) return;
  const uint64_t total = counters_.QueueFull.load(std::memory_order_relaxed);
  const uint64_t bytesTotal = counters_.BytesFull.load(std::memory_order_relaxed);
  if (total == droppedWarned_ && bytesTotal == bytesFullWarned_) return;
  if (total != droppedWarned_) {
    log::Warn("reporter queue full, items dropped",
              {log::Uint("dropped", total - droppedWarned_), log::Uint("total", total),
               log::Uint("limit", opts_.MaxPendingItems)});
  }
  if (bytesTotal != bytesFullWarned_) {
    log::Warn("reporter queue full, items dropped",
              {log::Uint("dropped", bytesTotal - bytesFullWarned_), log::Uint("total", bytesTotal),
               log::Uint("limit_bytes", opts_.MaxPendingBytes)});
  }
  droppedWarned_ = total;
  bytesFullWarned_ = bytesTotal;
  lastWarn_ = now;
}

// Cuts everything queued into batches of at most MaxBatch items, oldest
// first, and hands them to the encoder, so that the rate that leaves is not
// capped at one batch per tick.
void Reporter::flush() {
  const size_t maxBatch = std::max<size_t>(opts_.MaxBatch, 1);
  std::vector<Records> batches;
  while (size_t n = queue_->Len()) batches.push_back(queue_->Pop(std::min(n, maxBatch)));
  if (batches.empty()) return;
  {
    MutexLock lock(rawMu_);
    for (auto& b : batches) raw_.push_back(std::move(b));
  }
  rawCv_.notify_one();
}

void Reporter::encode() {
  for (;;) {
    Records batch;
    {
      MutexLock lock(rawMu_);
      rawCv_.wait(rawMu_, [&]() REQUIRES(rawMu_) { return stopping_.load() || !raw_.empty(); });
      if (stopping_.load()) return;
      batch = std::move(raw_.front());
      raw_.pop_front();
    }
    size_t records = 0, failed = 0;
    std::string bytes = marshal(batch, &records, &failed);
    if (failed != 0) counters_.EncodeFailed.fetch_add(failed, std::memory_order_relaxed);
    const size_t items = batch.size();
    const size_t itemBytes = batch.Bytes();
    batch = Records();  // let its buffers go before the bound lets new items in
    if (bytes.empty()) {
      usedItems_.fetch_sub(items, kRelaxed);
      usedBytes_.fetch_sub(itemBytes, kRelaxed);
      settle(items);
      continue;
    }
    std::vector<Encoded> dropped;  // freed outside the locks
    bool droppedForCount = false, droppedForBytes = false;
    uint64_t droppedTotal = 0;
    size_t droppedRecords = 0;
    {
      MutexLock lock(sendMu_);
      if (encoded_.size() >= opts_.MaxPendingBatches) {
        dropped.push_back(std::move(encoded_.front()));
        encoded_.pop_front();
        droppedForCount = true;
      }
      const size_t size = bytes.size();
      encoded_.push_back(Encoded{std::move(bytes), records});
      usedItems_.fetch_sub(items, kRelaxed);
      // From the items' bytes to the batch's (and less the batch dropped) in
      // one step, up or down: unsigned sums wrap, so the result is exact.
      const size_t change = size - itemBytes - (droppedForCount ? dropped.front().bytes.size() : 0);
      size_t held = usedBytes_.fetch_add(change, kRelaxed) + change;
      // The newest batch stays: it is over the bound only by its growth on
      // encoding, or by the batches before it. The room the shards hold
      // counts as held here too.
      while (encoded_.size() > 1 && held > opts_.MaxPendingBytes) {
        const size_t n = encoded_.front().bytes.size();
        held = usedBytes_.fetch_sub(n, kRelaxed) - n;
        dropped.push_back(std::move(encoded_.front()));
        encoded_.pop_front();
        droppedForBytes = true;
      }
      raisePeak(peakBytes_, held);
      for (const Encoded& e : dropped) droppedRecords += e.records;
      droppedBatches_ += dropped.size();
      droppedTotal = droppedBatches_;
      peakBatches_ = std::max(peakBatches_, encoded_.size());
    }
    sendCv_.notify_one();
    if (droppedRecords != 0) {
      counters_.BacklogFull.fetch_add(droppedRecords, std::memory_order_relaxed);
    }
    // Items that yielded no record end here; the records end at the sender.
    settle(items - records + droppedRecords);
    if (droppedForCount) {
      log::Warn("reporter send queue full, oldest batch dropped",
                {log::Uint("dropped", droppedTotal), log::Uint("limit", opts_.MaxPendingBatches)});
    }
    if (droppedForBytes) {
      log::Warn(
          "reporter send queue full, oldest batch dropped",
          {log::Uint("dropped", droppedTotal), log::Uint("limit_bytes", opts_.MaxPendingBytes)});
    }
  }
}

void Reporter::work() {
  for (;;) {
    Encoded batch;
    {
      MutexLock lock(sendMu_);
      sendCv_.wait(sendMu_,
                   [&]() REQUIRES(sendMu_) { return stopping_.load() || !encoded_.empty(); });
      if (stopping_.load()) return;
      batch = std::move(encoded_.front());
      encoded_.pop_front();
    }
    Error err = notifier_ ? notifier_->Send(batch.bytes) : Error();
    constexpr auto relaxed = std::memory_order_relaxed;
    if (!err) {
      counters_.Sent.fetch_add(batch.records, relaxed);
    } else if (stopping_.load()) {
      // A send cut short by Stop is dropped like everything else still pending.
      counters_.Stopped.fetch_add(batch.records, relaxed);
    } else {
      log::Error("reporter send failed", {log::Err(err)});
      counters_.SendFailed.fetch_add(batch.records, relaxed);
    }
    {
      MutexLock lock(sendMu_);
      ++(err ? failedBatches_ : sentBatches_);
      usedBytes_.fetch_sub(batch.bytes.size(), kRelaxed);
    }
    settle(batch.records);
  }
}

}  // namespace vantor::report
