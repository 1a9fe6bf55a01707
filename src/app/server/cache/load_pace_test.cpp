// The pace of a load (DB.LoadRowsPerSecond) and its progress, over SQLite
// on a fake clock: the three loaders share one budget, a stop cuts a paced
// rebuild short, and each table's rows are counted and logged.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>

#include "app/server/cache/loader.h"
#include "app/server/cache/mapcache/mapcache.h"
#include "app/server/cache/pacer.h"
#include "app/server/cache/wrap.h"
#include "common/db/testing.h"
#include "library/clock/testing.h"
#include "library/log/log.h"

namespace vantor::cache {
namespace {

using namespace std::chrono_literals;
using clock::testing::FakeClock;

// An SQLite database with `origins` served origin rows of the site
// example.com, `links` link rows and `disabled` disabled sites.
std::unique_ptr<db::testing::TestDB> rowsDB(int origins, int links, int disabled) {
  auto t = db::testing::NewTestDB("sqlite", /*withTables=*/true);
  if (!t.ok()) {
    ADD_FAILURE() << t.error().text();
    return nullptr;
  }
  // Each statement inserts one row per number 1..n.
  const std::string upTo =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) ";
  const std::pair<std::string, int> inserts[] = {
      {upTo + "INSERT INTO t_site (f_id, f_domain, f_is_admin_disable, f_deleted_at) "
              "SELECT i, CASE i WHEN 1 THEN 'example.com' ELSE 'off' || i || '.example' END, "
              "CASE i WHEN 1 THEN 1 ELSE 2 END, 0 FROM n",
       disabled + 1},
      {upTo + "INSERT INTO t_dns_record_origin (f_id, f_site_id, f_type, f_name, f_content, "
              "f_ttl, f_is_proxy, f_priority, f_deleted_at) "
              "SELECT i, 1, 'A', 'h' || i, '192.0.2.1', 60, 2, 0, 0 FROM n",
       origins},
      {upTo + "INSERT INTO t_dns_record_link (f_id, f_type, f_name, f_domain, f_content, f_ttl, "
              "f_deleted_at) SELECT i, 'A', 'www', 'link.net', '198.51.100.1', 60, 0 FROM n",
       links},
  };
  for (const auto& [sql, n] : inserts) {
    if (Error err = (*t)->Exec(sql, {n})) {
      ADD_FAILURE() << sql << ": " << err.text();
      return nullptr;
    }
  }
  return std::move(t).value();
}

TEST(LoadPaceTest, PageRows) {
  struct Case {
    int64_t limit;
    int want;
  } cases[] = {
      {0, kPageSize},
      {-5, kPageSize},
      {1, 1},
      {10, 1},
      {19, 1},
      {500, 50},
      {3000, kPageSize},
      {int64_t{1} << 40, kPageSize},
  };
  for (const Case& c : cases) EXPECT_EQ(PageRows(c.limit, kPageSize), c.want) << c.limit;
}

// 3,300 rows at 500 a second take 6.6 s of fake time however the three
// loaders' pages interleave (each loader on its own budget would be done
// after its 2,000 rows, in 4 s); each table's rows are counted and logged.
TEST(LoadPaceTest, ThreeLoadersShareOneBudget) {
  auto t = rowsDB(/*origins=*/2000, /*links=*/1000, /*disabled=*/300);
  ASSERT_TRUE(t);
  FakeClock clock;
  clock.SetAutoAdvance(true);   // each wait moves time to the schedule's next page
  LoadPacer pacer(clock, 500);  // pages of 50 rows, a tenth of a second each
  LoadStats stats;
  auto target = mapcache::New();
  log::Flush();
  testing::internal::CaptureStdout();
  const auto start = clock.Now();
  Error err = initCache(t->handle(), target, {}, false, {&pacer, &stats, &clock});
  const auto took = clock.Now() - start;
  log::Flush();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(target->Size(), 2000u + 1u + 300u);  // the link rows make one set
  // From the first page's start to the last's: every row's worth, as the
  // empty last page of each table gives its booking back.
  EXPECT_GE(took, 6.5s);
  EXPECT_LE(took, 6.7s);

  EXPECT_EQ(stats.OriginRows.load(), 2000u);
  EXPECT_EQ(stats.LinkRows.load(), 1000u);
  EXPECT_EQ(stats.SiteRows.load(), 300u);
  for (const auto& [table, rows] :
       {std::pair{"t_dns_record_origin", 2000}, std::pair{"t_dns_record_link", 1000},
        std::pair{"t_site", 300}}) {
    const std::regex line("table loaded\t\\{\"table\": \"" + std::string(table) +
                          "\", \"rows\": " + std::to_string(rows) +
                          ", \"seconds\": ([0-9]+\\.[0-9]{3}), \"rows_per_second\": ([0-9]+)\\}");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, line)) << table << "\n" << out;
    const double seconds = std::stod(m[1]);
    EXPECT_GT(seconds, 0) << table;
    EXPECT_LE(seconds, std::chrono::duration<double>(took).count() + 0.001) << table;
    EXPECT_NEAR(std::stod(m[2]), rows / seconds, 1) << table;
  }

  // The next load counts from 0 again; an unpaced one reads whole pages.
  ASSERT_TRUE(t->Exec("DELETE FROM t_dns_record_link WHERE f_id > 400").ok());
  const auto before = clock.Waits();
  auto again = mapcache::New();
  ASSERT_TRUE(initCache(t->handle(), again, {}, false, {nullptr, &stats, &clock}).ok());
  EXPECT_EQ(clock.Waits(), before);
  EXPECT_EQ(stats.OriginRows.load(), 2000u);
  EXPECT_EQ(stats.LinkRows.load(), 400u);
  EXPECT_EQ(stats.SiteRows.load(), 300u);
}

// A rebuild paced to take hours gives up as soon as the wrapper stops; the
// cache in service stays. The limit set at run time applies to it.
TEST(LoadPaceTest, StopEndsAPacedRebuild) {
  auto t = rowsDB(/*origins=*/200, /*links=*/10, /*disabled=*/5);
  ASSERT_TRUE(t);
  FakeClock clock;
  WrapOptions o;
  o.startRefresher = false;
  o.clock = &clock;
  auto w = NewWrap(t->handle(), {}, o);  // the initial load is unpaced
  ASSERT_TRUE(w.ok()) << w.error().text();
  const size_t served = (*w)->Entries();
  ASSERT_EQ(served, 200u + 1u + 5u);

  (*w)->SetLoadRowsPerSecond(1);
  log::Flush();
  testing::internal::CaptureStdout();
  auto rebuild = std::async(std::launch::async, [&] { return (*w)->reCache(); });
  ASSERT_TRUE(clock.AwaitWaits(1));  // a loader waits for its next page
  (*w)->Stop();
  ASSERT_EQ(rebuild.wait_for(30s), std::future_status::ready) << "the stop did not end the load";
  EXPECT_EQ(rebuild.get(), RebuildOutcome::kFailed);
  log::Flush();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ((*w)->Entries(), served);
  EXPECT_NE(out.find("reCache failed"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(
      out, std::regex("get (origin|link|disable site) records failed: load stopped")))
      << out;
  EXPECT_EQ(out.find("table loaded"), std::string::npos) << out;
}

}  // namespace
}  // namespace vantor::cache
