#include "common/db/db.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <deque>

#include "common/db/backend.h"
#include "library/clock/clock.h"
#include "library/log/log.h"
#include "library/sync/mutex.h"

namespace vantor::db {
namespace {

using Clock = std::chrono::steady_clock;

// Levels of the statement log.
enum class SQLLogLevel : uint8_t { kSilent, kError, kWarn, kInfo };

constexpr auto kSlowThreshold = std::chrono::milliseconds(200);

SQLLogLevel parseSQLLogLevel(std::string_view text, bool notPrintSql) {
  if (notPrintSql) return SQLLogLevel::kSilent;
  std::string level;
  for (char c : text) level += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (level == "silent") return SQLLogLevel::kSilent;
  if (level == "error") return SQLLogLevel::kError;
  if (level == "info") return SQLLogLevel::kInfo;
  return SQLLogLevel::kWarn;
}

// One statement-log line on standard output, written at once:
//   2026/12/16 07:18:19 [info] [1.234ms] [rows:3] SELECT ...
// Bound values are not printed; the statement text carries only placeholders.
void logStatement(std::string_view tag, std::string_view detail, Clock::duration took, int64_t rows,
                  std::string_view sql) {
  std::string line;
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  fmt::format_to(std::back_inserter(line), "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} [{}] ",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 tag);
  if (!detail.empty()) {
    line += detail;
    line += ' ';
  }
  double ms = std::chrono::duration<double, std::milli>(took).count();
  fmt::format_to(std::back_inserter(line), "[{:.3f}ms] [rows:{}] ", ms, rows);
  line += sql;
  line += '\n';
  // Through the process log's buffer, so a slow reader of standard output
  // never holds up a query.
  log::Text(line);
}

}  // namespace

class DB::Impl {
 public:
  Impl(Dialect dialect, std::shared_ptr<HostSet> hosts, std::unique_ptr<Connector> connector,
       SQLLogLevel level, bool notPrintSql, std::chrono::seconds timeout, clock::Clock& clock)
      : dialect_(dialect),
        hosts_(std::move(hosts)),
        connector_(std::move(connector)),
        notPrintSql_(notPrintSql),
        logLevel_(level),
        timeout_(timeout),
        clock_(clock) {}

  ~Impl() {
    MutexLock lock(mu_);
    idle_.clear();
  }

  Dialect dialect() const { return dialect_; }

  void SetLimits(int64_t maxIdle, int64_t maxOpen, int64_t lifetimeSeconds) {
    std::deque<Pooled> closing;
    {
      MutexLock lock(mu_);
      maxOpen_ = maxOpen > 0 ? maxOpen : 0;
      maxIdle_ = maxIdle > 0 ? maxIdle : 0;
      if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
      lifetime_ = lifetimeSeconds > 0 ? std::chrono::seconds(lifetimeSeconds) : Clock::duration(0);
      while (static_cast<int64_t>(idle_.size()) > maxIdle_) {
        closing.push_back(std::move(idle_.front()));
        idle_.pop_front();
        --open_;
      }
    }
    cv_.notify_all();
  }

  Error Query(std::string_view sql, std::span<const Arg> args, const RowFunc& onRow) {
    auto start = clock_.Now();
    int64_t rows = 0;
    Error err;
    for (int attempt = 0;; ++attempt) {
      auto lease = get(attempt > 0);
      if (!lease.ok()) {
        err = lease.error();
        break;
      }
      err = lease->conn->Query(sql, args, onRow, &rows);
      // A pooled connection the server has dropped since its last use (a
      // restart, a fail-over, an idle timeout) fails before any row arrives;
      // the statement runs once more on a new connection instead of failing
      // the caller. Only reads go through here, so running it again is safe.
      // A statement that ran out of time is not repeated: the caller's own
      // error path decides.
      bool retry = err && rows == 0 && lease->reused && lease->conn->Broken() &&
                   !lease->conn->TimedOut() && attempt == 0;
      put(std::move(*lease));
      if (!retry) break;
    }
    logQuery(sql, err, clock_.Now() - start, rows);
    return err;
  }

  Error Ping() {
    auto lease = get();
    if (!lease.ok()) return lease.error();
    Error err = lease->conn->Ping();
    put(std::move(*lease));
    return err;
  }

  void SetLogLevel(std::string_view level) {
    logLevel_.store(parseSQLLogLevel(level, notPrintSql_), std::memory_order_relaxed);
  }

