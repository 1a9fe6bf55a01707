#include "common/db/testdb.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace vantor::db::testing {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string uniqueName() {
  static std::atomic<int> seq{0};
  std::random_device rd;
  return "vt_" + std::to_string(getpid()) + "_" + std::to_string(seq++) + "_" +
         std::to_string(rd() % 100000);
}

DBConfig serverConfig(std::string_view backend) {
  DBConfig c;
  c.DbType = std::string(backend);
  c.NotPrintSql = true;
  c.MaxIdleConns = 2;
  c.MaxOpenConns = 8;
  std::string p = backend == "mysql" ? "VANTOR_TEST_MYSQL_" : "VANTOR_TEST_PG_";
  c.Host = env((p + "HOST").c_str());
  c.Port = std::atoll(env((p + "PORT").c_str()).c_str());
  c.User = env((p + "USER").c_str());
  c.Password = env((p + "PASSWORD").c_str());
  c.DbName = env((p + "DB").c_str());
  c.SslMode = "disable";
  return c;
}

}  // namespace

std::vector<std::string> Backends() { return {"sqlite", "mysql", "postgres"}; }

bool RequireServices() { return env("VANTOR_TEST_REQUIRE_SERVICES") == "1"; }

bool Available(std::string_view backend, std::string* why) {
  if (backend == "sqlite") return true;
  std::string var = backend == "mysql" ? "VANTOR_TEST_MYSQL_HOST" : "VANTOR_TEST_PG_HOST";
  if (env(var.c_str()).empty()) {
    *why = var + " is not set (run scripts/services.sh start and eval its env)";
    return false;
  }
  return true;
}

std::string TestdataDir() { return VANTOR_TESTDATA_DIR; }

Result<std::unique_ptr<TestDB>> NewTestDB(std::string_view backend, bool withTables) {
  auto t = std::unique_ptr<TestDB>(new TestDB());
  std::string name = uniqueName();
  if (backend == "sqlite") {
    t->file_ = (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : "/tmp") + "/" + name +
               ".db";
    t->cfg_.DbType = "sqlite";
    t->cfg_.DbName = t->file_;
    t->cfg_.NotPrintSql = true;
    t->cfg_.MaxIdleConns = 2;
  } else {
    t->admin_ = serverConfig(backend);
    auto admin = NewDB(t->admin_);
    if (!admin.ok()) return Error::Wrap("open the test server: ", admin.error());
    if (Error err = (*admin)->Query("CREATE DATABASE " + (*admin)->Quote(name), {},
                                    [](const Row&) { return Error(); })) {
      return Error::Wrap("create the test database: ", err);
    }
    t->dropSQL_ = "DROP DATABASE IF EXISTS " + (*admin)->Quote(name) +
                  (backend == "postgres" ? " WITH (FORCE)" : "");
    t->cfg_ = t->admin_;
    t->cfg_.DbName = name;
  }
  if (withTables) {
    if (Error err = t->ExecFile(TestdataDir() + "/" + std::string(backend) + ".sql")) return err;
  }
  return t;
}

TestDB::~TestDB() {
  db_.reset();
  if (!file_.empty()) {
    ::unlink(file_.c_str());
  } else if (!dropSQL_.empty()) {
    auto admin = NewDB(admin_);
    if (admin.ok()) {
      (void)(*admin)->Query(dropSQL_, {}, [](const Row&) { return Error(); });
    }
  }
}

std::shared_ptr<DB> TestDB::handle() {
  if (!db_) {
    auto db = NewDB(cfg_);
    if (db.ok()) db_ = *db;
  }
  return db_;
}

Error TestDB::Exec(std::string_view sql, std::vector<Arg> args) {
  auto db = handle();
  if (!db) return Error::New("cannot open the test database " + cfg_.DbName);
  std::string text;
  int n = 0;
  for (char c : sql) {
    if (c == '?') {
      text += db->Placeholder(++n);
    } else {
      text += c;
    }
  }
  return db->Query(text, args, [](const Row&) { return Error(); });
}

Error TestDB::ExecFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Error::New("cannot read " + path);
  std::string stmt, line;
  while (std::getline(in, line)) {
    if (line.rfind("--", 0) == 0) continue;
    stmt += line;
    stmt += '\n';
    if (!line.empty() && line.back() == ';') {
      stmt.erase(stmt.find_last_of(';'));
      if (Error err = Exec(stmt)) return Error::Wrap(path + ": ", err);
      stmt.clear();
    }
  }
  return Error();
}

}  // namespace vantor::db::testing
