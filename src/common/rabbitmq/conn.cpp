#include "common/rabbitmq/conn.h"

#include <amqp_framing.h>
#include <uuid/uuid.h>

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "common/rabbitmq/socket.h"
#include "library/log/log.h"

namespace vantor::rabbitmq {

namespace {

using namespace std::chrono_literals;

constexpr amqp_channel_t kChannel = 1;
static_assert(kChannel == 1, "Login opens channel 1");
// The channel of the passive queue declarations, open only for each of them.
constexpr amqp_channel_t kCheckChannel = 2;
constexpr uint16_t kNotFound = 404;
constexpr timeval kDialTimeout{30, 0};

Error errNotOpen() {
  static const Error err = Error::New("Exception (504) Reason: \"channel/connection is not open\"");
  return err;
}

std::string bytesText(amqp_bytes_t b) {
  return std::string(static_cast<const char*>(b.bytes), b.len);
}

std::string exceptionText(uint16_t code, amqp_bytes_t text) {
  return "Exception (" + std::to_string(code) + ") Reason: \"" + bytesText(text) + "\"";
}

std::string newConsumerTag() {
  uuid_t id;
  uuid_generate_random(id);
  std::array<char, 37> text{};
  uuid_unparse_lower(id, text.data());
  return std::string(text.data());
}

amqp_table_entry_t utf8Entry(const std::string& key, const std::string& value) {
  amqp_table_entry_t e{};
  e.key = amqp_cstring_bytes(key.c_str());
  e.value.kind = AMQP_FIELD_KIND_UTF8;
  e.value.value.bytes = amqp_cstring_bytes(value.c_str());
  return e;
}

amqp_table_entry_t boolEntry(const char* key) {
  amqp_table_entry_t e{};
  e.key = amqp_cstring_bytes(key);
  e.value.kind = AMQP_FIELD_KIND_BOOLEAN;
  e.value.value.boolean = 1;
  return e;
}

}  // namespace

Result<std::shared_ptr<rabbitmqChannel>> rabbitmqChannel::Dial(const std::string& url,
                                                               const AmqpConfig& config,
                                                               CloseFn onClose) {
  BrokerURL parsed;
  if (!parsed.Parse(url)) return Error::New("invalid AMQP URL \"" + RedactURL(url) + "\"");
  const amqp_connection_info& info = parsed.info();

  std::shared_ptr<rabbitmqChannel> ch(new rabbitmqChannel(std::move(onClose)));
  // Nobody else knows the channel yet; the lock keeps the rule that the
  // connection is used under it.
  MutexLock io(ch->io_);
  ch->conn_ = amqp_new_connection();
  if (ch->conn_ == nullptr) {
    return Error::New("dial " + std::string(info.host) + ":" + std::to_string(info.port) +
                      ": out of memory");
  }

  std::vector<amqp_table_entry_t> caps = {boolEntry("consumer_cancel_notify"),
                                          boolEntry("connection.blocked"),
                                          boolEntry("authentication_failure_close"),
                                          boolEntry("basic.nack"), boolEntry("publisher_confirms")};
  std::vector<amqp_table_entry_t> props;
  for (const auto& [k, v] : config.Properties) props.push_back(utf8Entry(k, v));
  amqp_table_entry_t capEntry{};
  capEntry.key = amqp_cstring_bytes("capabilities");
  capEntry.value.kind = AMQP_FIELD_KIND_TABLE;
  capEntry.value.value.table.num_entries = static_cast<int>(caps.size());
  capEntry.value.value.table.entries = caps.data();
  props.push_back(capEntry);
  amqp_table_t table{static_cast<int>(props.size()), props.data()};

  LoginOptions opts;
  opts.caFile = config.CAFile;
  opts.timeout = kDialTimeout;
  opts.heartbeatSeconds = static_cast<int>(config.Heartbeat.count());
  opts.properties = &table;
  auto check = [&ch](std::string_view step, const amqp_rpc_reply_t& reply)
                   NO_THREAD_SAFETY_ANALYSIS {
                     // Runs inside Login, with io_ held above. From the login on the
                     // connection counts as open, so that a close in a reply is noted as the
                     // close of an open connection.
                     if (step == "login") ch->connOpen_ = true;
                     return ch->replyError(reply);
                   };
  if (Error err = Login(ch->conn_, parsed, opts, check)) return err;
  ch->channelOpen_ = true;
  return ch;
}

rabbitmqChannel::~rabbitmqChannel() {
  if (conn_ != nullptr) amqp_destroy_connection(conn_);
}

void rabbitmqChannel::markClosed(bool channelOnly, std::string reason) {
  const bool wasOpen = connOpen_ && (channelOpen_ || !channelOnly);
  channelOpen_ = false;
  consuming_ = false;
  if (!channelOnly) connOpen_ = false;
  if (wasOpen && onClose_) onClose_(this, CloseNotice{channelOnly, std::move(reason)});
}

Error rabbitmqChannel::replyError(const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return Error();
    case AMQP_RESPONSE_NONE:
      return Error::New("missing RPC reply type");
    case AMQP_RESPONSE_LIBRARY_EXCEPTION: {
      std::string text = amqp_error_string2(reply.library_error);
      markClosed(false, text);
      return Error::New(std::move(text));
    }
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      break;
  }
  if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    auto* m = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
    std::string text = exceptionText(m->reply_code, m->reply_text);
    amqp_connection_close_ok_t ok{};
    amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    markClosed(false, text);
    return Error::New(std::move(text));
  }
  if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    auto* m = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
    std::string text = exceptionText(m->reply_code, m->reply_text);
    amqp_channel_close_ok_t ok{};
    amqp_send_method(conn_, kChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    markClosed(true, text);
    return Error::New(std::move(text));
  }
  return Error::New("unexpected server method " + std::to_string(reply.reply.id));
}

