#include "app/config/reload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "library/log/log.h"

namespace vantor::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using Keys = std::vector<std::string>;

TEST(DiffConfig, SortsChangedKeysIntoAppliedAndNeedRestart) {
  Config base;
  base.Log.Level = "info";
  base.RabbitMQ.QueueName = "events_20261218120000_42";
  base.RabbitMQ.Url = "amqp://vantor:old@broker:5672/";
  struct Case {
    std::string name;
    std::function<void(Config&)> edit;
    Keys applied, needRestart;
  };
  const std::vector<Case> cases = {
      {"nothing", [](Config&) {}, {}, {}},
      {"every live key",
       [](Config& c) {
         c.RateLimit.Slip = 0;
         c.Log.Level = "debug";
         c.App.MaxShrinkPercent = 10;
         c.DB.LogLevel = "info";
         c.DB.LoadRowsPerSecond = 2000;
         c.RateLimit.ResponsesPerSecond = 50;
         c.DNSSEC.KeyFiles = {{"k.pem", KeyRole::kCSK}};
       },
       {"App.MaxShrinkPercent", "Log.Level", "DB.LogLevel", "DB.LoadRowsPerSecond",
        "RateLimit.ResponsesPerSecond", "RateLimit.Slip", "DNSSEC.KeyFiles"},
       {}},
      {"keys that need a restart, with the live ones",
       [](Config& c) {
         c.DB.Password = "new";
         c.RabbitMQ.Url = "amqp://vantor:new@broker:5672/";
         c.App.UDPCPUs = {0};
         c.App.XDPInterface = "eth1";
         c.App.XDPQueues = 2;
         c.ReCacheInterval = 60;
         c.DNSSEC.CacheMB = 16;
         c.Log.Level = "warn";
       },
       {"Log.Level"},
       {"App.UDPCPUs", "App.XDPInterface", "App.XDPQueues", "DB.Password", "RabbitMQ.Url",
        "DNSSEC.CacheMB", "ReCacheInterval"}},
      // The file of a node that could not record its completed queue name
      // still holds the name as configured: that is no change.
      {"queue name as configured before completion",
       [](Config& c) { c.RabbitMQ.QueueName = "events_"; },
       {},
       {}},
      {"queue name without its trailing underscore",
       [](Config& c) { c.RabbitMQ.QueueName = "events"; },
       {},
       {}},
      {"another queue",
       [](Config& c) { c.RabbitMQ.QueueName = "other_"; },
       {},
       {"RabbitMQ.QueueName"}},
      {"another completed queue",
       [](Config& c) { c.RabbitMQ.QueueName = "events_20261218120000_43"; },
       {},
       {"RabbitMQ.QueueName"}},
  };
  for (const Case& c : cases) {
    Config next = base;
    c.edit(next);
    const ReloadDiff d = DiffConfig(base, next);
    EXPECT_EQ(d.applied, c.applied) << c.name;
    EXPECT_EQ(d.needRestart, c.needRestart) << c.name;
  }
}

class ReloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "vantor-reload-" + std::to_string(::getpid()) + ".yaml";
    write(kBase);
    Result<Config> cfg = ReadForReload(path_);
    ASSERT_TRUE(cfg.ok()) << cfg.error().text();
    running_ = *cfg;
    log::SetLevel(log::Level::Info);
  }
  void TearDown() override {
    ::unlink(path_.c_str());
    log::SetLevel(log::Level::Info);
  }

  void write(const std::string& text) {
    std::ofstream f(path_, std::ios::trunc);
    f << text;
  }

  // Reloads with the output of the process log captured.
  Error reload(Reloader& r, std::string* out) {
    log::Flush();
    ::testing::internal::CaptureStdout();
    Error err = r.Reload();
    log::Flush();
    *out = ::testing::internal::GetCapturedStdout();
    return err;
  }

  static constexpr const char* kBase = R"(app: {addr: "127.0.0.1:53"}
log: {level: info}
db: {dbType: sqlite, dbName: a.db, password: "db-secret-1", logLevel: silent}
rabbitMQ: {url: "amqp://vantor:amqp-secret-1@broker:5672/", queueName: events_20261218120000_42}
rateLimit: {responsesPerSecond: 0}
)";

  std::string path_;
  Config running_;
};

