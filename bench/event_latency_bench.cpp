// Change-event latency on a generated SQLite data set
// (/work/shared/bench/gen_dataset.py --sites N writes node.sqlite): from
// publishing a RECORD_SET event (row already written) to the moment the cache
// in service holds the new data. The cache is the refreshing wrapper after
// its full initial load; the consumer is the node's own (event::Start), over
// a real broker. A DNS answer reads the same cache entry, so the figure is
// the event path's share of "publish to first answer with the new data".
//
// Usage: event_latency_bench <node.sqlite> <amqp url> [events (default 1000)]
//                            [DB.MaxIdleConns (default 0, as in the node's example)]
// The database file is modified (one origin row per event); use a copy.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/config/config.h"
#include "app/server/cache/wrap.h"
#include "app/server/event/event.h"
#include "app/server/pb/eventmsg/msg.pb.h"
#include "app/server/pb/record/record.pb.h"
#include "app/server/util/util.h"
#include "common/db/db.h"
#include "common/rabbitmq/testutil.h"

namespace {

using Clock = std::chrono::steady_clock;

// True when the cache entry under key holds a record with this value.
bool holds(vantor::cache::Cache& c, const std::string& key, const std::string& value) {
  vantor::cache::Value v;
  bool found = false;
  if (c.Get(key, &v, &found) || !found) return false;
  pb::Records recs;
  if (!recs.ParseFromString(*v)) return false;
  for (const auto& r : recs.items()) {
    if (r.value() == value) return true;
  }
  return false;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantor;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <node.sqlite> <amqp url> [events]\n", argv[0]);
    return 2;
  }
  const int events = argc > 3 ? std::atoi(argv[3]) : 1000;
  const int idle = argc > 4 ? std::atoi(argv[4]) : 0;
  config::Config conf;
  conf.DB.DBType = "sqlite";
  conf.DB.DBName = argv[1];
  conf.DB.LogLevel = "silent";
  conf.DB.MaxIdleConns = idle;
  conf.RabbitMQ.Url = argv[2];
  conf.RabbitMQ.QueueName = rabbitmq::testutil::UniqueName("bench-events");
  conf.RabbitMQ.ExchangeName = rabbitmq::testutil::UniqueName("bench-exchange");
  conf.RabbitMQ.ExchangeType = "fanout";

  db::DBConfig dbc;
  dbc.DbType = "sqlite";
  dbc.DbName = argv[1];
  dbc.LogLevel = "silent";
  dbc.MaxIdleConns = idle;
  auto handle = db::NewDB(dbc);
  if (!handle.ok()) {
    std::fprintf(stderr, "open: %s\n", handle.error().text().c_str());
    return 1;
  }
  const auto loadStart = Clock::now();
  auto wrap = cache::NewWrap(*handle, conf);
  std::printf("initial load: %.1f s\n",
              std::chrono::duration<double>(Clock::now() - loadStart).count());
  auto runner = event::Start(conf, *handle, wrap, event::HooksOf(wrap));
  if (!runner.ok()) {
    std::fprintf(stderr, "start: %s\n", runner.error().text().c_str());
    return 1;
  }
  rabbitmq::testutil::Publisher pub(conf.RabbitMQ.Url);
  if (!pub.ok()) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(2));  // consume setup

  // Origin sites with a "www A" set: the site ids of the first origin rows.
  std::vector<std::pair<int64_t, std::string>> rows;  // origin row id, site domain
  std::vector<db::Arg> none;
  Error err = (*handle)->Query(
      "SELECT o.f_id, s.f_domain FROM t_dns_record_origin o JOIN t_site s ON s.f_id = o.f_site_id "
      "WHERE o.f_type = 'A' AND o.f_name = 'www' ORDER BY o.f_id LIMIT 300000",
      none, [&](const db::Row& r) {
        rows.emplace_back(r.Get(0).i, std::string(r.Get(1).s));
        return Error();
      });
  if (err || rows.empty()) {
    std::fprintf(stderr, "rows: %s\n", err.text().c_str());
    return 1;
  }

  // Writes the i-th change into the database; returns the event announcing
  // it, its cache key and the new value.
  struct Change {
    std::string body, key, ip;
  };
  auto change = [&](int i) -> Result<Change> {
    const auto& [id, domain] = rows[(static_cast<size_t>(i) * 7919) % rows.size()];
    const std::string ip = "10." + std::to_string(i / 65536 % 256) + "." +
                           std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    std::vector<db::Arg> args = {ip, id};
    if (Error e = (*handle)->Query("UPDATE t_dns_record_origin SET f_content = " +
                                       (*handle)->Placeholder(1) +
                                       " WHERE f_id = " + (*handle)->Placeholder(2),
                                   args, [](const db::Row&) { return Error(); })) {
      return e;
    }
    ::eventmsg::Event ev;
    ev.set_cmd(::eventmsg::RECORD_SET);
    auto* rec = ev.mutable_record();
    rec->set_type("A");
    rec->set_name("www");
    rec->set_domain(domain);
    rec->set_data_source(::eventmsg::ORIGIN);
    return Change{ev.SerializeAsString(), util::RecordKey("www", domain, "A"), ip};
  };
  auto report = [](const char* what, int idleConns, std::vector<double> ms) {
    std::printf("%s  MaxIdleConns: %d  events: %zu  median: %.2f ms  p90: %.2f ms  p99: %.2f ms  "
                "max: %.2f ms\n",
                what, idleConns, ms.size(), percentile(ms, 0.5), percentile(ms, 0.9),
                percentile(ms, 0.99), *std::max_element(ms.begin(), ms.end()));
  };

  // The handler alone, called directly: database read and cache write.
  {
    auto direct = event::NewEvent(*handle, wrap);
    std::vector<double> ms;
    for (int i = 0; i < events; i++) {
      auto c = change(events + i);
      if (!c.ok()) return 1;
      const auto t0 = Clock::now();
      if (Error e = direct->Consume(c->body)) {
        std::fprintf(stderr, "consume: %s\n", e.text().c_str());
        return 1;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!holds(*wrap, c->key, c->ip)) return 1;
    }
    report("handler only:", idle, ms);
  }

  // Through the broker: publish to the cache holding the new data.
  std::vector<double> ms;
  for (int i = 0; i < events; i++) {
    auto c = change(i);
    if (!c.ok()) return 1;
    const auto t0 = Clock::now();
    if (pub.Publish(conf.RabbitMQ.ExchangeName, "", c->body)) return 1;
    while (!holds(*wrap, c->key, c->ip)) {
      if (Clock::now() - t0 > std::chrono::seconds(10)) {
        std::fprintf(stderr, "event %d not applied within 10 s\n", i);
        return 1;
      }
      // Sleep, not spin: the consumer and the broker need the CPU.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  report("publish to cache:", idle, ms);
  (void)pub.DeleteQueue(conf.RabbitMQ.QueueName);
  (void)pub.DeleteExchange(conf.RabbitMQ.ExchangeName);
  return 0;
}
