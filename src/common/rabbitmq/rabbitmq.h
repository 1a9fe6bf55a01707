// A general-purpose AMQP 0-9-1 consumer client over librabbitmq-c.
//
// `Rabbitmq` owns one connection with one channel. After the first successful
// `Connect`, a keeper thread notices when the connection or the channel closes
// and reconnects for ever with a ForeverBackoff. `Declare` declares a
// subscription's queue, exchange and binding once, so that messages wait in
// the queue before anybody consumes it. Each `Subscribe` starts a
// subscription thread that declares its queue, consumes (with a fresh random
// consumer tag), declares the exchange and binds the queue, hands every
// delivery to the handler one at a time, and sets all this up again after
// every reconnect. Every setup first asks the broker whether the queue exists
// (a passive declaration); when it did not (deleted on the broker, a broker
// that lost its state), messages published meanwhile were lost, and the
// subscription's `OnQueueMissing` callback runs once the setup is complete.
//
// Acknowledgement: with `AutoAck` (the default) the handler runs on the
// subscription thread and the broker forgets a message once it sends it. With
// manual acknowledgement (`ManualAck`) the handler runs on a handler thread
// of the subscription while the subscription thread keeps reading the
// connection, so heartbeats are answered and closes seen however long the
// handler takes; at most `Prefetch` deliveries are unsettled at a time, so a
// backlog stays on the broker. A delivery is acked after its handler
// succeeded, or failed with an error marked `Unrecoverable` (logged). Any other
// failure is logged and, with `Requeue`, the delivery is held unsettled for a
// back-off and then goes back to the queue (nacked by the subscription thread),
// while the handler goes on with the next deliveries: a failing message never
// holds up the others, and one that keeps failing does not make the broker
// spin. Failures are counted per message body (1 s before the first
// redelivery, doubling up to 10 s); a success forgets the count. With
// `ParkAfter`, a message that has failed that many times is acked and handed
// to the park callback instead. Without `Requeue` a failed delivery is
// rejected. A delivery not settled when its channel closes (a broker restart,
// Close) is delivered again by the broker: handlers must be idempotent.
//
// Time: the reconnect and consume back-offs, the requeue back-off and every
// other wait of the client run on the clock::Clock it is given (tests move a
// fake one); only the socket's own timeouts and the keeper's idle poll, which
// keeps the broker's heartbeats, are real time.
//
// The package writes its own plain lines to standard error ("Info: ",
// "Warning: ", "Error: ", "Panic: ") and never shows the URL's password.
//
// Thread-safety: Connect, Declare, Subscribe and Close may be called from any
// thread; handlers run on the subscription thread, one delivery at a time.
// Ownership: the client owns its threads; Close (also run by the destructor)
// stops and joins them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "library/clock/clock.h"
#include "library/error/error.h"
#include "library/sync/mutex.h"

