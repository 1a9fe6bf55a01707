// Whole messages: header, names, questions, the parser's state machine,
// compression, and the text forms, compared as exact strings and bytes.
#include "library/dnsmessage/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/dnsmessage/testing.h"
#include "library/dnsmessage/wire.h"

namespace vantor::dnsmessage {
namespace {

using namespace dnsmessage::testing;  // NOLINT

// Wire form of a name given as labels.
Bytes labels(std::initializer_list<std::string_view> ls) {
  // Each label becomes its length byte followed by its raw bytes, and a zero ends the name, so
  // {"a", "example"} gives 1 'a' 7 'example' 0, 11 bytes. The length is cast without a check, so a
  // label here must stay within 63 bytes unless a test wants a malformed name.
  Bytes b;
  for (std::string_view l : ls) {
    b.push_back(static_cast<uint8_t>(l.size()));
    b.insert(b.end(), l.begin(), l.end());
  }
  b.push_back(0);
  return b;
}

// Header.Type is left unset. The expected bytes in the tests still carry type 1 for these records,
// and type 5 once the Body is swapped for a CNAMEResource, so packing takes the type from the
// Body.
Resource aRecord(std::string_view owner, uint8_t last) {
  Resource r;
  r.Header.Name = N(owner);
  r.Header.Class = ClassINET;
  r.Header.TTL = 60;
  r.Body = AResource{{10, 0, 0, last}};
  return r;
}

// The packed query is 27 bytes: 12 of header, 11 of name, then two each for type and class. The
// flag word 0x0100 is RecursionDesired alone, and ID 0x1234 shows up as 4660 in the text form.
TEST(Message, QueryRoundTrip) {
  Message m;
  m.Header.ID = 0x1234;
  m.Header.RecursionDesired = true;
  m.Questions.push_back({N("a.example."), TypeA, ClassINET});
  auto packed = m.Pack();
  ASSERT_TRUE(packed.ok()) << packed.error().text();
  EXPECT_EQ(*packed, cat(header(0x1234, 0x0100, 1), cat(labels({"a", "example"}), {0, 1, 0, 1})));

  Message got;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE on a call that returns one
  // means the call must succeed. The tests below rely on this too.
  ASSERT_FALSE(got.Unpack(*packed));
  EXPECT_EQ(got.GoString(),
            "dnsmessage.Message{Header: dnsmessage.Header{ID: 4660, Response: false, OpCode: 0, "
            "Authoritative: false, Truncated: false, RecursionDesired: true, "
            "RecursionAvailable: false, RCode: dnsmessage.RCodeSuccess}, Questions: "
            "[]dnsmessage.Question{dnsmessage.Question{Name: "
            "dnsmessage.MustNewName(\"a.example.\"), Type: dnsmessage.TypeA, Class: "
            "dnsmessage.ClassINET}}, Answers: []dnsmessage.Resource{}, Authorities: "
            "[]dnsmessage.Resource{}, Additionals: []dnsmessage.Resource{}}");
}

// Feeds in a header with all flags set and packs the decoded result again. The only difference
// allowed between input and output is the 0x70 group, which has no field in Header and so cannot
// survive the trip.
TEST(Message, HeaderBits) {
  // Every flag, opcode 2 and rcode 5, plus bits 4-6 which are dropped.
  const Bytes in =
      header(0xBEEF, 0x8000 | 2 << 11 | 0x0400 | 0x0200 | 0x0100 | 0x0080 | 0x70 | 5, 0);
  Message m;
  ASSERT_FALSE(m.Unpack(in));
  EXPECT_EQ(m.Header.GoString(),
            "dnsmessage.Header{ID: 48879, Response: true, OpCode: 2, Authoritative: true, "
            "Truncated: true, RecursionDesired: true, RecursionAvailable: true, RCode: "
            "dnsmessage.RCodeRefused}");
  auto out = m.Pack();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, header(0xBEEF, 0x8000 | 2 << 11 | 0x0400 | 0x0200 | 0x0100 | 0x0080 | 5, 0));

