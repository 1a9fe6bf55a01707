#include "app/server/event/rabbitmq/consumer.h"

#include <chrono>
#include <utility>

namespace vantor::event::rabbitmq {

namespace rmq = vantor::rabbitmq;

// Deliveries the broker hands the node before the first is acknowledged: a
// backlog stays on the broker, and a node that stops returns little.
constexpr uint16_t kPrefetch = 64;

Error Consumer::connect() {
  auto amqpConfig = std::make_unique<rmq::AmqpConfig>();
  amqpConfig->Heartbeat = std::chrono::seconds(10);
  amqpConfig->Properties = {
      {"product", "AMQP 0.9.1 Client"},
      {"version", "1.6.0"},
      {"platform", "C++"},
      {"connection_name", "vantor"},
  };
  amqpConfig->CAFile = conf_.CAFile;
  rabbitMQ_ = rmq::NewRabbitmq(conf_.Url, std::move(amqpConfig));
  rabbitMQ_->DeliveryCloseDelay = std::chrono::milliseconds(100);
  rabbitMQ_->PublishMaxTries = 3;
  rabbitMQ_->PublishRetryDelay = std::chrono::milliseconds(300);
  return rabbitMQ_->Connect();
}

std::vector<rmq::Option> Consumer::options() const {
  return {rmq::Queue(conf_.QueueName), rmq::DurableQueue(), rmq::Key(conf_.BindingKey),
          rmq::Exchange({conf_.ExchangeName, conf_.ExchangeType, /*Durable=*/true}),
          rmq::ManualAck(kPrefetch)};
}

Error Consumer::Declare(bool* queueExisted) {
  if (!rabbitMQ_) return Error::New("not connected");
  if (queueExisted != nullptr) {
    Result<bool> exists = rabbitMQ_->QueueExists(conf_.QueueName);
    if (!exists.ok()) return exists.error();
    *queueExisted = *exists;
  }
  return rabbitMQ_->Declare(options());
}

Error Consumer::Listen(ConsumeHandleFunc handler, std::vector<rmq::Option> extra) {
  if (!rabbitMQ_) return Error::New("not connected");
  std::vector<rmq::Option> opts = options();
  for (rmq::Option& o : extra) opts.push_back(std::move(o));
  return rabbitMQ_->Subscribe(std::move(handler), opts);
}

void Consumer::Close() {
  if (rabbitMQ_) rabbitMQ_->Close();
}

Result<std::unique_ptr<Consumer>> NewRabbitConsumer(const config::RabbitMQ& conf) {
  auto c = std::make_unique<Consumer>(Config{
      .Url = conf.Url,
      .ExchangeName = conf.ExchangeName,
      .ExchangeType = conf.ExchangeType,
      .QueueName = conf.QueueName,
      .BindingKey = "",
      .ConsumerTag = conf.ConsumerTag,
      .CAFile = conf.CAFile,
  });
  if (Error err = c->connect()) return err;
  return c;
}

}  // namespace vantor::event::rabbitmq
