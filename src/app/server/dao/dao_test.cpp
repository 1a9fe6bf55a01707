// The readers against real SQLite, MariaDB and PostgreSQL databases: one
// suite, run once per back end.
#include "app/server/dao/dao.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/db/testing.h"

namespace vantor::dao {
namespace {

using db::testing::TestDB;

// Keeps the order of the rows, so a comparison with it also checks the query's ORDER BY. Filters
// without an Order step go through sortedIDs instead, since a database may return their rows in
// any order.
std::vector<int64_t> ids(const auto& rows) {
  std::vector<int64_t> out;
  for (const auto& r : rows) out.push_back(r.ID);
  return out;
}
// Sorts a copy; the result list itself stays as the reader returned it.
std::vector<int64_t> sortedIDs(const auto& rows) {
  auto out = ids(rows);
  std::sort(out.begin(), out.end());
  return out;
}

// A TXT value longer than the readers' first buffer for a text column.
const std::string kLongTXT = [] {
  // Each piece holds the length reached so far, so no two pieces are alike and a lost or repeated
  // chunk changes the text. The first piece is 33 characters ("_spf0"), the second starts with the
  // length 33 ("_spf33"), and so on until the text has at least 1500.
  std::string s;
  while (s.size() < 1500) s += "v=spf1 include:_spf" + std::to_string(s.size()) + ".example.com ";
  return s;
}();

// Sites 3 and 4 and every row with f_deleted_at NULL or non-zero are soft
// deleted; a NULL below stands for SQL NULL.
constexpr int64_t kNull = INT64_MIN;

// Runs an INSERT whose last value, f_deleted_at, is still to be appended.
Error insert(TestDB& t, std::string sql, std::vector<db::Arg> args, int64_t deleted) {
  // kNull is only a marker: it turns into the literal NULL and is never bound. Any other value
  // adds one placeholder and one argument together, so their numbers stay equal. Both branches
  // also close the parenthesis that the caller's VALUES list leaves open.
  if (deleted == kNull) {
    sql += "NULL)";
  } else {
    sql += "?)";
    args.push_back(deleted);
  }
  return t.Exec(sql, std::move(args));
}

// Fills the three tables and stops at the first failed insert; an Error that tests true is a
// failure. The ids of the tables do not overlap (sites 1 to 5, origins 10 to 19, links 20 to 25),
// so an id taken from the wrong table shows up in an expectation.
Error seed(TestDB& t) {
  struct SiteRow {
    int64_t id;
    const char* domain;
    int disable;
    int64_t deleted;
  };
  const SiteRow sites[] = {
      {1, "example.com", 1, 0},           {2, "disabled.com", 2, 0}, {3, "gone-null.com", 2, kNull},
      {4, "gone-set.com", 2, 1700000000}, {5, "other.org", 2, 0},
  };
  for (const auto& s : sites) {
    // The arguments follow the column list of the statement below. The assigned name is derived
    // from the domain: site 1 gets "cname.example.com", which the preload test expects back.
    std::vector<db::Arg> args{s.id, std::string("cname.") + s.domain, std::string(s.domain),
                              int64_t{s.disable}};
    // The time stamps 100 and 200 differ from the 1 and 2 of the record rows, so a site's stamp
    // read into a record would be noticed. The statement ends after a comma because insert() adds
    // the last value.
    std::string sql =
        "INSERT INTO t_site (f_id, f_assigned_domain_cname, f_domain, f_is_admin_disable, "
        "f_created_at, f_updated_at, f_deleted_at) VALUES (?, ?, ?, ?, 100, 200, ";
    if (Error e = insert(t, std::move(sql), std::move(args), s.deleted)) return e;
  }
  // `site` is the id of a row in t_site. It may name a deleted site or none at all, as row 19 does
  // with 99; such rows must still be readable.
  struct OriginRow {
    int64_t id, site;
    const char* type;
    const char* name;
    const char* content;
    int ttl, proxy, prio;
    int64_t deleted;
  };
  // Inserted out of id order so that ordering is the query's doing.
  const OriginRow origins[] = {
      {19, 99, "A", "www", "9.9.9.19", 60, 2, 0, 0},  // no such site
      {12, 1, "MX", "@", "mail.example.com", 300, 2, 10, 0},
      {10, 1, "A", "www", "192.0.2.10", 600, 2, 0, 0},
      {11, 1, "A", "www", "192.0.2.11", 600, 2, 0, 0},
      {13, 1, "A", "www", "192.0.2.13", 600, 1, 0, 0},  // not proxied
      {14, 1, "A", "www", "192.0.2.14", 600, 2, 0, kNull},
      {15, 1, "A", "www", "192.0.2.15", 600, 2, 0, 5},
      {16, 3, "A", "www", "192.0.2.16", 600, 2, 0, 0},  // site deleted (NULL)
      {17, 4, "A", "www", "192.0.2.17", 600, 2, 0, 0},  // site deleted (set)
      {18, 2, "TXT", "@", kLongTXT.c_str(), -1, 2, -5, 0},
  };
  for (const auto& o : origins) {
    // Eight arguments for the eight placeholders, in column order. insert() appends the ninth
    // value, the deletion time, so nothing may be added after the priority here.
    std::vector<db::Arg> args{o.id,
                              o.site,
                              std::string(o.type),
                              std::string(o.name),
                              std::string(o.content),
                              int64_t{o.ttl},
                              int64_t{o.proxy},
                              int64_t{o.prio}};
    std::string sql =
        "INSERT INTO t_dns_record_origin (f_id, f_site_id, f_type, f_name, f_content, f_ttl, "
        "f_is_proxy, f_priority, f_created_at, f_updated_at, f_deleted_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, 2, ";
    if (Error e = insert(t, std::move(sql), std::move(args), o.deleted)) return e;
  }
  // Link rows carry their domain themselves and have no site id, so the tests of this table need
  // no join or preload.
  struct LinkRow {
    int64_t id;
    const char* type;
    const char* name;
    const char* domain;
    const char* content;
    int ttl;
    int64_t deleted;
  };
  // Rows 20 and 21 form the one live record set of A, www and link.net. Each other row misses it
  // for one reason: 22 has other values, 23 and 24 are deleted (NULL and non-zero), 25 has another
  // domain. Row 22 comes first so that insertion order is not id order.
  const LinkRow links[] = {
      {22, "CNAME", "api", "link.net", "edge.link.net", 120, 0},
      {20, "A", "www", "link.net", "198.51.100.20", -1, 0},
      {21, "A", "www", "link.net", "198.51.100.21", 30, 0},
      {23, "A", "www", "link.net", "198.51.100.23", 30, kNull},
      {24, "A", "www", "link.net", "198.51.100.24", 30, 7},
      {25, "A", "www", "other.net", "198.51.100.25", 30, 0},
  };
  for (const auto& l : links) {
    std::vector<db::Arg> args{l.id,
                              std::string(l.type),
                              std::string(l.name),
                              std::string(l.domain),
                              std::string(l.content),
                              int64_t{l.ttl}};
    std::string sql =
        "INSERT INTO t_dns_record_link (f_id, f_type, f_name, f_domain, f_content, f_ttl, "
        "f_created_at, f_updated_at, f_deleted_at) VALUES (?, ?, ?, ?, ?, ?, 1, 2, ";
    if (Error e = insert(t, std::move(sql), std::move(args), l.deleted)) return e;
  }
  return Error();
}

// Runs each test once per back end, the parameter being the back end's name. The database is made
// by the first test that needs it and then shared, so a test that writes must make its own with
// NewTestDB; otherwise the ids expected by the other tests no longer hold.
class ReaderTest : public ::testing::TestWithParam<std::string> {
 protected:
  // One seeded database per back end, shared by the suite's read-only tests.
  static std::unique_ptr<TestDB>& seeded(const std::string& backend) {
    // The map outlives the single tests, which get a new fixture object each. operator[] adds an
    // empty pointer for a back end not seen yet, and SetUp takes that as the sign to create and
    // seed the database.
    static std::map<std::string, std::unique_ptr<TestDB>> dbs;
    return dbs[backend];
  }