  PoolStats Stats() const {
    MutexLock lock(mu_);
    return PoolStats{static_cast<int>(open_), static_cast<int>(idle_.size())};
  }

  HostSet& hosts() { return *hosts_; }
  const HostSet& hosts() const { return *hosts_; }

 private:
  struct Pooled {
    std::unique_ptr<Conn> conn;
    Clock::time_point created;
    bool reused = false;  // taken from the idle list rather than opened for this query
    size_t host = 0;      // index in DB.Host
  };

  bool expired(const Pooled& p, Clock::time_point now) const REQUIRES(mu_) {
    return lifetime_ > Clock::duration(0) && now - p.created >= lifetime_;
  }

  // A connection for one query: an idle one that is not too old and is on the
  // current host, or a new one while the open limit allows; otherwise waits
  // for one to come back. With `fresh`, a pooled connection was just found
  // dropped by the server: the idle ones date from the same time and are
  // closed, and a new one is opened.
  // The wait for a connection to come back ends after the timeout, on the
  // clock.
  Result<Pooled> get(bool fresh = false) {
    std::deque<Pooled> closing;  // closed after the lock is released
    MutexLock lock(mu_);
    const auto deadline = clock_.Now() + timeout_;
    const auto available = [this]() REQUIRES(mu_) {
      return !idle_.empty() || maxOpen_ <= 0 || open_ < maxOpen_;
    };
    for (;;) {
      auto now = clock_.Now();
      while (!idle_.empty()) {
        Pooled p = std::move(idle_.back());
        idle_.pop_back();
        if (!fresh && !expired(p, now) && hosts_->Current(p.host)) {
          p.reused = true;
          return p;
        }
        closing.push_back(std::move(p));
        --open_;
      }
      if (maxOpen_ <= 0 || open_ < maxOpen_) break;
      if (!clock_.WaitUntil(cv_, mu_, deadline, available)) {
        return Error::New(
            fmt::format("waiting for a database connection: timeout after {}s", timeout_.count()));
      }
    }
    ++open_;
    lock.unlock();
    closing.clear();
    const HostSet::Turn turn = hosts_->Next();
    auto conn = connector_->Open(turn.first);
    if (!conn.ok()) {
      lock.lock();
      --open_;
      lock.unlock();
      cv_.notify_one();
      return conn.error();
    }
    hosts_->Opened(conn->host, turn);
    return Pooled{std::move(conn->conn), clock_.Now(), false, conn->host};
  }

  // A connection back from a query. One that broke makes the next connection
  // start at the host after its own; one on a host that is no longer the
  // current one is closed, so the pool moves to that host.
  void put(Pooled p) {
    const bool broken = p.conn->Broken();
    if (broken) hosts_->Broke(p.host);
    {
      MutexLock lock(mu_);
      if (!broken && !expired(p, clock_.Now()) && hosts_->Current(p.host) &&
          static_cast<int64_t>(idle_.size()) < maxIdle_) {
        idle_.push_back(std::move(p));
        p.conn = nullptr;
      } else {
        --open_;
      }
    }
    cv_.notify_one();
    // A connection that is not kept is closed here, outside the lock.
  }

  void logQuery(std::string_view sql, const Error& err, Clock::duration took, int64_t rows) {
    const SQLLogLevel level = logLevel_.load(std::memory_order_relaxed);
    if (level == SQLLogLevel::kSilent) return;
    if (err) {
      if (level >= SQLLogLevel::kError) logStatement("error", err.text(), took, rows, sql);
    } else if (took > kSlowThreshold) {
      if (level >= SQLLogLevel::kWarn) {
        logStatement("warn", "SLOW SQL >= 200ms", took, rows, sql);
      }
    } else if (level >= SQLLogLevel::kInfo) {
      logStatement("info", "", took, rows, sql);
    }
  }

  const Dialect dialect_;
  const std::shared_ptr<HostSet> hosts_;  // also held by the connector
  const std::unique_ptr<Connector> connector_;
  const bool notPrintSql_;
  std::atomic<SQLLogLevel> logLevel_;
  const std::chrono::seconds timeout_;
  clock::Clock& clock_;

