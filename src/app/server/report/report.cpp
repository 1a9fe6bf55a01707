#include "app/server/report/report.h"

#include <algorithm>
#include <utility>

#include "app/server/pb/nodelog/v1/logger.pb.h"
#include "app/server/util/util.h"
#include "library/log/log.h"

namespace vantor::report {
namespace {

constexpr int32_t kCodeAnswered = 200;
constexpr int32_t kCodeNoAnswer = 404;
constexpr size_t kIncomingReserve = 4096;
constexpr size_t kNameReserve = 32;  // name bytes per record reserved
constexpr std::chrono::seconds kDropWarnInterval{1};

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
      queue_(q ? std::move(q) : queue::NewSimple()) {
  incoming_.reserve(kIncomingReserve, kIncomingReserve * kNameReserve);
  spare_.reserve(kIncomingReserve, kIncomingReserve * kNameReserve);
  backlog_ = queue_->Len();
  heldBytes_ = queue_->Bytes();
  peakPending_ = backlog_;
  peakBytes_ = heldBytes_;
  outstanding_.store(backlog_, std::memory_order_relaxed);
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
// Submit, which the submit lock keeps apart. The other locks are free by now;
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
  {
    ScopedLock<SpinLock> lock(submitMu_);
    left += incoming_.size();
  }
  counters_.Stopped.fetch_add(left, std::memory_order_relaxed);
}

bool Reporter::Drain(std::chrono::milliseconds limit) {
  const auto deadline = clock_.Now() + limit;
  bool drained = false;
  if (!stopping_.load()) {
    {
      ScopedLock<SpinLock> lock(submitMu_);
      draining_ = true;
    }
    TickNow();
    MutexLock lock(drainMu_);
    drained =
        clock_.WaitUntil(drainCv_, drainMu_, deadline, [&] { return outstanding_.load() == 0; });
  }
  Stop();
  return drained;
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
  ScopedLock<SpinLock> lock(submitMu_);
  if (draining_) {
    lock.unlock();
    counters_.Stopped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const size_t pending = incoming_.size() + backlog_;
  if (pending >= opts_.MaxPendingItems) {
    lock.unlock();
    counters_.QueueFull.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const size_t held = incoming_.Bytes() + heldBytes_ + bytes;
  if (held > opts_.MaxPendingBytes) {
    lock.unlock();
    counters_.BytesFull.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  incoming_.Add(msg, received);
  outstanding_.fetch_add(1, std::memory_order_relaxed);
  ++submitted_;
  peakPending_ = std::max(peakPending_, pending + 1);
  peakBytes_ = std::max(peakBytes_, held);
}

Stats Reporter::GetStats() const {
  Stats s;
  s.DroppedItems = counters_.QueueFull.load(std::memory_order_relaxed) +
                   counters_.BytesFull.load(std::memory_order_relaxed);
  {
    ScopedLock<SpinLock> lock(submitMu_);
    s.Submitted = submitted_;
    s.PendingItems = incoming_.size() + backlog_;
    s.PeakPendingItems = peakPending_;
    s.PendingBytes = incoming_.Bytes() + heldBytes_;
    s.PeakPendingBytes = peakBytes_;
  }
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

// Moves everything submitted since the last tick into the queue.
void Reporter::collect() {
  {
    ScopedLock<SpinLock> lock(submitMu_);
    backlog_ += incoming_.size();
    heldBytes_ += incoming_.Bytes();
    incoming_.swap(spare_);
  }
  queue_->Push(spare_);
  spare_.clear();  // keeps its capacity for the next swap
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
      {
        ScopedLock<SpinLock> lock(submitMu_);
        backlog_ -= items;
        heldBytes_ -= itemBytes;
      }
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
      {
        ScopedLock<SpinLock> s(submitMu_);
        backlog_ -= items;
        heldBytes_ = heldBytes_ - itemBytes + size;
        if (droppedForCount) heldBytes_ -= dropped.front().bytes.size();
        // The newest batch stays: it is over the bound only by its growth on
        // encoding, or by the batches before it.
        while (encoded_.size() > 1 && incoming_.Bytes() + heldBytes_ > opts_.MaxPendingBytes) {
          heldBytes_ -= encoded_.front().bytes.size();
          dropped.push_back(std::move(encoded_.front()));
          encoded_.pop_front();
          droppedForBytes = true;
        }
        peakBytes_ = std::max(peakBytes_, incoming_.Bytes() + heldBytes_);
      }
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
      ScopedLock<SpinLock> s(submitMu_);
      heldBytes_ -= batch.bytes.size();
    }
    settle(batch.records);
  }
}

}  // namespace vantor::report
