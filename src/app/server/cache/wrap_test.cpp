// The loaders and the refreshing wrapper against real databases: SQLite
// always, MariaDB and PostgreSQL when scripts/services.sh provides them.
#include "app/server/cache/wrap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "app/server/cache/loader.h"
#include "app/server/cache/mapcache/mapcache.h"
#include "app/server/cache/snapshot.h"
#include "app/server/pb/record/record.pb.h"
#include "common/db/testing.h"
#include "library/clock/testing.h"
#include "library/log/log.h"
#include "library/sync/mutex.h"

namespace vantor::cache {
namespace {

using namespace std::chrono_literals;
using clock::testing::FakeClock;
using db::testing::TestDB;

std::unique_ptr<TestDB> newDB(const std::string& backend, bool withTables = true) {
  std::string why;
  if (!db::testing::Available(backend, &why)) {
    if (db::testing::RequireServices()) ADD_FAILURE() << backend << ": " << why;
    return nullptr;
  }
  auto t = db::testing::NewTestDB(backend, withTables);
  if (!t.ok()) {
    ADD_FAILURE() << backend << ": " << t.error().text();
    return nullptr;
  }
  return std::move(t).value();
}

void exec(TestDB& t, const std::string& sql, std::vector<db::Arg> args = {}) {
  Error err = t.Exec(sql, std::move(args));
  ASSERT_TRUE(err.ok()) << sql << ": " << err.text();
}

void site(TestDB& t, int64_t id, const std::string& domain, int64_t disable,
          const char* deletedAt = "0") {
  exec(t,
       "INSERT INTO t_site (f_id, f_assigned_domain_cname, f_domain, f_is_admin_disable, "
       "f_created_at, f_updated_at, f_deleted_at) VALUES (?, '', ?, ?, 0, 0, " +
           std::string(deletedAt) + ")",
       {id, domain, disable});
}

void origin(TestDB& t, int64_t id, int64_t siteID, const std::string& type, const std::string& name,
            const std::string& content, int64_t proxy = 2, int64_t priority = 0,
            const char* deletedAt = "0") {
  exec(t,
       "INSERT INTO t_dns_record_origin (f_id, f_site_id, f_type, f_name, f_content, f_ttl, "
       "f_is_proxy, f_priority, f_created_at, f_updated_at, f_deleted_at) "
       "VALUES (?, ?, ?, ?, ?, 600, ?, ?, 0, 0, " +
           std::string(deletedAt) + ")",
       {id, siteID, type, name, content, proxy, priority});
}

void link(TestDB& t, int64_t id, const std::string& type, const std::string& name,
          const std::string& domain, const std::string& content, int64_t ttl) {
  exec(t,
       "INSERT INTO t_dns_record_link (f_id, f_type, f_name, f_domain, f_content, f_ttl, "
       "f_created_at, f_updated_at, f_deleted_at) VALUES (?, ?, ?, ?, ?, ?, 0, 0, 0)",
       {id, type, name, domain, content, ttl});
}

// Every entry of a map cache, decoded where it is a record set.
struct Entry {
  bool present = false;
  std::string raw;
  std::vector<std::string> values;
  std::vector<uint32_t> ttls;
};

Entry get(Reader& c, std::string_view key) {
  Entry e;
  Value v;
  Error err = c.Get(key, &v, &e.present);
  EXPECT_TRUE(err.ok());
  if (!e.present) return e;
  e.raw = *v;
  pb::Records set;
  EXPECT_TRUE(set.ParseFromString(e.raw)) << key;
  for (const auto& item : set.items()) {
    e.values.push_back(item.value());
    e.ttls.push_back(item.ttl());
  }
  return e;
}

class LoaderTest : public testing::TestWithParam<std::string> {};

TEST_P(LoaderTest, LoadsServableSetsAndDisabledSiteMarkers) {
  auto t = newDB(GetParam());
  if (!t) GTEST_SKIP();
  site(*t, 1, "Example.com", 1);
  site(*t, 2, "disabled.org", 2);
  site(*t, 3, "gone.net", 2, "1700000000");  // soft-deleted: neither marker nor records
  site(*t, 4, "nulled.net", 2, "NULL");
  origin(*t, 7, 1, "A", "www", "192.0.2.7");
  origin(*t, 5, 1, "A", "www", "192.0.2.5");
  origin(*t, 6, 1, "A", "www", "192.0.2.6", /*proxy=*/1);    // proxied: not served
  origin(*t, 8, 1, "A", "www", "192.0.2.8", 2, 0, "99");     // deleted row
  origin(*t, 9, 3, "A", "www", "192.0.2.9");                 // site deleted
  origin(*t, 10, 4, "A", "www", "192.0.2.10");               // site deleted (NULL)
  origin(*t, 11, 2, "MX", "@", "mail.disabled.org", 2, 10);  // disabled sites keep records
  origin(*t, 12, 77, "A", "orphan", "192.0.2.12");           // no site at all
  link(*t, 1, "CNAME", "api", "link.net", "www.link.net", -1);

  auto target = mapcache::New();
  Error err = initCache(t->handle(), target);
  ASSERT_TRUE(err.ok()) << err.text();

  Entry www = get(*target, "www.example.com.typea");
  EXPECT_EQ(www.values, (std::vector<std::string>{"192.0.2.5", "192.0.2.7"}));  // id order
  Entry mx = get(*target, "disabled.org.typemx");
  ASSERT_EQ(mx.values, std::vector<std::string>{"mail.disabled.org"});
  Entry api = get(*target, "api.link.net.typecname");
  EXPECT_EQ(api.ttls, std::vector<uint32_t>{4294967295u});
  Entry marker = get(*target, "site:disabled.org.");
  EXPECT_TRUE(marker.present);
  EXPECT_EQ(marker.raw, "");
  for (const char* absent : {"site:gone.net.", "site:nulled.net.", "site:example.com.",
                             "www.gone.net.typea", "www.nulled.net.typea", "orphan..typea"}) {
    EXPECT_FALSE(get(*target, absent).present) << absent;
  }
  EXPECT_EQ(target->Size(), 4u);

  // A signing node's load also marks each domain that has served rows, in
  // any letter case, as a zone apex.
  auto signing = mapcache::New();
  ASSERT_TRUE(initCache(t->handle(), signing, {}, /*zoneMarkers=*/true).ok());
  for (const char* zone : {"zone:example.com.", "zone:disabled.org.", "zone:link.net."}) {
    EXPECT_EQ(get(*signing, zone).raw, "") << zone;
    EXPECT_TRUE(get(*signing, zone).present) << zone;
  }
  EXPECT_FALSE(get(*signing, "zone:gone.net.").present);
  EXPECT_EQ(signing->Size(), 7u);
}

TEST_P(LoaderTest, OriginAndLinkSetsUnderOneKeyNeverMix) {
  auto t = newDB(GetParam());
  if (!t) GTEST_SKIP();
  site(*t, 1, "example.com", 1);
  origin(*t, 1, 1, "A", "www", "192.0.2.1");
  origin(*t, 2, 1, "A", "www", "192.0.2.2");
  link(*t, 1, "a", "WWW", "example.com", "198.51.100.1", 60);

  for (int round = 0; round < 5; ++round) {
    auto target = mapcache::New();
    ASSERT_TRUE(initCache(t->handle(), target).ok());
    auto values = get(*target, "www.example.com.typea").values;
    EXPECT_TRUE(values == (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}) ||
                values == std::vector<std::string>{"198.51.100.1"})
        << testing::PrintToString(values);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, LoaderTest, testing::Values("sqlite", "mysql", "postgres"),
                         [](const auto& info) { return info.param; });

TEST(LoaderPagingTest, ExactlyOnePageTakesTwoQueries) {
  auto t = newDB("sqlite");
  ASSERT_TRUE(t);
  site(*t, 1, "example.com", 1);
  exec(*t, "BEGIN");
  for (int i = 1; i <= kPageSize; ++i) {
    origin(*t, i, 1, "A", "h" + std::to_string(i), "192.0.2.1");
  }
  exec(*t, "COMMIT");

  // A handle with the statement log on, to count the origin page queries.
  db::DBConfig cfg = t->config();
  cfg.NotPrintSql = false;
  cfg.LogLevel = "info";
  auto handle = db::NewDB(cfg);
  ASSERT_TRUE(handle.ok()) << handle.error().text();
  auto target = mapcache::New();
  log::Flush();
  testing::internal::CaptureStdout();
  Error err = initOrigin(*handle, target)();
  log::Flush();
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err.ok()) << err.text();

