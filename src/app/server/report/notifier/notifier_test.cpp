#include "app/server/report/notifier/notifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/server/report/notifier/testing.h"
#include "common/tls/testing.h"
#include "library/clock/testing.h"

namespace vantor::report::notifier {
namespace {

using namespace std::chrono_literals;
using clock::testing::FakeClock;
using testing::Collector;

std::unique_ptr<BigDataNotifier> notifierFor(const std::string& host,
                                             const std::string& caFile = "",
                                             clock::Clock& clock = testing::InstantWaits()) {
  return NewBigDataNotifier({.Host = host, .CAFile = caFile}, clock);
}

TEST(NotifierTest, PostsBodyWithExactHeaderOverOneConnection) {
  Collector collector;
  auto n = notifierFor(collector.Host());
  EXPECT_EQ(n->url(), "http://" + collector.Host() + "/logs");
  const std::string body("\x12\x0b\x00\xff binary", 12);
  ASSERT_FALSE(n->Send(body)) << "first";
  ASSERT_FALSE(n->Send("second")) << "second";

  auto reqs = collector.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/logs");
  EXPECT_EQ(reqs[0].Header("Content-Type"), std::vector<std::string>{"Keep-Alive"});
  EXPECT_EQ(reqs[0].Header("Host"), std::vector<std::string>{collector.Host()});
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_EQ(reqs[1].body, "second");
  EXPECT_EQ(collector.Connections(), 1u) << "the handle should keep its connection";
}

TEST(NotifierTest, StatusOutcomes) {
  struct Case {
    std::vector<int> statuses;  // answers in turn, the last one repeated
    size_t wantRequests;
    std::string wantError;  // empty: success
  };
  std::vector<Case> cases = {
      {{201}, 1, "resp status code: 201"},
      {{404}, 1, "resp status code: 404"},
      {{500}, kMaxAttempts, "resp status code: 500"},
      {{429}, kMaxAttempts, "resp status code: 429"},
      {{503, 200}, 2, ""},
      {{500, 502, 503, 200}, 4, ""},
      {{503, 404}, 2, "resp status code: 404"},
  };
  for (const auto& c : cases) {
    Collector collector(c.statuses.back());
    collector.SetNextStatuses(c.statuses);
    auto n = notifierFor(collector.Host());
    auto err = n->Send("x");
    std::string label = "first status " + std::to_string(c.statuses.front()) + ", " +
                        std::to_string(c.statuses.size()) + " statuses";
    EXPECT_EQ(err.text(), c.wantError) << label;
    EXPECT_EQ(collector.RequestCount(), c.wantRequests) << label;
  }
}

// A collector that accepts and reads but never answers costs each attempt
// no more than the request timeout; once it answers again, sends succeed.
TEST(NotifierTest, StalledCollectorTimesOutAndRecovers) {
  Collector collector(200, Collector::Mode::kStall);
  auto n = notifierFor(collector.Host());
  Timing t;
  t.RequestTimeout = 300ms;  // libcurl's limit: real time
  n->SetTiming(t);
  auto start = std::chrono::steady_clock::now();
  auto err = n->Send("x");
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err.text().rfind("http post error: ", 0), 0u) << err.text();
  EXPECT_NE(err.text().find("timed out"), std::string::npos) << err.text();
  EXPECT_EQ(collector.RequestCount(), static_cast<size_t>(kMaxAttempts));
  EXPECT_GE(elapsed, kMaxAttempts * t.RequestTimeout);
  // Four timeouts (the retry waits take no real time here), with slack for a
  // loaded machine, far below one default timeout.
  EXPECT_LT(elapsed, kMaxAttempts * t.RequestTimeout + 5s);

