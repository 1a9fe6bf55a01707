// The readers against real SQLite, MariaDB and PostgreSQL databases: one
// suite, run once per back end.
#include "app/server/dao/dao.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/db/testing.h"

namespace vantor::dao {
namespace {

using db::testing::TestDB;

// Keeps the order in which the reader returned the rows, so comparing with it checks the sorting
// as well as the content.
std::vector<int64_t> ids(const auto& rows) {
  std::vector<int64_t> out;
  for (const auto& r : rows) out.push_back(r.ID);
  return out;
}
// For queries without an Order step: SQL promises no row order there, so comparing the raw
// sequence could fail on one back end and pass on another.
std::vector<int64_t> sortedIDs(const auto& rows) {
  auto out = ids(rows);
  std::sort(out.begin(), out.end());
  return out;
}

// A TXT value longer than the readers' first buffer for a text column.
const std::string kLongTXT = [] {
  // Each piece carries the length reached so far, so no two are alike: the first holds _spf0, and
  // being 33 characters long, it is followed by _spf33. A chunk that is lost, repeated or moved
  // during reading therefore changes the text.
  std::string s;
  while (s.size() < 1500) s += "v=spf1 include:_spf" + std::to_string(s.size()) + ".example.com ";
  return s;
}();

// Sites 3 and 4 and every row with f_deleted_at NULL or non-zero are soft
// deleted; a NULL below stands for SQL NULL.
constexpr int64_t kNull = INT64_MIN;

// Runs an INSERT whose last value, f_deleted_at, is still to be appended.
Error insert(TestDB& t, std::string sql, std::vector<db::Arg> args, int64_t deleted) {
  // NULL is written into the statement and binds nothing. Any other value gets a placeholder and
  // is pushed last, because it has to match the final question mark of the statement.
  if (deleted == kNull) {
    sql += "NULL)";
  } else {
    sql += "?)";
    args.push_back(deleted);
  }
  return t.Exec(sql, std::move(args));
}

// Fills the three tables and stops at the first insert that fails, returning its error; an empty
// Error means that every row went in. The expected ids in the tests below come from these rows, so
// a change here means recomputing them.
Error seed(TestDB& t) {
  struct SiteRow {
    int64_t id;
    const char* domain;
    int disable;
    int64_t deleted;
  };
  // Only 2 and 5 are both live and disabled. Site 1 is live but has flag 1, while 3 and 4 carry
  // flag 2 and are deleted, so a query that forgets either condition returns a wrong id.
  const SiteRow sites[] = {
      {1, "example.com", 1, 0},           {2, "disabled.com", 2, 0}, {3, "gone-null.com", 2, kNull},
      {4, "gone-set.com", 2, 1700000000}, {5, "other.org", 2, 0},
  };
  for (const auto& s : sites) {
    // The arguments follow the column list of the statement; the deletion time is missing here
    // because insert() appends it.
    std::vector<db::Arg> args{s.id, std::string("cname.") + s.domain, std::string(s.domain),
                              int64_t{s.disable}};
    std::string sql =
        "INSERT INTO t_site (f_id, f_assigned_domain_cname, f_domain, f_is_admin_disable, "
        "f_created_at, f_updated_at, f_deleted_at) VALUES (?, ?, ?, ?, 100, 200, ";
    if (Error e = insert(t, std::move(sql), std::move(args), s.deleted)) return e;
  }
  // Rows 14 and 15 are deleted, one with NULL and one with a time, and the other eight are live.
  // Of those, 16 and 17 point to deleted sites and 19 to a site that does not exist, which
  // separates a row being live from its site being live.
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
    std::vector<db::Arg> args{o.id,
                              o.site,
                              std::string(o.type),
                              std::string(o.name),
                              std::string(o.content),
                              int64_t{o.ttl},
                              int64_t{o.proxy},
                              int64_t{o.prio}};
    // The creation and update times are the constants 1 and 2, different from each other so that
    // the paging test notices if the two columns are swapped.
    std::string sql =
        "INSERT INTO t_dns_record_origin (f_id, f_site_id, f_type, f_name, f_content, f_ttl, "
        "f_is_proxy, f_priority, f_created_at, f_updated_at, f_deleted_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, 2, ";
    if (Error e = insert(t, std::move(sql), std::move(args), o.deleted)) return e;
  }
  struct LinkRow {
    int64_t id;
    const char* type;
    const char* name;
    const char* domain;
    const char* content;
    int ttl;
    int64_t deleted;
  };
  // Rows 20 and 21 form one record set. Row 22 differs from it in type and name, 25 in domain, and
  // 23 and 24 are deleted copies, so each condition of a link filter has a row to reject.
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

// The parameter is the name of a back end. SetUp leaves an open handle to its seeded database in
// handle_, and since that database is shared, a test that writes to it would change what later
// tests see.
class ReaderTest : public ::testing::TestWithParam<std::string> {
 protected:
  // One seeded database per back end, shared by the suite's read-only tests.
  static std::unique_ptr<TestDB>& seeded(const std::string& backend) {
    // Indexing the map with a new name creates an empty pointer, which SetUp takes as "not built
    // yet". The function returns a reference so that SetUp can store the database in the map and
    // the teardown can release it there.
    static std::map<std::string, std::unique_ptr<TestDB>> dbs;
    return dbs[backend];
  }