  std::vector<std::string> pages;
  std::regex rows(R"(\[rows:(\d+)\])");
  for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = out.substr(at, end - at);
    std::smatch m;
    if (line.find("t_dns_record_origin") != std::string::npos && std::regex_search(line, m, rows)) {
      pages.push_back(m[1]);
    }
  }
  EXPECT_EQ(pages, (std::vector<std::string>{"300", "0"})) << out;
  EXPECT_EQ(target->Size(), static_cast<size_t>(kPageSize));
  EXPECT_TRUE(get(*target, "h300.example.com.typea").present);
}

// One unreadable row costs only itself: the rest of its set, its site and its
// table load, also past a whole page of bad rows.
TEST(LoaderBadRowTest, BadRowsAreLeftOutAndTheRestLoads) {
  auto t = newDB("sqlite");
  ASSERT_TRUE(t);
  site(*t, 1, "example.com", 1);
  site(*t, 2, "disabled.org", 2);
  exec(*t,
       "INSERT INTO t_site (f_id, f_domain, f_is_admin_disable, f_deleted_at) "
       "VALUES (3, 'wide.org', 300, 0)");  // 300 does not fit the 8-bit status
  origin(*t, 1, 1, "A", "www", "192.0.2.1");
  origin(*t, 2, 1, "A", "www", "192.0.2.2");
  exec(*t, "UPDATE t_dns_record_origin SET f_ttl = 'abc' WHERE f_id = 2");
  origin(*t, 3, 1, "A", "www", "192.0.2.3");
  origin(*t, 4, 1, "TXT", "@", "good");
  exec(*t,
       "INSERT INTO t_dns_record_origin (f_id, f_site_id, f_type, f_name, f_content, f_ttl, "
       "f_is_proxy, f_priority, f_deleted_at) "
       "VALUES (5, 1, 'TXT', '@', CAST(x'6261C3' AS TEXT), 60, 2, 0, 0)");
  origin(*t, 6, 3, "A", "www", "192.0.2.6");  // its site is bad
  link(*t, 1, "A", "www", "link.net", "198.51.100.1", 60);
  exec(*t, "BEGIN");
  for (int id = 2; id < 2 + kPageSize + 5; ++id) {  // more than a page, all bad
    link(*t, id, "A", "www", "link.net", "198.51.100.2", 70000);
  }
  exec(*t, "COMMIT");
  link(*t, 1000, "A", "www", "link.net", "198.51.100.3", 60);

  auto target = mapcache::New();
  Error err = initCache(t->handle(), target);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(get(*target, "www.example.com.typea").values,
            (std::vector<std::string>{"192.0.2.1", "192.0.2.3"}));
  EXPECT_EQ(get(*target, "example.com.typetxt").values, std::vector<std::string>{"good"});
  EXPECT_EQ(get(*target, "www.link.net.typea").values,
            (std::vector<std::string>{"198.51.100.1", "198.51.100.3"}));
  EXPECT_TRUE(get(*target, "site:disabled.org.").present);
  EXPECT_FALSE(get(*target, "www.wide.org.typea").present);
  EXPECT_EQ(target->Size(), 4u);
}

