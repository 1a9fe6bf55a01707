/*
 * Pins down the exact output and error text of the id conversions. One test formats a few ids and
 * then runs a table of JSON inputs through the parser; the other feeds database values of several
 * kinds to Scan. Both compare whole messages, so a change in wording fails them as well as a
 * change in behaviour.
 */
#include "common/snowflake/snowflake.h"

#include <gtest/gtest.h>

namespace vantor::snowflake {
namespace {

TEST(SFID, JSONAndText) {
  EXPECT_EQ(SFID(42).MarshalJSON(), "\"42\"");
  EXPECT_EQ(SFID(-7).MarshalJSON(), "\"-7\"");
  EXPECT_EQ(SFID(INT64_MAX).String(), "9223372036854775807");

  struct Case {
    const char* in;
    bool ok;
    int64_t want;
    const char* err;
  };
  // The two long numbers sit at the edges of the range: -9223372036854775808 is the smallest id,
  // while the same digits without the sign are one above INT64_MAX and overflow.
  const Case cases[] = {
      {"\"42\"", true, 42, ""},
      {"42", true, 42, ""},
      {"\"-9223372036854775808\"", true, INT64_MIN, ""},
      {"+5", true, 5, ""},
      {"abc", false, 0, "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"\"\"", false, 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"4 2", false, 0, "strconv.ParseInt: parsing \"4 2\": invalid syntax"},
      {"9223372036854775808", false, 0,
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
  };
  for (const auto& c : cases) {
    auto got = SFID::UnmarshalJSON(c.in);
    // Stops the test on a mismatch, since the branches below read the value or the error according
    // to c.ok.
    ASSERT_EQ(got.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(got->Int64(), c.want) << c.in;
    } else {
      EXPECT_EQ(got.error().text(), c.err) << c.in;
    }
  }
}

TEST(SFID, ScanAcceptsOnlyIntegers) {
  using K = db::SQLValue::Kind;
  auto v = [](K kind, int64_t i, double f, std::string_view s) {
    db::SQLValue out;
    out.kind = kind;
    out.i = i;
    out.f = f;
    out.s = s;
    return out;
  };
  auto id = SFID::Scan(v(K::kInt, 1234567890123, 0, ""));
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->Int64(), 1234567890123);

  struct Case {
    db::SQLValue in;
    const char* err;
  };
  // Text "42" is refused although it looks like a number: the kind decides, not the content.
  const Case cases[] = {
      {v(K::kText, 0, 0, "abc"), "unable to assert \"abc\" of type string to int64"},
      {v(K::kText, 0, 0, "42"), "unable to assert \"42\" of type string to int64"},
      {v(K::kFloat, 0, 1.5, ""), "unable to assert 1.5 of type float64 to int64"},
      {v(K::kBytes, 0, 0, "ab"), "unable to assert []byte{0x61, 0x62} of type []uint8 to int64"},
      {v(K::kNull, 0, 0, ""), "unable to assert <nil> of type <nil> to int64"},
  };
  for (const auto& c : cases) {
    auto got = SFID::Scan(c.in);
    ASSERT_FALSE(got.ok()) << c.err;
    EXPECT_EQ(got.error().text(), c.err);
  }
}

}  // namespace
}  // namespace vantor::snowflake
