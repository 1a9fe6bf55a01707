// The back-end layer under the pool: one open connection of one SQL library
// (SQLite, libpq, MariaDB client) behind a small interface.
//
// Thread-safety: a Conn is used by one thread at a time (the pool guarantees
// it); a Connector may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/db/db.h"
#include "common/db/hosts.h"
#include "library/error/error.h"

namespace vantor::db {

class Conn {
 public:
  virtual ~Conn() = default;
  // A round trip to the server (SQLite: the file is open).
  virtual Error Ping() = 0;
  // Prepares `sql` (once per connection and text), binds `args`, runs it and
  // hands each row to `onRow`; *rows receives the number of rows handed over.
  virtual Error Query(std::string_view sql, std::span<const Arg> args, const RowFunc& onRow,
                      int64_t* rows) = 0;
  // True when the connection can no longer be used and must be closed.
  virtual bool Broken() const = 0;
  // True when the last Query failed because it ran past the timeout (it must
  // not be run again).
  virtual bool TimedOut() const = 0;
};

// A new connection and the host it reached (its index in DB.Host; 0 for
// SQLite).
struct Opened {
  std::unique_ptr<Conn> conn;
  size_t host = 0;
};

class Connector {
 public:
  virtual ~Connector() = default;
  // Opens a new connection and checks it answers (a first ping). A server
  // back end tries its hosts in order from host `first`, wrapping around,
  // each at most once, and tells its HostSet how each attempt went.
  virtual Result<Opened> Open(size_t first) = 0;
};

// "statement timeout after <n>s: " followed by the cause's text.
Error StatementTimeout(std::chrono::seconds timeout, const Error& cause);

// `timeout` bounds each statement (and SQLite's wait for a lock).
std::unique_ptr<Connector> NewSQLiteConnector(std::string path, std::chrono::seconds timeout);
// `conninfos[k]` lists every host of `hosts` from host k on (PostgresConnInfo
// of the hosts in that order): libpq tries them in turn and keeps the first
// that answers, so a connection that fails on every host has libpq's text
// naming each one. The server ends statements after the conninfo's
// statement_timeout; the client gives up on an unanswered one shortly after
// `timeout`.
std::unique_ptr<Connector> NewPostgresConnector(std::vector<std::string> conninfos,
                                                std::shared_ptr<HostSet> hosts,
                                                std::chrono::seconds timeout);
// TLS of a MySQL connection.
enum class MySQLTLS : uint8_t {
  kOff,         // plain, as the client library does by default
  kRequire,     // encrypted; the certificate is checked against caFile when set
  kVerifyCA,    // the certificate chains to a trusted CA
  kVerifyFull,  // and names the host connected to
};
// DB.SSLMode for MySQL: "" and "disable", "require", "verify-ca",
// "verify-full" (any letter case); anything else is an error naming the key.
Result<MySQLTLS> ParseMySQLSSLMode(std::string_view mode);

// Everything of a MySQL connection but its host, which comes from the
// connector's HostSet.
struct MySQLParams {
  std::string user;
  std::string password;
  std::string dbname;
  std::chrono::seconds timeout{kDefaultTimeoutSeconds};  // read and write timeout
  MySQLTLS tls = MySQLTLS::kOff;
  std::string caFile;  // trusted CAs; empty: the system's trust store
};
// Tries the hosts one after the other, each with the connect timeout. With
// several hosts a connection that fails on every one is "no database host
// answered: " followed by each host's label and error, "; " between them;
// with one host the error is that host's own.
std::unique_ptr<Connector> NewMySQLConnector(MySQLParams params, std::shared_ptr<HostSet> hosts);

// The PostgreSQL keyword connection string: "host=%s port=%d  user=%s dbname=%s
// sslmode=%s  password=%s" for `hosts` (cfg.Host and cfg.Port are not read;
// several hosts give libpq's own lists, "host=a,b port=5432,5433
// target_session_attrs=any", tried in order) with the time zone fixed to
// Asia/Shanghai (passed as a server option, the form libpq accepts), and
// sslrootcert=<CaFile> when CaFile is set. Values that libpq would misread
// (empty, or with spaces, quotes or backslashes) are single-quoted; an empty
// sslmode is left out so libpq's default applies. Connecting gives up after
// kConnectTimeoutSeconds (on each host), TCP keepalives find a vanished peer,
// and the session's statement_timeout is the configured timeout.
std::string PostgresConnInfo(const DBConfig& cfg, std::span<const Host> hosts);

}  // namespace vantor::db
