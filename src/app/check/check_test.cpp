#include "app/check/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vantor::check {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using Settings = std::vector<std::pair<std::string, std::string>>;

// A configuration the check passes, with `set` applied: "section.key" (or a
// top-level key) gets the YAML value; an empty value removes the key.
std::string doc(const Settings& set) {
  Settings kv = {
      {"app.addr", "\"127.0.0.1:5353\""},
      {"log.level", "info"},
      {"db.dbType", "sqlite"},
      {"db.dbName", "/tmp/vantor.db"},
      {"rabbitMQ.url", "\"amqp://guest:s3cretpw@127.0.0.1:5672/\""},
      {"rabbitMQ.queueName", "q_20240131080509_42"},
      {"rabbitMQ.exchangeName", "events"},
      {"rabbitMQ.exchangeType", "fanout"},
  };
  for (const auto& [key, value] : set) {
    bool found = false;
    for (auto& [k, v] : kv) {
      if (k == key) v = value, found = true;
    }
    if (!found) kv.emplace_back(key, value);
  }
  std::string out;
  std::string section;
  for (const auto& [key, value] : kv) {
    if (value.empty()) continue;
    const size_t dot = key.find('.');
    if (dot == std::string::npos) {
      out += key + ": " + value + "\n";
      section.clear();
      continue;
    }
    if (key.substr(0, dot) != section) {
      section = key.substr(0, dot);
      out += section + ":\n";
    }
    out += "  " + key.substr(dot + 1) + ": " + value + "\n";
  }
  return out;
}

