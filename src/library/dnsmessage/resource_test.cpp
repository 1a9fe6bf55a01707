// Resource records: every body type's wire form and text, decode errors with
// their contexts, declared-length rules, packing rules and EDNS0.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/dnsmessage/message.h"
#include "library/dnsmessage/testing.h"

namespace vantor::dnsmessage {
namespace {

using namespace dnsmessage::testing;  // NOLINT

// Packs a message holding `r` as its only answer; the error text on failure.
std::string packAnswer(Resource r, Bytes* out = nullptr) {
  // The record is taken by value and moved in, because packing writes the real type and length
  // back into the header. The table cases callers pass in therefore stay as they were.
  Message m;
  m.Answers.push_back(std::move(r));
  auto packed = m.Pack();
  if (!packed.ok()) return packed.error().text();
  // The buffer is assigned only after a successful pack, so on failure the caller's bytes keep
  // their old value and only the returned text tells what happened.
  if (out != nullptr) *out = *packed;
  return "";
}

// Each case goes from body to text, to wire bytes, and back to text, so a decoder and a packer
// that are wrong in the same way are still caught by the literal bytes in between. CAA is absent
// because it does not come back as the same body type; it has its own test below.
TEST(Resource, EveryBodyPacksUnpacksAndPrints) {
  // In wire form the five integers take four big-endian bytes each: the serial 2024010101 is 78 A3
  // F1 75, and 1209600 is 00 12 75 00.
  SOAResource soa{N("ns1.example."), N("admin.example."), 2024010101, 7200, 3600, 1209600, 300};
  struct Case {
    ResourceBody body;
    Bytes rdata;
    std::string text;
  };
  // The expected bytes depend on the owner used in the loop. A name under example. ends in the
  // pointer C0 0E (14), except in the SRV case, whose target is written in full with its final
  // zero. The empty TXT and OPT bodies expect no rdata at all, which must still decode to empty
  // lists.
  const Case cases[] = {
      {AResource{{192, 0, 2, 1}}, {192, 0, 2, 1}, "dnsmessage.AResource{A: [4]byte{192, 0, 2, 1}}"},
      {AAAAResource{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       "dnsmessage.AAAAResource{AAAA: [16]byte{32, 1, 13, 184, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
       "1}}"},
      {CNAMEResource{N("b.example.")},
       {1, 'b', 0xC0, 14},
       "dnsmessage.CNAMEResource{CNAME: dnsmessage.MustNewName(\"b.example.\")}"},
      {NSResource{N("ns.example.")},
       {2, 'n', 's', 0xC0, 14},
       "dnsmessage.NSResource{NS: dnsmessage.MustNewName(\"ns.example.\")}"},
      {PTRResource{N("x.example.")},
       {1, 'x', 0xC0, 14},
       "dnsmessage.PTRResource{PTR: dnsmessage.MustNewName(\"x.example.\")}"},
      {MXResource{10, N("mx.example.")},
       {0, 10, 2, 'm', 'x', 0xC0, 14},
       "dnsmessage.MXResource{Pref: 10, MX: dnsmessage.MustNewName(\"mx.example.\")}"},
      {soa,
       cat(cat({3, 'n', 's', '1', 0xC0, 14, 5, 'a', 'd', 'm', 'i', 'n', 0xC0, 14},
               {0x78, 0xA3, 0xF1, 0x75, 0, 0, 0x1C, 0x20, 0, 0, 0x0E, 0x10}),
           {0, 0x12, 0x75, 0, 0, 0, 1, 0x2C}),
       "dnsmessage.SOAResource{NS: dnsmessage.MustNewName(\"ns1.example.\"), MBox: "
       "dnsmessage.MustNewName(\"admin.example.\"), Serial: 2024010101, Refresh: 7200, Retry: "
       "3600, Expire: 1209600, MinTTL: 300}"},
      {TXTResource{{"v=spf1 -all", "", "x"}}, cat(cat({11}, str("v=spf1 -all")), {0, 1, 'x'}),
       "dnsmessage.TXTResource{TXT: []string{\"v\\x3dspf1 -all\", \"\", \"x\"}}"},
      {TXTResource{}, {}, "dnsmessage.TXTResource{TXT: []string{}}"},
      {SRVResource{1, 2, 5060, N("sip.example.")},
       cat({0, 1, 0, 2, 0x13, 0xC4, 3}, cat(str("sip"), cat({7}, cat(str("example"), {0})))),
       "dnsmessage.SRVResource{Priority: 1, Weight: 2, Port: 5060, Target: "
       "dnsmessage.MustNewName(\"sip.example.\")}"},
      {OPTResource{{Option{10, std::string("\x01\x02", 2)}, Option{12, ""}}},
       {0, 10, 0, 2, 1, 2, 0, 12, 0, 0},
       "dnsmessage.OPTResource{Options: []dnsmessage.Option{dnsmessage.Option{Code: 10, Data: "
       "[]byte{1, 2}}, dnsmessage.Option{Code: 12, Data: []byte{}}}}"},
      {OPTResource{}, {}, "dnsmessage.OPTResource{Options: []dnsmessage.Option{}}"},
      {UnknownResource{static_cast<Type>(99), std::string("\x00\xff", 2)},
       {0, 255},
       "dnsmessage.UnknownResource{Type: 99, Data: []byte{0, 255}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(GoString(c.body), c.text);
    // The owner a.example. sits at offset 12, so example. is at 14.
    Bytes wire;
    ASSERT_EQ(packAnswer(rr("a.example.", c.body), &wire), "");
    // Twelve bytes of message header, eleven of owner (1 a 7 example 0), then ten of type, class,
    // TTL and length. The record is the last thing in the message, so everything from here on is
    // its body.
    const size_t rdataStart = 12 + 11 + 10;
    // Guards the iterator arithmetic below, which would be undefined on a shorter buffer.
    ASSERT_GE(wire.size(), rdataStart);
    EXPECT_EQ(Bytes(wire.begin() + rdataStart, wire.end()), c.rdata);
    // The two bytes just before the body are the length field, which packResource fills in after a
    // variable body is written. For the MX case it must read 7: two bytes of preference, three of
    // label, two of pointer.
    EXPECT_EQ(wire[rdataStart - 2] << 8 | wire[rdataStart - 1], c.rdata.size());

    Message got;
    ASSERT_FALSE(got.Unpack(wire));
    ASSERT_EQ(got.Answers.size(), 1u);
    // Decoding follows the pointers, so a name that was compressed on the wire prints the same as
    // the one that was packed.
    EXPECT_EQ(GoString(got.Answers[0].Body), c.text);
    // Length here is the compressed size read from the wire, not the size of the names as text.
    // The CNAME case gives 4, though b.example. would take 11 bytes uncompressed.
    EXPECT_EQ(got.Answers[0].Header.GoString(),
              "dnsmessage.ResourceHeader{Name: dnsmessage.MustNewName(\"a.example.\"), Type: " +
                  GoString(RealType(c.body)) + ", Class: dnsmessage.ClassINET, TTL: 300, Length: " +
                  std::to_string(c.rdata.size()) + "}");
  }
}

// The packer leaves out every quote character of the value, while decodeBody has no case for CAA
// and falls through to the raw-data branch. The two directions therefore use different body types
// for the same record.
TEST(Resource, CAAPacksWithoutQuotesAndDecodesAsUnknown) {
  CAAResource caa{0, "issue", "\"letsencrypt.org\""};
  EXPECT_EQ(GoString(ResourceBody(caa)),
            "dnsmessage.CAAResource{Flags:0,Tag:issue,Value:\"letsencrypt.org\"}");
  Bytes wire;
  ASSERT_EQ(packAnswer(rr(".", caa), &wire), "");
  const Bytes rdata = cat(cat({0, 5}, str("issue")), str("letsencrypt.org"));
  // The body is compared from the end of the message, and the size check that follows shows
  // nothing extra was written before it: 12 for the header, 11 for a root owner with its fixed
  // fields, 22 for the body.
  EXPECT_EQ(Bytes(wire.end() - rdata.size(), wire.end()), rdata);
  EXPECT_EQ(wire.size(), 12 + 11 + rdata.size());

  // Read back, a CAA record is raw data of type 257 and packs back unchanged.
  const Bytes in = answerMsg(257, rdata.size(), rdata);
  Message m;
  ASSERT_FALSE(m.Unpack(in));
  // The type survives because unpackUnknown copies it from the header into the body, and RealType
  // returns that stored value when the record is packed again. Without the copy the record would
  // be written with another type.
  EXPECT_EQ(GoString(m.Answers[0].Body),
            "dnsmessage.UnknownResource{Type: dnsmessage.TypeCAA, Data: []byte{0, 5, 105, 115, "
            "115, 117, 101, 108, 101, 116, 115, 101, 110, 99, 114, 121, 112, 116, 46, 111, 114, "
            "103}}");
  auto again = m.Pack();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, in);
}

// decodeBody sets the record kind before it runs the decoder, so even a failure on the first byte
// names the kind. The field context sits inside it, which gives the order section, kind, field,
// cause.
TEST(Resource, DecodeErrorsCarryTheirContexts) {
  struct Case {
    std::string name;
    Bytes msg;
    std::string err;
  };
  // The second argument of answerMsg is the declared length, which often disagrees with the bytes
  // supplied. The SOA cases grow by four bytes, each letting one more integer through before the
  // next fails. In the TXT cases, a string of 3 needs 4 bytes: with 3 declared it fails without
  // the "text: " context, which is added only when the message itself runs out. Failures in the
  // record header carry neither section nor kind.
  const Case cases[] = {
      {"A short", answerMsg(1, 4, {1, 2, 3}),
       "unpacking Answer: A record: insufficient data for base length type"},
      {"AAAA short", answerMsg(28, 16, Bytes(15, 0)),
       "unpacking Answer: AAAA record: insufficient data for base length type"},
      {"NS bad pointer", answerMsg(2, 1, {0xC0}), "unpacking Answer: NS record: invalid pointer"},
      {"CNAME reserved", answerMsg(5, 1, {0x40}),
       "unpacking Answer: CNAME record: segment prefix is reserved"},
      {"PTR cut label", answerMsg(12, 3, {5, 'a', 'b'}),
       "unpacking Answer: PTR record: insufficient data for calculated length type"},
      {"MX no pref", answerMsg(15, 1, {0}),
       "unpacking Answer: MX record: Pref: insufficient data for base length type"},
      {"MX bad name", answerMsg(15, 3, {0, 1, 0xC0}),
       "unpacking Answer: MX record: MX: invalid pointer"},
      {"SOA NS", answerMsg(6, 0, {}),
       "unpacking Answer: SOA record: NS: insufficient data for base length type"},
      {"SOA MBox", answerMsg(6, 1, {0}),
       "unpacking Answer: SOA record: MBox: insufficient data for base length type"},
      {"SOA Serial", answerMsg(6, 2, {0, 0}),
       "unpacking Answer: SOA record: Serial: insufficient data for base length type"},
      {"SOA Refresh", answerMsg(6, 6, {0, 0, 0, 0, 0, 1}),
       "unpacking Answer: SOA record: Refresh: insufficient data for base length type"},
      {"SOA Retry", answerMsg(6, 10, cat({0, 0}, Bytes(8, 0))),
       "unpacking Answer: SOA record: Retry: insufficient data for base length type"},
      {"SOA Expire", answerMsg(6, 14, cat({0, 0}, Bytes(12, 0))),
       "unpacking Answer: SOA record: Expire: insufficient data for base length type"},
      {"SOA MinTTL", answerMsg(6, 18, cat({0, 0}, Bytes(16, 0))),
       "unpacking Answer: SOA record: MinTTL: insufficient data for base length type"},
      {"TXT overruns declared length", answerMsg(16, 3, {3, 'a', 'b', 'c'}),
       "unpacking Answer: TXT record: insufficient data for calculated length type"},
      {"TXT past message", answerMsg(16, 4, {5, 'a'}),
       "unpacking Answer: TXT record: text: insufficient data for calculated length type"},
      {"TXT no length byte", answerMsg(16, 4, {}),
       "unpacking Answer: TXT record: text: insufficient data for base length type"},
      {"SRV Priority", answerMsg(33, 1, {0}),
       "unpacking Answer: SRV record: Priority: insufficient data for base length type"},
      {"SRV Weight", answerMsg(33, 2, {0, 0}),
       "unpacking Answer: SRV record: Weight: insufficient data for base length type"},
      {"SRV Port", answerMsg(33, 4, {0, 0, 0, 0}),
       "unpacking Answer: SRV record: Port: insufficient data for base length type"},
      {"SRV compressed target", answerMsg(33, 8, {0, 0, 0, 0, 0, 0, 0xC0, 12}),
       "unpacking Answer: SRV record: Target: compressed name in SRV resource data"},
      {"OPT Code", answerMsg(41, 2, {0}),
       "unpacking Answer: OPT record: Code: insufficient data for base length type"},
      {"OPT Code past declared end", answerMsg(41, 1, {0, 1, 0, 0}),
       "unpacking Answer: OPT record: Code: insufficient data for base length type"},
      {"OPT Data length", answerMsg(41, 3, {0, 1, 0}),
       "unpacking Answer: OPT record: Data: insufficient data for base length type"},
      {"OPT Data", answerMsg(41, 6, {0, 1, 0, 4, 1}),
       "unpacking Answer: OPT record: Data: insufficient data for calculated length type"},
      {"Unknown short", answerMsg(99, 3, {1, 2}),
       "unpacking Answer: Unknown record: insufficient data for base length type"},
      {"header Name", cat(header(1, 0, 0, 1), {}), "Name: insufficient data for base length type"},
      {"header Type", cat(header(1, 0, 0, 1), {0, 0}),
       "Type: insufficient data for base length type"},
      {"header Class", cat(header(1, 0, 0, 1), {0, 0, 1, 0}),
       "Class: insufficient data for base length type"},
      {"header TTL", cat(header(1, 0, 0, 1), {0, 0, 1, 0, 1, 0, 0}),
       "TTL: insufficient data for base length type"},
      {"header Length", cat(header(1, 0, 0, 1), {0, 0, 1, 0, 1, 0, 0, 0, 0, 0}),
       "Length: insufficient data for base length type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    Error err = m.Unpack(c.msg);
    EXPECT_EQ(err.text(), c.err);
    // A record whose body or header failed must not be left half decoded in the section.
    EXPECT_TRUE(m.Answers.empty());
  }
}

TEST(Resource, SectionContextNamesTheSection) {
  // Code 1, then a data length of 4 with a single byte behind it. The record's own length of 5 is
  // correct, so the failure comes from the option's length alone: 1 byte left is less than 4.
  Bytes body = {0, 1, 0, 4, 1};  // option data past the message
  Bytes msg = header(1, 0, 0, 0, 0, 1);
  msg.push_back(0);
  put16(msg, TypeOPT);
  put16(msg, 1232);
  put32(msg, 0);
  put16(msg, body.size());
  msg = cat(msg, body);
  Message m;
  EXPECT_EQ(m.Unpack(msg).text(),
            "unpacking Additional: OPT record: Data: insufficient data for calculated length type");

  // An A record in the authority section that declares 4 bytes and has 2. The same Message is
  // reused after the failed call above, so the text must come from this input alone.
  msg = header(1, 0, 0, 0, 1);
  msg = cat(msg, {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2});
  EXPECT_EQ(m.Unpack(msg).text(),
            "unpacking Authority: A record: insufficient data for base length type");
}

TEST(Resource, ReadingResumesAtTheDeclaredEnd) {
  // A declared length of 6: the first 4 bytes are the address, the next record
  // starts after all 6.
  Bytes msg = header(1, 0, 0, 2);
  // Root owner, type 1, class 1, TTL 1, length 6, then the address and two filler bytes. If
  // reading resumed after the 4 bytes the decoder used, EE would be taken as the next owner's
  // first byte and fail as a reserved or cut pointer prefix.
  msg = cat(msg, {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 6, 10, 0, 0, 1, 0xEE, 0xEE});
  msg = cat(msg, {0, 0, 1, 0, 1, 0, 0, 0, 2, 0, 4, 10, 0, 0, 2});
  Message m;
  ASSERT_FALSE(m.Unpack(msg));
  ASSERT_EQ(m.Answers.size(), 2u);
  EXPECT_EQ(GoString(m.Answers[0].Body), "dnsmessage.AResource{A: [4]byte{10, 0, 0, 1}}");
  // The header keeps the length the message declared, not the 4 bytes the decoder used.
  EXPECT_EQ(m.Answers[0].Header.Length, 6);
  EXPECT_EQ(GoString(m.Answers[1].Body), "dnsmessage.AResource{A: [4]byte{10, 0, 0, 2}}");

  // A declared length of 0 still takes 4 bytes, and the next record starts
  // right after the first header: here its owner is the 4 bytes' first byte.
  msg = header(1, 0, 0, 2);
  msg = cat(msg, {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0});
  msg = cat(msg, {0, 0, 1, 0, 1, 0, 0, 0, 2, 0, 4, 10, 0, 0, 2});
  ASSERT_FALSE(m.Unpack(msg));
  ASSERT_EQ(m.Answers.size(), 2u);
  // The bytes 0, 0, 1, 0 are read twice: here as the address, and then as the second record's root
  // owner, its type and the first half of its class. That works because the body decoder gets its
  // offset by value, and only the declared length, here 0, moves the caller's.
  EXPECT_EQ(GoString(m.Answers[0].Body), "dnsmessage.AResource{A: [4]byte{0, 0, 1, 0}}");
  EXPECT_EQ(GoString(m.Answers[1].Body), "dnsmessage.AResource{A: [4]byte{10, 0, 0, 2}}");

  // Options must lie inside the declared length, even where the message has
  // the bytes: otherwise every small record could copy the rest of the message.
  msg = answerMsg(41, 4, {0, 10, 0, 2, 7, 8});
  // The declared 4 bytes hold just the option's code and length, so none are left for the 2 bytes
  // of data it announces. With 6 declared, the same bytes decode.
  EXPECT_EQ(m.Unpack(msg).text(),
            "unpacking Answer: OPT record: Data: insufficient data for calculated length type");
  msg = answerMsg(41, 6, {0, 10, 0, 2, 7, 8});
  ASSERT_FALSE(m.Unpack(msg));
  EXPECT_EQ(GoString(m.Answers[0].Body),
            "dnsmessage.OPTResource{Options: []dnsmessage.Option{dnsmessage.Option{Code: 10, "
            "Data: []byte{7, 8}}}}");

  // A TXT body of length 0 is an empty list.
  ASSERT_FALSE(m.Unpack(answerMsg(16, 0, {})));
  // The previous message left an OPT body in m, so this also shows that nothing of it carries over
  // into the new record.
  EXPECT_EQ(GoString(m.Answers[0].Body), "dnsmessage.TXTResource{TXT: []string{}}");
}

// Where a check sits decides its context. A missing body fails before anything is written and a
// body over the limit fails after the body packer has returned, so neither carries "content: ".
TEST(Resource, PackErrorsCarryTheirContexts) {
  struct Case {
    std::string name;
    Resource r;
    std::string err;
  };
  Resource noBody = rr("a.", std::monostate());
  // Single-name bodies such as CNAME return the name's error bare, while MX, SOA and SRV add the
  // field, since those have more than one. Limits are tested one step past: a label of 64 bytes
  // (63 fits), a string of 256, a body of 65536. CAA flags are a signed integer, so -1 must be
  // refused before the value is narrowed to a byte.
  const Case cases[] = {
      {"no body", noBody, "packing Answer: nil resource body"},
      {"owner not canonical", rr("a", AResource{}),
       "packing Answer: ResourceHeader: Name: name is not in canonical format (it must end with "
       "a .)"},
      {"TXT 256", rr("a.", TXTResource{{std::string(256, 'x')}}),
       "packing Answer: content: character string exceeds maximum length (255)"},
      {"CNAME bare", rr("a.", CNAMEResource{N("a..b.")}),
       "packing Answer: content: zero length segment"},
      {"MX", rr("a.", MXResource{1, N("a..")}),
       "packing Answer: content: MXResource.MX: zero length segment"},
      {"SOA NS", rr("a.", SOAResource{N("x"), N("y.")}),
       "packing Answer: content: SOAResource.NS: name is not in canonical format (it must end "
       "with a .)"},
      {"SOA MBox", rr("a.", SOAResource{N("x."), N(std::string(64, 'y') + ".")}),
       "packing Answer: content: SOAResource.MBox: segment length too long"},
      {"SRV", rr("a.", SRVResource{0, 0, 0, N("")}),
       "packing Answer: content: SRVResource.Target: name is not in canonical format (it must "
       "end with a .)"},
      {"too long", rr("a.", UnknownResource{static_cast<Type>(99), std::string(65536, 'x')}),
       "packing Answer: resource length too long"},
      {"CAA flags 256", rr("a.", CAAResource{256, "issue", "ca.example."}),
       "packing Answer: content: CAA flags out of range (0-255)"},
      {"CAA flags -1", rr("a.", CAAResource{-1, "issue", "ca.example."}),
       "packing Answer: content: CAA flags out of range (0-255)"},
      {"CAA empty tag", rr("a.", CAAResource{0, "", "ca.example."}),
       "packing Answer: content: CAA tag length must be 1 to 255 bytes"},
      {"CAA tag 256", rr("a.", CAAResource{0, std::string(256, 't'), "ca.example."}),
       "packing Answer: content: CAA tag length must be 1 to 255 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(packAnswer(c.r), c.err);
  }
  // The largest body that fits.
  EXPECT_EQ(packAnswer(rr("a.", UnknownResource{static_cast<Type>(99), std::string(65535, 'x')})),
            "");
  // The largest string and, below, the largest flags and tag that their single bytes can hold. An
  // empty CAA value is allowed, but an empty tag is not.
  EXPECT_EQ(packAnswer(rr("a.", TXTResource{{std::string(255, 'x')}})), "");
  EXPECT_EQ(packAnswer(rr("a.", CAAResource{255, std::string(255, 't'), ""})), "");

  Message m;
  m.Additionals.push_back(noBody);
  EXPECT_EQ(m.Pack().error().text(), "packing Additional: nil resource body");
  // Cleared so that only one section holds the bad record and the context can come from nowhere
  // else.
  m.Additionals.clear();
  m.Authorities.push_back(noBody);
  EXPECT_EQ(m.Pack().error().text(), "packing Authority: nil resource body");
}

// The header starts with a type and length that do not fit the body. Packing takes both from the
// body and stores them in the caller's message, not only in the output.
TEST(Resource, PackingWritesBodyTypeAndLengthBack) {
  Message m;
  Resource r = rr("a.", AResource{{1, 2, 3, 4}});
  r.Header.Type = TypeMX;
  r.Header.Length = 99;
  m.Answers.push_back(r);
  auto wire = m.Pack();
  ASSERT_TRUE(wire.ok());
  EXPECT_EQ(m.Answers[0].Header.Type, TypeA);
  EXPECT_EQ(m.Answers[0].Header.Length, 4);
  // Type field of the record: after header (12), owner (3).
  EXPECT_EQ((*wire)[15] << 8 | (*wire)[16], TypeA);
  Message back;
  ASSERT_FALSE(back.Unpack(*wire));
  // Equal texts depend on that write-back: had m kept type MX and length 99, it would print
  // differently from the decoded copy.
  EXPECT_EQ(back.GoString(), m.GoString());
}

// The two records cover both directions. The target could have ended in a pointer to the first
// owner's example., and the second owner could have been a pointer to the whole target; neither
// may happen, because the target is packed without a compression table.
TEST(Resource, SRVTargetIsNeverCompressedNorACompressionTarget) {
  Message m;
  m.Answers.push_back(rr("_sip._udp.example.", SRVResource{1, 1, 5060, N("sip.example.")}));
  m.Answers.push_back(rr("sip.example.", AResource{{10, 0, 0, 1}}));
  auto wire = m.Pack();
  ASSERT_TRUE(wire.ok());
  // Owner 1: 4 _sip 4 _udp 7 example 0 at 12 (example. recorded at 22).
  // SRV rdata at 12+19+10: 6 bytes of integers, then the target in full.
  const size_t target = 12 + 19 + 10 + 6;
  // The target starts at offset 47 and takes 13 bytes. Compressed, it would have been 3 sip C0 16
  // (hex), six bytes long.
  const Bytes want = cat(cat({3}, str("sip")), cat({7}, cat(str("example"), {0})));
  EXPECT_EQ(Bytes(wire->begin() + target, wire->begin() + target + want.size()), want);
  // The A owner sip.example. cannot point at the target: its first label is
  // written out and example. points at the owner of the first record.
  const size_t owner2 = target + want.size();
  EXPECT_EQ(Bytes(wire->begin() + owner2, wire->begin() + owner2 + 6),
            (Bytes{3, 's', 'i', 'p', 0xC0, 22}));
}

TEST(Resource, EDNS0) {
  ResourceHeader h;
  // Only the upper bits of the code go into the record: 0x123 >> 4 is 0x12, placed in the top byte
  // of the TTL, and the DNSSEC flag adds 0x8000. The low four bits, 3, are dropped here and have
  // to travel in the message header.
  ASSERT_FALSE(h.SetEDNS0(4096, static_cast<RCode>(0x123), true));
  EXPECT_EQ(h.Name.String(), ".");
  EXPECT_EQ(h.Type, TypeOPT);
  // For an OPT record the class field carries the UDP payload size instead of a class.
  EXPECT_EQ(h.Class, 4096);
  EXPECT_EQ(h.TTL, 0x12008000u);
  EXPECT_TRUE(h.DNSSECAllowed());

  struct Case {
    uint32_t ttl;
    bool dnssec;
    RCode ext;  // ExtendedRCode(RCodeSuccess)
  };
  // The TTL is read as extended code, version and flags. 0x01008000 has 1 in the top byte, which
  // gives 1 << 4 | 0 = 16. A non-zero version byte turns off both results, even when the flag bit
  // is set.
  const Case cases[] = {
      {0x00008000, true, RCodeSuccess},
      {0x01008000, true, static_cast<RCode>(16)},
      {0x01018000, false, RCodeSuccess},  // version 1: unchanged, DO not honoured
      {0x00000000, false, RCodeSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ttl);
    h.TTL = c.ttl;
    EXPECT_EQ(h.DNSSECAllowed(), c.dnssec);
    EXPECT_EQ(h.ExtendedRCode(RCodeSuccess), c.ext);
  }
  h.TTL = 0x01010000;
  // With a non-zero version the code passed in comes back as it is. Without that check, the top
  // byte would make it 16 + 5 = 21.
  EXPECT_EQ(h.ExtendedRCode(RCodeRefused), RCodeRefused);

  // A query with an OPT record in the additional section.
  Bytes msg = cat(header(7, 0x0100, 1, 0, 0, 1), {1, 'a', 0, 0, 1, 0, 1});
  // Root owner, type 41, class 0x04D0 (1232), TTL 0x00008000 and length 0: the smallest OPT record
  // that still sets the DNSSEC flag.
  msg = cat(msg, {0, 0, 41, 0x04, 0xD0, 0, 0, 0x80, 0, 0, 0});
  Message m;
  ASSERT_FALSE(m.Unpack(msg));
  ASSERT_EQ(m.Additionals.size(), 1u);
  EXPECT_EQ(m.Additionals[0].Header.Class, 1232);
  EXPECT_TRUE(m.Additionals[0].Header.DNSSECAllowed());
  EXPECT_EQ(m.Additionals[0].GoString(),
            "dnsmessage.Resource{Header: dnsmessage.ResourceHeader{Name: "
            "dnsmessage.MustNewName(\".\"), Type: dnsmessage.TypeOPT, Class: 1232, TTL: 32768, "
            "Length: 0}, Body: &dnsmessage.OPTResource{Options: []dnsmessage.Option{}}}");
  // Written back as it came.
  m.Header.Response = true;
  auto reply = m.Pack();
  ASSERT_TRUE(reply.ok());
  Bytes want = msg;
  // The response flag is the top bit of the header's third byte. It is the only bit that may
  // differ from the query, so the OPT record's class and TTL must come back untouched.
  want[2] |= 0x80;
  EXPECT_EQ(*reply, want);
}

}  // namespace
}  // namespace vantor::dnsmessage