  // A back end that cannot be reached skips the test, unless RequireServices() says that it must
  // be there; then the test fails with the same text. FAIL and GTEST_SKIP both return from SetUp,
  // and the test body is then not run.
  void SetUp() override {
    std::string why;
    if (!db::testing::Available(GetParam(), &why)) {
      if (db::testing::RequireServices()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    // Must be a reference: the assignment below has to reach the map entry, or each test would
    // seed a database anew.
    auto& t = seeded(GetParam());
    if (!t) {
      // `true` asks for a database that already has the node's tables, which seed() needs; with
      // `false` it starts without them, as the tests of missing and of loose tables want it.
      auto made = db::testing::NewTestDB(GetParam(), true);
      ASSERT_TRUE(made.ok()) << made.error().text();
      t = std::move(*made);
      Error err = seed(*t);
      ASSERT_FALSE(err) << err.text();
    }
    handle_ = t->handle();
    ASSERT_NE(handle_, nullptr);
  }
  // Releases the databases when the suite ends instead of at process exit, when the static map
  // would be destroyed. For a back end that was skipped the entry is empty and reset() does
  // nothing.
  static void TearDownTestSuite() {
    for (const auto& b : db::testing::Backends()) seeded(b).reset();
  }

  // Shared with each reader a test builds from it; the database behind it belongs to the map in
  // seeded().
  std::shared_ptr<db::DB> handle_;
};

TEST_P(ReaderTest, OriginPagesAfterAnIDWithPreloadedLiveSites) {
  auto dao = NewOriginDao(handle_);
  // The loader's page: proxied rows above the last id, lowest first, sites preloaded.
  auto page = dao->List(NewOriginFilter().IDgt(10).Proxy(2).Order("f_id asc").Limit(3).WithSite());
  ASSERT_TRUE(page.ok()) << page.error().text();
  // Above 10 the ids 11 to 16 are candidates: 13 is not proxied, 14 and 15 are deleted, which
  // leaves 11, 12 and 16. The limit of 3 therefore counts matching rows, not ids passed.
  EXPECT_EQ(ids(*page), (std::vector<int64_t>{11, 12, 16}));
  // Index 1 is row 12. Its values differ from column to column where they can, so two fields read
  // in the wrong order would fail here.
  const auto& mx = (*page)[1];
  EXPECT_EQ(mx.SiteID, 1);
  EXPECT_EQ(mx.Type, "MX");
  EXPECT_EQ(mx.Name, "@");
  EXPECT_EQ(mx.Content, "mail.example.com");
  EXPECT_EQ(mx.TTL, 300);
  EXPECT_EQ(mx.IsProxy, 2);
  EXPECT_EQ(mx.Priority, 10);
  EXPECT_EQ(mx.CreatedAt, 1);
  EXPECT_EQ(mx.UpdatedAt, 2);
  EXPECT_EQ(mx.Site.ID, 1);
  EXPECT_EQ(mx.Site.Domain, "example.com");
  EXPECT_EQ(mx.Site.AssignedDomainCname, "cname.example.com");
  EXPECT_EQ(mx.Site.IsAdminDisable, 1);
  // Site 3 is soft deleted (NULL): the row is read, its site stays empty.
  EXPECT_EQ((*page)[2].SiteID, 3);
  EXPECT_EQ((*page)[2].Site.ID, 0);
  EXPECT_EQ((*page)[2].Site.Domain, "");

  // Continues from 16, the last id of the page before, as a pager does; the comparison is strict,
  // so row 16 does not come again.
  auto next = dao->List(NewOriginFilter().IDgt(16).Proxy(2).Order("f_id asc").Limit(3).WithSite());
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(ids(*next), (std::vector<int64_t>{17, 18, 19}));
  EXPECT_EQ((*next)[0].Site.Domain, "");  // site 4 deleted with a non-zero time
  EXPECT_EQ((*next)[1].Site.Domain, "disabled.com");
  EXPECT_EQ((*next)[1].TTL, -1);
  // The value is at least 1500 characters long, so this covers the path that reads a text beyond
  // the first buffer. The equality check catches a cut as well as stray bytes at the end.
  EXPECT_EQ((*next)[1].Content, kLongTXT);
  EXPECT_EQ((*next)[2].Content, "9.9.9.19");  // the row after a long one is read whole
  EXPECT_EQ((*next)[1].Priority, -5);
  EXPECT_EQ((*next)[2].Site.Domain, "");  // no such site

  // No row lies above 19. The end of the table is an empty list and not an error, which is what a
  // pager relies on to stop.
  auto last = dao->List(NewOriginFilter().IDgt(19).Proxy(2).Order("f_id asc").Limit(3).WithSite());
  ASSERT_TRUE(last.ok()) << last.error().text();
  EXPECT_TRUE(last->empty());
}

TEST_P(ReaderTest, OriginFilterSteps) {
  auto dao = NewOriginDao(handle_);
  struct Case {
    const char* name;
    OriginFilter filter;
    std::vector<int64_t> want;  // sorted
  };
  // The first case keeps 16, 17 and 19 though they have no live site: a filter without a condition
  // on the site does not drop them. In the record-set case 13 falls to Proxy(2), 14 and 15 to the
  // soft deletion, and the rest to type or domain. Limit(0) means no rows, not "no limit": five
  // rows would match that filter without it.
  const Case cases[] = {
      {"everything live", NewOriginFilter(), {10, 11, 12, 13, 16, 17, 18, 19}},
      {"proxy", NewOriginFilter().Proxy(1), {13}},
      {"type", NewOriginFilter().Type("MX"), {12}},
      {"name", NewOriginFilter().Name("@"), {12, 18}},
      {"record set by joined site domain",
       NewOriginFilter().JoinSite().Type("A").Name("www").SiteDomain("example.com").Proxy(2),
       {10, 11}},
      {"joined site soft deleted (NULL)",
       NewOriginFilter().JoinSite().SiteDomain("gone-null.com"),
       {}},
      {"joined site soft deleted (set)",
       NewOriginFilter().JoinSite().SiteDomain("gone-set.com"),
       {}},
      {"limit without order", NewOriginFilter().Type("A").Proxy(2).Limit(0), {}},
  };
  for (const auto& c : cases) {
    // None of these filters orders its rows, hence the sorted comparison below.
    auto rows = dao->List(c.filter);
    ASSERT_TRUE(rows.ok()) << c.name << ": " << rows.error().text();
    EXPECT_EQ(sortedIDs(*rows), c.want) << c.name;
  }

  // The join fills each row's site, and leaves it empty when no live site matches.
  auto joined = dao->List(NewOriginFilter().JoinSite().Proxy(2).Type("A"));
  ASSERT_TRUE(joined.ok()) << joined.error().text();
  // No condition on the site here, so the join is a left join. Rows 10 and 11 take the first
  // branch; 16 and 17 (deleted sites) and 19 (no such site) the second. A deleted site must not
  // lend its domain to a row.
  for (const auto& r : *joined) {
    if (r.SiteID == 1) {
      EXPECT_EQ(r.Site.Domain, "example.com") << r.ID;
      EXPECT_EQ(r.Site.ID, 1) << r.ID;
    } else {
      EXPECT_EQ(r.Site.Domain, "") << r.ID;
      EXPECT_EQ(r.Site.ID, 0) << r.ID;
    }
  }
}

TEST_P(ReaderTest, LinkFilterSteps) {
  auto dao = NewLinkDao(handle_);
  auto set = dao->List(NewLinkFilter().Type("A").Name("www").Domain("link.net"));
  ASSERT_TRUE(set.ok()) << set.error().text();
  // ASSERT and not EXPECT: the next line indexes two rows, which must not happen on a shorter
  // list.
  ASSERT_EQ(sortedIDs(*set), (std::vector<int64_t>{20, 21}));
  // The filter has no order, so row 20 may be the first or the second of the two.
  const auto& r20 = (*set)[0].ID == 20 ? (*set)[0] : (*set)[1];
  EXPECT_EQ(r20.TTL, -1);
  EXPECT_EQ(r20.Content, "198.51.100.20");
  EXPECT_EQ(r20.Domain, "link.net");

  auto page = dao->List(NewLinkFilter().IDgt(20).Order("f_id asc").Limit(2));
  ASSERT_TRUE(page.ok()) << page.error().text();
  // Live rows above 20 are 21, 22 and 25; the limit cuts 25. Row 22 was inserted before 21, so
  // this order comes from the query.
  EXPECT_EQ(ids(*page), (std::vector<int64_t>{21, 22}));
  auto all = dao->List(NewLinkFilter().Order("f_id asc"));
  ASSERT_TRUE(all.ok()) << all.error().text();
  EXPECT_EQ(ids(*all), (std::vector<int64_t>{20, 21, 22, 25}));
  auto none = dao->List(NewLinkFilter().Domain("nowhere.net"));
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_TRUE(none->empty());
}

TEST_P(ReaderTest, DisableListPagesLiveDisabledSites) {
  auto dao = NewSiteDao(handle_);
  struct Case {
    int64_t after;
    int limit;
    std::vector<int64_t> want;
  };
  // Sites 2 to 5 are all disabled, but 3 and 4 are deleted, which leaves 2 and 5. After 2 the read
  // passes over both deleted sites and reaches 5; a limit of 1 returns 2, the lowest id.
  const Case cases[] = {{0, 300, {2, 5}}, {2, 300, {5}}, {0, 1, {2}}, {5, 300, {}}};
  for (const auto& c : cases) {
    auto sites = dao->DisableList(c.after, c.limit);
    ASSERT_TRUE(sites.ok()) << sites.error().text();
    EXPECT_EQ(ids(*sites), c.want) << "after " << c.after << " limit " << c.limit;
  }
  auto first = dao->DisableList(0, 1);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)[0].Domain, "disabled.com");
  EXPECT_EQ((*first)[0].IsAdminDisable, 2);
}

TEST_P(ReaderTest, ReadersShareTheHandleAcrossThreads) {
  // The three loaders and the event handler query at the same time.
  std::vector<std::thread> threads;
  // Atomic because the threads add to it at the same time. They only count; the one expectation
  // runs on the test's own thread after the joins.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the thread runs. The rest is
    // captured by reference and outlives the threads, which are joined before the test returns.
    threads.emplace_back([&, t] {
      // Readers and filters are made per thread; the handle is the one thing the threads share, so
      // it is what is put to the test.
      auto origin = NewOriginDao(handle_);
      auto link = NewLinkDao(handle_);
      auto site = NewSiteDao(handle_);
      for (int i = 0; i < 20; ++i) {
        // Threads 0 and 3 read origins with their sites, thread 1 links and thread 2 disabled
        // sites, so one kind of read also runs against itself.
        bool ok = t % 3 == 0   ? origin->List(NewOriginFilter().Proxy(2).WithSite()).ok()
                  : t % 3 == 1 ? link->List(NewLinkFilter().Order("f_id asc")).ok()
                               : site->DisableList(0, 300).ok();
        if (!ok) ++failures;
      }
    });
  }
  // The joins must come before the count is read, or late failures would be missed. A std::thread
  // destroyed while still joinable would also end the process.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_P(ReaderTest, MissingTablesGiveTheReadersErrors) {
  // An own database without tables, so each read fails in the database itself and not in the
  // filter.
  auto empty = db::testing::NewTestDB(GetParam(), false);
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  auto h = (*empty)->handle();
  ASSERT_NE(h, nullptr);