  // An RCode without a name prints as its plain number, without the dnsmessage. prefix that
  // RCodeRefused gets above.
  Header h;
  h.RCode = static_cast<RCode>(11);
  EXPECT_EQ(h.GoString(),
            "dnsmessage.Header{ID: 0, Response: false, OpCode: 0, Authoritative: false, Truncated: "
            "false, RecursionDesired: false, RecursionAvailable: false, RCode: 11}");
}

// The header is six 16-bit fields, so a cut after n bytes fails in field n / 2. That is why each
// name stands twice in the table: with 0 or 1 bytes "id" is missing, with 2 or 3 "bits", up to 10
// or 11 for "additionals".
TEST(Message, ShortHeaderNamesTheMissingField) {
  const char* fields[] = {"id",          "id",          "bits",        "bits",
                          "questions",   "questions",   "answers",     "answers",
                          "authorities", "authorities", "additionals", "additionals"};
  const Bytes full = header(0x1111, 0x8180, 1, 1, 1, 1);
  for (size_t n = 0; n < 12; ++n) {
    SCOPED_TRACE(n);
    Message m;
    // The old ID and question make the two outcomes distinguishable: a failed header leaves
    // m.Header at its defaults rather than at 99, while the question list is left as it was.
    m.Header.ID = 99;
    m.Questions.push_back({N("keep."), TypeA, ClassINET});
    Error err = m.Unpack(std::span(full.data(), n));
    EXPECT_EQ(err.text(), std::string("unpacking header: ") + fields[n] +
                              ": insufficient data for base length type");
    EXPECT_EQ(m.Header.GoString(), Header().GoString());
    EXPECT_EQ(m.Questions.size(), 1u);  // not reached: kept

    // Parser::Start must report the same text as Unpack for the same cut, so callers of either see
    // one wording.
    Parser p;
    EXPECT_EQ(p.Start(std::span(full.data(), n)).error().text(), err.text());
  }
}

TEST(Message, NameUnpacking) {
  // Text length is the label bytes plus one dot per label; the wire form is
  // one byte longer (the final zero), and at most 255 octets.
  const std::string l63(63, 'x');
  // Three labels of 63 plus one of 61 give 250 label bytes. With four dots that is 254 bytes of
  // text, and with four length bytes and the final zero it is 255 octets of wire, the longest name
  // allowed. name255 adds one byte to the last label, and name256 adds a label "a" to name254.
  const Bytes name254 = labels({l63, l63, l63, std::string(61, 'y')});
  const Bytes name255 = labels({l63, l63, l63, std::string(62, 'y')});
  const Bytes name256 = labels({l63, l63, l63, std::string(61, 'y'), "a"});
  // A dot inside a label is written as a backslash and a dot, so 63 wire bytes become 126 bytes of
  // text. Escaped names can therefore run out of text room long before they reach 255 octets on
  // the wire.
  const std::string dots63(63, '.'), escaped63 = [] {
    std::string e;
    for (int i = 0; i < 63; ++i) e += "\\.";
    return e;
  }();
  // On success, a want containing '?' is a marker: only its length is compared with Name.Length,
  // not its bytes.
  struct Case {
    std::string name;
    Bytes question;  // bytes after the header of a message with QDCOUNT 1
    std::string err;
    std::string want;  // name text on success
  };
  // The question bytes start at offset 12, right after the header, so the pointer {0xC0, 12}
  // refers to itself and must be stopped by the pointer limit. The escaped case of 255 bytes is
  // 126 + 1 + 122 + 1 + 4 + 1, where substr(4) drops two escaped dots to go from 63 to 61. Two
  // labels of 63 dots plus "a" need 256 bytes of text, one too many, although their wire form is
  // only 131 octets.
  std::vector<Case> cases = {
      {"no bytes", {}, "unpacking Question.Name: insufficient data for base length type", ""},
      {"label past end",
       {5, 'a', 'b'},
       "unpacking Question.Name: insufficient data for calculated length type",
       ""},
      {"reserved 01", {0x40}, "unpacking Question.Name: segment prefix is reserved", ""},
      {"reserved 10", {0xBF}, "unpacking Question.Name: segment prefix is reserved", ""},
      {"pointer cut", {0xC0}, "unpacking Question.Name: invalid pointer", ""},
      {"pointer to itself", {0xC0, 12}, "unpacking Question.Name: too many pointers (>10)", ""},
      {"no type", {0}, "unpacking Question.Type: insufficient data for base length type", ""},
      {"no class",
       {0, 0, 1, 0},
       "unpacking Question.Class: insufficient data for base length type",
       ""},
      {"root", {0, 0, 1, 0, 1}, "", "."},
      {"raw bytes kept, a dot escaped",
       cat(labels({"A_b", std::string("\x00\xff.", 3)}), {0, 1, 0, 1}), "",
       std::string("A_b.\x00\xff\\..", 9)},
      {"dot inside a label", cat(labels({"www.example", "com"}), {0, 1, 0, 1}), "",
       "www\\.example.com."},
      {"backslash inside a label", cat(labels({"a\\", "\\.b"}), {0, 1, 0, 1}), "",
       "a\\\\.\\\\\\.b."},
      {"254 bytes of text: 255 octets", cat(name254, {0, 1, 0, 1}), "", std::string(254, '?')},
      {"255 bytes of text: 256 octets", cat(name255, {0, 1, 0, 1}),
       "unpacking Question.Name: insufficient data for calculated length type", ""},
      {"256 bytes of text", cat(name256, {0, 1, 0, 1}),
       "unpacking Question.Name: insufficient data for calculated length type", ""},
      {"escaped text of 255 bytes",
       cat(labels({dots63, std::string(61, '.'), "abcd"}), {0, 1, 0, 1}), "",
       escaped63 + "." + escaped63.substr(4) + ".abcd."},
      {"escaped text longer than a Name", cat(labels({dots63, dots63, "a"}), {0, 1, 0, 1}),
       "unpacking Question.Name: insufficient data for calculated length type", ""},
  };
  // Ten pointers in one name decode; eleven do not. From offset 12: the
  // question name as a pointer, type and class, the name 1 'a' 0 at 18, then a
  // chain of pointers each pointing at the one before (the first at 18).
  for (int ptrs : {10, 11}) {
    // This name sits at 18 because the header takes 12 bytes and the question's pointer, type and
    // class take 6.
    Bytes chain = {1, 'a', 0};
    uint16_t last = 18;
    // Starts at 1 because the question's own pointer counts as one of ptrs. For 10 the chain holds
    // nine pointers, at 21, 23 and so on up to 37, and the question points at 37; for 11 the last
    // is at 39.
    for (int i = 1; i < ptrs; ++i) {
      const auto at = static_cast<uint16_t>(18 + chain.size());
      chain.push_back(0xC0);
      // One byte is enough for the target because the offsets stay far below 256. A longer chain
      // would need the upper bits of the offset in the 0xC0 byte as well.
      chain.push_back(static_cast<uint8_t>(last));
      last = at;
    }
    const Bytes q = cat(Bytes{0xC0, static_cast<uint8_t>(last), 0, 1, 0, 1}, chain);
    cases.push_back({std::to_string(ptrs) + " pointers", q,
                     ptrs == 10 ? "" : "unpacking Question.Name: too many pointers (>10)", "a."});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    Error err = m.Unpack(cat(header(1, 0, 1), c.question));
    EXPECT_EQ(err.text(), c.err);
    if (c.err.empty()) {
      ASSERT_EQ(m.Questions.size(), 1u);
      EXPECT_EQ(m.Questions[0].Type, TypeA);  // read right after the name or its first pointer
      EXPECT_EQ(m.Questions[0].Class, ClassINET);
      if (c.want.find('?') == std::string::npos) {
        EXPECT_EQ(m.Questions[0].Name.String(), c.want);
      } else {
        EXPECT_EQ(m.Questions[0].Name.Length, c.want.size());
      }
      // It packs back to the same bytes (pointers aside: the question is then
      // written out in full).
      auto packed = m.Pack();
      ASSERT_TRUE(packed.ok()) << packed.error().text();
      // Names that begin with a pointer are left out, since Pack writes the first name of a
      // message in full. For the others the exact bytes show that escaping on unpack and
      // unescaping on pack cancel out.
      if (c.question.size() > 4 && c.question[0] != 0xC0) {
        EXPECT_EQ(*packed, cat(header(1, 0, 1), c.question));
      }
    } else {
      // A question that fails part way, even in its class field after a good name, is not added to
      // the list.
      EXPECT_TRUE(m.Questions.empty());
    }
  }
}

// N accepts text that is not a valid name, so the rules for labels, length and the final dot are
// enforced when packing, and the error carries the path "packing Question: Name: ".
TEST(Message, NamePacking) {
  struct Case {
    std::string name;
    std::string err;  // empty: packs
  };
  const std::string canon = "name is not in canonical format (it must end with a .)";
  const std::string l63(63, 'x'), tooLong = "name exceeds maximum length (255 octets)";
  // Limits apply to the label bytes, not to the text. These 64 escaped dots are 128 bytes of text
  // but a label of 64, one over the limit; substr(2) removes one escape and leaves a legal label
  // of 63.
  std::string escapedDots;  // 64 dots inside one label
  for (int i = 0; i < 64; ++i) escapedDots += "\\.";
  // Three labels of 63 and one of 61 pack to exactly 255 octets, and one more byte is too long. In
  // "a\\.." the first dot is escaped and the second ends the name, so it packs. In "a\\\\.." the
  // backslash is the escaped byte, so both dots are separators with an empty label between them.
  const Case cases[] = {
      {".", ""},
      {std::string(63, 'a') + ".b.", ""},
      {std::string(64, 'a') + ".b.", "segment length too long"},
      {l63 + "." + l63 + "." + l63 + "." + std::string(61, 'y') + ".", ""},  // 255 octets
      {l63 + "." + l63 + "." + l63 + "." + std::string(62, 'y') + ".", tooLong},
      // 255 bytes of text with a backslash that is a label byte itself.
      {l63 + "." + l63 + "." + l63 + ".\\" + std::string(61, 'y') + ".", tooLong},
      {escapedDots.substr(2) + ".", ""},  // 63 dots in one label
      {escapedDots + ".", "segment length too long"},
      {"a\\.", canon},  // the final dot is escaped
      {"a\\..", ""},
      {"a\\\\..", "zero length segment"},
      {"a..b.", "zero length segment"},
      {".a.", "zero length segment"},
      {"..", "zero length segment"},
      {"a.b", canon},
      {"", canon},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    m.Questions.push_back({N(c.name), TypeA, ClassINET});
    // The byte already in the buffer shows that a failed AppendPack leaves the caller's data as it
    // was, with no part of the header or question behind it.
    std::vector<uint8_t> b = {0xAA};
    Error err = m.AppendPack(b);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_EQ(err.text(), "packing Question: Name: " + c.err);
      EXPECT_EQ(b, Bytes{0xAA});
    }
  }
  // Escapes stand for the label bytes; a backslash before any other byte is
  // a label byte itself.
  const std::pair<std::string, Bytes> escapes[] = {
      {"www\\.example.com.", labels({"www.example", "com"})},
      {"a\\\\b.c.", labels({"a\\b", "c"})},
      {"a\\b.c.", labels({"a\\b", "c"})},
      {"\\..", labels({"."})},
      {"\\\\\\..", labels({"\\."})},
  };
  // Two spellings can give the same wire name: "a\\\\b.c." and "a\\b.c." both pack to the label a,
  // backslash, b. Unpacking yields the escaped spelling, as the backslash case in NameUnpacking
  // shows, so text need not survive a round trip unchanged.
  for (const auto& [text, wire] : escapes) {
    SCOPED_TRACE(text);
    Message m;
    m.Questions.push_back({N(text), TypeA, ClassINET});
    auto packed = m.Pack();
    ASSERT_TRUE(packed.ok()) << packed.error().text();
    EXPECT_EQ(*packed, cat(cat(header(0, 0, 1), wire), {0, 1, 0, 1}));
  }