// Options that make the retry schedules quick.
WrapOptions quick(bool refresher) {
  WrapOptions o;
  o.startRefresher = refresher;
  o.retry.initialInterval = std::chrono::milliseconds(20);
  return o;
}

WrapConfig conf(int64_t interval) { return {.ReCacheInterval = interval}; }

// Counts the rebuilds by outcome (swaps unless told); AwaitCount waits for
// one to come. Install it in the options before the wrapper is made.
class Swaps {
 public:
  void Install(WrapOptions& o) {
    o.onRebuilt = [this](RebuildOutcome outcome) {
      {
        MutexLock lock(mu_);
        ++n_[static_cast<int>(outcome)];
      }
      cv_.notify_all();
    };
  }
  int count(RebuildOutcome outcome = RebuildOutcome::kSwapped) {
    MutexLock lock(mu_);
    return n_[static_cast<int>(outcome)];
  }
  // False when fewer than `n` came within 30 s.
  bool AwaitCount(int n, RebuildOutcome outcome = RebuildOutcome::kSwapped) {
    MutexLock lock(mu_);
    return cv_.wait_for(mu_, 30s,
                        [&]() REQUIRES(mu_) { return n_[static_cast<int>(outcome)] >= n; });
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int n_[3] GUARDED_BY(mu_) = {0, 0, 0};
};

// A load that counts its calls and fills nothing, for tests about when the
// wrapper loads rather than what.
WrapOptions countingLoads(clock::Clock* c, std::atomic<int>* loads) {
  WrapOptions o;
  o.clock = c;
  o.spread = false;  // the grid of the interval
  o.load = [loads](WriterPtr) {
    ++*loads;
    return Error();
  };
  return o;
}

TEST(WrapTest, InitialLoadFailsAfterFourAttempts) {
  auto t = newDB("sqlite", /*withTables=*/false);  // every query fails
  ASSERT_TRUE(t);
  FakeClock clock;
  clock.SetAutoAdvance(true);  // only this thread waits
  WrapOptions o;               // the real schedule
  o.clock = &clock;
  std::atomic<int> attempts{0};
  o.onAttemptFailed = [&](const Error&) { ++attempts; };
  auto w = NewWrap(t->handle(), conf(0), o);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(attempts.load(), 4);
  // Three waits between them, with full jitter: up to 500 ms, 750 ms and
  // 1125 ms, so that nodes that failed together retry apart.
  const auto waits = clock.WaitDurations();
  ASSERT_EQ(waits.size(), 3u);
  const std::chrono::microseconds base[] = {500'000us, 750'000us, 1'125'000us};
  for (size_t i = 0; i < 3; ++i) EXPECT_LE(waits[i], base[i] + 1ns) << i;
  EXPECT_TRUE(std::regex_match(
      w.error().text(),
      std::regex("cache init failed, get (origin|link|disable site) records failed: "
                 "(DNSRecordOrigin Find failed, |DNSRecordLink Find failed, |find disable site: )"
                 ".+")))
      << w.error().text();
}

// An SQLite database serving www.example.com A 192.0.2.1.
std::unique_ptr<TestDB> wwwDB() {
  auto t = newDB("sqlite");
  if (t) {
    site(*t, 1, "example.com", 1);
    origin(*t, 1, 1, "A", "www", "192.0.2.1");
  }
  return t;
}

// 0 turns periodic rebuilds off; so does a negative interval, which only
// code can set (Load refuses one), instead of a period the ticks never end.
TEST(WrapTest, IntervalZeroNeverRebuilds) {
  for (const int64_t interval : {0, -5}) {
    FakeClock clock;
    std::atomic<int> loads{0};
    log::Flush();
    testing::internal::CaptureStdout();
    auto w = NewWrap(nullptr, conf(interval), countingLoads(&clock, &loads)).value();
    clock.Advance(24h);
    w->Stop();  // the refresher has ended by itself, or ends now
    log::Flush();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("reCache interval is 0, skip reCache"), std::string::npos) << out;
    EXPECT_EQ(out.find("start reCache"), std::string::npos) << out;
    EXPECT_EQ(loads.load(), 1) << interval;
    EXPECT_EQ(clock.Waits(), 0u) << interval;  // it never waited for a tick
  }
}

