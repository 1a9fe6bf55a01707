// The node's change-event consumer: maps the RabbitMQ section of the
// configuration onto one AMQP client and one subscription.
//
// The node consumes from its own durable, non-exclusive, non-auto-delete
// queue, bound with an empty routing key to the configured durable exchange,
// with manual acknowledgement and a prefetch limit: a message is acked once
// handled (or when it can never be, see rabbitmq::Unrecoverable); one whose
// handling fails goes back to the queue after a back-off while the next ones
// are handled, and one not yet acked when the node or the broker stops is
// delivered again. Declare makes the queue, the exchange and the binding
// before the node reads its database, so that the changes committed during
// the read wait in the queue until Listen consumes them.
//
// Thread-safety: build, Declare and Listen on one thread; the handler runs on
// the client's handler thread, one message at a time, while the subscription
// thread keeps the connection (heartbeats) served.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
  // Declares the queue, the exchange and the binding with the arguments the
  // subscription uses; consumes nothing. The broker's refusal as an error;
  // "not connected" before connect succeeded or while the connection is down.
  // With `queueExisted`, first finds out whether the queue was there
  // already (false: this call makes it, so nothing was kept for this node).
  Error Declare(bool* queueExisted = nullptr);
  // Starts the subscription; `extra` adds options that leave the queue's,
  // exchange's and binding's declarations alone (parking, the requeue
  // back-off, the missing-queue callback). "not connected" before connect
  // succeeded.
  Error Listen(ConsumeHandleFunc handler, std::vector<vantor::rabbitmq::Option> extra = {});
  // Stops the client's threads and closes the connection; unacknowledged
  // messages go back to the queue.
  void Close();

  const Config& config() const { return conf_; }
  // The client, for its connection state (null before connect).
  const vantor::rabbitmq::Rabbitmq* client() const { return rabbitMQ_.get(); }

 private:
  // The subscription's queue, binding, exchange and acknowledgement options.
  std::vector<vantor::rabbitmq::Option> options() const;

  Config conf_;
  std::unique_ptr<vantor::rabbitmq::Rabbitmq> rabbitMQ_;
};

// A consumer for the configuration's RabbitMQ section, connected.
Result<std::unique_ptr<Consumer>> NewRabbitConsumer(const config::RabbitMQ& conf);

}  // namespace vantor::event::rabbitmq