  // The root name has no labels, so it is just the closing zero byte, followed by type 2 and class
  // 1.
  Message root;
  root.Questions.push_back({N("."), TypeNS, ClassINET});
  EXPECT_EQ(*root.Pack(), cat(header(0, 0, 1), {0, 0, 2, 0, 1}));

  // NewName checks only that the text fits, not its form: 255 letters without a final dot are
  // accepted here although they could not be packed.
  EXPECT_EQ(NewName(std::string(255, 'a')).ok(), true);
  EXPECT_EQ(NewName(std::string(256, 'a')).error().text(),
            "insufficient data for calculated length type");
}

// The offsets follow from the sizes. The question name starts at 12 with "example." at 14, and the
// question ends at 27. The first answer is a 2-byte pointer, 10 bytes of fixed fields and 4 of
// address, which puts the next one at 43. Its owner takes 4 bytes and its fixed fields 10, so the
// CNAME target starts at 57. Its data length is 4, the compressed size: 1 'b' and a pointer.
TEST(Message, Compression) {
  Message m;
  m.Header.Response = true;
  m.Questions.push_back({N("a.example."), TypeA, ClassINET});
  m.Answers.push_back(aRecord("a.example.", 1));
  Resource cname = aRecord("A.example.", 2);  // differs in case: not compressed against a.
  cname.Body = CNAMEResource{N("b.example.")};
  m.Answers.push_back(cname);
  m.Answers.push_back(aRecord("b.example.", 3));
  auto wire = m.Pack();
  ASSERT_TRUE(wire.ok());
  Bytes want = cat(header(0, 0x8000, 1, 3), cat(labels({"a", "example"}), {0, 1, 0, 1}));
  want = cat(want, {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 1});
  // A.example. at 43: 'A' written, example. -> 14.
  want = cat(want, {1, 'A', 0xC0, 14, 0, 5, 0, 1, 0, 0, 0, 60, 0, 4, 1, 'b', 0xC0, 14});
  // b.example. recorded at 57 by the CNAME target.
  want = cat(want, {0xC0, 57, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 3});
  EXPECT_EQ(*wire, want);
  Message back;
  ASSERT_FALSE(back.Unpack(*wire));
  EXPECT_EQ(back.GoString(), m.GoString());

  // Appending to a non-empty buffer counts offsets from the message start.
  std::vector<uint8_t> b = {0xDE, 0xAD, 0xBE};
  ASSERT_FALSE(m.AppendPack(b));
  EXPECT_EQ(Bytes(b.begin() + 3, b.end()), want);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 3), (Bytes{0xDE, 0xAD, 0xBE}));
}

