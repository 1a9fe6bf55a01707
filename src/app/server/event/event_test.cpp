#include "app/server/event/event.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/server/cache/mapcache/mapcache.h"
#include "app/server/cache/wrap.h"
#include "app/server/pb/record/record.pb.h"
#include "app/server/util/util.h"
#include "common/db/testing.h"
#include "common/rabbitmq/testing.h"
#include "library/sync/mutex.h"

namespace vantor::event {
namespace {

using namespace std::chrono_literals;
using rabbitmq::testing::StderrCapture;

std::string encode(int cmd, const std::string& type, const std::string& name,
                   const std::string& domain, int source) {
  ::eventmsg::Event ev;
  ev.set_cmd(static_cast<::eventmsg::CMD>(cmd));
  auto* r = ev.mutable_record();
  r->set_type(type);
  r->set_name(name);
  r->set_domain(domain);
  r->set_data_source(static_cast<::eventmsg::DataSource>(source));
  return ev.SerializeAsString();
}

std::string encodeSite(int cmd, const std::string& domain) {
  ::eventmsg::Event ev;
  ev.set_cmd(static_cast<::eventmsg::CMD>(cmd));
  ev.set_site_domain(domain);
  return ev.SerializeAsString();
}

class EventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tdb = db::testing::NewTestDB("sqlite", true);
    ASSERT_TRUE(tdb.ok()) << tdb.error().text();
    tdb_ = std::move(*tdb);
    const char* rows[] = {
        "INSERT INTO t_site (f_id, f_domain, f_is_admin_disable, f_deleted_at) VALUES "
        "(1, 'ex.com', 1, 0), (2, 'gone.com', 1, 5)",
        "INSERT INTO t_dns_record_origin (f_id, f_site_id, f_type, f_name, f_content, f_ttl, "
        "f_is_proxy, f_priority, f_deleted_at) VALUES "
        "(12, 1, 'A', 'www', '3.3.3.3', 60, 2, 0, 0), (10, 1, 'A', 'www', '1.1.1.1', 60, 2, 0, 0), "
        "(11, 1, 'A', 'www', '2.2.2.2', 60, 2, 0, 0), (13, 1, 'A', 'mail', '4.4.4.4', 60, 1, 0, "
        "0), "
        "(14, 2, 'A', 'www', '5.5.5.5', 60, 2, 0, 0), (20, 1, 'TXT', 'one', 't', 60, 2, 0, 0)",
        "INSERT INTO t_dns_record_link (f_id, f_type, f_name, f_domain, f_content, f_ttl, "
        "f_deleted_at) VALUES (30, 'A', 'cdn', 'link.net', '9.9.9.9', 30, 0), "
        "(31, 'A', 'cdn', 'link.net', '8.8.8.8', 30, 0)",
    };
    for (const char* sql : rows) ASSERT_TRUE(tdb_->Exec(sql).ok()) << sql;
    cache_ = cache::mapcache::New();
  }

  std::unique_ptr<Event> newEvent(cache::WriterPtr c, RebuildHooks hooks = {}) {
    return std::make_unique<Event>(dao::NewOriginDao(tdb_->handle()),
                                   dao::NewLinkDao(tdb_->handle()), std::move(c), std::move(hooks));
  }

  // The record contents stored under a key, in order; nullopt when absent.
  static std::optional<std::vector<std::string>> contents(cache::Reader& c,
                                                          const std::string& key) {
    cache::Value v;
    bool found = false;
    EXPECT_TRUE(c.Get(key, &v, &found).ok());
    if (!found) return std::nullopt;
    pb::Records recs;
    EXPECT_TRUE(recs.ParseFromArray(v->data(), static_cast<int>(v->size())));
    std::vector<std::string> out;
    for (const auto& r : recs.items()) out.push_back(r.value());
    return out;
  }

  std::unique_ptr<db::testing::TestDB> tdb_;
  cache::mapcache::MapCachePtr cache_;
};

using Contents = std::optional<std::vector<std::string>>;