bool rabbitmqChannel::handleMethod(const amqp_frame_t& frame) {
  const amqp_method_t& m = frame.payload.method;
  switch (m.id) {
    case AMQP_CONNECTION_CLOSE_METHOD: {
      auto* c = static_cast<amqp_connection_close_t*>(m.decoded);
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      markClosed(false, exceptionText(c->reply_code, c->reply_text));
      return true;
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
      auto* c = static_cast<amqp_channel_close_t*>(m.decoded);
      amqp_channel_close_ok_t ok{};
      amqp_send_method(conn_, kChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      markClosed(true, exceptionText(c->reply_code, c->reply_text));
      return true;
    }
    case AMQP_BASIC_CANCEL_METHOD:
      // The broker cancelled the consumer (its queue was deleted, ...): the
      // delivery stream ends while the connection stays up.
      consuming_ = false;
      return true;
    default:
      return false;
  }
}

Error rabbitmqChannel::DeclareQueue(const std::string& name) {
  MutexLock io(io_);
  if (!channelOpen_) return errNotOpen();
  amqp_queue_declare(conn_, kChannel, amqp_cstring_bytes(name.c_str()), 0, 0, 0, 1,
                     amqp_empty_table);
  return replyError(amqp_get_rpc_reply(conn_));
}

Error rabbitmqChannel::DeclareDurableQueue(const std::string& name) {
  MutexLock io(io_);
  if (!channelOpen_) return errNotOpen();
  amqp_queue_declare(conn_, kChannel, amqp_cstring_bytes(name.c_str()), 0, 1, 0, 0,
                     amqp_empty_table);
  return replyError(amqp_get_rpc_reply(conn_));
}

Result<bool> rabbitmqChannel::QueueExists(const std::string& name) {
  MutexLock io(io_);
  if (!channelOpen_) return errNotOpen();
  amqp_channel_open(conn_, kCheckChannel);
  amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
  if (r.reply_type == AMQP_RESPONSE_NORMAL) {
    amqp_queue_declare(conn_, kCheckChannel, amqp_cstring_bytes(name.c_str()), /*passive=*/1, 0, 0,
                       0, amqp_empty_table);
    r = amqp_get_rpc_reply(conn_);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      r = amqp_channel_close(conn_, kCheckChannel, AMQP_REPLY_SUCCESS);
      if (r.reply_type == AMQP_RESPONSE_NORMAL) return true;
    }
  }
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    // The broker closed the check channel (404 for a queue that does not
    // exist): answer its close, which frees the channel number for the next
    // check. Channel 1 stays as it is.
    auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
    const uint16_t code = m->reply_code;
    std::string text = exceptionText(code, m->reply_text);
    amqp_channel_close_ok_t ok{};
    const int st = amqp_send_method(conn_, kCheckChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    if (st != AMQP_STATUS_OK) {
      markClosed(false, amqp_error_string2(st));
      return Error::New(amqp_error_string2(st));
    }
    if (code == kNotFound) return false;
    return Error::New(std::move(text));
  }
  // A connection close or a socket error: the connection is gone.
  return replyError(r);
}

