// Opening the database, the pool limits and the statement log, on real
// back ends (SQLite always; MariaDB and PostgreSQL from the environment).
#include "common/db/db.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/server/database/database.h"
#include "common/db/backend.h"
#include "common/db/testing.h"
#include "common/tls/testing.h"
#include "library/clock/testing.h"
#include "library/log/log.h"

// Configs below name only the fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vantor::db {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// An empty Error tells Query to go on, so the result is read to its end. Used where a test cares
// about the statement's outcome and not its rows.
const RowFunc kIgnoreRows = [](const Row&) { return Error(); };

// A config of a server back end from the environment, or a skip/failure.
#define SERVER_CONFIG_OR_SKIP(backend, cfg)         \
  std::string why_;                                 \
  if (!testing::Available(backend, &why_)) {        \
    if (testing::RequireServices()) FAIL() << why_; \
    GTEST_SKIP() << why_;                           \
  }                                                 \
  auto made_ = testing::NewTestDB(backend, false);  \
  ASSERT_TRUE(made_.ok()) << made_.error().text();  \
  DBConfig cfg = (*made_)->config()

// A new empty database on `backend` for a test that loops over back ends;
// null when the back end's server is not configured (a failure when services
// are required) or the database could not be made (a failure).
std::unique_ptr<testing::TestDB> testDBOrNull(const std::string& backend) {
  std::string why;
  if (!testing::Available(backend, &why)) {
    // ADD_FAILURE and not FAIL: FAIL returns from a void function, and this one returns a pointer.
    // The caller sees null and goes on with its next back end, while the test still counts as
    // failed.
    if (testing::RequireServices()) ADD_FAILURE() << why;
    return nullptr;
  }
  auto t = testing::NewTestDB(backend, false);
  if (!t.ok()) {
    ADD_FAILURE() << backend << ": " << t.error().text();
    return nullptr;
  }
  return std::move(*t);
}

// The process id keeps test processes that run side by side apart. In process 42, tempPath("log")
// gives "/tmp/vantor_db_test_42_log.db". The same name gives the same file again within a process,
// so the tests pass different names.
std::string tempPath(const char* name) {
  return "/tmp/vantor_db_test_" + std::to_string(getpid()) + "_" + name + ".db";
}

TEST(PostgresConnInfo, KeywordStringWithFixedTimeZone) {
  const std::vector<Host> one = {{"db.internal", 5432}};
  DBConfig c;
  c.User = "node";
  c.DbName = "cdn";
  c.SslMode = "verify-full";
  c.CaFile = "/etc/vantor/db ca.pem";
  c.Password = "s3cret";
  EXPECT_EQ(PostgresConnInfo(c, one),
            "host=db.internal port=5432  user=node dbname=cdn sslmode=verify-full "
            "sslrootcert='/etc/vantor/db ca.pem'  password=s3cret "
            "connect_timeout=5 keepalives=1 keepalives_idle=30 keepalives_interval=10 "
            "keepalives_count=3 tcp_user_timeout=30000 "
            "options='-c TimeZone=Asia/Shanghai -c statement_timeout=30000'");
  // Values libpq would misread are quoted; an empty sslmode keeps libpq's default
  // instead of swallowing the next keyword.
  c.Password = "a b'c\\";
  c.SslMode = "";
  c.CaFile = "";
  c.User = "";
  c.Timeout = 7;
  EXPECT_EQ(PostgresConnInfo(c, one),
            "host=db.internal port=5432  user='' dbname=cdn  password='a b\\'c\\\\' "
            "connect_timeout=5 keepalives=1 keepalives_idle=30 keepalives_interval=10 "
            "keepalives_count=3 tcp_user_timeout=7000 "
            "options='-c TimeZone=Asia/Shanghai -c statement_timeout=7000'");
  // Several hosts: libpq's own lists, in the order given, any server accepted.
  const std::vector<Host> two = {{"db1", 5432}, {"2001:db8::7", 5433}};
  EXPECT_EQ(PostgresConnInfo(c, two),
            "host=db1,2001:db8::7 port=5432,5433 target_session_attrs=any  user='' dbname=cdn  "
            "password='a b\\'c\\\\' "
            "connect_timeout=5 keepalives=1 keepalives_idle=30 keepalives_interval=10 "
            "keepalives_count=3 tcp_user_timeout=7000 "
            "options='-c TimeZone=Asia/Shanghai -c statement_timeout=7000'");
}