  mutable Mutex mu_;
  CondVar cv_;
  std::deque<Pooled> idle_ GUARDED_BY(mu_);
  int64_t open_ GUARDED_BY(mu_) = 0;
  int64_t maxOpen_ GUARDED_BY(mu_) = 0;
  int64_t maxIdle_ GUARDED_BY(mu_) = 2;  // until SetLimits runs, keep the first connection
  Clock::duration lifetime_ GUARDED_BY(mu_){0};
};

DB::DB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DB::~DB() = default;

Dialect DB::dialect() const { return impl_->dialect(); }

std::string DB::Quote(std::string_view ident) const {
  char q = dialect() == Dialect::kMySQL ? '`' : '"';
  std::string out;
  out.reserve(ident.size() + 4);
  size_t start = 0;
  for (;;) {
    size_t dot = ident.find('.', start);
    std::string_view part = ident.substr(start, dot == std::string_view::npos ? dot : dot - start);
    out += q;
    for (char c : part) {
      if (c == q) out += q;
      out += c;
    }
    out += q;
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

std::string DB::Placeholder(int n) const {
  return dialect() == Dialect::kPostgres ? "$" + std::to_string(n) : "?";
}

Error DB::Query(std::string_view sql, std::span<const Arg> args, const RowFunc& onRow) {
  Error err = impl_->Query(sql, args, onRow);
  if (err) queryErrors_.fetch_add(1, std::memory_order_relaxed);
  return err;
}

Error DB::Ping() {
  Error err = impl_->Ping();
  if (err) pingErrors_.fetch_add(1, std::memory_order_relaxed);
  return err;
}

PoolStats DB::Stats() const { return impl_->Stats(); }

void DB::SetLogLevel(std::string_view level) { impl_->SetLogLevel(level); }

void DB::PreferFirstHost() { impl_->hosts().PreferFirst(); }

std::vector<HostState> DB::HostStates() const { return impl_->hosts().States(); }

Error StatementTimeout(std::chrono::seconds timeout, const Error& cause) {
  return Error::Wrap(fmt::format("statement timeout after {}s: ", timeout.count()), cause);
}

Result<std::shared_ptr<DB>> NewDB(const DBConfig& cfg, clock::Clock& clock) {
  log::Plain("begin connect pgsql \n");
  SQLLogLevel level = parseSQLLogLevel(cfg.LogLevel, cfg.NotPrintSql);
  const std::chrono::seconds timeout(cfg.Timeout > 0 ? cfg.Timeout : kDefaultTimeoutSeconds);

  Dialect dialect;
  std::shared_ptr<HostSet> hosts;
  std::unique_ptr<Connector> connector;
  if (cfg.DbType == "postgres" || cfg.DbType == "mysql") {
    auto list = ParseHosts(cfg.Host, cfg.Port);
    if (!list.ok()) return list.error();
    hosts = std::make_shared<HostSet>(std::move(*list));
  } else {
    hosts = std::make_shared<HostSet>(std::vector<Host>{});  // SQLite ignores Host
  }
  if (cfg.DbType == "postgres") {
    dialect = Dialect::kPostgres;
    // One connection string per host to start from: the list turned round.
    std::vector<Host> order = hosts->hosts();
    std::vector<std::string> conninfos;
    for (size_t k = 0; k < order.size(); ++k) {
      conninfos.push_back(PostgresConnInfo(cfg, order));
      std::rotate(order.begin(), order.begin() + 1, order.end());
    }
    connector = NewPostgresConnector(std::move(conninfos), hosts, timeout);
  } else if (cfg.DbType == "mysql") {
    dialect = Dialect::kMySQL;
    auto tls = ParseMySQLSSLMode(cfg.SslMode);
    if (!tls.ok()) return tls.error();
    connector = NewMySQLConnector(
        MySQLParams{cfg.User, cfg.Password, cfg.DbName, timeout, *tls, cfg.CaFile}, hosts);
  } else if (cfg.DbType == "sqlite") {
    dialect = Dialect::kSQLite;
    connector = NewSQLiteConnector(cfg.DbName, timeout);
  } else {
    return Error::New("暂不支持该类型数据库");
  }

  auto db = std::make_shared<DB>(std::make_unique<DB::Impl>(
      dialect, std::move(hosts), std::move(connector), level, cfg.NotPrintSql, timeout, clock));
  if (cfg.Lazy) {
    db->impl_->SetLimits(cfg.MaxIdleConns, cfg.MaxOpenConns, cfg.ConnMaxLifetime);
    return db;
  }
  // Opening includes a first ping on a fresh connection.
  if (Error err = db->Ping()) return err;
  db->impl_->SetLimits(cfg.MaxIdleConns, cfg.MaxOpenConns, cfg.ConnMaxLifetime);
  if (Error err = db->Ping()) return err;
  return db;
}

}  // namespace vantor::db