Error rabbitmqChannel::DeclareExchange(const ExchangeOptions& ex) {
  MutexLock io(io_);
  if (!channelOpen_) return errNotOpen();
  amqp_exchange_declare(conn_, kChannel, amqp_cstring_bytes(ex.Name.c_str()),
                        amqp_cstring_bytes(ex.Type.c_str()), 0, ex.Durable ? 1 : 0, 0, 0,
                        amqp_empty_table);
  return replyError(amqp_get_rpc_reply(conn_));
}

Error rabbitmqChannel::BindQueue(const std::string& queue, const std::string& key,
                                 const std::string& exchange) {
  MutexLock io(io_);
  if (!channelOpen_) return errNotOpen();
  amqp_queue_bind(conn_, kChannel, amqp_cstring_bytes(queue.c_str()),
                  amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes(key.c_str()),
                  amqp_empty_table);
  return replyError(amqp_get_rpc_reply(conn_));
}

Error rabbitmqChannel::ConsumeQueue(const std::string& queue, const std::string& tag,
                                    bool autoAck) {
  MutexLock io(io_);
  if (!channelOpen_) return errNotOpen();
  amqp_basic_consume(conn_, kChannel, amqp_cstring_bytes(queue.c_str()),
                     amqp_cstring_bytes(tag.c_str()), 0, autoAck ? 1 : 0, 0, amqp_empty_table);
  Error err = replyError(amqp_get_rpc_reply(conn_));
  // From here on deliveries may arrive; the keeper must not read them.
  if (!err) consuming_ = true;
  return err;
}

Error rabbitmqChannel::Qos(uint16_t prefetch) {
  MutexLock io(io_);
  if (!channelOpen_) return errNotOpen();
  amqp_basic_qos(conn_, kChannel, 0, prefetch, 0);
  return replyError(amqp_get_rpc_reply(conn_));
}

Error rabbitmqChannel::Declare(const Options& opts) {
  Error err = opts.DurableQueue ? DeclareDurableQueue(opts.Queue) : DeclareQueue(opts.Queue);
  if (!err && !opts.WithoutExchange) {
    err = DeclareExchange(opts.Exchange);
    if (!err) err = BindQueue(opts.Queue, opts.Key, opts.Exchange.Name);
  }
  return err;
}

Error rabbitmqChannel::Consume(const Options& opts, bool* queueMissing) {
  *queueMissing = false;
  Result<bool> exists = QueueExists(opts.Queue);
  if (!exists.ok()) return exists.error();
  *queueMissing = !*exists;
  Error err = opts.DurableQueue ? DeclareDurableQueue(opts.Queue) : DeclareQueue(opts.Queue);
  // The limit must be in place before the consume starts deliveries.
  if (!err && !opts.AutoAck && opts.Prefetch > 0) err = Qos(opts.Prefetch);
  if (!err) err = ConsumeQueue(opts.Queue, newConsumerTag(), opts.AutoAck);
  if (!err && !opts.WithoutExchange) {
    err = DeclareExchange(opts.Exchange);
    if (!err) err = BindQueue(opts.Queue, opts.Key, opts.Exchange.Name);
  }
  return err;
}

