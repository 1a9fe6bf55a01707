#include "common/rabbitmq/rabbitmq.h"

#include "common/rabbitmq/conn.h"
#include "library/log/log.h"

namespace vantor::rabbitmq {

namespace {

using namespace std::chrono_literals;

// The short text form of a delay: 100ms, 1s, 1.5s.
std::string shortDuration(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string frac = std::to_string(1000 + ms % 1000).substr(1);
    while (frac.back() == '0') frac.pop_back();
    text += "." + frac;
  }
  return text + "s";
}

}  // namespace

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
    std::lock_guard<std::mutex> lk(threadsMu_);
    conn_ = holder;
  }
  return holder->Connect();
}

Error Rabbitmq::Subscribe(Handler handler, const std::vector<Option>& options) {
  std::lock_guard<std::mutex> lk(threadsMu_);
  if (!conn_) return Error::New("not connected");
  Options opts;
  for (const Option& o : options) o(opts);
  subscriptions_.emplace_back(&Rabbitmq::subscription, this, std::move(opts), std::move(handler));
  return Error();
}

void Rabbitmq::Close() {
  std::shared_ptr<rabbitmqConn> conn;
  std::vector<std::thread> subs;
  {
    std::lock_guard<std::mutex> lk(threadsMu_);
    conn = conn_;
    subs.swap(subscriptions_);
  }
  if (!conn) return;
  conn->Stop();
  for (std::thread& t : subs) t.join();
}

void Rabbitmq::subscription(Options opts, Handler handler) {
  std::shared_ptr<rabbitmqConn> conn;
  {
    std::lock_guard<std::mutex> lk(threadsMu_);
    conn = conn_;
  }
  try {
    ForeverBackoff backoff;
    const ForeverBackoff::SleepUntil sleep = [&conn](ForeverBackoff::Clock::time_point t) {
      return conn->SleepUntil(t);
    };
    while (!conn->Stopped()) {
      // The gate is looked up afresh on every pass, so one replaced by a
      // disconnect is noticed within a second.
      if (!conn->WaitGate(1s)) continue;
      std::shared_ptr<rabbitmqChannel> ch;
      Error err;
      {
        std::lock_guard<std::mutex> lk(lock_);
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
      ch->Deliveries(
          [&](std::string_view body, uint64_t tag) {
            Error herr = handler(body);
            if (herr) log::Plain("Error: rabbitmq subscribe handle: " + herr.text());
            if (opts.AutoAck) return;
            if (!herr) {
              if (Error e = ch->Ack(tag)) log::Plain("Warning: rabbitmq ack msg: " + e.text());
            } else if (Error e = ch->Nack(tag, opts.Requeue)) {
              log::Plain("Warning: rabbitmq nack msg: " + e.text());
            }
          },
          [&conn] { return conn->Stopped(); });
      if (conn->Stopped()) return;
      log::Plain("Info: rabbitmq deliverie channel closed, sleep " +
                 shortDuration(DeliveryCloseDelay) + " and wait reconnect");
      if (!sleep(ForeverBackoff::Clock::now() + DeliveryCloseDelay)) return;
    }
  } catch (const std::exception& e) {
    log::Plain(std::string("Panic: rabbitmq subscribe: ") + e.what());
  } catch (...) {
    log::Plain("Panic: rabbitmq subscribe: unknown exception");
  }
}

}  // namespace vantor::rabbitmq
