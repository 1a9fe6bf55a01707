#include "common/db/testing.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "library/sys/testing.h"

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
    t->file_ =
        (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : "/tmp") + "/" + name + ".db";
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

namespace {

constexpr const char* kPrivatePassword = "private-mariadb-pw";

std::string fileText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

bool PrivateMariaDB::Installed(std::string* why) {
  for (const char* tool : {"mariadbd", "mariadb-install-db", "mariadb-admin", "mariadb"}) {
    const std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      *why = std::string(tool) + " is not installed (package mariadb-server)";
      return false;
    }
  }
  return true;
}

PrivateMariaDB::PrivateMariaDB(std::optional<TLSFiles> tls) : tls_(std::move(tls)) {
  std::string tmpl = "/tmp/vantor-mariadb-XXXXXX";
  if (mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
  port_ = sys::testing::FreeLoopbackPort();
}

PrivateMariaDB::~PrivateMariaDB() {
  if (running_) {
    const std::string stop =
        "mariadb-admin --no-defaults --socket=" + dir_ + "/sock -uroot shutdown >/dev/null 2>&1";
    (void)std::system(stop.c_str());
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

Error PrivateMariaDB::Start() {
  if (dir_.empty()) return Error::New("cannot create a folder for the private MariaDB");
  const std::string user = geteuid() == 0 ? " --user=root" : "";
  const std::string log = dir_ + "/out.log";
  const std::string install = "mariadb-install-db --no-defaults" + user + " --datadir=" + dir_ +
                              "/data --auth-root-authentication-method=normal --skip-test-db >" +
                              log + " 2>&1";
  if (std::system(install.c_str()) != 0) {
    return Error::New("mariadb-install-db failed: " + fileText(log));
  }
  std::string start = "setsid mariadbd --no-defaults" + user + " --datadir=" + dir_ +
                      "/data --socket=" + dir_ + "/sock --port=" + std::to_string(port_) +
                      " --bind-address=127.0.0.1 --pid-file=" + dir_ + "/pid --log-error=" + dir_ +
                      "/error.log --skip-log-bin";
  if (tls_) {
    start += " --ssl-ca=" + tls_->CAFile + " --ssl-cert=" + tls_->CertFile +
             " --ssl-key=" + tls_->KeyFile;
  }
  start += " >>" + log + " 2>&1 </dev/null &";
  if (std::system(start.c_str()) != 0) return Error::New("cannot start mariadbd");
  running_ = true;
  const std::string client = "--no-defaults --socket=" + dir_ + "/sock -uroot";
  const std::string ping = "mariadb-admin " + client + " ping >/dev/null 2>&1";
  for (int i = 0; std::system(ping.c_str()) != 0; i++) {
    if (i == 300) return Error::New("mariadbd did not start: " + fileText(dir_ + "/error.log"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string setup = "mariadb " + client + " -e \"CREATE DATABASE vantor; " +
                            "CREATE USER 'vantor'@'%' IDENTIFIED BY '" + kPrivatePassword +
                            "'; GRANT ALL ON vantor.* TO 'vantor'@'%';\" >>" + log + " 2>&1";
  if (std::system(setup.c_str()) != 0)
    return Error::New("set up the private MariaDB: " + fileText(log));
  return Error();
}

DBConfig PrivateMariaDB::Config() const {
  DBConfig c;
  c.DbType = "mysql";
  c.Host = "127.0.0.1";
  c.Port = port_;
  c.User = "vantor";
  c.Password = kPrivatePassword;
  c.DbName = "vantor";
  c.NotPrintSql = true;
  return c;
}

}  // namespace vantor::db::testing
