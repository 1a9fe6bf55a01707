// Several hosts in DB.Host, against the test MariaDB and PostgreSQL: a closed
// port (nothing listens) in front of the real server, and the real server
// under two names, whose connection is killed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "common/db/db.h"
#include "common/db/testing.h"
#include "library/log/log.h"

namespace vantor::db {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Backend {
  const char* name;
  const char* serverPort;  // the port the server took the connection on
  const char* selfID;      // this connection's id on the server
  const char* killPrefix;  // ends the connection of an id
};
const Backend kBackends[] = {
    {"mysql", "SELECT @@port", "SELECT CONNECTION_ID()", "KILL CONNECTION ("},
    {"postgres", "SELECT inet_server_port()", "SELECT pg_backend_pid()",
     "SELECT pg_terminate_backend("},
};

// A new empty database on the back end's server; null when the server is not
// configured (a failure when services are required).
std::unique_ptr<testing::TestDB> serverDB(const Backend& b) {
  std::string why;
  if (!testing::Available(b.name, &why)) {
    if (testing::RequireServices()) ADD_FAILURE() << why;
    return nullptr;
  }
  auto t = testing::NewTestDB(b.name, false);
  if (!t.ok()) ADD_FAILURE() << t.error().text();
  return t.ok() ? std::move(*t) : nullptr;
}

int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// What `fn` writes to the process log (and the plain logger's line of
// NewDB, on standard error).
std::string logOf(const std::function<void()>& fn) {
  log::Flush();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  fn();
  log::Flush();
  std::string err = ::testing::internal::GetCapturedStderr();
  return ::testing::internal::GetCapturedStdout() + err;
}

int64_t intOf(DB& db, const std::string& sql) {
  int64_t v = -1;
  Error err = db.Query(sql, {}, [&](const Row& r) {
    v = r.Get(0).kind == SQLValue::Kind::kInt ? r.Get(0).i : std::stoll(std::string(r.Get(0).s));
    return Error();
  });
  EXPECT_FALSE(err) << sql << ": " << err.text();
  return v;
}

std::vector<std::string> shown(const DB& db) {
  std::vector<std::string> out;
  for (const HostState& h : db.HostStates()) out.push_back(h.host + (h.up ? " up" : " down"));
  return out;
}

// The first host refuses: the handle connects to the second, says so once,
// and after PreferFirstHost tries the first again and still ends up on the
// second.
TEST(DBHosts, ClosedFirstHostFailsOverToTheSecond) {
  for (const Backend& b : kBackends) {
    SCOPED_TRACE(b.name);
    auto t = serverDB(b);
    if (!t) continue;
    DBConfig cfg = t->config();
    const int64_t realPort = cfg.Port;
    const std::string real = HostLabel({cfg.Host, realPort});
    const std::string closed = "127.0.0.1:" + std::to_string(closedPort());
    // The second entry takes DB.Port.
    cfg.Host = closed + "," + cfg.Host;
    Result<std::shared_ptr<DB>> db = Error();
    std::string out = logOf([&] { db = NewDB(cfg); });
    ASSERT_TRUE(db.ok()) << db.error().text();
    EXPECT_EQ(intOf(**db, b.serverPort), realPort);
    EXPECT_EQ(shown(**db), (std::vector<std::string>{closed + " down", real + " up"}));
    EXPECT_THAT(out, HasSubstr("database host failed"));
    EXPECT_THAT(out, HasSubstr("\"host\": \"" + closed + "\""));
    EXPECT_THAT(out, HasSubstr("database host in use\t{\"host\": \"" + real + "\"}"));
    EXPECT_THAT(out, Not(HasSubstr(cfg.Password)));

    out = logOf([&] {
      (*db)->PreferFirstHost();
      EXPECT_EQ(intOf(**db, b.serverPort), realPort);
    });
    EXPECT_THAT(out, HasSubstr("\"host\": \"" + closed + "\""));  // tried again
    EXPECT_THAT(out, Not(HasSubstr("database host in use")));     // and still on the second
    EXPECT_EQ(shown(**db), (std::vector<std::string>{closed + " down", real + " up"}));
  }
}

// Every host down: the handle does not open, and the error names each host
// (MariaDB: in the node's words; PostgreSQL: in libpq's).
TEST(DBHosts, NoHostAnswers) {
  const std::string first = "127.0.0.1:" + std::to_string(closedPort());
  const std::string second = "localhost:" + std::to_string(closedPort());
  for (const char* type : {"mysql", "postgres"}) {
    DBConfig cfg;
    cfg.DbType = type;
    cfg.Host = first + "," + second;
    cfg.User = "u";
    cfg.Password = "Pw-never-shown-9913";
    cfg.DbName = "d";
    cfg.SslMode = "disable";
    Result<std::shared_ptr<DB>> db = Error();
    std::string out = logOf([&] { db = NewDB(cfg); });
    ASSERT_FALSE(db.ok()) << type;
    const std::string text = db.error().text();
    if (std::string_view(type) == "mysql") {
      EXPECT_THAT(text, ::testing::MatchesRegex("no database host answered: " + first +
                                                ": Error 2002 .*; " + second + ": Error 2002 .*"));
    } else {
      EXPECT_THAT(text, HasSubstr("connection to server at \"127.0.0.1\", port " +
                                  first.substr(first.find(':') + 1) + " failed"));
      EXPECT_THAT(text, HasSubstr("connection to server at \"localhost\""));
    }
    // One warn line per host.
    EXPECT_THAT(out, HasSubstr("\"host\": \"" + first + "\""));
    EXPECT_THAT(out, HasSubstr("\"host\": \"" + second + "\""));
    EXPECT_THAT(text + out, Not(HasSubstr(cfg.Password))) << type;
  }
}

// The real server under two names: when the connection on the first breaks,
// the next one goes to the second name; PreferFirstHost brings new
// connections back to the first.
TEST(DBHosts, BrokenConnectionMovesToTheNextHostUntilPreferFirst) {
  for (const Backend& b : kBackends) {
    SCOPED_TRACE(b.name);
    auto t = serverDB(b);
    if (!t) continue;
    DBConfig cfg = t->config();
    const std::string first = HostLabel({cfg.Host, cfg.Port});
    const std::string second = "localhost:" + std::to_string(cfg.Port);
    cfg.Host = first + "," + second;
    cfg.MaxIdleConns = 1;
    cfg.MaxOpenConns = 1;
    auto admin = NewDB(t->config());
    Result<std::shared_ptr<DB>> db = Error();
    std::string out = logOf([&] { db = NewDB(cfg); });
    ASSERT_TRUE(db.ok() && admin.ok());
    EXPECT_THAT(out, Not(HasSubstr("database host in use")));  // the first host answered

    const int64_t id = intOf(**db, b.selfID);
    Error err = (*admin)->Query(b.killPrefix + std::to_string(id) + ")", {},
                                [](const Row&) { return Error(); });
    ASSERT_FALSE(err) << err.text();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    out = logOf([&] { EXPECT_NE(intOf(**db, b.selfID), id); });
    EXPECT_THAT(out, HasSubstr("database host in use\t{\"host\": \"" + second + "\"}"));

    out = logOf([&] {
      (*db)->PreferFirstHost();
      EXPECT_GT(intOf(**db, b.selfID), 0);
    });
    EXPECT_THAT(out, HasSubstr("database host in use\t{\"host\": \"" + first + "\"}"));
    EXPECT_EQ(shown(**db), (std::vector<std::string>{first + " up", second + " up"}));
  }
}

}  // namespace
}  // namespace vantor::db
