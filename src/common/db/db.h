// The database handle: one connection pool over SQLite, PostgreSQL or
// MySQL/MariaDB, and the statement log.
//
// Statements are written with "?" placeholders for MySQL and SQLite and "$n"
// for PostgreSQL (`Placeholder` gives the right one); every value is bound,
// never spliced into the text. Identifiers are quoted with `Quote`.
//
// Thread-safety: a DB is shared by every task. `Query` may run from any
// number of threads at once; the pool hands each connection to one query at a
// time. Prepared statements are kept per connection and reused for the same
// statement text.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/db/hosts.h"
#include "common/db/value.h"
#include "library/clock/clock.h"
#include "library/error/error.h"

namespace vantor::db {

struct DBConfig {
  std::string DbType;  // one of kTypes ("mysql", "postgres", "sqlite"), compared exactly
  // The server, or several comma-separated (see hosts.h): tried in order,
  // the first that answers used. SQLite ignores it.
  std::string Host;
  int64_t Port = 0;  // the port of every Host entry that names none
  std::string User;
  std::string Password;
  std::string DbName;  // for SQLite the database file
  // TLS of the connection. PostgreSQL: libpq's sslmode, passed through.
  // MySQL: "disable" or empty (no TLS), "require" (TLS; the certificate is
  // checked only when CaFile is set), "verify-ca" (the chain), "verify-full"
  // (the chain and the host name).
  std::string SslMode;
  // PEM file of the CAs the server's certificate must chain to. PostgreSQL:
  // sslrootcert (empty: libpq's default). MySQL: empty means the system's
  // trust store.
  std::string CaFile;
  std::string LogLevel;         // statement log: silent, error, warn, info (any case); else warn
  int64_t MaxIdleConns = 0;     // 0 or less: no idle connection is kept
  int64_t MaxOpenConns = 0;     // 0 or less: no limit
  int64_t ConnMaxLifetime = 0;  // seconds; 0 or less: connections are not retired by age
  bool NotPrintSql = false;     // true: no statement log at all
  // Seconds one statement, or the wait for a pooled connection, may take
  // before it fails with "... timeout after <n>s"; 0 or less: 30.
  int64_t Timeout = 0;
  // true: open without connecting (no ping); the first statement connects.
  // For a node that can serve its snapshot while the server is down.
  bool Lazy = false;
};

// The DbType values NewDB opens, in the order they are listed to users.
inline constexpr std::array<std::string_view, 3> kTypes = {"mysql", "postgres", "sqlite"};

// Seconds a back end may take to connect.
inline constexpr int kConnectTimeoutSeconds = 5;
// The statement timeout when DBConfig::Timeout is 0 or less.
inline constexpr int64_t kDefaultTimeoutSeconds = 30;

enum class Dialect : uint8_t { kMySQL, kPostgres, kSQLite };

// A bound parameter value.
using Arg = std::variant<int64_t, std::string>;

// One result row; valid only during the callback that receives it.
class Row {
 public:
  virtual ~Row() = default;
  virtual int Size() const = 0;
  // Column `col` (0-based) as the driver delivered it.
  virtual SQLValue Get(int col) const = 0;
};

// Called for each result row in the order the database returns them; an error
// stops reading and is returned by Query.
using RowFunc = std::function<Error(const Row&)>;

// Counters of the pool, for tests and diagnostics.
struct PoolStats {
  int open = 0;  // connections open now (in use and idle)
  int idle = 0;  // open connections waiting in the pool
};

class DB {
 public:
  class Impl;
  explicit DB(std::unique_ptr<Impl> impl);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  Dialect dialect() const;
  // The identifier quoted for the dialect; a dotted "a.b" is quoted part by part.
  std::string Quote(std::string_view ident) const;
  // The placeholder of the n-th (1-based) parameter.
  std::string Placeholder(int n) const;

  // Runs one statement with its parameters bound and hands every row to
  // `onRow`. Returns the back end's error (or the callback's) on failure. A
  // statement that has not finished within the timeout fails with
  // "statement timeout after <n>s: ..." (and is not run again); waiting that
  // long for a pooled connection fails with
  // "waiting for a database connection: timeout after <n>s".
  // When a pooled connection turns out to have been dropped by the server
  // before any row arrived, the statement runs once more on a new connection.
  Error Query(std::string_view sql, std::span<const Arg> args, const RowFunc& onRow);

  // Checks the database answers, on a pooled connection.
  Error Ping();
  PoolStats Stats() const;
  // Changes the statement log's level (as DBConfig::LogLevel) for the
  // statements that end from now on; a handle opened with NotPrintSql stays
  // silent. Safe while statements run.
  void SetLogLevel(std::string_view level);
  // New connections start again from the first host of DB.Host, which they
  // leave only when it does not answer (the cache's refresher calls it before
  // each rebuild). Idle connections on another host are closed instead of
  // used again. Safe while statements run.
  void PreferFirstHost();
  // How the last connection attempt on each host went, for the hosts tried
  // so far (none for SQLite).
  std::vector<HostState> HostStates() const;
  // Failed statements (timeouts included) and failed pings so far.
  uint64_t QueryErrors() const { return queryErrors_.load(std::memory_order_relaxed); }
  uint64_t PingErrors() const { return pingErrors_.load(std::memory_order_relaxed); }

 private:
  friend Result<std::shared_ptr<DB>> NewDB(const DBConfig& cfg, clock::Clock& clock);
  std::unique_ptr<Impl> impl_;
  std::atomic<uint64_t> queryErrors_{0};
  std::atomic<uint64_t> pingErrors_{0};
};

// Opens the database described by `cfg`: writes "begin connect pgsql \n" to the
// plain standard-error logger, picks the back end by the exact DbType, opens
// and pings a first connection, sets the pool limits and pings once more.
// Connecting gives up after kConnectTimeoutSeconds.
// Errors: "暂不支持该类型数据库" for any other DbType; a Host list that
// ParseHosts refuses; an SslMode MySQL does not know; the back end's own text
// when the server is unreachable, the login fails or a ping fails (with
// several hosts, when no host answers: see NewMySQLConnector and
// NewPostgresConnector). TLS failures start "MySQL TLS: " or "PostgreSQL TLS: ";
// a certificate that does not verify says "server certificate failed to
// verify". A TLS mode never falls back to a plain connection.
// The pool's wait for a connection, connection ages and the statement times
// of the log run on `clock`, which must outlive the handle; the back ends'
// own time limits are real time.
Result<std::shared_ptr<DB>> NewDB(const DBConfig& cfg, clock::Clock& clock = clock::Real());

}  // namespace vantor::db
