#include "app/server/answer/answer.h"

#include <gtest/gtest.h>
#include <libpsl.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <thread>

#include "app/server/answer/interceptor/interceptor.h"
#include "app/server/answer/loadbalance/loadbalance.h"
#include "app/server/answer/testing.h"
#include "app/server/answer/tld.h"
#include "app/server/cache/wrap.h"
#include "common/db/testing.h"
#include "library/derror/derror.h"
#include "library/log/log.h"

namespace vantor::answer {
namespace {

using testing::Put;
using testing::Q;
using testing::Rec;
using testing::Show;
using Strings = std::vector<std::string>;

// The sites of the tests, written as database rows and loaded by the node's
// own loader from SQLite; the pipeline runs on the loaded cache wrapper as the
// node assembles it.
class AnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = db::testing::NewTestDB("sqlite", true);
    ASSERT_TRUE(t.ok()) << t.error().text();
    db_ = std::move(t).value();
    const std::vector<std::pair<std::string, int64_t>> sites = {
        {"example.com", 1},    {"example.net", 1},  {"example.org", 1}, {"example.co.uk", 1},
        {"example.com.cn", 1}, {"disabled.org", 2}, {"off.co.uk", 2}};
    for (size_t i = 0; i < sites.size(); ++i) {
      exec(
          "INSERT INTO t_site (f_id, f_assigned_domain_cname, f_domain, f_is_admin_disable, "
          "f_created_at, f_updated_at, f_deleted_at) VALUES (?, '', ?, ?, 0, 0, 0)",
          {static_cast<int64_t>(i + 1), sites[i].first, sites[i].second});
    }
    const int64_t com = 1, net = 2, org = 3, couk = 4, comcn = 5, disabled = 6, off = 7;
    origin(com, "A", "www", "192.0.2.1");
    origin(com, "CNAME", "both", "target.example.com");
    origin(com, "A", "both", "192.0.2.99");
    origin(com, "A", "target", "192.0.2.10", 60);
    origin(com, "A", "*", "192.0.2.50");
    origin(com, "A", "*.sub", "192.0.2.77");  // below the registrable domain
    origin(com, "CNAME", "out", "elsewhere.example.info.");
    origin(com, "A", "broken", "bad");
    origin(com, "A", "broken", "192.0.2.300");
    origin(com, "PTR", "ptr", "host.example.com.");
    origin(com, "CNAME", "loop1", "loop2.example.com");
    origin(com, "CNAME", "loop2", "LOOP1.example.com.");
    for (int i = 0; i < 3; ++i) origin(com, "CNAME", "fan", "fan.example.com");
    origin(com, "CNAME", "shop", "cdn.example.net.");
    origin(com, "CNAME", "tobad", "garbage.example.com.");
    origin(com, "A", "rr", "192.0.2.21");
    origin(com, "A", "rr", "192.0.2.22");
    origin(com, "A", "rr", "192.0.2.23");
    origin(com, "TXT", "txt", std::string(300, 'x'));
    origin(com, "SOA", "@", "ns1.example.com.,admin.example.com.");
    link("A", "cdn", "example.net", "198.51.100.10");
    link("A", "cdn", "example.net", "198.51.100.11");
    origin(net, "A", "*", "198.51.100.5");
    origin(net, "CNAME", "*", "target.example.com");
    origin(org, "CNAME", "*", "target.example.com");
    origin(couk, "A", "*", "198.51.100.1");
    origin(comcn, "A", "www", "203.0.113.1");
    origin(comcn, "A", "*", "203.0.113.2");
    origin(disabled, "A", "*", "192.0.2.200");
    origin(off, "A", "www", "192.0.2.201");

    cache::WrapOptions opts;
    opts.startRefresher = false;
    auto w = cache::NewWrap(db_->handle(), {}, opts);
    ASSERT_TRUE(w.ok()) << w.error().text();
    cache_ = std::move(w).value();
    // A set without items, which no database row makes.
    Put(*cache_, "empty", "example.com", "A", {});
  }

