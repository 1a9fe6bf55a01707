// vantor-event: publishes one change event (an eventmsg.Event) to the
// exchange the nodes' queues are bound to.
//
//   vantor-event [-conf FILE] [-url URL] [-cafile FILE] [-exchange NAME] [-type KIND]
//                COMMAND ARGS...
//
//   record-set TYPE NAME DOMAIN [origin|link]   a record set was created or changed
//   record-del TYPE NAME DOMAIN [origin|link]   a record was deleted
//   site-disable DOMAIN                         a site was disabled
//   site-enable DOMAIN                          a site was enabled again
//
// The broker address, exchange name and kind come from the node's
// configuration file (read only; the file is never written) unless given on
// the command line (the file is read when any of the three is missing). An
// amqps:// URL connects over TLS with the broker's certificate verified
// against -cafile, else RabbitMQ.CAFile of the configuration when it was read,
// else the system's trust store. The message is published persistent with an empty
// routing key, and the tool waits for the broker's confirmation.
#include <amqp.h>
#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/file.h"
#include "app/server/pb/eventmsg/msg.pb.h"
#include "common/rabbitmq/socket.h"

namespace {

const char kUsage[] =
    "usage: vantor-event [-conf FILE] [-url URL] [-cafile FILE] [-exchange NAME] [-type KIND]\n"
    "                    COMMAND ARGS...\n"
    "  record-set TYPE NAME DOMAIN [origin|link]   a record set was created or changed\n"
    "  record-del TYPE NAME DOMAIN [origin|link]   a record was deleted\n"
    "  site-disable DOMAIN                         a site was disabled\n"
    "  site-enable DOMAIN                          a site was enabled again\n"
    "NAME is the label(s) in front of DOMAIN, \"@\" for the domain itself, \"*\" for the\n"
    "wildcard. Defaults: -conf configs/config.yaml, data source origin. Flags not given\n"
    "come from the configuration file, read when -url, -exchange or -type is missing.\n"
    "-cafile: the CA file (PEM) trusted for an amqps:// broker (default: RabbitMQ.CAFile,\n"
    "else the system's trust store).\n";

int usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "vantor-event: %s\n", why.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "vantor-event: %s\n", what.c_str());
  return 1;
}

// The text of a failed AMQP call.
std::string replyText(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "ok";
    case AMQP_RESPONSE_NONE:
      return "missing reply";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD || r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return "broker: " + std::to_string(m->reply_code) + " " +
               std::string(static_cast<const char*>(m->reply_text.bytes), m->reply_text.len);
      }
      return "broker error";
  }
  return "unknown error";
}