TEST_F(ReloaderTest, AppliesLiveKeysAndNamesTheOthersWithoutTheirValues) {
  std::vector<Config> applied;
  Reloader r(path_, running_, [&](const Config& c) { applied.push_back(c); });
  write(R"(app: {addr: "127.0.0.1:5353", maxShrinkPercent: 20}
log: {level: debug}
db: {dbType: sqlite, dbName: a.db, password: "db-secret-2", logLevel: info,
    loadRowsPerSecond: 800}
rabbitMQ: {url: "amqp://vantor:amqp-secret-2@broker:5672/", queueName: events_20261218120000_42}
rateLimit: {responsesPerSecond: 5, slip: 1}
)");
  std::string out;
  ASSERT_FALSE(reload(r, &out)) << out;
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].Log.Level, "debug");
  EXPECT_EQ(applied[0].DB.LogLevel, "info");
  EXPECT_EQ(applied[0].RateLimit.ResponsesPerSecond, 5);
  EXPECT_EQ(applied[0].RateLimit.Slip, 1);
  EXPECT_EQ(applied[0].App.MaxShrinkPercent, 20);
  EXPECT_EQ(applied[0].DB.LoadRowsPerSecond, 800);
  EXPECT_EQ(log::GetLevel(), log::Level::Debug);
  // The keys that need a restart keep the values the node runs with.
  EXPECT_EQ(r.Running().App.Addr, "127.0.0.1:53");
  EXPECT_EQ(r.Running().DB.Password, "db-secret-1");
  EXPECT_THAT(out, HasSubstr("config change needs a restart\t{\"keys\": [\"App.Addr\", "
                             "\"DB.Password\", \"RabbitMQ.Url\"]}"));
  EXPECT_THAT(out, HasSubstr("config reloaded\t{\"file\": \"" + path_ +
                             "\", \"changed\": [\"App.MaxShrinkPercent\", \"Log.Level\", "
                             "\"DB.LogLevel\", \"DB.LoadRowsPerSecond\", "
                             "\"RateLimit.ResponsesPerSecond\", \"RateLimit.Slip\"], "
                             "\"Log.Level\": \"debug\", \"DB.LogLevel\": \"info\", "
                             "\"RateLimit.ResponsesPerSecond\": 5, \"RateLimit.Slip\": 1, "
                             "\"App.MaxShrinkPercent\": 20, \"DB.LoadRowsPerSecond\": 800}"));
  EXPECT_THAT(out, Not(HasSubstr("secret")));

  // The same file again: nothing changed, and the restart is still owed.
  ASSERT_FALSE(reload(r, &out));
  EXPECT_THAT(out, HasSubstr("\"changed\": []"));
  EXPECT_THAT(out, HasSubstr("config change needs a restart"));
}

TEST_F(ReloaderTest, ABadFileChangesNothing) {
  int applied = 0;
  Reloader r(path_, running_, [&](const Config&) { ++applied; });
  struct Case {
    std::string text;  // empty: no file
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "no such file or directory"},
      {"log: {level: debug\nrateLimit: [", "yaml-cpp"},
      {"log: {level: debug}\nrateLimit: {responsesPerSecond: 5, slip: -1}",
       "'RateLimit.Slip' must not be negative, got -1"},
      {"log: {level: loud}\nrateLimit: {responsesPerSecond: 5}",
       "'Log.Level' \\\"loud\\\" names no level"},
      {"log: {level: debug}\ndb: {logLevel: verbose}",
       "'DB.LogLevel' \\\"verbose\\\" names no level"},
      {"log: {level: debug}\napp: {maxShrinkPercent: 101}",
       "'App.MaxShrinkPercent' must be a percentage from 0 to 100, got 101"},
      {"log: {level: debug}\ndb: {port: [1]}", "'DB.Port' expects an integer"},
  };
  for (const Case& c : cases) {
    ::unlink(path_.c_str());
    if (!c.text.empty()) write(c.text);
    std::string out;
    EXPECT_TRUE(reload(r, &out)) << c.text;
    EXPECT_THAT(out, HasSubstr("reload config failed")) << c.text;
    EXPECT_THAT(out, HasSubstr(c.error)) << c.text << "\n" << out;
    EXPECT_THAT(out, Not(HasSubstr("config reloaded"))) << c.text;
  }
  EXPECT_EQ(applied, 0);
  EXPECT_EQ(log::GetLevel(), log::Level::Info);
  EXPECT_EQ(r.Running().RateLimit.ResponsesPerSecond, 0);
  EXPECT_EQ(r.Running().Log.Level, "info");
}

// Lowering the level still shows that the reload happened.
TEST_F(ReloaderTest, LoweringTheLevelStillConfirmsTheReload) {
  Reloader r(path_, running_, [](const Config&) {});
  std::string text = kBase;
  text.replace(text.find("level: info"), 11, "level: error");
  write(text);
  std::string out;
  ASSERT_FALSE(reload(r, &out));
  EXPECT_THAT(out, HasSubstr("config reloaded"));
  EXPECT_EQ(log::GetLevel(), log::Level::Error);
}

}  // namespace
}  // namespace vantor::config