  void exec(const std::string& sql, std::vector<db::Arg> args) {
    Error err = db_->Exec(sql, std::move(args));
    ASSERT_TRUE(err.ok()) << sql << ": " << err.text();
  }
  void origin(int64_t site, const std::string& type, const std::string& name,
              const std::string& content, int64_t ttl = 300) {
    exec(
        "INSERT INTO t_dns_record_origin (f_id, f_site_id, f_type, f_name, f_content, f_ttl, "
        "f_is_proxy, f_priority, f_created_at, f_updated_at, f_deleted_at) "
        "VALUES (?, ?, ?, ?, ?, ?, 2, 0, 0, 0, 0)",
        {++rowID_, site, type, name, content, ttl});
  }
  void link(const std::string& type, const std::string& name, const std::string& domain,
            const std::string& content) {
    exec(
        "INSERT INTO t_dns_record_link (f_id, f_type, f_name, f_domain, f_content, f_ttl, "
        "f_created_at, f_updated_at, f_deleted_at) VALUES (?, ?, ?, ?, ?, 300, 0, 0, 0)",
        {++rowID_, type, name, domain, content});
  }

  std::shared_ptr<Answer> pipeline(std::string soa = "") {
    return New(WithCache(cache_), WithLoadBalance(loadbalance::New()),
               WithInterceptor(interceptor::Interceptors({.SOA = std::move(soa)}, cache_)));
  }

  // Handles one message and returns its answers.
  Strings ask(Answer& a, std::vector<dnsmessage::Question> qs, Error* err = nullptr) {
    dnsmessage::Message m;
    m.Questions = std::move(qs);
    Error e = a.Handle(m);
    if (err != nullptr) {
      *err = e;
    } else {
      EXPECT_TRUE(e.ok()) << e.text();
    }
    return Show(m.Answers);
  }

  std::unique_ptr<db::testing::TestDB> db_;
  std::shared_ptr<cache::Wrap> cache_;
  int64_t rowID_ = 0;
};

