#include "app/server/answer/answer.h"

#include <gtest/gtest.h>

#include "app/server/answer/answertest.h"
#include "app/server/answer/interceptor/interceptor.h"
#include "app/server/answer/loadbalance/loadbalance.h"
#include "app/server/cache/mapcache/mapcache.h"
#include "library/derror/derror.h"

namespace vantor::answer {
namespace {

using answertest::Put;
using answertest::Q;
using answertest::Rec;
using answertest::Show;
using Strings = std::vector<std::string>;

// A cache holding a few sites the way the loader stores them, and the
// pipeline as the node assembles it.
class AnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache::Cache& c = *cache_;
    Put(c, "www", "example.com", "A", {{"192.0.2.1"}});
    Put(c, "both", "example.com", "CNAME", {{"target.example.com"}});
    Put(c, "both", "example.com", "A", {{"192.0.2.99"}});
    Put(c, "target", "example.com", "A", {{"192.0.2.10", 60}});
    Put(c, "*", "example.com", "A", {{"192.0.2.50"}});
    Put(c, "*.sub", "example.com", "A", {{"192.0.2.77"}});  // below the registrable domain
    Put(c, "out", "example.com", "CNAME", {{"elsewhere.example.info."}});
    Put(c, "empty", "example.com", "A", {});
    Put(c, "broken", "example.com", "A", {{"bad"}, {"192.0.2.300"}});
    Put(c, "ptr", "example.com", "PTR", {{"host.example.com."}});
    Put(c, "loop1", "example.com", "CNAME", {{"loop2.example.com"}});
    Put(c, "loop2", "example.com", "CNAME", {{"LOOP1.example.com."}});
    Put(c, "fan", "example.com", "CNAME", {{"fan.example.com"}, {"fan.example.com"}, {"fan.example.com"}});
    Put(c, "shop", "example.com", "CNAME", {{"cdn.example.net."}});
    Put(c, "cdn", "example.net", "A", {{"198.51.100.10"}, {"198.51.100.11"}});
    Put(c, "*", "example.net", "A", {{"198.51.100.5"}});
    Put(c, "*", "example.net", "CNAME", {{"target.example.com"}});
    Put(c, "*", "example.org", "CNAME", {{"target.example.com"}});
    Put(c, "*", "example.co.uk", "A", {{"198.51.100.1"}});
    Put(c, "www", "example.com.cn", "A", {{"203.0.113.1"}});
    Put(c, "*", "example.com.cn", "A", {{"203.0.113.2"}});
  }

