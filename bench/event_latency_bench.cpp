// Change-event latency on a generated SQLite data set
// (/work/shared/bench/gen_dataset.py --sites N writes node.sqlite). Each
// event changes the origin row of one site's "www AAAA" set, then publishes
// RECORD_SET for it; the time runs from the publish to the moment the new
// data is seen.
//
// In-process (default): the cache wrapper after its full initial load, the
// node's own handler and consumer (event::Start) over a real broker. Reports
// the handler alone (called directly) and publish-to-cache.
//
//   event_latency_bench <node.sqlite> <amqp url> [events=1000] [DB.MaxIdleConns=0]
//
// Whole node: a running node that reads the same database file and consumes
// from `exchange`; the time runs to the first UDP answer with the new address.
//
//   event_latency_bench -node <ip:port> -exchange <name> <node.sqlite> <amqp url> [events=1000]
//
// The database file is modified (one origin row per event); use a copy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/config/config.h"
#include "app/server/cache/wrap.h"
#include "app/server/event/event.h"
#include "app/server/pb/eventmsg/msg.pb.h"
#include "app/server/pb/record/record.pb.h"
#include "app/server/util/util.h"
#include "common/db/db.h"
#include "common/rabbitmq/testing.h"
#include "library/dnsmessage/message.h"

namespace {

using namespace vantor;
using Clock = std::chrono::steady_clock;

// One change: the event announcing it, its cache key, site domain and new address.
struct Change {
  std::string body, key, domain, ip;
};

// The "www AAAA" origin rows of the data set, and writing the i-th change.
class Changes {
 public:
  explicit Changes(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  Error Load() {
    std::vector<db::Arg> none;
    return db_->Query(
        "SELECT o.f_id, s.f_domain FROM t_dns_record_origin o JOIN t_site s ON s.f_id = "
        "o.f_site_id WHERE o.f_type = 'AAAA' AND o.f_name = 'www' AND s.f_is_admin_disable <> 2 "
        "ORDER BY o.f_id",
        none, [&](const db::Row& r) {
          rows_.emplace_back(r.Get(0).i, std::string(r.Get(1).s));
          return Error();
        });
  }

  Result<Change> Write(int i) {
    const auto& [id, domain] = rows_[(static_cast<size_t>(i) * 7919) % rows_.size()];
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", (i + 1) % 0x10000 == 0 ? 1 : (i + 1) % 0x10000);
    const std::string ip = "2001:db8:ffff::" + std::string(hex);  // canonical text form
    std::vector<db::Arg> args = {ip, id};
    if (Error e = db_->Query("UPDATE t_dns_record_origin SET f_content = " + db_->Placeholder(1) +
                                 " WHERE f_id = " + db_->Placeholder(2),
                             args, [](const db::Row&) { return Error(); })) {
      return e;
    }
    ::eventmsg::Event ev;
    ev.set_cmd(::eventmsg::RECORD_SET);
    auto* rec = ev.mutable_record();
    rec->set_type("AAAA");
    rec->set_name("www");
    rec->set_domain(domain);
    rec->set_data_source(::eventmsg::ORIGIN);
    return Change{ev.SerializeAsString(), util::RecordKey("www", domain, "AAAA"), domain, ip};
  }

  bool empty() const { return rows_.empty(); }

 private:
  std::shared_ptr<db::DB> db_;
  std::vector<std::pair<int64_t, std::string>> rows_;
};

// True when the cache entry under key holds a record with this value.
bool cacheHolds(cache::Reader& c, const std::string& key, const std::string& value) {
  cache::Value v;
  bool found = false;
  if (c.Get(key, &v, &found) || !found) return false;
  pb::Records recs;
  if (!recs.ParseFromArray(v->data(), static_cast<int>(v->size()))) return false;
  for (const auto& r : recs.items()) {
    if (r.value() == value) return true;
  }
  return false;
}

// Asks the node for "www.<domain> AAAA" once; true when an answer carries ip.
bool nodeAnswers(int sock, uint16_t id, const Change& c) {
  dnsmessage::Message q;
  q.Header.ID = id;
  auto name = dnsmessage::NewName("www." + c.domain + ".");
  if (!name.ok()) return false;
  q.Questions.push_back({*name, dnsmessage::TypeAAAA, dnsmessage::ClassINET});
  auto wire = q.Pack();
  if (!wire.ok() || send(sock, wire->data(), wire->size(), 0) < 0) return false;
  std::array<uint8_t, 4096> buf{};
  for (;;) {
    const ssize_t n = recv(sock, buf.data(), buf.size(), 0);
    if (n <= 0) return false;  // timeout
    dnsmessage::Message r;
    if (r.Unpack(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)))) continue;
    if (r.Header.ID != id) continue;  // a late answer to an earlier try
    for (const auto& a : r.Answers) {
      if (const auto* body = std::get_if<dnsmessage::AAAAResource>(&a.Body)) {
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, body->AAAA.data(), text, sizeof text);
        if (c.ip == text) return true;
      }
    }
    return false;
  }
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void report(const std::string& what, const std::vector<double>& ms) {
  std::printf("%s  events: %zu  median: %.2f ms  p90: %.2f ms  p99: %.2f ms  max: %.2f ms\n",
              what.c_str(), ms.size(), percentile(ms, 0.5), percentile(ms, 0.9),
              percentile(ms, 0.99), *std::max_element(ms.begin(), ms.end()));
}

