#include "common/rabbitmq/rabbitmq.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_map>

#include "common/rabbitmq/conn.h"
#include "library/log/log.h"
#include "library/text/duration.h"

namespace vantor::rabbitmq {

namespace {

using namespace std::chrono_literals;

// Failure counts kept at most: far more than the deliveries unsettled at a
// time, so a body is forgotten only when it has not come back for a long
// while (its count then starts again).
constexpr size_t kMaxCounted = 4096;

// What DeliveryWait answers on this thread.
thread_local std::chrono::nanoseconds deliveryWait{0};

class unrecoverableNode : public ErrorNode {
 public:
  explicit unrecoverableNode(const Error& cause) : ErrorNode(cause.text(), cause.node()) {}
};

// Failures per message body, bounded: past kMaxCounted the body counted
// least recently is forgotten. One owner thread.
class failureCounts {
 public:
  // Counts one more failure of `body`; returns the count.
  uint32_t Add(const std::string& body) {
    auto it = counts_.find(body);
    if (it == counts_.end()) {
      if (counts_.size() >= kMaxCounted) evictOldest();
      it = counts_.emplace(body, entry{}).first;
    }
    it->second.count++;
    it->second.seq = ++seq_;
    return it->second.count;
  }
  void Forget(const std::string& body) { counts_.erase(body); }

 private:
  struct entry {
    uint32_t count = 0;
    uint64_t seq = 0;
  };
  void evictOldest() {
    auto oldest = counts_.begin();
    for (auto it = counts_.begin(); it != counts_.end(); ++it) {
      if (it->second.seq < oldest->second.seq) oldest = it;
    }
    if (oldest != counts_.end()) counts_.erase(oldest);
  }
  std::unordered_map<std::string, entry> counts_;
  uint64_t seq_ = 0;
};

// The handler thread of a manually acknowledged subscription. The
// subscription thread pushes deliveries (at most the prefetch limit are
// outstanding) and, between its reads of the connection, sends the acks and
// nacks the handler decided on, and the requeues of failed deliveries whose
// back-off has passed. Settlements are sent only on the channel the delivery
// came from: a delivery of a channel that has closed is back on its queue
// already.
class handlerThread {
 public:
  handlerThread(Handler handler, const Options& opts, std::shared_ptr<rabbitmqConn> conn)
      : handler_(std::move(handler)),
        requeue_(opts.Requeue),
        parkAfter_(opts.Park ? opts.ParkAfter : 0),
        park_(opts.Park),
        firstRequeue_(opts.FirstRequeue),
        maxRequeue_(opts.MaxRequeue),
        clock_(conn->Clock()),
        conn_(std::move(conn)) {
    thread_ = std::thread(&handlerThread::run, this);
  }
  ~handlerThread() { Finish(); }

