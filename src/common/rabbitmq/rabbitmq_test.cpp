#include "common/rabbitmq/rabbitmq.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "common/rabbitmq/backoff.h"
#include "common/rabbitmq/socket.h"
#include "common/rabbitmq/testing.h"
#include "common/tls/testing.h"
#include "library/sync/mutex.h"

namespace vantor::rabbitmq {
namespace {

using namespace std::chrono_literals;
using testing::Publisher;
using testing::StderrCapture;
using testing::UniqueName;

TEST(ForeverBackoff, IntervalsGrowToTenSecondsAndReset) {
  for (int trial = 0; trial < 200; trial++) {
    ForeverBackoff b = NewForeverBackoff();
    double interval = 100;
    for (int k = 0; k < 16; k++) {
      const double ms = std::chrono::duration<double, std::milli>(b.NextBackOff()).count();
      ASSERT_GE(ms, 0.5 * interval - 1e-6) << "draw " << k;
      ASSERT_LE(ms, 1.5 * interval + 1e-6) << "draw " << k;
      interval = std::min(interval * 1.5, 10000.0);
    }
    b.Reset();
    const double ms = std::chrono::duration<double, std::milli>(b.NextBackOff()).count();
    ASSERT_GE(ms, 50 - 1e-6);
    ASSERT_LE(ms, 150 + 1e-6);
  }
}

TEST(ForeverBackoff, FirstTickAtOnceThenOneIntervalAfterTheTaken) {
  ForeverBackoff b;
  std::vector<ForeverBackoff::Clock::duration> asked;
  auto sleep = [&](ForeverBackoff::Clock::time_point t) {
    asked.push_back(t - ForeverBackoff::Clock::now());
    return true;
  };
  ASSERT_TRUE(b.Next(sleep));
  EXPECT_TRUE(asked.empty());
  ASSERT_TRUE(b.Next(sleep));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_GT(asked[0], 30ms);
  EXPECT_LE(asked[0], 150ms);
  // A stop during the wait ends Next.
  EXPECT_FALSE(b.Next([](ForeverBackoff::Clock::time_point) { return false; }));
}

TEST(RedactURL, HidesOnlyThePassword) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"amqp://guest:s3cret@127.0.0.1:5672/", "amqp://guest:xxxxx@127.0.0.1:5672/"},
      {"amqp://user:p@ss:w@host/vh", "amqp://user:xxxxx@host/vh"},
      {"amqp://user@host:5672/", "amqp://user@host:5672/"},
      {"amqp://host:5672/a@b", "amqp://host:5672/a@b"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

TEST(BrokerURL, PartsAndTheDefaultVirtualHost) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    int port;
    bool tls;
    const char* vhost;
  };
  const Case cases[] = {
      {"amqp://guest:guest@10.0.0.5:5673/", true, "10.0.0.5", 5673, false, "/"},
      {"amqp://broker", true, "broker", 5672, false, "/"},
      {"amqps://broker/events", true, "broker", 5671, true, "events"},
      {"amqp://broker/%2f", true, "broker", 5672, false, "/"},
      {"http://broker/", false, "", 0, false, ""},
      {"amqp://broker:port/", false, "", 0, false, ""},
  };
  for (const Case& c : cases) {
    BrokerURL u;
    ASSERT_EQ(u.Parse(c.url), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_STREQ(u.info().host, c.host) << c.url;
    EXPECT_EQ(u.info().port, c.port) << c.url;
    EXPECT_EQ(u.info().ssl != 0, c.tls) << c.url;
    EXPECT_STREQ(u.vhost(), c.vhost) << c.url;
  }
}

TEST(Rabbitmq, SubscribeBeforeConnectIsNotConnected) {
  auto r = NewRabbitmq("amqp://guest:guest@127.0.0.1:1/", nullptr);
  Error err = r->Subscribe([](std::string_view) { return Error(); }, {Queue("q")});
  EXPECT_EQ(err.text(), "not connected");
}

TEST(Rabbitmq, FirstConnectFailsOnceWithoutPassword) {
  auto r = NewRabbitmq("amqp://guest:s3cret@127.0.0.1:1/", nullptr);
  Error err = r->Connect();
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.text().find("127.0.0.1:1"), std::string::npos) << err.text();
  EXPECT_EQ(err.text().find("s3cret"), std::string::npos) << err.text();
  auto bad = NewRabbitmq("nothttp://guest:s3cret@x", nullptr);
  err = bad->Connect();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text().find("s3cret"), std::string::npos) << err.text();
}

