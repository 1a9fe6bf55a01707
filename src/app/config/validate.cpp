// The rules a converted configuration must meet, each written once: the
// node's start (Load), the configuration check and the reload all read them
// from here.
#include <netdb.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "common/db/db.h"
#include "common/rabbitmq/rabbitmq.h"
#include "common/rabbitmq/socket.h"
#include "library/log/log.h"
#include "library/sys/sys.h"
#include "library/text/ascii.h"

namespace vantor::config {
namespace {

bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (v == s) return true;
  }
  return false;
}

// App.Addr as the listeners read it: host:port, [v6]:port, :port; the host
// must resolve. Nothing is bound. Returns the problem's text, or empty.
std::string addrProblem(const std::string& addr) {
  if (addr.empty()) return "'App.Addr' is empty: the listeners need host:port";
  const std::string head = "'App.Addr' " + log::JSONString(addr) + ": ";
  Result<sys::HostPort> split = sys::SplitHostPort(addr);
  if (!split.ok()) return head + split.error().text();
  const std::string host(split->host);
  std::string port(split->port);
  if (port.empty()) port = "0";
  if (port.find_first_not_of("0123456789") == std::string::npos &&
      (port.size() > 5 || std::stoi(port) > 65535)) {
    return head + "port " + port + " is out of range";
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return head + "lookup " + (host.empty() ? port : host) + ": " + gai_strerror(rc);
  ::freeaddrinfo(res);
  return "";
}

// RabbitMQ.Url as the AMQP client reads it. Returns the problem's text, or
// empty. The text never shows the URL's password.
std::string urlProblem(const std::string& url) {
  if (url.empty()) return "'RabbitMQ.Url' is empty: the node needs its broker";
  rabbitmq::BrokerURL parsed;
  if (parsed.Parse(url)) return "";
  // RedactURL finds the password only where the URL has the usual shape; a
  // broken one shows nothing before its last '@'.
  std::string shown = rabbitmq::RedactURL(url);
  if (shown == url && url.find('@') != std::string::npos) {
    shown = "xxxxx" + url.substr(url.rfind('@'));
  }
  return "'RabbitMQ.Url' " + log::JSONString(shown) +
         " is not an AMQP URL (amqp://user:password@host:port/vhost)";
}

std::string typeList() {
  std::string out;
  for (std::string_view t : db::kTypes) {
    if (!out.empty()) out += ", ";
    out += t;
  }
  return out;
}

}  // namespace

std::vector<Problem> Validate(const Config& cfg) {
  std::vector<Problem> out;
  // Read leniently or refused by the part that uses it: see Enforced.
  auto checkOnly = [&out](std::string key, std::string text) {
    out.push_back({std::move(key), std::move(text), Enforced::kCheckOnly});
  };

  // Refused by the listeners, which end the node ("server run failed").
  if (std::string p = addrProblem(cfg.App.Addr); !p.empty()) checkOnly("App.Addr", std::move(p));
  // Only the snapshot writes fail ("write snapshot failed"), and a start
  // while the database is down finds no snapshot.
  if (!cfg.App.SnapshotPath.empty()) {
    const std::string dir = sys::FolderOf(cfg.App.SnapshotPath);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      checkOnly("App.SnapshotPath", "'App.SnapshotPath' " + log::JSONString(cfg.App.SnapshotPath) +
                                        ": the folder " + log::JSONString(dir) + " does not exist");
    }
  }
  // Nothing else would say it: the node would load from the database at
  // every start, as if the key were off.
  if (cfg.App.StartFromSnapshot && cfg.App.SnapshotPath.empty()) {
    out.push_back({"App.StartFromSnapshot",
                   "'App.StartFromSnapshot' needs 'App.SnapshotPath': there is no snapshot to "
                   "start from",
                   Enforced::kAtStart});
  }
  // Read as info at start ("parse log level failed"); a reload refuses it.
  log::Level level;
  if (!log::ParseLevel(cfg.Log.Level, &level)) {
    checkOnly("Log.Level", "'Log.Level' " + log::JSONString(cfg.Log.Level) +
                               " names no level (debug, info, warn, error, dpanic, panic, fatal)");
  }

  // Refused when the database is opened, with the database's own texts.
  if (std::ranges::find(db::kTypes, cfg.DB.DBType) == db::kTypes.end()) {
    checkOnly("DB.DBType",
              "'DB.DBType' " + log::JSONString(cfg.DB.DBType) + " is not one of " + typeList());
  }
  if (cfg.DB.DBType == "sqlite" && cfg.DB.DBName.empty()) {
    checkOnly("DB.DBName", "'DB.DBName' is empty: SQLite needs the database file");
  }
  if (cfg.DB.DBType != "sqlite") {
    if (auto hosts = db::ParseHosts(cfg.DB.Host, cfg.DB.Port); !hosts.ok()) {
      checkOnly("DB.Host", hosts.error().text());
    }
  }
  if (cfg.DB.DBType != "sqlite" && (cfg.DB.Port < 0 || cfg.DB.Port > 65535)) {
    checkOnly("DB.Port", "'DB.Port' " + std::to_string(cfg.DB.Port) + " is out of range");
  }
  // Read as warn at start; a reload refuses it.
  if (!oneOf(text::ToLowerASCII(cfg.DB.LogLevel), {"", "silent", "error", "warn", "info"})) {
    checkOnly("DB.LogLevel", "'DB.LogLevel' " + log::JSONString(cfg.DB.LogLevel) +
                                 " names no level (silent, error, warn, info)");
  }

  // Refused by the broker when the queue is declared and bound.
  if (std::string p = urlProblem(cfg.RabbitMQ.Url); !p.empty()) {
    checkOnly("RabbitMQ.Url", std::move(p));
  }
  if (cfg.RabbitMQ.ExchangeName.empty()) {
    checkOnly("RabbitMQ.ExchangeName",
              "'RabbitMQ.ExchangeName' is empty: the queue must be bound to the events exchange");
  }
  if (!oneOf(cfg.RabbitMQ.ExchangeType, {"fanout", "direct", "topic", "headers"})) {
    checkOnly("RabbitMQ.ExchangeType", "'RabbitMQ.ExchangeType' " +
                                           log::JSONString(cfg.RabbitMQ.ExchangeType) +
                                           " is not one of fanout, direct, topic, headers");
  }

  // Every post fails, and is logged.
  const std::string_view report = SplitCollector(cfg.Report.Host).host;
  if (report.find('/') != std::string_view::npos ||
      report.find_first_of(" \t") != std::string_view::npos) {
    checkOnly("Report.Host", "'Report.Host' " + log::JSONString(cfg.Report.Host) +
                                 " is not host[:port]: the node posts to http://<host>/logs");
  }
  // Nothing else would stop it: the refresher could not tick and the node
  // would never rebuild.
  if (cfg.ReCacheInterval < 0) {
    out.push_back(
        {"ReCacheInterval",
         "'ReCacheInterval' must not be negative, got " + std::to_string(cfg.ReCacheInterval),
         Enforced::kAtStart});
  }
  return out;
}

}  // namespace vantor::config
