#include "app/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

namespace vantor::config {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

TEST(Unmarshal, MapsKeysInAnyCaseAndConvertsLeniently) {
  Result<Config> cfg = Unmarshal(R"(
app: {ADDR: "127.0.0.1:53"}
LOG:
  level: DEBUG
db:
  dbtype: mysql
  Port: "3306"        # quoted number for an integer field
  MAXIDLECONNS: 0x10
  MaxOpenConns: 20
  connMaxLifetime: 3600
  password: 0123      # text fields keep the scalar as written
  sslmode: ""
  caFile: /etc/vantor/db-ca.pem
  loadRowsPerSecond: "5000"
  Unknown: whatever   # unknown keys are ignored
RabbitMQ:
  url: amqp://guest:guest@127.0.0.1:5672/
  QUEUENAME: events_
  CAFILE: /etc/vantor/amqp-ca.pem
report: {host: collector:8080, cafile: /etc/vantor/collector-ca.pem}
record:
  soa: hostmaster
ratelimit: {responsesPerSecond: "20", SLIP: 0}
recacheinterval: "300"
extra: [1, 2]
)");
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  EXPECT_EQ(cfg->App.Addr, "127.0.0.1:53");
  EXPECT_EQ(cfg->Log.Level, "DEBUG");
  EXPECT_EQ(cfg->DB.DBType, "mysql");
  EXPECT_EQ(cfg->DB.Port, 3306);
  EXPECT_EQ(cfg->DB.MaxIdleConns, 16);
  EXPECT_EQ(cfg->DB.MaxOpenConns, 20);
  EXPECT_EQ(cfg->DB.ConnMaxLifetime, 3600);
  EXPECT_EQ(cfg->DB.Password, "0123");
  EXPECT_EQ(cfg->DB.SSLMode, "");
  EXPECT_EQ(cfg->DB.CAFile, "/etc/vantor/db-ca.pem");
  EXPECT_EQ(cfg->DB.LoadRowsPerSecond, 5000);
  EXPECT_EQ(cfg->RabbitMQ.CAFile, "/etc/vantor/amqp-ca.pem");
  EXPECT_EQ(cfg->Report.CAFile, "/etc/vantor/collector-ca.pem");
  EXPECT_EQ(cfg->RabbitMQ.Url, "amqp://guest:guest@127.0.0.1:5672/");
  EXPECT_EQ(cfg->RabbitMQ.QueueName, "events_");
  EXPECT_EQ(cfg->Report.Host, "collector:8080");
  EXPECT_EQ(cfg->Record.SOA, "hostmaster");
  EXPECT_EQ(cfg->RateLimit.ResponsesPerSecond, 20);
  EXPECT_EQ(cfg->RateLimit.Slip, 0);
  EXPECT_EQ(cfg->ReCacheInterval, 300);
}

TEST(Unmarshal, RateLimitDefaultsToOffWithSlip2) {
  for (const char* doc : {"", "RateLimit:\n", "RateLimit: {ResponsesPerSecond: 5}"}) {
    Result<Config> cfg = Unmarshal(doc);
    ASSERT_TRUE(cfg.ok()) << doc << ": " << cfg.error().text();
    EXPECT_EQ(cfg->RateLimit.Slip, 2) << doc;
  }
  EXPECT_EQ(Unmarshal("").value().RateLimit.ResponsesPerSecond, 0);
}

TEST(Unmarshal, DBTimeoutDefaultsTo30Seconds) {
  struct Case {
    const char* doc;
    int64_t want;
  } cases[] = {
      {"", 30},
      {"DB: {Host: x}", 30},
      {"DB: {Timeout: 0}", 30},
      {"DB: {timeout: }", 30},
      {"db: {TIMEOUT: \"5\"}", 5},
      {"DB: {Timeout: 1}", 1},
  };
  for (const Case& c : cases) {
    Result<Config> cfg = Unmarshal(c.doc);
    ASSERT_TRUE(cfg.ok()) << c.doc << ": " << cfg.error().text();
    EXPECT_EQ(cfg->DB.Timeout, c.want) << c.doc;
  }
}

TEST(Unmarshal, EmptyValuesAndDocuments) {
  for (const char* doc : {"", "# only a comment\n", "---\n", "DB:\nApp: ~\nReCacheInterval:\n"}) {
    Result<Config> cfg = Unmarshal(doc);
    ASSERT_TRUE(cfg.ok()) << doc << ": " << cfg.error().text();
    EXPECT_EQ(cfg->DB.Port, 0);
    EXPECT_EQ(cfg->DB.LoadRowsPerSecond, 0);  // loads are unpaced
    EXPECT_EQ(cfg->App.Addr, "");
    EXPECT_EQ(cfg->App.XDPInterface, "");  // the AF_XDP listener is off
    EXPECT_EQ(cfg->App.XDPQueues, 0);
    EXPECT_EQ(cfg->ReCacheInterval, 0);
  }
}

TEST(Unmarshal, IntegerForms) {
  struct Case {
    const char* value;
    int64_t want;
  } cases[] = {
      {"42", 42},   {"\"42\"", 42}, {"'-7'", -7}, {"+5", 5},  {"0o17", 15},
      {"0b101", 5}, {"\"\"", 0},    {"true", 1},  {"2.9", 2}, {"9223372036854775807", INT64_MAX},
  };
  for (const Case& c : cases) {
    Result<Config> cfg = Unmarshal(std::string("ReCacheInterval: ") + c.value);
    ASSERT_TRUE(cfg.ok()) << c.value << ": " << cfg.error().text();
    EXPECT_EQ(cfg->ReCacheInterval, c.want) << c.value;
  }
}

TEST(Unmarshal, XDPKeys) {
  Result<Config> cfg = Unmarshal("app: {xdpInterface: eth1, xdpQueues: 2}");
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  EXPECT_EQ(cfg->App.XDPInterface, "eth1");
  EXPECT_EQ(cfg->App.XDPQueues, 2);
}

TEST(Unmarshal, UDPCPUsTakesACPUList) {
  struct Case {
    const char* value;
    std::vector<int> want;
  } cases[] = {{"\"\"", {}}, {"0", {0}}, {"\"0-0\"", {0}}};
  for (const Case& c : cases) {
    Result<Config> cfg = Unmarshal(std::string("App: {UDPCPUs: ") + c.value + "}");
    ASSERT_TRUE(cfg.ok()) << c.value << ": " << cfg.error().text();
    EXPECT_EQ(cfg->App.UDPCPUs, c.want) << c.value;
  }
  if (::sysconf(_SC_NPROCESSORS_CONF) >= 2) {
    Result<Config> cfg = Unmarshal("App: {UDPCPUs: \"1,0\"}");
    ASSERT_TRUE(cfg.ok()) << cfg.error().text();
    EXPECT_EQ(cfg->App.UDPCPUs, (std::vector<int>{1, 0}));
  }
}

TEST(Unmarshal, StartFromSnapshotAndItsAge) {
  struct Case {
    const char* doc;
    bool start;
    int64_t maxAge;
    const char* error;  // empty: parses
  } cases[] = {
      {"app: {}", false, kDefaultSnapshotMaxAge, ""},
      {"app: {startFromSnapshot: true, snapshotMaxAge: 600}", true, 600, ""},
      {"app: {StartFromSnapshot: \"TRUE\", snapshotMaxAge: 0}", true, kDefaultSnapshotMaxAge, ""},
      {"app: {startFromSnapshot: 0}", false, kDefaultSnapshotMaxAge, ""},
      {"app: {startFromSnapshot: sometimes}", false, 0,
       "'App.StartFromSnapshot' expects true or false, got \"sometimes\""},
      {"app: {snapshotMaxAge: -1}", false, 0, "'App.SnapshotMaxAge' must not be negative, got -1"},
  };
  for (const Case& c : cases) {
    Result<Config> cfg = Unmarshal(c.doc);
    if (*c.error == 0) {
      ASSERT_TRUE(cfg.ok()) << c.doc << ": " << cfg.error().text();
      EXPECT_EQ(cfg->App.StartFromSnapshot, c.start) << c.doc;
      EXPECT_EQ(cfg->App.SnapshotMaxAge, c.maxAge) << c.doc;
    } else {
      ASSERT_FALSE(cfg.ok()) << c.doc;
      EXPECT_NE(cfg.error().text().find(c.error), std::string::npos) << cfg.error().text();
    }
  }
}

TEST(Unmarshal, DNSSECKeyFiles) {
  using R = KeyRole;
  struct Case {
    const char* value;
    std::vector<KeyFile> want;
    const char* error;  // empty: parses
  } cases[] = {
      {"\"\"", {}, ""},
      {"/etc/vantor/k.pem", {{"/etc/vantor/k.pem", R::kCSK}}, ""},
      {"\"a.pem:KSK, b.pem:zsk,c.pem:publish\"",
       {{"a.pem", R::kKSK}, {"b.pem", R::kZSK}, {"c.pem", R::kPublish}},
       ""},
      // A colon in a folder name is part of the path.
      {"\"/keys:2027/k.pem\"", {{"/keys:2027/k.pem", R::kCSK}}, ""},
      {"\"k.pem:kskk\"",
       {},
       "'DNSSEC.KeyFiles' has an unknown role \"kskk\" in \"k.pem:kskk\": "
       "csk, ksk, zsk or publish"},
      {"\"a.pem,,b.pem\"", {}, "'DNSSEC.KeyFiles' has an empty entry"},
      {"\":zsk\"", {}, "'DNSSEC.KeyFiles' has an entry without a path: \":zsk\""},
  };
  for (const Case& c : cases) {
    Result<Config> cfg = Unmarshal(std::string("dnssec: {keyFiles: ") + c.value + "}");
    if (*c.error == 0) {
      ASSERT_TRUE(cfg.ok()) << c.value << ": " << cfg.error().text();
      EXPECT_EQ(cfg->DNSSEC.KeyFiles, c.want) << c.value;
      EXPECT_EQ(cfg->DNSSEC.CacheMB, kDefaultSignatureCacheMB);
    } else {
      ASSERT_FALSE(cfg.ok()) << c.value;
      EXPECT_NE(cfg.error().text().find(c.error), std::string::npos) << cfg.error().text();
    }
  }
}

TEST(Unmarshal, FailuresNameTheKey) {
  struct Case {
    const char* doc;
    const char* prefix;
    const char* mentions;
  } cases[] = {
      {"DB: {Port: abc}", "unmarshal config failed", "'DB.Port'"},
      {"DB: {Port: \"2.5\"}", "unmarshal config failed", "'DB.Port'"},
      {"ReCacheInterval: 99999999999999999999", "unmarshal config failed", "'ReCacheInterval'"},
      {"db: {maxopenconns: [1]}", "unmarshal config failed", "'DB.MaxOpenConns'"},
      {"App: {Addr: {host: x}}", "unmarshal config failed", "'App.Addr'"},
      {"Log: debug", "unmarshal config failed", "'Log'"},
      {"RateLimit: {ResponsesPerSecond: -1}", "unmarshal config failed",
       "'RateLimit.ResponsesPerSecond' must not be negative, got -1"},
      {"ratelimit: {slip: \"-3\"}", "unmarshal config failed",
       "'RateLimit.Slip' must not be negative, got -3"},
      {"RateLimit: {Slip: often}", "unmarshal config failed",
       "'RateLimit.Slip' expects an integer"},
      {"RateLimit: 10", "unmarshal config failed", "'RateLimit' expects a mapping"},
      {"DB: {Timeout: -5}", "unmarshal config failed", "'DB.Timeout' must not be negative, got -5"},
      {"DB: {Timeout: soon}", "unmarshal config failed", "'DB.Timeout' expects an integer"},
      {"db: {loadRowsPerSecond: -100}", "unmarshal config failed",
       "'DB.LoadRowsPerSecond' must not be negative, got -100"},
      {"DB: {LoadRowsPerSecond: fast}", "unmarshal config failed",
       "'DB.LoadRowsPerSecond' expects an integer"},
      {"App: {UDPCPUs: \"1-0\"}", "unmarshal config failed",
       "'App.UDPCPUs' expects a CPU list such as \"0-3,6\", got \"1-0\""},
      {"App: {UDPCPUs: \"0,x\"}", "unmarshal config failed", "'App.UDPCPUs' expects a CPU list"},
      {"App: {UDPCPUs: \"0,0\"}", "unmarshal config failed", "'App.UDPCPUs' names CPU 0 twice"},
      {"App: {UDPCPUs: 100000}", "unmarshal config failed",
       "'App.UDPCPUs' names CPU 100000, this machine has CPUs 0 to "},
      {"App: {XDPQueues: -1}", "unmarshal config failed",
       "'App.XDPQueues' must not be negative, got -1"},
      {"App: {XDPQueues: all}", "unmarshal config failed", "'App.XDPQueues' expects an integer"},
      {"- a\n- b\n", "read config failed", "not a mapping"},
      {"App: [unclosed\n", "read config failed", ""},
  };
  for (const Case& c : cases) {
    Result<Config> cfg = Unmarshal(c.doc);
    ASSERT_FALSE(cfg.ok()) << c.doc;
    EXPECT_THAT(cfg.error().text(), StartsWith(c.prefix)) << c.doc;
    EXPECT_THAT(cfg.error().text(), HasSubstr(c.mentions)) << c.doc;
  }
}

TEST(Unmarshal, CollectingModeReportsEveryBadKey) {
  struct Case {
    const char* doc;
    std::vector<std::string> want;  // "key | error text", in document order
  } cases[] = {
      {"DB: {Port: abc, Host: db1, Timeout: -5}\n"
       "RateLimit: {Slip: -1, ResponsesPerSecond: often}\n"
       "ReCacheInterval: soon\n"
       "app: {addr: [1], snapshotPath: /var/lib/x}\n",
       {"DB.Port | 'DB.Port' expects an integer, got \"abc\"",
        "DB.Timeout | 'DB.Timeout' must not be negative, got -5",
        "RateLimit.Slip | 'RateLimit.Slip' must not be negative, got -1",
        "RateLimit.ResponsesPerSecond | 'RateLimit.ResponsesPerSecond' expects an integer, got "
        "\"often\"",
        "ReCacheInterval | 'ReCacheInterval' expects an integer, got \"soon\"",
        "App.Addr | 'App.Addr' expects a text, got a list"}},
      // A section that is not a mapping is one error; the sections after it are read.
      {"Log: debug\nRabbitMQ: [a]\ndb: {maxOpenConns: {a: 1}}\n",
       {"Log | 'Log' expects a mapping, got a scalar",
        "RabbitMQ | 'RabbitMQ' expects a mapping, got a list",
        "DB.MaxOpenConns | 'DB.MaxOpenConns' expects an integer, got a mapping"}},
      {"DB: {Port: \"5432\"}\n", {}},
  };
  for (const Case& c : cases) {
    std::vector<KeyError> errs;
    Result<Config> cfg = Unmarshal(c.doc, errs);
    ASSERT_TRUE(cfg.ok()) << c.doc << cfg.error().text();
    std::vector<std::string> got;
    for (const KeyError& e : errs) got.push_back(e.Key + " | " + e.Err.text());
    EXPECT_EQ(got, c.want) << c.doc;
  }

  // Good values beside bad ones are still read.
  std::vector<KeyError> errs;
  Result<Config> cfg = Unmarshal(cases[0].doc, errs);
  EXPECT_EQ(cfg->DB.Host, "db1");
  EXPECT_EQ(cfg->App.SnapshotPath, "/var/lib/x");
  // The start-up mode still ends at the first bad key, with the same text.
  EXPECT_EQ(Unmarshal(cases[0].doc).error().text(),
            "unmarshal config failed'DB.Port' expects an integer, got \"abc\"");
  // Document-level errors are errors in both modes.
  EXPECT_FALSE(Unmarshal("- a\n", errs).ok());
}

// A configuration Validate passes.
Config goodConfig() {
  Config c;
  c.App.Addr = "127.0.0.1:5353";
  c.DB.DBType = "sqlite";
  c.DB.DBName = "/tmp/vantor.db";
  c.RabbitMQ.Url = "amqp://guest:guest@127.0.0.1:5672/";
  c.RabbitMQ.ExchangeName = "events";
  c.RabbitMQ.ExchangeType = "fanout";
  return c;
}

// Each rule names its key and says whether Load refuses it; only a negative
// ReCacheInterval is refused at start. (The texts of every rule are in the
// check's tests.)
TEST(Validate, KeysTextsAndWhereEachProblemStopsTheNode) {
  struct Case {
    const char* name;
    std::function<void(Config&)> set;
    std::vector<std::string> want;  // "<key> <start|check>: <text>"
  } cases[] = {
      {"good", [](Config&) {}, {}},
      {"negative interval",
       [](Config& c) { c.ReCacheInterval = -3; },
       {"ReCacheInterval start: 'ReCacheInterval' must not be negative, got -3"}},
      {"interval off", [](Config& c) { c.ReCacheInterval = 0; }, {}},
      {"host:port:port",
       [](Config& c) { c.App.Addr = "a:b:c"; },
       {"App.Addr check: 'App.Addr' \"a:b:c\": too many colons in address"}},
      {"every local address", [](Config& c) { c.App.Addr = ":53"; }, {}},
      {"bracketed IPv6", [](Config& c) { c.App.Addr = "[::1]:53"; }, {}},
      {"snapshot beside the node", [](Config& c) { c.App.SnapshotPath = "snap.bin"; }, {}},
      {"snapshot in the root", [](Config& c) { c.App.SnapshotPath = "/snap.bin"; }, {}},
      {"snapshot folder missing",
       [](Config& c) { c.App.SnapshotPath = "/nonexistent-vantor-dir/a/snap.bin"; },
       {"App.SnapshotPath check: 'App.SnapshotPath' \"/nonexistent-vantor-dir/a/snap.bin\": the "
        "folder \"/nonexistent-vantor-dir/a\" does not exist"}},
      {"start from no snapshot",
       [](Config& c) { c.App.StartFromSnapshot = true; },
       {"App.StartFromSnapshot start: 'App.StartFromSnapshot' needs 'App.SnapshotPath': there is "
        "no snapshot to start from"}},
      {"unknown level and type",
       [](Config& c) {
         c.Log.Level = "loud";
         c.DB.DBType = "oracle";
       },
       {"Log.Level check: 'Log.Level' \"loud\" names no level (debug, info, warn, error, dpanic, "
        "panic, fatal)",
        "DB.DBType check: 'DB.DBType' \"oracle\" is not one of mysql, postgres, sqlite"}},
      {"URL without its password shown",
       [](Config& c) { c.RabbitMQ.Url = "amqp//guest:s3cretpw@broker/"; },
       {"RabbitMQ.Url check: 'RabbitMQ.Url' \"xxxxx@broker/\" is not an AMQP URL "
        "(amqp://user:password@host:port/vhost)"}},
  };
  for (const Case& c : cases) {
    Config cfg = goodConfig();
    c.set(cfg);
    std::vector<std::string> got;
    for (const Problem& p : Validate(cfg)) {
      got.push_back(p.Key + (p.When == Enforced::kAtStart ? " start: " : " check: ") + p.Text);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(RandInt, RangeAndDegenerateArguments) {
  for (int i = 0; i < 200; ++i) {
    int64_t v = randInt(10, 99);
    ASSERT_GE(v, 10);
    ASSERT_LT(v, 99);
  }
  EXPECT_EQ(randInt(5, 5), 5);
  EXPECT_EQ(randInt(9, 3), 3);
  EXPECT_EQ(randInt(-1, 3), 3);
  EXPECT_EQ(randInt(3, 4), 3);
}

// A private folder for config files, removed at the end.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantor-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string write(const std::string& name, const std::string& text, mode_t mode = 0644) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static struct stat statOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st;
  }

  std::string dir_;
};

const char* kCompleted = "[A-Za-z0-9_]*_[0-9]{14}_[0-9]{2}";

TEST_F(ConfigFile, RewriteChangesOnlyTheQueueNameBytes) {
  const std::string before =
      "# node configuration\n"
      "App:\n"
      "    Addr: \"127.0.0.1:5353\"   # listener\n"
      "rabbitMQ:\n"
      "   url: 'amqp://guest:guest@127.0.0.1:5672/'\n"
      "   queueName: events__    # completed at first start\n"
      "   exchangeName: dns\n"
      "ReCacheInterval:   300\n";
  std::string path = write("config.yaml", before, 0640);

  Result<Config> cfg = Load(path);
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  const std::string& name = cfg->RabbitMQ.QueueName;
  EXPECT_THAT(name, MatchesRegex("events_[0-9]{14}_[0-9]{2}"));
  std::string after = read(path);
  std::string want = before;
  want.replace(want.find("events__"), 8, name);
  EXPECT_EQ(after, want);
  EXPECT_EQ(statOf(path).st_mode & 07777, 0640u);

  // The second start keeps the name and does not touch the file.
  struct stat st1 = statOf(path);
  ::usleep(20000);
  Result<Config> again = Load(path);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->RabbitMQ.QueueName, name);
  EXPECT_EQ(read(path), after);
  struct stat st2 = statOf(path);
  EXPECT_EQ(st2.st_mtim.tv_sec, st1.st_mtim.tv_sec);
  EXPECT_EQ(st2.st_mtim.tv_nsec, st1.st_mtim.tv_nsec);
  EXPECT_EQ(st2.st_ino, st1.st_ino);
}

TEST_F(ConfigFile, RewriteKeepsEachScalarStyle) {
  struct Case {
    const char* line;      // the queueName line as written
    const char* wantLine;  // the line afterwards; %s is the completed name
  } cases[] = {
      {"  queueName: \"a\\\"b_\"", "  queueName: \"%s\""},
      {"  queueName: 'it''s'", "  queueName: '%s'"},
      {"  queueName:", "  queueName: %s"},
      {"  queueName: \"\"", "  queueName: \"%s\""},
      {"  queueName: my queue", "  queueName: \"%s\""},
  };
  for (const Case& c : cases) {
    std::string path = write("style.yaml", std::string("rabbitMQ:\n") + c.line + "\n  url: x\n");
    Result<Config> cfg = Load(path);
    ASSERT_TRUE(cfg.ok()) << c.line << ": " << cfg.error().text();
    std::string name = cfg->RabbitMQ.QueueName;
    ASSERT_THAT(name, MatchesRegex(std::string(".*") + "_[0-9]{14}_[0-9]{2}")) << c.line;
    std::string escaped = std::regex_replace(name, std::regex(R"(["\\])"), R"(\$&)");
    if (std::string(c.wantLine).find('\'') != std::string::npos) {
      escaped = std::regex_replace(name, std::regex("'"), "''");
    }
    std::string wantLine = c.wantLine;
    wantLine.replace(wantLine.find("%s"), 2, escaped);
    EXPECT_EQ(read(path), "rabbitMQ:\n" + wantLine + "\n  url: x\n") << c.line;
    // What was written reads back as the same name.
    Result<Config> again = Load(path);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->RabbitMQ.QueueName, name) << c.line;
  }
}

