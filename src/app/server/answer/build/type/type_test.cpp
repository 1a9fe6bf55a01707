/*
 * Runs the record builders and ParseUint16 on literal stored values and compares the decoded body
 * or the exact error text. The build helper wraps a value and a priority in a RecordInfo, calls
 * the chosen builder and hands back body and error together, so a case is mostly one table row.
 * Tests look at the error before the body, because a failed builder may leave a partial body or
 * none of the expected type. Error texts are compared literally, so rewording a message in the
 * builders breaks these tests.
 */
#include "app/server/answer/build/type/type.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantor::answer::build::type {
namespace {

using dnsmessage::ResourceBody;
using BuildFn = Error (*)(const pb::RecordInfo*, ResourceBody*);

// Outcome of one builder call. `body` is meaningful only when `err` is ok: BuildSOA, BuildSRV and
// BuildCAA assign it only at their end, so after a failure std::get for their type would throw.
struct Built {
  ResourceBody body;
  Error err;
};

// Runs `fn` on a temporary record that is destroyed on return, so the body has to own its bytes
// for the tests to read it afterwards. `priority` matters to BuildMX alone; the other builders
// read just the value.
Built build(BuildFn fn, std::string value, uint32_t priority = 0) {
  pb::RecordInfo v;
  v.set_value(std::move(value));
  v.set_priority(priority);
  Built b;
  b.err = fn(&v, &b.body);
  return b;
}

// Formats the four bytes in stored order, so a swapped byte order in the builder shows up as a
// different text.
std::string ip4(const ResourceBody& b) {
  const auto& a = std::get<dnsmessage::AResource>(b).A;
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

TEST(BuildTypeTest, Addresses) {
  // An A record is an IPv4 address and an AAAA record an IPv6 address, read
  // as inet_pton reads them; a value of the other family is not answered as
  // some address of this one.
  struct Case {
    std::string value;
    std::string wantA;  // empty: fails with wantErr
    std::string wantErr;
  };
  for (const Case& c : std::vector<Case>{
           {"192.0.2.1", "192.0.2.1", ""},
           {"2001:db8::1", "", "invalid ip: 2001:db8::1: not an IPv4 address"},
           {"::ffff:192.0.2.7", "", "invalid ip: ::ffff:192.0.2.7: not an IPv4 address"},
           {"192.0.2.300", "", "invalid ip: 192.0.2.300"},
           {"192.0.2.01", "", "invalid ip: 192.0.2.01"},
           {"192.0.2", "", "invalid ip: 192.0.2"},
           {"", "", "invalid ip: "},
       }) {
    Built b = build(BuildA, c.value);
    if (c.wantA.empty()) {
      EXPECT_EQ(b.err.text(), c.wantErr);
    } else {
      ASSERT_TRUE(b.err.ok()) << c.value << ": " << b.err.text();
      EXPECT_EQ(ip4(b.body), c.wantA) << c.value;
    }
  }

  Built six = build(BuildAAAA, "2001:db8::10");
  ASSERT_TRUE(six.err.ok()) << six.err.text();
  std::array<uint8_t, 16> want{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  EXPECT_EQ(std::get<dnsmessage::AAAAResource>(six.body).AAAA, want);
  // A mapped address keeps all 16 bytes in an AAAA body: ten zeros, ff ff, then 192 0 2 1.
  Built mapped = build(BuildAAAA, "::ffff:192.0.2.1");
  ASSERT_TRUE(mapped.err.ok()) << mapped.err.text();
  want = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
  EXPECT_EQ(std::get<dnsmessage::AAAAResource>(mapped.body).AAAA, want);
  EXPECT_EQ(build(BuildAAAA, "192.0.2.1").err.text(), "invalid ip: 192.0.2.1: not an IPv6 address");
  EXPECT_EQ(build(BuildAAAA, "2001:db8::zz").err.text(), "invalid ip: 2001:db8::zz");
  EXPECT_EQ(build(BuildAAAA, "fe80::1%eth0").err.text(), "invalid ip: fe80::1%eth0");

  // An absent record reads as an empty value.
  ResourceBody body;
  EXPECT_EQ(BuildA(nullptr, &body).text(), "invalid ip: ");
}

TEST(BuildTypeTest, Names) {
  Built cname = build(BuildCNAME, "target.example.com");
  ASSERT_TRUE(cname.err.ok());
  EXPECT_EQ(std::get<dnsmessage::CNAMEResource>(cname.body).CNAME.String(), "target.example.com.");
  Built root = build(BuildCNAME, "");
  ASSERT_TRUE(root.err.ok());
  EXPECT_EQ(std::get<dnsmessage::CNAMEResource>(root.body).CNAME.String(), ".");
  Built ns = build(BuildNS, "ns1.example.net.");
  ASSERT_TRUE(ns.err.ok());
  EXPECT_EQ(std::get<dnsmessage::NSResource>(ns.body).NS.String(), "ns1.example.net.");

  // The preference is the low 16 bits of the priority: 65546 & 0xffff = 10.
  Built mx = build(BuildMX, "mail.example.com", 65536 + 10);
  ASSERT_TRUE(mx.err.ok());
  EXPECT_EQ(std::get<dnsmessage::MXResource>(mx.body).Pref, 10);
  EXPECT_EQ(std::get<dnsmessage::MXResource>(mx.body).MX.String(), "mail.example.com.");

  const std::string tooLong(255, 'a');  // 256 bytes once the final dot is added
  Built bad = build(BuildNS, tooLong);
  // The message shows the name with its added dot, because CNAME, NS and MX pass on the whole
  // error of util::DNSName. SOA and SRV unwrap it and put their own context in front.
  EXPECT_EQ(bad.err.text(),
            "invalid name: " + tooLong + ".: insufficient data for calculated length type");
}

TEST(BuildTypeTest, TXTSplitsLongValuesInto255ByteStrings) {
  struct Case {
    size_t size;
    std::vector<size_t> want;
  };
  // Sizes around the limit: 0 still gives one string, of length 0; 255 fits in one; 300 becomes
  // 255 + 45 and 600 becomes 255 + 255 + 90.
  for (const Case& c :
       std::vector<Case>{{0, {0}}, {255, {255}}, {300, {255, 45}}, {600, {255, 255, 90}}}) {
    std::string value;
    // The 26-letter cycle does not divide 255, so the second string starts at 'v' (255 % 26 = 21)
    // and a lost or reordered piece changes the joined text.
    for (size_t i = 0; i < c.size; ++i) value += static_cast<char>('a' + i % 26);
    Built b = build(BuildTXT, value);
    ASSERT_TRUE(b.err.ok());
    const auto& txt = std::get<dnsmessage::TXTResource>(b.body).TXT;
    std::vector<size_t> sizes;
    std::string joined;
    for (const auto& s : txt) {
      sizes.push_back(s.size());
      joined += s;
    }
    EXPECT_EQ(sizes, c.want) << c.size;
    EXPECT_EQ(joined, value);
  }
}

TEST(BuildTypeTest, SOA) {
  // The final dots are added when the value leaves them out.
  for (std::string value :
       {"ns1.example.com.,hostmaster.example.com.", "ns1.example.com,hostmaster.example.com"}) {
    Built ok = build(BuildSOA, value);
    ASSERT_TRUE(ok.err.ok()) << value << ": " << ok.err.text();
    const auto& soa = std::get<dnsmessage::SOAResource>(ok.body);
    EXPECT_EQ(soa.NS.String(), "ns1.example.com.");
    EXPECT_EQ(soa.MBox.String(), "hostmaster.example.com.");
    // The stored value carries just the two names; BuildSOA never sets the five numbers, which
    // stay zero.
    EXPECT_EQ(soa.Serial + soa.Refresh + soa.Retry + soa.Expire + soa.MinTTL, 0u);
  }

  // Three parts, an empty first part, an empty second part, and no comma at all: splitExact
  // refuses each before a name is parsed.
  for (std::string value : {"a,b,c", ",b", "a,", "ab"}) {
    EXPECT_EQ(build(BuildSOA, value).err.text(), "invalid SOA: " + value);
  }
  const std::string longName(256, 'n');
  const std::string v1 = longName + ",m.";
  EXPECT_EQ(build(BuildSOA, v1).err.text(),
            "invalid SOA Name: " + v1 + ": insufficient data for calculated length type");
  // The first name has to be valid here, since BuildSOA returns at the first bad field and would
  // otherwise never reach the mailbox.
  const std::string v2 = "n.," + longName;
  EXPECT_EQ(build(BuildSOA, v2).err.text(),
            "invalid SOA MBox: " + v2 + ": insufficient data for calculated length type");
}

TEST(BuildTypeTest, SRV) {
  struct Case {
    std::string value;
    uint16_t priority, weight, port;
    std::string target;
  };
  // Numbers follow the literal rules: 070 is octal, 7 * 8 = 56; 0b1_0 is 2 and 0o17 is 15; 1.0 and
  // 10.000 lose their zero fraction. 70000 is not refused but cut to 16 bits: 70000 - 65536 =
  // 4464.
  for (const Case& c : std::vector<Case>{
           {"10 60 5060 sip.example.com.", 10, 60, 5060, "sip.example.com."},
           {"0x10 1.0 070 t.", 16, 1, 56, "t."},
           {"0b1_0 0o17 70000 t", 2, 15, 4464, "t."},  // the final dot added
           {"+5 10.000 0X_ff t.", 5, 10, 255, "t."},
       }) {
    Built b = build(BuildSRV, c.value);
    ASSERT_TRUE(b.err.ok()) << c.value << ": " << b.err.text();
    const auto& srv = std::get<dnsmessage::SRVResource>(b.body);
    EXPECT_EQ(srv.Priority, c.priority) << c.value;
    EXPECT_EQ(srv.Weight, c.weight) << c.value;
    EXPECT_EQ(srv.Port, c.port) << c.value;
    EXPECT_EQ(srv.Target.String(), c.target) << c.value;
  }

  struct Bad {
    std::string value;
    std::string prefix;  // the message starts with prefix + value
    bool cause;          // followed by ": " and a cause
  };
  // A double space makes an empty extra part, so the split fails before any number is read. "10."
  // keeps its dot because no zero follows it, 08 is octal with a digit out of range, 0x has no
  // digits, and 9223372036854775808 is one above the signed 64-bit maximum.
  for (const Bad& c : std::vector<Bad>{
           {"10 60  5060 t.", "invalid SRV: ", false},
           {"10 60 5060", "invalid SRV: ", false},
           {"10 60 5060 t. x", "invalid SRV: ", false},
           {"-1 60 5060 t.", "invalid SRV Priority: ", true},
           {"10 6x 5060 t.", "invalid SRV Weight: ", true},
           {"10 60 10. t.", "invalid SRV Port: ", true},
           {"10 60 10.5 t.", "invalid SRV Port: ", true},
           {"1__0 60 5060 t.", "invalid SRV Priority: ", true},
           {"_10 60 5060 t.", "invalid SRV Priority: ", true},
           {"10_ 60 5060 t.", "invalid SRV Priority: ", true},
           {"08 60 5060 t.", "invalid SRV Priority: ", true},
           {"0x 60 5060 t.", "invalid SRV Priority: ", true},
           {"9223372036854775808 60 5060 t.", "invalid SRV Priority: ", true},
           {"1 2 3 " + std::string(256, 't'), "invalid SRV Target: ", true},
       }) {
    const std::string text = build(BuildSRV, c.value).err.text();
    const std::string head = c.prefix + c.value + (c.cause ? ": " : "");
    // Causes differ from row to row, so the check covers the fixed head and that some text follows
    // it.
    if (c.cause) {
      EXPECT_EQ(text.substr(0, head.size()), head) << text;
      EXPECT_GT(text.size(), head.size()) << text;
    } else {
      EXPECT_EQ(text, head);
    }
  }
}

TEST(BuildTypeTest, NumberRule) {
  struct Case {
    std::string text;
    // Wider than the uint16_t result so that -1 can stand beside the full range 0 to 65535.
    int want;  // -1: fails
  };
  // The sign is tested before the cut to 16 bits: -5 fails instead of becoming 65531, while -0 is
  // plain 0. 65536 wraps to 0 and the 64-bit maximum, whose low bits are all ones, gives 65535.
  // ".0" loses its fraction and leaves nothing to parse; "1.0." does not end in a zero and stays
  // whole.
  for (const Case& c : std::vector<Case>{{"0", 0},
                                         {"-0", 0},
                                         {"0.0", 0},
                                         {"65535", 65535},
                                         {"65536", 0},
                                         {"9223372036854775807", 65535},
                                         {"1_000", 1000},
                                         {"0_7", 7},
                                         {".0", -1},
                                         {"", -1},
                                         {"1.0.", -1},
                                         {"1e3", -1},
                                         {"0b2", -1},
                                         {"-5", -1}}) {
    uint16_t got = 0;
    Error err = ParseUint16(c.text, &got);
    if (c.want < 0) {
      EXPECT_FALSE(err.ok()) << c.text;
    } else {
      ASSERT_TRUE(err.ok()) << c.text << ": " << err.text();
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

TEST(BuildTypeTest, CAA) {
  Built ok = build(BuildCAA, "0 issue \"ca.example.net\"");
  ASSERT_TRUE(ok.err.ok());
  const auto& caa = std::get<dnsmessage::CAAResource>(ok.body);
  EXPECT_EQ(caa.Flags, 0);
  EXPECT_EQ(caa.Tag, "issue");
  // The quotes are part of the stored value and stay in it; BuildCAA does not strip them.
  EXPECT_EQ(caa.Value, "\"ca.example.net\"");

  // Both upper limits at once: flags 255 and a tag of 255 bytes still build.
  Built widest = build(BuildCAA, "255 " + std::string(255, 't') + " x");
  ASSERT_TRUE(widest.err.ok()) << widest.err.text();
  EXPECT_EQ(std::get<dnsmessage::CAAResource>(widest.body).Flags, 255);

  // One part too many, one too few, and a double space that splits into four parts. A CAA value
  // therefore cannot contain a space.
  for (std::string value : {"0 issue ca.example.net extra", "0 issue", "0  issue x"}) {
    EXPECT_EQ(build(BuildCAA, value).err.text(), "invalid CAA: " + value);
  }
  // Flags are one byte and the tag has a one-byte length: other values are
  // refused rather than cut.
  for (std::string value : {"256 issue ca", "-1 issue ca", "-128 iodef x"}) {
    EXPECT_EQ(build(BuildCAA, value).err.text(),
              "invalid CAA flag: " + value + ": flags must be 0 to 255");
  }
  const std::string longTag = "0 " + std::string(256, 't') + " ca";
  EXPECT_EQ(build(BuildCAA, longTag).err.text(),
            "invalid CAA tag: " + longTag + ": tag longer than 255 bytes");
  // CAA flags take plain decimal digits, unlike SRV numbers: 0x1 and 1_0 would read as 1 and 10
  // there but are syntax errors here.
  for (std::string value : {"x issue ca", "0x1 issue ca", "1_0 issue ca"}) {
    const std::string text = build(BuildCAA, value).err.text();
    EXPECT_EQ(text.rfind("invalid CAA flag: " + value + ": ", 0), 0u) << text;
  }
}

}  // namespace
}  // namespace vantor::answer::build::type
