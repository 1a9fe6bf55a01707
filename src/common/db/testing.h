// Test databases on the three back ends, for tests of anything that reads the
// node's tables.
//
// SQLite needs nothing; MariaDB and PostgreSQL are found through the
// environment (VANTOR_TEST_MYSQL_* / VANTOR_TEST_PG_*, set by
// scripts/services.sh). Each TestDB is a new database of its own with a unique
// name, dropped again when the TestDB goes away.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/db/db.h"

namespace vantor::db::testing {

// "sqlite", "mysql", "postgres": the DbType texts.
std::vector<std::string> Backends();

// False (with the reason) when the back end's server is not configured in the
// environment. RequireServices() is true when a missing server is a failure.
bool Available(std::string_view backend, std::string* why);
bool RequireServices();

class TestDB {
 public:
  ~TestDB();
  // A DBConfig that opens this database (statement log off).
  const DBConfig& config() const { return cfg_; }
  // A handle opened on it (made on first use, shared afterwards).
  std::shared_ptr<DB> handle();
  // Runs statements written with "?" placeholders (rewritten for PostgreSQL).
  Error Exec(std::string_view sql, std::vector<Arg> args = {});
  // Runs every ";"-terminated statement of a file.
  Error ExecFile(const std::string& path);

 private:
  friend Result<std::unique_ptr<TestDB>> NewTestDB(std::string_view, bool);
  DBConfig cfg_;
  DBConfig admin_;  // the database the test database was created from
  std::string dropSQL_;
  std::string file_;  // SQLite file
  std::shared_ptr<DB> db_;
};

// A new empty database on `backend`; with `withTables` the node's three tables
// are created from tests/testdata/<backend>.sql.
Result<std::unique_ptr<TestDB>> NewTestDB(std::string_view backend, bool withTables);

// The folder of the DDL files.
std::string TestdataDir();

// A MariaDB server of the test's own (mariadbd from the mariadb-server
// package, started with --no-defaults so no system option file applies) in a
// private folder, listening on 127.0.0.1 on a free port, optionally with TLS.
// It has a user "vantor" with a password and an empty database "vantor".
class PrivateMariaDB {
 public:
  struct TLSFiles {
    std::string CAFile, CertFile, KeyFile;  // PEM
  };
  // True when the server binaries are installed; `why` says what is missing.
  static bool Installed(std::string* why);

  explicit PrivateMariaDB(std::optional<TLSFiles> tls = std::nullopt);
  ~PrivateMariaDB();  // stops the server and removes the folder
  PrivateMariaDB(const PrivateMariaDB&) = delete;
  PrivateMariaDB& operator=(const PrivateMariaDB&) = delete;

  // Creates the data folder, starts the server and waits until it answers.
  Error Start();
  // A config that opens the database as "vantor" over TCP (statement log off).
  DBConfig Config() const;

 private:
  std::string dir_;
  std::optional<TLSFiles> tls_;
  int port_ = 0;
  bool running_ = false;
};

}  // namespace vantor::db::testing
