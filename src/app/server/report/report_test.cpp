#include "app/server/report/report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "app/server/pb/nodelog/v1/logger.pb.h"
#include "app/server/report/notifier/testing.h"
#include "app/server/util/util.h"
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

// A sender to `host` (empty: no sender), its retry waits on `clock`.
std::unique_ptr<notifier::Notifier> senderTo(const std::string& host,
                                             const notifier::Timing& timing = {},
                                             Clock& clock = notifier::testing::InstantWaits()) {
  config::Report conf;
  conf.Host = host;
  auto n = notifier::NewBigDataNotifier(conf, clock);
  n->SetTiming(timing);
  return n;
}

// A short request timeout (libcurl's, real time) for a collector that stalls.
notifier::Timing fastTiming() {
  notifier::Timing t;
  t.RequestTimeout = 300ms;
  return t;
}

dnsmessage::Message answered(std::string_view name, bool withAnswer = true) {
  dnsmessage::Message m;
  auto n = dnsmessage::NewName(name);
  m.Questions.push_back({*n, dnsmessage::TypeA, dnsmessage::ClassINET});
  if (withAnswer) {
    dnsmessage::Resource r;
    r.Header = {*n, dnsmessage::TypeA, dnsmessage::ClassINET, 60};
    r.Body = dnsmessage::AResource{{192, 0, 2, 1}};
    m.Answers.push_back(r);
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
  FakeClock clock;
  Options opts;
  opts.Clock = &clock;
  auto r = New(senderTo(collector.Host()), queue::NewSimple(), opts);
  ASSERT_TRUE(clock.AwaitWaits(1));  // the collector waits for its first tick
  const auto received = system_clock::time_point(std::chrono::seconds(1'000'000'000)) + 700ms;
  r->Submit(answered("Www.Example.COM."), received);
  r->Submit(answered("missing.example.com.", false), received + 1s);
  r->Submit(answered("\xC3\x89t\xFF.example."), received + 2s);  // É, then an invalid byte
  r->Submit(dnsmessage::Message{}, received);                    // no question: no record
  r->Submit(answered("last."), received + 3s);
  clock.Advance(opts.TickPeriod);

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

namespace dm = dnsmessage;

dm::Resource rr(std::string_view owner, dm::ResourceBody body) {
  dm::Resource r;
  r.Header = {*dm::NewName(owner), dm::RealType(body), dm::ClassINET, 300};
  r.Body = std::move(body);
  return r;
}

// The log record of an answered message as it was encoded from the whole
// message, before the reporter kept only a record of it.
std::string recordOfMessage(const dm::Message& m, system_clock::time_point received) {
  nodelog::v1::DNSLog log;
  util::AppendLower(*log.mutable_rawsite(), m.Questions.front().Name.String());
  log.set_code(m.Answers.empty() ? 404 : 200);
  log.set_eventtime(std::chrono::floor<std::chrono::seconds>(received.time_since_epoch()).count());
  return log.SerializeAsString();
}

// The record kept of each answered message, taken from one reused message as
// a query thread hands it over, encodes to what the whole message did.
TEST(ReporterTest, RecordEncodesAsTheWholeMessageDid) {
  const std::string longName = std::string(63, 'L') + "." + std::string(63, 'o') + "." +
                               std::string(63, 'n') + "." + std::string(61, 'g') + ".";
  const auto at = system_clock::time_point(std::chrono::seconds(1'700'000'000)) + 999ms;
  struct Case {
    std::string name;
    std::string qname;
    dm::Type qtype;
    dm::RCode rcode;
    std::vector<dm::Resource> answers, authorities;
    system_clock::time_point received;
  };
  const dm::SOAResource soa{
      *dm::NewName("ns1.example."), *dm::NewName("host.example."), 1, 2, 3, 4, 5};
  std::vector<Case> cases = {
      {"A, mixed case",
       "Www.Example.COM.",
       dm::TypeA,
       dm::RCodeSuccess,
       {rr("Www.Example.COM.", dm::AResource{{192, 0, 2, 1}}),
        rr("Www.Example.COM.", dm::AResource{{192, 0, 2, 2}})},
       {},
       at},
      {"CNAME chain",
       "www.example.com.",
       dm::TypeA,
       dm::RCodeSuccess,
       {rr("www.example.com.", dm::CNAMEResource{*dm::NewName("a.cdn.example.")}),
        rr("a.cdn.example.", dm::CNAMEResource{*dm::NewName("b.cdn.example.")}),
        rr("b.cdn.example.", dm::AResource{{198, 51, 100, 7}})},
       {},
       at + 1s},
      {"TXT",
       "example.com.",
       dm::TypeTXT,
       dm::RCodeSuccess,
       {rr("example.com.", dm::TXTResource{{std::string(255, 't'), "v=spf1 -all"}})},
       {},
       at},
      {"NXDOMAIN",
       "nothing.example.com.",
       dm::TypeA,
       dm::RCodeNameError,
       {},
       {rr("example.com.", soa)},
       at},
      {"no data",
       "example.com.",
       dm::TypeAAAA,
       dm::RCodeSuccess,
       {},
       {rr("example.com.", soa)},
       at},
      {"REFUSED", "elsewhere.test.", dm::TypeA, dm::RCodeRefused, {}, {}, at},
      {"not ASCII",
       "\xC3\x89t\xFF.example.",
       dm::TypeA,
       dm::RCodeSuccess,
       {rr("\xC3\x89t\xFF.example.", dm::AResource{{192, 0, 2, 9}})},
       {},
       at},
      {"root",
       ".",
       dm::TypeNS,
       dm::RCodeSuccess,
       {rr(".", dm::NSResource{*dm::NewName("a.root.example.")})},
       {},
       at},
      {"longest name",
       longName,
       dm::TypeA,
       dm::RCodeSuccess,
       {rr(longName, dm::AResource{{192, 0, 2, 3}})},
       {},
       at},
      {"before 1970",
       "old.example.",
       dm::TypeA,
       dm::RCodeSuccess,
       {rr("old.example.", dm::AResource{{192, 0, 2, 4}})},
       {},
       system_clock::time_point(-1500ms)},
  };
  Records kept;
  std::vector<std::string> want;
  dm::Message m;  // reused, as a query thread's message is
  for (const Case& c : cases) {
    dm::Message reply;
    reply.Header.Response = true;
    reply.Header.RCode = c.rcode;
    reply.Questions.push_back({*dm::NewName(c.qname), c.qtype, dm::ClassINET});
    reply.Answers = c.answers;
    reply.Authorities = c.authorities;
    auto wire = reply.Pack();
    ASSERT_TRUE(wire.ok()) << c.name << ": " << wire.error().text();
    m.Reset();
    ASSERT_FALSE(m.Unpack(*wire)) << c.name;
    want.push_back(recordOfMessage(m, c.received));
    ASSERT_TRUE(kept.Add(m, c.received)) << c.name;
  }
  m.Reset();  // the records do not point into the message
  size_t records = 0;
  nodelog::v1::pack p;
  ASSERT_TRUE(p.ParseFromString(marshal(kept, &records)));
  ASSERT_EQ(records, cases.size());
  ASSERT_EQ(p.data_size(), static_cast<int>(cases.size()));
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(p.data(static_cast<int>(i)).ty(), nodelog::v1::byteLog::logTpDNS) << cases[i].name;
    EXPECT_EQ(p.data(static_cast<int>(i)).data(), want[i]) << cases[i].name;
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
  Records items;
  for (size_t i = 0; i < kItems; ++i)
    items.Add(answered("q" + std::to_string(i) + ".example."), t0);
  q->Push(items);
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
    FakeClock clock;
    Options opts;
    opts.Clock = &clock;
    auto r = New(senderTo(""), queue::NewSimple(), opts);
    ASSERT_TRUE(clock.AwaitWaits(1));
    r->Submit(answered("a."), system_clock::now());
    clock.Advance(opts.TickPeriod);
    EXPECT_TRUE(waitFor([&] { return r->GetStats().SentBatches == 1; }));
    s = r->GetStats();
  }
  log::Flush();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(s.SentBatches, 1u);  // encoded, then dropped silently by the no-sender
  EXPECT_EQ(s.FailedBatches, 0u);
  EXPECT_EQ(out, "");
}

// A message without a question, or with an empty question name, yields no
// record: nothing is held or sent for it. A batch without records is not sent.
TEST(ReporterTest, MessageWithoutRecordIsNotHeld) {
  Collector collector;
  log::Flush();
  ::testing::internal::CaptureStdout();
  {
    auto r = New(senderTo(collector.Host()), queue::NewSimple(), manualTicks());
    dnsmessage::Message emptyName;
    emptyName.Questions.push_back({dnsmessage::Name{}, dnsmessage::TypeA, dnsmessage::ClassINET});
    r->Submit(dnsmessage::Message{}, system_clock::now());
    r->Submit(emptyName, system_clock::now());
    Stats s = r->GetStats();
    EXPECT_EQ(s.Submitted, 0u);
    EXPECT_EQ(s.PendingItems, 0u);
    EXPECT_EQ(s.PendingBytes, 0u);
    EXPECT_EQ(requestsBeforeMarker(*r, collector).size(), 0u);
    EXPECT_EQ(marshal(Records{}), "");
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
  r->Submit(dnsmessage::Message{}, system_clock::now());  // yields no record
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
    // The real retry waits keep the sender slow, so the batches pile up.
    auto r = New(
        senderTo("127.0.0.1:" + std::to_string(notifier::testing::ClosedPort()), {}, clock::Real()),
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

// Runs `body(t)` on `threads` threads let go at once; returns when all end.
template <typename Body>
void onThreads(int threads, Body body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < threads) std::this_thread::yield();
      body(t);
    });
  }
  for (auto& t : pool) t.join();
}

// The name of item `i` of thread `t`, and back.
std::string itemName(int t, size_t i) {
  return "t" + std::to_string(t) + "-" + std::to_string(i) + ".";
}
std::pair<int, size_t> itemOf(const std::string& name) {
  const size_t dash = name.find('-');
  return {std::stoi(name.substr(1, dash - 1)), std::stoul(name.substr(dash + 1))};
}

// The logs hold every thread's items in the order it submitted them.
void expectThreadOrder(const std::vector<nodelog::v1::DNSLog>& logs, int threads) {
  std::vector<int64_t> last(threads, -1);
  for (const auto& l : logs) {
    const auto [t, i] = itemOf(l.rawsite());
    ASSERT_LT(t, threads) << l.rawsite();
    ASSERT_GT(static_cast<int64_t>(i), last[t]) << l.rawsite();
    last[t] = static_cast<int64_t>(i);
  }
}

// A bound on items or on bytes (the other far away), with manual ticks.
struct BoundCase {
  std::string name;
  size_t maxItems, maxBytes;

  Options options() const {
    Options opts = manualTicks();
    opts.MaxPendingItems = maxItems;
    opts.MaxPendingBytes = maxBytes;
    return opts;
  }
};
const std::vector<BoundCase> kBounds = {
    {"item bound", 20000, size_t{64} << 20},
    {"byte bound", 1000000, 256 * 1024},
};

// Many threads submitting at once, with no tick, up to the item or the byte
// bound: each item is taken or refused, what is taken never passes the bound,
// and Drain then sends all of it, each thread's items in order and the whole
// oldest first.
TEST(ReporterTest, ManyThreadsFillUpToTheBound) {
  constexpr int kThreads = 8;
  constexpr size_t kPerThread = 20000;
  const auto t0 = system_clock::time_point(std::chrono::seconds(1'700'000'000));
  for (const BoundCase& c : kBounds) {
    SCOPED_TRACE(c.name);
    Collector collector;
    auto r = New(senderTo(collector.Host()), queue::NewSimple(), c.options());
    // Each thread holds its shard before any ends: a thread that ends lets a
    // later one take over its shard, behind its items.
    std::atomic<int> started{0};
    onThreads(kThreads, [&](int t) {
      for (size_t i = 0; i < kPerThread; ++i) {
        r->Submit(answered(itemName(t, i)), t0 + std::chrono::seconds(i));
        if (i == 0) {
          started.fetch_add(1);
          while (started.load() < kThreads) std::this_thread::yield();
        }
      }
    });
    const RecordCounters& cnt = r->Counters();
    Stats s = r->GetStats();
    const uint64_t refused = cnt.QueueFull.load() + cnt.BytesFull.load();
    EXPECT_EQ(s.Submitted + refused, kThreads * kPerThread);
    EXPECT_EQ(s.DroppedItems, refused);
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(s.PendingItems, s.Submitted);
    EXPECT_LE(s.PendingItems, c.maxItems);
    EXPECT_LE(s.PeakPendingItems, c.maxItems);
    EXPECT_LE(s.PendingBytes, c.maxBytes);
    EXPECT_LE(s.PeakPendingBytes, c.maxBytes);
    if (c.maxItems < kThreads * kPerThread) {
      EXPECT_EQ(cnt.BytesFull.load(), 0u);
      // Short of the bound by no more than the room each thread held unspent.
      EXPECT_GE(s.Submitted, c.maxItems - kThreads * 256);
    } else {
      EXPECT_EQ(cnt.QueueFull.load(), 0u);
    }

    ASSERT_TRUE(r->Drain(kWait));
    EXPECT_EQ(cnt.Sent.load(), s.Submitted);
    EXPECT_EQ(cnt.Stopped.load(), 0u);
    const auto logs = decodeAll(collector.Requests());
    ASSERT_EQ(logs.size(), s.Submitted);
    expectThreadOrder(logs, kThreads);
    size_t bytes = 0;
    for (size_t i = 0; i < logs.size(); ++i) {
      bytes += 16 + logs[i].rawsite().size();
      if (i > 0) {
        ASSERT_LE(logs[i - 1].eventtime(), logs[i].eventtime()) << i;
      }
    }
    EXPECT_EQ(bytes, s.PendingBytes);
  }
}

// Threads submitting without pause while the collector ticks every
// millisecond, until Drain: every item accepted before the drain began meets
// its end before Drain returns (none is left for Stop), each thread's items
// arrive in order, and every item offered is accounted for.
TEST(ReporterTest, DrainAfterConcurrentSubmits) {
  constexpr int kThreads = 4;
  Collector collector;
  Options opts;
  opts.TickPeriod = 1ms;
  auto r = New(senderTo(collector.Host()), queue::NewSimple(), opts);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> offered{0};
  std::thread drainer([&] {
    // Once each thread has submitted for a while, and ticks have taken some.
    waitFor([&] { return r->Counters().Sent.load() > 0 && offered.load() > 20000; });
    EXPECT_TRUE(r->Drain(kWait));
    stop = true;
  });
  onThreads(kThreads, [&](int t) {
    for (size_t i = 0; !stop.load(); ++i) {
      r->Submit(answered(itemName(t, i)), system_clock::now());
      offered.fetch_add(1);
    }
  });
  drainer.join();
  const RecordCounters& c = r->Counters();
  const Stats s = r->GetStats();
  // Stopped counts only the items refused once the drain began.
  EXPECT_EQ(s.Submitted + c.QueueFull.load() + c.BytesFull.load() + c.Stopped.load(),
            offered.load());
  EXPECT_GT(c.Stopped.load(), 0u);
  EXPECT_EQ(c.Sent.load() + c.BacklogFull.load() + c.SendFailed.load() + c.EncodeFailed.load(),
            s.Submitted);
  EXPECT_GT(c.Sent.load(), 0u);
  const auto logs = decodeAll(collector.Requests());
  EXPECT_EQ(logs.size(), c.Sent.load());
  expectThreadOrder(logs, kThreads);
}

// A thread that submits once and ends: its item is sent at the next tick,
// and the room it took under the bound and did not spend is given back, so
// one thread alone then fills the bound exactly.
TEST(ReporterTest, ThreadThatEndedHoldsNothingBack) {
  const std::string name = "f0000.";  // every name as long
  const size_t each = Records::BytesOf(answered(name));
  for (const BoundCase& c : kBounds) {
    SCOPED_TRACE(c.name);
    const size_t fit = std::min(c.maxItems, c.maxBytes / each);
    Collector collector;
    auto r = New(senderTo(collector.Host()), queue::NewSimple(), c.options());
    std::thread([&] { r->Submit(answered("once."), system_clock::now()); }).join();
    r->TickNow();
    ASSERT_TRUE(waitFor([&] { return r->Counters().Sent.load() == 1; }));
    ASSERT_TRUE(waitFor([&] { return r->GetStats().PendingBytes == 0; }));
    EXPECT_EQ(decodeAll(collector.Requests()).at(0).rawsite(), "once.");

    const dm::Message m = answered(name);
    for (size_t i = 0; i < fit + 10; ++i) r->Submit(m, system_clock::now());
    const Stats s = r->GetStats();
    EXPECT_EQ(s.Submitted, 1 + fit);
    EXPECT_EQ(s.DroppedItems, 10u);
    EXPECT_EQ(s.PendingItems, fit);
    EXPECT_EQ(s.PendingBytes, fit * each);
  }
}

// One tick merges the threads' lists by receive time; a thread's own items
// keep their order even where its times go backwards.
TEST(ReporterTest, TickMergesThreadsByReceiveTime) {
  Collector collector;
  auto r = New(senderTo(collector.Host()), queue::NewSimple(), manualTicks());
  const std::vector<std::vector<std::pair<std::string, int>>> threads = {
      {{"a1.", 1}, {"a4.", 4}, {"a5.", 5}, {"a3.", 3}, {"a9.", 9}},
      {{"b2.", 2}, {"b6.", 6}, {"b8.", 8}},
      {{"c0.", 0}, {"c7.", 7}},
  };
  // One thread after the other, all alive until the last has submitted.
  std::atomic<size_t> turn{0};
  onThreads(static_cast<int>(threads.size()), [&](int t) {
    while (turn.load() != static_cast<size_t>(t)) std::this_thread::yield();
    for (const auto& [name, s] : threads[t]) {
      r->Submit(answered(name), system_clock::time_point(std::chrono::seconds(s)));
    }
    turn.fetch_add(1);
    while (turn.load() != threads.size()) std::this_thread::yield();
  });
  ASSERT_TRUE(r->Drain(kWait));
  std::vector<std::string> got;
  for (const auto& l : decodeAll(collector.Requests())) got.push_back(l.rawsite());
  EXPECT_EQ(got, (std::vector<std::string>{"c0.", "a1.", "b2.", "a4.", "a5.", "a3.", "b6.", "c7.",
                                           "b8.", "a9."}));
}

// A reply for `name` with 20 TXT answers of 200 bytes each.
dm::Message largeReply(const std::string& name) {
  dm::Message m;
  m.Questions.push_back({*dm::NewName(name), dm::TypeTXT, dm::ClassINET});
  for (int i = 0; i < 20; ++i)
    m.Answers.push_back(rr(name, dm::TXTResource{{std::string(200, 'x')}}));
  return m;
}

// A collector that takes requests and never answers, and replies with large
// answers: what is held is the records' bytes, whatever the answers' size.
// Submit refuses a record that would take the bytes held past the bound
// (counted, warned); a batch in the sender is held as its encoded bytes; a
// batch that passes the bound as it is encoded (a name that is not UTF-8
// triples) drops the older batch waiting before it.
TEST(ReporterTest, ByteBoundHoldsWithLargeAnswers) {
  Collector collector(200, Collector::Mode::kStall);
  notifier::Timing timing;
  timing.RequestTimeout = 60s;
  Options opts = manualTicks();
  opts.MaxPendingBytes = 64 * 1024;
  const auto t0 = system_clock::time_point(std::chrono::seconds(1'700'000'000));
  // 196-byte names: four digits, three 60-byte labels of `fill`, "example.".
  const auto name = [](int i, char fill) {
    std::string label(60, fill);
    return std::to_string(1000 + i) + "." + label + "." + label + "." + label + ".example.";
  };
  const size_t each = Records::BytesOf(largeReply(name(0, 'a')));  // 16 + 196
  uint64_t refused = 0;
  log::Flush();
  ::testing::internal::CaptureStdout();
  {
    auto r = New(senderTo(collector.Host(), timing), queue::NewSimple(), opts);
    const RecordCounters& c = r->Counters();
    // Offers `n` replies; returns the records of those Submit took.
    const auto offer = [&](int n, char fill) {
      Records taken;
      for (int i = 0; i < n; ++i) {
        const dm::Message m = largeReply(name(i, fill));
        const uint64_t refused = c.BytesFull.load();
        r->Submit(m, t0);
        if (c.BytesFull.load() == refused) taken.Add(m, t0);
      }
      return taken;
    };
    const auto settled = [&](size_t batches) {
      return waitFor([&] {
        Stats s = r->GetStats();
        return s.PendingItems == 0 && s.PendingBatches == batches;
      });
    };

    const Records first = offer(100, 'a');
    ASSERT_EQ(first.size(), 100u);
    EXPECT_EQ(first.Bytes(), 100 * each);
    EXPECT_EQ(r->GetStats().PendingBytes, first.Bytes());
    r->TickNow();
    ASSERT_TRUE(collector.WaitForRequests(1, kWait));  // stuck in the sender
    ASSERT_TRUE(settled(0));
    const std::string sent = collector.Requests().front().body;
    EXPECT_EQ(sent, marshal(first));
    EXPECT_EQ(r->GetStats().PendingBytes, sent.size());

    const Records second = offer(50, 'b');
    ASSERT_EQ(second.size(), 50u);
    r->TickNow();
    ASSERT_TRUE(settled(1));
    const size_t held = sent.size() + marshal(second).size();
    EXPECT_EQ(r->GetStats().PendingBytes, held);

    // Filled up to the bound with names that are not UTF-8; the rest refused.
    const Records third = offer(1000, '\xFF');
    EXPECT_EQ(third.size(), (opts.MaxPendingBytes - held) / each);
    refused = 1000 - third.size();
    EXPECT_EQ(c.BytesFull.load(), refused);
    EXPECT_EQ(c.QueueFull.load(), 0u);
    Stats s = r->GetStats();
    EXPECT_EQ(s.DroppedItems, refused);
    EXPECT_EQ(s.PendingBytes, held + third.Bytes());
    EXPECT_LE(s.PendingBytes, opts.MaxPendingBytes);

    // Encoded, the third batch takes the bytes held past the bound: the
    // second, waiting before it, is dropped.
    const std::string thirdPack = marshal(third);
    ASSERT_GT(held + thirdPack.size(), opts.MaxPendingBytes);
    r->TickNow();
    ASSERT_TRUE(waitFor([&] { return c.BacklogFull.load() == second.size(); }));
    ASSERT_TRUE(settled(1));
    s = r->GetStats();
    EXPECT_EQ(s.DroppedBatches, 1u);
    EXPECT_EQ(s.PendingBytes, sent.size() + thirdPack.size());

    r->Stop();
    EXPECT_EQ(c.Stopped.load(), first.size() + third.size());
    EXPECT_EQ(c.Sent.load(), 0u);
    EXPECT_EQ(c.Dropped(), 1150u);
  }
  log::Flush();
  std::string out = ::testing::internal::GetCapturedStdout();
  const std::string limit = "\"limit_bytes\": 65536}";
  EXPECT_EQ(countLines(out, "reporter queue full, items dropped\t{\"dropped\": " +
                                std::to_string(refused) +
                                ", \"total\": " + std::to_string(refused) + ", " + limit),
            1u)
      << out;
  EXPECT_EQ(
      countLines(out, "reporter send queue full, oldest batch dropped\t{\"dropped\": 1, " + limit),
      1u)
      << out;
}

}  // namespace
}  // namespace vantor::report