// Suffixes must be matched at label boundaries of the wire form. The question name is 3 "a.b" at
// 12 and 7 "example" at 16, so the owner "b.example." may share only 16 and has to write its own
// 'b'. The owner "x.a\\.b.example." does share the whole name and points at 12.
TEST(Message, CompressionNeverPointsIntoAnEscapedLabel) {
  // "b.example." is text inside the question name but not one of its label
  // suffixes: the label is "a.b".
  Message m;
  m.Questions.push_back({N("a\\.b.example."), TypeA, ClassINET});
  m.Answers.push_back(aRecord("b.example.", 1));
  m.Answers.push_back(aRecord("x.a\\.b.example.", 2));
  auto wire = m.Pack();
  ASSERT_TRUE(wire.ok()) << wire.error().text();
  Bytes want = cat(header(0, 0, 1, 2), cat(labels({"a.b", "example"}), {0, 1, 0, 1}));
  want = cat(want, {1, 'b', 0xC0, 16, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 1});
  want = cat(want, {1, 'x', 0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 2});
  EXPECT_EQ(*wire, want);
  Message back;
  ASSERT_FALSE(back.Unpack(*wire));
  EXPECT_EQ(back.GoString(), m.GoString());
}

TEST(Message, CompressionWithManyNames) {
  // Enough distinct suffixes to outgrow the small table; every repeated
  // owner must still become a pointer to its first occurrence.
  Message m;
  // The 60 owners and 7 zones make 67 distinct suffixes. The second round repeats the owners in
  // the same order, so each of its records can be a bare pointer.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 60; ++i) {
      m.Answers.push_back(
          aRecord("h" + std::to_string(i) + ".zone" + std::to_string(i % 7) + ".", 1));
    }
  }
  auto wire = m.Pack();
  ASSERT_TRUE(wire.ok());
  // Each repeated record is 2 + 10 + 4 = 16 bytes, so the second round is the last 960 bytes. Had
  // one owner been written in full, the records before it would not start where this calculation
  // expects them.
  const size_t second = wire->size() - 60 * 16;  // pointer owner + fixed fields + 4 bytes
  for (int i = 0; i < 60; ++i) {
    // The two top bits mark a pointer. They do not show where it leads; the round trip below
    // checks that the targets are right.
    EXPECT_EQ((*wire)[second + 16 * i] & 0xC0, 0xC0) << i;
  }
  Message back;
  ASSERT_FALSE(back.Unpack(*wire));
  EXPECT_EQ(back.GoString(), m.GoString());
}