// The bodies handed to a handler, in arrival order.
class Received {
 public:
  // A handler that keeps every body and fails the ones equal to "fail".
  Handler collect() {
    return [this](std::string_view body) {
      MutexLock lk(mu_);
      got_.emplace_back(body);
      return body == "fail" ? Error::New("handler says no") : Error();
    };
  }
  // Waits up to 30 s for at least n bodies.
  bool waitGot(size_t n) {
    for (int i = 0; i < 1500; i++) {
      {
        MutexLock lk(mu_);
        if (got_.size() >= n) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::vector<std::string> got() {
    MutexLock lk(mu_);
    return got_;
  }

 private:
  Mutex mu_;
  std::vector<std::string> got_ GUARDED_BY(mu_);
};

// Tests against the shared broker.
class BrokerTest : public ::testing::Test, protected Received {
 protected:
  void SetUp() override {
    bool require = false;
    url_ = testing::SharedBrokerURL(&require);
    if (url_.empty()) {
      if (require) FAIL() << "VANTOR_TEST_AMQP_URL is not set";
      GTEST_SKIP() << "no broker (VANTOR_TEST_AMQP_URL)";
    }
    exchange_ = UniqueName("ex");
    queue_ = UniqueName("q");
    pub_ = std::make_unique<Publisher>(url_);
    ASSERT_TRUE(pub_->ok());
  }
  void TearDown() override {
    if (pub_ && pub_->ok()) {
      (void)pub_->DeleteQueue(queue_);
      (void)pub_->DeleteExchange(exchange_);
    }
  }
  std::vector<Option> nodeOptions() {
    return {Queue(queue_), DurableQueue(), Key(""), Exchange({exchange_, "fanout", true})};
  }
  std::string url_, exchange_, queue_;
  std::unique_ptr<Publisher> pub_;
};

TEST_F(BrokerTest, ConsumesInOrderAndLogsHandlerErrors) {
  StderrCapture cap;
  auto r = NewRabbitmq(
      url_, std::make_unique<AmqpConfig>(AmqpConfig{10s, {{"connection_name", "t"}}, ""}));
  ASSERT_TRUE(r->Connect().ok());
  ASSERT_TRUE(r->Subscribe(collect(), nodeOptions()).ok());
  ASSERT_TRUE(cap.WaitFor("Info: rabbitmq start consume queue: " + queue_ + "\n"));
  for (const char* body : {"one", "fail", "three"}) {
    ASSERT_TRUE(pub_->Publish(exchange_, "", body).ok());
  }
  ASSERT_TRUE(waitGot(3));
  EXPECT_EQ(got(), (std::vector<std::string>{"one", "fail", "three"}));
  EXPECT_TRUE(cap.WaitFor("Error: rabbitmq subscribe handle: handler says no\n"));
  r->Close();
  // Lines carry the plain logger's date prefix.
  EXPECT_NE(cap.Text().find("/"), std::string::npos);
}

TEST_F(BrokerTest, RefusedLoginNamesTheCauseNotThePassword) {
  std::string bad = url_;
  const size_t at = bad.find('@');
  ASSERT_NE(at, std::string::npos);
  bad = "amqp://guest:wr0ngpass" + bad.substr(at);
  auto r = NewRabbitmq(bad, nullptr);
  Error err = r->Connect();
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.text().find("ACCESS_REFUSED"), std::string::npos) << err.text();
  EXPECT_EQ(err.text().find("wr0ngpass"), std::string::npos) << err.text();
}

TEST_F(BrokerTest, BacklogOfTheDurableQueueArrivesInOrder) {
  {
    StderrCapture cap;
    auto first = NewRabbitmq(url_, nullptr);
    ASSERT_TRUE(first->Connect().ok());
    ASSERT_TRUE(first->Subscribe([](std::string_view) { return Error(); }, nodeOptions()).ok());
    ASSERT_TRUE(cap.WaitFor("start consume queue"));
  }
  // Messages published while nobody consumes wait in the durable queue and
  // start flowing during the next consume setup, before its exchange
  // declaration and binding have been answered.
  std::vector<std::string> want;
  for (int i = 0; i < 50; i++) {
    want.push_back("m" + std::to_string(i));
    ASSERT_TRUE(pub_->Publish(exchange_, "", want.back()).ok());
  }
  auto r = NewRabbitmq(url_, nullptr);
  ASSERT_TRUE(r->Connect().ok());
  ASSERT_TRUE(r->Subscribe(collect(), nodeOptions()).ok());
  ASSERT_TRUE(waitGot(want.size()));
  EXPECT_EQ(got(), want);
}

// Manual acknowledgement: a failed delivery comes back after the back-off,
// one marked unrecoverable is acked after its error line, a success is acked.
TEST_F(BrokerTest, ManualAckRequeuesFailuresAndAcksTheRest) {
  auto r = NewRabbitmq(url_, nullptr);
  ASSERT_TRUE(r->Connect().ok());
  std::vector<Option> opts = nodeOptions();
  opts.push_back(ManualAck(4));
  std::atomic<int> fails{0};
  Handler h = [&](std::string_view body) {
    Error err = collect()(body);
    if (body == "again" && fails++ == 0) return Error::New("first try fails");
    if (body == "poison") return Unrecoverable(Error::New("cannot decode"));
    return err;
  };
  StderrCapture cap;
  ASSERT_TRUE(r->Subscribe(h, opts).ok());
  ASSERT_TRUE(cap.WaitFor("start consume queue"));
  ASSERT_TRUE(pub_->Publish(exchange_, "", "again").ok());
  ASSERT_TRUE(pub_->Publish(exchange_, "", "poison").ok());
  ASSERT_TRUE(waitGot(3));
  EXPECT_TRUE(cap.WaitFor("Error: rabbitmq subscribe handle: first try fails\n"));
  EXPECT_TRUE(cap.WaitFor("Info: rabbitmq requeue msg in 1s\n"));
  EXPECT_TRUE(cap.WaitFor("Error: rabbitmq subscribe handle: cannot decode\n"));
  std::this_thread::sleep_for(1500ms);  // time for a wrong redelivery to show
  r->Close();
  std::vector<std::string> seen = got();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"again", "again", "poison"}));
  // Nothing was left unacknowledged: a new consumer gets nothing.
  auto again = NewRabbitmq(url_, nullptr);
  ASSERT_TRUE(again->Connect().ok());
  ASSERT_TRUE(again->Subscribe(collect(), opts).ok());
  ASSERT_TRUE(cap.WaitFor("start consume queue", 2));
  std::this_thread::sleep_for(500ms);
  again->Close();
  EXPECT_EQ(got().size(), 3u);
}