TEST_F(AnswerTest, LookupStepsAndFlattening) {
  auto a = pipeline();
  struct Case {
    std::string name;
    dnsmessage::Type type;
    Strings want;
  };
  const std::vector<Case> cases = {
      // 2: exact name.
      {"www.example.com.", dnsmessage::TypeA, {"www.example.com. A 192.0.2.1"}},
      // Owner names keep the query's letter case; the lookup ignores it.
      {"WWW.Example.COM.", dnsmessage::TypeA, {"WWW.Example.COM. A 192.0.2.1"}},
      // 1 before 2: the CNAME wins over the name's own A set and is flattened
      // to the target's records (with their own TTL), owned by the asked name.
      {"both.example.com.", dnsmessage::TypeA, {"both.example.com. A 192.0.2.10"}},
      // A CNAME question gets the CNAME as stored.
      {"both.example.com.", dnsmessage::TypeCNAME, {"both.example.com. CNAME target.example.com."}},
      // A CNAME to a name outside the cache is answered alone.
      {"out.example.com.", dnsmessage::TypeA, {"out.example.com. CNAME elsewhere.example.info."}},
      // Flattened target rotated by round robin: one record, no CNAME.
      {"shop.example.com.", dnsmessage::TypeA, {"shop.example.com. A 198.51.100.11"}},
      // 3: the wildcard at the registrable domain answers the domain itself and
      // names at any depth; a wildcard below it is never consulted.
      {"example.com.", dnsmessage::TypeA, {"example.com. A 192.0.2.50"}},
      {"x.y.example.com.", dnsmessage::TypeA, {"x.y.example.com. A 192.0.2.50"}},
      {"a.sub.example.com.", dnsmessage::TypeA, {"a.sub.example.com. A 192.0.2.50"}},
      // A set with no items falls through to the wildcard.
      {"empty.example.com.", dnsmessage::TypeA, {"empty.example.com. A 192.0.2.50"}},
      // A found set whose items all fail to build: empty, no wildcard.
      {"broken.example.com.", dnsmessage::TypeA, {}},
      // 3 before 4, then 4 (wildcard CNAME) flattened or answered alone.
      {"z.example.net.", dnsmessage::TypeA, {"z.example.net. A 198.51.100.5"}},
      {"a.example.org.", dnsmessage::TypeA, {"a.example.org. A 192.0.2.10"}},
      {"z.example.net.", dnsmessage::TypeMX, {"z.example.net. CNAME target.example.com."}},
      {"a.example.org.", dnsmessage::TypeCNAME, {"a.example.org. CNAME target.example.com."}},
      // No records of the type anywhere: empty answer, no error.
      {"www.example.com.", dnsmessage::TypeMX, {}},
      {"nothing.example.info.", dnsmessage::TypeA, {}},
      // Multi-label public suffixes, and a mixed-case name under one.
      {"a.b.example.co.uk.", dnsmessage::TypeA, {"a.b.example.co.uk. A 198.51.100.1"}},
      {"A.B.Example.CO.UK.", dnsmessage::TypeA, {"A.B.Example.CO.UK. A 198.51.100.1"}},
      {"www.example.com.cn.", dnsmessage::TypeA, {"www.example.com.cn. A 203.0.113.1"}},
      {"deep.x.example.com.cn.", dnsmessage::TypeA, {"deep.x.example.com.cn. A 203.0.113.2"}},
      // A CNAME loop ends after the bound with the CNAME where it stopped.
      {"loop1.example.com.", dnsmessage::TypeA, {"loop1.example.com. CNAME loop2.example.com."}},
      // A dot inside a label: the labels "www.example" and "com" are neither
      // www.example.com nor a name under example.com.
      {"www\\.example.com.", dnsmessage::TypeA, {}},
      {"both\\.example.com.", dnsmessage::TypeA, {}},
      // The labels "a.b", "example", "com" are a name under example.com.
      {"a\\.b.example.com.", dnsmessage::TypeA, {"a\\.b.example.com. A 192.0.2.50"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ask(*a, {Q(c.name, c.type)}), c.want) << c.name << " " << dnsmessage::String(c.type);
  }
}

TEST_F(AnswerTest, AnswerDetails) {
  auto a = pipeline();
  dnsmessage::Message m;
  m.Questions = {Q("both.example.com.", dnsmessage::TypeA, dnsmessage::ClassCHAOS)};
  ASSERT_TRUE(a->Handle(m).ok());
  ASSERT_EQ(m.Answers.size(), 1u);
  EXPECT_EQ(m.Answers[0].Header.Class, dnsmessage::ClassCHAOS);  // class as asked
  EXPECT_EQ(m.Answers[0].Header.TTL, 60u);                       // the target's TTL

  // A TXT value of 300 bytes is one record of two strings.
  const std::string long300(300, 'x');
  m.Reset();
  m.Questions = {Q("txt.example.com.", dnsmessage::TypeTXT)};
  ASSERT_TRUE(a->Handle(m).ok());
  ASSERT_EQ(m.Answers.size(), 1u);
  const auto& txt = std::get<dnsmessage::TXTResource>(m.Answers[0].Body).TXT;
  ASSERT_EQ(txt.size(), 2u);
  EXPECT_EQ(txt[0].size(), 255u);
  EXPECT_EQ(txt[0] + txt[1], long300);
  EXPECT_TRUE(m.Pack().ok());

  // Several CNAMEs pointing back at their own name end within the bound.
  Strings fan = ask(*a, {Q("fan.example.com.", dnsmessage::TypeA)});
  EXPECT_FALSE(fan.empty());
  EXPECT_LE(fan.size(), 3u * (kMaxCNAMESteps + 1));
  for (const auto& r : fan) EXPECT_EQ(r, "fan.example.com. CNAME fan.example.com.");
}

TEST_F(AnswerTest, RoundRobinRotatesWithoutWritingTheCache) {
  auto a = pipeline();
  const std::string key = util::RecordKey("rr", "example.com", "A");
  cache::Value before;
  bool found = false;
  ASSERT_TRUE(cache_->Get(key, &before, &found).ok());
  const Strings want[] = {{"rr.example.com. A 192.0.2.23"},
                          {"rr.example.com. A 192.0.2.22"},
                          {"rr.example.com. A 192.0.2.21"}};
  for (const Strings& w : want) EXPECT_EQ(ask(*a, {Q("rr.example.com.", dnsmessage::TypeA)}), w);
  // The owner name in any letter case reaches the same set and its rotation.
  EXPECT_EQ(ask(*a, {Q("RR.example.com.", dnsmessage::TypeA)}),
            Strings{"RR.example.com. A 192.0.2.23"});
  cache::Value after;
  ASSERT_TRUE(cache_->Get(key, &after, &found).ok());
  EXPECT_EQ(after, before);  // the very value stored, unchanged
  const pb::Records stored = testing::Read(*cache_, key);
  for (const auto& item : stored.items()) EXPECT_EQ(item.cnt_weight(), 0);
}

TEST_F(AnswerTest, ConcurrentQueriesWhileSetsAreRewritten) {
  // Query threads rotate one set and read others while a writer replaces a
  // set, as the event handler does: every answer stays whole and valid.
  auto a = pipeline();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      Put(*cache_, "www", "example.com", "A", {{i % 2 ? "192.0.2.1" : "192.0.2.2"}});
    }
  });
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        dnsmessage::Message m;
        m.Questions = {Q("rr.example.com.", dnsmessage::TypeA),
                       Q("www.example.com.", dnsmessage::TypeA),
                       Q("api.example.org.", dnsmessage::TypeA)};
        Error err = a->Handle(m);
        const Strings got = Show(m.Answers);
        const bool ok = err.ok() && got.size() == 3 &&
                        got[0].rfind("rr.example.com. A 192.0.2.2", 0) == 0 &&
                        (got[1] == "www.example.com. A 192.0.2.1" ||
                         got[1] == "www.example.com. A 192.0.2.2") &&
                        got[2] == "api.example.org. A 192.0.2.10";
        if (!ok) bad++;
      }
    });
  }
  for (auto& r : readers) r.join();
  stop = true;
  writer.join();
  EXPECT_EQ(bad.load(), 0);
}