// DbType is compared exactly, so other spellings, other letter case and the empty string are
// refused just like an unknown product.
TEST(NewDB, UnsupportedTypesFailWithoutCause) {
  for (const char* type : {"Postgres", "pgsql", "", "MYSQL", "sqlite3"}) {
    DBConfig c;
    c.DbType = type;
    ::testing::internal::CaptureStderr();
    auto db = NewDB(c);
    // Fetching the text also ends the capture, so it comes before the ASSERT. Returning with the
    // capture open would break the next CaptureStderr, as gtest allows one at a time.
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(db.ok()) << type;
    EXPECT_EQ(db.error().text(), "暂不支持该类型数据库") << type;
    // Unwrap giving an ok Error means that no underlying cause is attached to the message.
    EXPECT_TRUE(db.error().Unwrap().ok());
    // The connect line is written even for a type that is then refused, so it does not show that a
    // back end was chosen.
    EXPECT_THAT(err, HasSubstr(" begin connect pgsql \n")) << type;
  }
}

// Every type of kTypes, the list the configuration check holds DB.DBType
// to, is one NewDB opens (lazily: nothing is reached).
TEST(NewDB, OpensEveryListedType) {
  for (std::string_view type : kTypes) {
    DBConfig c;
    c.DbType = std::string(type);
    c.Lazy = true;
    ::testing::internal::CaptureStderr();
    auto db = NewDB(c);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(db.ok()) << type << ": " << db.error().text();
  }
}

TEST(NewDB, ConnectionFailuresCarryTheBackEndTextButNeverThePassword) {
  // A string unlikely to turn up in driver or log text by chance, so finding it in the output
  // means the password leaked.
  const std::string password = "Pw-that-must-not-show-7731";
  struct Case {
    const char* name;
    DBConfig cfg;
    const char* want;
  };
  // Port 1 on the loopback address is expected to have no listener, so the two server cases fail
  // at once and need no configured service. The wrong-password cases below are added when a real
  // server is there.
  std::vector<Case> cases = {
      {"postgres unreachable",
       {.DbType = "postgres",
        .Host = "127.0.0.1",
        .Port = 1,
        .User = "u",
        .Password = password,
        .DbName = "d",
        .SslMode = "disable"},
       "Connection refused"},
      {"mysql unreachable",
       {.DbType = "mysql",
        .Host = "127.0.0.1",
        .Port = 1,
        .User = "u",
        .Password = password,
        .DbName = "d"},
       "Can't connect"},
      {"sqlite in a missing folder",
       {.DbType = "sqlite", .DbName = "/nonexistent/dir/x.db"},
       "unable to open database file"},
  };
  std::string why;
  // A missing server just leaves its case out here, even when services are required. The getenv
  // results go straight into std::string and atoi, which must not get null, so they are read only
  // after Available said yes.
  if (testing::Available("postgres", &why)) {
    DBConfig c{.DbType = "postgres",
               .Host = getenv("VANTOR_TEST_PG_HOST"),
               .Port = atoi(getenv("VANTOR_TEST_PG_PORT")),
               .User = getenv("VANTOR_TEST_PG_USER"),
               .Password = password,
               .DbName = getenv("VANTOR_TEST_PG_DB"),
               .SslMode = "disable"};
    cases.push_back({"postgres wrong password", c, "password authentication failed"});
  }
  if (testing::Available("mysql", &why)) {
    DBConfig c{.DbType = "mysql",
               .Host = getenv("VANTOR_TEST_MYSQL_HOST"),
               .Port = atoi(getenv("VANTOR_TEST_MYSQL_PORT")),
               .User = getenv("VANTOR_TEST_MYSQL_USER"),
               .Password = password,
               .DbName = getenv("VANTOR_TEST_MYSQL_DB")};
    cases.push_back({"mysql wrong password", c, "Access denied"});
  }
  for (auto& c : cases) {
    // The most talkative statement-log level, so that anything the log might say about the
    // connection is part of the search for the password.
    c.cfg.LogLevel = "info";
    // Flushing before the capture keeps earlier log lines out of it; flushing again after NewDB
    // gets the lines of this attempt into it before the text is fetched.
    vantor::log::Flush();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto db = NewDB(c.cfg);
    vantor::log::Flush();
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(db.ok()) << c.name;
    EXPECT_THAT(db.error().text(), HasSubstr(c.want)) << c.name;
    EXPECT_THAT(db.error().text(), Not(HasSubstr(password))) << c.name;
    // Standard output carries the statement log and standard error the connect line, so both are
    // searched along with the error text above.
    EXPECT_THAT(out + err, Not(HasSubstr(password))) << c.name;
  }
}

