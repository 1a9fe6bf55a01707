#include <utility>

#include "app/server/cache/wrap.h"
#include "app/server/event/event.h"
#include "app/server/event/rabbitmq/consumer.h"
#include "library/log/log.h"

namespace vantor::event {

namespace {

class runner : public Runner {
 public:
  ~runner() override { Stop(); }
  void Stop() override {
    // The consumer stops (a delivery in hand finishes its one attempt, what
    // it has not settled goes back to the queue); then no thread calls into
    // the handler any more.
    if (consumer) consumer->Close();
  }
  const EventStats& Stats() const override { return handler->Stats(); }
  bool Connected() const override { return consumer->client()->Connected(); }
  uint64_t Reconnects() const override { return consumer->client()->Reconnects(); }
  std::string Stalled(std::chrono::milliseconds maxAge) const override {
    const int64_t last = consumer->client()->LastPassMs();
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    if (last == 0 || now - last <= maxAge.count()) return "";
    return "event consumer has not passed for " + std::to_string((now - last) / 1000) + " s";
  }

  std::unique_ptr<Event> handler;
  std::unique_ptr<rabbitmq::Consumer> consumer;
};

}  // namespace

RebuildHooks HooksOf(const std::shared_ptr<cache::Wrap>& wrap) {
  if (!wrap) return {};
  return RebuildHooks{
      .rebuildSoon = [wrap] { wrap->RebuildSoon(); },
  };
}

Result<std::unique_ptr<Runner>> Start(const config::Config& conf, std::shared_ptr<db::DB> db,
                                      cache::CachePtr cache, RebuildHooks hooks) {
  auto r = std::make_unique<runner>();
  r->handler = NewEvent(std::move(db), std::move(cache), std::move(hooks));
  auto consumer = rabbitmq::NewRabbitConsumer(conf.RabbitMQ);
  if (!consumer.ok()) {
    return Error::Make<StartError>("connect to rabbitmq failed", consumer.error());
  }
  r->consumer = std::move(*consumer);
  Event* handler = r->handler.get();
  if (Error err = r->consumer->Listen([handler](std::string_view body) {
        Error consumed = handler->Consume(body);
        // Redelivering an event that cannot be decoded would fail the same way.
        return IsMalformed(consumed) ? vantor::rabbitmq::Unrecoverable(consumed) : consumed;
      })) {
    return Error::Make<StartError>("event failed", err);
  }
  return std::unique_ptr<Runner>(std::move(r));
}

}  // namespace vantor::event