TEST_F(ConfigFile, NameWithoutAWordCharacterBeforeTheStampStaysCompleted) {
  // An empty name becomes "_<stamp>_<nn>", "events-" becomes
  // "events-_<stamp>_<nn>": both must be kept at the next start, not extended.
  struct Case {
    const char* configured;
    const char* want;
  } cases[] = {{"\"\"", "_[0-9]{14}_[0-9]{2}"}, {"events-", "events-_[0-9]{14}_[0-9]{2}"}};
  for (const Case& c : cases) {
    std::string path =
        write("stable.yaml", std::string("rabbitMQ:\n  queueName: ") + c.configured + "\n");
    Result<Config> first = Load(path);
    ASSERT_TRUE(first.ok()) << first.error().text();
    EXPECT_THAT(first->RabbitMQ.QueueName, MatchesRegex(c.want));
    std::string written = read(path);
    Result<Config> second = Load(path);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->RabbitMQ.QueueName, first->RabbitMQ.QueueName);
    EXPECT_EQ(read(path), written);
  }
}

// Keys match in any letter case, as the loader reads them; of several
// spellings the one whose value the loader keeps is written, so the next
// start reads the completed name and keeps its queue.
TEST_F(ConfigFile, WriteBackFindsTheKeysInAnyLetterCase) {
  struct Case {
    const char* text;
    const char* written;  // the file after the write-back, %s for the name
  } cases[] = {
      {"rabbitmq:\n  queueName: events_\n", "rabbitmq:\n  queueName: %s\n"},
      {"RabbitMQ:\n  QueueName: events_\n", "RabbitMQ:\n  QueueName: %s\n"},
      {"RABBITMQ:\n  QUEUENAME: events_ # first start\n",
       "RABBITMQ:\n  QUEUENAME: %s # first start\n"},
      {"rabbitMQ:\n  queueName: old_\n  QueueName: events_\n",
       "rabbitMQ:\n  queueName: old_\n  QueueName: %s\n"},
      {"rabbitMQ:\n  queueName: events_\nRabbitMQ:\n  url: x\n",
       "rabbitMQ:\n  queueName: %s\nRabbitMQ:\n  url: x\n"},
  };
  for (const Case& c : cases) {
    std::string path = write("case.yaml", c.text);
    Result<Config> first = Load(path);
    ASSERT_TRUE(first.ok()) << c.text << ": " << first.error().text();
    const std::string& name = first->RabbitMQ.QueueName;
    EXPECT_THAT(name, MatchesRegex("events_[0-9]{14}_[0-9]{2}")) << c.text;
    std::string want = c.written;
    want.replace(want.find("%s"), 2, name);
    EXPECT_EQ(read(path), want) << c.text;
    Result<Config> second = Load(path);
    ASSERT_TRUE(second.ok()) << c.text;
    EXPECT_EQ(second->RabbitMQ.QueueName, name) << c.text;
    EXPECT_EQ(read(path), want) << c.text;
  }
}

