// A general-purpose AMQP 0-9-1 consumer client over librabbitmq-c.
//
// `Rabbitmq` owns one connection with one channel. After the first successful
// `Connect`, a keeper thread notices when the connection or the channel closes
// and reconnects for ever with a ForeverBackoff. Each `Subscribe` starts a
// subscription thread that declares its queue, consumes (with a fresh random
// consumer tag), declares the exchange and binds the queue, hands every
// delivery to the handler one at a time, and sets all this up again after
// every reconnect.
//
// The package writes its own plain lines to standard error ("Info: ",
// "Warning: ", "Error: ", "Panic: ") and never shows the URL's password.
//
// Thread-safety: Connect, Subscribe and Close may be called from any thread;
// handlers run on the subscription thread, one delivery at a time.
// Ownership: the client owns its threads; Close (also run by the destructor)
// stops and joins them. The node itself never stops the client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "library/error/error.h"

namespace vantor::rabbitmq {

class rabbitmqConn;

using ExchangeType = std::string;  // direct, fanout, topic, headers

// Handles one message body; an error is logged by the subscription.
using Handler = std::function<Error(std::string_view body)>;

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
};

using Option = std::function<void(Options&)>;

Option Queue(std::string name);
Option Key(std::string key);
Option Exchange(ExchangeOptions exchange);
Option DurableQueue();

// AMQP connection settings. Credentials and virtual host come from the URL;
// channel maximum and frame size are negotiated with the broker.
struct AmqpConfig {
  std::chrono::seconds Heartbeat{0};
  // Client properties sent to the broker (product, version, ...); a
  // "capabilities" table is always added.
  std::vector<std::pair<std::string, std::string>> Properties;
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
  Rabbitmq(std::string url, std::unique_ptr<AmqpConfig> config);
  ~Rabbitmq();
  Rabbitmq(const Rabbitmq&) = delete;
  Rabbitmq& operator=(const Rabbitmq&) = delete;

  // Dials the URL and opens a channel once, without retry, then starts the
  // keeper. Returns the AMQP client's error on failure.
  Error Connect();
  // Starts a subscription thread and returns at once. "not connected" when
  // Connect never ran.
  Error Subscribe(Handler handler, const std::vector<Option>& options);
  // Fires the stop signal, joins the keeper and the subscriptions and closes
  // the connection. For tests and orderly shutdown; the node never calls it.
  void Close();

  std::chrono::milliseconds DeliveryCloseDelay = DefaultDeliveryCloseDelay;
  uint64_t PublishMaxTries = DefaultPublishMaxTries;  // carried, not read
  std::chrono::milliseconds PublishRetryDelay = DefaultPublishRetryDelay;  // carried, not read

 private:
  void subscription(Options opts, Handler handler);

  std::string url_;
  std::unique_ptr<AmqpConfig> config_;
  std::shared_ptr<rabbitmqConn> conn_;
  std::mutex lock_;  // makes the connected check and a consume setup one step
  std::mutex threadsMu_;
  std::vector<std::thread> subscriptions_;
};

std::unique_ptr<Rabbitmq> NewRabbitmq(std::string url, std::unique_ptr<AmqpConfig> config);

}  // namespace vantor::rabbitmq
