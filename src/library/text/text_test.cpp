#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "library/text/ascii.h"
#include "library/text/duration.h"
#include "library/text/integer.h"
#include "library/text/utf8.h"

namespace vantor::text {
namespace {

TEST(ASCIITest, OnlyLettersFold) {
  EXPECT_EQ(ToLowerASCII("Www.EXAMPLE.com-09_@[`{\xC3\x89"), "www.example.com-09_@[`{\xC3\x89");
  std::string s = "KeepTHIS";
  LowerASCIIInPlace(s, 4);
  EXPECT_EQ(s, "Keepthis");
  EXPECT_TRUE(EqualFoldASCII("DBType", "dbtype"));
  EXPECT_FALSE(EqualFoldASCII("DBType", "dbtyp"));
  EXPECT_FALSE(EqualFoldASCII("@", "`"));  // 0x40 and 0x60 differ by the case bit only
  EXPECT_TRUE(HasPrefixFoldASCII("HTTPS://host", "https://"));
  EXPECT_FALSE(HasPrefixFoldASCII("http:", "https://"));
}

TEST(UTF8Test, DecodesWellFormedSequencesOnly) {
  struct Case {
    const char* name;
    std::string in;
    size_t width;
    uint32_t rune;
  };
  const std::vector<Case> cases = {
      {"ascii", "A", 1, 'A'},
      {"two bytes", "\xC3\xA9x", 2, 0xE9},
      {"three bytes", "\xE2\x82\xAC", 3, 0x20AC},
      {"four bytes", "\xF0\x9F\x98\x80", 4, 0x1F600},
      {"highest code point", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"empty", "", 0, 0},
      {"lone continuation", "\x80", 0, 0},
      {"overlong two bytes", "\xC0\xAF", 0, 0},
      {"overlong three bytes", "\xE0\x80\xAF", 0, 0},
      {"overlong four bytes", "\xF0\x80\x80\xAF", 0, 0},
      {"surrogate", "\xED\xA0\x80", 0, 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"F5 lead byte", "\xF5\x80\x80\x80", 0, 0},
      {"truncated", "\xE2\x82", 0, 0},
      {"bad continuation", "\xE2\x28\xA1", 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t r = 0;
    EXPECT_EQ(DecodeRune(c.in, &r), c.width) << c.name;
    EXPECT_EQ(r, c.rune) << c.name;
    if (!c.in.empty()) {
      EXPECT_EQ(ValidUTF8(c.in), c.width != 0) << c.name;
    }
    if (c.width > 0) {
      std::string back;
      AppendRune(back, c.rune);
      EXPECT_EQ(back, c.in.substr(0, c.width)) << c.name;
    }
  }
  EXPECT_TRUE(ValidUTF8("plain \xC3\xA9\xE2\x82\xAC end"));
  EXPECT_FALSE(ValidUTF8("ends cut \xC3"));
}

TEST(DurationTest, LikeGoPrintsIt) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {850us, "850µs"},
      {1500ns, "1.5µs"},
      {1500us, "1.5ms"},
      {1ms + 1ns, "1.000001ms"},
      {100ms, "100ms"},
      {2250ms, "2.25s"},
      {10s, "10s"},
      {90s, "1m30s"},
      {2h + 5500ms, "2h0m5.5s"},
      {-1500us, "-1.5ms"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(DurationTest, WholeSeconds) {
  struct Case {
    int64_t seconds;
    const char* want;
  } cases[] = {{0, "0s"},     {30, "30s"},        {60, "1m0s"},
               {90, "1m30s"}, {3600, "1h0m0s"},   {3661, "1h1m1s"},
               {-5, "-5s"},   {86400, "24h0m0s"}, {INT64_MIN, "-2562047788015215h30m8s"}};
  for (const Case& c : cases) EXPECT_EQ(FormatSeconds(c.seconds), c.want) << c.seconds;
}

TEST(IntegerTest, Literals) {
  constexpr IntSyntax kDecimal{};
  constexpr IntSyntax kPrefixed{.basePrefix = true};
  constexpr IntSyntax kFull{.basePrefix = true, .underscores = true};
  using S = ParseIntStatus;
  struct Case {
    const char* text;
    IntSyntax syntax;
    S status;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"42", kDecimal, S::kOK, 42},
      {"+42", kDecimal, S::kOK, 42},
      {"-9223372036854775808", kDecimal, S::kOK, INT64_MIN},
      {"9223372036854775807", kDecimal, S::kOK, INT64_MAX},
      {"9223372036854775808", kDecimal, S::kRange, 0},
      {"99999999999999999999x", kDecimal, S::kRange, 0},  // overflow is seen first
      {"", kDecimal, S::kSyntax, 0},
      {"-", kDecimal, S::kSyntax, 0},
      {" 1", kDecimal, S::kSyntax, 0},
      {"0x10", kDecimal, S::kSyntax, 0},
      {"1_000", kDecimal, S::kSyntax, 0},
      {"010", kDecimal, S::kOK, 10},
      {"0x10", kPrefixed, S::kOK, 16},
      {"0XfF", kPrefixed, S::kOK, 255},
      {"0o17", kPrefixed, S::kOK, 15},
      {"017", kPrefixed, S::kOK, 15},
      {"0b101", kPrefixed, S::kOK, 5},
      {"-0x10", kPrefixed, S::kOK, -16},
      {"0", kPrefixed, S::kOK, 0},
      {"0x", kPrefixed, S::kSyntax, 0},
      {"08", kPrefixed, S::kSyntax, 0},
      {"0b2", kPrefixed, S::kSyntax, 0},
      {"1_000", kPrefixed, S::kSyntax, 0},
      {"1_000", kFull, S::kOK, 1000},
      {"0x_ff", kFull, S::kOK, 255},
      {"1__0", kFull, S::kSyntax, 0},
      {"_1", kFull, S::kSyntax, 0},
      {"1_", kFull, S::kSyntax, 0},
  };
  for (const Case& c : cases) {
    int64_t got = 0;
    EXPECT_EQ(ParseInt64(c.text, c.syntax, &got), c.status) << c.text;
    EXPECT_EQ(got, c.want) << c.text;
  }
}

}  // namespace
}  // namespace vantor::text