// Reads from the node's cache; once armed, stores `replacement` under `key`
// right after a Get of that key has read it, as a change event landing
// between a query's read and its answer.
class eventAfterRead : public cache::Reader {
 public:
  explicit eventAfterRead(std::shared_ptr<cache::Wrap> c) : c_(std::move(c)) {}
  Error Get(std::string_view k, cache::Value* v, bool* f) override {
    Error err = c_->Get(k, v, f);
    if (k == key && replacement != nullptr) (void)c_->Set(k, std::exchange(replacement, nullptr));
    return err;
  }
  std::string key;
  cache::Value replacement;

 private:
  std::shared_ptr<cache::Wrap> c_;
};

Strings values(const pb::Records& set) {
  Strings out;
  for (const auto& item : set.items()) out.push_back(item.value());
  return out;
}

TEST_F(AnswerTest, ASetStoredAfterTheReadRotatesFromItsFirstTurn) {
  auto c = std::make_shared<eventAfterRead>(cache_);
  auto a = New(WithCache(c), WithLoadBalance(loadbalance::New()));
  c->key = util::RecordKey("rr", "example.com", "A");
  std::string bytes;
  testing::Set({{"192.0.2.31"}, {"192.0.2.32"}}).SerializeToString(&bytes);
  c->replacement = cache::MakeValue(bytes);

  // The query answers from the set it read, and the set stored after the
  // read stays as written.
  EXPECT_EQ(ask(*a, {Q("rr.example.com.", dnsmessage::TypeA)}),
            Strings{"rr.example.com. A 192.0.2.23"});
  pb::Records stored = testing::Read(*cache_, c->key);
  EXPECT_EQ(values(stored), (Strings{"192.0.2.31", "192.0.2.32"}));
  for (const auto& item : stored.items()) EXPECT_EQ(item.cnt_weight(), 0);

  // The next query takes the new set's first turn.
  EXPECT_EQ(ask(*a, {Q("rr.example.com.", dnsmessage::TypeA)}),
            Strings{"rr.example.com. A 192.0.2.32"});
}

TEST_F(AnswerTest, ConcurrentQueriesNeverUndoAChange) {
  // A writer stores new versions of a rotated set, as the event handler does,
  // while query threads rotate it. Each version must stay stored (with
  // whatever counters) until the writer replaces it.
  auto a = pipeline();
  const std::string key = util::RecordKey("rr", "example.com", "A");
  std::atomic<bool> stop{false};
  std::atomic<int64_t> answered{0};
  std::vector<std::thread> queries;
  for (int t = 0; t < 3; ++t) {
    queries.emplace_back([&] {
      dnsmessage::Message m;
      while (!stop.load()) {
        m.Answers.clear();
        m.Questions = {Q("rr.example.com.", dnsmessage::TypeA)};
        if (a->Handle(m).ok() && m.Answers.size() == 1) answered++;
      }
    });
  }
  int lost = 0;
  Strings want;
  for (int v = 0; v < 2000; ++v) {
    want = {"10.0." + std::to_string(v / 256) + "." + std::to_string(v % 256), "192.0.2.21",
            "192.0.2.22"};
    Put(*cache_, "rr", "example.com", "A", {{want[0]}, {want[1]}, {want[2]}});
    for (int i = 0; i < 20; ++i) {  // give the queries time to rotate it
      std::this_thread::yield();
      if (values(testing::Read(*cache_, key)) != want) {
        lost++;
        break;
      }
    }
  }
  stop = true;
  for (auto& q : queries) q.join();
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(values(testing::Read(*cache_, key)), want);
  EXPECT_GT(answered.load(), 0);
}