TEST_F(EventTest, RecordCommandsRereadTheDatabase) {
  auto ev = newEvent(cache_);
  const std::string www = util::RecordKey("www", "ex.com", "A");
  const std::string cdn = util::RecordKey("cdn", "link.net", "A");
  const std::string one = util::RecordKey("one", "ex.com", "TXT");
  const std::string mail = util::RecordKey("mail", "ex.com", "A");

  // A set of three rows becomes one key with three records in row order.
  ASSERT_TRUE(ev->Consume(encode(1, "A", "www", "ex.com", 1)).ok());
  EXPECT_EQ(contents(*cache_, www), Contents({"1.1.1.1", "2.2.2.2", "3.3.3.3"}));
  ASSERT_TRUE(ev->Consume(encode(1, "A", "cdn", "link.net", 2)).ok());
  EXPECT_EQ(contents(*cache_, cdn), Contents({"9.9.9.9", "8.8.8.8"}));

  // A set whose rows are no longer served (proxy status 1) or gone removes
  // what the cache held for it.
  ASSERT_TRUE(cache_->Set(mail, cache::MakeValue("old")).ok());
  ASSERT_TRUE(ev->Consume(encode(1, "A", "mail", "ex.com", 1)).ok());
  EXPECT_FALSE(contents(*cache_, mail).has_value());
  ASSERT_TRUE(ev->Consume(encode(1, "A", "nothing", "link.net", 2)).ok());
  EXPECT_FALSE(contents(*cache_, util::RecordKey("nothing", "link.net", "A")).has_value());

  // Delete of one of two rows rewrites the set; of the last one removes the key.
  ASSERT_TRUE(tdb_->Exec("UPDATE t_dns_record_link SET f_deleted_at = 1 WHERE f_id = 31").ok());
  ASSERT_TRUE(ev->Consume(encode(2, "A", "cdn", "link.net", 2)).ok());
  EXPECT_EQ(contents(*cache_, cdn), Contents({"9.9.9.9"}));
  ASSERT_TRUE(tdb_->Exec("DELETE FROM t_dns_record_link WHERE f_id = 30").ok());
  ASSERT_TRUE(ev->Consume(encode(2, "A", "cdn", "link.net", 2)).ok());
  EXPECT_FALSE(contents(*cache_, cdn).has_value());

  ASSERT_TRUE(ev->Consume(encode(1, "TXT", "one", "ex.com", 1)).ok());
  ASSERT_TRUE(contents(*cache_, one).has_value());
  ASSERT_TRUE(tdb_->Exec("UPDATE t_dns_record_origin SET f_deleted_at = 9 WHERE f_id = 11").ok());
  ASSERT_TRUE(ev->Consume(encode(2, "A", "www", "ex.com", 1)).ok());
  EXPECT_EQ(contents(*cache_, www), Contents({"1.1.1.1", "3.3.3.3"}));
  ASSERT_TRUE(tdb_->Exec("DELETE FROM t_dns_record_origin WHERE f_id = 20").ok());
  ASSERT_TRUE(ev->Consume(encode(2, "TXT", "one", "ex.com", 1)).ok());
  EXPECT_FALSE(contents(*cache_, one).has_value());
}

TEST_F(EventTest, ASigningNodesSetsCarryTheirZoneMarker) {
  auto plain = newEvent(cache_);
  ASSERT_TRUE(plain->Consume(encode(1, "A", "www", "ex.com", 1)).ok());
  EXPECT_FALSE(contents(*cache_, util::ZoneKey("ex.com")).has_value());

  // A new site's first set makes its domain a signed zone at once; a set
  // that is removed leaves the marker to the next rebuild.
  auto signing = newEvent(cache_, RebuildHooks{.zoneMarkers = true});
  ASSERT_TRUE(signing->Consume(encode(1, "A", "www", "ex.com", 1)).ok());
  EXPECT_EQ(contents(*cache_, util::ZoneKey("ex.com")), Contents(std::vector<std::string>{}));
  ASSERT_TRUE(signing->Consume(encode(1, "A", "cdn", "link.net", 2)).ok());
  EXPECT_TRUE(contents(*cache_, util::ZoneKey("link.net")).has_value());
  ASSERT_TRUE(signing->Consume(encode(1, "A", "nothing", "gone.org", 2)).ok());
  EXPECT_FALSE(contents(*cache_, util::ZoneKey("gone.org")).has_value());
}