// The node's opening of its database returns the back end's error, which
// main writes as a plain line before it exits with status 1.
TEST(NewDB, OpeningFailuresReturnTheBackEndsText) {
  ::testing::internal::CaptureStderr();
  auto unknown = NewDB(DBConfig{.DbType = "pgsql"});
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr(" begin connect pgsql \n"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(), "暂不支持该类型数据库");

  config::Config conf;
  conf.DB.DBType = "postgres";
  conf.DB.Host = "127.0.0.1";
  conf.DB.Port = 1;
  conf.DB.User = "u";
  conf.DB.DBName = "d";
  conf.DB.SSLMode = "disable";
  auto pg = database::New(conf.DB);
  ASSERT_FALSE(pg.ok());
  EXPECT_THAT(pg.error().text(), HasSubstr("connection to server at \"127.0.0.1\", port 1 failed"));

  std::string why;
  if (testing::Available("mysql", &why)) {
    conf.DB.DBType = "mysql";
    conf.DB.Host = getenv("VANTOR_TEST_MYSQL_HOST");
    conf.DB.Port = atoi(getenv("VANTOR_TEST_MYSQL_PORT"));
    conf.DB.User = getenv("VANTOR_TEST_MYSQL_USER");
    conf.DB.Password = "wrong";
    conf.DB.DBName = getenv("VANTOR_TEST_MYSQL_DB");
    auto my = database::New(conf.DB);
    ASSERT_FALSE(my.ok());
    EXPECT_THAT(my.error().text(), ::testing::ContainsRegex("Error 1045 .*Access denied"));
  }
}

TEST(NewDB, SQLiteOpensTheFileNamedByDbNameOnly) {
  std::string path = tempPath("open");
  ::unlink(path.c_str());
  config::Config conf;
  conf.DB = {.DBType = "sqlite",
             .Host = "unreachable.invalid",
             .Port = 1,
             .User = "nobody",
             .Password = "x",
             .DBName = path,
             .MaxIdleConns = 1,
             .SSLMode = "verify-full"};
  ::testing::internal::CaptureStderr();
  auto db = database::New(conf.DB);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(db.ok()) << db.error().text();
  EXPECT_EQ((*db)->dialect(), Dialect::kSQLite);
  EXPECT_EQ(::access(path.c_str(), F_OK), 0);
  ::unlink(path.c_str());
}

TEST(DB, QuotesIdentifiersPerDialect) {
  struct Case {
    const char* type;
    const char* want;
    const char* placeholder;
  };
  // All three rows quote the same input, Site.f_do"main. The dot splits it into two parts. Where
  // the double quote is the quoting character, the one inside the name is doubled; MySQL quotes
  // with backticks, so there it stays as it is.
  const Case cases[] = {
      {"sqlite", "\"Site\".\"f_do\"\"main\"", "?"},
      {"mysql", "`Site`.`f_do\"main`", "?"},
      {"postgres", "\"Site\".\"f_do\"\"main\"", "$3"},
  };
  for (const auto& c : cases) {
    std::string why;
    // Quote and Placeholder are asked of an open handle, so a dialect whose server is not
    // configured is passed over without a failure.
    if (!testing::Available(c.type, &why)) continue;
    auto t = testing::NewTestDB(c.type, false);
    ASSERT_TRUE(t.ok()) << t.error().text();
    auto h = (*t)->handle();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->Quote("Site.f_do\"main"), c.want) << c.type;
    EXPECT_EQ(h->Placeholder(3), c.placeholder) << c.type;
  }
  auto t = testing::NewTestDB("sqlite", false);
  ASSERT_TRUE(t.ok());
  // The reverse of the MySQL case: a backtick is an ordinary character between double quotes and
  // is not doubled.
  EXPECT_EQ((*t)->handle()->Quote("a`b"), "\"a`b\"");
}

TEST(DB, PostgresSessionsUseTheFixedTimeZone) {
  // The macro declares `cfg` and may return from the enclosing function, so it has to stand
  // directly in the test body. It also declares `made_`, which keeps the test database object
  // alive until the test ends.
  SERVER_CONFIG_OR_SKIP("postgres", cfg);
  auto db = NewDB(cfg);
  ASSERT_TRUE(db.ok()) << db.error().text();
  std::string tz;
  Error err = (*db)->Query("SHOW TimeZone", {}, [&](const Row& r) {
    // Copied into a string of its own, because the row and what it points to are valid only during
    // the callback.
    tz = std::string(r.Get(0).s);
    return Error();
  });
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(tz, "Asia/Shanghai");
}

