#include "common/rabbitmq/rabbitmq.h"

#include <deque>

#include "common/rabbitmq/conn.h"
#include "library/log/log.h"
#include "library/text/duration.h"

namespace vantor::rabbitmq {

namespace {

using namespace std::chrono_literals;

// The waits before a failed delivery goes back to its queue: 1 s, doubling
// over consecutive failures, at most 10 s.
constexpr std::chrono::milliseconds kFirstRequeueDelay{1000};
constexpr std::chrono::milliseconds kMaxRequeueDelay{10000};

class unrecoverableNode : public ErrorNode {
 public:
  explicit unrecoverableNode(const Error& cause) : ErrorNode(cause.text(), cause.node()) {}
};

// The handler thread of a manually acknowledged subscription. The
// subscription thread pushes deliveries (at most the prefetch limit are
// outstanding) and, between its reads of the connection, sends the acks and
// nacks the handler decided on. Settlements are sent only on the channel the
// delivery came from: a delivery of a channel that has closed is back on its
// queue already.
class handlerThread {
 public:
  handlerThread(Handler handler, bool requeue, std::shared_ptr<rabbitmqConn> conn)
      : handler_(std::move(handler)), requeue_(requeue), conn_(std::move(conn)) {
    thread_ = std::thread(&handlerThread::run, this);
  }
  ~handlerThread() { Finish(); }

  // Lets the delivery in hand finish, then ends the thread; deliveries not
  // started are left to the broker. Idempotent.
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
      queue_.push_back(delivery{std::move(ch), tag, std::move(body)});
    }
    cv_.notify_all();
  }

  // Sends the settlements decided for deliveries of `ch`; those of any other
  // channel are dropped.
  void Settle(const std::shared_ptr<rabbitmqChannel>& ch) {
    std::vector<settlement> done;
    {
      MutexLock lk(mu_);
      done.swap(settled_);
    }
    for (const settlement& s : done) {
      if (s.ch != ch) continue;
      if (s.ack) {
        if (Error e = ch->Ack(s.tag)) log::Plain("Warning: rabbitmq ack msg: " + e.text());
      } else if (Error e = ch->Nack(s.tag, requeue_)) {
        log::Plain("Warning: rabbitmq nack msg: " + e.text());
      }
    }
  }

  // Drops the deliveries of a channel that has closed and were not started:
  // the broker delivers them again.
  void Forget() {
    MutexLock lk(mu_);
    queue_.clear();
  }

 private:
  struct delivery {
    std::shared_ptr<rabbitmqChannel> ch;
    uint64_t tag = 0;
    std::string body;
  };
  struct settlement {
    std::shared_ptr<rabbitmqChannel> ch;
    uint64_t tag = 0;
    bool ack = false;
  };

  void run() {
    std::chrono::milliseconds delay = kFirstRequeueDelay;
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
      Error err = handle(d.body);
      bool ack = !err || IsUnrecoverable(err);
      if (err) log::Plain("Error: rabbitmq subscribe handle: " + err.text());
      bool settle = true;
      if (ack) {
        delay = kFirstRequeueDelay;
      } else if (requeue_) {
        // Back off before the delivery goes back, so a handler that keeps
        // failing (a database that is down) does not make the broker spin.
        log::Plain("Info: rabbitmq requeue msg in " + text::FormatDuration(delay));
        settle = conn_->SleepUntil(std::chrono::steady_clock::now() + delay);
        delay = std::min(delay * 2, kMaxRequeueDelay);
      }
      lk.lock();
      // At a stop the delivery stays unsettled and the closing connection
      // returns it to the queue.
      if (settle) settled_.push_back(settlement{std::move(d.ch), d.tag, ack});
    }
  }

  Error handle(std::string_view body) {
    try {
      return handler_(body);
    } catch (const std::exception& e) {
      return Error::New(std::string("handler threw: ") + e.what());
    }
  }

  const Handler handler_;
  const bool requeue_;
  const std::shared_ptr<rabbitmqConn> conn_;
  Mutex mu_;
  CondVar cv_;
  std::deque<delivery> queue_ GUARDED_BY(mu_);
  std::vector<settlement> settled_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace

Error Unrecoverable(const Error& cause) {
  if (!cause) return cause;
  return Error::Make<unrecoverableNode>(cause);
}

bool IsUnrecoverable(const Error& err) { return err.Find<unrecoverableNode>() != nullptr; }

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

Rabbitmq::Rabbitmq(std::string url, std::unique_ptr<AmqpConfig> config)
    : url_(std::move(url)), config_(std::move(config)) {}

Rabbitmq::~Rabbitmq() { Close(); }

std::unique_ptr<Rabbitmq> NewRabbitmq(std::string url, std::unique_ptr<AmqpConfig> config) {
  return std::make_unique<Rabbitmq>(std::move(url), std::move(config));
}

Error Rabbitmq::Connect() {
  const AmqpConfig config = config_ ? *config_ : defaultAmqpConfig();
  auto holder = std::make_shared<rabbitmqConn>(url_, config);
  {
    MutexLock lk(threadsMu_);
    conn_ = holder;
  }
  return holder->Connect();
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
    ForeverBackoff backoff;
    const ForeverBackoff::SleepUntil sleep = [&conn](ForeverBackoff::Clock::time_point t) {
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
        if (ch) err = ch->Consume(opts);
      }
      if (!ch) {
        // Gate fired but not connected (only before the first connection):
        // do not spin.
        if (!sleep(ForeverBackoff::Clock::now() + 100ms)) return;
        continue;
      }
      if (err) {
        log::Plain("Error: rabbitmq subscribe consume: " + err.text());
        if (!backoff.Next(sleep)) return;
        continue;
      }
      backoff.Reset();
      log::Plain("Info: rabbitmq start consume queue: " + opts.Queue);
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
        if (!handlers) handlers = std::make_unique<handlerThread>(handler, opts.Requeue, conn);
        ch->Deliveries([&](std::string_view body,
                           uint64_t tag) { handlers->Push(ch, tag, std::string(body)); },
                       stopped,
                       [&] {
                         pass();
                         handlers->Settle(ch);
                       });
        handlers->Forget();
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
      if (!sleep(ForeverBackoff::Clock::now() + DeliveryCloseDelay)) return;
    }
  } catch (const std::exception& e) {
    log::Plain(std::string("Panic: rabbitmq subscribe: ") + e.what());
  } catch (...) {
    log::Plain("Panic: rabbitmq subscribe: unknown exception");
  }
}

}  // namespace vantor::rabbitmq