TEST_F(EventTest, SiteCommandsSetAndRemoveTheMarker) {
  auto ev = newEvent(cache_);
  const std::string key = util::SiteKey("ex.com");
  ASSERT_TRUE(ev->Consume(encodeSite(3, "ex.com")).ok());
  ASSERT_TRUE(ev->Consume(encodeSite(3, "ex.com")).ok());
  cache::Value v;
  bool found = false;
  ASSERT_TRUE(cache_->Get(key, &v, &found).ok());
  ASSERT_TRUE(found);
  EXPECT_EQ(*v, "");
  ASSERT_TRUE(ev->Consume(encodeSite(4, "ex.com")).ok());
  ASSERT_TRUE(cache_->Get(key, &v, &found).ok());
  EXPECT_FALSE(found);
}

TEST_F(EventTest, RecentKeepsTheLastAppliedEventsNewestFirst) {
  auto ev = newEvent(cache_);
  EXPECT_TRUE(ev->Recent().empty());
  ASSERT_TRUE(ev->Consume(encode(1, "A", "www", "ex.com", 1), 5ms).ok());
  ASSERT_TRUE(ev->Consume(encode(2, "A", "cdn", "link.net", 2)).ok());
  ASSERT_TRUE(ev->Consume(encodeSite(3, "a<b>.com")).ok());
  ASSERT_TRUE(ev->Consume(encodeSite(4, "ex.com")).ok());
  // Neither a body that does not decode nor one of an unknown source is kept.
  ASSERT_FALSE(ev->Consume("\xff").ok());
  ASSERT_FALSE(ev->Consume(encode(1, "A", "www", "ex.com", 7)).ok());

  struct Want {
    std::string kind, key;
  };
  const auto check = [](const std::vector<AppliedEvent>& got, const std::vector<Want>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].Kind, want[i].kind);
      EXPECT_EQ(got[i].Key, want[i].key);
      EXPECT_GT(got[i].UnixMs, 0);
    }
  };
  const std::vector<AppliedEvent> four = ev->Recent();
  check(four, {{"site enable", "ex.com"},
               {"site disable", "a<b>.com"},
               {"delete link", util::RecordKey("cdn", "link.net", "A")},
               {"set origin", util::RecordKey("www", "ex.com", "A")}});
  EXPECT_GE(four.back().Lag, 5ms);  // the wait before the handler counts

  // Past kRecentEvents the oldest give way.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(ev->Consume(encodeSite(3, "s" + std::to_string(i) + ".com")).ok());
  }
  std::vector<Want> ten;
  for (int i = 7; i >= 0; --i) ten.push_back({"site disable", "s" + std::to_string(i) + ".com"});
  ten.push_back({"site enable", "ex.com"});
  ten.push_back({"site disable", "a<b>.com"});
  check(ev->Recent(), ten);
}