// One connection runs more distinct texts than it keeps prepared: the kept
// statements are dropped (on PostgreSQL with DEALLOCATE ALL) and every text
// still runs, as does one prepared again after it failed.
TEST(DB, MoreDistinctStatementsThanAConnectionKeeps) {
  for (const char* backend : {"sqlite", "postgres", "mysql"}) {
    auto t = testDBOrNull(backend);
    if (!t) continue;
    DBConfig cfg = t->config();
    // With a single connection allowed, the statements cannot spread over several connections, so
    // they all count against the same set of prepared statements.
    cfg.MaxOpenConns = 1;
    auto db = NewDB(cfg);
    ASSERT_TRUE(db.ok()) << db.error().text();
    // The number is part of the text, which makes each text distinct, and is bound as the
    // parameter too. For n = 7 MySQL gets "SELECT 7 + ?" with 7 bound and must answer 14.
    auto select = [&](int n, int64_t* got) {
      const Arg arg = int64_t{n};
      return (*db)->Query("SELECT " + std::to_string(n) + " + " + (*db)->Placeholder(1),
                          std::span<const Arg>(&arg, 1), [&](const Row& r) {
                            *got = r.Get(0).i;
                            return Error();
                          });
    };
    for (int n = 0; n < 300; ++n) {
      // No expected result is negative, so -1 left in place shows that no row arrived.
      int64_t got = -1;
      Error err = select(n, &got);
      ASSERT_FALSE(err) << backend << " " << n << ": " << err.text();
      EXPECT_EQ(got, 2 * n) << backend;
    }
    // A statement that fails to prepare must leave the connection usable for the one after it.
    EXPECT_TRUE((*db)->Query("SELECT no_such_column", {}, kIgnoreRows)) << backend;
    int64_t got = -1;
    // The text for n = 1 already ran at the start of the loop, with 298 other texts and a failure
    // since. It must run again and give 1 + 1 = 2.
    ASSERT_FALSE(select(1, &got)) << backend;
    EXPECT_EQ(got, 2) << backend;
  }
}

// A pooled connection that the server dropped (restart, fail-over, idle
// timeout) is replaced without failing the next query.
TEST(DB, ConnectionsDroppedByTheServerAreReplaced) {
  struct Case {
    const char* backend;
    // Returns the server's id of the session the query runs on. That id and a closing bracket
    // complete killPrefix: id 57 gives "KILL CONNECTION (57)".
    const char* selfID;
    std::string killPrefix;
  };
  const Case cases[] = {
      {"postgres", "SELECT pg_backend_pid()", "SELECT pg_terminate_backend("},
      {"mysql", "SELECT CONNECTION_ID()", "KILL CONNECTION ("},
  };
  for (const auto& c : cases) {
    auto t = testDBOrNull(c.backend);
    if (!t) continue;
    DBConfig cfg = t->config();
    // At least one idle connection must be kept. With none, the second query would open a new
    // connection anyway and the test would prove nothing.
    cfg.MaxIdleConns = 2;
    cfg.MaxOpenConns = 2;
    auto db = NewDB(cfg);
    // A second pool of its own, so the kill is sent from a different session than the one being
    // killed.
    auto admin = NewDB(cfg);
    ASSERT_TRUE(db.ok() && admin.ok());
    auto selfID = [&](int64_t* id) {
      return (*db)->Query(c.selfID, {}, [&](const Row& r) {
        *id = r.Get(0).i;
        return Error();
      });
    };
    int64_t before = 0, after = 0;
    ASSERT_FALSE(selfID(&before));
    Error err = (*admin)->Query(c.killPrefix + std::to_string(before) + ")", {}, kIgnoreRows);
    ASSERT_FALSE(err) << c.backend << ": " << err.text();
    // The kill is only a request: PostgreSQL signals the session and answers without waiting for
    // it to end. The pause lets the server close the connection, so that the next query meets a
    // dead one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    err = selfID(&after);
    EXPECT_FALSE(err) << c.backend << ": " << err.text();
    // A different id shows that the query ran on a new session. The same id would mean that the
    // kill had no effect and nothing was replaced.
    EXPECT_NE(after, before) << c.backend;
  }
}