// Publishes `body` and waits for the broker's confirmation.
int publish(const std::string& url, const std::string& caFile, const std::string& exchange,
            const std::string& kind, const std::string& body) {
  vantor::rabbitmq::BrokerURL parsed;
  if (!parsed.Parse(url)) {
    // never print it: it holds a password
    return fail("the broker URL is not an amqp:// or amqps:// URL");
  }

  amqp_connection_state_t conn = amqp_new_connection();
  struct Closer {
    amqp_connection_state_t c;
    ~Closer() { amqp_destroy_connection(c); }
  } closer{conn};
  vantor::rabbitmq::LoginOptions opts;
  opts.caFile = caFile;
  opts.timeout = timeval{10, 0};
  auto check = [](std::string_view step, const amqp_rpc_reply_t& r) {
    if (r.reply_type == AMQP_RESPONSE_NORMAL) return vantor::Error();
    return vantor::Error::New(std::string(step) + ": " + replyText(r));
  };
  if (vantor::Error err = vantor::rabbitmq::Login(conn, parsed, opts, check))
    return fail(err.text());
  amqp_exchange_declare(conn, 1, amqp_cstring_bytes(exchange.c_str()),
                        amqp_cstring_bytes(kind.c_str()), 0, 1, 0, 0, amqp_empty_table);
  if (amqp_rpc_reply_t r = amqp_get_rpc_reply(conn); r.reply_type != AMQP_RESPONSE_NORMAL) {
    return fail("declare exchange " + exchange + ": " + replyText(r));
  }
  amqp_confirm_select(conn, 1);
  if (amqp_rpc_reply_t r = amqp_get_rpc_reply(conn); r.reply_type != AMQP_RESPONSE_NORMAL) {
    return fail("confirm mode: " + replyText(r));
  }
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_CONTENT_TYPE_FLAG;
  props.delivery_mode = 2;
  props.content_type = amqp_cstring_bytes("application/x-protobuf");
  amqp_bytes_t payload{body.size(), const_cast<char*>(body.data())};
  if (int st = amqp_basic_publish(conn, 1, amqp_cstring_bytes(exchange.c_str()), amqp_empty_bytes,
                                  0, 0, &props, payload);
      st != AMQP_STATUS_OK) {
    return fail(std::string("publish: ") + amqp_error_string2(st));
  }
  for (;;) {
    amqp_frame_t frame;
    timeval wait{10, 0};
    if (int st = amqp_simple_wait_frame_noblock(conn, &frame, &wait); st != AMQP_STATUS_OK) {
      return fail(std::string("waiting for the broker's confirmation: ") + amqp_error_string2(st));
    }
    if (frame.frame_type != AMQP_FRAME_METHOD) continue;
    if (frame.payload.method.id == AMQP_BASIC_ACK_METHOD) break;
    if (frame.payload.method.id == AMQP_BASIC_NACK_METHOD)
      return fail("the broker refused the event");
    if (frame.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD) {
      auto* m = static_cast<amqp_channel_close_t*>(frame.payload.method.decoded);
      return fail("broker closed the channel: " +
                  std::string(static_cast<const char*>(m->reply_text.bytes), m->reply_text.len));
    }
  }
  amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantor;
  std::string confPath = "configs/config.yaml", url, caFile, exchange, kind;
  bool caFileGiven = false;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    std::string flag = argv[i];
    if (flag == "-h" || flag == "-help" || flag == "--help") return usage(""), 0;
    if (i + 1 >= argc) return usage("flag needs an argument: " + flag);
    std::string value = argv[++i];
    if (flag == "-conf")
      confPath = value;
    else if (flag == "-url")
      url = value;
    else if (flag == "-cafile")
      caFile = value, caFileGiven = true;
    else if (flag == "-exchange")
      exchange = value;
    else if (flag == "-type")
      kind = value;
    else
      return usage("flag provided but not defined: " + flag);
  }
  std::vector<std::string> args(argv + i, argv + argc);
  if (args.empty()) return usage("no command");

  if (url.empty() || exchange.empty() || kind.empty()) {
    Result<std::string> text = config::readFile(confPath);
    if (!text.ok()) return fail("read config failed: " + text.error().text());
    Result<config::Config> cfg = config::Unmarshal(*text);
    if (!cfg.ok()) return fail(cfg.error().text());
    if (url.empty()) url = cfg->RabbitMQ.Url;
    if (exchange.empty()) exchange = cfg->RabbitMQ.ExchangeName;
    if (kind.empty()) kind = cfg->RabbitMQ.ExchangeType;
    if (!caFileGiven) caFile = cfg->RabbitMQ.CAFile;
  }
  if (url.empty() || exchange.empty()) return usage("no broker URL or exchange name");
  if (kind.empty()) kind = "fanout";

  eventmsg::Event ev;
  const std::string& cmd = args[0];
  if (cmd == "record-set" || cmd == "record-del") {
    if (args.size() != 4 && args.size() != 5) return usage(cmd + " needs TYPE NAME DOMAIN");
    ev.set_cmd(cmd == "record-set" ? eventmsg::RECORD_SET : eventmsg::RECORD_DEL);
    eventmsg::Record* rec = ev.mutable_record();
    rec->set_type(args[1]);
    rec->set_name(args[2]);
    rec->set_domain(args[3]);
    std::string source = args.size() == 5 ? args[4] : "origin";
    if (source == "origin")
      rec->set_data_source(eventmsg::ORIGIN);
    else if (source == "link")
      rec->set_data_source(eventmsg::LINK);
    else
      return usage("data source must be origin or link");
  } else if (cmd == "site-disable" || cmd == "site-enable") {
    if (args.size() != 2) return usage(cmd + " needs DOMAIN");
    ev.set_cmd(cmd == "site-disable" ? eventmsg::SITE_DISABLE : eventmsg::SITE_ENABLE);
    ev.set_site_domain(args[1]);
  } else {
    return usage("unknown command " + cmd);
  }
  std::string body;
  if (!ev.SerializeToString(&body)) return fail("encode event failed");
  if (int rc = publish(url, caFile, exchange, kind, body); rc != 0) return rc;
  std::printf("published %s to exchange %s\n", ev.ShortDebugString().c_str(), exchange.c_str());
  return 0;
}