// Keys fold letter case, and so do the reads of a set: an event spelled in
// capitals finds the rows spelled in small letters and the other way round,
// and never takes in rows of another key.
TEST_F(EventTest, RecordReadsFoldLetterCaseAsKeysDo) {
  const char* rows[] = {
      "INSERT INTO t_dns_record_origin (f_id, f_site_id, f_type, f_name, f_content, f_ttl, "
      "f_is_proxy, f_priority, f_deleted_at) VALUES "
      "(40, 1, 'a', 'WWW', '7.7.7.7', 60, 2, 0, 0), "
      "(41, 1, 'A', 'bücher', '6.6.6.1', 60, 2, 0, 0), "
      "(42, 1, 'A', 'BÜCHER', '6.6.6.2', 60, 2, 0, 0), "
      "(43, 1, 'A', 'bucher', '6.6.6.3', 60, 2, 0, 0)",
      "INSERT INTO t_dns_record_link (f_id, f_type, f_name, f_domain, f_content, f_ttl, "
      "f_deleted_at) VALUES (32, 'A', 'CDN', 'Link.NET', '7.7.7.7', 30, 0)",
  };
  for (const char* sql : rows) ASSERT_TRUE(tdb_->Exec(sql).ok()) << sql;
  auto ev = newEvent(cache_);
  const std::string www = util::RecordKey("www", "ex.com", "A");
  const std::string cdn = util::RecordKey("cdn", "link.net", "A");

  ASSERT_TRUE(ev->Consume(encode(1, "A", "Www", "EX.com", 1)).ok());
  EXPECT_EQ(contents(*cache_, www), Contents({"1.1.1.1", "2.2.2.2", "3.3.3.3", "7.7.7.7"}));
  ASSERT_TRUE(ev->Consume(encode(1, "a", "cdn", "link.net", 2)).ok());
  EXPECT_EQ(contents(*cache_, cdn), Contents({"9.9.9.9", "8.8.8.8", "7.7.7.7"}));

  // The row spelled WWW goes: its delete event rewrites the set with the
  // rows of www instead of deleting the key they share.
  ASSERT_TRUE(tdb_->Exec("DELETE FROM t_dns_record_origin WHERE f_id = 40").ok());
  ASSERT_TRUE(ev->Consume(encode(2, "A", "WWW", "ex.com", 1)).ok());
  EXPECT_EQ(contents(*cache_, www), Contents({"1.1.1.1", "2.2.2.2", "3.3.3.3"}));
  ASSERT_TRUE(tdb_->Exec("DELETE FROM t_dns_record_link WHERE f_id = 32").ok());
  ASSERT_TRUE(ev->Consume(encode(2, "A", "CDN", "LINK.net", 2)).ok());
  EXPECT_EQ(contents(*cache_, cdn), Contents({"9.9.9.9", "8.8.8.8"}));

  // Beyond ASCII the database does not narrow the name; only the rows of
  // the event's key are kept (not "bucher", not www).
  ASSERT_TRUE(ev->Consume(encode(1, "A", "BÜCHER", "ex.com", 1)).ok());
  EXPECT_EQ(contents(*cache_, util::RecordKey("bücher", "ex.com", "A")),
            Contents({"6.6.6.1", "6.6.6.2"}));
  EXPECT_FALSE(contents(*cache_, util::RecordKey("bucher", "ex.com", "A")).has_value());
  EXPECT_EQ(contents(*cache_, www), Contents({"1.1.1.1", "2.2.2.2", "3.3.3.3"}));
}

// A row the reader cannot read is left out of the set and counted; the rest
// of the set is written.
TEST_F(EventTest, BadRowsAreLeftOutOfTheSet) {
  const char* rows[] = {
      "INSERT INTO t_dns_record_origin (f_id, f_site_id, f_type, f_name, f_content, f_ttl, "
      "f_is_proxy, f_priority, f_deleted_at) VALUES "
      "(44, 1, 'A', 'www', '7.7.7.7', 'abc', 2, 0, 0), "
      "(45, 1, 'TXT', 'one', CAST(x'C3' AS TEXT), 60, 2, 0, 0)",
      "INSERT INTO t_dns_record_link (f_id, f_type, f_name, f_domain, f_content, f_ttl, "
      "f_deleted_at) VALUES (33, 'A', 'cdn', 'link.net', '7.7.7.7', 70000, 0)",
  };
  for (const char* sql : rows) ASSERT_TRUE(tdb_->Exec(sql).ok()) << sql;
  const auto& bad = dao::ProcessBadRows();
  const uint64_t before = bad.Count(dao::BadTable::kOrigin, dao::BadReason::kNotInteger) +
                          bad.Count(dao::BadTable::kOrigin, dao::BadReason::kInvalidUTF8) +
                          bad.Count(dao::BadTable::kLink, dao::BadReason::kOutOfRange);
  auto ev = newEvent(cache_);
  ASSERT_TRUE(ev->Consume(encode(1, "A", "www", "ex.com", 1)).ok());
  ASSERT_TRUE(ev->Consume(encode(1, "TXT", "one", "ex.com", 1)).ok());
  ASSERT_TRUE(ev->Consume(encode(1, "A", "cdn", "link.net", 2)).ok());
  EXPECT_EQ(contents(*cache_, util::RecordKey("www", "ex.com", "A")),
            Contents({"1.1.1.1", "2.2.2.2", "3.3.3.3"}));
  EXPECT_EQ(contents(*cache_, util::RecordKey("one", "ex.com", "TXT")), Contents({"t"}));
  EXPECT_EQ(contents(*cache_, util::RecordKey("cdn", "link.net", "A")),
            Contents({"9.9.9.9", "8.8.8.8"}));
  const uint64_t after = bad.Count(dao::BadTable::kOrigin, dao::BadReason::kNotInteger) +
                         bad.Count(dao::BadTable::kOrigin, dao::BadReason::kInvalidUTF8) +
                         bad.Count(dao::BadTable::kLink, dao::BadReason::kOutOfRange);
  EXPECT_EQ(after - before, 3u);
}

