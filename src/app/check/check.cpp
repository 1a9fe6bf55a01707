#include "app/check/check.h"

#include <amqp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/engine/xdp/xdp.h"
#include "app/server/cache/loader.h"
#include "app/server/dao/dao.h"
#include "app/server/database/database.h"
#include "app/server/dnssec/keys.h"
#include "app/server/event/rabbitmq/consumer.h"
#include "common/rabbitmq/rabbitmq.h"
#include "common/rabbitmq/socket.h"
#include "library/log/log.h"
#include "library/sys/sys.h"

namespace vantor::check {
namespace {

// Secrets shorter than this are not searched for in the report: masking every
// "ab" would garble it, and the texts are built without them anyway.
constexpr size_t kMinMaskedSecret = 4;

std::string quoted(std::string_view s) {
  std::string out;
  log::AppendJSONString(out, s);
  return out;
}

// Whether the AMQP client can parse `url`; `password` receives the URL's
// password.
bool parseAMQPURL(const std::string& url, std::string* password) {
  rabbitmq::BrokerURL parsed;
  if (!parsed.Parse(url)) return false;
  *password = parsed.info().password != nullptr ? parsed.info().password : "";
  return true;
}

// The section of a key ("DB" of "DB.Port").
std::string_view sectionOf(std::string_view key) { return key.substr(0, key.find('.')); }

// The stage a bad value of `key` keeps from running: the database cannot be
// opened without its type, file, hosts and port (its statement log the check
// sets itself), nor the broker reached without its URL.
Blocks valueBlocks(std::string_view key) {
  if (key == "DB.DBType" || key == "DB.DBName" || key == "DB.Host" || key == "DB.Port") {
    return Blocks::kDatabase;
  }
  if (key == "RabbitMQ.Url") return Blocks::kBroker;
  return Blocks::kNothing;
}

// ---- the report --------------------------------------------------------------

class reporter {
 public:
  reporter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  // Texts never to write, such as the database password. Problem texts
  // carry values and the clients' errors, so they are searched for them;
  // the other lines are built from redacted texts only.
  void Mask(std::string secret) {
    if (secret.size() >= kMinMaskedSecret) secrets_.push_back(std::move(secret));
  }
  void Problem(std::string_view stage, std::string_view text) {
    ++problems_;
    line(std::string(stage) + ": " + mask(text));
  }
  void Info(std::string_view text) { line(std::string(text)); }
  // "note: <text>": not a problem; masked like one, as it may carry a
  // client's error.
  void Note(std::string_view text) { line("note: " + mask(text)); }

  int Finish() {
    if (problems_ == 0) {
      line("check ok: " + path_);
      return 0;
    }
    line("check failed: " + std::to_string(problems_) +
         (problems_ == 1 ? " problem" : " problems") + " in " + path_);
    return 1;
  }

 private:
  std::string mask(std::string_view text) const {
    std::string masked(text);
    for (const std::string& s : secrets_) {
      for (size_t at = masked.find(s); at != std::string::npos; at = masked.find(s, at)) {
        masked.replace(at, s.size(), "xxxxx");
      }
    }
    return masked;
  }
  void line(std::string text) {
    text += '\n';
    (void)sys::WriteAll(fd_, text);
  }