namespace vantor::rabbitmq {

class rabbitmqConn;

using ExchangeType = std::string;  // direct, fanout, topic, headers

// Handles one message body; an error is logged by the subscription.
using Handler = std::function<Error(std::string_view body)>;
// Takes a message that failed too often, with the last failure's error.
using ParkFn = std::function<void(std::string_view body, const Error& last)>;

struct ExchangeOptions {
  std::string Name;
  ExchangeType Type;
  bool Durable = false;
};

struct Options {
  bool AutoAck = true;
  std::string Queue;
  std::string Key;  // binding key
  bool DurableQueue = false;
  bool Requeue = false;
  ExchangeOptions Exchange;
  bool WithoutExchange = false;
  // Manual acknowledgement only: the most unsettled deliveries the broker
  // hands this consumer (basic.qos); 0 leaves it unlimited.
  uint16_t Prefetch = 0;
  // Manual acknowledgement with requeue only: the failures of one message
  // body after which it is acked and handed to Park; 0 never parks.
  uint32_t ParkAfter = 0;
  ParkFn Park;
  // The wait before a failed delivery goes back to the queue: FirstRequeue
  // after its first failure, doubling with each further failure of the same
  // body, at most MaxRequeue; measured on the client's clock.
  std::chrono::milliseconds FirstRequeue{1000};
  std::chrono::milliseconds MaxRequeue{10000};
  // Runs on the subscription thread when a consume setup found its queue
  // missing and declared it again, after the setup (binding included) has
  // succeeded.
  std::function<void()> OnQueueMissing;
};

using Option = std::function<void(Options&)>;

Option Queue(std::string name);
Option Key(std::string key);
Option Exchange(ExchangeOptions exchange);
Option DurableQueue();
// Manual acknowledgement, requeue of failed deliveries, and a prefetch limit.
Option ManualAck(uint16_t prefetch);
// With ManualAck: a message body that has failed `failures` times is acked
// and handed to `park` instead of going back to the queue.
Option ParkAfter(uint32_t failures, ParkFn park);
// With ManualAck: the requeue back-off (first wait, longest wait).
Option RequeueBackoff(std::chrono::milliseconds first, std::chrono::milliseconds max);
// Called when a consume setup finds its queue missing (see Options).
Option OnQueueMissing(std::function<void()> fn);

// Marks a handler's error that no redelivery can mend (a body that cannot be
// decoded): the delivery is acked after the error is logged. The text is the
// cause's.
Error Unrecoverable(const Error& cause);
bool IsUnrecoverable(const Error& err);

// On a handler's thread while it runs: how long the delivery in hand waited
// between its read from the connection and the start of its handler, on the
// client's clock (zero with AutoAck, and outside a handler).
std::chrono::nanoseconds DeliveryWait();

// AMQP connection settings. Credentials and virtual host come from the URL;
// channel maximum and frame size are negotiated with the broker. An amqps://
// URL connects over TLS, with the broker's certificate chain and host name
// verified.
struct AmqpConfig {
  std::chrono::seconds Heartbeat{0};
  // Client properties sent to the broker (product, version, ...); a
  // "capabilities" table is always added.
  std::vector<std::pair<std::string, std::string>> Properties;
  // PEM file of the CAs an amqps:// broker's certificate must chain to;
  // empty: the system's trust store.
  std::string CAFile;
};

// Settings used when a client is given none: a heartbeat of 5 s.
AmqpConfig defaultAmqpConfig();

inline constexpr std::chrono::milliseconds DefaultDeliveryCloseDelay{100};
inline constexpr uint64_t DefaultPublishMaxTries = 3;
inline constexpr std::chrono::milliseconds DefaultPublishRetryDelay{300};

extern const Error ErrRabbitmqClosed;  // "rabbitmq closed"

// The URL with its password replaced by "xxxxx", for messages that show it.
std::string RedactURL(std::string_view url);

class Rabbitmq {
 public:
  // Every wait of the client runs on `clock`, which must outlive it.
  Rabbitmq(std::string url, std::unique_ptr<AmqpConfig> config,
           clock::Clock& clock = clock::Real());
  ~Rabbitmq();
  Rabbitmq(const Rabbitmq&) = delete;
  Rabbitmq& operator=(const Rabbitmq&) = delete;

  // Dials the URL and opens a channel once, without retry, then starts the
  // keeper. Returns the AMQP client's error on failure.
  Error Connect();
  // Declares the queue and, unless WithoutExchange, the exchange and the
  // binding that a subscription with these options uses (same arguments),
  // once, on the current connection; consumes nothing. "not connected" when
  // not connected now; else the broker's refusal.
  Error Declare(const std::vector<Option>& options);
  // Whether the queue exists on the broker now (a passive declare on a
  // channel of its own). "not connected" when not connected now.
  Result<bool> QueueExists(const std::string& name);
  // Starts a subscription thread and returns at once. "not connected" when
  // Connect never ran.
  Error Subscribe(Handler handler, const std::vector<Option>& options);
  // Fires the stop signal, joins the subscriptions (a handler running
  // finishes first), then the keeper, and closes the connection.
  void Close();

  // Connected now (false before Connect); connections made again after the
  // first.
  bool Connected() const;
  uint64_t Reconnects() const;
  // Steady-clock milliseconds of the latest pass of a subscription thread's
  // loop (at least one per second while it runs); 0 before the first.
  int64_t LastPassMs() const { return lastPassMs_.load(std::memory_order_relaxed); }

  std::chrono::milliseconds DeliveryCloseDelay = DefaultDeliveryCloseDelay;
  uint64_t PublishMaxTries = DefaultPublishMaxTries;                       // carried, not read
  std::chrono::milliseconds PublishRetryDelay = DefaultPublishRetryDelay;  // carried, not read

 private:
  void subscription(Options opts, Handler handler);
  void pass();

  std::string url_;
  std::unique_ptr<AmqpConfig> config_;
  clock::Clock& clock_;
  mutable Mutex threadsMu_;
  std::shared_ptr<rabbitmqConn> conn_ GUARDED_BY(threadsMu_);
  std::vector<std::thread> subscriptions_ GUARDED_BY(threadsMu_);
  Mutex lock_;  // makes the connected check and a consume setup one step
  std::atomic<int64_t> lastPassMs_{0};
};

std::unique_ptr<Rabbitmq> NewRabbitmq(std::string url, std::unique_ptr<AmqpConfig> config,
                                      clock::Clock& clock = clock::Real());

}  // namespace vantor::rabbitmq