// Every failure here is one no retry or redelivery can mend: none asks for an
// early rebuild.
TEST_F(EventTest, FailuresAndTheirTexts) {
  int rebuilds = 0;
  auto ev = newEvent(cache_, RebuildHooks{.rebuildSoon = [&] { ++rebuilds; }});
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // "" for success
  };
  ::eventmsg::Event setWithSite;
  setWithSite.set_cmd(::eventmsg::RECORD_SET);
  setWithSite.set_site_domain("ex.com");
  ::eventmsg::Event delWithout;
  delWithout.set_cmd(::eventmsg::RECORD_DEL);
  const Case cases[] = {
      {"undecodable body", "\x08",
       "unmarshal event failed, proto: cannot parse invalid wire-format data"},
      {"set whose group holds a site domain", setWithSite.SerializeAsString(),
       "update cache failed\xEF\xBC\x8Cunknown data source of set, 0"},
      {"del without a record", delWithout.SerializeAsString(),
       "del cache failed\xEF\xBC\x8Cunknown data source of del, 0"},
      {"set of data source 0", encode(1, "A", "www", "ex.com", 0),
       "update cache failed\xEF\xBC\x8Cunknown data source of set, 0"},
      {"del of data source 7", encode(2, "A", "www", "ex.com", 7),
       "del cache failed\xEF\xBC\x8Cunknown data source of del, 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = ev->Consume(c.body);
    EXPECT_EQ(err.text(), c.want);
    EXPECT_TRUE(IsMalformed(err));
  }
  EXPECT_EQ(rebuilds, 0);
}

// A command this node does not know is acknowledged, counted apart from the
// applied ones, and asks for a rebuild, whose full read brings its change in.
TEST_F(EventTest, UnknownCommandIsOneWarningAndARebuild) {
  int rebuilds = 0;
  auto ev = newEvent(cache_, RebuildHooks{.rebuildSoon = [&] { ++rebuilds; }});
  Error empty, nine;
  std::string text;
  {
    StderrCapture out(1);     // the process log
    empty = ev->Consume("");  // empty body: command 0
    nine = ev->Consume(encodeSite(9, "ex.com"));
    text = out.Text();
  }
  EXPECT_TRUE(empty.ok());
  EXPECT_TRUE(nine.ok());
  EXPECT_EQ(ev->Stats().Unknown.load(), 2u);
  EXPECT_EQ(ev->Stats().Applied.load(), 0u);
  EXPECT_EQ(rebuilds, 2);
  size_t lines = 0;
  for (size_t p = text.find("unknown cache command"); p != std::string::npos;
       p = text.find("unknown cache command", p + 1)) {
    lines++;
  }
  EXPECT_EQ(lines, 2u) << text;
  EXPECT_NE(text.find("{\"cmd\": 9}"), std::string::npos) << text;
}

// A database failure is one attempt: the error goes back to the consumer
// (which redelivers the event later) and a rebuild is asked for. Nothing
// sleeps here, so other events are not held up.
TEST_F(EventTest, DatabaseFailureIsOneAttemptAndAsksForARebuild) {
  int rebuilds = 0;
  auto ev = newEvent(cache_, RebuildHooks{.rebuildSoon = [&] { ++rebuilds; }});
  ASSERT_TRUE(tdb_->Exec("ALTER TABLE t_dns_record_link RENAME TO t_away").ok());
  Error err = ev->Consume(encode(1, "A", "cdn", "link.net", 2));
  EXPECT_EQ(err.text().rfind("update cache failed\xEF\xBC\x8C"
                             "set link cache failed, get link records "
                             "failed, DNSRecordLink Find failed, ",
                             0),
            0u)
      << err.text();
  EXPECT_FALSE(IsMalformed(err));
  EXPECT_EQ(rebuilds, 1);
  EXPECT_EQ(ev->Stats().Failed.load(), 1u);

  ASSERT_TRUE(tdb_->Exec("ALTER TABLE t_away RENAME TO t_dns_record_link").ok());
  ASSERT_TRUE(ev->Consume(encode(1, "A", "cdn", "link.net", 2)).ok());
  EXPECT_EQ(contents(*cache_, util::RecordKey("cdn", "link.net", "A")),
            Contents({"9.9.9.9", "8.8.8.8"}));
  EXPECT_EQ(rebuilds, 1);
}