  auto origins = NewOriginDao(h)->List(NewOriginFilter().IDgt(0).Limit(300).WithSite());
  ASSERT_FALSE(origins.ok());
  // rfind with position 0 can match only at the start, so this checks a prefix. The text after it
  // is the database's and differs between back ends, which is why only the table name is looked
  // for in it.
  EXPECT_EQ(origins.error().text().rfind("DNSRecordOrigin Find failed, ", 0), 0u)
      << origins.error().text();
  EXPECT_NE(origins.error().text().find("t_dns_record_origin"), std::string::npos)
      << origins.error().text();
  EXPECT_FALSE(origins.error().Unwrap().ok());  // the cause stays attached

  auto links = NewLinkDao(h)->List(NewLinkFilter());
  ASSERT_FALSE(links.ok());
  EXPECT_EQ(links.error().text().rfind("DNSRecordLink Find failed, ", 0), 0u)
      << links.error().text();
  EXPECT_NE(links.error().text().find("t_dns_record_link"), std::string::npos);

  auto sites = NewSiteDao(h)->DisableList(0, 300);
  ASSERT_FALSE(sites.ok());
  EXPECT_EQ(sites.error().text().rfind("find disable site: ", 0), 0u) << sites.error().text();
  EXPECT_NE(sites.error().text().find("t_site"), std::string::npos);
}

// ---- rows that cannot be read ---------------------------------------------------

// The node's tables without their NOT NULL constraints and with columns wide
// enough to hold what a careless writer stores: a 32-bit TTL in a link row, a
// text TTL in an origin row, record content as bytes (MySQL), ids that SQLite
// need not keep as integers (no rowid alias).
Error looseTables(TestDB& t, const std::string& backend) {
  // Starts from the schema file named after the back end, so the loose tables follow the node's
  // own columns; only the constraints and a few types are changed below.
  std::ifstream in(db::testing::TestdataDir() + "/" + backend + ".sql");
  std::stringstream text;
  text << in.rdbuf();
  std::string ddl = text.str();
  // 9 is the length of " NOT NULL" with its leading space. Each pass removes one occurrence and
  // searches again from the start, so the loop ends when none is left.
  for (size_t at; (at = ddl.find(" NOT NULL")) != std::string::npos;) ddl.erase(at, 9);
  // Replaces only the word INTEGER, 7 characters. In SQLite a column declared exactly INTEGER
  // PRIMARY KEY is the rowid: it refuses text and turns NULL into a new number. As BIGINT PRIMARY
  // KEY it keeps 'abc' and NULL, which the row cases need.
  for (size_t at; (at = ddl.find("INTEGER PRIMARY KEY")) != std::string::npos;) {
    ddl.replace(at, 7, "BIGINT");
  }
  std::vector<std::string> stmts;
  std::string stmt, line;
  std::istringstream lines(ddl);
  // Splits the file into statements, since they are executed one at a time. A statement ends at a
  // line whose last character is a semicolon, so the schema files must not put blanks or a comment
  // after it. Lines that start with "--" are dropped, and the closing semicolon is cut off.
  while (std::getline(lines, line)) {
    if (line.rfind("--", 0) == 0) continue;
    stmt += line + "\n";
    if (!line.empty() && line.back() == ';') {
      stmts.push_back(stmt.substr(0, stmt.find_last_of(';')));
      stmt.clear();
    }
  }
  // These run after the CREATE statements because they are appended to the list. The wider types
  // let the database accept 70000 in a link's TTL and 'abc' or '1.5' in an origin's. SQLite needs
  // no such change, as its column types do not refuse other values.
  if (backend == "postgres") {
    stmts.push_back("ALTER TABLE t_dns_record_link ALTER COLUMN f_ttl TYPE int8");
    stmts.push_back("ALTER TABLE t_dns_record_origin ALTER COLUMN f_ttl TYPE varchar(32)");
  } else if (backend == "mysql") {
    // VARBINARY takes bytes that are not valid UTF-8, which a text column with a character set
    // would refuse.
    stmts.push_back(
        "ALTER TABLE t_dns_record_link MODIFY f_ttl BIGINT, MODIFY f_content VARBINARY(4096)");
    stmts.push_back("ALTER TABLE t_dns_record_origin MODIFY f_ttl VARCHAR(32)");
  }
  for (const std::string& s : stmts) {
    if (Error err = t.Exec(s)) return err;
  }
  return Error();
}

// One bad row of a table, or a good row (want.empty()), and the back ends
// that can store it.
struct RowCase {
  std::string insert;  // literal values only
  std::string want;    // "<table> <id> <column> <reason>", or "" for a good row
  bool sqliteOnly = false;
  bool paged = true;     // false: "f_id > ?" never returns it (a NULL id)
  bool postgres = true;  // false: PostgreSQL cannot store it
};

// `values` holds six SQL literals: id, site, type, name, content and TTL. Each row gets proxy 2,
// priority 0 and a deletion time of 0, so it is live and only its listed values can make it bad.
// The cases quote the TTL so that the same literal fits an integer and a text column.
std::string origin(const std::string& values) {
  return "INSERT INTO t_dns_record_origin (f_id, f_site_id, f_type, f_name, f_content, f_ttl, "
         "f_is_proxy, f_priority, f_deleted_at) VALUES (" +
         values + ", 2, 0, 0)";
}
// Six literals again, but id, type, name, domain, content and TTL; the row is live.
std::string link(const std::string& values) {
  return "INSERT INTO t_dns_record_link (f_id, f_type, f_name, f_domain, f_content, f_ttl, "
         "f_deleted_at) VALUES (" +
         values + ", 0)";
}
// Three literals: id, domain and the disable flag. The assigned name and the time stamps are left
// NULL, which a site may have without being bad.
std::string site(const std::string& values) {
  return "INSERT INTO t_site (f_id, f_domain, f_is_admin_disable, f_deleted_at) VALUES (" + values +
         ", 0)";
}

// The one source for both sides of the tests: SetUp inserts these rows and wantBad() derives the
// expected reports from them. The lists of good ids in the tests are written out by hand and must
// be changed along with a case.
const std::vector<RowCase>& rowCases() {
  // The numbers sit at or past the limits of the fields. 32767 is the largest 16-bit TTL and is
  // good, -32769 is one below the smallest and bad; 4294967296 is 2^32, too large for 32 bits. Bad
  // rows stand next to each other so that small pages can hold nothing else. The flags after
  // `want` are positional: sqliteOnly, paged, postgres.
  static const std::vector<RowCase> cases = {
      {site("1, 'example.com', '1'"), ""},
      {site("2, NULL, '1'"), "t_site 2 f_domain null"},
      {site("3, 'wide.com', '300'"), "t_site 3 f_is_admin_disable out_of_range"},
      {site("4, NULL, '2'"), "t_site 4 f_domain null"},
      {site("5, 'off.com', '2'"), ""},
      {origin("200, 1, 'A', 'www', '192.0.2.200', '60'"), ""},
      {origin("201, 1, 'A', 'www', '192.0.2.201', '4294967296'"),
       "t_dns_record_origin 201 f_ttl out_of_range"},
      {origin("202, 1, 'A', 'www', '192.0.2.202', 'abc'"),
       "t_dns_record_origin 202 f_ttl not_integer"},
      {origin("203, NULL, 'A', 'www', '192.0.2.203', '60'"),
       "t_dns_record_origin 203 f_site_id null"},
      {origin("204, 'abc', 'A', 'www', '192.0.2.204', '60'"),
       "t_dns_record_origin 204 f_site_id not_integer", true},
      {origin("205, 1, 'A', 'www', NULL, '60'"), "t_dns_record_origin 205 f_content null"},
      {origin("206, 1, 'A', 'www', '192.0.2.206', '1.5'"),
       "t_dns_record_origin 206 f_ttl not_integer"},
      {origin("207, 2, 'A', 'www', '192.0.2.207', '60'"), ""},  // its site is bad
      {origin("208, 3, 'A', 'www', '192.0.2.208', '60'"), ""},  // likewise
      {origin("209, 1, NULL, 'www', '192.0.2.209', '60'"), "t_dns_record_origin 209 f_type null"},
      {origin("'abc', 1, 'A', 'www', '192.0.2.0', '60'"),
       "t_dns_record_origin \"abc\" f_id not_integer", true},
      {origin("NULL, 1, 'A', 'www', '192.0.2.0', '60'"), "t_dns_record_origin <nil> f_id null",
       true, false},
      {origin("210, 1, 'A', 'www', '192.0.2.210', '60'"), ""},
      {link("100, 'A', 'www', 'link.net', '198.51.100.100', '60'"), ""},
      {link("101, 'A', 'www', 'link.net', '198.51.100.101', '70000'"),
       "t_dns_record_link 101 f_ttl out_of_range"},
      {link("102, 'A', NULL, 'link.net', '198.51.100.102', '60'"),
       "t_dns_record_link 102 f_name null"},
      {link("103, 'TXT', '@', 'link.net', x'6f6bC3', '60'"),
       "t_dns_record_link 103 f_content invalid_utf8", false, true, false},
      {link("104, 'A', 'www', 'link.net', '198.51.100.104', '-32769'"),
       "t_dns_record_link 104 f_ttl out_of_range"},
      {link("105, 'A', 'www', NULL, '198.51.100.105', '60'"),
       "t_dns_record_link 105 f_domain null"},
      {link("106, 'A', 'www', 'link.net', '198.51.100.106', NULL"),
       "t_dns_record_link 106 f_ttl null"},
      {link("107, 'A', 'www', 'link.net', '198.51.100.107', '32767'"), ""},
  };
  return cases;
}

// Gives a report the same form as RowCase::want, for example "t_dns_record_link 101 f_ttl
// out_of_range", so that expected and reported rows compare as plain strings.
std::string describe(const BadRow& b) {
  return std::string(BadTableName(b.table)) + " " + b.id + " " + std::string(b.column) + " " +
         std::string(BadReasonName(b.reason));
}

// Makes a new database for each test, unlike ReaderTest, filled with the row cases that the back
// end can store. The tests pass their own receiver to the readers and compare what it collected
// with wantBad().
class BadRowTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string why;
    if (!db::testing::Available(GetParam(), &why)) {
      if (db::testing::RequireServices()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    // `false`: the tables must not exist yet, because looseTables() creates its own variants of
    // them.
    auto made = db::testing::NewTestDB(GetParam(), false);
    ASSERT_TRUE(made.ok()) << made.error().text();
    t_ = std::move(*made);
    Error err = looseTables(*t_, GetParam());
    ASSERT_FALSE(err) << err.text();
    for (const RowCase& c : rowCases()) {
      if (!stored(c)) continue;
      std::string insert = c.insert;
      // SQLite keeps the bytes of a blob cast to text as they are.
      if (GetParam() == "sqlite") {
        // Without the cast SQLite would store a blob, and the row would be bad for not being text
        // instead of for its invalid UTF-8.
        if (size_t at = insert.find("x'"); at != std::string::npos) {
          // The length runs from the x to the closing quote, both included: x'6f6bC3' gives 9. The
          // search starts at `at + 2`, behind the opening quote, or it would find that one.
          const size_t len = insert.find('\'', at + 2) + 1 - at;
          insert.replace(at, len, "CAST(" + insert.substr(at, len) + " AS TEXT)");
        }
      }
      err = t_->Exec(insert);
      ASSERT_FALSE(err) << insert << ": " << err.text();
    }
  }

  // Used for the inserts and for the expectations alike, so a row the back end cannot store is not
  // expected in a report either.
  bool stored(const RowCase& c) const {
    if (c.sqliteOnly && GetParam() != "sqlite") return false;
    if (!c.postgres && GetParam() == "postgres") return false;
    return true;
  }
  // The bad rows of `table` that a read of it reports, sorted.
  std::vector<std::string> wantBad(std::string_view table, bool paged) const {
    std::vector<std::string> out;
    for (const RowCase& c : rowCases()) {
      // With `paged` set, a row with a NULL id is left out: "f_id > ?" is not true for NULL, so a
      // pager never meets it, while a read without that condition does.
      if (!stored(c) || c.want.empty() || (paged && !c.paged)) continue;
      if (c.want.rfind(std::string(table) + " ", 0) == 0) out.push_back(c.want);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Returns a receiver that appends to the caller's vector through the pointer, so the vector must
  // outlive the reader. It needs no lock, as reports arrive on the reading thread before List
  // returns.
  BadRowFunc collect(std::vector<std::string>* into) {
    return [into](const BadRow& b) { into->push_back(describe(b)); };
  }
  // Also removes repeats, because a row is reported once per read that meets it and the pagers can
  // meet the same one in several pages. The comparisons therefore check which rows were reported,
  // not how often.
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
  }

  std::unique_ptr<TestDB> t_;
};

TEST_P(BadRowTest, AReadLeavesOutOnlyTheBadRows) {
  std::vector<std::string> bad;
  auto origins = NewOriginDao(t_->handle(), collect(&bad))->List(NewOriginFilter().WithSite());
  ASSERT_TRUE(origins.ok()) << origins.error().text();
  // Rows 207 and 208 are good themselves and stay, though their sites 2 and 3 are bad.
  EXPECT_EQ(sortedIDs(*origins), (std::vector<int64_t>{200, 207, 208, 210}));
  for (const auto& o : *origins) {
    // A bad site leaves its rows without a site, as a deleted one does.
    EXPECT_EQ(o.Site.Domain, o.SiteID == 1 ? "example.com" : "") << o.ID;
  }
  // `false`: this read has no id condition, so on SQLite the row with the NULL id is met and
  // expected too.
  std::vector<std::string> want = wantBad("t_dns_record_origin", false);
  for (const auto& s : wantBad("t_site", false)) {
    if (s.rfind("t_site 4 ", 0) != 0) want.push_back(s);  // site 4 has no origin rows
  }
  EXPECT_EQ(sorted(bad), sorted(want));

  bad.clear();
  auto links = NewLinkDao(t_->handle(), collect(&bad))->List(NewLinkFilter());
  ASSERT_TRUE(links.ok()) << links.error().text();
  EXPECT_EQ(sortedIDs(*links), (std::vector<int64_t>{100, 107}));
  EXPECT_EQ(sorted(bad), wantBad("t_dns_record_link", false));

  // The joined site of an event read: bad, so the row has no site.
  bad.clear();
  auto joined = NewOriginDao(t_->handle(), collect(&bad))
                    ->List(NewOriginFilter().JoinSite().Type("A").Name("www"));
  ASSERT_TRUE(joined.ok()) << joined.error().text();
  // Sites 2 and 3 are bad, so 207 and 208 come back with an empty domain, just as they do with the
  // preload.
  for (const auto& o : *joined) EXPECT_EQ(o.Site.Domain, o.SiteID == 1 ? "example.com" : "");
  // Looks for a single entry, as this read reports bad origin rows as well. Row 208 is the one
  // that brings in site 3.
  EXPECT_NE(std::find(bad.begin(), bad.end(), "t_site 3 f_is_admin_disable out_of_range"),
            bad.end());
}

TEST_P(BadRowTest, PagersMovePastBadRowsAndEnd) {
  // Pages of two rows: several pages hold only bad rows.
  std::vector<std::string> bad;
  // One reader and one list for all pages, so the reports of the whole walk add up in `bad`.
  auto origins = NewOriginDao(t_->handle(), collect(&bad));
  std::vector<int64_t> got;
  int pages = 0;
  // The bound of 100 pages turns a pager that stands still into a failure instead of an endless
  // test.
  for (SFID last = 0; pages < 100; ++pages) {
    PageInfo page;
    auto rows =
        origins->List(NewOriginFilter().IDgt(last).Order("f_id asc").Limit(2).WithSite(), &page);
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    for (const auto& r : *rows) got.push_back(r.ID);
    // Goes by PageInfo and not by the returned rows: the page of 202 and 203 returns none, yet
    // `last` moves to 203 and the walk goes on. On SQLite the row with the id "abc" sorts after
    // 210; the page that holds only this row has no integer id and ends the walk. On the others an
    // empty page does.
    if (!NextPage(page, &last)) break;
  }
  ASSERT_LT(pages, 100) << "the pager did not end";
  EXPECT_EQ(got, (std::vector<int64_t>{200, 207, 208, 210}));
  // Sites 2 and 3 are met by the preload of each page that holds their rows.
  std::vector<std::string> want = wantBad("t_dns_record_origin", true);
  want.push_back("t_site 2 f_domain null");
  want.push_back("t_site 3 f_is_admin_disable out_of_range");
  EXPECT_EQ(sorted(bad), sorted(want));

  bad.clear();
  auto links = NewLinkDao(t_->handle(), collect(&bad));
  got.clear();
  pages = 0;
  for (SFID last = 0; pages < 100; ++pages) {
    PageInfo page;
    // The same walk over the links. The page after 101 holds only bad rows on each back end (102
    // and 103, or 102 and 104 on PostgreSQL), so stopping at an empty list would lose row 107.
    auto rows = links->List(NewLinkFilter().IDgt(last).Order("f_id asc").Limit(2), &page);
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    for (const auto& r : *rows) got.push_back(r.ID);
    if (!NextPage(page, &last)) break;
  }
  ASSERT_LT(pages, 100) << "the pager did not end";
  EXPECT_EQ(got, (std::vector<int64_t>{100, 107}));
  EXPECT_EQ(sorted(bad), wantBad("t_dns_record_link", true));

  // Disabled sites: site 4 (no domain) is bad, site 5 follows it.
  bad.clear();
  auto sites = NewSiteDao(t_->handle(), collect(&bad));
  got.clear();
  // Pages of one row. The first holds site 4 alone and returns nothing, but `last` becomes 4; the
  // second returns site 5 and the third is empty. Site 3 is not met, as its flag is 300 and not 2.
  for (SFID last = 0;;) {
    PageInfo page;
    auto rows = sites->DisableList(last, 1, &page);
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    for (const auto& r : *rows) got.push_back(r.ID);
    if (!NextPage(page, &last)) break;
  }
  EXPECT_EQ(got, (std::vector<int64_t>{5}));
  // Compared without sorted(), so this also checks that site 4 is reported exactly once.
  EXPECT_EQ(bad, (std::vector<std::string>{"t_site 4 f_domain null"}));
}

// Readers made without their own receiver log the row and count it for the
// node's metrics.
TEST_P(BadRowTest, TheDefaultReportCountsByTableAndReason) {
  // The counts belong to the process and other reads may have added to them, so only the
  // difference is checked.
  const uint64_t before = ProcessBadRows().Count(BadTable::kLink, BadReason::kOutOfRange);
  auto links = NewLinkDao(t_->handle())->List(NewLinkFilter());
  ASSERT_TRUE(links.ok()) << links.error().text();
  // The two are the links 101 (70000) and 104 (-32769); the other bad links have other reasons.
  EXPECT_EQ(ProcessBadRows().Count(BadTable::kLink, BadReason::kOutOfRange) - before, 2u);
}

// Runs the suite for each name in Backends() and uses that name as the suffix of the test, so it
// may hold only characters that a test name allows.
INSTANTIATE_TEST_SUITE_P(Backends, BadRowTest, ::testing::ValuesIn(db::testing::Backends()),
                         [](const auto& info) { return info.param; });

// ---- letter case -------------------------------------------------------------

// The reads of one record set with FoldCase find every spelling of its type,
// name and domain (keys fold letter case); without it, the database's own
// comparison decides.
TEST_P(ReaderTest, FoldCaseFindsEverySpelling) {
  // An own database, because this test inserts rows whose ids would clash with the seeded ones and
  // change what other tests read.
  auto t = db::testing::NewTestDB(GetParam(), true);
  ASSERT_TRUE(t.ok()) << t.error().text();
  const char* inserts[] = {
      "INSERT INTO t_site (f_id, f_domain, f_is_admin_disable, f_deleted_at) "
      "VALUES (1, 'Example.COM', 1, 0)",
      "INSERT INTO t_site (f_id, f_domain, f_is_admin_disable, f_deleted_at) "
      "VALUES (2, 'other.com', 1, 0)",
  };
  for (const char* sql : inserts) ASSERT_FALSE((*t)->Exec(sql));
  struct Row {
    int64_t id, site;
    const char* type;
    const char* name;
  };
  // Rows 1 to 3 spell one record set in three ways. Row 4 differs in type and row 5 in site, so a
  // comparison that is too loose would let them in; row 6 has a name outside ASCII.
  const Row rows[] = {{1, 1, "A", "www"},    {2, 1, "a", "WWW"}, {3, 1, "A", "Www"},
                      {4, 1, "AAAA", "www"}, {5, 2, "A", "www"}, {6, 1, "A", "BÜCHER"}};
  for (const Row& r : rows) {
    Error err = (*t)->Exec(
        "INSERT INTO t_dns_record_origin (f_id, f_site_id, f_type, f_name, f_content, f_ttl, "
        "f_is_proxy, f_priority, f_deleted_at) VALUES (?, ?, ?, ?, '192.0.2.1', 60, 2, 0, 0)",
        {r.id, r.site, std::string(r.type), std::string(r.name)});
    ASSERT_FALSE(err) << err.text();
    // The same row as a link: the site id becomes a domain, 1 giving "Link.NET" and 2 "other.net",
    // so one list of ids serves both tables.
    err = (*t)->Exec(
        "INSERT INTO t_dns_record_link (f_id, f_type, f_name, f_domain, f_content, f_ttl, "
        "f_deleted_at) VALUES (?, ?, ?, ?, '192.0.2.1', 60, 0)",
        {r.id, std::string(r.type), std::string(r.name),
         std::string(r.site == 1 ? "Link.NET" : "other.net")});
    ASSERT_FALSE(err) << err.text();
  }
  auto origins = NewOriginDao((*t)->handle());
  auto links = NewLinkDao((*t)->handle());
  // Adds the proxy condition and the join to the caller's steps. The join step comes after
  // SiteDomain here, so the query must not depend on the order of these two. EXPECT is used
  // because ASSERT returns without a value; a failed read gives an empty list.
  auto originIDs = [&](OriginFilter f) {
    auto got = origins->List(f.Proxy(2).JoinSite());
    EXPECT_TRUE(got.ok()) << got.error().text();
    return got.ok() ? sortedIDs(*got) : std::vector<int64_t>{};
  };
  auto linkIDs = [&](LinkFilter f) {
    auto got = links->List(f);
    EXPECT_TRUE(got.ok()) << got.error().text();
    return got.ok() ? sortedIDs(*got) : std::vector<int64_t>{};
  };
  const std::vector<int64_t> www{1, 2, 3};
  EXPECT_EQ(originIDs(NewOriginFilter().FoldCase().Type("A").Name("WwW").SiteDomain("example.com")),
            www);
  EXPECT_EQ(originIDs(NewOriginFilter().FoldCase().Type("a").Name("www").SiteDomain("EXAMPLE.com")),
            www);
  EXPECT_EQ(linkIDs(NewLinkFilter().FoldCase().Type("A").Name("wWw").Domain("link.net")), www);
  // A name outside ASCII is not narrowed by the database: the caller keeps
  // the rows of its key among those of the type and domain.
  auto wide =
      originIDs(NewOriginFilter().FoldCase().Type("A").Name("bücher").SiteDomain("example.com"));
  // Only the presence of row 6 is checked. Without a condition on the name, rows 1 to 3 match the
  // type and the domain as well and may be in the list.
  EXPECT_NE(std::find(wide.begin(), wide.end(), 6), wide.end());
  // Without FoldCase the database compares: exact on PostgreSQL and SQLite.
  if (GetParam() != "mysql") {
    // Row 1 alone is spelled exactly so. MySQL is left out because its collation ignores letter
    // case and would find the other spellings too.
    EXPECT_EQ(linkIDs(NewLinkFilter().Type("A").Name("www").Domain("Link.NET")),
              (std::vector<int64_t>{1}));
  }
}

// The indexes behind the FoldCase reads are found in any spelling; a table
// without one, or with one that serves only part of its reads, is named with
// the statement that creates it.
TEST_P(ReaderTest, MissingFoldIndexesNamesTheTablesWithout) {
  // An own database again, since the test drops and creates indexes.
  auto t = db::testing::NewTestDB(GetParam(), true);
  ASSERT_TRUE(t.ok()) << t.error().text();
  db::DB& h = *(*t)->handle();
  // Returns the table names in the order MissingFoldIndexes gives them, and the expectations below
  // rely on that order: site, origin, link. On the way it checks that each statement creates an
  // index on the expressions it is listed with.
  auto tables = [&] {
    auto got = MissingFoldIndexes(h);
    EXPECT_TRUE(got.ok()) << got.error().text();
    std::vector<std::string> out;
    for (const FoldIndex& f : got.ok() ? *got : std::vector<FoldIndex>{}) {
      out.emplace_back(f.table);
      EXPECT_EQ(f.create.rfind("CREATE INDEX ", 0), 0u) << f.create;
      EXPECT_NE(f.create.find(f.expressions), std::string_view::npos) << f.create;
    }
    return out;
  };
  // The test tables carry them; MySQL/MariaDB needs none.
  EXPECT_EQ(tables(), std::vector<std::string>{});
  // The rest drops and creates indexes on lower(column), and for MySQL the answer stays empty
  // whatever indexes there are.
  if (GetParam() == "mysql") return;

  // Neither new index may count. The one on origins has lower(f_name), but as its second key
  // behind a plain column; the one on links starts well but lacks lower(f_domain).
  for (const char* sql :
       {"DROP INDEX i_site_domain_lower", "DROP INDEX i_dns_record_origin_name_lower",
        "DROP INDEX i_t_dns_record_link_lower",
        // Near misses: a plain first key, part of the link's keys.
        "CREATE INDEX n_origin ON t_dns_record_origin (f_type, lower(f_name))",
        "CREATE INDEX n_link ON t_dns_record_link (lower(f_type), lower(f_name))"}) {
    Error err = (*t)->Exec(sql);
    ASSERT_FALSE(err) << sql << ": " << err.text();
  }
  const std::vector<std::string> all{"t_site", "t_dns_record_origin", "t_dns_record_link"};
  EXPECT_EQ(tables(), all);

  // The steps build on each other: each index stays, so `want` loses one table per step. The first
  // tries quotes, blanks, upper case and DESC, the second an extra key and a WHERE, the third the
  // three link keys in another order.
  struct Step {
    const char* sql;
    std::vector<std::string> want;
  } steps[] = {
      {"CREATE INDEX \"Odd Name\" ON \"t_site\" ( LOWER( \"f_domain\" ) DESC )",
       {"t_dns_record_origin", "t_dns_record_link"}},
      {"CREATE INDEX o2 ON t_dns_record_origin (lower(f_name), f_deleted_at) "
       "WHERE f_deleted_at = 0",
       {"t_dns_record_link"}},
      {"CREATE INDEX l2 ON t_dns_record_link (Lower(f_domain), lower(F_NAME), lower(\"f_type\"))",
       {}},
  };
  for (const Step& s : steps) {
    Error err = (*t)->Exec(s.sql);
    ASSERT_FALSE(err) << s.sql << ": " << err.text();
    EXPECT_EQ(tables(), s.want) << s.sql;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ReaderTest, ::testing::ValuesIn(db::testing::Backends()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vantor::dao