  collector.SetMode(Collector::Mode::kRespond);
  EXPECT_FALSE(n->Send("y"));
  auto reqs = collector.Requests();
  ASSERT_EQ(reqs.size(), static_cast<size_t>(kMaxAttempts) + 1);
  EXPECT_EQ(reqs.back().body, "y");
}

TEST(NotifierTest, DefaultTimingBoundsEveryRequest) {
  Timing t = notifierFor("127.0.0.1:1")->timing();
  EXPECT_EQ(t.ConnectTimeout, 5s);
  EXPECT_EQ(t.RequestTimeout, 30s);
  EXPECT_EQ(t.RetryWait, 300ms);
  EXPECT_EQ(t.MaxRetryWait, 2s);
}

TEST(NotifierTest, RetriesFailuresWithoutResponse) {
  // Connections accepted and closed at once: four attempts, then an error.
  Collector closing(200, Collector::Mode::kCloseAtOnce);
  auto err = notifierFor(closing.Host())->Send("x");
  EXPECT_EQ(err.text().rfind("http post error: ", 0), 0u) << err.text();
  EXPECT_EQ(closing.Connections(), static_cast<size_t>(kMaxAttempts));

  // Refused connections: between the four attempts the waits are 300 ms,
  // 300-600 ms and 600-1200 ms.
  FakeClock clock;
  clock.SetAutoAdvance(true);
  auto host = "127.0.0.1:" + std::to_string(testing::ClosedPort());
  err = notifierFor(host, "", clock)->Send("x");
  EXPECT_EQ(err.text().rfind("http post error: Post \"http://" + host + "/logs\": ", 0), 0u)
      << err.text();
  const std::vector<std::chrono::nanoseconds> waits = clock.WaitDurations();
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_EQ(waits[0], 300ms);
  EXPECT_GE(waits[1], 300ms);
  EXPECT_LE(waits[1], 600ms);
  EXPECT_GE(waits[2], 600ms);
  EXPECT_LE(waits[2], 1200ms);
}

TEST(NotifierTest, SchemeOfTheHostPicksHTTPOrHTTPS) {
  struct Case {
    const char* host;
    const char* url;
  };
  const Case cases[] = {
      {"collector:8080", "http://collector:8080/logs"},
      {"http://collector:8080", "http://collector:8080/logs"},
      {"https://collector:8443", "https://collector:8443/logs"},
      {"HTTPS://collector/", "https://collector/logs"},
      {"[::1]:8443", "http://[::1]:8443/logs"},
  };
  for (const Case& c : cases) EXPECT_EQ(notifierFor(c.host)->url(), c.url) << c.host;
}

// An https collector: a TLS front with a certificate for "localhost" issued by
// a test CA, relaying to the plain test collector.
class NotifierTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!tls::testing::OpensslAvailable(&why)) GTEST_SKIP() << why;
    auto certs = tls::testing::Certs::Make();
    ASSERT_TRUE(certs.ok()) << certs.error().text();
    certs_ = std::move(*certs);
    const std::string host = collector_.Host();
    const auto port = static_cast<uint16_t>(std::stoi(host.substr(host.find(':') + 1)));
    auto relay = tls::testing::Relay::Start(certs_->CertFile, certs_->KeyFile, port);
    ASSERT_TRUE(relay.ok()) << relay.error().text();
    relay_ = std::move(*relay);
  }
  std::string port() const { return std::to_string(relay_->Port()); }

  Collector collector_;
  std::unique_ptr<tls::testing::Certs> certs_;
  std::unique_ptr<tls::testing::Relay> relay_;
};

TEST_F(NotifierTLSTest, PostsOverVerifiedTLS) {
  auto n = notifierFor("https://localhost:" + port(), certs_->CAFile);
  ASSERT_FALSE(n->Send("over tls")) << "first";
  ASSERT_FALSE(n->Send("again")) << "second";
  auto reqs = collector_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/logs");
  EXPECT_EQ(reqs[0].Header("Content-Type"), std::vector<std::string>{"Keep-Alive"});
  EXPECT_EQ(reqs[0].body, "over tls");
  EXPECT_EQ(reqs[1].body, "again");
  EXPECT_EQ(relay_->Handshakes(), 1u) << "the handle should keep its TLS connection";
}

// A certificate that does not verify fails at once, naming the collector and
// TLS, and nothing reaches the collector in plain text.
TEST_F(NotifierTLSTest, CertificateThatDoesNotVerifyIsRefused) {
  Collector closing(200, Collector::Mode::kCloseAtOnce);
  struct Case {
    std::string host, caFile, want;
  };
  const std::vector<Case> cases = {
      {"https://localhost:" + port(), certs_->OtherCAFile,
       "collector TLS certificate failed to verify"},
      // The test CA is in no system trust store.
      {"https://localhost:" + port(), "", "collector TLS certificate failed to verify"},
      // The certificate names "localhost", not the address.
      {"https://127.0.0.1:" + port(), certs_->CAFile, "collector TLS certificate failed to verify"},
      {"https://localhost:" + port(), certs_->Dir + "/missing.pem",
       "collector TLS: cannot use Report.CAFile"},
      // A server that hangs up in the handshake.
      {"https://localhost:" + closing.Host().substr(closing.Host().find(':') + 1), certs_->CAFile,
       "collector TLS handshake failed"},
  };
  for (const Case& c : cases) {
    auto n = notifierFor(c.host, c.caFile);
    Error err = n->Send("secret");
    const std::string label = c.host + " with CA file \"" + c.caFile + "\"";
    EXPECT_EQ(err.text().rfind("http post error: Post \"" + n->url() + "\": " + c.want, 0), 0u)
        << label << ": " << err.text();
  }
  EXPECT_EQ(collector_.RequestCount(), 0u);
}

TEST(NotifierTest, EmptyHostIsNoSender) {
  auto n = notifierFor("");
  EXPECT_EQ(n->url(), "");
  EXPECT_FALSE(n->Send("anything"));
}

// A Cancel during a retry wait ends it at once, with the last attempt's
// error, and later sends give up without trying.
TEST(NotifierTest, CancelEndsRetryWaits) {
  FakeClock clock;
  auto n = notifierFor("127.0.0.1:" + std::to_string(testing::ClosedPort()), "", clock);
  const auto start = clock.Now();
  Error err;
  std::thread sender([&] { err = n->Send("x"); });
  ASSERT_TRUE(clock.AwaitWaits(1));  // the first retry wait has begun
  n->Cancel();
  sender.join();
  EXPECT_EQ(err.text().rfind("http post error: Post ", 0), 0u) << err.text();
  EXPECT_EQ(clock.Now(), start);
  EXPECT_EQ(clock.Waits(), 1u);
  EXPECT_NE(n->Send("y").text().find("cancelled"), std::string::npos);
}

}  // namespace
}  // namespace vantor::report::notifier