// Events applied while the refreshing cache rebuilds: the rebuild is held
// open (its link loader fails and the retry waits for the test) while a site
// is disabled, enabled and disabled again by events only, and a record set
// changes in the database. The rebuild read neither; when reCache returns,
// the cache in service holds the last state of each, with no waiting.
TEST_F(EventTest, RebuildOfTheRefreshingCacheKeepsEventsAppliedDuringIt) {
  const cache::WrapConfig conf{.ReCacheInterval = 60};
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false, holdNext = false;
  cache::WrapOptions opts;
  opts.startRefresher = false;
  opts.retry.initialInterval = 5ms;
  opts.onAttemptFailed = [&](const Error&) {
    std::unique_lock<std::mutex> lk(mu);
    if (!holdNext) return;
    holdNext = false;
    held = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  };
  auto wrap = cache::NewWrap(tdb_->handle(), conf, opts);
  ASSERT_TRUE(wrap.ok()) << wrap.error().text();
  auto ev = newEvent(*wrap, HooksOf(*wrap));
  const std::string marker = util::SiteKey("ex.com");
  const std::string www = util::RecordKey("www", "ex.com", "A");

  ASSERT_TRUE(tdb_->Exec("ALTER TABLE t_dns_record_link RENAME TO t_away").ok());
  holdNext = true;
  std::thread rebuild([&] { (*wrap)->reCache(); });
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return held; }));
  }
  ASSERT_TRUE((*wrap)->Rebuilding());
  for (int cmd : {3, 4, 3}) ASSERT_TRUE(ev->Consume(encodeSite(cmd, "ex.com")).ok());
  ASSERT_TRUE(
      tdb_->Exec("UPDATE t_dns_record_origin SET f_deleted_at = 7 WHERE f_id IN (11, 12)").ok());
  ASSERT_TRUE(ev->Consume(encode(2, "A", "www", "ex.com", 1)).ok());
  ASSERT_TRUE(tdb_->Exec("ALTER TABLE t_away RENAME TO t_dns_record_link").ok());
  {
    std::lock_guard<std::mutex> lk(mu);
    release = true;
  }
  cv.notify_all();
  rebuild.join();
  ASSERT_FALSE((*wrap)->Rebuilding());
  bool found = false;
  cache::Value v;
  ASSERT_TRUE((*wrap)->Get(marker, &v, &found).ok());
  EXPECT_TRUE(found);
  EXPECT_EQ(contents(**wrap, www), Contents({"1.1.1.1"}));
  ev.reset();
  (*wrap)->Stop();
}