// Statement-log levels: which statements print a line on standard output.
TEST(DB, StatementLogLevels) {
  std::string path = tempPath("log");
  struct Case {
    const char* level;
    bool notPrint;
    bool okLine, slowLine, errLine;
  };
  const Case cases[] = {
      {"info", false, true, true, true},      {"INFO", false, true, true, true},
      {"warn", false, false, true, true},     {"debug", false, false, true, true},
      {"", false, false, true, true},         {"error", false, false, false, true},
      {"silent", false, false, false, false}, {"info", true, false, false, false},
  };
  for (const auto& c : cases) {
    DBConfig cfg{.DbType = "sqlite",
                 .DbName = path,
                 .LogLevel = c.level,
                 .MaxIdleConns = 1,
                 .NotPrintSql = c.notPrint};
    clock::testing::FakeClock clock;
    ::testing::internal::CaptureStderr();
    auto db = NewDB(cfg, clock);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(db.ok()) << db.error().text();
    auto run = [&](const char* sql, bool slow) {
      vantor::log::Flush();
      ::testing::internal::CaptureStdout();
      (void)(*db)->Query(sql, {}, [&](const Row&) {
        // Reading the rows counts towards the statement's time.
        if (slow) clock.Advance(std::chrono::milliseconds(250));
        return Error();
      });
      vantor::log::Flush();
      return ::testing::internal::GetCapturedStdout();
    };
    std::string ok = run("SELECT 1 AS fast", false);
    std::string slow = run("SELECT 2 AS slow", true);
    std::string bad = run("SELECT * FROM t_missing", false);
    EXPECT_EQ(ok.find("SELECT 1 AS fast") != std::string::npos, c.okLine) << c.level << ": " << ok;
    EXPECT_EQ(slow.find("SLOW SQL >= 200ms") != std::string::npos, c.slowLine)
        << c.level << ": " << slow;
    EXPECT_EQ(bad.find("no such table: t_missing") != std::string::npos, c.errLine)
        << c.level << ": " << bad;
    if (c.okLine) {
      EXPECT_THAT(
          ok, ::testing::MatchesRegex(
                  "[0-9/]+ [0-9:]+ \\[info\\] \\[[0-9.]+ms\\] \\[rows:1\\] SELECT 1 AS fast\n"));
    }
  }
  ::unlink(path.c_str());
}

// The level changed on an open handle governs the next statements; a handle
// opened with NotPrintSql stays silent whatever it is set to.
TEST(DB, StatementLogLevelChangesWhileOpen) {
  std::string path = tempPath("relog");
  for (bool notPrint : {false, true}) {
    DBConfig cfg{.DbType = "sqlite",
                 .DbName = path,
                 .LogLevel = "silent",
                 .MaxIdleConns = 1,
                 .NotPrintSql = notPrint};
    ::testing::internal::CaptureStderr();
    auto db = NewDB(cfg);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(db.ok()) << db.error().text();
    auto logged = [&](const char* sql) {
      vantor::log::Flush();
      ::testing::internal::CaptureStdout();
      (void)(*db)->Query(sql, {}, [](const Row&) { return Error(); });
      vantor::log::Flush();
      return ::testing::internal::GetCapturedStdout().find(sql) != std::string::npos;
    };
    EXPECT_FALSE(logged("SELECT 1 AS before_change"));
    (*db)->SetLogLevel("Info");
    EXPECT_EQ(logged("SELECT 2 AS at_info"), !notPrint);
    (*db)->SetLogLevel("error");
    EXPECT_FALSE(logged("SELECT 3 AS at_error"));
  }
  ::unlink(path.c_str());
}