TEST_F(ConfigFile, NoWriteBackWithoutAQueueNameKey) {
  for (const char* text : {
           "rabbitMQ:\n  url: x\n",  // no queue key
           "",                       // empty document
           "# comments only\n",
       }) {
    std::string path = write("nokey.yaml", text);
    struct stat st1 = statOf(path);
    Result<Config> first = Load(path);
    ASSERT_TRUE(first.ok()) << text << ": " << first.error().text();
    EXPECT_THAT(first->RabbitMQ.QueueName, MatchesRegex(kCompleted));
    EXPECT_EQ(read(path), text);
    EXPECT_EQ(statOf(path).st_ino, st1.st_ino);
  }
}

TEST_F(ConfigFile, CompletedNameIsLeftAlone) {
  std::string text = "rabbitMQ:\n  queueName: pre-events_20240131080509_07-x\n";
  std::string path = write("done.yaml", text, 0600);
  struct stat st1 = statOf(path);
  Result<Config> cfg = Load(path);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->RabbitMQ.QueueName, "pre-events_20240131080509_07-x");
  EXPECT_EQ(read(path), text);
  EXPECT_EQ(statOf(path).st_ino, st1.st_ino);
}

// The dry run the configuration check uses must agree with what the rewrite
// then does to the file.
TEST_F(ConfigFile, QueueNamePlanAgreesWithTheRewrite) {
  struct Case {
    const char* text;
    QueueNameRewrite want;
  } cases[] = {
      {"rabbitMQ:\n  queueName: vantor_\n", QueueNameRewrite::kRecorded},
      {"rabbitMQ:\n  queueName:\n", QueueNameRewrite::kRecorded},
      {"RabbitMQ:\n  QueueName: vantor_\n", QueueNameRewrite::kRecorded},
      {"RabbitMQ:\n  url: x\n", QueueNameRewrite::kNotRecorded},
      {"# nothing\n", QueueNameRewrite::kNotRecorded},
      {"rabbitMQ:\n  queueName: v_20240131080509_42\n", QueueNameRewrite::kCompleted},
  };
  for (const Case& c : cases) {
    std::string path = write("plan.yaml", c.text);
    Result<Config> cfg = Unmarshal(c.text);
    ASSERT_TRUE(cfg.ok()) << c.text;
    Result<QueueNameRewrite> plan = planQueueNameRewrite(c.text, cfg->RabbitMQ.QueueName);
    ASSERT_TRUE(plan.ok()) << c.text << plan.error().text();
    EXPECT_EQ(*plan, c.want) << c.text;
    EXPECT_EQ(read(path), c.text) << "the plan wrote the file";
    ASSERT_FALSE(rabbitMQQueueRandName(path, *cfg)) << c.text;
    EXPECT_EQ(read(path) != c.text, c.want == QueueNameRewrite::kRecorded) << c.text;
  }
  Result<QueueNameRewrite> block =
      planQueueNameRewrite("rabbitMQ:\n  queueName: |\n    v_\n", "v_\n");
  ASSERT_FALSE(block.ok());
  EXPECT_THAT(block.error().text(), StartsWith("marshal rabbitmq failed"));
}

