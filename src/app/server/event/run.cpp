#include <string>
#include <utility>

#include "app/server/cache/wrap.h"
#include "app/server/event/event.h"
#include "app/server/event/rabbitmq/consumer.h"
#include "library/log/log.h"

namespace vantor::event {

namespace {

class runner : public Runner {
 public:
  explicit runner(std::string queue) : queue_(std::move(queue)) {}
  ~runner() override { Stop(); }

  Error Start(std::shared_ptr<db::DB> db, cache::WriterPtr cache, RebuildHooks hooks,
              std::function<void()> rebuildNow) override {
    handler = NewEvent(std::move(db), std::move(cache), std::move(hooks));
    Event* ev = handler.get();
    const std::string queue = queue_;
    const auto onMissing = [queue, rebuildNow] {
      log::Warn(
          "event queue was missing on the broker and is declared again: changes may be "
          "lost, rebuild started",
          {log::Str("queue", queue)});
      if (rebuildNow) rebuildNow();
    };
    // Only a full read brings a parked event's change in: it starts at once,
    // also without periodic rebuilds.
    const auto park = [ev, rebuildNow](std::string_view body, const Error& last) {
      ev->Park(body, last);
      if (rebuildNow) rebuildNow();
    };
    if (Error err = consumer->Listen(
            [ev](std::string_view body) {
              Error consumed = ev->Consume(body, vantor::rabbitmq::DeliveryWait());
              // Redelivering an event that cannot be decoded would fail the
              // same way.
              return IsMalformed(consumed) ? vantor::rabbitmq::Unrecoverable(consumed) : consumed;
            },
            {vantor::rabbitmq::ParkAfter(kParkAfter, park),
             vantor::rabbitmq::OnQueueMissing(onMissing)})) {
      return Error::Make<StartError>("event failed", err);
    }
    return Error();
  }
  void Stop() override {
    // The consumer stops (a delivery in hand finishes its one attempt, what
    // it has not settled goes back to the queue); then no thread calls into
    // the handler any more.
    if (consumer) consumer->Close();
  }
  const EventStats& Stats() const override {
    static const EventStats kNone;
    return handler ? handler->Stats() : kNone;
  }
  std::vector<AppliedEvent> Recent() const override {
    return handler ? handler->Recent() : std::vector<AppliedEvent>{};
  }
  bool Connected() const override { return consumer->client()->Connected(); }
  uint64_t Reconnects() const override { return consumer->client()->Reconnects(); }
  bool QueueWasNew() const override { return queueWasNew; }
  std::string Stalled(std::chrono::milliseconds maxAge) const override {
    const int64_t last = consumer->client()->LastPassMs();
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    if (last == 0 || now - last <= maxAge.count()) return "";
    return "event consumer has not passed for " + std::to_string((now - last) / 1000) + " s";
  }

  std::unique_ptr<Event> handler;
  bool queueWasNew = false;  // set by Connect
  std::unique_ptr<rabbitmq::Consumer> consumer;

 private:
  const std::string queue_;
};

}  // namespace

RebuildHooks HooksOf(const std::shared_ptr<cache::Wrap>& wrap) {
  if (!wrap) return {};
  return RebuildHooks{
      .rebuildSoon = [wrap] { wrap->RebuildSoon(); },
      .zoneMarkers = wrap->ZoneMarkers(),
  };
}

Result<std::unique_ptr<Runner>> Connect(const config::RabbitMQ& conf) {
  auto r = std::make_unique<runner>(conf.QueueName);
  auto consumer = rabbitmq::NewRabbitConsumer(conf);
  if (!consumer.ok()) {
    return Error::Make<StartError>("connect to rabbitmq failed", consumer.error());
  }
  r->consumer = std::move(*consumer);
  bool existed = true;
  if (Error err = r->consumer->Declare(&existed)) {
    return Error::Make<StartError>("declare rabbitmq queue failed", err);
  }
  r->queueWasNew = !existed;
  return std::unique_ptr<Runner>(std::move(r));
}

Result<std::unique_ptr<Runner>> Start(const config::RabbitMQ& conf, std::shared_ptr<db::DB> db,
                                      cache::WriterPtr cache, RebuildHooks hooks) {
  auto r = Connect(conf);
  if (!r.ok()) return r.error();
  if (Error err = (*r)->Start(std::move(db), std::move(cache), std::move(hooks), nullptr)) {
    return err;
  }
  return r;
}

}  // namespace vantor::event