// Pool limits with the meanings of the configuration.
TEST(DB, PoolLimits) {
  std::string path = tempPath("pool");
  clock::testing::FakeClock clock;
  auto open = [&](int64_t idle, int64_t maxOpen, int64_t lifetime) {
    DBConfig cfg{.DbType = "sqlite",
                 .DbName = path,
                 .MaxIdleConns = idle,
                 .MaxOpenConns = maxOpen,
                 .ConnMaxLifetime = lifetime,
                 .NotPrintSql = true};
    ::testing::internal::CaptureStderr();
    auto db = NewDB(cfg, clock);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(db.ok());
    return *db;
  };

  // No idle connection stays open with MaxIdleConns 0 (or less).
  for (int64_t idle : {0, -1}) {
    auto db = open(idle, 0, 0);
    ASSERT_FALSE(db->Query("SELECT 1", {}, kIgnoreRows));
    EXPECT_EQ(db->Stats().open, 0);
    EXPECT_EQ(db->Stats().idle, 0);
  }

  // The open maximum bounds concurrent queries and the idle maximum.
  {
    auto db = open(5, 2, 0);
    std::atomic<int> maxSeen{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          Error err = db->Query("SELECT 1", {}, [&](const Row&) {
            int now = db->Stats().open;
            int prev = maxSeen.load();
            while (now > prev && !maxSeen.compare_exchange_weak(prev, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return Error();
          });
          if (err) ++failures;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(maxSeen.load(), 2);
    EXPECT_LE(db->Stats().idle, 2);
  }

  // A connection older than ConnMaxLifetime is replaced; with 0 it is kept. A
  // temporary table lives only as long as its connection.
  for (int64_t lifetime : {0, 1}) {
    auto db = open(1, 1, lifetime);
    ASSERT_FALSE(db->Query("CREATE TEMP TABLE marker (x INTEGER)", {}, kIgnoreRows));
    clock.Advance(std::chrono::seconds(1));
    Error err = db->Query("SELECT x FROM marker", {}, kIgnoreRows);
    EXPECT_EQ(err.ok(), lifetime == 0) << "lifetime " << lifetime << ": " << err.text();
  }
  ::unlink(path.c_str());
}

// Timeouts: nothing waits on the database for longer than DB.Timeout. The
// bounds below are generous; they only tell "ended" from "hung".
using std::chrono::steady_clock;

// The steady clock does not jump when the system time is set, so the measured time stays right.
// The result is in seconds with a fraction.
double secondsSince(steady_clock::time_point start) {
  return std::chrono::duration<double>(steady_clock::now() - start).count();
}

std::shared_ptr<DB> openQuietly(const DBConfig& cfg, clock::Clock& clock = clock::Real()) {
  ::testing::internal::CaptureStderr();
  auto db = NewDB(cfg, clock);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(db.ok()) << db.error().text();
  return db.ok() ? *db : nullptr;
}

// Another process holding the SQLite file's lock, and a statement that runs
// for ever: both end at the deadline with the timeout in the text, and the
// connection serves the next statement.
TEST(DBTimeout, SQLiteLockedOrEndlessStatementEndsAtTheDeadline) {
  std::string path = tempPath("locked");
  ::unlink(path.c_str());
  auto db = openQuietly({.DbType = "sqlite",
                         .DbName = path,
                         .MaxIdleConns = 1,
                         .MaxOpenConns = 1,
                         .NotPrintSql = true,
                         .Timeout = 1});
  ASSERT_NE(db, nullptr);
  ASSERT_FALSE(db->Query("CREATE TABLE t (x INTEGER)", {}, kIgnoreRows));
  ASSERT_FALSE(db->Query("INSERT INTO t VALUES (1)", {}, kIgnoreRows));

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // The transaction is left open, so this second connection keeps the file locked while the query
  // below tries to read.
  ASSERT_EQ(
      sqlite3_exec(other, "BEGIN EXCLUSIVE; INSERT INTO t VALUES (2)", nullptr, nullptr, nullptr),
      SQLITE_OK);
  auto start = steady_clock::now();
  Error err = db->Query("SELECT x FROM t", {}, kIgnoreRows);
  double took = secondsSince(start);
  EXPECT_THAT(err.text(), HasSubstr("statement timeout after 1s: database is locked"));
  // The lower bound shows that the query waited for the lock up to its deadline instead of failing
  // at the first refusal.
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 5);
  // Frees the lock and discards the row with 2, which is why the count below is 1.
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);

  int64_t count = 0;
  err = db->Query("SELECT count(*) FROM t", {}, [&](const Row& r) {
    count = r.Get(0).i;
    return Error();
  });
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(count, 1);

  start = steady_clock::now();
  // The recursion has no end condition, and count(*) gives its row only after the last one. No row
  // ever reaches the callback, so the deadline has to interrupt the statement from outside.
  err = db->Query(
      "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) "
      "SELECT count(*) FROM c",
      {}, kIgnoreRows);
  EXPECT_THAT(err.text(), HasSubstr("statement timeout after 1s: interrupted"));
  EXPECT_LT(secondsSince(start), 5);
  // The interrupt must not carry over to the next statement on this connection.
  EXPECT_FALSE(db->Query("SELECT 1", {}, kIgnoreRows));

  // A caller that takes its time with each row is not cut off.
  err = db->Query("SELECT 1 UNION ALL SELECT 2", {}, [](const Row&) {
    // Two rows at 700 ms make 1.4 seconds, more than the timeout of 1 second. The query still
    // succeeds, so time spent in the callback does not count towards the deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    return Error();
  });
  EXPECT_FALSE(err) << err.text();
  ::unlink(path.c_str());
}

// With every connection in use, waiting for one ends after the timeout (on
// the pool's clock, which jumps to the deadline: only the waiting query waits
// on it).
TEST(DBTimeout, WaitForAPooledConnectionEnds) {
  std::string path = tempPath("exhausted");
  clock::testing::FakeClock clock;
  auto db = openQuietly({.DbType = "sqlite",
                         .DbName = path,
                         .MaxIdleConns = 1,
                         .MaxOpenConns = 1,
                         .NotPrintSql = true,
                         .Timeout = 1},
                        clock);
  ASSERT_NE(db, nullptr);
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, release = false;
  std::thread holder([&] {
    Error err = db->Query("SELECT 1", {}, [&](const Row&) {
      std::unique_lock<std::mutex> lock(mu);
      holding = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      return Error();
    });
    EXPECT_FALSE(err) << err.text();
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return holding; });
  }
  clock.SetAutoAdvance(true);
  const auto start = clock.Now();
  Error err = db->Query("SELECT 2", {}, kIgnoreRows);
  EXPECT_EQ(err.text(), "waiting for a database connection: timeout after 1s");
  EXPECT_EQ(clock.Now() - start, std::chrono::seconds(1));
  EXPECT_EQ(clock.WaitDurations().back(), std::chrono::seconds(1));
  clock.SetAutoAdvance(false);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  holder.join();
  EXPECT_FALSE(db->Query("SELECT 2", {}, kIgnoreRows));
  EXPECT_EQ(db->Stats().open, 1);
  ::unlink(path.c_str());
}

