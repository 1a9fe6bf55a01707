#include "app/server/util/util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <wctype.h>

#include <random>
#include <string>
#include <vector>

namespace vantor::util {
namespace {

TEST(UtilTest, RecordKey) {
  struct Case {
    const char *name, *domain, *type, *want;
  } cases[] = {
      {"www", "Example.com", "A", "www.example.com.typea"},
      {"@", "example.com", "MX", "example.com.typemx"},
      {"@", "EXAMPLE.com", "a", "example.com.typea"},
      {"*", "example.com", "CNAME", "*.example.com.typecname"},
      {"www", "example.com.", "A", "www.example.com..typea"},  // trailing dot stays
      {"", "example.com", "A", ".example.com.typea"},          // empty name, leading dot
      {"@@", "example.com", "Aaaa", "@@.example.com.typeaaaa"},
      {"WWW", "BÜCHER.de", "TXT", "www.bücher.de.typetxt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RecordKey(c.name, c.domain, c.type), c.want) << c.name << " " << c.domain;
  }
}

TEST(UtilTest, SiteKey) {
  struct Case {
    const char *domain, *want;
  } cases[] = {
      {"Example.com", "site:example.com."},
      {"example.com.", "site:example.com."},
      {"", "site:."},
      {".", "site:."},
      {"BÜCHER.de", "site:bücher.de."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SiteKey(c.domain), c.want) << c.domain;
    std::string out = "x";  // appends, never replaces
    AppendSiteKey(out, c.domain);
    EXPECT_EQ(out, std::string("x") + c.want) << c.domain;
    // A domain folded beforehand, as the disabled-site check has it, gives
    // the same key without folding again.
    std::string lowered;
    AppendLower(lowered, c.domain);
    std::string fromLowered = "x";
    AppendSiteKey(fromLowered, lowered, DomainCase::kLowered);
    EXPECT_EQ(fromLowered, out) << c.domain;
  }
}

std::string Lower(std::string_view s) {
  std::string out = "x";  // appends, never replaces
  AppendLower(out, s);
  return out.substr(1);
}

TEST(UtilTest, AppendLowerUTF8) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"AbC-09_Z.", "abc-09_z."},
      {"\xC3\x80"
       "B",
       "\xC3\xA0"
       "b"},                                                     // À -> à
      {"\xC4\xB0", "i"},                                         // İ -> i (shrinks)
      {"\xE2\x84\xAA", "k"},                                     // Kelvin sign -> k
      {"\xC8\xBA", "\xE2\xB1\xA5"},                              // Ⱥ -> ⱥ (grows)
      {"\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80"},  // МИР -> мир
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                  // Deseret, 4 bytes
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                          // valid U+FFFD kept
      {"a\xFF"
       "B",
       "a\xEF\xBF\xBD"
       "b"},                                                     // invalid byte
      {"\xC3", "\xEF\xBF\xBD"},                                  // truncated sequence
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong, byte by byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(Lower(c.in), c.want) << c.in;
}

// The built-in table must agree with the C library's full Unicode mapping for
// every code point, so both key sides fold the same on any script.
TEST(UtilTest, AppendLowerMatchesLibcForEveryCodePoint) {
  locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (loc == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  const auto utf8 = [](uint32_t r) {
    std::string s;
    if (r < 0x80) {
      s += static_cast<char>(r);
    } else if (r < 0x800) {
      s += {static_cast<char>(0xC0 | r >> 6), static_cast<char>(0x80 | (r & 0x3F))};
    } else if (r < 0x10000) {
      s += {static_cast<char>(0xE0 | r >> 12), static_cast<char>(0x80 | (r >> 6 & 0x3F)),
            static_cast<char>(0x80 | (r & 0x3F))};
    } else {
      s += {static_cast<char>(0xF0 | r >> 18), static_cast<char>(0x80 | (r >> 12 & 0x3F)),
            static_cast<char>(0x80 | (r >> 6 & 0x3F)), static_cast<char>(0x80 | (r & 0x3F))};
    }
    return s;
  };
  int mismatches = 0;
  for (uint32_t r = 0; r < 0x110000 && mismatches < 5; ++r) {
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    uint32_t lower = static_cast<uint32_t>(towlower_l(static_cast<wint_t>(r), loc));
    if (Lower(utf8(r)) != utf8(lower)) {
      ADD_FAILURE() << std::hex << "U+" << r;
      ++mismatches;
    }
  }
  freelocale(loc);
}

// Dotted-decimal text is read by the rules of glibc's inet_pton: every short
// text of digits and dots, and a few others, is accepted exactly when
// inet_pton accepts it, as the same address.
TEST(UtilTest, ParseIPv4AsInetPtonReadsIt) {
  std::vector<std::string> texts = {"0.0.0.0",   "255.255.255.255", "1.2.3.4.", ".1.2.3",
                                    "1..2.3",    "00.1.2.3",        "1.2.3.4 ", "1.2.3.+4",
                                    "1.2.3.4.5", "999.1.1.1",       "1.2.3.0x1"};
  std::mt19937 rng(16);
  const std::string alphabet = "0125.9";
  for (int i = 0; i < 20000; ++i) {
    std::string t(1 + rng() % 15, ' ');
    for (char& c : t) c = alphabet[rng() % alphabet.size()];
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    std::array<uint8_t, 4> want{};
    const bool ok = inet_pton(AF_INET, t.c_str(), want.data()) == 1;
    std::array<uint8_t, 4> got{};
    ASSERT_EQ(ParseIPv4(t, &got), ok) << t;
    if (ok) {
      ASSERT_EQ(got, want) << t;
    }
  }
}

TEST(UtilTest, DNSName) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"mail.example.com", "mail.example.com."},
      {"mail.example.com.", "mail.example.com."},
      {"", "."},
      {std::string(254, 'a'), std::string(254, 'a') + "."},  // 255 bytes with the dot
      {std::string(254, 'a') + ".", std::string(254, 'a') + "."},
  };
  for (const Case& c : cases) {
    auto n = DNSName(c.in);
    ASSERT_TRUE(n.ok()) << c.in << ": " << n.error().text();
    EXPECT_EQ(n->String(), c.want);
  }

  const std::string tooLong(255, 'a');  // 256 bytes once the dot is added
  auto n = DNSName(tooLong);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text(),
            "invalid name: " + tooLong + ".: insufficient data for calculated length type");
  EXPECT_FALSE(n.error().Unwrap().ok()) << "the codec error stays attached";

  const std::string tooLongDotted(256, '.');
  n = DNSName(tooLongDotted);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text(),
            "invalid name: " + tooLongDotted + ": insufficient data for calculated length type");
}

