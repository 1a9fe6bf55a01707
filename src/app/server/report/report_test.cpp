#include "app/server/report/report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "app/server/pb/nodelog/v1/logger.pb.h"
#include "app/server/report/notifier/testing.h"
#include "library/clock/testing.h"
#include "library/log/log.h"

namespace vantor::report {
namespace {

using namespace std::chrono_literals;
using clock::Clock;
using clock::testing::FakeClock;
using notifier::testing::Collector;
using std::chrono::system_clock;

constexpr auto kWait = 30s;  // generous: the machine may be loaded

// A sender to `host` (empty: no sender). Tests that retry pass short waits.
std::unique_ptr<notifier::Notifier> senderTo(const std::string& host,
                                             const notifier::Timing& timing = {}) {
  config::Config conf;
  conf.Report.Host = host;
  auto n = notifier::NewBigDataNotifier(conf);
  n->SetTiming(timing);
  return n;
}

notifier::Timing fastTiming() {
  notifier::Timing t;
  t.RequestTimeout = 300ms;
  t.RetryWait = 10ms;
  t.MaxRetryWait = 40ms;
  return t;
}

std::unique_ptr<dnsmessage::Message> answered(std::string_view name, bool withAnswer = true) {
  auto m = std::make_unique<dnsmessage::Message>();
  auto n = dnsmessage::NewName(name);
  m->Questions.push_back({*n, dnsmessage::TypeA, dnsmessage::ClassINET});
  if (withAnswer) {
    dnsmessage::Resource r;
    r.Header = {*n, dnsmessage::TypeA, dnsmessage::ClassINET, 60};
    r.Body = dnsmessage::AResource{{192, 0, 2, 1}};
    m->Answers.push_back(r);
  }
  return m;
}

// Every DNSLog of every request, in arrival order.
std::vector<nodelog::v1::DNSLog> decodeAll(const std::vector<notifier::testing::Request>& reqs) {
  std::vector<nodelog::v1::DNSLog> out;
  for (const auto& r : reqs) {
    nodelog::v1::pack p;
    EXPECT_TRUE(p.ParseFromString(r.body));
    for (const auto& e : p.data()) {
      EXPECT_EQ(e.ty(), nodelog::v1::byteLog::logTpDNS);
      out.emplace_back().ParseFromString(e.data());
    }
  }
  return out;
}

size_t countLines(const std::string& out, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = out.find(needle); pos != std::string::npos; pos = out.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

TEST(ReporterTest, RecordsArriveAsExpected) {
  Collector collector;
  auto r = New(senderTo(collector.Host()), queue::NewSimple());
  const auto received = system_clock::time_point(std::chrono::seconds(1'000'000'000)) + 700ms;
  r->Submit(answered("Www.Example.COM."), received);
  r->Submit(answered("missing.example.com.", false), received + 1s);
  r->Submit(answered("\xC3\x89t\xFF.example."), received + 2s);  // É, then an invalid byte
  r->Submit(std::make_unique<dnsmessage::Message>(), received);  // no question: no record
  r->Submit(answered("last."), received + 3s);

  std::vector<nodelog::v1::DNSLog> logs;
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (logs.size() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    logs = decodeAll(collector.Requests());
  }
  ASSERT_EQ(logs.size(), 4u);
  struct Want {
    std::string site;
    int32_t code;
    int64_t eventTime;
  };
  std::vector<Want> want = {
      {"www.example.com.", 200, 1'000'000'000},
      {"missing.example.com.", 404, 1'000'000'001},
      {"\xC3\xA9t\xEF\xBF\xBD.example.", 200, 1'000'000'002},
      {"last.", 200, 1'000'000'003},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(logs[i].rawsite(), want[i].site) << i;
    EXPECT_EQ(logs[i].code(), want[i].code) << i;
    EXPECT_EQ(logs[i].eventtime(), want[i].eventTime) << i;
    EXPECT_TRUE(logs[i].siteid().empty() && logs[i].userid().empty()) << i;
  }
  for (const auto& req : collector.Requests()) {
    EXPECT_EQ(req.target, "/logs");
    EXPECT_EQ(req.Header("Content-Type"), std::vector<std::string>{"Keep-Alive"});
  }
}

// Ticks only when the test asks.
Options manualTicks() {
  Options opts;
  opts.TickPeriod = std::chrono::hours(1);
  return opts;
}

// Waits until `done` holds for the reporter; false on timeout.
template <typename Pred>
bool waitFor(Pred done) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Submits one more item, ticks, and waits until it is sent: the sender posts
// packs in order, so every pack made before it has reached the collector by
// then. Returns the requests the collector got before the marker's own.
std::vector<notifier::testing::Request> requestsBeforeMarker(Reporter& r, Collector& collector) {
  const uint64_t sent = r.Counters().Sent.load();
  r.Submit(answered("marker."), system_clock::now());
  r.TickNow();
  if (!waitFor([&] { return r.Counters().Sent.load() == sent + 1; })) {
    ADD_FAILURE() << "the marker was not sent";
    return {};
  }
  auto reqs = collector.Requests();
  if (reqs.empty() || decodeAll({reqs.back()}).size() != 1 ||
      decodeAll({reqs.back()})[0].rawsite() != "marker.") {
    ADD_FAILURE() << "the last request is not the marker's";
    return reqs;
  }
  reqs.pop_back();
  return reqs;
}

// 70,000 items queued: one tick sends all of them as four packs of 20,000,
// 20,000, 20,000 and 10,000, oldest first, and nothing is dropped.
TEST(ReporterTest, OneTickSendsEveryQueuedBatchOldestFirst) {
  Collector collector;
  auto q = queue::NewSimple();
  const auto t0 = system_clock::time_point(std::chrono::seconds(1'600'000'000));
  constexpr size_t kItems = 70000;
  for (size_t i = 0; i < kItems; ++i) {
    q->Push(Data{answered("q" + std::to_string(i) + ".example."), ZonedTime{t0}});
  }
  auto r = New(senderTo(collector.Host()), std::move(q), manualTicks());
  r->TickNow();
  ASSERT_TRUE(waitFor([&] { return r->Counters().Sent.load() == kItems; }));
  // Later ticks with nothing queued send nothing.
  r->TickNow();
  r->TickNow();
  auto reqs = requestsBeforeMarker(*r, collector);
  ASSERT_EQ(reqs.size(), 4u);
  size_t next = 0;
  for (size_t b = 0; b < reqs.size(); ++b) {
    auto logs = decodeAll({reqs[b]});
    EXPECT_EQ(logs.size(), b < 3 ? 20000u : 10000u) << "batch " << b;
    for (const auto& l : logs) {
      ASSERT_EQ(l.rawsite(), "q" + std::to_string(next++) + ".example.");
    }
  }
  EXPECT_EQ(next, kItems);
  EXPECT_EQ(r->Counters().Dropped(), 0u);
  EXPECT_EQ(r->GetStats().DroppedBatches, 0u);
}

// Through the reporter: a 5xx answer is retried and the batch delivered; a
// collector that reads requests and never answers costs each attempt only
// the request timeout, the batch is dropped and counted, and the next batch
// goes through once the collector answers again.
TEST(ReporterTest, SenderRetriesAndRecovers) {
  Collector collector;
  collector.SetNextStatuses({503});
  log::Flush();
  ::testing::internal::CaptureStdout();
  auto r = New(senderTo(collector.Host(), fastTiming()), queue::NewSimple(), manualTicks());
  const RecordCounters& c = r->Counters();
  r->Submit(answered("retried."), system_clock::now());
  r->TickNow();
  ASSERT_TRUE(waitFor([&] { return c.Sent.load() == 1; }));
  EXPECT_EQ(collector.RequestCount(), 2u);

  collector.SetMode(Collector::Mode::kStall);
  r->Submit(answered("stalled."), system_clock::now());
  r->TickNow();
  ASSERT_TRUE(waitFor([&] { return c.SendFailed.load() == 1; }));
  EXPECT_EQ(collector.RequestCount(), 2u + notifier::kMaxAttempts);

  collector.SetMode(Collector::Mode::kRespond);
  r->Submit(answered("recovered."), system_clock::now());
  r->TickNow();
  ASSERT_TRUE(waitFor([&] { return c.Sent.load() == 2; }));
  r->Stop();
  log::Flush();
  std::string out = ::testing::internal::GetCapturedStdout();

  auto logs = decodeAll(collector.Requests());
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.front().rawsite(), "retried.");
  EXPECT_EQ(logs.back().rawsite(), "recovered.");
  EXPECT_EQ(countLines(out, "reporter send failed\t{\"error\": \"http post error: "), 1u) << out;
  EXPECT_EQ(c.Dropped(), 1u);
}

TEST(ReporterTest, FailedSendIsLoggedAndDropped) {
  Collector collector(500);
  log::Flush();
  ::testing::internal::CaptureStdout();
  {
    auto r = New(senderTo(collector.Host(), fastTiming()), queue::NewSimple(), manualTicks());
    r->Submit(answered("a."), system_clock::now());
    r->Submit(answered("b."), system_clock::now());
    r->TickNow();
    ASSERT_TRUE(waitFor([&] { return r->GetStats().FailedBatches == 1; }));
    // The notifier's own retries only: the reporter does not send the pack again.
    collector.SetStatus(200);
    EXPECT_EQ(requestsBeforeMarker(*r, collector).size(),
              static_cast<size_t>(notifier::kMaxAttempts));
    EXPECT_EQ(r->Counters().SendFailed.load(), 2u);
    EXPECT_EQ(r->Counters().Sent.load(), 1u);
    EXPECT_EQ(r->Counters().Dropped(), 2u);
  }
  log::Flush();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(countLines(out, "reporter send failed\t{\"error\": \"resp status code: 500\"}"), 1u)
      << out;
}

TEST(ReporterTest, EmptyHostSendsNothingAndLogsNoError) {
  log::Flush();
  ::testing::internal::CaptureStdout();
  Stats s;
  {
    auto r = New(senderTo(""), queue::NewSimple());
    r->Submit(answered("a."), system_clock::now());
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (r->GetStats().SentBatches < 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    s = r->GetStats();
  }
  log::Flush();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(s.SentBatches, 1u);  // encoded, then dropped silently by the no-sender
  EXPECT_EQ(s.FailedBatches, 0u);
  EXPECT_EQ(out, "");
}

TEST(ReporterTest, BatchWithoutRecordsIsNotSent) {
  Collector collector;
  FakeClock clock;
  Options opts;
  opts.Clock = &clock;
  log::Flush();
  ::testing::internal::CaptureStdout();
  {
    auto q = queue::NewSimple();  // both items in the first batch
    q->Push(Data{std::make_unique<dnsmessage::Message>(), ZonedTime{system_clock::now()}});
    q->Push(Data{nullptr, ZonedTime{system_clock::now()}});
    auto r = New(senderTo(collector.Host()), std::move(q), opts);
    ASSERT_TRUE(clock.AwaitWaits(1));
    clock.Advance(opts.TickPeriod);  // the first tick cuts the batch
    ASSERT_TRUE(clock.AwaitWaits(2));
    EXPECT_EQ(requestsBeforeMarker(*r, collector).size(), 0u);
  }
  log::Flush();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(countLines(out, "\tlogs is empty"), 1u) << out;
}

// Items dropped at the bound are reported in one warn line per second at
// most, each with the drops since the one before.
TEST(ReporterTest, DroppedItemsAreWarnedOncePerSecond) {
  FakeClock clock;
  Options opts = manualTicks();
  opts.Clock = &clock;
  opts.MaxPendingItems = 0;  // every item is dropped
  log::Flush();
  ::testing::internal::CaptureStdout();
  {
    auto r = New(nullptr, queue::NewSimple(), opts);
    uint64_t waits = 1;
    ASSERT_TRUE(clock.AwaitWaits(waits));
    const auto tick = [&](int drops, std::chrono::milliseconds later) {
      for (int i = 0; i < drops; ++i) r->Submit(answered("a."), system_clock::now());
      clock.Advance(later);
      r->TickNow();
      ASSERT_TRUE(clock.AwaitWaits(++waits));
      log::Flush();
    };
    tick(3, 0ms);    // warned: 3
    tick(2, 999ms);  // within the second: not yet
    tick(0, 1ms);    // warned: 2
    tick(0, 5s);     // nothing new: no line
    EXPECT_EQ(r->Counters().QueueFull.load(), 5u);
  }
  log::Flush();
  std::string out = ::testing::internal::GetCapturedStdout();
  const std::string line = "reporter queue full, items dropped\t";
  EXPECT_EQ(countLines(out, line), 2u) << out;
  EXPECT_NE(out.find(line + "{\"dropped\": 3, \"total\": 3, \"limit\": 0}"), std::string::npos)
      << out;
  EXPECT_NE(out.find(line + "{\"dropped\": 2, \"total\": 5, \"limit\": 0}"), std::string::npos)
      << out;
}

// Drain sends what was submitted but not yet ticked, then stops; an item
// submitted once the drain has begun is refused and counted.
TEST(ReporterTest, DrainDeliversEverythingHeld) {
  Collector collector;
  Options opts = manualTicks();
  opts.MaxBatch = 1000;  // several packs, so the sender posts more than one
  auto r = New(senderTo(collector.Host()), queue::NewSimple(), opts);
  constexpr size_t kItems = 2500;
  for (size_t i = 0; i < kItems; ++i) {
    r->Submit(answered("d" + std::to_string(i) + "."), system_clock::now());
  }
  r->Submit(std::make_unique<dnsmessage::Message>(), system_clock::now());  // yields no record
  EXPECT_TRUE(r->Drain(kWait));
  const RecordCounters& c = r->Counters();
  EXPECT_EQ(c.Sent.load(), kItems);
  EXPECT_EQ(c.Dropped(), 0u);
  auto logs = decodeAll(collector.Requests());
  ASSERT_EQ(logs.size(), kItems);
  for (size_t i = 0; i < kItems; ++i) ASSERT_EQ(logs[i].rawsite(), "d" + std::to_string(i) + ".");

  r->Submit(answered("late."), system_clock::now());
  EXPECT_EQ(c.Stopped.load(), 1u);
  EXPECT_EQ(collector.RequestCount(), 3u);
}

// A collector that takes requests and never answers: Drain gives up at its
// limit, cancels the send, and every record is counted as dropped.
TEST(ReporterTest, DrainGivesUpAtItsLimit) {
  Collector collector(200, Collector::Mode::kStall);
  notifier::Timing timing;
  timing.RequestTimeout = 60s;  // the limit, not the request timeout, ends the wait
  FakeClock clock;
  Options opts = manualTicks();
  opts.Clock = &clock;
  auto r = New(senderTo(collector.Host(), timing), queue::NewSimple(), opts);
  for (int i = 0; i < 10; ++i) r->Submit(answered("s."), system_clock::now());
  r->TickNow();
  ASSERT_TRUE(collector.WaitForRequests(1, kWait));  // a send is stuck in progress
  ASSERT_TRUE(clock.AwaitWaits(2));                  // the collector is at rest
  for (int i = 0; i < 5; ++i) r->Submit(answered("held."), system_clock::now());
  const auto start = clock.Now();
  Clock::TimePoint gaveUp;
  bool drained = true;
  std::thread drainer([&] {
    drained = r->Drain(500ms);
    gaveUp = clock.Now();
  });
  // Drain's own tick and its wait for the sender.
  EXPECT_TRUE(clock.AwaitWaits(4));
  clock.Advance(499ms);
  clock.Advance(1ms);
  drainer.join();
  EXPECT_FALSE(drained);
  EXPECT_EQ(gaveUp, start + 500ms);
  const RecordCounters& c = r->Counters();
  EXPECT_EQ(c.Sent.load(), 0u);
  EXPECT_EQ(c.Stopped.load(), 15u);
  EXPECT_EQ(c.Dropped(), 15u);
}

// Two query threads submitting without pause against a healthy collector:
// every item is sent.
TEST(ReporterTest, HealthyCollectorGetsEveryItem) {
  Collector collector;
  auto r = New(senderTo(collector.Host()), queue::NewSimple());
  constexpr int kPerThread = 30000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) r->Submit(answered("a."), system_clock::now());
    });
  }
  for (auto& t : threads) t.join();
  size_t got = 0;
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (got < 2 * kPerThread && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    got = decodeAll(collector.Requests()).size();
  }
  EXPECT_EQ(got, 2u * kPerThread);
  EXPECT_TRUE(waitFor([&] { return r->Counters().Sent.load() == 2u * kPerThread; }));
  EXPECT_EQ(r->Counters().Dropped(), 0u);
  auto s = r->GetStats();
  EXPECT_EQ(s.DroppedItems, 0u);
  EXPECT_EQ(s.DroppedBatches, 0u);
}

// An unreachable collector under sustained submission: Submit keeps
// returning, waiting items and waiting batches stay within their bounds, the
// excess is dropped and counted, and the warn line about dropped items comes
// at most once a second.
TEST(ReporterTest, UnreachableCollectorKeepsMemoryBounded) {
  Options opts;
  opts.MaxPendingItems = 5000;
  opts.MaxPendingBatches = 2;
  opts.MaxBatch = 1000;
  log::Flush();
  ::testing::internal::CaptureStdout();
  Stats s;
  auto start = std::chrono::steady_clock::now();
  {
    auto r = New(senderTo("127.0.0.1:" + std::to_string(notifier::testing::ClosedPort())),
                 queue::NewSimple(), opts);
    std::atomic<bool> done{false};
    std::atomic<uint64_t> calls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] {
        while (!done.load()) {
          r->Submit(answered("a."), system_clock::now());
          calls.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    // Until the sender has failed a batch and the bound on waiting batches
    // has dropped one (each failed send takes at least 1.2 s of retries).
    auto deadline = start + kWait * 2;
    while ((r->GetStats().DroppedBatches < 1 || r->GetStats().FailedBatches < 1) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    done = true;
    for (auto& t : threads) t.join();
    r->Stop();  // cancels the send in progress
    s = r->GetStats();
    EXPECT_EQ(s.Submitted + s.DroppedItems, calls.load());
    // Every item is accounted for, by what became of it.
    const RecordCounters& c = r->Counters();
    EXPECT_EQ(c.QueueFull.load(), s.DroppedItems);
    EXPECT_GT(c.SendFailed.load(), 0u);
    EXPECT_GT(c.BacklogFull.load(), 0u);
    EXPECT_EQ(c.Sent.load(), 0u);
    EXPECT_EQ(c.EncodeFailed.load(), 0u);
    EXPECT_EQ(c.Sent.load() + c.SendFailed.load() + c.BacklogFull.load() + c.Stopped.load(),
              s.Submitted);
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  log::Flush();
  std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_LE(s.PeakPendingItems, opts.MaxPendingItems);
  EXPECT_GT(s.DroppedItems, 0u);
  EXPECT_LE(s.PeakPendingBatches, opts.MaxPendingBatches);
  EXPECT_GE(s.DroppedBatches, 1u);
  EXPECT_GE(s.FailedBatches, 1u);
  EXPECT_GE(countLines(out, "reporter send failed"), 1u);
  EXPECT_GE(countLines(out, "reporter send queue full, oldest batch dropped"), 1u);
  size_t warns = countLines(out, "reporter queue full, items dropped");
  EXPECT_GE(warns, 1u);
  EXPECT_LE(warns,
            static_cast<size_t>(std::chrono::ceil<std::chrono::seconds>(elapsed).count()) + 1)
      << out;
}

}  // namespace
}  // namespace vantor::report