// A server that accepts connections and never answers: connecting gives up
// after 5 seconds instead of hanging the node's start.
TEST(DBTimeout, SilentServerFailsTheConnect) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The port stays 0, so bind picks a free one; getsockname below reads back which one it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(fd, 8), 0);  // the kernel completes connections; nobody answers
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  struct Case {
    const char* type;
    const char* want;
  };
  const Case cases[] = {{"postgres", "timeout expired"}, {"mysql", "Lost connection"}};
  for (const auto& c : cases) {
    DBConfig cfg{.DbType = c.type,
                 .Host = "127.0.0.1",
                 .Port = ntohs(addr.sin_port),
                 .User = "u",
                 .Password = "p",
                 .DbName = "d",
                 .SslMode = "disable",
                 .Timeout = 1};
    auto start = steady_clock::now();
    ::testing::internal::CaptureStderr();
    auto db = NewDB(cfg);
    ::testing::internal::GetCapturedStderr();
    double took = secondsSince(start);
    ASSERT_FALSE(db.ok()) << c.type;
    EXPECT_THAT(db.error().text(), HasSubstr(c.want)) << c.type;
    // Timeout is 1 second here, yet the attempt lasts about 5: connecting has its own limit, which
    // the statement timeout does not shorten.
    EXPECT_GE(took, 4) << c.type;
    EXPECT_LT(took, 15) << c.type;
  }
  ::close(fd);
}

// A server statement that outlasts the timeout fails with the timeout in the
// text, is not run a second time, and the pool goes on working.
TEST(DBTimeout, ServerStatementsEndAtTheTimeout) {
  struct Case {
    const char* backend;
    const char* sleep;
    const char* cause;  // the back end's own part of the error
  };
  // PostgreSQL cancels the statement itself and says so. On MySQL the cause is a lost connection,
  // so the query after it needs a new one.
  const Case cases[] = {
      {"postgres", "SELECT pg_sleep(5)", "canceling statement due to statement timeout"},
      {"mysql", "SELECT SLEEP(5)", "Lost connection"},
  };
  for (const auto& c : cases) {
    auto t = testDBOrNull(c.backend);
    if (!t) continue;
    DBConfig cfg = t->config();
    cfg.MaxIdleConns = 1;
    cfg.MaxOpenConns = 1;
    cfg.Timeout = 1;
    auto db = openQuietly(cfg);
    ASSERT_NE(db, nullptr);
    auto start = steady_clock::now();
    Error err = db->Query(c.sleep, {}, kIgnoreRows);
    double took = secondsSince(start);
    EXPECT_THAT(err.text(), HasSubstr("statement timeout after 1s: ")) << c.backend;
    EXPECT_THAT(err.text(), HasSubstr(c.cause)) << c.backend;
    EXPECT_GE(took, 0.9) << c.backend;
    // Less than the 5 seconds the statement would sleep, so it was cut short and not waited out.
    EXPECT_LT(took, 4) << c.backend;
    // With one connection allowed, this works only if the timed-out statement has given its place
    // in the pool back.
    err = db->Query("SELECT 1", {}, kIgnoreRows);
    EXPECT_FALSE(err) << c.backend << ": " << err.text();
  }
}

