// DNSSEC wire forms: canonical names and label counts, canonical RDATA
// against what the codec packs, RRSIG heads, canonical RRsets and NSEC type
// bitmaps.
#include "library/dnssec/dnssec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/dnssec/testing.h"
#include "library/text/ascii.h"

namespace vantor::dnssec {
namespace {

using namespace dnssec::testing;  // NOLINT
using dnsmessage::Name;

Name N(std::string_view s) { return *dnsmessage::NewName(s); }

TEST(CanonicalName, Table) {
  const std::string l63(63, 'a');
  const std::string l61(61, 'b');
  struct Case {
    std::string name;
    std::string want;  // wire bytes, or the error text
    bool ok = true;
  };
  const Case cases[] = {
      {".", std::string(1, '\0')},
      {"WWW.Example.COM.", std::string("\3www\7example\3com\0", 17)},
      {"example.com", std::string("\7example\3com\0", 13)},  // final dot taken as written
      {"a\\.B.c.", std::string("\3a.b\1c\0", 7)},            // "\." is a dot inside the label
      {"a\\\\B.", std::string("\3a\\b\0", 5)},               // "\\" is one backslash
      {"\\Ab.", std::string("\3\\ab\0", 5)},                 // any other backslash is a byte
      {"a\\.", std::string("\2a.\0", 4)},                    // the last dot escaped: no final dot
      {"\xC3\x84Z.", std::string("\3\xC3\x84z\0", 5)},       // only ASCII letters change
      {l63 + ".", std::string(1, 63) + l63 + '\0'},
      {l63 + "." + l63 + "." + l63 + "." + l61 + ".",
       std::string(1, 63) + l63 + std::string(1, 63) + l63 + std::string(1, 63) + l63 +
           std::string(1, 61) + l61 + '\0'},  // 255 bytes
      {l63 + "." + l63 + "." + l63 + "." + l61 + "b.", "name longer than 255 bytes in wire form",
       false},
      {l63 + "a.", "label longer than 63 bytes", false},
      {"a..b.", "empty label in name", false},
      {".a.", "empty label in name", false},
      {"..", "empty label in name", false},
      {"", "empty name", false},
  };
  for (const Case& c : cases) {
    std::string out = "keep";
    Error err = AppendCanonicalName(out, c.name);
    if (c.ok) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.text();
      EXPECT_EQ(ToHex(out), ToHex("keep" + c.want)) << c.name;
    } else {
      EXPECT_EQ(err.text(), c.want) << c.name;
      EXPECT_EQ(out, "keep") << c.name;
    }
  }
}

TEST(CanonicalName, LabelCount) {
  const std::pair<const char*, int> cases[] = {
      {".", 0},  {"com.", 1},         {"*.example.com.", 2}, {"a.b.c.", 3}, {"a.b.c", 3},
      {"*.", 0}, {"x.*.example.", 3}, {"a\\.b.c.", 2},       {"\\*.b.", 2}, {"**.b.", 2},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(LabelCount(name), want) << name;
}

// The RDATA the codec's packer writes for a body: a one-record message owned
// by the root, so nothing before the RDATA can be a compression target.
std::string packedRdata(const dnsmessage::ResourceBody& body, std::string* err = nullptr) {
  dnsmessage::Message m;
  dnsmessage::Resource r;
  r.Header.Name = N(".");
  r.Header.Class = dnsmessage::ClassINET;
  r.Body = body;
  m.Answers.push_back(r);
  auto packed = m.Pack();
  if (!packed.ok()) {
    if (err != nullptr) *err = packed.error().text();
    return "";
  }
  constexpr size_t kRdataAt = 12 + 1 + 10;  // header, root owner, type to length
  return std::string(packed->begin() + kRdataAt, packed->end());
}

// Every body the codec packs: the canonical RDATA is the packed RDATA but
// for the letter case of the names in it, while the text of TXT, CAA and
// unknown bodies keeps its case.
TEST(CanonicalRdata, EqualsPackedRdata) {
  struct Case {
    dnsmessage::ResourceBody body;
    bool names;  // the packed bytes hold names, to be lower-cased
  };
  const Case cases[] = {
      {dnsmessage::AResource{{192, 0, 2, 1}}, false},
      {dnsmessage::AAAAResource{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
       false},
      {dnsmessage::NSResource{N("NS1.Example.COM.")}, true},
      {dnsmessage::CNAMEResource{N("Web.Example.")}, true},
      {dnsmessage::PTRResource{N("Host\\.One.Example.")}, true},
      {dnsmessage::MXResource{10, N("Mail.Example.")}, true},
      {dnsmessage::SOAResource{N("NS.Example.ORG."), N("Admin.Example.NET."), 2024010101, 7200,
                               3600, 1209600, 300},
       true},
      {dnsmessage::SRVResource{10, 5, 5060, N("Sip.Example.")}, true},
      {dnsmessage::TXTResource{{"V=spf1 -ALL", "", std::string(255, 'X')}}, false},
      {dnsmessage::TXTResource{}, false},
      {dnsmessage::CAAResource{128, "Issue", "\"Lets\"Encrypt.org\""}, false},
      {dnsmessage::OPTResource{{{10, "Cookie.."}, {12, ""}}}, false},
      {dnsmessage::UnknownResource{static_cast<dnsmessage::Type>(99), std::string("ABC\0D", 5)},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(dnsmessage::GoString(c.body));
    std::string packed = packedRdata(c.body);
    if (c.names) {
      for (char& ch : packed) ch = text::LowerASCII(ch);
    }
    std::string out = "keep";
    ASSERT_TRUE(AppendCanonicalRdata(out, c.body).ok());
    EXPECT_EQ(ToHex(out), ToHex("keep" + packed));
  }
}

// Bodies the packer refuses are refused here too, and `out` keeps its size.
TEST(CanonicalRdata, FailsWherePackingFails) {
  const dnsmessage::ResourceBody cases[] = {
      std::monostate{},
      dnsmessage::TXTResource{{"ok", std::string(256, 'x')}},
      dnsmessage::CAAResource{256, "issue", "ca"},
      dnsmessage::CAAResource{0, "", "ca"},
      dnsmessage::MXResource{10, N("mail.example")},  // no final dot
      dnsmessage::SOAResource{N("ns.example."), N("a..example."), 1, 2, 3, 4, 5},
      dnsmessage::SRVResource{1, 2, 3, N(std::string(64, 's') + ".")},
      dnsmessage::TXTResource{std::vector<std::string>(258, std::string(255, 't'))},
  };
  for (const dnsmessage::ResourceBody& body : cases) {
    std::string packErr;
    EXPECT_EQ(packedRdata(body, &packErr), "");
    EXPECT_NE(packErr, "") << "the packer accepts it";
    std::string out = "keep";
    Error err = AppendCanonicalRdata(out, body);
    EXPECT_FALSE(err.ok()) << packErr;
    EXPECT_EQ(out, "keep") << packErr;
  }
}

TEST(Wire, DNSKEYAndRRSIGHead) {
  EXPECT_EQ(ToHex(DNSKEYRdata(kFlagsZSK, Algorithm::kED25519, "\x01\x02")), "0100030f0102");
  const std::string signer = Wire("Example.COM.");
  std::string out = "keep";
  AppendRRSIGHead(out, {dnsmessage::TypeAAAA, Algorithm::kECDSAP256SHA256, 3, 0x01020304,
                        0xF0000001, 0x7FFFFFFF, 0xBEEF, signer});
  EXPECT_EQ(ToHex(out), ToHex("keep") + "001c" + "0d" + "03" + "01020304" + "f0000001" +
                            "7fffffff" + "beef" + "076578616d706c6503636f6d00");
}

// Records in canonical order (unsigned bytes, a prefix first), each once.
TEST(Wire, CanonicalRRsetOrderAndDuplicates) {
  const std::string a = "\x02", b = "\x01\x02", c = "\x01", d = "\xff", e = "\x01\x02";
  std::vector<std::string_view> rdatas{a, b, c, d, e, c};
  std::string out = "keep";
  AppendCanonicalRRset(out, std::string("\1x\0", 3), 16, 1, 0x00000E10, rdatas);
  // owner, type, class, TTL, then each RDATA's length and bytes
  const std::string head = "017800 0010 0001 00000e10 ";
  std::string want = head + "0001 01" + head + "0002 0102" + head + "0001 02" + head + "0001 ff";
  std::erase(want, ' ');
  EXPECT_EQ(ToHex(out), ToHex("keep") + want);
  EXPECT_EQ(rdatas.size(), 4u);
}

TEST(Wire, NSECTypeBitmaps) {
  const auto zeros = [](size_t bytes) { return std::string(2 * bytes, '0'); };
  // alfa.example.com. NSEC host.example.com. A MX RRSIG NSEC TYPE1234
  const std::string example = "0006 400100000003 041b" + zeros(26) + "20";
  struct Case {
    std::vector<uint16_t> types;
    std::string bitmap;  // hex; spaces between windows
  };
  const Case cases[] = {
      {{dnsmessage::TypeA, dnsmessage::TypeMX, kTypeRRSIG, kTypeNSEC, 1234}, example},
      // The same types in another order, some twice.
      {{1234, kTypeNSEC, dnsmessage::TypeA, kTypeRRSIG, dnsmessage::TypeMX, 1234, kTypeNSEC},
       example},
      // A name that does not exist: RRSIG, NSEC and NXNAME.
      {{kTypeRRSIG, kTypeNSEC, kTypeNXNAME}, "0011" + zeros(5) + "03" + zeros(10) + "80"},
      // Window edges: a full 32-byte window, a one-byte one, the last type.
      {{0, 7, 255, 256, 65535}, "0020 81" + zeros(30) + "01 0101 80 ff20" + zeros(31) + "01"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    std::string out = "keep";
    AppendNSECRdata(out, Wire("host.example.com."), c.types);
    std::string want = c.bitmap;
    std::erase(want, ' ');
    EXPECT_EQ(ToHex(out), ToHex("keep") + "04686f7374076578616d706c6503636f6d00" + want);
  }
}

}  // namespace
}  // namespace vantor::dnssec