// A pointer has 14 bits for its offset, so a suffix that starts after 16383 cannot be a target and
// must not be recorded. Recording it would cut the offset short and make later names point to the
// wrong place.
TEST(Message, CompressionStopsRecordingPast16383Bytes) {
  Message m;
  m.Questions.push_back({N("early.example."), TypeA, ClassINET});
  // Fill the message past 16383 bytes with uncompressible TXT records.
  for (int i = 0; i < 70; ++i) {
    // Each of these records takes 263 bytes: a pointer, 10 bytes of fixed fields, and a length
    // byte with 250 characters. Seventy of them after the 31 bytes of header and question end at
    // 18441, well past the limit.
    Resource r = aRecord("early.example.", 0);
    r.Body = TXTResource{{std::string(250, 'x')}};
    m.Answers.push_back(r);
  }
  m.Answers.push_back(aRecord("late.example.", 1));   // recorded? no: past 16383
  m.Answers.push_back(aRecord("late.example.", 2));   // so written in full again
  m.Answers.push_back(aRecord("early.example.", 3));  // earlier suffixes still used
  auto wire = m.Pack();
  ASSERT_TRUE(wire.ok());
  // "late" is spelled out, but "example." still becomes a pointer to 18, where it follows the 6
  // bytes of "early" in the question name at 12.
  const Bytes lateFull = cat(Bytes{4, 'l', 'a', 't', 'e'}, Bytes{0xC0, 18});
  const size_t end = wire->size();
  const size_t rec = 5 + 2 + 10 + 4;  // one late.example. A record
  // Guards the test's own setup: the first late.example. record must begin beyond the limit, or
  // the checks below would prove nothing. The 16 is the size of the final record, whose owner is a
  // bare pointer.
  ASSERT_GT(end - 2 * rec - 16, 16383u);
  EXPECT_EQ(Bytes(wire->begin() + (end - 16 - 2 * rec), wire->begin() + (end - 16 - 2 * rec) + 7),
            lateFull);
  EXPECT_EQ(Bytes(wire->begin() + (end - 16 - rec), wire->begin() + (end - 16 - rec) + 7),
            lateFull);
  EXPECT_EQ(Bytes(wire->end() - 16, wire->end() - 14), (Bytes{0xC0, 12}));
  Message back;
  ASSERT_FALSE(back.Unpack(*wire));
  EXPECT_EQ(back.GoString(), m.GoString());
}