// An hour-long interval: RebuildSoon rebuilds at once, and the periodic ticks
// stay where they were.
TEST(WrapTest, RebuildSoonStartsTheNextRebuildNow) {
  FakeClock clock;
  std::atomic<int> loads{0};
  WrapOptions o = countingLoads(&clock, &loads);
  Swaps swaps;
  swaps.Install(o);
  auto w = NewWrap(nullptr, conf(3600), o).value();
  ASSERT_TRUE(clock.AwaitWaits(1));  // the refresher waits for its first tick
  clock.Advance(1000s);
  w->RebuildSoon();
  ASSERT_TRUE(swaps.AwaitCount(1));
  ASSERT_TRUE(clock.AwaitWaits(2));  // and is at rest again
  EXPECT_EQ(swaps.count(), 1);
  EXPECT_EQ(loads.load(), 2);

  clock.Advance(2600s);
  ASSERT_TRUE(swaps.AwaitCount(2));
  ASSERT_TRUE(clock.AwaitWaits(3));
  w->Stop();
  EXPECT_EQ(swaps.count(), 2);
  // Every wait was for the next tick of the hourly grid that started with
  // the wrapper.
  EXPECT_EQ(clock.WaitDurations(), (std::vector<std::chrono::nanoseconds>{3600s, 2600s, 3600s}));
}

// Nodes started together rebuild apart: the first rebuild comes after a
// share of the interval, each next one after the interval +-20 %.
TEST(WrapTest, RebuildsAreSpread) {
  FakeClock clock;
  std::atomic<int> loads{0};
  WrapOptions o = countingLoads(&clock, &loads);
  o.spread = true;
  const double draws[] = {0.25, 0.0, 1.0, 0.5};
  std::atomic<int> draw{0};
  o.random = [&] { return draws[draw++ % 4]; };
  Swaps swaps;
  swaps.Install(o);
  log::Flush();
  testing::internal::CaptureStdout();
  auto w = NewWrap(nullptr, conf(100), o).value();
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(clock.AwaitWaits(i));
    clock.Advance(clock.WaitDurations().back());
    ASSERT_TRUE(swaps.AwaitCount(i));
  }
  ASSERT_TRUE(clock.AwaitWaits(4));
  w->Stop();
  log::Flush();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(clock.WaitDurations(), (std::vector<std::chrono::nanoseconds>{25s, 80s, 120s, 100s}));
  EXPECT_NE(out.find("start reCache\t{\"interval\": \"1m40s\", \"jitter\": \"20%\", "
                     "\"first\": \"25s\"}"),
            std::string::npos)
      << out;
}

// Ticks that fall due while a rebuild runs merge into one rebuild right
// after it; the next one waits for the grid again.
TEST(WrapTest, TicksMissedDuringARebuildMergeIntoOne) {
  FakeClock clock;
  std::atomic<int> loads{0};
  WrapOptions o = countingLoads(&clock, &loads);
  o.load = [&](WriterPtr) {
    if (++loads == 2) clock.Advance(35s);  // the first rebuild takes 3.5 periods
    return Error();
  };
  Swaps swaps;
  swaps.Install(o);
  auto w = NewWrap(nullptr, conf(10), o).value();
  ASSERT_TRUE(clock.AwaitWaits(1));
  clock.Advance(10s);
  ASSERT_TRUE(swaps.AwaitCount(2));
  ASSERT_TRUE(clock.AwaitWaits(2));
  w->Stop();
  EXPECT_EQ(loads.load(), 3);
  // Started at 0; rebuilt at 10 s until 45 s, at once again; then the tick at 50 s.
  EXPECT_EQ(clock.WaitDurations(), (std::vector<std::chrono::nanoseconds>{10s, 5s}));
}

TEST(WrapTest, RefresherServesDatabaseChangesAfterTheNextRebuild) {
  auto t = wwwDB();
  ASSERT_TRUE(t);
  FakeClock clock;
  WrapOptions o;
  o.clock = &clock;
  o.spread = false;
  Swaps swaps;
  swaps.Install(o);
  log::Flush();
  testing::internal::CaptureStdout();
  auto w = NewWrap(t->handle(), conf(1), o).value();
  ASSERT_TRUE(w->Set("written.before.typea", MakeValue("x")).ok());
  exec(*t, "UPDATE t_dns_record_origin SET f_content = '192.0.2.2'");
  ASSERT_TRUE(clock.AwaitWaits(1));
  EXPECT_EQ(get(*w, "www.example.com.typea").values, std::vector<std::string>{"192.0.2.1"});

  clock.Advance(1s);
  ASSERT_TRUE(swaps.AwaitCount(1));
  w->Stop();
  log::Flush();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(get(*w, "www.example.com.typea").values, std::vector<std::string>{"192.0.2.2"});
  EXPECT_FALSE(get(*w, "written.before.typea").present);  // the old cache is gone
  EXPECT_EQ(swaps.count(), 1);
  EXPECT_NE(
      out.find("start reCache\t{\"interval\": \"1s\", \"jitter\": \"0%\", \"first\": \"1s\"}"),
      std::string::npos)
      << out;
}

