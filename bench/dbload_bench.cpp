// Start-up read of the whole record store: how long the three loader queries
// take to page through a large database on each back end.
//
//   dbload_bench [backend ...]      (sqlite, mysql, postgres; default: all available)
//   VANTOR_BENCH_ORIGINS / VANTOR_BENCH_LINKS / VANTOR_BENCH_SITES change the sizes.
//
// The tables are filled server-side by one statement each; then origin pages
// (proxied, 300 rows after the last id, sites preloaded), link pages and
// disabled-site pages are read by three threads at once, as the loader does.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "app/server/dao/dao.h"
#include "common/db/testing.h"

using namespace vantor;

namespace {

// The default applies only when the variable is unset; a value that does not start with a number
// reads as 0, because that is what atoll returns.
int64_t envInt(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  return v ? std::atoll(v) : def;
}

// One INSERT ... SELECT over a number sequence, per dialect.
std::string fill(const std::string& backend, const std::string& table, const std::string& cols,
                 const std::string& exprs, int64_t n) {
  // Each dialect exposes its number sequence under the column name n, so one set of column
  // expressions works in all three statements.
  if (backend == "postgres") {
    return "INSERT INTO " + table + " (" + cols + ") SELECT " + exprs +
           " FROM generate_series(1, " + std::to_string(n) + ") AS s(n)";
  }
  // The seq_1_to_N tables come from MariaDB's Sequence engine, so this branch needs a server that
  // provides it.
  if (backend == "mysql") {
    return "INSERT INTO " + table + " (" + cols + ") SELECT " + exprs +
           " FROM (SELECT seq AS n FROM seq_1_to_" + std::to_string(n) + ") s";
  }
  // Any other back end gets a recursive query: it starts at 1 and adds rows while n is below the
  // limit, so a limit of 3 yields 1, 2, 3.
  return "INSERT INTO " + table + " (" + cols +
         ") WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL "
         "SELECT n + 1 FROM s WHERE n < " +
         std::to_string(n) + ") SELECT " + exprs + " FROM s";
}

// MySQL by default reads || as a logical OR, so it needs CONCAT. Calls can be nested, since the
// result is itself an SQL expression: for n = 7 the site domain becomes site7.example.
std::string concat(const std::string& backend, const std::string& a, const std::string& b) {
  return backend == "mysql" ? "CONCAT(" + a + ", " + b + ")" : a + " || " + b;
}

int run(const std::string& backend) {
  const int64_t origins = envInt("VANTOR_BENCH_ORIGINS", 1000000);
  const int64_t links = envInt("VANTOR_BENCH_LINKS", 400000);
  const int64_t sites = envInt("VANTOR_BENCH_SITES", 50000);
  auto t = db::testing::NewTestDB(backend, true);
  if (!t.ok()) {
    std::fprintf(stderr, "%s: %s\n", backend.c_str(), t.error().text().c_str());
    return 1;
  }
  std::string n = backend == "postgres" ? "n::text" : backend == "mysql" ? "n" : "n";
  auto start = std::chrono::steady_clock::now();
  // Every tenth site gets f_is_admin_disable 2, which makes 5000 of the default 50000. Origin rows
  // spread over the sites by n % sites + 1, which stays within the ids 1 to sites: row 1 goes to
  // site 2 and row 50000 to site 1. With the default sizes each site owns 20 origin rows.
  const std::string stmts[] = {
      fill(backend, "t_site",
           "f_id, f_domain, f_assigned_domain_cname, f_is_admin_disable, f_deleted_at",
           "n, " + concat(backend, "'site'", concat(backend, n, "'.example'")) +
               ", '', CASE WHEN n % 10 = 0 THEN 2 ELSE 1 END, 0",
           sites),
      fill(
          backend, "t_dns_record_origin",
          "f_id, f_site_id, f_type, f_name, f_content, f_ttl, f_is_proxy, f_priority, f_deleted_at",
          "n, n % " + std::to_string(sites) + " + 1, 'A', " + concat(backend, "'www'", n) +
              ", '192.0.2.1', 600, 2, 0, 0",
          origins),
      fill(backend, "t_dns_record_link",
           "f_id, f_type, f_name, f_domain, f_content, f_ttl, f_deleted_at",
           "n, 'CNAME', " + concat(backend, "'api'", n) +
               ", 'link.example', 'edge.link.example', 60, 0",
           links),
  };
  for (const auto& s : stmts) {
    if (Error err = (*t)->Exec(s)) {
      std::fprintf(stderr, "%s: fill: %s\n", backend.c_str(), err.text().c_str());
      return 1;
    }
  }
  // A production table has statistics (autovacuum, InnoDB's own); a freshly
  // filled one gets them here.
  for (const char* table : {"t_site", "t_dns_record_origin", "t_dns_record_link"}) {
    std::string sql = backend == "mysql" ? std::string("ANALYZE TABLE ") + table
                                         : std::string("ANALYZE ") + table;
    if (Error err = (*t)->Exec(sql)) {
      std::fprintf(stderr, "%s: analyze: %s\n", backend.c_str(), err.text().c_str());
      return 1;
    }
  }
  // Covers the inserts and the ANALYZE statements, and is reported apart from the read time.
  double fillSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // The readers use a second handle on the same database, with its own connection limits, while
  // the fill went through the test handle.
  db::DBConfig cfg = (*t)->config();
  cfg.MaxIdleConns = 10;
  cfg.MaxOpenConns = 100;
  if (const char* l = std::getenv("VANTOR_BENCH_SQL_LOG")) {
    cfg.NotPrintSql = false;
    cfg.LogLevel = l;
  }
  auto h = db::NewDB(cfg);
  if (!h.ok()) return 1;
  auto originDao = dao::NewOriginDao(*h);
  auto linkDao = dao::NewLinkDao(*h);
  auto siteDao = dao::NewSiteDao(*h);
  int64_t nOrigin = 0, nLink = 0, nSite = 0;
  double secsOrigin = 0, secsLink = 0, secsSite = 0;
  auto since = [](std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  std::string failure;
  // User plus system time of all threads in this process, so it can exceed the elapsed time.
  // SQLite runs inside the process and its work is counted here; that of a MySQL or PostgreSQL
  // server is not.
  auto cpu = [] {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  };
  double cpuStart = cpu();
  // Set before the threads are created, as each reader measures its own finish time from this
  // shared point.
  start = std::chrono::steady_clock::now();
  std::mutex failureMu;
  // Reads pages after the last id until one comes back empty, like a loader.
  auto pager = [&](auto page, int64_t* count, double* secs) {
    // page, count and secs are copied because they are parameters of pager, which returns while
    // the thread is still running. The rest is captured by reference and belongs to run, which
    // joins the threads before it returns.
    return std::thread([&, page, count, secs] {
      dao::SFID last = 0;
      for (;;) {
        auto rows = page(last);
        if (!rows.ok()) {
          // Several readers may fail at once, so the lock guards the string, and the last one to
          // write leaves its text. A failing reader ends alone; the others read on to their end.
          std::lock_guard<std::mutex> lock(failureMu);
          failure = rows.error().text();
          return;
        }
        if (rows->empty()) break;
        *count += static_cast<int64_t>(rows->size());
        // The next page starts after this id, so rows must arrive in ascending id order or some
        // would be skipped. A short page does not end the loop: 400000 links take 1334 pages of
        // 300, then one more query that returns nothing.
        last = rows->back().ID;
      }
      *secs = since(start);
    });
  };
  std::thread threads[] = {
      pager(
          [&](dao::SFID last) {
            return originDao->List(
                dao::NewOriginFilter().IDgt(last).Proxy(2).Order("f_id asc").Limit(300).WithSite());
          },
          &nOrigin, &secsOrigin),
      pager(
          [&](dao::SFID last) {
            return linkDao->List(dao::NewLinkFilter().IDgt(last).Order("f_id asc").Limit(300));
          },
          &nLink, &secsLink),
      pager([&](dao::SFID last) { return siteDao->DisableList(last, 300); }, &nSite, &secsSite),
  };
  // The counts and times are plain variables, each written by one thread, and may be read only
  // after this join.
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpuSecs = cpu() - cpuStart;
  if (!failure.empty()) {
    std::fprintf(stderr, "%s: %s\n", backend.c_str(), failure.c_str());
    return 1;
  }
  std::printf("%-8s readers done after %.2f s (origin), %.2f s (link), %.2f s (site)\n",
              backend.c_str(), secsOrigin, secsLink, secsSite);
  // The rate divides the rows of all three readers by the time until the slowest one finished:
  // 1405000 rows in 10 s would print as 140500 rows/s.
  std::printf(
      "%-8s fill %.1f s; read %lld origin + %lld link rows and %lld disabled sites in %.2f s "
      "(%.0f rows/s; %.2f s CPU in this process)\n",
      backend.c_str(), fillSecs, static_cast<long long>(nOrigin), static_cast<long long>(nLink),
      static_cast<long long>(nSite), secs, static_cast<double>(nOrigin + nLink + nSite) / secs,
      cpuSecs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> backends;
  for (int i = 1; i < argc; ++i) backends.emplace_back(argv[i]);
  if (backends.empty()) backends = db::testing::Backends();
  int status = 0;
  for (const auto& b : backends) {
    std::string why;
    if (!db::testing::Available(b, &why)) {
      std::printf("%-8s skipped: %s\n", b.c_str(), why.c_str());
      continue;
    }
    // A failed back end does not stop the ones after it, but makes the exit status non-zero; a
    // skipped one leaves the status as it was.
    status |= run(b);
  }
  return status;
}
