// The built vantor-event tool, run as a process: its argument errors, what it
// publishes to a real broker (received by the node's own consumer client and
// decoded), and that no failure shows the broker password.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/server/pb/eventmsg/msg.pb.h"
#include "common/rabbitmq/rabbitmq.h"
#include "common/rabbitmq/testing.h"
#include "library/sys/testing.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;

struct ToolRun {
  int status = -1;  // exit status
  std::string out, err;
};

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs the tool with `args`, its standard output and error in files.
ToolRun runTool(const std::vector<std::string>& args) {
  char dir[] = "/tmp/vantor-event-test-XXXXXX";
  if (mkdtemp(dir) == nullptr) return {};
  const std::string outPath = std::string(dir) + "/out", errPath = std::string(dir) + "/err";
  std::vector<char*> argv;
  std::string bin = VANTOR_EVENT_BIN;
  argv.push_back(bin.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(outPath.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  ToolRun r;
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = readAll(outPath);
  r.err = readAll(errPath);
  std::remove(outPath.c_str());
  std::remove(errPath.c_str());
  rmdir(dir);
  return r;
}

// A configuration file naming the broker and the exchange; removed with it.
class ConfigFile {
 public:
  ConfigFile(const std::string& url, const std::string& exchange) {
    path_ = "/tmp/" + rabbitmq::testing::UniqueName("vantor-event-conf") + ".yaml";
    std::ofstream(path_) << "rabbitMQ:\n  url: \"" << url << "\"\n  queueName: node_\n"
                         << "  exchangeName: \"" << exchange << "\"\n  exchangeType: fanout\n";
  }
  ~ConfigFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

TEST(VantorEventTest, ArgumentErrorsNameTheProblem) {
  ConfigFile noExchange("amqp://guest:guest@127.0.0.1:1/", "");
  const std::vector<std::string> broker = {
      "-url", "amqp://127.0.0.1:1/", "-exchange", "x", "-type", "fanout"};
  const auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> a = broker;
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;  // the first line on standard error
  };
  const Case cases[] = {
      {{}, 2, "vantor-event: no command"},
      {{"-bogus", "1", "site-enable", "a.example"},
       2,
       "vantor-event: flag provided but not defined: -bogus"},
      {{"-conf"}, 2, "vantor-event: flag needs an argument: -conf"},
      {with({"frobnicate"}), 2, "vantor-event: unknown command frobnicate"},
      {with({"record-set", "A", "www"}), 2, "vantor-event: record-set needs TYPE NAME DOMAIN"},
      {with({"record-del", "A", "www", "example.com", "origin", "x"}), 2,
       "vantor-event: record-del needs TYPE NAME DOMAIN"},
      {with({"record-set", "A", "www", "example.com", "cdn"}), 2,
       "vantor-event: data source must be origin or link"},
      {with({"site-disable"}), 2, "vantor-event: site-disable needs DOMAIN"},
      {{"-conf", noExchange.path(), "site-enable", "a.example"},
       2,
       "vantor-event: no broker URL or exchange name"},
      {{"-conf", "/nonexistent/config.yaml", "site-enable", "a.example"},
       1,
       "vantor-event: read config failed: open /nonexistent/config.yaml: no such file or "
       "directory"},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    const ToolRun r = runTool(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(firstLine(r.err), c.line);
    EXPECT_EQ(r.out, "");
    // Usage mistakes show the usage too.
    EXPECT_EQ(r.err.find("usage: vantor-event") != std::string::npos, c.status == 2) << r.err;
  }
  const ToolRun help = runTool({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(firstLine(help.err),
            "usage: vantor-event [-conf FILE] [-url URL] [-cafile FILE] "
            "[-exchange NAME] [-type KIND]");
}

class VantorEventBrokerTest : public testing::Test {
 protected:
  void SetUp() override {
    bool require = false;
    url_ = rabbitmq::testing::SharedBrokerURL(&require);
    if (url_.empty()) {
      if (require) FAIL() << "VANTOR_TEST_AMQP_URL is not set";
      GTEST_SKIP() << "VANTOR_TEST_AMQP_URL is not set";
    }
    exchange_ = rabbitmq::testing::UniqueName("vantor-event-test");
    queue_ = rabbitmq::testing::UniqueName("vantor-event-test");
  }
  void TearDown() override {
    if (consumer_) consumer_->Close();
    if (url_.empty()) return;
    rabbitmq::testing::Publisher admin(url_);
    if (admin.ok()) {
      (void)admin.DeleteQueue(queue_);
      (void)admin.DeleteExchange(exchange_);
    }
  }

  // Consumes the exchange as a node does, with a queue of the test's own.
  void consume() {
    rabbitmq::testing::StderrCapture cap;
    consumer_ = rabbitmq::NewRabbitmq(
        url_, std::make_unique<rabbitmq::AmqpConfig>(rabbitmq::defaultAmqpConfig()));
    ASSERT_TRUE(consumer_->Connect().ok());
    auto handler = [this](std::string_view body) {
      {
        std::lock_guard lock(mu_);
        bodies_.emplace_back(body);
      }
      cv_.notify_all();
      return Error();
    };
    ASSERT_TRUE(consumer_
                    ->Subscribe(handler, {rabbitmq::Queue(queue_), rabbitmq::Key(""),
                                          rabbitmq::Exchange({exchange_, "fanout", true})})
                    .ok());
    ASSERT_TRUE(cap.WaitFor("start consume queue: " + queue_));
  }

  // The n-th message received, decoded; waits up to 30 s for it.
  eventmsg::Event received(size_t n) {
    std::unique_lock lock(mu_);
    eventmsg::Event ev;
    if (!cv_.wait_for(lock, 30s, [&] { return bodies_.size() > n; })) {
      ADD_FAILURE() << "message " << n << " did not arrive";
    } else if (!ev.ParseFromString(bodies_[n])) {
      ADD_FAILURE() << "message " << n << " does not decode";
    }
    return ev;
  }

  std::string url_, exchange_, queue_;
  std::unique_ptr<rabbitmq::Rabbitmq> consumer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> bodies_;
};

TEST_F(VantorEventBrokerTest, EveryCommandArrivesDecoded) {
  consume();
  ConfigFile conf(url_, exchange_);
  struct Case {
    std::vector<std::string> args;
    std::string want;  // the Event in text form
  };
  const Case cases[] = {
      {{"record-set", "A", "www", "example.com"},
       R"(cmd: RECORD_SET record { type: "A" name: "www" domain: "example.com" data_source: ORIGIN })"},
      {{"record-del", "CNAME", "@", "example.net", "link"},
       R"(cmd: RECORD_DEL record { type: "CNAME" name: "@" domain: "example.net" data_source: LINK })"},
      {{"site-disable", "example.org"}, R"(cmd: SITE_DISABLE site_domain: "example.org")"},
      {{"site-enable", "example.org"}, R"(cmd: SITE_ENABLE site_domain: "example.org")"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.want);
    std::vector<std::string> args = {"-conf", conf.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun r = runTool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "published " + c.want + " to exchange " + exchange_ + "\n");
    EXPECT_EQ(received(i).ShortDebugString(), c.want);
  }
  // The flags stand in for the file.
  const ToolRun r = runTool(
      {"-url", url_, "-exchange", exchange_, "-type", "fanout", "site-enable", "flags.example"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(received(std::size(cases)).site_domain(), "flags.example");
}

// Failures name what went wrong and never the password of the broker URL.
TEST_F(VantorEventBrokerTest, PasswordIsNeverShown) {
  const std::string secret = "Amqp-Secret-4711";
  const std::string hostPart = url_.substr(url_.find('@') + 1);  // host:port/vhost
  const std::string closed = "127.0.0.1:" + std::to_string(sys::testing::FreeLoopbackPort());
  struct Case {
    std::string url;
    std::string line;  // how the first line of standard error starts
  };
  const Case cases[] = {
      {"amqp://guest:" + secret + "@" + hostPart, "vantor-event: login: "},
      {"amqp://guest:" + secret + "@" + closed + "/", "vantor-event: dial tcp " + closed + ": "},
      {"http://guest:" + secret + "@127.0.0.1/",
       "vantor-event: the broker URL is not an amqp:// or amqps:// URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ConfigFile conf(c.url, exchange_);
    const ToolRun r = runTool({"-conf", conf.path(), "site-enable", "a.example"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(firstLine(r.err).rfind(c.line, 0), 0u) << r.err;
    EXPECT_GT(firstLine(r.err).size(), std::string("vantor-event: ").size()) << r.err;
    EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
}  // namespace vantor
