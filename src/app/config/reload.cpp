#include "app/config/reload.h"

#include <string>

#include "library/log/log.h"

namespace vantor::config {
namespace {

// One key of the file: its name, whether a reload applies it at once, and
// whether two configurations hold the same value for it.
struct KeyDef {
  std::string_view name;
  bool live;
  std::function<bool(const Config&, const Config&)> same;
};

template <typename Get>
KeyDef key(std::string_view name, bool live, Get get) {
  return {name, live, [get](const Config& a, const Config& b) { return get(a) == get(b); }};
}

const std::vector<KeyDef>& keys() {
  static const std::vector<KeyDef> kKeys = {
      key(
          "App.Addr", false, [](const Config& c) -> const auto& { return c.App.Addr; }),
      key(
          "App.SnapshotPath", false,
          [](const Config& c) -> const auto& { return c.App.SnapshotPath; }),
      key(
          "App.MetricsAddr", false,
          [](const Config& c) -> const auto& { return c.App.MetricsAddr; }),
      key(
          "App.UDPCPUs", false, [](const Config& c) -> const auto& { return c.App.UDPCPUs; }),
      key(
          "App.XDPInterface", false,
          [](const Config& c) -> const auto& { return c.App.XDPInterface; }),
      key(
          "App.XDPQueues", false, [](const Config& c) -> const auto& { return c.App.XDPQueues; }),
      key(
          "App.MaxShrinkPercent", true,
          [](const Config& c) -> const auto& { return c.App.MaxShrinkPercent; }),
      key(
          "App.StartFromSnapshot", false,
          [](const Config& c) -> const auto& { return c.App.StartFromSnapshot; }),
      key(
          "App.SnapshotMaxAge", false,
          [](const Config& c) -> const auto& { return c.App.SnapshotMaxAge; }),
      key(
          "Log.Level", true, [](const Config& c) -> const auto& { return c.Log.Level; }),
      key(
          "DB.DBType", false, [](const Config& c) -> const auto& { return c.DB.DBType; }),
      key(
          "DB.Host", false, [](const Config& c) -> const auto& { return c.DB.Host; }),
      key(
          "DB.Port", false, [](const Config& c) -> const auto& { return c.DB.Port; }),
      key(
          "DB.User", false, [](const Config& c) -> const auto& { return c.DB.User; }),
      key(
          "DB.Password", false, [](const Config& c) -> const auto& { return c.DB.Password; }),
      key(
          "DB.DBName", false, [](const Config& c) -> const auto& { return c.DB.DBName; }),
      key(
          "DB.MaxIdleConns", false,
          [](const Config& c) -> const auto& { return c.DB.MaxIdleConns; }),
      key(
          "DB.MaxOpenConns", false,
          [](const Config& c) -> const auto& { return c.DB.MaxOpenConns; }),
      key(
          "DB.ConnMaxLifetime", false,
          [](const Config& c) -> const auto& { return c.DB.ConnMaxLifetime; }),
      key(
          "DB.SSLMode", false, [](const Config& c) -> const auto& { return c.DB.SSLMode; }),
      key(
          "DB.CAFile", false, [](const Config& c) -> const auto& { return c.DB.CAFile; }),
      key(
          "DB.LogLevel", true, [](const Config& c) -> const auto& { return c.DB.LogLevel; }),
      key(
          "DB.Timeout", false, [](const Config& c) -> const auto& { return c.DB.Timeout; }),
      key(
          "DB.LoadRowsPerSecond", true,
          [](const Config& c) -> const auto& { return c.DB.LoadRowsPerSecond; }),
      key(
          "RabbitMQ.Url", false, [](const Config& c) -> const auto& { return c.RabbitMQ.Url; }),
      {"RabbitMQ.QueueName", false,
       [](const Config& running, const Config& next) {
         return running.RabbitMQ.QueueName == next.RabbitMQ.QueueName ||
                isQueueNameCompletion(running.RabbitMQ.QueueName, next.RabbitMQ.QueueName);
       }},
      key(
          "RabbitMQ.ExchangeName", false,
          [](const Config& c) -> const auto& { return c.RabbitMQ.ExchangeName; }),
      key(
          "RabbitMQ.ExchangeType", false,
          [](const Config& c) -> const auto& { return c.RabbitMQ.ExchangeType; }),
      key(
          "RabbitMQ.ConsumerTag", false,
          [](const Config& c) -> const auto& { return c.RabbitMQ.ConsumerTag; }),
      key(
          "RabbitMQ.CAFile", false,
          [](const Config& c) -> const auto& { return c.RabbitMQ.CAFile; }),
      key(
          "Report.Host", false, [](const Config& c) -> const auto& { return c.Report.Host; }),
      key(
          "Report.CAFile", false, [](const Config& c) -> const auto& { return c.Report.CAFile; }),
      key(
          "Record.SOA", false, [](const Config& c) -> const auto& { return c.Record.SOA; }),
      key(
          "RateLimit.ResponsesPerSecond", true,
          [](const Config& c) -> const auto& { return c.RateLimit.ResponsesPerSecond; }),
      key(
          "RateLimit.Slip", true, [](const Config& c) -> const auto& { return c.RateLimit.Slip; }),
      key(
          "DNSSEC.KeyFiles", true,
          [](const Config& c) -> const auto& { return c.DNSSEC.KeyFiles; }),
      key(
          "DNSSEC.CacheMB", false, [](const Config& c) -> const auto& { return c.DNSSEC.CacheMB; }),
      key(
          "ReCacheInterval", false,
          [](const Config& c) -> const auto& { return c.ReCacheInterval; }),
  };
  return kKeys;
}

// The live keys of `from` copied into `to`.
void copyLive(const Config& from, Config& to) {
  to.Log.Level = from.Log.Level;
  to.DB.LogLevel = from.DB.LogLevel;
  to.DB.LoadRowsPerSecond = from.DB.LoadRowsPerSecond;
  to.RateLimit = from.RateLimit;
  to.App.MaxShrinkPercent = from.App.MaxShrinkPercent;
  to.DNSSEC.KeyFiles = from.DNSSEC.KeyFiles;
}

}  // namespace

ReloadDiff DiffConfig(const Config& running, const Config& next) {
  ReloadDiff d;
  for (const KeyDef& k : keys()) {
    if (k.same(running, next)) continue;
    (k.live ? d.applied : d.needRestart).emplace_back(k.name);
  }
  return d;
}

Result<Config> ReadForReload(std::string_view path) {
  Result<std::string> text = ReadConfigFile(path);
  if (!text.ok()) return text.error();
  Result<Config> cfg = Unmarshal(*text);
  if (!cfg.ok()) return cfg;
  // A bad value of a key the reload applies would be applied: refused. The
  // others wait for a restart, which Load and the check judge.
  for (const Problem& p : Validate(*cfg)) {
    for (const KeyDef& k : keys()) {
      if (k.live && k.name == p.Key) return Error::New(p.Text);
    }
  }
  return cfg;
}

Error Reloader::Reload() {
  Result<Config> next = ReadForReload(path_);
  if (!next.ok()) {
    // "read config failed" + the cause: the cause says it all.
    const Error cause = next.error().Unwrap();
    log::Error("reload config failed",
               {log::Str("file", path_), log::Err(cause ? cause : next.error())});
    return next.error();
  }
  const ReloadDiff diff = DiffConfig(running_, *next);
  copyLive(*next, running_);

  // The lines are written under whichever of the old and the new level
  // shows more, so lowering the level still confirms the reload and raising
  // it shows the confirmation at once.
  log::Level level = log::Level::Info;
  (void)log::ParseLevel(running_.Log.Level, &level);
  const bool levelFirst = level <= log::GetLevel();
  if (levelFirst) log::SetLevel(level);
  apply_(running_);
  if (!diff.needRestart.empty()) {
    log::Warn("config change needs a restart",
              {log::Raw("keys", log::JSONStringList(diff.needRestart))});
  }
  log::Info(
      "config reloaded",
      {log::Str("file", path_), log::Raw("changed", log::JSONStringList(diff.applied)),
       log::Str("Log.Level", running_.Log.Level), log::Str("DB.LogLevel", running_.DB.LogLevel),
       log::Int("RateLimit.ResponsesPerSecond", running_.RateLimit.ResponsesPerSecond),
       log::Int("RateLimit.Slip", running_.RateLimit.Slip),
       log::Int("App.MaxShrinkPercent", running_.App.MaxShrinkPercent),
       log::Int("DB.LoadRowsPerSecond", running_.DB.LoadRowsPerSecond)});
  if (!levelFirst) log::SetLevel(level);
  return {};
}

}  // namespace vantor::config