// A rebuild during a database outage keeps every earlier answer (and what was
// written to the cache meanwhile); the next rebuild after the outage swaps.
TEST(WrapTest, FailedRebuildKeepsTheCacheInService) {
  auto t = wwwDB();
  ASSERT_TRUE(t);
  site(*t, 2, "off.example", 2);
  FakeClock clock;
  clock.SetAutoAdvance(true);  // the retries within the interval, on this thread
  WrapOptions o = quick(false);
  o.clock = &clock;
  std::atomic<int> failures{0};
  std::atomic<bool> rebuildingSeen{false};
  WrapPtr w;
  o.onAttemptFailed = [&](const Error&) {
    ++failures;
    if (w && w->Rebuilding()) rebuildingSeen = true;
  };
  std::atomic<int> swaps{0};
  o.onRebuilt = [&](RebuildOutcome outcome) { swaps += outcome == RebuildOutcome::kSwapped; };
  auto made = NewWrap(t->handle(), conf(1), o);
  ASSERT_TRUE(made.ok()) << made.error().text();
  w = *made;
  ASSERT_TRUE(w->Set("event.example.com.typea", MakeValue("")).ok());

  EXPECT_EQ(w->LastRebuild().EndedUnixMs, 0);  // the initial load is no rebuild

  exec(*t, "ALTER TABLE t_dns_record_origin RENAME TO t_origin_away");
  log::Flush();
  testing::internal::CaptureStdout();
  w->reCache();
  log::Flush();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("reCache failed"), std::string::npos) << out;
  EXPECT_NE(out.find("get origin records failed: DNSRecordOrigin Find failed, "), std::string::npos)
      << out;
  EXPECT_GE(failures.load(), 2);  // retried within the interval
  EXPECT_TRUE(rebuildingSeen.load());
  EXPECT_FALSE(w->Rebuilding());
  EXPECT_EQ(swaps.load(), 0);
  EXPECT_EQ(w->LastRebuild().Outcome, RebuildOutcome::kFailed);
  EXPECT_NE(w->LastRebuild().Reason.find("get origin records failed"), std::string::npos)
      << w->LastRebuild().Reason;
  EXPECT_EQ(get(*w, "www.example.com.typea").values, std::vector<std::string>{"192.0.2.1"});
  EXPECT_TRUE(get(*w, "site:off.example.").present);
  EXPECT_TRUE(get(*w, "event.example.com.typea").present);

  exec(*t, "ALTER TABLE t_origin_away RENAME TO t_dns_record_origin");
  exec(*t, "UPDATE t_dns_record_origin SET f_content = '192.0.2.2'");
  w->reCache();
  EXPECT_EQ(swaps.load(), 1);
  EXPECT_EQ(w->LastRebuild().Outcome, RebuildOutcome::kSwapped);
  EXPECT_EQ(w->LastRebuild().Reason, "");
  EXPECT_EQ(get(*w, "www.example.com.typea").values, std::vector<std::string>{"192.0.2.2"});
  EXPECT_FALSE(get(*w, "event.example.com.typea").present);
}

// A failed attempt's writes never reach the cache that is swapped in: the
// first attempt of each load reads the origin rows (including one deleted
// before the next attempt) and then fails on the missing link table.
TEST(WrapTest, RetriedAttemptsStartFromAnEmptyCache) {
  auto t = wwwDB();
  ASSERT_TRUE(t);
  origin(*t, 2, 1, "A", "gone", "192.0.2.9");
  exec(*t, "ALTER TABLE t_dns_record_link RENAME TO t_link_away");
  WrapOptions o = quick(false);
  std::atomic<int> failures{0};
  o.onAttemptFailed = [&](const Error&) {
    ++failures;
    exec(*t, "DELETE FROM t_dns_record_origin WHERE f_name = 'gone'");
    exec(*t, "ALTER TABLE t_link_away RENAME TO t_dns_record_link");
  };
  log::Flush();
  testing::internal::CaptureStdout();
  auto made = NewWrap(t->handle(), conf(1), o);
  ASSERT_TRUE(made.ok()) << made.error().text();
  WrapPtr w = *made;
  EXPECT_EQ(failures.load(), 1);
  EXPECT_TRUE(get(*w, "www.example.com.typea").present);
  EXPECT_FALSE(get(*w, "gone.example.com.typea").present) << "left by the failed initial attempt";

  // The same for a rebuild.
  origin(*t, 3, 1, "A", "gone", "192.0.2.9");
  exec(*t, "ALTER TABLE t_dns_record_link RENAME TO t_link_away");
  w->reCache();
  log::Flush();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(failures.load(), 2);
  EXPECT_TRUE(get(*w, "www.example.com.typea").present);
  EXPECT_FALSE(get(*w, "gone.example.com.typea").present) << "left by the failed rebuild attempt";
}

