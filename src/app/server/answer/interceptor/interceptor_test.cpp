/*
 * Calls both interceptors directly, without the answer pipeline, on contexts that hold only a
 * question. Each outcome is read in two places: the returned result, and the abort flag left on
 * the context. The SOA cases run from a table, with answers compared as text. The disabled-site
 * case puts a marker in a map cache, and captures stdout to check the log line as well as the
 * error.
 */
#include "app/server/answer/interceptor/interceptor.h"

#include <gtest/gtest.h>

#include "app/server/answer/testing.h"
#include "app/server/cache/mapcache/mapcache.h"
#include "app/server/util/util.h"
#include "library/derror/derror.h"
#include "library/log/log.h"

namespace vantor::answer::interceptor {
namespace {

using testing::Q;
using Strings = std::vector<std::string>;

// Hands the error out through `err`. A failed call also gives an empty list, so a caller that must
// tell failure from no answer has to pass `err`.
Strings run(const SOAInterceptor& soa, Context& ctx, Error* err = nullptr) {
  Result<std::vector<dnsmessage::Resource>> got = soa.Intercept(&ctx);
  if (err != nullptr) *err = got.error();
  return got.ok() ? testing::Show(*got) : Strings{};
}

TEST(SOAInterceptorTest, BuildsFromConfig) {
  struct Case {
    std::string config;
    std::string name;
    dnsmessage::Type type;
    Strings want;
    bool abort;
  };
  const std::vector<Case> cases = {
      {"hostmaster.",
       "shop.example.com.",
       dnsmessage::TypeSOA,
       {"shop.example.com. SOA shop.example.com. hostmaster.shop.example.com."},
       true},
      {"admin",
       "example.com.",
       dnsmessage::TypeSOA,
       {"example.com. SOA example.com. adminexample.com."},
       true},
      {"", "example.com.", dnsmessage::TypeSOA, {}, false},           // off
      {"hostmaster.", "example.com.", dnsmessage::TypeA, {}, false},  // not an SOA question
      {"a,b.", "example.com.", dnsmessage::TypeSOA, {}, true},        // value does not build
  };
  for (const Case& c : cases) {
    SOAInterceptor soa(c.config);
    Context ctx;
    ctx.Question = Q(c.name, c.type);
    Error err;
    // Flushing before the capture starts and again before it ends keeps log lines on the proper
    // side of it.
    log::Flush();
    ::testing::internal::CaptureStdout();
    Strings got = run(soa, ctx, &err);
    log::Flush();
    ::testing::internal::GetCapturedStdout();
    // Holds for the "a,b." row too: its extra comma gives "example.com.,a,b.example.com.", which
    // yields no record and no error, so Intercept still reaches Abort.
    EXPECT_TRUE(err.ok()) << c.config;
    EXPECT_EQ(got, c.want) << c.config;
    EXPECT_EQ(ctx.Aborted(), c.abort) << c.config;
  }

  SOAInterceptor soa("hostmaster.");
  Context ctx;
  // The class must come from the question, hence one other than the default INET.
  ctx.Question = Q("Shop.Example.com.", dnsmessage::TypeSOA, dnsmessage::ClassCHAOS);
  Result<std::vector<dnsmessage::Resource>> got = soa.Intercept(&ctx);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Header.TTL, 0u);
  EXPECT_EQ((*got)[0].Header.Class, dnsmessage::ClassCHAOS);
  EXPECT_TRUE(soa.Intercept(nullptr).ok());
}

TEST(DisableSiteTest, RefusesDisabledSitesAndLogs) {
  auto c = cache::mapcache::New();
  (void)c->Set(util::SiteKey("Example.com"), cache::MakeValue(""));
  DisableSite ds(c);

  Context ctx;
  // Spelled unlike the marker's "Example.com": both must fold to example.com, while the log keeps
  // the question's own spelling.
  ctx.Question = Q("X.Y.EXAMPLE.com.", dnsmessage::TypeA);
  log::SetLevel(log::Level::Debug);
  log::Flush();
  ::testing::internal::CaptureStdout();
  Result<std::vector<dnsmessage::Resource>> got = ds.Intercept(&ctx);
  log::Flush();
  std::string logged = ::testing::internal::GetCapturedStdout();
  // Restored before the first ASSERT, which would leave the test early and keep Debug on for later
  // tests.
  log::SetLevel(log::Level::Info);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "RCodeRefused: :example.com is disabled");
  EXPECT_TRUE(ctx.Aborted());
  EXPECT_NE(
      logged.find(
          "\tsite is disabled\t{\"site\": \"example.com\", \"question\": \"X.Y.EXAMPLE.com.\"}"),
      std::string::npos)
      << logged;

  Context other;
  other.Question = Q("www.example.net.", dnsmessage::TypeA);
  // Without a marker the result is empty but successful and the context stays unaborted, so
  // handling can go on.
  got = ds.Intercept(&other);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
  EXPECT_FALSE(other.Aborted());
  EXPECT_TRUE(ds.Intercept(nullptr).ok());
}

}  // namespace
}  // namespace vantor::answer::interceptor
