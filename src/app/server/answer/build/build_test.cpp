/*
 * Runs Resource with the real builders and checks how each kind of input ends: a type without a
 * builder fails the call, a usable value becomes a record, and a bad value is left out with a
 * warning. Warnings are read from captured standard output, so a capture has to start before the
 * call and end before its text is checked. The last test also packs the built records into a
 * message.
 */
#include "app/server/answer/build/build.h"

#include <gtest/gtest.h>

#include "library/derror/derror.h"
#include "library/log/log.h"

namespace vantor::answer::build {
namespace {

// `name` must be one that NewName accepts, because the result is dereferenced without a check.
dnsmessage::Question question(std::string_view name, dnsmessage::Type t,
                              dnsmessage::Class c = dnsmessage::ClassINET) {
  return dnsmessage::Question{*dnsmessage::NewName(name), t, c};
}

// Gives all items the same TTL; a test that needs different ones changes them afterwards. The
// balance type plays no part in building, but it shows up in the record text that the warning test
// compares.
pb::Records records(std::initializer_list<std::string> values, uint32_t ttl = 300) {
  pb::Records set;
  for (const auto& v : values) {
    auto* item = set.add_items();
    item->set_value(v);
    item->set_ttl(ttl);
    item->set_balance_type(2);
  }
  return set;
}

TEST(BuildTest, TypeWithoutBuilderIsNotImplemented) {
  pb::Records set = records({"host.example.com."});
  Result<std::vector<dnsmessage::Resource>> got =
      Resource(&set, question("1.2.0.192.in-addr.arpa.", dnsmessage::TypePTR));
  ASSERT_FALSE(got.ok());
  const auto* d = got.error().As<derror::Error>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Code(), dnsmessage::RCodeNotImplemented);
  // The response code sits on the outer error and the message on the wrapped cause, hence the
  // Unwrap.
  EXPECT_EQ(d->Unwrap().text(), "not support type: 12");
}

TEST(BuildTest, HeaderFromQuestionAndItem) {
  // Owner name in the query's letter case, the question's class (CH here) and
  // each item's TTL; items keep their order.
  pb::Records set = records({"192.0.2.1", "192.0.2.2"}, 600);
  set.mutable_items(1)->set_ttl(60);
  Result<std::vector<dnsmessage::Resource>> got =
      Resource(&set, question("WWW.Example.COM.", dnsmessage::TypeA, dnsmessage::ClassCHAOS));
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 2u);
  for (const auto& r : *got) {
    EXPECT_EQ(r.Header.Name.String(), "WWW.Example.COM.");
    EXPECT_EQ(r.Header.Type, dnsmessage::TypeA);
    EXPECT_EQ(r.Header.Class, dnsmessage::ClassCHAOS);
  }
  EXPECT_EQ((*got)[0].Header.TTL, 600u);
  EXPECT_EQ((*got)[1].Header.TTL, 60u);
  EXPECT_EQ(std::get<dnsmessage::AResource>((*got)[1].Body).A[3], 2);

  Result<std::vector<dnsmessage::Resource>> none =
      Resource(nullptr, question("a.example.com.", dnsmessage::TypeA));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(BuildTest, ItemThatDoesNotBuildIsSkippedWithWarning) {
  // 300 is above 255, so the second value is an address of neither family and its error ends after
  // the value, with no "not an IPv4 address" cause.
  pb::Records set = records({"192.0.2.1", "192.0.2.300"});
  std::vector<dnsmessage::Resource> out;
  testing::internal::CaptureStdout();
  Error err = Resource(&set, question("a.example.com.", dnsmessage::TypeA), out);
  const std::string logged = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err.ok());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<dnsmessage::AResource>(out[0].Body).A[3], 1);
  EXPECT_NE(logged.find("WARN"), std::string::npos) << logged;
  EXPECT_NE(logged.find("\tbuild body failed\t{\"error\": \"invalid ip: 192.0.2.300\", "
                        "\"record\": \"value: \\\"192.0.2.300\\\" ttl: 300 balance_type: 2\", "
                        "\"type\": \"TypeA\"}"),
            std::string::npos)
      << logged;

  // Every item failing gives an empty list and no error.
  pb::Records bad = records({"x", "2001:db8::zz"});
  // Resource appends, so the record left from the first call has to go before the list can be
  // expected empty.
  out.clear();
  testing::internal::CaptureStdout();
  err = Resource(&bad, question("a.example.com.", dnsmessage::TypeAAAA), out);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(err.ok());
  EXPECT_TRUE(out.empty());
}

TEST(BuildTest, WhatIsBuiltPacksAndWhatCannotBeIsSkipped) {
  // Values that once gave wrong bytes (CAA flags cut to 8 bits, an A record
  // of 0.0.0.0) or a reply that failed to pack as a whole (names without
  // their final dot): each record is either answered correctly or skipped
  // with "build body failed", and the answer always packs.
  struct Case {
    dnsmessage::Type type;
    std::vector<std::string> values;
    size_t want;  // records built
  };
  // For CAA, flags 256 is out of range and the third tag is one byte too long, so 1 of 3 builds.
  // For A, both values with colons are IPv6 text, the mapped one included. Both SRV targets build,
  // with or without the final dot.
  const Case cases[] = {
      {dnsmessage::TypeCAA,
       {"0 issue ca.example.net", "256 issue ca", "0 " + std::string(256, 't') + " x"},
       1},
      {dnsmessage::TypeA, {"192.0.2.1", "2001:db8::1", "::ffff:192.0.2.7"}, 1},
      {dnsmessage::TypeAAAA, {"2001:db8::1", "192.0.2.1"}, 1},
      {dnsmessage::TypeSRV, {"10 60 5060 sip.example.com", "10 60 5061 sip.example.com."}, 2},
      {dnsmessage::TypeSOA, {"ns1.example.com,hostmaster.example.com"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(dnsmessage::String(c.type));
    pb::Records set;
    for (const auto& v : c.values) set.add_items()->set_value(v);
    dnsmessage::Message m;
    m.Questions.push_back(question("a.example.com.", c.type));
    testing::internal::CaptureStdout();
    Error err = Resource(&set, m.Questions[0], m.Answers);
    const std::string logged = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(m.Answers.size(), c.want);
    size_t warned = 0;
    // Stepping one past each match keeps the search from finding the same warning again.
    for (size_t at = 0; (at = logged.find("\tbuild body failed\t", at)) != std::string::npos;
         ++at) {
      ++warned;
    }
    // Each skipped value must log exactly once: the CAA case has 3 values and 1 record, so 2
    // warnings.
    EXPECT_EQ(warned, c.values.size() - c.want) << logged;
    auto packed = m.Pack();
    ASSERT_TRUE(packed.ok()) << packed.error().text();
  }
}

}  // namespace
}  // namespace vantor::answer::build