TEST(Message, PackingNeverWritesPastTheBuffer) {
  // Every body type, escaped and compressed names and an OPT record: every
  // writer path. Longer than a UDP reply, so AppendPack overflows its stack
  // room and takes its second pass.
  Message m;
  m.Header.ID = 7;
  m.Header.Response = true;
  m.Questions.push_back({N("w\\.w.example."), TypeA, ClassINET});
  m.Answers = {
      rr("w\\.w.example.", CNAMEResource{N("a.example.")}),
      rr("a.example.", AResource{{192, 0, 2, 1}}),
      rr("a.example.", AAAAResource{{0x20, 0x01, 0x0d, 0xb8, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}),
      rr("example.", MXResource{10, N("mx.example.")}),
      rr("example.", NSResource{N("ns.example.")}),
      rr("1.2.0.192.in-addr.arpa.", PTRResource{N("a.example.")}),
      rr("_sip._udp.example.", SRVResource{1, 2, 5060, N("sip.example.")}),
      rr("example.", TXTResource{{std::string(255, 't'), std::string(255, 'u'),
                                  std::string(255, 'v'), std::string(255, 'w')}}),
      rr("example.", CAAResource{0, "issue", "\"ca.example\""}),
      rr("example.", UnknownResource{Type(99), "\x01\x02"}),
  };
  // The SOA record brings two names and five numbers in one body, so the cut points below also
  // fall inside and between those.
  m.Authorities.push_back(
      rr("example.", SOAResource{N("ns.example."), N("hostmaster.example."), 1, 2, 3, 4, 5}));
  Resource opt;
  ASSERT_FALSE(opt.Header.SetEDNS0(1232, RCodeSuccess, true));
  opt.Body = OPTResource{{Option{10, "12345678"}}};
  m.Additionals.push_back(opt);

  auto want = m.Pack();
  ASSERT_TRUE(want.ok()) << want.error().text();
  ASSERT_GT(want->size(), 1232u);
  constexpr size_t kGuard = 16;
  // Tries each possible room from nothing up to the exact size, so the end of the buffer falls
  // once at every byte of the message. The last round, with n equal to the size, shows that an
  // exact fit is not refused.
  for (size_t n = 0; n <= want->size(); ++n) {
    std::vector<uint8_t> buf(n + kGuard, 0xA5);
    wire::Writer out(buf.data(), 0, n);
    Error err = wire::packMessage(m, out, 0);
    // The writer is told of n bytes but the buffer has 16 more, filled with 0xA5. A write past the
    // limit thus lands in memory the test owns and can be seen. The guard is checked before the
    // error, since a writer could report the overflow after having already overrun.
    ASSERT_EQ(Bytes(buf.begin() + n, buf.end()), Bytes(kGuard, 0xA5)) << "room " << n;
    if (n < want->size()) {
      ASSERT_EQ(err.text(), "packed message overflows its buffer") << "room " << n;
    } else {
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), *want);
    }
  }
  // The second pass behind bytes already in the buffer gives the same message.
  std::vector<uint8_t> b = {0xDE, 0xAD};
  ASSERT_FALSE(m.AppendPack(b));
  EXPECT_EQ(b, cat(Bytes{0xDE, 0xAD}, *want));
}

// Sections must be read in order, and a section counts as finished only once a call has returned
// ErrSectionDone or an All method has run through it. Asking for a later section gives
// ErrNotStarted and, as the successful calls after it show, does not disturb the parser's
// position.
TEST(Message, ParserStateMachine) {
  Message src;
  src.Questions.push_back({N("q."), TypeA, ClassINET});
  src.Answers.push_back(aRecord("q.", 1));
  src.Additionals.push_back(aRecord("q.", 2));
  const Bytes wire = *src.Pack();

  Parser p;
  EXPECT_TRUE(p.Question().error() == ErrNotStarted);
  ASSERT_TRUE(p.Start(wire).ok());
  EXPECT_TRUE(p.Answer().error() == ErrNotStarted);
  EXPECT_TRUE(p.Additional().error() == ErrNotStarted);
  ASSERT_TRUE(p.Question().ok());
  EXPECT_TRUE(p.Answer().error() == ErrNotStarted);     // questions not yet exhausted
  EXPECT_TRUE(p.Question().error() == ErrSectionDone);  // ends the section, moves on
  EXPECT_TRUE(p.Question().error() == ErrSectionDone);
  // AllAnswers also consumes the end of the section, so the next Answer reports it as done and the
  // authorities can be read at once.
  auto answers = p.AllAnswers();
  ASSERT_TRUE(answers.ok());
  ASSERT_EQ(answers->size(), 1u);
  EXPECT_TRUE(p.Answer().error() == ErrSectionDone);
  // An empty section gives an empty list, not an error. It is still walked here before the
  // additionals are asked for.
  auto auth = p.AllAuthorities();
  ASSERT_TRUE(auth.ok());
  EXPECT_TRUE(auth->empty());
  auto add = p.Additional();
  ASSERT_TRUE(add.ok());
  EXPECT_EQ(add->GoString(), src.Additionals[0].GoString());
  EXPECT_TRUE(p.Additional().error() == ErrSectionDone);
  EXPECT_TRUE(p.Additional().error() == ErrSectionDone);
  EXPECT_EQ(ErrSectionDone.text(), "parsing/packing of this section has completed");
  EXPECT_EQ(ErrNotStarted.text(), "parsing/packing of this type isn't available yet");

  // Start on a used parser begins again.
  ASSERT_TRUE(p.Start(wire).ok());
  auto qs = p.AllQuestions();
  ASSERT_TRUE(qs.ok());
  EXPECT_EQ(qs->size(), 1u);
}