// Blocks the load it is handed to until Open: a rebuild held in the middle
// of its database read, so writes can be made while it runs.
class Latch {
 public:
  void Open() {
    {
      MutexLock lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Marks the load as started and waits for Open.
  void Hold() {
    MutexLock lock(mu_);
    held_ = true;
    cv_.notify_all();
    cv_.wait(mu_, [this]() REQUIRES(mu_) { return open_; });
  }
  void AwaitHeld() {
    MutexLock lock(mu_);
    cv_.wait(mu_, [this]() REQUIRES(mu_) { return held_; });
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
  bool held_ GUARDED_BY(mu_) = false;
};

// A load that writes `entries` keys k0, k1, ... (value "db"), and holds
// every load after the first on `latch` when one is given.
WrapOptions fixedLoads(std::atomic<int>* entries, Latch* latch = nullptr) {
  WrapOptions o = quick(false);
  auto loads = std::make_shared<std::atomic<int>>(0);
  o.load = [entries, latch, loads](WriterPtr target) {
    const bool rebuild = (*loads)++ > 0;
    for (int i = 0; i < entries->load(); ++i) {
      if (Error err = target->Set("k" + std::to_string(i), MakeValue("db"))) return err;
    }
    if (rebuild && latch != nullptr) latch->Hold();
    return Error();
  };
  return o;
}

bool present(Reader& c, std::string_view key) {
  Value v;
  bool found = false;
  EXPECT_TRUE(c.Get(key, &v, &found).ok());
  return found;
}

// Writes made while a rebuild loads are in the cache that reCache leaves in
// service, in the order they were made: the last one wins, a deleted set
// does not come back, and a site's disable/enable/disable ends disabled.
TEST(WrapTest, WritesDuringARebuildReachTheRebuiltCacheInOrder) {
  struct Case {
    const char* name;
    std::vector<bool> siteWrites;  // true: disable (set the marker), false: enable (delete it)
  };
  const Case cases[] = {
      {"disable-enable-disable", {true, false, true}},
      {"enable-disable-enable", {false, true, false}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::atomic<int> entries{3};
    Latch latch;
    auto w = NewWrap(nullptr, conf(3600), fixedLoads(&entries, &latch)).value();
    const bool disabledBefore = !tc.siteWrites.back();
    if (disabledBefore) {
      ASSERT_TRUE(w->Set("site:x.", MakeValue("")).ok());
    }

    std::thread rebuild([&] { EXPECT_EQ(w->reCache(), RebuildOutcome::kSwapped); });
    latch.AwaitHeld();
    for (bool disable : tc.siteWrites) {
      ASSERT_TRUE((disable ? w->Set("site:x.", MakeValue("")) : w->Del("site:x.")).ok());
    }
    ASSERT_TRUE(w->Del("k1").ok());  // the load holds k1: the delete must win
    types::RecordKV kvs;
    kvs.Append("k2", "event");
    kvs.Append("new", "event");
    ASSERT_TRUE(w->MSet(std::move(kvs)).ok());
    latch.Open();
    rebuild.join();

    // No polling: the state is there when reCache has returned.
    EXPECT_EQ(present(*w, "site:x."), tc.siteWrites.back());
    EXPECT_TRUE(present(*w, "k0"));
    EXPECT_FALSE(present(*w, "k1"));
    Value v;
    bool found = false;
    ASSERT_TRUE(w->Get("k2", &v, &found).ok());
    ASSERT_TRUE(found);
    EXPECT_EQ(*v, "event");
    EXPECT_TRUE(present(*w, "new"));

    // The writes are not kept for the next rebuild: it serves the database.
    latch.Open();
    EXPECT_EQ(w->reCache(), RebuildOutcome::kSwapped);
    EXPECT_TRUE(present(*w, "k1"));
    EXPECT_FALSE(present(*w, "new"));
    EXPECT_FALSE(present(*w, "site:x."));
  }
}

// Visits through the wrapper reach the cache in service while rebuilds swap
// new loads in and free the replaced ones: each visit sees one load's value
// whole (run under AddressSanitizer or ThreadSanitizer for the lifetime),
// and after a rebuild the visits see the new load.
TEST(WrapTest, VisitsDuringRebuildsSeeOneLoadWhole) {
  auto bytes = [](int load) {
    return std::string(32 + load % 100, static_cast<char>('a' + load % 26));
  };
  WrapOptions o = quick(false);
  auto loads = std::make_shared<std::atomic<int>>(0);
  o.load = [loads, bytes](WriterPtr target) {
    const int n = (*loads)++;
    for (int i = 0; i < 32; ++i) {
      if (Error err = target->Set("k" + std::to_string(i), MakeValue(bytes(n)))) return err;
    }
    return Error();
  };
  auto w = NewWrap(nullptr, conf(0), o).value();
  auto visit = [&](const std::string& key, std::string* seen) {
    bool found = false;
    Error err = w->VisitHashed(
        {key, hash::FNV1_32(key)},
        [&](const StoredValue& v) {
          const std::string_view b = v;
          const bool whole = v.key() == key && b.size() >= 32 &&
                             b.find_first_not_of(b[0]) == std::string_view::npos;
          *seen = whole ? std::string(b) : "torn";
        },
        &found);
    return err.ok() && found;
  };

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, started{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      std::string seen;
      started.fetch_add(1);
      while (!stop.load()) {
        for (int i = 0; i < 32; ++i) {
          if (!visit("k" + std::to_string(i), &seen) || seen == "torn") bad.fetch_add(1);
        }
      }
    });
  }
  while (started.load() < 3) std::this_thread::yield();
  constexpr int kRebuilds = 200;
  for (int r = 0; r < kRebuilds; ++r) EXPECT_EQ(w->reCache(), RebuildOutcome::kSwapped);
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);

  std::string seen;
  EXPECT_TRUE(visit("k7", &seen));
  EXPECT_EQ(seen, bytes(kRebuilds));
  EXPECT_FALSE(visit("absent", &seen));
}

// The shrink guard compares the rebuilt entries with those in service.
TEST(WrapTest, ShrinkGuard) {
  struct Case {
    int served, loaded, percent;
    bool force;
    RebuildOutcome want;
  };
  const Case cases[] = {
      {100, 40, 50, false, RebuildOutcome::kRefused}, {100, 0, 50, false, RebuildOutcome::kRefused},
      {100, 50, 50, false, RebuildOutcome::kSwapped},  // exactly at the bound
      {100, 49, 50, true, RebuildOutcome::kSwapped},   // forced
      {100, 0, 0, false, RebuildOutcome::kSwapped},    // guard off
      {100, 95, 1, false, RebuildOutcome::kRefused},  {100, 99, 1, false, RebuildOutcome::kSwapped},
      {100, 1, 100, false, RebuildOutcome::kSwapped},  // 100 %: any shrink is allowed
      {0, 0, 50, false, RebuildOutcome::kSwapped},     // nothing served yet
      {10, 500, 50, false, RebuildOutcome::kSwapped},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.served << " -> " << tc.loaded << " at " << tc.percent
                                    << "%" << (tc.force ? " forced" : ""));
    std::atomic<int> entries{tc.served};
    WrapConfig c = conf(3600);
    c.MaxShrinkPercent = tc.percent;
    auto w = NewWrap(nullptr, c, fixedLoads(&entries)).value();
    entries = tc.loaded;
    log::Flush();
    testing::internal::CaptureStdout();
    EXPECT_EQ(w->reCache(tc.force), tc.want);
    log::Flush();
    const std::string out = testing::internal::GetCapturedStdout();
    const bool refused = tc.want == RebuildOutcome::kRefused;
    EXPECT_EQ(w->Entries(), static_cast<size_t>(refused ? tc.served : tc.loaded));
    EXPECT_EQ(w->Stats().RebuildsRefused.load(), refused ? 1u : 0u);
    EXPECT_EQ(w->Stats().RebuildsSucceeded.load(), refused ? 0u : 1u);
    const RebuildRecord last = w->LastRebuild();
    EXPECT_EQ(last.Outcome, tc.want);
    EXPECT_EQ(last.Forced, tc.force);
    EXPECT_GT(last.EndedUnixMs, 0);
    EXPECT_EQ(last.Reason, refused
                               ? "would shrink: loaded " + std::to_string(tc.loaded) +
                                     " entries, " + std::to_string(tc.served) +
                                     " in service, max shrink " + std::to_string(tc.percent) + "%"
                               : "");
    if (refused) {
      EXPECT_NE(out.find("rebuild refused: would shrink\t{\"loaded\": " +
                         std::to_string(tc.loaded) + ", \"served\": " + std::to_string(tc.served)),
                std::string::npos)
          << out;
    }
  }
}