  void SetUp() override {
    std::string why;
    if (!db::testing::Available(GetParam(), &why)) {
      // A back end that can't be reached skips the test, unless services are required, in which
      // case it fails. Both macros return from SetUp, so nothing below runs without a database.
      if (db::testing::RequireServices()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    auto& t = seeded(GetParam());
    if (!t) {
      auto made = db::testing::NewTestDB(GetParam(), true);
      ASSERT_TRUE(made.ok()) << made.error().text();
      t = std::move(*made);
      Error err = seed(*t);
      ASSERT_FALSE(err) << err.text();
    }
    handle_ = t->handle();
    ASSERT_NE(handle_, nullptr);
  }
  // All back ends belong to one suite, so this runs once, after the last test of the last back
  // end. It releases the databases before static objects are destroyed at exit; for a back end
  // that was never built, the reset does nothing.
  static void TearDownTestSuite() {
    for (const auto& b : db::testing::Backends()) seeded(b).reset();
  }

  std::shared_ptr<db::DB> handle_;
};

// Above id 10, row 13 is dropped as not proxied and 14 and 15 as deleted, so the first page of
// three is 11, 12 and 16.
TEST_P(ReaderTest, OriginPagesAfterAnIDWithPreloadedLiveSites) {
  auto dao = NewOriginDao(handle_);
  // The loader's page: proxied rows above the last id, lowest first, sites preloaded.
  auto page = dao->List(NewOriginFilter().IDgt(10).Proxy(2).Order("f_id asc").Limit(3).WithSite());
  ASSERT_TRUE(page.ok()) << page.error().text();
  EXPECT_EQ(ids(*page), (std::vector<int64_t>{11, 12, 16}));
  // The MX row is checked field by field because its TTL, 300, and its priority, 10, are both
  // non-zero and different, so a mix-up of the columns would show.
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

  // The next page starts after the last id of the previous one, 16. Rows 17 and 19 have no live
  // site but still take their places in the page: the preload fills in sites and does not filter
  // rows.
  auto next = dao->List(NewOriginFilter().IDgt(16).Proxy(2).Order("f_id asc").Limit(3).WithSite());
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(ids(*next), (std::vector<int64_t>{17, 18, 19}));
  EXPECT_EQ((*next)[0].Site.Domain, "");  // site 4 deleted with a non-zero time
  EXPECT_EQ((*next)[1].Site.Domain, "disabled.com");
  EXPECT_EQ((*next)[1].TTL, -1);
  EXPECT_EQ((*next)[1].Content, kLongTXT);
  EXPECT_EQ((*next)[2].Content, "9.9.9.19");  // the row after a long one is read whole
  EXPECT_EQ((*next)[1].Priority, -5);
  EXPECT_EQ((*next)[2].Site.Domain, "");  // no such site

  // Past the highest id the result is a successful empty list, not an error.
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
  // In the record set case, site 1 owns rows 10 to 15: 12 is an MX, 13 is not proxied, 14 and 15
  // are deleted, which leaves 10 and 11. For a deleted site the left join yields NULL columns, so
  // the domain condition matches nothing and row 16 or 17 drops out. Limit(0) means no rows, not
  // "no limit".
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
    auto rows = dao->List(c.filter);
    ASSERT_TRUE(rows.ok()) << c.name << ": " << rows.error().text();
    EXPECT_EQ(sortedIDs(*rows), c.want) << c.name;
  }

  // The join fills each row's site, and leaves it empty when no live site matches.
  auto joined = dao->List(NewOriginFilter().JoinSite().Proxy(2).Type("A"));
  ASSERT_TRUE(joined.ok()) << joined.error().text();
  // The proxied A rows are 10 and 11 of site 1, and 16, 17 and 19, whose sites are deleted or
  // missing. The latter must stay in the result with an empty site, which an inner join would not
  // do.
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
  // An ASSERT, because the next line indexes two rows and would read past the end of a shorter
  // list.
  ASSERT_EQ(sortedIDs(*set), (std::vector<int64_t>{20, 21}));
  // The query has no Order step, so row 20 may come first or second.
  const auto& r20 = (*set)[0].ID == 20 ? (*set)[0] : (*set)[1];
  EXPECT_EQ(r20.TTL, -1);
  EXPECT_EQ(r20.Content, "198.51.100.20");
  EXPECT_EQ(r20.Domain, "link.net");

  // The bound is exclusive: above 20 remain 21, 22 and 25, and the limit cuts off 25.
  auto page = dao->List(NewLinkFilter().IDgt(20).Order("f_id asc").Limit(2));
  ASSERT_TRUE(page.ok()) << page.error().text();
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
  // Each entry is the last id seen, the limit and the expected ids. The id itself is excluded, so
  // 2 leaves only 5 and 5 leaves nothing; a limit of 1 has to pick the lowest id, 2.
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
  // The workers only count failed reads, and the main thread checks the total once. The counter is
  // atomic because several threads may increment it at the same time.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, since the loop changes it while the workers run.
    // Each worker builds its own readers, so the handle is the only database object they share.
    // Numbers 0 and 3 read origins, 1 reads links and 2 reads sites.
    threads.emplace_back([&, t] {
      auto origin = NewOriginDao(handle_);
      auto link = NewLinkDao(handle_);
      auto site = NewSiteDao(handle_);
      for (int i = 0; i < 20; ++i) {
        bool ok = t % 3 == 0   ? origin->List(NewOriginFilter().Proxy(2).WithSite()).ok()
                  : t % 3 == 1 ? link->List(NewLinkFilter().Order("f_id asc")).ok()
                               : site->DisableList(0, 300).ok();
        if (!ok) ++failures;
      }
    });
  }
  // Joining comes before the count is read, so that it is final, and before the vector goes away:
  // destroying a thread that is still joinable terminates the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_P(ReaderTest, MissingTablesGiveTheReadersErrors) {
  // A separate database created without the tables, so the seeded one stays intact for the other
  // tests.
  auto empty = db::testing::NewTestDB(GetParam(), false);
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  auto h = (*empty)->handle();
  ASSERT_NE(h, nullptr);