// The runner over a real broker: events published on the exchange reach the
// cache, failures are logged by the client.
TEST_F(EventTest, StartConsumesFromTheExchange) {
  bool require = false;
  const std::string url = rabbitmq::testing::SharedBrokerURL(&require);
  if (url.empty()) {
    if (require) FAIL() << "VANTOR_TEST_AMQP_URL is not set";
    GTEST_SKIP() << "no broker (VANTOR_TEST_AMQP_URL)";
  }
  config::RabbitMQ conf;
  conf.Url = url;
  conf.QueueName = rabbitmq::testing::UniqueName("node-q");
  conf.ExchangeName = rabbitmq::testing::UniqueName("events");
  conf.ExchangeType = "fanout";
  conf.ConsumerTag = "ignored";
  StderrCapture errs;
  auto runner = Start(conf, tdb_->handle(), cache_, {});
  ASSERT_TRUE(runner.ok()) << runner.error().text();
  ASSERT_TRUE(errs.WaitFor("Info: rabbitmq start consume queue: " + conf.QueueName));

  rabbitmq::testing::Publisher pub(url);
  ASSERT_TRUE(pub.ok());
  ASSERT_TRUE(pub.Publish(conf.ExchangeName, "", "\x08").ok());
  ASSERT_TRUE(pub.Publish(conf.ExchangeName, "", encode(1, "A", "www", "ex.com", 1)).ok());
  Contents got;
  for (int i = 0; i < 1000 && !got; i++) {
    got = contents(*cache_, util::RecordKey("www", "ex.com", "A"));
    if (!got) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(got, Contents({"1.1.1.1", "2.2.2.2", "3.3.3.3"}));
  EXPECT_TRUE(errs.WaitFor("Error: rabbitmq subscribe handle: unmarshal event failed, "));
  runner->reset();
  (void)pub.DeleteQueue(conf.QueueName);
  (void)pub.DeleteExchange(conf.ExchangeName);
}

// The queue exists from Connect on, so an event published before Start is
// applied once it consumes. A queue deleted on the broker is declared again
// by the next consume setup, with a warning and a rebuild asked for.
TEST_F(EventTest, ConnectDeclaresTheQueueAndALostQueueAsksForARebuild) {
  bool require = false;
  const std::string url = rabbitmq::testing::SharedBrokerURL(&require);
  if (url.empty()) {
    if (require) FAIL() << "VANTOR_TEST_AMQP_URL is not set";
    GTEST_SKIP() << "no broker (VANTOR_TEST_AMQP_URL)";
  }
  config::RabbitMQ conf;
  conf.Url = url;
  conf.QueueName = rabbitmq::testing::UniqueName("node-q");
  conf.ExchangeName = rabbitmq::testing::UniqueName("events");
  conf.ExchangeType = "fanout";
  rabbitmq::testing::Publisher pub(url);
  ASSERT_TRUE(pub.ok());
  StderrCapture errs;
  StderrCapture out(1);
  std::atomic<int> rebuilds{0};
  {
    auto runner = Connect(conf);
    ASSERT_TRUE(runner.ok()) << runner.error().text();
    ASSERT_TRUE(pub.Publish(conf.ExchangeName, "", encode(1, "A", "www", "ex.com", 1)).ok());
    ASSERT_TRUE((*runner)->Start(tdb_->handle(), cache_, {}, [&] { rebuilds++; }).ok());
    const auto served = [&](const std::string& key) {
      Contents got;
      for (int i = 0; i < 1000 && !got; i++) {
        got = contents(*cache_, key);
        if (!got) std::this_thread::sleep_for(10ms);
      }
      return got;
    };
    EXPECT_EQ(served(util::RecordKey("www", "ex.com", "A")),
              Contents({"1.1.1.1", "2.2.2.2", "3.3.3.3"}));
    EXPECT_EQ(rebuilds.load(), 0);

    ASSERT_TRUE(pub.DeleteQueue(conf.QueueName).ok());
    ASSERT_TRUE(out.WaitFor("event queue was missing on the broker"));
    EXPECT_EQ(rebuilds.load(), 1);
    ASSERT_TRUE(pub.Publish(conf.ExchangeName, "", encodeSite(3, "ex.com")).ok());
    bool found = false;
    for (int i = 0; i < 1000 && !found; i++) {
      cache::Value v;
      ASSERT_TRUE(cache_->Get(util::SiteKey("ex.com"), &v, &found).ok());
      if (!found) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(rebuilds.load(), 1);
  }
  EXPECT_NE(out.Text().find(conf.QueueName), std::string::npos);
  (void)pub.DeleteQueue(conf.QueueName);
  (void)pub.DeleteExchange(conf.ExchangeName);
}

TEST_F(EventTest, BrokerDownAtStart) {
  config::RabbitMQ conf;
  conf.Url = "amqp://guest:s3cret@127.0.0.1:1/";
  auto runner = Start(conf, tdb_->handle(), cache_, {});
  ASSERT_FALSE(runner.ok());
  const Error err = runner.error();
  ASSERT_NE(err.As<StartError>(), nullptr);
  EXPECT_EQ(err.As<StartError>()->stage(), "connect to rabbitmq failed");
  EXPECT_EQ(err.text().find("s3cret"), std::string::npos) << err.text();
  EXPECT_EQ(err.Unwrap().text(), "dial tcp 127.0.0.1:1: a socket error occurred");
}

}  // namespace
}  // namespace vantor::event