// After a failed Unpack the Message is a mixture: the header and question are new, the answers are
// empty because their only record failed, and the authorities still hold the earlier content. A
// caller must therefore check the error before using any list.
TEST(Message, UnpackKeepsWhatItDecodedBeforeAFailure) {
  Message m;
  m.Authorities.push_back(aRecord("old.", 9));
  Bytes wire = cat(header(0x4242, 0, 1, 1, 1), cat(labels({"q"}), {0, 1, 0, 1}));
  // Root owner, type 1, class 1, a TTL of zero and a data length of 4, with just two of the four
  // address bytes present.
  wire = cat(wire, {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2});  // A record cut short
  EXPECT_EQ(m.Unpack(wire).text(),
            "unpacking Answer: A record: insufficient data for base length type");
  EXPECT_EQ(m.Header.ID, 0x4242);
  EXPECT_EQ(m.Questions.size(), 1u);
  EXPECT_TRUE(m.Answers.empty());
  ASSERT_EQ(m.Authorities.size(), 1u);  // not reached
  EXPECT_EQ(m.Authorities[0].Header.Name.String(), "old.");

  // An OPT record in a later section keeps its options too.
  Resource opt;
  (void)opt.Header.SetEDNS0(1232, RCodeSuccess, false);
  opt.Body = OPTResource{{Option{10, "12345678"}}};
  m.Additionals.assign(1, opt);
  EXPECT_TRUE(m.Unpack(wire));
  ASSERT_EQ(m.Additionals.size(), 1u);
  EXPECT_EQ(GoString(m.Additionals[0].Body), GoString(opt.Body));

  // Counts smaller than the records present, and trailing bytes, are fine.
  Bytes trailing = cat(header(1, 0, 1), cat(labels({"q"}), {0, 1, 0, 1, 0xFF, 0xFF, 0xFF}));
  ASSERT_FALSE(m.Unpack(trailing));
  EXPECT_EQ(m.Questions.size(), 1u);
}

// A reused Message hands the option list of one query's OPT record to the
// next: what each query decodes is its own options and nothing left over.
TEST(Message, ReusedMessageDecodesEachQuerysOwnOptions) {
  // With edns false the query carries no additional record at all, which differs from an OPT
  // record with an empty option list.
  const auto query = [](std::vector<Option> options, bool edns = true) {
    Message q;
    q.Questions.push_back({N("a.example."), TypeA, ClassINET});
    if (edns) {
      Resource opt;
      (void)opt.Header.SetEDNS0(1232, RCodeSuccess, false);
      opt.Body = OPTResource{std::move(options)};
      q.Additionals.push_back(opt);
    }
    return q.Pack().value();
  };
  const std::string serverCookie(24, 'c');  // longer than a short string holds inline
  // The order matters, because each case decodes into what the one before left in m: two options,
  // then fewer and shorter, then no record, then an empty list, then two again. Sorting or
  // isolating the cases would lose the leftovers they look for.
  const struct {
    const char* name;
    Bytes wire;
    std::string want;  // GoString of the additional section's body, or "" for none
  } cases[] = {
      {"two options", query({{10, serverCookie}, {12, std::string(3, '\0')}}),
       GoString(OPTResource{{{10, serverCookie}, {12, std::string(3, '\0')}}})},
      {"one shorter option", query({{10, "abcdefgh"}}), GoString(OPTResource{{{10, "abcdefgh"}}})},
      {"no OPT record", query({}, false), ""},
      {"no options", query({}), GoString(OPTResource{})},
      {"two again", query({{8, "x"}, {10, serverCookie}}),
       GoString(OPTResource{{{8, "x"}, {10, serverCookie}}})},
  };
  Message m;
  // The first pass relies on Unpack alone to replace the old content, the second calls Reset in
  // between. Both must give the same results, and m is carried from one pass into the other.
  for (bool reset : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (reset ? " after Reset" : ""));
      if (reset) m.Reset();
      ASSERT_FALSE(m.Unpack(c.wire));
      if (c.want.empty()) {
        EXPECT_TRUE(m.Additionals.empty());
      } else {
        ASSERT_EQ(m.Additionals.size(), 1u);
        EXPECT_EQ(GoString(m.Additionals[0].Body), c.want);
      }
    }
  }
}