  // Lets the delivery in hand finish, then ends the thread; deliveries not
  // started are left to Forget or the broker. Idempotent.
  void Finish() {
    {
      MutexLock lk(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void Push(std::shared_ptr<rabbitmqChannel> ch, uint64_t tag, std::string body) {
    {
      MutexLock lk(mu_);
      queue_.push_back(delivery{std::move(ch), tag, std::move(body), clock_.Now()});
    }
    cv_.notify_all();
  }

  // Sends the settlements decided for deliveries of `ch`, and the requeues
  // whose back-off has passed; those of any other channel are dropped.
  void Settle(const std::shared_ptr<rabbitmqChannel>& ch) {
    std::vector<settlement> done;
    {
      MutexLock lk(mu_);
      done.swap(settled_);
      const clock::Clock::TimePoint now = clock_.Now();
      for (auto it = held_.begin(); it != held_.end();) {
        if (it->ch != ch) {
          it = held_.erase(it);
        } else if (it->due <= now) {
          done.push_back(settlement{std::move(it->ch), it->tag, /*ack=*/false, /*requeue=*/true});
          it = held_.erase(it);
        } else {
          ++it;
        }
      }
    }
    send(ch, done);
  }

  // The delivery stream of `ch` has ended: the deliveries not started and
  // those waiting for their requeue go back to the queue now (when `ch` is
  // still open, as after a cancelled consumer; a closed channel returned
  // them already).
  void Forget(const std::shared_ptr<rabbitmqChannel>& ch) {
    std::vector<settlement> back;
    {
      MutexLock lk(mu_);
      for (delivery& d : queue_) {
        if (d.ch == ch) back.push_back(settlement{std::move(d.ch), d.tag, false, true});
      }
      queue_.clear();
      for (held& h : held_) {
        if (h.ch == ch) back.push_back(settlement{std::move(h.ch), h.tag, false, true});
      }
      held_.clear();
    }
    if (ch->IsClosed()) return;
    for (const settlement& s : back) (void)ch->Nack(s.tag, true);
  }

 private:
  struct delivery {
    std::shared_ptr<rabbitmqChannel> ch;
    uint64_t tag = 0;
    std::string body;
    clock::Clock::TimePoint received;
  };
  struct settlement {
    std::shared_ptr<rabbitmqChannel> ch;
    uint64_t tag = 0;
    bool ack = false;
    bool requeue = false;  // for a nack
  };
  // A failed delivery waiting for its requeue.
  struct held {
    std::shared_ptr<rabbitmqChannel> ch;
    uint64_t tag = 0;
    clock::Clock::TimePoint due;
  };

  static void send(const std::shared_ptr<rabbitmqChannel>& ch,
                   const std::vector<settlement>& done) {
    for (const settlement& s : done) {
      if (s.ch != ch) continue;
      if (s.ack) {
        if (Error e = ch->Ack(s.tag)) log::Plain("Warning: rabbitmq ack msg: " + e.text());
      } else if (Error e = ch->Nack(s.tag, s.requeue)) {
        log::Plain("Warning: rabbitmq nack msg: " + e.text());
      }
    }
  }

  // The wait before the requeue of a body that has failed `failures` times.
  std::chrono::milliseconds requeueDelay(uint32_t failures) const {
    std::chrono::milliseconds d = firstRequeue_;
    for (uint32_t i = 1; i < failures && d < maxRequeue_; i++) d *= 2;
    return std::min(d, maxRequeue_);
  }

  void run() {
    MutexLock lk(mu_);
    for (;;) {
      cv_.wait(mu_, [this]() REQUIRES(mu_) { return stopped_ || !queue_.empty(); });
      if (stopped_) return;
      delivery d = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      if (conn_->Stopped()) {
        // Stopping: left unsettled, the delivery goes back to the queue.
        lk.lock();
        continue;
      }
      deliveryWait = clock_.Now() - d.received;
      Error err = handle(d.body);
      deliveryWait = std::chrono::nanoseconds(0);
      if (err) log::Plain("Error: rabbitmq subscribe handle: " + err.text());
      settlement s{d.ch, d.tag, /*ack=*/true, /*requeue=*/false};
      std::optional<clock::Clock::TimePoint> due;
      if (!err || IsUnrecoverable(err)) {
        failures_.Forget(d.body);
      } else if (!requeue_) {
        s.ack = false;
      } else {
        const uint32_t n = failures_.Add(d.body);
        if (parkAfter_ > 0 && n >= parkAfter_) {
          failures_.Forget(d.body);
          parkMessage(d.body, err);  // then acked
        } else {
          // Held back off, so a handler that keeps failing (a database that
          // is down) does not make the broker spin; the next deliveries go
          // on meanwhile.
          const std::chrono::milliseconds delay = requeueDelay(n);
          log::Plain("Info: rabbitmq requeue msg in " + text::FormatDuration(delay));
          due = clock_.Now() + delay;
        }
      }
      lk.lock();
      if (due) {
        held_.push_back(held{std::move(d.ch), d.tag, *due});
      } else {
        settled_.push_back(std::move(s));
      }
    }
  }

  Error handle(std::string_view body) {
    try {
      return handler_(body);
    } catch (const std::exception& e) {
      return Error::New(std::string("handler threw: ") + e.what());
    }
  }

  void parkMessage(std::string_view body, const Error& last) {
    try {
      park_(body, last);
    } catch (const std::exception& e) {
      log::Plain(std::string("Error: rabbitmq park msg threw: ") + e.what());
    }
  }

  const Handler handler_;
  const bool requeue_;
  const uint32_t parkAfter_;
  const ParkFn park_;
  const std::chrono::milliseconds firstRequeue_;
  const std::chrono::milliseconds maxRequeue_;
  const clock::Clock& clock_;
  const std::shared_ptr<rabbitmqConn> conn_;
  failureCounts failures_;  // the handler thread's own
  Mutex mu_;
  CondVar cv_;
  std::deque<delivery> queue_ GUARDED_BY(mu_);
  std::vector<settlement> settled_ GUARDED_BY(mu_);
  std::vector<held> held_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace

Error Unrecoverable(const Error& cause) {
  if (!cause) return cause;
  return Error::Make<unrecoverableNode>(cause);
}

bool IsUnrecoverable(const Error& err) { return err.Find<unrecoverableNode>() != nullptr; }

std::chrono::nanoseconds DeliveryWait() { return deliveryWait; }

const Error ErrRabbitmqClosed = Error::New("rabbitmq closed");

Option Queue(std::string name) {
  return [name = std::move(name)](Options& o) { o.Queue = name; };
}
Option Key(std::string key) {
  return [key = std::move(key)](Options& o) { o.Key = key; };
}
Option Exchange(ExchangeOptions exchange) {
  return [exchange = std::move(exchange)](Options& o) { o.Exchange = exchange; };
}
Option DurableQueue() {
  return [](Options& o) { o.DurableQueue = true; };
}
Option ManualAck(uint16_t prefetch) {
  return [prefetch](Options& o) {
    o.AutoAck = false;
    o.Requeue = true;
    o.Prefetch = prefetch;
  };
}
Option ParkAfter(uint32_t failures, ParkFn park) {
  return [failures, park = std::move(park)](Options& o) {
    o.ParkAfter = failures;
    o.Park = park;
  };
}
Option RequeueBackoff(std::chrono::milliseconds first, std::chrono::milliseconds max) {
  return [first, max](Options& o) {
    o.FirstRequeue = first;
    o.MaxRequeue = std::max(first, max);
  };
}
Option OnQueueMissing(std::function<void()> fn) {
  return [fn = std::move(fn)](Options& o) { o.OnQueueMissing = fn; };
}

AmqpConfig defaultAmqpConfig() {
  AmqpConfig c;
  c.Heartbeat = 5s;
  return c;
}

std::string RedactURL(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t slash = url.find('/', start);
  const size_t at = url.rfind('@', slash);
  if (at == std::string_view::npos || at < start) return std::string(url);
  const size_t colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, colon + 1));
  out += "xxxxx";
  out += url.substr(at);
  return out;
}

Rabbitmq::Rabbitmq(std::string url, std::unique_ptr<AmqpConfig> config, clock::Clock& clock)
    : url_(std::move(url)), config_(std::move(config)), clock_(clock) {}

Rabbitmq::~Rabbitmq() { Close(); }

std::unique_ptr<Rabbitmq> NewRabbitmq(std::string url, std::unique_ptr<AmqpConfig> config,
                                      clock::Clock& clock) {
  return std::make_unique<Rabbitmq>(std::move(url), std::move(config), clock);
}

Error Rabbitmq::Connect() {
  const AmqpConfig config = config_ ? *config_ : defaultAmqpConfig();
  auto holder = std::make_shared<rabbitmqConn>(url_, config, clock_);
  {
    MutexLock lk(threadsMu_);
    conn_ = holder;
  }
  return holder->Connect();
}

Error Rabbitmq::Declare(const std::vector<Option>& options) {
  std::shared_ptr<rabbitmqConn> conn;
  {
    MutexLock lk(threadsMu_);
    conn = conn_;
  }
  if (!conn) return Error::New("not connected");
  Options opts;
  for (const Option& o : options) o(opts);
  MutexLock lk(lock_);
  std::shared_ptr<rabbitmqChannel> ch = conn->ConnectedChannel();
  if (!ch) return Error::New("not connected");
  return ch->Declare(opts);
}

Result<bool> Rabbitmq::QueueExists(const std::string& name) {
  std::shared_ptr<rabbitmqConn> conn;
  {
    MutexLock lk(threadsMu_);
    conn = conn_;
  }
  if (!conn) return Error::New("not connected");
  MutexLock lk(lock_);
  std::shared_ptr<rabbitmqChannel> ch = conn->ConnectedChannel();
  if (!ch) return Error::New("not connected");
  return ch->QueueExists(name);
}

Error Rabbitmq::Subscribe(Handler handler, const std::vector<Option>& options) {
  MutexLock lk(threadsMu_);
  if (!conn_) return Error::New("not connected");
  Options opts;
  for (const Option& o : options) o(opts);
  subscriptions_.emplace_back(&Rabbitmq::subscription, this, std::move(opts), std::move(handler));
  return Error();
}

bool Rabbitmq::Connected() const {
  std::shared_ptr<rabbitmqConn> conn;
  {
    MutexLock lk(threadsMu_);
    conn = conn_;
  }
  return conn && conn->Connected();
}

uint64_t Rabbitmq::Reconnects() const {
  std::shared_ptr<rabbitmqConn> conn;
  {
    MutexLock lk(threadsMu_);
    conn = conn_;
  }
  return conn ? conn->Reconnects() : 0;
}

void Rabbitmq::pass() {
  lastPassMs_.store(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count(),
                    std::memory_order_relaxed);
}

void Rabbitmq::Close() {
  std::shared_ptr<rabbitmqConn> conn;
  std::vector<std::thread> subs;
  {
    MutexLock lk(threadsMu_);
    conn = conn_;
    subs.swap(subscriptions_);
  }
  if (!conn) return;
  // The subscriptions end first, over the open connection, so that the acks
  // of deliveries already handled still reach the broker; closing the
  // connection then returns every unsettled delivery to its queue.
  conn->RequestStop();
  for (std::thread& t : subs) t.join();
  conn->Stop();
}

void Rabbitmq::subscription(Options opts, Handler handler) {
  std::shared_ptr<rabbitmqConn> conn;
  {
    MutexLock lk(threadsMu_);
    conn = conn_;
  }
  try {
    std::unique_ptr<handlerThread> handlers;  // manual acknowledgement only
    // The queue was found missing by a setup that has not completed yet: the
    // callback runs once one does.
    bool queueLost = false;
    ForeverBackoff backoff(clock_);
    const ForeverBackoff::SleepUntil sleep = [&conn](clock::Clock::TimePoint t) {
      return conn->SleepUntil(t);
    };
    while (!conn->Stopped()) {
      pass();
      // The gate is looked up afresh on every pass, so one replaced by a
      // disconnect is noticed within a second.
      if (!conn->WaitGate(1s)) continue;
      std::shared_ptr<rabbitmqChannel> ch;
      Error err;
      {
        MutexLock lk(lock_);
        ch = conn->ConnectedChannel();
        bool missing = false;
        if (ch) err = ch->Consume(opts, &missing);
        queueLost = queueLost || missing;
      }
      if (!ch) {
        // Gate fired but not connected (only before the first connection):
        // do not spin.
        if (!sleep(clock_.Now() + 100ms)) return;
        continue;
      }
      if (err) {
        log::Plain("Error: rabbitmq subscribe consume: " + err.text());
        if (!backoff.Next(sleep)) return;
        continue;
      }
      backoff.Reset();
      log::Plain("Info: rabbitmq start consume queue: " + opts.Queue);
      if (queueLost) {
        queueLost = false;
        if (opts.OnQueueMissing) opts.OnQueueMissing();
      }
      const auto stopped = [&conn] { return conn->Stopped(); };
      if (opts.AutoAck) {
        ch->Deliveries(
            [&](std::string_view body, uint64_t) {
              if (Error herr = handler(body)) {
                log::Plain("Error: rabbitmq subscribe handle: " + herr.text());
              }
            },
            stopped, [this] { pass(); });
      } else {
        if (!handlers) handlers = std::make_unique<handlerThread>(handler, opts, conn);
        ch->Deliveries([&](std::string_view body,
                           uint64_t tag) { handlers->Push(ch, tag, std::string(body)); },
                       stopped,
                       [&] {
                         pass();
                         handlers->Settle(ch);
                       });
        handlers->Forget(ch);
        if (conn->Stopped()) {
          // Let the delivery in hand finish and send what was decided while
          // the connection is still open.
          handlers->Finish();
          handlers->Settle(ch);
        }
      }
      if (conn->Stopped()) return;
      log::Plain("Info: rabbitmq deliverie channel closed, sleep " +
                 text::FormatDuration(DeliveryCloseDelay) + " and wait reconnect");
      if (!sleep(clock_.Now() + DeliveryCloseDelay)) return;
    }
  } catch (const std::exception& e) {
    log::Plain(std::string("Panic: rabbitmq subscribe: ") + e.what());
  } catch (...) {
    log::Plain("Panic: rabbitmq subscribe: unknown exception");
  }
}

}  // namespace vantor::rabbitmq