TEST_F(ConfigFile, LoadFailures) {
  struct Case {
    std::string path;
    const char* want;
  } cases[] = {
      {"", "read config failed"},
      {dir_ + "/missing.yaml", "read config failedopen "},
      {write("conf.toml", "a = 1\n"), "read config failed"},
      {write("bad.yaml", "DB: {Port: x}\n"), "unmarshal config failed'DB.Port'"},
  };
  for (const Case& c : cases) {
    Result<Config> cfg = Load(c.path);
    ASSERT_FALSE(cfg.ok()) << c.path;
    EXPECT_THAT(cfg.error().text(), StartsWith(c.want)) << c.path;
  }
  EXPECT_THAT(Load(dir_ + "/missing.yaml").error().text(),
              HasSubstr("missing.yaml: no such file or directory"));
}

// Load refuses the problems enforced at start, in the check's words, before
// the queue name is written back; the check-only ones load.
TEST_F(ConfigFile, LoadRefusesOnlyProblemsEnforcedAtStart) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: loads
  } cases[] = {
      {"ReCacheInterval: -3\nrabbitMQ:\n  queueName: q_\n",
       "config: 'ReCacheInterval' must not be negative, got -3"},
      {"recacheinterval: \"-1\"\n", "config: 'ReCacheInterval' must not be negative, got -1"},
      // Read leniently, or refused later by the part that uses them.
      {"App: {Addr: \"\", SnapshotPath: /nonexistent-vantor-dir/snap.bin}\n"
       "Log: {Level: loud}\nDB: {DBType: oracle, LogLevel: verbose}\n"
       "rabbitMQ:\n  queueName: q_20240131080509_42\n",
       nullptr},
  };
  for (const Case& c : cases) {
    const std::string path = write("start.yaml", c.text);
    Result<Config> cfg = Load(path);
    if (c.want == nullptr) {
      EXPECT_TRUE(cfg.ok()) << c.text << cfg.error().text();
      continue;
    }
    ASSERT_FALSE(cfg.ok()) << c.text;
    EXPECT_EQ(cfg.error().text(), c.want);
    EXPECT_EQ(read(path), c.text);  // the queue name was not completed
  }
}

}  // namespace
}  // namespace vantor::config
