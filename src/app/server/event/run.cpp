#include <utility>

#include "app/server/cache/wrap.h"
#include "app/server/event/event.h"
#include "app/server/event/rabbitmq/consumer.h"
#include "library/log/log.h"

namespace vantor::event {

namespace {

class runner : public Runner {
 public:
  ~runner() override {
    // The consumer's thread calls into the handler: stop it first.
    if (consumer) consumer->Close();
    handler.reset();
  }
  std::unique_ptr<Event> handler;
  std::unique_ptr<rabbitmq::Consumer> consumer;
};

}  // namespace

RebuildHooks HooksOf(const std::shared_ptr<cache::Wrap>& wrap) {
  if (!wrap) return {};
  return RebuildHooks{
      .rebuilding = [wrap] { return wrap->Rebuilding(); },
      .onSwap = [wrap](std::function<void()> fn) { wrap->OnSwap(std::move(fn)); },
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
        return handler->Consume(body);
      })) {
    return Error::Make<StartError>("event failed", err);
  }
  return std::unique_ptr<Runner>(std::move(r));
}

void Run(const config::Config& conf, std::shared_ptr<db::DB> db,
         std::shared_ptr<cache::Wrap> cache) {
  RebuildHooks hooks = HooksOf(cache);
  auto started = Start(conf, std::move(db), std::move(cache), std::move(hooks));
  if (!started.ok()) {
    const Error err = started.error();
    log::Fatal(err.As<StartError>()->stage(), {log::Err(err.Unwrap())});
  }
  // The handler and the consumer serve for the life of the process, which
  // ends without stopping them: they are deliberately never destroyed.
  static_cast<void>(started->release());
}

}  // namespace vantor::event
