// The node's change-event consumer: maps the RabbitMQ section of the
// configuration onto one AMQP client and one subscription.
//
// The node consumes from its own durable, non-exclusive, non-auto-delete
// queue, bound with an empty routing key to the configured durable exchange,
// with manual acknowledgement and a prefetch limit: a message is acked once
// handled (or when it can never be, see rabbitmq::Unrecoverable); one whose
// handling fails goes back to the queue after a back-off, and one not yet
// acked when the node or the broker stops is delivered again.
//
// Thread-safety: build and Listen on one thread; the handler runs on the
// client's handler thread, one message at a time, while the subscription
// thread keeps the connection (heartbeats) served.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/config/config.h"
#include "common/rabbitmq/rabbitmq.h"
#include "library/error/error.h"

namespace vantor::event::rabbitmq {

struct Config {
  std::string Url;
  std::string ExchangeName;
  std::string ExchangeType;
  std::string QueueName;
  std::string BindingKey;   // always empty: the configuration has none
  std::string ConsumerTag;  // carried, never sent: every consume uses a fresh random tag
  std::string CAFile;       // CAs trusted for an amqps:// URL; empty: the system's store
};

// Handles one message body.
using ConsumeHandleFunc = std::function<Error(std::string_view body)>;

class Consumer {
 public:
  explicit Consumer(Config conf) : conf_(std::move(conf)) {}

  // Connects once: client properties product "AMQP 0.9.1 Client", version
  // "1.6.0", platform, connection_name "vantor"; heartbeat 10 s; an amqps://
  // URL over TLS, the broker's certificate verified against CAFile. Returns
  // the AMQP client's error; the URL's password never appears in it.
  Error connect();
  // Starts the subscription; "not connected" before connect succeeded.
  Error Listen(ConsumeHandleFunc handler);
  // Stops the client's threads and closes the connection; unacknowledged
  // messages go back to the queue.
  void Close();

  const Config& config() const { return conf_; }
  // The client, for its connection state (null before connect).
  const vantor::rabbitmq::Rabbitmq* client() const { return rabbitMQ_.get(); }

 private:
  Config conf_;
  std::unique_ptr<vantor::rabbitmq::Rabbitmq> rabbitMQ_;
};

// A consumer for the configuration's RabbitMQ section, connected.
Result<std::unique_ptr<Consumer>> NewRabbitConsumer(const config::RabbitMQ& conf);

}  // namespace vantor::event::rabbitmq