  std::shared_ptr<Answer> pipeline(std::string soa = "") {
    config::Config conf;
    conf.Record.SOA = std::move(soa);
    return New(WithCache(cache_), WithLoadBalance(loadbalance::New(cache_)),
               WithInterceptor(interceptor::Interceptors(conf, cache_)));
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

  std::shared_ptr<cache::mapcache::MapCache> cache_ = cache::mapcache::New();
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
  EXPECT_EQ(m.Answers[0].Header.TTL, 60u);                        // the target's TTL

  // A TXT value of 300 bytes is one record of two strings.
  const std::string long300(300, 'x');
  Put(*cache_, "txt", "example.com", "TXT", {{long300}});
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

TEST_F(AnswerTest, RoundRobinRotatesAndWritesCountersBack) {
  auto a = pipeline();
  const std::string key =
      Put(*cache_, "rr", "example.com", "A", {{"192.0.2.21"}, {"192.0.2.22"}, {"192.0.2.23"}});
  const Strings want[] = {{"rr.example.com. A 192.0.2.23"},
                          {"rr.example.com. A 192.0.2.22"},
                          {"rr.example.com. A 192.0.2.21"}};
  for (const Strings& w : want) EXPECT_EQ(ask(*a, {Q("rr.example.com.", dnsmessage::TypeA)}), w);
  pb::Records stored = answertest::Read(*cache_, key);
  ASSERT_EQ(stored.items_size(), 3);
  for (const auto& item : stored.items()) EXPECT_EQ(item.cnt_weight(), 1);
  EXPECT_EQ(ask(*a, {Q("RR.example.com.", dnsmessage::TypeA)}), Strings{"RR.example.com. A 192.0.2.23"});
  EXPECT_EQ(answertest::Read(*cache_, key).items(2).cnt_weight(), 2);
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
  Put(*cache_, "tobad", "example.com", "CNAME", {{"garbage.example.com."}});
  testing::internal::CaptureStdout();
  Strings got = ask(*a, {Q("tobad.example.com.", dnsmessage::TypeA)});
  std::string logged = testing::internal::GetCapturedStdout();
  EXPECT_EQ(got, Strings{});
  EXPECT_NE(logged.find("flatten cname resource error\t{\"error\": \"unmarshal records error: "),
            std::string::npos)
      << logged;
}

// A cache whose reads fail, for the error path of Get.
class failingCache : public cache::Cache {
 public:
  Error Del(std::string_view) override { return Error(); }
  Error Get(std::string_view, cache::Value*, bool*) override { return err; }
  Error MSet(cache::types::RecordKV) override { return Error(); }
  Error Set(std::string_view, cache::Value) override { return Error(); }
  Error err = Error::New("shard unavailable");
};

TEST_F(AnswerTest, CacheErrorIsReturnedUnchanged) {
  auto c = std::make_shared<failingCache>();
  auto a = New(WithCache(c));
  dnsmessage::Message m;
  m.Questions = {Q("www.example.com.", dnsmessage::TypeA)};
  EXPECT_EQ(a->Handle(m), c->err);
}

TEST_F(AnswerTest, Interceptors) {
  (void)cache_->Set(util::SiteKey("example.org"), cache::MakeValue(""));
  (void)cache_->Set(util::SiteKey("example.co.uk"), cache::MakeValue(""));
  Error err;

  // The SOA interceptor answers first, even for a disabled site, and ends the
  // message: the second question is not handled.
  auto withSOA = pipeline("hostmaster.");
  EXPECT_EQ(ask(*withSOA, {Q("shop.example.org.", dnsmessage::TypeSOA), Q("www.example.com.", dnsmessage::TypeA)}),
            Strings{"shop.example.org. SOA shop.example.org. hostmaster.shop.example.org."});

  auto a = pipeline();
  // Refused at the second question; the first question's answer stays and
  // the third is not handled.
  Strings got = ask(*a,
                    {Q("www.example.com.", dnsmessage::TypeA), Q("x.y.example.org.", dnsmessage::TypeA),
                     Q("www.example.com.", dnsmessage::TypeA)},
                    &err);
  EXPECT_EQ(got, Strings{"www.example.com. A 192.0.2.1"});
  ASSERT_NE(err.As<derror::Error>(), nullptr);
  EXPECT_EQ(err.As<derror::Error>()->Code(), dnsmessage::RCodeRefused);
  EXPECT_EQ(err.As<derror::Error>()->Unwrap().text(), ":example.org is disabled");

  // The mixed-case name of a disabled site under co.uk is refused too.
  ask(*a, {Q("Www.Example.CO.UK.", dnsmessage::TypeA)}, &err);
  ASSERT_NE(err.As<derror::Error>(), nullptr);
  EXPECT_EQ(err.As<derror::Error>()->Unwrap().text(), ":example.co.uk is disabled");

  // Names without a registrable domain fail the message (server failure).
  for (const char* name : {"com.", "co.uk.", ".", "localhost.", "COM."}) {
    EXPECT_EQ(ask(*a, {Q(name, dnsmessage::TypeA)}, &err), Strings{}) << name;
    EXPECT_FALSE(err.ok()) << name;
    EXPECT_EQ(err.As<derror::Error>(), nullptr) << name;
  }

  // Without Record.SOA an SOA question is resolved from the cache.
  Put(*cache_, "@", "example.com", "SOA", {{"ns1.example.com.,admin.example.com."}});
  EXPECT_EQ(ask(*a, {Q("example.com.", dnsmessage::TypeSOA)}),
            Strings{"example.com. SOA ns1.example.com. admin.example.com."});
}

}  // namespace
}  // namespace vantor::answer