  auto origins = NewOriginDao(h)->List(NewOriginFilter().IDgt(0).Limit(300).WithSite());
  ASSERT_FALSE(origins.ok());
  // Searching backwards from position 0 can only match at the very start, so a result of 0 means
  // that the text begins with the prefix.
  EXPECT_EQ(origins.error().text().rfind("DNSRecordOrigin Find failed, ", 0), 0u)
      << origins.error().text();
  // Each database engine words a missing table in its own way, so only the table name is looked
  // for.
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

// SQLite keeps whatever a writer stored: a site id written as text is not an
// id, and the read fails instead of inventing one.
TEST(ReaderIDs, AnIDThatIsNotAnIntegerFailsTheRead) {
  auto t = db::testing::NewTestDB("sqlite", true);
  ASSERT_TRUE(t.ok()) << t.error().text();
  // The row is proxied and not deleted, so the filter below selects it and the reader has to
  // convert the text id.
  Error err = (*t)->Exec(
      "INSERT INTO t_dns_record_origin (f_id, f_site_id, f_type, f_name, f_content, f_ttl, "
      "f_is_proxy, f_priority, f_deleted_at) VALUES (1, 'abc', 'A', 'www', '192.0.2.1', 60, 2, 0, "
      "0)");
  ASSERT_FALSE(err) << err.text();
  auto rows = NewOriginDao((*t)->handle())->List(NewOriginFilter().Proxy(2));
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().text(),
            "DNSRecordOrigin Find failed, unable to assert \"abc\" of type string to int64");
}

// SQLite stores any integer in any integer column: a value outside the row
// field's type fails the read instead of being cut to the field's width.
TEST(ReaderIntegers, AValueOutsideTheFieldTypeFailsTheRead) {
  struct Case {
    std::string insert;
    bool link;
    std::string want;  // empty: reads
  };
  // The link TTL is read as int16: 32767 is the largest value that fits, and -32769 is one below
  // the smallest. The origin fields are int32. Cutting would give believable numbers: 70000 would
  // become 4464, 4294967296 would become 0, and -2147483649 would become 2147483647.
  const Case cases[] = {
      {"INSERT INTO t_dns_record_link (f_id, f_type, f_name, f_domain, f_content, f_ttl, "
       "f_deleted_at) VALUES (1, 'A', 'www', 'link.net', '192.0.2.1', 70000, 0)",
       true, "DNSRecordLink Find failed, column f_ttl: cannot read 70000 of type int64 as int16"},
      {"INSERT INTO t_dns_record_link (f_id, f_type, f_name, f_domain, f_content, f_ttl, "
       "f_deleted_at) VALUES (1, 'A', 'www', 'link.net', '192.0.2.1', -32769, 0)",
       true, "DNSRecordLink Find failed, column f_ttl: cannot read -32769 of type int64 as int16"},
      {"INSERT INTO t_dns_record_link (f_id, f_type, f_name, f_domain, f_content, f_ttl, "
       "f_deleted_at) VALUES (1, 'A', 'www', 'link.net', '192.0.2.1', 32767, 0)",
       true, ""},
      {"INSERT INTO t_dns_record_origin (f_id, f_site_id, f_type, f_name, f_content, f_ttl, "
       "f_is_proxy, f_priority, f_deleted_at) "
       "VALUES (1, 1, 'A', 'www', '192.0.2.1', 4294967296, 2, 0, 0)",
       false,
       "DNSRecordOrigin Find failed, column f_ttl: cannot read 4294967296 of type int64 as int32"},
      {"INSERT INTO t_dns_record_origin (f_id, f_site_id, f_type, f_name, f_content, f_ttl, "
       "f_is_proxy, f_priority, f_deleted_at) "
       "VALUES (1, 1, 'A', 'www', '192.0.2.1', 60, 2, -2147483649, 0)",
       false,
       "DNSRecordOrigin Find failed, column f_priority: cannot read -2147483649 of type int64 as "
       "int32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.insert);
    // Every case inserts a row with id 1, and an unreadable row left behind would fail the reads
    // of later cases, so each gets a new database.
    auto t = db::testing::NewTestDB("sqlite", true);
    ASSERT_TRUE(t.ok()) << t.error().text();
    Error err = (*t)->Exec(c.insert);
    ASSERT_FALSE(err) << err.text();
    // The row that fits expects an empty text, so this relies on a successful result giving an
    // Error without text.
    Error read = c.link ? NewLinkDao((*t)->handle())->List(NewLinkFilter()).error()
                        : NewOriginDao((*t)->handle())->List(NewOriginFilter()).error();
    EXPECT_EQ(read.text(), c.want);
  }
}

// The back end name becomes the suffix of each test's name, and GoogleTest accepts only letters,
// digits and underscores there, without duplicates.
INSTANTIATE_TEST_SUITE_P(Backends, ReaderTest, ::testing::ValuesIn(db::testing::Backends()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vantor::dao
