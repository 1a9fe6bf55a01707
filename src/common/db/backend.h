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

#include "common/db/db.h"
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

class Connector {
 public:
  virtual ~Connector() = default;
  // Opens a new connection and checks it answers (a first ping).
  virtual Result<std::unique_ptr<Conn>> Open() = 0;
};

// "statement timeout after <n>s: " followed by the cause's text.
Error StatementTimeout(std::chrono::seconds timeout, const Error& cause);

// `timeout` bounds each statement (and SQLite's wait for a lock).
std::unique_ptr<Connector> NewSQLiteConnector(std::string path, std::chrono::seconds timeout);
// The server ends statements after the conninfo's statement_timeout; the
// client gives up on an unanswered one shortly after `timeout`.
std::unique_ptr<Connector> NewPostgresConnector(std::string conninfo, std::chrono::seconds timeout);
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

struct MySQLParams {
  std::string host;
  unsigned port = 0;
  std::string user;
  std::string password;
  std::string dbname;
  std::chrono::seconds timeout{kDefaultTimeoutSeconds};  // read and write timeout
  MySQLTLS tls = MySQLTLS::kOff;
  std::string caFile;  // trusted CAs; empty: the system's trust store
};
std::unique_ptr<Connector> NewMySQLConnector(MySQLParams params);

// The PostgreSQL keyword connection string: "host=%s port=%d  user=%s dbname=%s
// sslmode=%s  password=%s" with the time zone fixed to Asia/Shanghai (passed as
// a server option, the form libpq accepts), and sslrootcert=<CaFile> when
// CaFile is set. Values that libpq would misread
// (empty, or with spaces, quotes or backslashes) are single-quoted; an empty
// sslmode is left out so libpq's default applies. Connecting gives up after
// kConnectTimeoutSeconds, TCP keepalives find a vanished peer, and the
// session's statement_timeout is the configured timeout.
std::string PostgresConnInfo(const DBConfig& cfg);

}  // namespace vantor::db