// With periodic rebuilds off, RebuildNow still rebuilds; `force` skips the
// guard for that one rebuild only, and the percentage can change at run time.
TEST(WrapTest, RebuildNowWithoutPeriodicRebuilds) {
  std::atomic<int> entries{10};
  WrapOptions o = fixedLoads(&entries);
  o.startRefresher = true;
  Swaps swaps;
  swaps.Install(o);
  auto w = NewWrap(nullptr, conf(0), o).value();
  entries = 2;
  w->RebuildNow(/*force=*/true);
  ASSERT_TRUE(swaps.AwaitCount(1));
  EXPECT_EQ(w->Entries(), 2u);

  entries = 10;
  w->RebuildNow(false);
  ASSERT_TRUE(swaps.AwaitCount(2));
  entries = 1;
  w->RebuildSoon();  // not forced: refused
  ASSERT_TRUE(swaps.AwaitCount(1, RebuildOutcome::kRefused));
  EXPECT_EQ(w->Entries(), 10u);
  w->SetMaxShrinkPercent(0);
  w->RebuildSoon();
  ASSERT_TRUE(swaps.AwaitCount(3));
  EXPECT_EQ(w->Entries(), 1u);
  w->Stop();
}

}  // namespace
}  // namespace vantor::cache

namespace vantor::cache {
namespace {

TEST(WrapSnapshotTest, DatabaseDownAtStartServesTheSnapshotUntilTheDatabaseLoads) {
  auto t = wwwDB();
  ASSERT_TRUE(t);
  char tmpl[] = "/tmp/vantor-wrapsnap-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  WrapConfig c = conf(0);
  c.SnapshotPath = dir + "/snapshot.bin";
  FakeClock clock;
  {
    std::atomic<int> written{0};
    WrapOptions o = quick(false);
    o.clock = &clock;
    o.onSnapshotWritten = [&](const Error& err) {
      EXPECT_TRUE(err.ok()) << err.text();
      ++written;
    };
    auto w = NewWrap(t->handle(), c, o);
    ASSERT_TRUE(w.ok()) << w.error().text();
    (*w)->waitSnapshot();
    EXPECT_EQ(written.load(), 1);
  }

  // The database loses its table: every load fails from now on.
  exec(*t, "ALTER TABLE t_dns_record_origin RENAME TO t_hidden");
  exec(*t, "UPDATE t_hidden SET f_content = '192.0.2.2'");
  log::Flush();
  testing::internal::CaptureStdout();
  WrapOptions o = quick(false);
  o.clock = &clock;
  Swaps swaps;
  swaps.Install(o);
  clock.SetAutoAdvance(true);  // the initial load's retries, on this thread
  auto w = NewWrap(t->handle(), c, o);
  clock.SetAutoAdvance(false);
  ASSERT_TRUE(w.ok()) << w.error().text();
  EXPECT_TRUE((*w)->servingSnapshot());
  EXPECT_EQ(get(**w, "www.example.com.typea").values, std::vector<std::string>{"192.0.2.1"});

  const uint64_t initWaits = clock.Waits();
  (*w)->startRefresher();
  // Each retry fails and the refresher waits for the next; none is swapped.
  for (uint64_t retry = 1;; ++retry) {
    ASSERT_TRUE(clock.AwaitWaits(initWaits + retry));
    EXPECT_EQ(swaps.count(), 0);
    EXPECT_TRUE((*w)->servingSnapshot());
    if (retry == 3) break;
    clock.Advance(2min);  // longer than any back-off wait
  }
  exec(*t, "ALTER TABLE t_hidden RENAME TO t_dns_record_origin");
  clock.Advance(2min);
  ASSERT_TRUE(swaps.AwaitCount(1));
  EXPECT_EQ(swaps.count(), 1);
  EXPECT_FALSE((*w)->servingSnapshot());
  EXPECT_EQ(get(**w, "www.example.com.typea").values, std::vector<std::string>{"192.0.2.2"});
  (*w)->Stop();
  log::Flush();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("serving from snapshot"), std::string::npos) << out;
  EXPECT_NE(out.find("\"age\""), std::string::npos) << out;
  // The database's data replaced the snapshot file too.
  auto snap = ReadSnapshot(c.SnapshotPath);
  ASSERT_TRUE(snap.ok()) << snap.error().text();
  Value v;
  bool found = false;
  (void)snap->cache->Get("www.example.com.typea", &v, &found);
  ASSERT_TRUE(found);
  std::filesystem::remove_all(dir);
}

// A node that starts from its snapshot serves what it served at its orderly
// stop, without reading the database, and loads from it at its first
// rebuild; only a file written at an orderly stop, younger than the limit,
// and only at the start right after that stop, is started from.
TEST(WrapSnapshotTest, StartFromTheSnapshotOfAnOrderlyStop) {
  auto t = wwwDB();
  ASSERT_TRUE(t);
  char tmpl[] = "/tmp/vantor-wrapsnap-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  WrapConfig c = conf(0);
  c.SnapshotPath = dir + "/snapshot.bin";
  c.StartFromSnapshot = true;
  c.SnapshotMaxAge = 3600;
  FakeClock clock;
  auto closedWith = [&](std::string_view value) {
    WrapOptions o = quick(false);
    o.clock = &clock;
    auto w = NewWrap(t->handle(), c, o).value();
    // A change applied while it ran (an event) is in the closing snapshot.
    ASSERT_TRUE(w->Set("www.example.com.typea", MakeValue(std::string(value))).ok());
    w->Stop();
    w->WriteClosingSnapshot();
  };
  auto raw = [](Wrap& w) {
    Value v;
    bool found = false;
    (void)w.Get("www.example.com.typea", &v, &found);
    return found && v ? std::string(*v) : std::string();
  };
  std::atomic<int> loads{0};
  auto start = [&](bool refresher = false) {
    WrapOptions o = quick(refresher);
    o.clock = &clock;
    o.load = [&](WriterPtr target) {
      ++loads;
      return initCache(t->handle(), target);
    };
    return NewWrap(t->handle(), c, o).value();
  };

  closedWith("from the event");
  exec(*t, "UPDATE t_dns_record_origin SET f_content = '192.0.2.2'");
  {
    auto w = start();
    EXPECT_TRUE(w->StartedFromSnapshot());
    EXPECT_FALSE(w->servingSnapshot());
    EXPECT_EQ(loads.load(), 0);
    EXPECT_EQ(raw(*w), "from the event");
    EXPECT_EQ(w->reCache(), RebuildOutcome::kSwapped);
    EXPECT_FALSE(w->StartedFromSnapshot());
    EXPECT_EQ(get(*w, "www.example.com.typea").values, std::vector<std::string>{"192.0.2.2"});
    w->Stop();
  }
  // The mark was used up by that start: the file may miss what that node
  // acknowledged since, so the next start reads the database.
  EXPECT_FALSE(std::filesystem::exists(c.SnapshotPath + ".closed"));
  {
    log::Flush();
    testing::internal::CaptureStdout();
    auto w = start();
    log::Flush();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(w->StartedFromSnapshot());
    EXPECT_EQ(loads.load(), 2);
    EXPECT_NE(out.find("snapshot start skipped: loading from the database"), std::string::npos)
        << out;
    EXPECT_NE(out.find("not written at an orderly stop"), std::string::npos) << out;
    w->Stop();
  }
  // Too old.
  closedWith("old");
  clock.Advance(2h);
  {
    auto w = start();
    EXPECT_FALSE(w->StartedFromSnapshot());
    EXPECT_EQ(loads.load(), 3);
    w->Stop();
  }
  // Without periodic rebuilds the one load that brings it up to date runs
  // at once, in the background.
  closedWith("once more");
  {
    auto w = start(/*refresher=*/true);
    for (int i = 0; i < 3000 && w->StartedFromSnapshot(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(w->StartedFromSnapshot());
    EXPECT_EQ(get(*w, "www.example.com.typea").values, std::vector<std::string>{"192.0.2.2"});
    w->Stop();
  }
  std::filesystem::remove_all(dir);
}

TEST(WrapSnapshotTest, DamagedSnapshotIsNeverServed) {
  auto t = newDB("sqlite", /*withTables=*/false);
  ASSERT_TRUE(t);
  char tmpl[] = "/tmp/vantor-wrapsnap-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  WrapConfig c = conf(0);
  c.SnapshotPath = dir + "/snapshot.bin";
  {
    std::ofstream out(c.SnapshotPath, std::ios::binary);
    out << "VNTRSNAP garbage that is no snapshot at all";
  }
  log::Flush();
  testing::internal::CaptureStdout();
  auto w = NewWrap(t->handle(), c, quick(false));
  log::Flush();
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().text().find("cache init failed"), std::string::npos);
  EXPECT_NE(out.find("read snapshot failed"), std::string::npos) << out;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantor::cache
