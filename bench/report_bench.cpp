// Benchmark of the query reporter:
//  - Submit on the query path: ns per call with 1, 2 and 4 submitting threads,
//    and heap allocations per call made by Submit itself (each thread shows
//    one answered message again and again), when the item is taken and when
//    it is dropped at the bound;
//  - the hand-over as a query thread makes it: the thread's reused message
//    filled by unpacking an answered reply, then Submit;
//  - throughput: records encoded per second (marshal of 20,000-record
//    batches), posted per second to a local collector, and end to end through
//    the reporter's threads with a short tick;
//  - sustained load with the default options (300 ms tick, default bounds):
//    a submitting thread offers a steady rate of queries for a few seconds;
//    reported are the records the local collector received (decoded from the
//    posted packs) per second of the run, and how many records were lost;
//  - memory held by the default bound of 100,000 waiting items (one question
//    and one A answer each, as a typical answered query), and by 10,000 items
//    with 20 TXT answers each.
//
// Usage: report_bench [items per submitting thread (default 200000)]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "app/server/pb/nodelog/v1/logger.pb.h"
#include "app/server/report/notifier/testing.h"
#include "app/server/report/report.h"
#include "library/alloccount/alloccount.h"
#include "library/log/log.h"

namespace {

using namespace vantor;
using Clock = std::chrono::steady_clock;

std::unique_ptr<dnsmessage::Message> answered(const std::string& name) {
  auto m = std::make_unique<dnsmessage::Message>();
  auto n = dnsmessage::NewName(name);
  m->Questions.push_back({*n, dnsmessage::TypeA, dnsmessage::ClassINET});
  dnsmessage::Resource r;
  r.Header = {*n, dnsmessage::TypeA, dnsmessage::ClassINET, 60};
  r.Body = dnsmessage::AResource{{192, 0, 2, 1}};
  m->Answers.push_back(r);
  return m;
}

std::unique_ptr<report::notifier::Notifier> senderTo(const std::string& host) {
  config::Report conf;
  conf.Host = host;
  return report::notifier::NewBigDataNotifier(conf);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct SubmitResult {
  double nsPerCall;
  double allocsPerCall;
};

// `threads` threads each submit their answered message `perThread` times as
// fast as they can; the result is the mean over the threads.
SubmitResult submitRun(report::Reporter& r, int threads, size_t perThread) {
  std::vector<std::unique_ptr<dnsmessage::Message>> msgs;
  for (int t = 0; t < threads; ++t) msgs.push_back(answered("www.example.com."));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<double> ns(threads), allocs(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      auto now = std::chrono::system_clock::now();
      ready.fetch_add(1);
      while (!go.load()) {
      }
      uint64_t a0 = vantor::alloccount::ThreadAllocs();
      auto start = Clock::now();
      for (size_t i = 0; i < perThread; ++i) r.Submit(*msgs[t], now);
      auto elapsed = Clock::now() - start;
      ns[t] = seconds(elapsed) * 1e9 / static_cast<double>(perThread);
      allocs[t] = static_cast<double>(vantor::alloccount::ThreadAllocs() - a0) /
                  static_cast<double>(perThread);
    });
  }
  while (ready.load() < threads) {
  }
  go = true;
  for (auto& t : pool) t.join();
  SubmitResult res{0, 0};
  for (int t = 0; t < threads; ++t) {
    res.nsPerCall += ns[t] / threads;
    res.allocsPerCall += allocs[t] / threads;
  }
  return res;
}

void benchSubmit(size_t perThread) {
  report::notifier::testing::Collector collector;
  collector.SetKeepBodies(false);
  for (int threads : {1, 2, 4}) {
    for (bool dropping : {false, true}) {
      report::Options opts;
      // Taking: room for everything, so no item is dropped. Dropping: the
      // bound is already reached, every call drops its item.
      opts.MaxPendingItems = dropping ? 0 : SIZE_MAX;
      auto r = report::New(senderTo(collector.Host()), report::queue::NewSimple(), opts);
      submitRun(*r, threads, perThread / 4);  // warm-up: grows the hand-over list
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      SubmitResult best{1e18, 0};
      for (int round = 0; round < 3; ++round) {
        auto res = submitRun(*r, threads, perThread);
        if (res.nsPerCall < best.nsPerCall) best = res;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
      }
      std::printf("Submit %d thread(s), %-8s %7.1f ns/call  %.4f allocs/call\n", threads,
                  dropping ? "dropping" : "taking", best.nsPerCall, best.allocsPerCall);
    }
  }
}