TEST(CheckConfig, ReportsEveryProblemOfTheFile) {
  struct Case {
    Settings set;
    std::vector<std::string> want;  // problem texts, "[database]"/"[broker]" when they block one
  } cases[] = {
      {{}, {}},
      // Several at once: the keys that cannot be read first, in file order,
      // then the values the node would refuse or ignore.
      {{{"app.addr", "\"\""},
        {"log.level", "loud"},
        {"db.dbType", "MySQL"},
        {"db.timeout", "-5"},
        {"rabbitMQ.exchangeType", "fan-out"},
        {"rateLimit.slip", "-1"},
        {"reCacheInterval", "-1"}},
       {"'DB.Timeout' must not be negative, got -5 [database]",
        "'RateLimit.Slip' must not be negative, got -1",
        "'App.Addr' is empty: the listeners need host:port",
        "'Log.Level' \"loud\" names no level (debug, info, warn, error, dpanic, panic, fatal)",
        "'DB.DBType' \"MySQL\" is not one of mysql, postgres, sqlite [database]",
        "'RabbitMQ.ExchangeType' \"fan-out\" is not one of fanout, direct, topic, headers",
        "'ReCacheInterval' must not be negative, got -1"}},
      {{{"app.addr", "127.0.0.1"}}, {"'App.Addr' \"127.0.0.1\": missing port in address"}},
      {{{"app.addr", "\"[::1:53\""}}, {"'App.Addr' \"[::1:53\": missing ']' in address"}},
      {{{"app.addr", "\"::1:53\""}}, {"'App.Addr' \"::1:53\": too many colons in address"}},
      {{{"app.addr", "\"127.0.0.1:70000\""}},
       {"'App.Addr' \"127.0.0.1:70000\": port 70000 is out of range"}},
      {{{"app.addr", "\":53\""}}, {}},
      {{{"app.addr", "\"[::1]:5353\""}}, {}},
      {{{"app.snapshotPath", "/nonexistent-vantor-dir/snap.bin"}},
       {"'App.SnapshotPath' \"/nonexistent-vantor-dir/snap.bin\": the folder "
        "\"/nonexistent-vantor-dir\" does not exist"}},
      {{{"db.dbName", ""}}, {"'DB.DBName' is empty: SQLite needs the database file [database]"}},
      {{{"app.maxShrinkPercent", "101"}},
       {"'App.MaxShrinkPercent' must be a percentage from 0 to 100, got 101"}},
      {{{"app.maxShrinkPercent", "0"}}, {}},
      {{{"db.dbType", "postgres"}, {"db.port", "70000"}, {"db.logLevel", "verbose"}},
       {"'DB.Port' 70000 is out of range [database]",
        "'DB.LogLevel' \"verbose\" names no level (silent, error, warn, info)"}},
      {{{"db.port", "abc"}}, {"'DB.Port' expects an integer, got \"abc\" [database]"}},
      {{{"db.dbType", "mysql"}, {"db.host", "\"db1,,db2:3307\""}},
       {"'DB.Host' \"db1,,db2:3307\": entry 2 is empty [database]"}},
      {{{"db.dbType", "postgres"}, {"db.host", "\"db1, db2:5433, [2001:db8::1]:5434\""}}, {}},
      {{{"db.host", "\"db1,,db2\""}}, {}},  // SQLite ignores it
      {{{"rabbitMQ.url", "\"amqp//guest:s3cretpw@broker/\""}},
       {"'RabbitMQ.Url' \"xxxxx@broker/\" is not an AMQP URL "
        "(amqp://user:password@host:port/vhost) [broker]"}},
      {{{"rabbitMQ.url", "\"amqp://guest:s3cretpw@broker:port/\""}},
       {"'RabbitMQ.Url' \"amqp://guest:xxxxx@broker:port/\" is not an AMQP URL "
        "(amqp://user:password@host:port/vhost) [broker]"}},
      {{{"rabbitMQ.url", "\"\""}, {"rabbitMQ.exchangeName", "\"\""}},
       {"'RabbitMQ.Url' is empty: the node needs its broker [broker]",
        "'RabbitMQ.ExchangeName' is empty: the queue must be bound to the events exchange"}},
      {{{"rabbitMQ.url", ""},
        {"rabbitMQ.queueName", ""},
        {"rabbitMQ.exchangeName", ""},
        {"rabbitMQ.exchangeType", ""},
        {"rabbitMQ", "[1]"}},
       // One problem for the section, none for each of its keys.
       {"'RabbitMQ' expects a mapping, got a list [broker]"}},
      {{{"rabbitMQ.queueName", ""}},
       {"'RabbitMQ.QueueName' \"\" is completed at every start, because the file has no key "
        "RabbitMQ.QueueName (in any letter case) to record it in: the node would take a new "
        "queue each time"}},
      {{{"rabbitMQ.queueName", "|\n    vantor_"}},
       {"'RabbitMQ.QueueName' cannot be completed in the file: the queueName value is a block "
        "scalar; write it on one line"}},
      {{{"report.host", "collector:8080/logs"}},
       {"'Report.Host' \"collector:8080/logs\" is not host[:port]: the node posts to "
        "http://<host>/logs"}},
      {{{"report.host", "ftp://collector"}},
       {"'Report.Host' \"ftp://collector\" is not host[:port]: the node posts to "
        "http://<host>/logs"}},
      // The schemes the sender understands, as the README writes them.
      {{{"report.host", "https://collector.example:8443"}}, {}},
      {{{"report.host", "HTTP://collector:8080/"}}, {}},
  };
  for (const Case& c : cases) {
    const std::string text = doc(c.set);
    config::Config cfg;
    std::vector<std::string> notes;
    Result<std::vector<Problem>> got = CheckConfig(text, cfg, notes);
    ASSERT_TRUE(got.ok()) << text << got.error().text();
    std::vector<std::string> lines;
    for (const Problem& p : *got) {
      lines.push_back(p.text + (p.blocks == Blocks::kDatabase ? " [database]"
                                : p.blocks == Blocks::kBroker ? " [broker]"
                                                              : ""));
      EXPECT_THAT(p.text, Not(HasSubstr("s3cretpw")));
    }
    EXPECT_EQ(lines, c.want) << text;
  }
}

TEST(CheckConfig, NotesTheQueueNameWriteBackAndFailsOnlyOnUnreadableText) {
  config::Config cfg;
  std::vector<std::string> notes;
  // The key in any letter case, as the loader reads it.
  for (const char* key : {"rabbitMQ.queueName", "rabbitMQ.QueueName"}) {
    notes.clear();
    auto got = CheckConfig(doc({{"rabbitMQ.queueName", ""}, {key, "vantor_"}}), cfg, notes);
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->empty()) << key;
    EXPECT_EQ(cfg.RabbitMQ.QueueName, "vantor_");  // not completed by the check
    ASSERT_EQ(notes.size(), 1u) << key;
    EXPECT_THAT(notes[0],
                HasSubstr("\"vantor_\" is completed at the first start and written into"));
  }

  EXPECT_FALSE(CheckConfig("- a\n- b\n", cfg, notes).ok());
  EXPECT_FALSE(CheckConfig("app: [unclosed\n", cfg, notes).ok());
}

}  // namespace
}  // namespace vantor::check