// Publishes each change and waits until `seen` reports its data.
int measure(Changes& changes, rabbitmq::testing::Publisher& pub, const std::string& exchange,
            int first, int events, const std::function<bool(int, const Change&)>& seen,
            const std::string& what) {
  std::vector<double> ms;
  for (int i = first; i < first + events; i++) {
    auto c = changes.Write(i);
    if (!c.ok()) {
      std::fprintf(stderr, "update: %s\n", c.error().text().c_str());
      return 1;
    }
    const auto t0 = Clock::now();
    if (pub.Publish(exchange, "", c->body)) return 1;
    while (!seen(i, *c)) {
      if (Clock::now() - t0 > std::chrono::seconds(10)) {
        std::fprintf(stderr, "event %d (%s -> %s) not seen within 10 s\n", i, c->domain.c_str(),
                     c->ip.c_str());
        return 1;
      }
      // Sleep, not spin: the consumer and the broker need the CPU.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  report(what, ms);
  return 0;
}

std::shared_ptr<db::DB> openDB(const std::string& file, int idle) {
  db::DBConfig dbc;
  dbc.DbType = "sqlite";
  dbc.DbName = file;
  dbc.LogLevel = "silent";
  dbc.MaxIdleConns = idle;
  auto handle = db::NewDB(dbc);
  if (!handle.ok()) {
    std::fprintf(stderr, "open: %s\n", handle.error().text().c_str());
    std::exit(1);
  }
  return *handle;
}

int inProcess(const std::string& file, const std::string& url, int events, int idle) {
  config::Config conf;
  conf.DB.DBType = "sqlite";
  conf.DB.DBName = file;
  conf.DB.LogLevel = "silent";
  conf.DB.MaxIdleConns = idle;
  conf.RabbitMQ.Url = url;
  conf.RabbitMQ.QueueName = rabbitmq::testing::UniqueName("bench-events");
  conf.RabbitMQ.ExchangeName = rabbitmq::testing::UniqueName("bench-exchange");
  conf.RabbitMQ.ExchangeType = "fanout";
  auto db = openDB(file, idle);
  const auto loadStart = Clock::now();
  auto made = cache::NewWrap(db, {});
  if (!made.ok()) {
    std::fprintf(stderr, "load: %s\n", made.error().text().c_str());
    return 1;
  }
  auto wrap = *made;
  std::printf("initial load: %.1f s\n",
              std::chrono::duration<double>(Clock::now() - loadStart).count());
  auto runner = event::Start(conf.RabbitMQ, db, wrap, event::HooksOf(wrap));
  if (!runner.ok()) {
    std::fprintf(stderr, "start: %s\n", runner.error().text().c_str());
    return 1;
  }
  rabbitmq::testing::Publisher pub(url);
  Changes changes(db);
  if (!pub.ok() || changes.Load() || changes.empty()) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(2));  // consume setup

  const std::string conns = " (DB.MaxIdleConns " + std::to_string(idle) + ")";
  {
    // The handler alone, called directly: database read and cache write.
    auto direct = event::NewEvent(db, wrap);
    std::vector<double> ms;
    for (int i = events; i < 2 * events; i++) {
      auto c = changes.Write(i);
      if (!c.ok()) return 1;
      const auto t0 = Clock::now();
      if (Error e = direct->Consume(c->body)) {
        std::fprintf(stderr, "consume: %s\n", e.text().c_str());
        return 1;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!cacheHolds(*wrap, c->key, c->ip)) return 1;
    }
    report("handler only" + conns, ms);
  }
  int rc = measure(
      changes, pub, conf.RabbitMQ.ExchangeName, 0, events,
      [&](int, const Change& c) { return cacheHolds(*wrap, c.key, c.ip); },
      "publish to cache" + conns);
  (void)pub.DeleteQueue(conf.RabbitMQ.QueueName);
  (void)pub.DeleteExchange(conf.RabbitMQ.ExchangeName);
  return rc;
}

int wholeNode(const std::string& addr, const std::string& exchange, const std::string& file,
              const std::string& url, int events) {
  const size_t colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1)));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  const int sock = socket(AF_INET, SOCK_DGRAM, 0);
  const timeval tv{0, 50000};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 1;

  auto db = openDB(file, 1);
  rabbitmq::testing::Publisher pub(url);
  Changes changes(db);
  if (!pub.ok() || changes.Load() || changes.empty()) return 1;
  uint16_t id = 0;
  const int rc = measure(
      changes, pub, exchange, 0, events,
      [&](int, const Change& c) { return nodeAnswers(sock, ++id, c); },
      "publish to first UDP answer");
  close(sock);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string node, exchange;
  while (args.size() >= 2 && (args[0] == "-node" || args[0] == "-exchange")) {
    (args[0] == "-node" ? node : exchange) = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() < 2 || node.empty() != exchange.empty()) {
    std::fprintf(stderr,
                 "usage: %s <node.sqlite> <amqp url> [events] [MaxIdleConns]\n"
                 "       %s -node <ip:port> -exchange <name> <node.sqlite> <amqp url> [events]\n",
                 argv[0], argv[0]);
    return 2;
  }
  const int events = args.size() > 2 ? std::atoi(args[2].c_str()) : 1000;
  if (!node.empty()) return wholeNode(node, exchange, args[0], args[1], events);
  return inProcess(args[0], args[1], events, args.size() > 3 ? std::atoi(args[3].c_str()) : 0);
}
