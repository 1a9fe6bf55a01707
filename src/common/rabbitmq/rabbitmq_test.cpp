#include "common/rabbitmq/rabbitmq.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <thread>
#include <vector>

#include "common/rabbitmq/backoff.h"
#include "common/rabbitmq/socket.h"
#include "common/rabbitmq/testing.h"
#include "common/tls/testing.h"
#include "library/clock/testing.h"
#include "library/sync/mutex.h"

namespace vantor::rabbitmq {
namespace {

using namespace std::chrono_literals;
using testing::Publisher;
using testing::StderrCapture;
using testing::UniqueName;

TEST(ForeverBackoff, IntervalsGrowToTenSecondsAndReset) {
  for (int trial = 0; trial < 200; trial++) {
    ForeverBackoff b;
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

// Ticks run on the clock the back-off is given: the next one is asked for
// one interval after the tick taken, and time that has passed counts.
TEST(ForeverBackoff, FirstTickAtOnceThenOneIntervalAfterTheTaken) {
  clock::testing::FakeClock clk;
  ForeverBackoff b(clk);
  std::vector<std::chrono::nanoseconds> asked;
  auto sleep = [&](clock::Clock::TimePoint t) {
    asked.push_back(t - clk.Now());
    clk.Advance(t - clk.Now());
    return true;
  };
  ASSERT_TRUE(b.Next(sleep));
  EXPECT_TRUE(asked.empty());
  ASSERT_TRUE(b.Next(sleep));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_GE(asked[0], 50ms);
  EXPECT_LE(asked[0], 150ms);
  // A tick that fell due while the caller was busy is taken at once.
  clk.Advance(1s);
  ASSERT_TRUE(b.Next(sleep));
  EXPECT_EQ(asked.size(), 1u);
  // A stop during the wait ends Next.
  EXPECT_FALSE(b.Next([](clock::Clock::TimePoint) { return false; }));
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

// Waits up to 30 s for `done`.
bool waitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 1500; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Moves a fake clock on by `step` every 20 ms until stopped.
class ClockMover {
 public:
  ClockMover(clock::testing::FakeClock& clk, std::chrono::nanoseconds step)
      : thread_([this, &clk, step] {
          while (!done_) {
            clk.Advance(step);
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~ClockMover() { Stop(); }
  void Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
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
  clock::testing::FakeClock clk;
  auto r = NewRabbitmq(url_, nullptr, clk);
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
  ASSERT_TRUE(waitGot(2));
  EXPECT_TRUE(cap.WaitFor("Error: rabbitmq subscribe handle: first try fails\n"));
  EXPECT_TRUE(cap.WaitFor("Info: rabbitmq requeue msg in 1s\n"));
  EXPECT_TRUE(cap.WaitFor("Error: rabbitmq subscribe handle: cannot decode\n"));
  clk.Advance(1s);
  ASSERT_TRUE(waitGot(3));
  // Past every back-off, so a wrong requeue would be redelivered meanwhile.
  clk.Advance(10s);
  std::this_thread::sleep_for(300ms);  // time for a wrong redelivery to show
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
  std::atomic<int64_t> secondWaitedMs{-1};
  Handler slow = [&](std::string_view body) {
    Error err = collect()(body);
    if (handled == 1) {
      secondWaitedMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(DeliveryWait()).count();
    }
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
  // "b" arrived with "a" (prefetch 2) and waited for its handler.
  EXPECT_GE(secondWaitedMs.load(), 3000);
  EXPECT_EQ(DeliveryWait(), 0ns);  // outside a handler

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

// Declare makes the queue and its binding before anybody consumes, so what
// is published meanwhile waits there; a queue that is gone later (deleted on
// the broker) is declared again by the next setup, which reports it once.
TEST_F(BrokerTest, DeclaredQueueKeepsEarlyMessagesAndALostQueueIsReported) {
  StderrCapture cap;
  auto r = NewRabbitmq(url_, nullptr);
  EXPECT_EQ(r->Declare(nodeOptions()).text(), "not connected");
  ASSERT_TRUE(r->Connect().ok());
  ASSERT_TRUE(r->Declare(nodeOptions()).ok());
  for (const char* body : {"early1", "early2"}) {
    ASSERT_TRUE(pub_->Publish(exchange_, "", body).ok());
  }
  std::atomic<int> lost{0};
  std::vector<Option> opts = nodeOptions();
  opts.push_back(ManualAck(4));
  opts.push_back(OnQueueMissing([&] { lost++; }));
  ASSERT_TRUE(r->Subscribe(collect(), opts).ok());
  ASSERT_TRUE(waitGot(2));
  EXPECT_EQ(got(), (std::vector<std::string>{"early1", "early2"}));

  ASSERT_TRUE(pub_->DeleteQueue(queue_).ok());
  ASSERT_TRUE(cap.WaitFor("Info: rabbitmq start consume queue: " + queue_, 2));
  ASSERT_TRUE(waitUntil([&] { return lost.load() == 1; })) << cap.Text();
  ASSERT_TRUE(pub_->Publish(exchange_, "", "after").ok());
  ASSERT_TRUE(waitGot(3));
  EXPECT_EQ(got().back(), "after");
  r->Close();
  EXPECT_EQ(lost.load(), 1);
  // The check for the queue never costs the connection or the channel.
  EXPECT_EQ(cap.Count("notify close"), 0) << cap.Text();
}

// A failed delivery waits for its requeue while the handler goes on: with the
// clock standing still it is held, and the next one is handled meanwhile.
// Moving the clock past the back-off brings it back; one still held when the
// client closes goes back to the queue.
TEST_F(BrokerTest, FailedDeliveryIsHeldWithoutHoldingUpTheNext) {
  clock::testing::FakeClock clk;
  StderrCapture cap;
  auto r = NewRabbitmq(url_, nullptr, clk);
  ASSERT_TRUE(r->Connect().ok());
  ASSERT_TRUE(r->Declare(nodeOptions()).ok());
  ASSERT_TRUE(pub_->Publish(exchange_, "", "bad").ok());
  ASSERT_TRUE(pub_->Publish(exchange_, "", "good").ok());
  std::vector<Option> opts = nodeOptions();
  opts.push_back(ManualAck(8));
  opts.push_back(RequeueBackoff(1s, 10s));
  Handler h = [&](std::string_view body) {
    Error err = collect()(body);
    return body == "bad" ? Error::New("bad fails") : err;
  };
  ASSERT_TRUE(r->Subscribe(h, opts).ok());
  ASSERT_TRUE(waitGot(2));
  EXPECT_EQ(got(), (std::vector<std::string>{"bad", "good"}));
  ASSERT_TRUE(cap.WaitFor("Info: rabbitmq requeue msg in 1s\n"));

  clk.Advance(1s);
  ASSERT_TRUE(waitGot(3));
  EXPECT_EQ(got()[2], "bad");
  ASSERT_TRUE(cap.WaitFor("Info: rabbitmq requeue msg in 2s\n"));
  r->Close();

  // "bad", held again at the close, is back on the queue; "good" was acked.
  Received next;
  auto again = NewRabbitmq(url_, nullptr);
  ASSERT_TRUE(again->Connect().ok());
  ASSERT_TRUE(again->Subscribe(next.collect(), nodeOptions()).ok());
  ASSERT_TRUE(next.waitGot(1));
  std::this_thread::sleep_for(300ms);  // time for a wrong redelivery of "good" to show
  again->Close();
  EXPECT_EQ(next.got(), std::vector<std::string>{"bad"});
}

// Failures are counted per body: one that fails ten times is acked and parked
// after the back-off grew from 1 s to 10 s; one whose failures end in a
// success starts from zero when it fails again, and is never parked.
TEST_F(BrokerTest, MessageFailingTenTimesIsParked) {
  clock::testing::FakeClock clk;
  StderrCapture cap;
  auto r = NewRabbitmq(url_, nullptr, clk);
  ASSERT_TRUE(r->Connect().ok());
  Mutex mu;
  std::map<std::string, int> seen;  // handler calls per body
  int flakyFailures = 0;            // failures left for "flaky"
  std::vector<std::pair<std::string, std::string>> parked;
  Handler h = [&](std::string_view body) {
    MutexLock lk(mu);
    seen[std::string(body)]++;
    if (body == "poison") return Error::New("always fails");
    if (body == "flaky" && flakyFailures > 0) {
      flakyFailures--;
      return Error::New("fails for a while");
    }
    return Error();
  };
  std::vector<Option> opts = nodeOptions();
  opts.push_back(ManualAck(8));
  opts.push_back(RequeueBackoff(1s, 10s));
  opts.push_back(ParkAfter(10, [&](std::string_view body, const Error& last) {
    MutexLock lk(mu);
    parked.emplace_back(body, last.text());
  }));
  ASSERT_TRUE(r->Subscribe(h, opts).ok());
  ASSERT_TRUE(cap.WaitFor("start consume queue"));
  ClockMover mover(clk, 10s);
  ASSERT_TRUE(pub_->Publish(exchange_, "", "poison").ok());
  ASSERT_TRUE(waitUntil([&] {
    MutexLock lk(mu);
    return !parked.empty();
  }));
  // The waits between its failures grew from 1 s to 10 s.
  std::string waits;
  const std::string text = cap.Text(), info = "Info: rabbitmq requeue msg in ";
  for (size_t at = text.find(info); at != std::string::npos; at = text.find(info, at + 1)) {
    waits += text.substr(at + info.size(), text.find('\n', at) - at - info.size()) + " ";
  }
  EXPECT_EQ(waits, "1s 2s 4s 8s 10s 10s 10s 10s 10s ");

  for (int round = 1; round <= 2; round++) {
    {
      MutexLock lk(mu);
      flakyFailures = 9;
    }
    ASSERT_TRUE(pub_->Publish(exchange_, "", "flaky").ok());
    ASSERT_TRUE(waitUntil([&] {
      MutexLock lk(mu);
      return flakyFailures == 0 && seen["flaky"] == 10 * round;
    })) << round;
  }
  mover.Stop();
  std::this_thread::sleep_for(300ms);  // time for a wrong redelivery to show
  r->Close();
  {
    MutexLock lk(mu);
    EXPECT_EQ(parked,
              (std::vector<std::pair<std::string, std::string>>{{"poison", "always fails"}}));
    EXPECT_EQ(seen["poison"], 10);
    EXPECT_EQ(seen["flaky"], 20);
  }
  // Parked and succeeded messages were acked: a new consumer gets nothing.
  Received next;
  auto again = NewRabbitmq(url_, nullptr);
  ASSERT_TRUE(again->Connect().ok());
  ASSERT_TRUE(again->Subscribe(next.collect(), nodeOptions()).ok());
  ASSERT_TRUE(cap.WaitFor("start consume queue", 2));
  std::this_thread::sleep_for(300ms);
  again->Close();
  EXPECT_TRUE(next.got().empty());
}

TEST_F(BrokerTest, ExchangeWithOtherPropertiesIsRetried) {
  ASSERT_TRUE(pub_->DeclareExchange(exchange_, "fanout", /*durable=*/false).ok());
  StderrCapture cap;
  auto r = NewRabbitmq(url_, nullptr);
  ASSERT_TRUE(r->Connect().ok());
  // Declare reports the refusal; the subscription keeps trying.
  EXPECT_NE(r->Declare(nodeOptions()).text().find("PRECONDITION_FAILED"), std::string::npos);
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
  // A second queue, not durable: the restart loses it, and the subscription
  // reports that when it declares it again.
  const std::string lostQueue = UniqueName("q");
  StderrCapture cap;
  Received rx, lostRx;
  std::atomic<int> durableMissing{0}, lostMissing{0};
  // One client each: a client's subscriptions share its one channel.
  auto r = NewRabbitmq(broker.URL(), nullptr);
  auto lost = NewRabbitmq(broker.URL(), nullptr);
  ASSERT_TRUE(r->Connect().ok());
  ASSERT_TRUE(lost->Connect().ok());
  const std::vector<Option> durable = {Queue(queue), DurableQueue(),
                                       Exchange({exchange, "fanout", true}),
                                       OnQueueMissing([&] { durableMissing++; })};
  const std::vector<Option> transient = {Queue(lostQueue), Exchange({exchange, "fanout", true}),
                                         OnQueueMissing([&] { lostMissing++; })};
  ASSERT_TRUE(r->Declare(durable).ok());
  ASSERT_TRUE(lost->Declare(transient).ok());
  ASSERT_TRUE(r->Subscribe(rx.collect(), durable).ok());
  ASSERT_TRUE(lost->Subscribe(lostRx.collect(), transient).ok());
  ASSERT_TRUE(cap.WaitFor("Info: rabbitmq start consume queue: " + queue));
  ASSERT_TRUE(cap.WaitFor("Info: rabbitmq start consume queue: " + lostQueue));

  broker.Stop();
  ASSERT_TRUE(cap.WaitFor("Warning: connection notify close: "));
  ASSERT_TRUE(
      cap.WaitFor("Info: rabbitmq deliverie channel closed, sleep 100ms and wait reconnect"));
  ASSERT_TRUE(cap.WaitFor("Error: rabbitmq reconnect: ", 3));
  {
    const Error started = broker.Start();
    ASSERT_TRUE(started.ok()) << started.text();
  }
  ASSERT_TRUE(cap.WaitFor("Info: rabbitmq reconnect success", 2, 60s));
  ASSERT_TRUE(cap.WaitFor("Info: rabbitmq start consume queue: " + queue, 2));
  ASSERT_TRUE(cap.WaitFor("Info: rabbitmq start consume queue: " + lostQueue, 2));
  Publisher pub(broker.URL());
  ASSERT_TRUE(pub.ok());
  ASSERT_TRUE(pub.Publish(exchange, "", "back").ok());
  ASSERT_TRUE(rx.waitGot(1));
  ASSERT_TRUE(lostRx.waitGot(1));
  ASSERT_EQ(rx.got(), std::vector<std::string>{"back"});
  ASSERT_EQ(lostRx.got(), std::vector<std::string>{"back"});
  EXPECT_EQ(durableMissing.load(), 0);
  EXPECT_EQ(lostMissing.load(), 1);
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