TEST_F(AnswerTest, FailuresOfTheLookup) {
  auto a = pipeline();
  Error err;
  // A stored PTR set: no builder for the type.
  EXPECT_EQ(ask(*a, {Q("ptr.example.com.", dnsmessage::TypePTR)}, &err), Strings{});
  ASSERT_NE(err.As<derror::Error>(), nullptr);
  EXPECT_EQ(err.As<derror::Error>()->Code(), dnsmessage::RCodeNotImplemented);

  // A value that does not decode.
  (void)cache_->Set("garbage.example.com.typea", cache::MakeValue("\x42\xff"));
  ask(*a, {Q("garbage.example.com.", dnsmessage::TypeA)}, &err);
  EXPECT_EQ(err.text().rfind("unmarshal records error: ", 0), 0u) << err.text();
  EXPECT_EQ(err.As<derror::Error>(), nullptr);  // server failure

  // A CNAME whose target fails to resolve is left out, and logged.
  log::Flush();
  ::testing::internal::CaptureStdout();
  Strings got = ask(*a, {Q("tobad.example.com.", dnsmessage::TypeA)});
  log::Flush();
  std::string logged = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(got, Strings{});
  EXPECT_NE(logged.find("flatten cname resource error\t{\"error\": \"unmarshal records error: "),
            std::string::npos)
      << logged;
}