// The header stores each count in 16 bits, so 65535 is the largest a section can have; 65536 would
// wrap to 0.
TEST(Message, TooManyEntriesToPack) {
  // Counted before anything is written; 65535 entries are still allowed.
  Message m;
  std::vector<uint8_t> b;
  m.Questions.resize(65536, Question{N("a."), TypeA, ClassINET});
  EXPECT_EQ(m.AppendPack(b).text(), "too many Questions to pack (>65535)");
  EXPECT_TRUE(b.empty());
  m.Questions.pop_back();
  EXPECT_FALSE(m.AppendPack(b));
  m.Questions.clear();

  struct Case {
    std::vector<Resource> Message::*list;
    std::string err;
  };
  const Case cases[] = {{&Message::Answers, "too many Answers to pack (>65535)"},
                        {&Message::Authorities, "too many Authorities to pack (>65535)"},
                        {&Message::Additionals, "too many Additionals to pack (>65535)"}};
  // Each list is emptied again after its check, so that just one list is over the limit at a time
  // and the error can be tied to it. Releasing the memory as well keeps three lists of 65536
  // records from being held together.
  for (const Case& c : cases) {
    (m.*c.list).resize(65536);
    EXPECT_EQ(m.AppendPack(b).text(), c.err);
    (m.*c.list).clear();
    (m.*c.list).shrink_to_fit();
  }
}

TEST(Message, EnumerationTexts) {
  struct Case {
    std::string got, want;
  };
  // String gives the bare name and GoString adds the package prefix, but a value without a name is
  // a plain decimal number in both. OpCode prints as a number in either case shown. Class 1232 is
  // a realistic value, since an OPT record carries its UDP payload size in the class field.
  const Case cases[] = {
      {String(TypeA), "TypeA"},
      {String(TypeCAA), "TypeCAA"},
      {String(static_cast<Type>(99)), "99"},
      {GoString(TypeAAAA), "dnsmessage.TypeAAAA"},
      {GoString(static_cast<Type>(99)), "99"},
      {String(ClassINET), "ClassINET"},
      {GoString(ClassANY), "dnsmessage.ClassANY"},
      {GoString(static_cast<Class>(1232)), "1232"},
      {String(RCodeRefused), "RCodeRefused"},
      {GoString(RCodeNameError), "dnsmessage.RCodeNameError"},
      {String(static_cast<RCode>(16)), "16"},
      {GoString(OpCode{}), "0"},
      {GoString(static_cast<OpCode>(5)), "5"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  const Type named[] = {TypeA,     TypeNS,    TypeCNAME, TypeSOA, TypeWKS,  TypePTR,
                        TypeHINFO, TypeMINFO, TypeMX,    TypeTXT, TypeAAAA, TypeSRV,
                        TypeOPT,   TypeAXFR,  TypeALL,   TypeCAA};
  const char* names[] = {"TypeA",     "TypeNS",    "TypeCNAME", "TypeSOA", "TypeWKS",  "TypePTR",
                         "TypeHINFO", "TypeMINFO", "TypeMX",    "TypeTXT", "TypeAAAA", "TypeSRV",
                         "TypeOPT",   "TypeAXFR",  "TypeALL",   "TypeCAA"};
  // The two arrays are matched by index, so a type added to one needs its name at the same place
  // in the other. The "key:" prefix shows that AppendString adds to the string and keeps what it
  // held.
  for (size_t i = 0; i < std::size(named); ++i) {
    std::string s = "key:";
    AppendString(s, named[i]);
    EXPECT_EQ(s, std::string("key:") + names[i]);
  }
  // Class values start at 1, so the empty string merely fills index 0 and is not compared.
  const char* classes[] = {"", "ClassINET", "ClassCSNET", "ClassCHAOS", "ClassHESIOD"};
  for (int c = 1; c <= 4; ++c) EXPECT_EQ(String(static_cast<Class>(c)), classes[c]);
  const char* rcodes[] = {"RCodeSuccess",   "RCodeFormatError",    "RCodeServerFailure",
                          "RCodeNameError", "RCodeNotImplemented", "RCodeRefused"};
  for (int r = 0; r <= 5; ++r) EXPECT_EQ(String(static_cast<RCode>(r)), rcodes[r]);
}

TEST(Message, NameTexts) {
  // String returns the bytes untouched, while GoString writes some of them as \\x and two hex
  // digits. Here that applies to the underscore, star and equals sign as well as 0x7f and the two
  // bytes above it, while letters, digits, dots, the hyphen and the space stay as they are.
  const Name n = N("_sip._tcp.*.Ex-1 =\x7f\xc3\xa9.");
  EXPECT_EQ(n.String(), "_sip._tcp.*.Ex-1 =\x7f\xc3\xa9.");
  EXPECT_EQ(n.GoString(),
            "dnsmessage.MustNewName(\"\\x5fsip.\\x5ftcp.\\x2a.Ex-1 \\x3d\\x7f\\xc3\\xa9.\")");
  EXPECT_EQ(Question({N("a."), static_cast<Type>(65280), ClassCHAOS}).GoString(),
            "dnsmessage.Question{Name: dnsmessage.MustNewName(\"a.\"), Type: 65280, Class: "
            "dnsmessage.ClassCHAOS}");
}

}  // namespace
}  // namespace vantor::dnsmessage