// A handler that takes longer than the broker's heartbeat timeout keeps the
// connection. At Close the delivery in hand finishes and is acked; one
// prefetched but not started goes back to the queue, and the prefetch limit
// kept the rest of the backlog on the broker: the next consumer gets both.
TEST_F(BrokerTest, SlowHandlerKeepsTheConnectionAndCloseReturnsUnsettled) {
  StderrCapture cap;
  auto r = NewRabbitmq(url_, std::make_unique<AmqpConfig>(AmqpConfig{1s, {}, ""}));
  ASSERT_TRUE(r->Connect().ok());
  std::vector<Option> opts = nodeOptions();
  opts.push_back(ManualAck(2));
  std::atomic<int> handled{0};
  Handler slow = [&](std::string_view body) {
    Error err = collect()(body);
    // The first blocks past two missed heartbeats, the second past Close.
    std::this_thread::sleep_for(handled++ == 0 ? 4s : 1s);
    return err;
  };
  ASSERT_TRUE(r->Subscribe(slow, opts).ok());
  ASSERT_TRUE(cap.WaitFor("start consume queue"));
  for (const char* body : {"a", "b", "c", "d"})
    ASSERT_TRUE(pub_->Publish(exchange_, "", body).ok());
  ASSERT_TRUE(waitGot(2));
  r->Close();
  EXPECT_EQ(cap.Count("notify close"), 0) << cap.Text();
  EXPECT_EQ(got(), (std::vector<std::string>{"a", "b"}));

  auto next = NewRabbitmq(url_, nullptr);
  ASSERT_TRUE(next->Connect().ok());
  ASSERT_TRUE(next->Subscribe(collect(), opts).ok());
  ASSERT_TRUE(waitGot(4));
  std::this_thread::sleep_for(300ms);  // time for a wrong redelivery of "b" to show
  next->Close();
  EXPECT_EQ(got(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(BrokerTest, CancelledConsumerSubscribesAgain) {
  StderrCapture cap;
  auto r = NewRabbitmq(url_, nullptr);
  ASSERT_TRUE(r->Connect().ok());
  ASSERT_TRUE(r->Subscribe(collect(), nodeOptions()).ok());
  ASSERT_TRUE(cap.WaitFor("Info: rabbitmq start consume queue: " + queue_));
  // Deleting the queue cancels the consumer; the connection stays up.
  ASSERT_TRUE(pub_->DeleteQueue(queue_).ok());
  ASSERT_TRUE(
      cap.WaitFor("Info: rabbitmq deliverie channel closed, sleep 100ms and wait reconnect\n"));
  ASSERT_TRUE(cap.WaitFor("Info: rabbitmq start consume queue: " + queue_, 2));
  ASSERT_TRUE(pub_->Publish(exchange_, "", "after").ok());
  ASSERT_TRUE(waitGot(1));
  EXPECT_EQ(got().back(), "after");
  EXPECT_EQ(cap.Count("notify close"), 0) << cap.Text();
}

TEST_F(BrokerTest, ExchangeWithOtherPropertiesIsRetried) {
  ASSERT_TRUE(pub_->DeclareExchange(exchange_, "fanout", /*durable=*/false).ok());
  StderrCapture cap;
  auto r = NewRabbitmq(url_, nullptr);
  ASSERT_TRUE(r->Connect().ok());
  ASSERT_TRUE(r->Subscribe(collect(), nodeOptions()).ok());
  // Each attempt is refused, closes the channel and makes the keeper reconnect.
  ASSERT_TRUE(
      cap.WaitFor("Error: rabbitmq subscribe consume: Exception (406) Reason: "
                  "\"PRECONDITION_FAILED - inequivalent arg 'durable'",
                  3));
  EXPECT_GE(cap.Count("Warning: channel notify close: Exception (406)"), 1) << cap.Text();
  EXPECT_GE(cap.Count("Info: rabbitmq reconnect success"), 1) << cap.Text();
  // Once the exchange is as the subscription wants it, consuming starts.
  ASSERT_TRUE(pub_->DeleteExchange(exchange_).ok());
  ASSERT_TRUE(cap.WaitFor("Info: rabbitmq start consume queue: " + queue_));
  ASSERT_TRUE(pub_->Publish(exchange_, "", "ok").ok());
  ASSERT_TRUE(waitGot(1));
}

// A broker of the test's own, stopped and started again while consuming.
TEST(RabbitmqRestart, ReconnectsAndConsumesAgain) {
  bool require = false;
  if (testing::SharedBrokerURL(&require).empty() && !require) {
    GTEST_SKIP() << "broker tests are off (VANTOR_TEST_AMQP_URL)";
  }
  testing::PrivateBroker broker;
  {
    const Error started = broker.Start();
    ASSERT_TRUE(started.ok()) << started.text();
  }
  const std::string exchange = UniqueName("ex"), queue = UniqueName("q");
  StderrCapture cap;
  auto r = NewRabbitmq(broker.URL(), nullptr);
  ASSERT_TRUE(r->Connect().ok());
  Received rx;
  ASSERT_TRUE(r->Subscribe(rx.collect(),
                           {Queue(queue), DurableQueue(), Exchange({exchange, "fanout", true})})
                  .ok());
  ASSERT_TRUE(cap.WaitFor("Info: rabbitmq start consume queue: " + queue));

  broker.Stop();
  ASSERT_TRUE(cap.WaitFor("Warning: connection notify close: "));
  ASSERT_TRUE(
      cap.WaitFor("Info: rabbitmq deliverie channel closed, sleep 100ms and wait reconnect"));
  ASSERT_TRUE(cap.WaitFor("Error: rabbitmq reconnect: ", 3));
  {
    const Error started = broker.Start();
    ASSERT_TRUE(started.ok()) << started.text();
  }
  ASSERT_TRUE(cap.WaitFor("Info: rabbitmq reconnect success", 1, 60s));
  ASSERT_TRUE(cap.WaitFor("Info: rabbitmq start consume queue: " + queue, 2));
  Publisher pub(broker.URL());
  ASSERT_TRUE(pub.ok());
  ASSERT_TRUE(pub.Publish(exchange, "", "back").ok());
  ASSERT_TRUE(rx.waitGot(1));
  ASSERT_EQ(rx.got(), std::vector<std::string>{"back"});
  EXPECT_EQ(cap.Text().find("guest:guest"), std::string::npos);
}

// amqps:// against a broker of the test's own with a TLS listener, whose
// certificate is issued by a test CA for "localhost". One test, so that the
// broker (12-15 s to start) starts once.
TEST(RabbitmqTLS, VerifiedBrokerConsumesAndOthersAreRefused) {
  bool require = false;
  testing::SharedBrokerURL(&require);
  std::string why;
  if (!tls::testing::OpensslAvailable(&why) || !testing::BrokerInstalled(&why)) {
    if (require) FAIL() << why;
    GTEST_SKIP() << why;
  }
  auto made = tls::testing::Certs::Make();
  ASSERT_TRUE(made.ok()) << made.error().text();
  const tls::testing::Certs& certs = **made;
  testing::PrivateBroker broker(testing::BrokerTLS{certs.CAFile, certs.CertFile, certs.KeyFile});
  {
    const Error started = broker.Start();
    ASSERT_TRUE(started.ok()) << started.text();
  }
  auto withCA = [](const std::string& caFile) {
    auto c = std::make_unique<AmqpConfig>(defaultAmqpConfig());
    c->CAFile = caFile;
    return c;
  };

  {
    SCOPED_TRACE("the test CA trusted");
    const std::string exchange = UniqueName("ex"), queue = UniqueName("q");
    StderrCapture cap;
    auto r = NewRabbitmq(broker.TLSURL("localhost"), withCA(certs.CAFile));
    ASSERT_TRUE(r->Connect().ok());
    Received rx;
    ASSERT_TRUE(r->Subscribe(rx.collect(),
                             {Queue(queue), Exchange({exchange, "fanout", false}), ManualAck(8)})
                    .ok());
    ASSERT_TRUE(cap.WaitFor("Info: rabbitmq start consume queue: " + queue));
    Publisher pub(broker.URL());
    ASSERT_TRUE(pub.ok());
    ASSERT_TRUE(pub.Publish(exchange, "", "over tls").ok());
    EXPECT_TRUE(rx.waitGot(1));
    r->Close();
    EXPECT_EQ(rx.got(), std::vector<std::string>{"over tls"});
  }

  // Connect fails once, with an error that names the broker and TLS and never
  // the password; the client never falls back to plain AMQP.
  const std::string password = "s3cret-tls";
  struct Case {
    std::string url, caFile, want;
  };
  const std::string plainPort = broker.URL().substr(broker.URL().rfind(':') + 1);
  const std::vector<Case> cases = {
      {broker.TLSURL("localhost", password), certs.OtherCAFile,
       "broker certificate failed to verify: self-signed certificate in certificate chain "
       "(trusted: CA file \"" +
           certs.OtherCAFile + "\")"},
      // The test CA is in no system trust store.
      {broker.TLSURL("localhost", password), "",
       "broker certificate failed to verify: self-signed certificate in certificate chain "
       "(trusted: the system's trust store)"},
      // The certificate names "localhost", not the address.
      {broker.TLSURL("127.0.0.1", password), certs.CAFile,
       "broker certificate failed to verify: IP address mismatch"},
      {broker.TLSURL("localhost", password), certs.Dir + "/missing.pem",
       "cannot load CA file \"" + certs.Dir + "/missing.pem\": No such file or directory"},
      {"amqps://guest:" + password + "@localhost:" + plainPort, certs.CAFile,
       "TLS handshake with the broker failed"},
  };
  for (const Case& c : cases) {
    auto r = NewRabbitmq(c.url, withCA(c.caFile));
    Error err = r->Connect();
    const std::string label = RedactURL(c.url) + " with CA file \"" + c.caFile + "\"";
    ASSERT_FALSE(err.ok()) << label;
    EXPECT_EQ(err.text().rfind("dial tls ", 0), 0u) << label << ": " << err.text();
    EXPECT_NE(err.text().find(c.want), std::string::npos) << label << ": " << err.text();
    EXPECT_EQ(err.text().find(password), std::string::npos) << label << ": " << err.text();
  }
}

}  // namespace
}  // namespace vantor::rabbitmq