void rabbitmqChannel::Deliveries(const DeliveryFn& fn, const std::function<bool()>& stopped,
                                 const std::function<void()>& between) {
  while (!stopped()) {
    if (between) between();
    MutexLock io(io_);
    if (!channelOpen_ || !consuming_) break;
    amqp_maybe_release_buffers(conn_);
    amqp_envelope_t env;
    // Short enough that acks decided by another thread leave promptly.
    const timeval wait{0, 50000};
    const amqp_rpc_reply_t r = amqp_consume_message(conn_, &env, &wait, 0);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      std::string body = bytesText(env.message.body);
      const uint64_t tag = env.delivery_tag;
      amqp_destroy_envelope(&env);
      io.unlock();
      fn(body, tag);
      continue;
    }
    if (r.reply_type != AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      markClosed(false, "unexpected reply while consuming");
      break;
    }
    if (r.library_error == AMQP_STATUS_TIMEOUT) continue;
    if (r.library_error != AMQP_STATUS_UNEXPECTED_STATE) {
      markClosed(false, amqp_error_string2(r.library_error));
      break;
    }
    // A frame other than a delivery is waiting: a close or a cancel.
    amqp_frame_t frame;
    const timeval frameWait{1, 0};
    const int st = amqp_simple_wait_frame_noblock(conn_, &frame, &frameWait);
    if (st == AMQP_STATUS_TIMEOUT) continue;
    if (st != AMQP_STATUS_OK) {
      markClosed(false, amqp_error_string2(st));
      break;
    }
    if (frame.frame_type == AMQP_FRAME_METHOD && handleMethod(frame)) break;
  }
  MutexLock io(io_);
  consuming_ = false;
}

Error rabbitmqChannel::Ack(uint64_t tag) {
  MutexLock io(io_);
  if (!channelOpen_) return errNotOpen();
  const int st = amqp_basic_ack(conn_, kChannel, tag, 0);
  return st == AMQP_STATUS_OK ? Error() : Error::New(amqp_error_string2(st));
}

Error rabbitmqChannel::Nack(uint64_t tag, bool requeue) {
  MutexLock io(io_);
  if (!channelOpen_) return errNotOpen();
  const int st = amqp_basic_nack(conn_, kChannel, tag, 0, requeue ? 1 : 0);
  return st == AMQP_STATUS_OK ? Error() : Error::New(amqp_error_string2(st));
}

void rabbitmqChannel::Poll() {
  MutexLock io(io_);
  if (consuming_ || !connOpen_) return;
  amqp_maybe_release_buffers(conn_);
  for (int i = 0; i < 16; i++) {
    amqp_frame_t frame;
    const timeval now{0, 0};
    const int st = amqp_simple_wait_frame_noblock(conn_, &frame, &now);
    if (st == AMQP_STATUS_TIMEOUT) return;
    if (st != AMQP_STATUS_OK) {
      markClosed(false, amqp_error_string2(st));
      return;
    }
    if (frame.frame_type == AMQP_FRAME_METHOD && handleMethod(frame)) return;
  }
}

bool rabbitmqChannel::IsClosed() {
  MutexLock io(io_);
  return !connOpen_;
}

Error rabbitmqChannel::CloseConnection() {
  MutexLock io(io_);
  if (!connOpen_) return errNotOpen();
  connOpen_ = false;
  channelOpen_ = false;
  consuming_ = false;
  const amqp_rpc_reply_t r = amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return Error();
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return Error::New(amqp_error_string2(r.library_error));
    default:
      return Error::New("unexpected reply to connection.close");
  }
}

// ---- the connection holder ----

rabbitmqConn::~rabbitmqConn() { Stop(); }

Result<std::shared_ptr<rabbitmqChannel>> rabbitmqConn::dial() {
  return rabbitmqChannel::Dial(url_, config_, [this](const rabbitmqChannel* from, CloseNotice n) {
    notify(from, std::move(n));
  });
}

Error rabbitmqConn::Connect() {
  {
    MutexLock lk(mu_);
    if (connected_) return Error();
  }
  auto ch = dial();
  if (!ch.ok()) return ch.error();
  {
    MutexLock lk(mu_);
    channel_ = std::move(*ch);
    notice_.reset();
    connected_ = true;
    gateFired_ = true;
  }
  cv_.notify_all();
  keeper_ = std::thread(&rabbitmqConn::keeper, this);
  return Error();
}

std::shared_ptr<rabbitmqChannel> rabbitmqConn::ConnectedChannel() {
  MutexLock lk(mu_);
  return connected_ ? channel_ : nullptr;
}