// DB.SSLMode and DB.CAFile on MySQL, against a private MariaDB with TLS whose
// certificate is issued by a test CA for "localhost" only. One test, so the
// server starts once.
TEST(MySQLTLS, ModesAgainstAServerWithTLS) {
  std::string why;
  if (!tls::testing::OpensslAvailable(&why) || !testing::PrivateMariaDB::Installed(&why)) {
    if (testing::RequireServices()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  auto made = tls::testing::Certs::Make();
  ASSERT_TRUE(made.ok()) << made.error().text();
  const tls::testing::Certs& certs = **made;
  testing::PrivateMariaDB server(
      testing::PrivateMariaDB::TLSFiles{certs.CAFile, certs.CertFile, certs.KeyFile});
  ASSERT_TRUE(server.Start().ok());
  const DBConfig base = server.Config();

  const std::string verifyFailed = "MySQL TLS: server certificate failed to verify";
  struct Case {
    std::string mode, host, caFile;
    std::string want;  // empty: opens; else a part of the error
    bool encrypted = false;
  };
  const std::vector<Case> cases = {
      {"verify-full", "localhost", certs.CAFile, "", true},
      // The chain only: the certificate does not name the address.
      {"VERIFY-CA", "127.0.0.1", certs.CAFile, "", true},
      {"require", "127.0.0.1", "", "", true},
      {"disable", "127.0.0.1", "", "", false},
      // Empty keeps the plain connection MySQL always had.
      {"", "127.0.0.1", "", "", false},
      {"verify-full", "127.0.0.1", certs.CAFile, verifyFailed + " (DB.SSLMode verify-full"},
      {"verify-full", "localhost", certs.OtherCAFile,
       verifyFailed + " (DB.SSLMode verify-full, trusted: CA file \"" + certs.OtherCAFile + "\")"},
      // The test CA is in no system trust store.
      {"verify-ca", "localhost", "",
       verifyFailed + " (DB.SSLMode verify-ca, trusted: the system's"},
      // With a CA file, require checks the chain too (as libpq does).
      {"require", "localhost", certs.OtherCAFile, verifyFailed},
      {"prefer", "localhost", "",
       "DB.SSLMode \"prefer\" is not a MySQL TLS mode: use disable, require, verify-ca or "
       "verify-full"},
  };
  for (const Case& c : cases) {
    // Through the node's mapping of its configuration.
    config::Config conf;
    conf.DB.DBType = "mysql";
    conf.DB.Host = c.host;
    conf.DB.Port = base.Port;
    conf.DB.User = base.User;
    conf.DB.Password = base.Password;
    conf.DB.DBName = base.DbName;
    conf.DB.LogLevel = "silent";
    conf.DB.SSLMode = c.mode;
    conf.DB.CAFile = c.caFile;
    const std::string label =
        "SSLMode \"" + c.mode + "\" to " + c.host + " with CA file \"" + c.caFile + "\"";
    ::testing::internal::CaptureStderr();
    auto db = database::New(conf.DB);
    ::testing::internal::GetCapturedStderr();
    if (!c.want.empty()) {
      ASSERT_FALSE(db.ok()) << label;
      EXPECT_THAT(db.error().text(), HasSubstr(c.want)) << label;
      EXPECT_THAT(db.error().text(), Not(HasSubstr(base.Password))) << label;
      continue;
    }
    ASSERT_TRUE(db.ok()) << label << ": " << db.error().text();
    std::string cipher = "?";
    ASSERT_FALSE(
        (*db)->Query("SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                     "WHERE VARIABLE_NAME = 'SSL_CIPHER'",
                     {},
                     [&](const Row& row) {
                       cipher = std::string(row.Get(0).s);
                       return Error();
                     }))
        << label;
    EXPECT_EQ(!cipher.empty(), c.encrypted) << label << ": cipher \"" << cipher << "\"";
  }

  // A server without TLS is refused rather than used in plain text.
  if (testing::Available("mysql", &why)) {
    auto plain = testing::NewTestDB("mysql", false);
    ASSERT_TRUE(plain.ok()) << plain.error().text();
    for (const char* mode : {"require", "verify-ca"}) {
      DBConfig c = (*plain)->config();
      c.SslMode = mode;
      c.CaFile = certs.CAFile;
      ::testing::internal::CaptureStderr();
      auto db = NewDB(c);
      ::testing::internal::GetCapturedStderr();
      ASSERT_FALSE(db.ok()) << mode;
      EXPECT_THAT(db.error().text(), HasSubstr(std::string("MySQL TLS: DB.SSLMode is ") + mode +
                                               " but the server does not offer TLS"))
          << mode;
    }
  }
}

}  // namespace
}  // namespace vantor::db