  int fd_;
  std::string path_;
  std::vector<std::string> secrets_;
  int problems_ = 0;
};

// ---- the database --------------------------------------------------------------

struct RowCounts {
  uint64_t origin = 0;    // origin rows the node serves
  uint64_t sites = 0;     // distinct sites of those rows
  uint64_t link = 0;      // link rows
  uint64_t disabled = 0;  // live disabled sites
  // Rows the node would leave out, each once, in the order met.
  std::vector<dao::BadRow> bad;
};

// Reads every row the loaders would load, a page at a time and with the same
// queries and readers, and counts them. A row the node could not read is
// collected in `bad` as the node would skip it.
Result<RowCounts> countRows(const std::shared_ptr<db::DB>& db) {
  RowCounts c;
  // A bad site is met once per page that holds rows of it.
  std::set<std::tuple<dao::BadTable, std::string, std::string_view>> seen;
  auto collect = [&c, &seen](const dao::BadRow& row) {
    if (seen.emplace(row.table, row.id, row.column).second) c.bad.push_back(row);
  };
  std::unordered_set<int64_t> sites;
  auto origin = dao::NewOriginDao(db, collect);
  for (snowflake::SFID last = 0;;) {
    dao::PageInfo page;
    auto rows = origin->List(cache::originPage(last), &page);
    if (!rows.ok()) return Error::Wrap("get origin records failed: ", rows.error());
    for (const model::DNSRecordOrigin& row : *rows) {
      if (!cache::servedOrigin(row)) continue;
      ++c.origin;
      sites.insert(row.SiteID.Int64());
    }
    if (!dao::NextPage(page, &last)) break;
  }
  c.sites = sites.size();
  auto link = dao::NewLinkDao(db, collect);
  for (snowflake::SFID last = 0;;) {
    dao::PageInfo page;
    auto rows = link->List(cache::linkPage(last), &page);
    if (!rows.ok()) return Error::Wrap("get link records failed: ", rows.error());
    c.link += rows->size();
    if (!dao::NextPage(page, &last)) break;
  }
  auto site = dao::NewSiteDao(db, collect);
  for (snowflake::SFID last = 0;;) {
    dao::PageInfo page;
    auto rows = site->DisableList(last, cache::kPageSize, &page);
    if (!rows.ok()) return Error::Wrap("get disable site records failed: ", rows.error());
    c.disabled += rows->size();
    if (!dao::NextPage(page, &last)) break;
  }
  return c;
}

// With several hosts in DB.Host, opens each one alone as the node would and
// reports it: "database host ok: db1:3306" or a problem naming it. Returns
// the DB.Host the rows are then read from: the first host that answered, as
// the node's connections would (nullopt when none did), or DB.Host as it is
// when it names one host.
std::optional<std::string> checkHosts(const config::Database& conf, reporter& out) {
  if (conf.DBType == "sqlite") return conf.Host;
  auto hosts = db::ParseHosts(conf.Host, conf.Port);
  if (!hosts.ok() || hosts->size() < 2) return conf.Host;
  std::optional<std::string> first;
  for (const db::Host& h : *hosts) {
    config::Database one = conf;
    one.Host = db::HostLabel(h);
    auto db = database::New(one);
    if (!db.ok()) {
      out.Problem("database", "host " + one.Host + ": " + db.error().text());
      continue;
    }
    if (!first) first = one.Host;
    out.Info("database host ok: " + one.Host);
  }
  return first;
}

void checkDatabase(const config::Config& cfg, reporter& out) {
  if (cfg.DB.DBType == "sqlite") {
    struct stat st {};
    if (::stat(cfg.DB.DBName.c_str(), &st) != 0) {
      out.Problem("database", "open " + quoted(cfg.DB.DBName) + ": " + std::strerror(errno) +
                                  " (the node would create an empty database there)");
      return;
    }
  }
  // The check's own statements are not logged: the report is the output.
  config::Config quiet = cfg;
  quiet.DB.LogLevel = "silent";
  std::optional<std::string> host = checkHosts(quiet.DB, out);
  if (!host) {
    out.Info("database skipped: no host of DB.Host answered");
    return;
  }
  quiet.DB.Host = *host;
  auto db = database::New(quiet.DB);
  if (!db.ok()) {
    out.Problem("database", db.error().text());
    return;
  }
  auto counts = countRows(*db);
  if (!counts.ok()) {
    out.Problem("database", counts.error().text());
    return;
  }
  for (const dao::BadRow& b : counts->bad) {
    out.Problem("database", "bad row: table=" + std::string(dao::BadTableName(b.table)) +
                                " id=" + b.id + " column=" + std::string(b.column) +
                                " reason=" + std::string(dao::BadReasonName(b.reason)) +
                                " (the node skips this row)");
  }
  const std::string tally =
      "type=" + cfg.DB.DBType + " origin_records=" + std::to_string(counts->origin) +
      " sites=" + std::to_string(counts->sites) + " link_records=" + std::to_string(counts->link) +
      " disabled_sites=" + std::to_string(counts->disabled);
  if (counts->bad.empty()) {
    out.Info("database ok: " + tally);
  } else {
    out.Info("database read: " + tally + " bad_rows=" + std::to_string(counts->bad.size()));
  }
  // Missing indexes slow change events down but lose nothing: notes.
  auto missing = dao::MissingFoldIndexes(**db);
  if (!missing.ok()) {
    out.Note(missing.error().text() + " (the node only warns about missing indexes)");
    return;
  }
  for (const dao::FoldIndex& f : *missing) {
    out.Note("change events scan " + std::string(f.table) + ": it has no index on " +
             std::string(f.expressions) + "; add one with " + std::string(f.create));
  }
}

// ---- the broker ------------------------------------------------------------------

// Connects as the node does (same client, same settings) and closes again:
// nothing is declared, bound or consumed.
void checkBroker(const config::Config& cfg, reporter& out) {
  const std::string where = rabbitmq::RedactURL(cfg.RabbitMQ.Url);
  auto consumer = event::rabbitmq::NewRabbitConsumer(cfg.RabbitMQ);
  if (!consumer.ok()) {
    out.Problem("broker", where + ": " + consumer.error().text());
    return;
  }
  (*consumer)->Close();
  out.Info("broker ok: connected to " + where);
}

// The DNSSEC keys as the node reads them at start, each made to sign and
// its signature checked.
void checkKeys(const config::Config& cfg, reporter& out) {
  if (cfg.DNSSEC.KeyFiles.empty()) {
    out.Info("dnssec off: DNSSEC.KeyFiles is empty");
    return;
  }
  Result<std::shared_ptr<const dnssec::KeySet>> keys = dnssec::LoadKeySet(cfg.DNSSEC.KeyFiles);
  if (!keys.ok()) {
    out.Problem("dnssec", keys.error().text());
    return;
  }
  static constexpr std::string_view kProbe = "vantor -check signing probe";
  const std::span<const uint8_t> probe(reinterpret_cast<const uint8_t*>(kProbe.data()),
                                       kProbe.size());
  for (const dnssec::SigningKey& k : (*keys)->Keys()) {
    const std::string what = k.Path + " (" + std::string(config::KeyRoleName(k.Role)) + ", " +
                             std::string(dnssec::AlgorithmName(k.Key->algorithm())) + ", tag " +
                             std::to_string(k.Tag) + ")";
    std::string sig;
    if (Error err = k.Key->Sign(probe, sig);
        err || !k.Key->Verify(probe, {reinterpret_cast<const uint8_t*>(sig.data()), sig.size()})) {
      out.Problem("dnssec", what + ": the key does not sign" + (err ? ": " + err.text() : ""));
      continue;
    }
    out.Info("dnssec key ok: " + what);
  }
}

// The AF_XDP listener's interface and queues, and the capabilities of this
// process (the node's own may differ: its unit grants them).
void checkXDP(const config::Config& cfg, reporter& out) {
  const std::string& iface = cfg.App.XDPInterface;
  if (iface.empty()) return;
  if (!engine::xdp::Supported()) {
    out.Problem("xdp", engine::xdp::kNoSupport);
    return;
  }
  Result<int> have = engine::xdp::InterfaceQueues(iface);
  Result<int> serve =
      have.ok() ? engine::xdp::QueuesToServe(cfg.App.XDPQueues, *have) : Result<int>(have.error());
  if (!serve.ok()) {
    out.Problem("xdp", serve.error().text());
  } else {
    out.Info("xdp interface ok: " + iface + ", " + std::to_string(*serve) + " of " +
             std::to_string(*have) + " receive queues served");
  }
  if (Error err = engine::xdp::CheckCapabilities()) {
    out.Problem("xdp", err.text() + " (of this process)");
  } else {
    out.Info("xdp capabilities ok: CAP_NET_ADMIN, CAP_BPF, CAP_NET_RAW, CAP_IPC_LOCK");
  }
}

}  // namespace

int PrintDS(std::string_view path, std::string_view domain, int fd) {
  auto fail = [](const std::string& text) {
    (void)sys::WriteAll(STDERR_FILENO, text + "\n");
    return 1;
  };
  auto text = config::ReadConfigFile(path);
  if (!text.ok()) return fail(text.error().text());
  auto cfg = config::Unmarshal(*text);
  if (!cfg.ok()) return fail(cfg.error().text());
  if (cfg->DNSSEC.KeyFiles.empty()) return fail("DNSSEC.KeyFiles is empty: the node signs nothing");
  auto keys = dnssec::LoadKeySet(cfg->DNSSEC.KeyFiles);
  if (!keys.ok()) return fail(keys.error().text());
  auto lines = dnssec::DSLines(**keys, domain);
  if (!lines.ok()) return fail(lines.error().text());
  std::string outText;
  for (const std::string& l : *lines) outText += l + "\n";
  return sys::WriteAll(fd, outText) == 0 ? 0 : 1;
}

Result<std::vector<Problem>> CheckConfig(std::string_view text, config::Config& cfg,
                                         std::vector<std::string>& notes) {
  std::vector<config::KeyError> keyErrors;
  auto read = config::Unmarshal(text, keyErrors);
  if (!read.ok()) return read.error();
  cfg = std::move(*read);

  std::vector<Problem> out;
  for (const config::KeyError& k : keyErrors) {
    const std::string_view section = sectionOf(k.Key);
    Blocks blocks = Blocks::kNothing;
    if (section == "DB") blocks = Blocks::kDatabase;
    if (k.Key == "RabbitMQ" || k.Key == "RabbitMQ.Url") blocks = Blocks::kBroker;
    out.push_back({k.Err.text(), blocks});
  }
  auto failed = [&](std::string_view key) {
    for (const config::KeyError& k : keyErrors) {
      if (k.Key == key || k.Key == sectionOf(key)) return true;
    }
    return false;
  };
  auto add = [&](std::string text, Blocks blocks = Blocks::kNothing) {
    out.push_back({std::move(text), blocks});
  };

  // A value that could not be converted has its problem above already.
  for (config::Problem& p : config::Validate(cfg)) {
    if (!failed(p.Key)) add(std::move(p.Text), valueBlocks(p.Key));
  }
  if (!failed("RabbitMQ.QueueName")) {
    auto plan = config::planQueueNameRewrite(text, cfg.RabbitMQ.QueueName);
    if (!plan.ok()) {
      const Error cause = plan.error().Unwrap();
      add("'RabbitMQ.QueueName' cannot be completed in the file: " +
          (cause ? cause : plan.error()).text());
    } else if (*plan == config::QueueNameRewrite::kNotRecorded) {
      add("'RabbitMQ.QueueName' " + quoted(cfg.RabbitMQ.QueueName) +
          " is completed at every start, because the file has no key RabbitMQ.QueueName "
          "(in any letter case) to record it in: the node would take a new queue each time");
    } else if (*plan == config::QueueNameRewrite::kRecorded) {
      notes.push_back("RabbitMQ.QueueName " + quoted(cfg.RabbitMQ.QueueName) +
                      " is completed at the first start and written into this file, which the "
                      "node's user must then be able to replace");
    }
  }
  return out;
}

int Run(std::string_view path, int fd) {
  // A peer that closes its end costs a failed write, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  reporter out(fd, std::string(path));

  auto text = config::ReadConfigFile(path);
  config::Config cfg;
  std::vector<std::string> notes;
  Result<std::vector<Problem>> problems =
      text.ok() ? CheckConfig(*text, cfg, notes) : Result<std::vector<Problem>>(text.error());
  if (!problems.ok()) {
    // "read config failed" + the cause: the cause says it all.
    const Error cause = problems.error().Unwrap();
    out.Problem("config", cause ? cause.text() : problems.error().text());
    out.Info("database skipped: the configuration cannot be read");
    out.Info("broker skipped: the configuration cannot be read");
    return out.Finish();
  }

  out.Mask(cfg.DB.Password);
  std::string amqpPassword;
  if (parseAMQPURL(cfg.RabbitMQ.Url, &amqpPassword)) out.Mask(amqpPassword);

  bool databaseBlocked = false;
  bool brokerBlocked = false;
  for (const Problem& p : *problems) {
    out.Problem("config", p.text);
    databaseBlocked = databaseBlocked || p.blocks == Blocks::kDatabase;
    brokerBlocked = brokerBlocked || p.blocks == Blocks::kBroker;
  }
  for (const std::string& n : notes) out.Note(n);

  if (databaseBlocked) {
    out.Info("database skipped: fix the DB settings above first");
  } else {
    checkDatabase(cfg, out);
  }
  if (brokerBlocked) {
    out.Info("broker skipped: fix RabbitMQ.Url first");
  } else {
    checkBroker(cfg, out);
  }
  checkKeys(cfg, out);
  checkXDP(cfg, out);
  return out.Finish();
}

}  // namespace vantor::check