TEST(UtilTest, RowToRecordInfo) {
  model::DNSRecordOrigin origin;
  origin.Content = "mail.example.com";
  origin.TTL = -2;
  origin.Priority = 10;
  origin.IsProxy = 2;
  pb::RecordInfo o = OriginToRecordInfo(origin);
  EXPECT_EQ(o.value(), "mail.example.com");
  EXPECT_EQ(o.ttl(), 4294967294u);
  EXPECT_EQ(o.priority(), 10u);
  EXPECT_EQ(o.balance_type(), 2u);
  EXPECT_EQ(o.line(), "default");
  EXPECT_EQ(o.weight(), 0);
  EXPECT_EQ(o.cnt_weight(), 0);

  model::DNSRecordLink link;
  link.Content = "192.0.2.1";
  link.TTL = -1;
  pb::RecordInfo l = LinkToRecordInfo(link);
  EXPECT_EQ(l.ttl(), 4294967295u);
  EXPECT_EQ(l.priority(), 1u);
  link.TTL = 600;
  pb::Records set;
  *set.add_items() = LinkToRecordInfo(link);
  EXPECT_EQ(set.SerializeAsString().size(), 29u);  // the 27-byte example plus priority 1
}

TEST(UtilTest, HasEmptyStr) {
  EXPECT_FALSE(HasEmptyStr(std::vector<std::string_view>{}));
  EXPECT_FALSE(HasEmptyStr(std::vector<std::string_view>{"a", "b"}));
  EXPECT_TRUE(HasEmptyStr(std::vector<std::string_view>{"a", "", "b"}));
  std::string_view views[] = {"x", ""};
  EXPECT_TRUE(HasEmptyStr(views));
}

}  // namespace
}  // namespace vantor::util