// The wire form of an answered query for `name`: one question and `txt`
// TXT answers of 200 bytes (none: one A answer).
std::vector<uint8_t> answeredWire(const std::string& name, int txt) {
  dnsmessage::Message m;
  m.Header.Response = true;
  auto n = dnsmessage::NewName(name);
  m.Questions.push_back(
      {*n, txt > 0 ? dnsmessage::TypeTXT : dnsmessage::TypeA, dnsmessage::ClassINET});
  for (int i = 0; i < std::max(txt, 1); ++i) {
    dnsmessage::Resource r;
    r.Header = {*n, txt > 0 ? dnsmessage::TypeTXT : dnsmessage::TypeA, dnsmessage::ClassINET, 60};
    if (txt > 0) {
      r.Body = dnsmessage::TXTResource{{std::string(200, 't')}};
    } else {
      r.Body = dnsmessage::AResource{{192, 0, 2, 1}};
    }
    m.Answers.push_back(r);
  }
  return m.Pack().value();
}

// The hand-over as a query thread makes it: the thread's reused message is
// filled (here by unpacking the answered reply) and handed to Submit, as
// Server::Serve does. ns and heap allocations per query, the unpack
// included, for a one-A answer and for 20 TXT answers of 200 bytes.
void benchHandOver(size_t n) {
  for (int txt : {0, 20}) {
    const auto wire = answeredWire("www.example.com.", txt);
    report::Options opts;
    opts.MaxPendingItems = SIZE_MAX;
    opts.TickPeriod = std::chrono::milliseconds(50);
    auto r = report::New(senderTo(""), report::queue::NewSimple(), opts);
    dnsmessage::Message m;
    auto now = std::chrono::system_clock::now();
    const auto once = [&] {
      m.Reset();
      (void)m.Unpack(wire);
      r->Submit(m, now);
    };
    for (size_t i = 0; i < n / 4; ++i) once();
    double best = 1e18, allocs = 0;
    for (int round = 0; round < 3; ++round) {
      uint64_t a0 = vantor::alloccount::ThreadAllocs();
      auto start = Clock::now();
      for (size_t i = 0; i < n; ++i) once();
      double ns = seconds(Clock::now() - start) * 1e9 / static_cast<double>(n);
      if (ns < best) {
        best = ns;
        allocs =
            static_cast<double>(vantor::alloccount::ThreadAllocs() - a0) / static_cast<double>(n);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::printf("hand-over (unpack + Submit), %-13s %7.1f ns/query  %.2f allocs/query\n",
                txt > 0 ? "20 TXT answers" : "one A answer", best, allocs);
  }
}

void benchThroughput() {
  constexpr size_t kBatch = 20000;
  constexpr int kBatches = 10;
  report::Records batch;
  auto now = std::chrono::system_clock::now();
  for (size_t i = 0; i < kBatch; ++i) {
    batch.Add(*answered("www.site" + std::to_string(i) + ".example.com."), now);
  }

  auto start = Clock::now();
  std::string bytes;
  for (int i = 0; i < kBatches; ++i) bytes = report::marshal(batch);
  double encodeSecs = seconds(Clock::now() - start);
  std::printf("encode: %.0f records/s (%zu-record pack of %zu bytes in %.1f ms)\n",
              kBatch * kBatches / encodeSecs, kBatch, bytes.size(), encodeSecs * 1e3 / kBatches);

  report::notifier::testing::Collector collector;
  collector.SetKeepBodies(false);
  auto sender = senderTo(collector.Host());
  start = Clock::now();
  for (int i = 0; i < kBatches; ++i) {
    if (auto err = sender->Send(bytes)) std::printf("send failed: %s\n", err.text().c_str());
  }
  double postSecs = seconds(Clock::now() - start);
  std::printf("post:   %.0f records/s (%.1f ms per pack to a local collector)\n",
              kBatch * kBatches / postSecs, postSecs * 1e3 / kBatches);

  // End to end through the reporter's threads; a 1 ms tick so that the
  // default 300 ms tick (at most 20,000 records per tick, 66,667/s) is not
  // what is measured.
  report::notifier::testing::Collector e2e;
  e2e.SetKeepBodies(false);
  auto q = report::queue::NewSimple();
  for (int b = 0; b < kBatches; ++b) q->Push(batch);
  report::Options opts;
  opts.TickPeriod = std::chrono::milliseconds(1);
  opts.MaxPendingItems = kBatch * kBatches;
  opts.MaxPendingBatches = kBatches;
  start = Clock::now();
  auto r = report::New(senderTo(e2e.Host()), std::move(q), opts);
  e2e.WaitForRequests(kBatches, std::chrono::minutes(5));
  double e2eSecs = seconds(Clock::now() - start);
  std::printf("reporter end to end: %.0f records/s (%d packs of %zu)\n",
              kBatch * kBatches / e2eSecs, kBatches, kBatch);
}

// One thread submits `rate` answered queries per second for `secs` seconds,
// in steps of 1 ms, through a reporter with the default options; then waits
// until the reporter has nothing left. Records posted are counted from the
// packs the collector received.
void benchSustained(double rate, int secs) {
  report::notifier::testing::Collector collector;
  auto r = report::New(senderTo(collector.Host()), report::queue::NewSimple());
  auto now = std::chrono::system_clock::now();
  const auto total = static_cast<uint64_t>(rate * secs);
  uint64_t offered = 0;
  auto start = Clock::now();
  while (offered < total) {
    auto due = static_cast<uint64_t>(rate * seconds(Clock::now() - start));
    due = std::min(due, total);
    if (offered >= due) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      continue;
    }
    for (; offered < due; ++offered) r->Submit(*answered("www.example.com."), now);
  }
  double offerSecs = seconds(Clock::now() - start);
  // Drained when every item offered is accounted for: posted or dropped.
  const report::RecordCounters& c = r->Counters();
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (c.Sent.load() + c.Dropped() < offered && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  double runSecs = seconds(Clock::now() - start);
  uint64_t posted = 0;
  for (const auto& req : collector.Requests()) {
    nodelog::v1::pack p;
    if (p.ParseFromString(req.body)) posted += static_cast<uint64_t>(p.data_size());
  }
  auto n = [](const std::atomic<uint64_t>& a) { return static_cast<unsigned long long>(a.load()); };
  std::printf(
      "sustained: offered %.0f/s for %.1f s; collector got %llu records, %.0f records/s over "
      "%.1f s until drained; lost %llu (queue full %llu, encode %llu, send %llu, backlog %llu); "
      "%zu packs\n",
      static_cast<double>(offered) / offerSecs, offerSecs, static_cast<unsigned long long>(posted),
      static_cast<double>(posted) / runSecs, runSecs, static_cast<unsigned long long>(c.Dropped()),
      n(c.QueueFull), n(c.EncodeFailed), n(c.SendFailed), n(c.BacklogFull),
      collector.RequestCount());
}

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Resident memory of waiting items that the collector cannot take
// (unreachable, no tick yet): the default bound of 100,000 items with one A
// answer each, then 10,000 items with 20 TXT answers of 200 bytes each.
void benchPendingMemory(size_t items, int txt) {
  report::Options opts;
  opts.TickPeriod = std::chrono::hours(1);
  auto r = report::New(senderTo(""), report::queue::NewSimple(), opts);
  long before = residentBytes();
  auto now = std::chrono::system_clock::now();
  for (size_t i = 0; i < items; ++i) {
    dnsmessage::Message m;
    (void)m.Unpack(answeredWire("www.site" + std::to_string(i) + ".example.com.", txt));
    r->Submit(m, now);
  }
  long after = residentBytes();
  std::printf("memory: %zu waiting items (%s) hold %.1f MB (%.0f bytes each)\n", items,
              txt > 0 ? "20 TXT answers" : "one A answer",
              static_cast<double>(after - before) / 1e6,
              static_cast<double>(after - before) / static_cast<double>(items));
}

}  // namespace

int main(int argc, char** argv) {
  size_t perThread = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
  vantor::log::SetLevel(vantor::log::Level::Warn);
  // First, before freed memory can be reused.
  benchPendingMemory(100000, 0);
  benchPendingMemory(10000, 20);
  benchSubmit(perThread);
  benchHandOver(perThread);
  benchThroughput();
  for (double rate : {100000.0, 250000.0, 400000.0}) benchSustained(rate, 4);
  return 0;
}
