#include "app/server/report/notifier/notifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/server/report/notifier/testcollector.h"

namespace vantor::report::notifier {
namespace {

using namespace std::chrono_literals;
using testing::Collector;

std::unique_ptr<BigDataNotifier> notifierFor(const std::string& host) {
  config::Config conf;
  conf.Report.Host = host;
  return NewBigDataNotifier(conf);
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

TEST(NotifierTest, AnyOtherStatusFailsAfterOneAttempt) {
  for (int status : {201, 404, 500, 503}) {
    Collector collector(status);
    auto err = notifierFor(collector.Host())->Send("x");
    EXPECT_EQ(err.text(), "resp status code: " + std::to_string(status));
    EXPECT_EQ(collector.RequestCount(), 1u) << status;
  }
}

TEST(NotifierTest, RetriesOnlyFailuresWithoutResponse) {
  // Connections accepted and closed at once: four attempts, then an error.
  Collector closing(200, Collector::Mode::kCloseAtOnce);
  auto err = notifierFor(closing.Host())->Send("x");
  EXPECT_EQ(err.text().rfind("http post error: ", 0), 0u) << err.text();
  EXPECT_EQ(closing.Connections(), static_cast<size_t>(kMaxAttempts));

  // Refused connections: the waits between the four attempts add up to at
  // least 300 + 300 + 600 ms.
  auto host = "127.0.0.1:" + std::to_string(testing::ClosedPort());
  auto start = std::chrono::steady_clock::now();
  err = notifierFor(host)->Send("x");
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err.text().rfind("http post error: Post \"http://" + host + "/logs\": ", 0), 0u)
      << err.text();
  EXPECT_GE(elapsed, 1200ms);
  EXPECT_LT(elapsed, 30s);
}

TEST(NotifierTest, EmptyHostIsNoSender) {
  auto n = notifierFor("");
  EXPECT_EQ(n->url(), "");
  EXPECT_FALSE(n->Send("anything"));
}

TEST(NotifierTest, CancelEndsRetryWaits) {
  auto n = notifierFor("127.0.0.1:" + std::to_string(testing::ClosedPort()));
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    n->Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(n->Send("x"));
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
}

}  // namespace
}  // namespace vantor::report::notifier