TEST(RegistrableDomainTest, LabelsAreThoseOfTheEscapedText) {
  struct Case {
    std::string name;
    std::string want;  // empty: no registrable domain
  };
  const Case cases[] = {
      {"www.Example.COM.", "example.com"},
      {"a.b.example.co.uk.", "example.co.uk"},
      // "www.example" is one label under com.
      {"www\\.example.com.", "www\\.example.com"},
      {"x.www\\.example.com.", "www\\.example.com"},
      {"a\\.b.example.com.", "example.com"},
      {"a\\\\b.co.uk.", "a\\\\b.co.uk"},
      {"www.example\\.co.uk.", "example\\.co.uk"},
      // *.ck: any label under ck is a public suffix, one holding a dot too.
      {"x.a\\.b.ck.", "x.a\\.b.ck"},
      {"a\\.b.ck.", ""},
      {"\\..com.", "\\..com"},
      {"com\\.", ""},
      {"a..\\.com.", ""},
  };
  for (const Case& c : cases) {
    Result<std::string_view> got = RegistrableDomain(c.name);
    if (c.want.empty()) {
      EXPECT_FALSE(got.ok()) << c.name << " gave " << *got;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

// The fast index must give libpsl's answer for every name: every rule of the
// list, names one to three labels under it, and the list's wildcard and
// exception rules with labels filled in.
TEST(RegistrableDomainTest, IndexAgreesWithLibpslOnTheWholeList) {
  const char* file = psl_builtin_filename();
  ASSERT_NE(file, nullptr);
  std::ifstream in(file);
  if (!SuffixIndexInUse()) GTEST_SKIP() << "no public suffix list file matching libpsl's";
  std::vector<std::string> names;
  std::string line;
  while (std::getline(in, line)) {
    std::string rule = line.substr(0, line.find_first_of(" \t\r"));
    if (rule.empty() || rule.starts_with("//")) continue;
    if (rule.front() == '!') rule.erase(0, 1);
    if (rule.starts_with("*.")) rule.replace(0, 1, "wild");
    for (std::string_view prefix : {"", "a.", "www.a.", "x.y.z.", "_sip._udp.b."}) {
      names.push_back(std::string(prefix) + rule);
    }
  }
  names.insert(names.end(), {"com", "s1.com", "unknown-tld", "a.unknown-tld", "b.a.unknown-tld"});
  ASSERT_GT(names.size(), 40000u);
  size_t differ = 0;
  for (const std::string& name : names) {
    std::string lowered;
    for (char c : name) lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const char* want = psl_registrable_domain(psl_builtin(), lowered.c_str());
    Result<std::string_view> got = RegistrableDomain(name + ".");
    const std::string gotText = got.ok() ? std::string(*got) : "(none)";
    const std::string wantText = want != nullptr ? want : "(none)";
    if (gotText != wantText && ++differ <= 10) {
      ADD_FAILURE() << name << ": index " << gotText << ", libpsl " << wantText;
    }
  }
  EXPECT_EQ(differ, 0u);
}

// A cache whose reads fail, for the error path of Get.
class failingCache : public cache::Reader {
 public:
  Error Get(std::string_view, cache::Value*, bool*) override { return err; }
  Error err = Error::New("shard unavailable");
};

TEST(AnswerCacheTest, ErrorIsReturnedUnchanged) {
  auto c = std::make_shared<failingCache>();
  auto a = New(WithCache(c));
  dnsmessage::Message m;
  m.Questions = {Q("www.example.com.", dnsmessage::TypeA)};
  EXPECT_EQ(a->Handle(m), c->err);
}

TEST_F(AnswerTest, Interceptors) {
  Error err;

  // The SOA interceptor answers first, even for a disabled site, and ends the
  // message: the second question is not handled.
  auto withSOA = pipeline("hostmaster.");
  EXPECT_EQ(ask(*withSOA, {Q("shop.disabled.org.", dnsmessage::TypeSOA),
                           Q("www.example.com.", dnsmessage::TypeA)}),
            Strings{"shop.disabled.org. SOA shop.disabled.org. hostmaster.shop.disabled.org."});

  auto a = pipeline();
  // Refused at the second question; the first question's answer stays and
  // the third is not handled.
  Strings got =
      ask(*a,
          {Q("www.example.com.", dnsmessage::TypeA), Q("x.y.disabled.org.", dnsmessage::TypeA),
           Q("www.example.com.", dnsmessage::TypeA)},
          &err);
  EXPECT_EQ(got, Strings{"www.example.com. A 192.0.2.1"});
  ASSERT_NE(err.As<derror::Error>(), nullptr);
  EXPECT_EQ(err.As<derror::Error>()->Code(), dnsmessage::RCodeRefused);
  EXPECT_EQ(err.As<derror::Error>()->Unwrap().text(), ":disabled.org is disabled");

  // The mixed-case name of a disabled site under co.uk is refused too.
  ask(*a, {Q("Www.Off.CO.UK.", dnsmessage::TypeA)}, &err);
  ASSERT_NE(err.As<derror::Error>(), nullptr);
  EXPECT_EQ(err.As<derror::Error>()->Unwrap().text(), ":off.co.uk is disabled");

  // Labels holding a dot are told apart from the labels they spell: under
  // disabled.org is refused, the single label "www.disabled" under org is not.
  ask(*a, {Q("x\\.y.disabled.org.", dnsmessage::TypeA)}, &err);
  ASSERT_NE(err.As<derror::Error>(), nullptr);
  EXPECT_EQ(err.As<derror::Error>()->Unwrap().text(), ":disabled.org is disabled");
  EXPECT_EQ(ask(*a, {Q("www\\.disabled.org.", dnsmessage::TypeA)}), Strings{});

  // Names without a registrable domain fail the message (server failure).
  for (const char* name : {"com.", "co.uk.", ".", "localhost.", "COM."}) {
    EXPECT_EQ(ask(*a, {Q(name, dnsmessage::TypeA)}, &err), Strings{}) << name;
    EXPECT_FALSE(err.ok()) << name;
    EXPECT_EQ(err.As<derror::Error>(), nullptr) << name;
  }

  // Without Record.SOA an SOA question is resolved from the cache.
  EXPECT_EQ(ask(*a, {Q("example.com.", dnsmessage::TypeSOA)}),
            Strings{"example.com. SOA ns1.example.com. admin.example.com."});
}

}  // namespace
}  // namespace vantor::answer