bool rabbitmqConn::WaitGate(std::chrono::milliseconds timeout) {
  MutexLock lk(mu_);
  clock_.WaitUntil(cv_, mu_, clock_.Now() + timeout,
                   [this]() REQUIRES(mu_) { return stopped_ || gateFired_; });
  return gateFired_ && !stopped_;
}

bool rabbitmqConn::SleepUntil(clock::Clock::TimePoint t) {
  MutexLock lk(mu_);
  clock_.WaitUntil(cv_, mu_, t, [this]() REQUIRES(mu_) { return stopped_; });
  return !stopped_;
}

bool rabbitmqConn::Connected() {
  MutexLock lk(mu_);
  return connected_;
}

uint64_t rabbitmqConn::Reconnects() {
  MutexLock lk(mu_);
  return reconnects_;
}

bool rabbitmqConn::Stopped() {
  MutexLock lk(mu_);
  return stopped_;
}

void rabbitmqConn::RequestStop() {
  {
    MutexLock lk(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void rabbitmqConn::Stop() {
  RequestStop();
  // After the keeper has ended, so that a connection it was dialling when the
  // stop came is closed too.
  if (keeper_.joinable()) keeper_.join();
  std::shared_ptr<rabbitmqChannel> ch;
  {
    MutexLock lk(mu_);
    ch = channel_;
  }
  if (ch && !ch->IsClosed()) (void)ch->CloseConnection();
}

void rabbitmqConn::notify(const rabbitmqChannel* from, CloseNotice notice) {
  {
    MutexLock lk(mu_);
    // Notices of a channel already replaced, and any after the first, are dropped.
    if (from != channel_.get() || notice_) return;
    notice_ = std::move(notice);
  }
  cv_.notify_all();
}

void rabbitmqConn::keeper() {
  try {
    keeperLoop();
  } catch (const std::exception& e) {
    log::Plain(std::string("Panic: rabbitmq reconnect: ") + e.what());
  } catch (...) {
    log::Plain("Panic: rabbitmq reconnect: unknown exception");
  }
}

void rabbitmqConn::keeperLoop() {
  const ForeverBackoff::SleepUntil sleep = [this](clock::Clock::TimePoint t) {
    return SleepUntil(t);
  };
  for (bool first = true;; first = false) {
    if (!first) {
      ForeverBackoff backoff(clock_);
      std::shared_ptr<rabbitmqChannel> fresh;
      while (!fresh) {
        if (Stopped()) return;
        auto ch = dial();
        if (ch.ok()) {
          fresh = std::move(*ch);
          break;
        }
        log::Plain("Error: rabbitmq reconnect: " + ch.error().text());
        if (!backoff.Next(sleep)) return;
      }
      {
        MutexLock lk(mu_);
        channel_ = std::move(fresh);
        notice_.reset();  // fresh close notifications for the new connection
        connected_ = true;
        gateFired_ = true;
        ++reconnects_;
      }
      cv_.notify_all();
      log::Plain("Info: rabbitmq reconnect success");
    }

    // Wait for the first close notice or the stop; poll the idle connection
    // about once a second so heartbeats flow and closes are seen. Real time,
    // not the clock: the broker counts the heartbeats in real time.
    CloseNotice notice;
    std::shared_ptr<rabbitmqChannel> ch;
    {
      MutexLock lk(mu_);
      while (!stopped_ && !notice_) {
        if (cv_.wait_for(mu_, 1s) == std::cv_status::timeout && !stopped_ && !notice_) {
          std::shared_ptr<rabbitmqChannel> idle = channel_;
          lk.unlock();
          idle->Poll();
          lk.lock();
        }
      }
      if (stopped_) return;
      notice = *notice_;
      ch = channel_;
    }

    if (notice.channelOnly) {
      log::Plain("Warning: channel notify close: " + notice.reason);
      {
        MutexLock lk(mu_);
        connected_ = false;
        gateFired_ = false;
      }
      if (!ch->IsClosed()) {
        if (Error err = ch->CloseConnection()) {
          log::Plain("Waring: rabbitmq connection close: " + err.text());
        }
      }
    } else {
      log::Plain("Warning: connection notify close: " + notice.reason);
      MutexLock lk(mu_);
      connected_ = false;
      gateFired_ = false;
    }
  }
}

}  // namespace vantor::rabbitmq
