// The connection holder and the channel of the AMQP client (internal).
//
// librabbitmq-c is not thread-safe per connection, so every call into it for
// one connection happens under that channel's `io_` mutex. The subscription
// thread owns the socket while it consumes (amqp_consume_message with a short
// timeout, which also keeps the heartbeats going); when nobody consumes, the
// keeper polls the idle connection about once a second for the same reason.
// Whoever reads a close from the broker (a channel.close or connection.close,
// a socket error, a missed heartbeat) marks the channel dead and posts one
// close notice to the holder; the keeper takes it and reconnects.
//
// Time: the reconnect back-off, the gate's wait and every sleep of the
// holder run on the client's clock::Clock. The keeper's idle poll does not:
// it keeps the heartbeats the broker expects in real time.
#pragma once

#include <amqp.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/rabbitmq/backoff.h"
#include "common/rabbitmq/rabbitmq.h"
#include "library/clock/clock.h"
#include "library/error/error.h"
#include "library/sync/mutex.h"

namespace vantor::rabbitmq {

class rabbitmqConn;

// A close reported by the broker or the socket.
struct CloseNotice {
  bool channelOnly = false;  // the channel closed; the connection may still be open
  std::string reason;
};

// One AMQP connection and one channel opened on it.
class rabbitmqChannel {
 public:
  using CloseFn = std::function<void(const rabbitmqChannel*, CloseNotice)>;
  // Called for each delivery with the body and the delivery tag.
  using DeliveryFn = std::function<void(std::string_view body, uint64_t tag)>;

  // Dials `url` and opens channel 1.
  static Result<std::shared_ptr<rabbitmqChannel>> Dial(const std::string& url,
                                                       const AmqpConfig& config, CloseFn onClose);
  ~rabbitmqChannel();

  Error DeclareQueue(const std::string& name);         // not durable, auto-delete
  Error DeclareDurableQueue(const std::string& name);  // durable, not auto-delete
  // Whether the queue exists: a passive declaration on a second channel,
  // opened for it and closed again, so that the broker's 404 (which closes
  // the channel it came on) leaves channel 1 open.
  Result<bool> QueueExists(const std::string& name);
  Error DeclareExchange(const ExchangeOptions& ex);
  Error BindQueue(const std::string& queue, const std::string& key, const std::string& exchange);
  Error ConsumeQueue(const std::string& queue, const std::string& tag, bool autoAck);
  // At most `prefetch` unacknowledged deliveries on this channel (basic.qos).
  Error Qos(uint16_t prefetch);

  // Declares the queue of `opts` and, unless WithoutExchange, its exchange
  // and binding: the declarations of the consume setup, without consuming.
  Error Declare(const Options& opts);
  // Runs the consume setup of `opts`. `*queueMissing` tells whether the queue
  // did not exist before this setup declared it (set as soon as that is
  // known, also when a later step fails).
  Error Consume(const Options& opts, bool* queueMissing);
  // Hands deliveries to `fn` until the delivery stream ends (a close, a
  // cancelled consumer) or `stopped` returns true. `between`, when set, runs
  // before every wait for the next frame (at least every 50 ms), without the
  // connection held, so it may Ack and Nack.
  void Deliveries(const DeliveryFn& fn, const std::function<bool()>& stopped,
                  const std::function<void()>& between = {});
  Error Ack(uint64_t tag);
  Error Nack(uint64_t tag, bool requeue);
  // Reads what the broker sent an idle connection (heartbeats, closes).
  void Poll();
  bool IsClosed();
  // Closes the connection (connection.close handshake).
  Error CloseConnection();

 private:
  explicit rabbitmqChannel(CloseFn onClose) : onClose_(std::move(onClose)) {}
  // Turns a reply into an error; a close is noted.
  Error replyError(const amqp_rpc_reply_t& reply) REQUIRES(io_);
  // Handles a method frame read outside an RPC; returns true when it ends the
  // delivery stream.
  bool handleMethod(const amqp_frame_t& frame) REQUIRES(io_);
  void markClosed(bool channelOnly, std::string reason) REQUIRES(io_);

  Mutex io_;
  amqp_connection_state_t conn_ GUARDED_BY(io_) = nullptr;
  bool connOpen_ GUARDED_BY(io_) = false;
  bool channelOpen_ GUARDED_BY(io_) = false;
  bool consuming_ GUARDED_BY(io_) = false;
  CloseFn onClose_;
};

// The connection holder: the current channel, the connected flag, the
// connection gate and the stop signal, and the keeper thread.
class rabbitmqConn {
 public:
  // `clock` must outlive the holder.
  rabbitmqConn(std::string url, AmqpConfig config, clock::Clock& clock)
      : url_(std::move(url)), config_(std::move(config)), clock_(clock) {}
  ~rabbitmqConn();

  // First connection: one try, then the keeper starts.
  Error Connect();
  // The current channel when connected, else null.
  std::shared_ptr<rabbitmqChannel> ConnectedChannel();
  // Waits until the gate fires, `timeout` passes on the clock or the stop
  // fires. Returns true when the gate is fired (and not stopped).
  bool WaitGate(std::chrono::milliseconds timeout);
  // Sleeps until `t` on the clock; false when the stop fired.
  bool SleepUntil(clock::Clock::TimePoint t);
  // The client's clock.
  clock::Clock& Clock() const { return clock_; }
  bool Stopped();
  // Connected now; connections made again after the first.
  bool Connected();
  uint64_t Reconnects();
  // Fires the stop signal; the connection stays open until Stop.
  void RequestStop();
  // Fires the stop signal, joins the keeper and closes the connection.
  void Stop();

 private:
  Result<std::shared_ptr<rabbitmqChannel>> dial();
  void notify(const rabbitmqChannel* from, CloseNotice notice) EXCLUDES(mu_);
  void keeper();
  void keeperLoop();

  const std::string url_;
  const AmqpConfig config_;
  clock::Clock& clock_;
  Mutex mu_;
  CondVar cv_;
  std::shared_ptr<rabbitmqChannel> channel_ GUARDED_BY(mu_);
  bool connected_ GUARDED_BY(mu_) = false;
  bool gateFired_ GUARDED_BY(mu_) = true;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::optional<CloseNotice> notice_ GUARDED_BY(mu_);  // one pending notice
  uint64_t reconnects_ GUARDED_BY(mu_) = 0;
  std::thread keeper_;
};

}  // namespace vantor::rabbitmq
