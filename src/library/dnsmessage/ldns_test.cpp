// Cross-check against an independent DNS implementation (ldns), both ways:
// replies packed here are parsed by ldns to the same records, and messages
// written by ldns are unpacked here to the same content.
#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "library/dnsmessage/message.h"
#include "library/dnsmessage/testing.h"

namespace vantor::dnsmessage {
namespace {

using namespace dnsmessage::testing;  // NOLINT

// Lets a unique_ptr release a packet together with its records, so an ASSERT that leaves the test
// early still frees it.
struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;

// Takes over a malloc'ed string from ldns: copies it, then frees it. ldns returns null when it
// cannot render a record; that becomes "(null)", so a comparison fails with readable text instead
// of crashing, and free accepts the null.
std::string takeString(char* s) {
  std::string out = s != nullptr ? s : "(null)";
  std::free(s);
  return out;
}

std::vector<std::string> sectionLines(const ldns_rr_list* list) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) {
    lines.push_back(takeString(ldns_rr2str(ldns_rr_list_rr(list, i))));
  }
  return lines;
}

// Direction one: ten records of ten types, a question and an OPT record are packed here, and
// ldns's own text form of what it parsed is the yardstick.
TEST(Ldns, ParsesOurReplies) {
  Message m;
  m.Header.ID = 4242;
  m.Header.Response = true;
  m.Header.RecursionDesired = true;
  m.Header.RCode = RCodeNameError;
  m.Questions.push_back({N("www.example.com."), TypeA, ClassINET});
  // The CAA value holds double quotes that packing removes. ldns adds its own when printing, so
  // the expected line shows one pair; quotes left in the packed bytes would show up as a mismatch
  // there.
  m.Answers = {
      rr("www.example.com.", CNAMEResource{N("web.example.com.")}, 300),
      rr("web.example.com.", AResource{{192, 0, 2, 1}}, 60),
      rr("web.example.com.",
         AAAAResource{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10}}, 60),
      rr("example.com.", MXResource{10, N("mail.example.com.")}, 3600),
      rr("example.com.", NSResource{N("ns1.example.com.")}, 3600),
      rr("example.com.",
         SOAResource{N("ns1.example.com."), N("hostmaster.example.com."), 2024010101, 7200, 3600,
                     1209600, 300},
         3600),
      rr("example.com.", TXTResource{{"v=spf1 -all", "second"}}, 120),
      rr("_sip._udp.example.com.", SRVResource{10, 5, 5060, N("sip.example.com.")}, 30),
      rr("example.com.", CAAResource{0, "issue", "\"letsencrypt.org\""}, 3600),
      rr("1.2.0.192.in-addr.arpa.", PTRResource{N("web.example.com.")}, 300),
  };
  Resource opt;
  // An empty Error converts to false, so ASSERT_FALSE means success here and for Unpack further
  // down.
  ASSERT_FALSE(opt.Header.SetEDNS0(1232, RCodeSuccess, true));
  opt.Body = OPTResource{{Option{10, "\x01\x02\x03\x04\x05\x06\x07\x08"}}};
  m.Additionals.push_back(opt);

  auto wire = m.Pack();
  ASSERT_TRUE(wire.ok()) << wire.error().text();
  ldns_pkt* raw = nullptr;
  ASSERT_EQ(ldns_wire2pkt(&raw, wire->data(), wire->size()), LDNS_STATUS_OK);
  // Ownership moves to `pkt` right after the parse, before a later check can leave the test.
  PktPtr pkt(raw);

  EXPECT_EQ(ldns_pkt_id(pkt.get()), 4242);
  EXPECT_TRUE(ldns_pkt_qr(pkt.get()));
  EXPECT_TRUE(ldns_pkt_rd(pkt.get()));
  EXPECT_FALSE(ldns_pkt_aa(pkt.get()));
  EXPECT_EQ(ldns_pkt_get_rcode(pkt.get()), LDNS_RCODE_NXDOMAIN);
  // A question has no TTL, so its line has one field less than the answers below.
  EXPECT_EQ(sectionLines(ldns_pkt_question(pkt.get())),
            std::vector<std::string>{"www.example.com.\tIN\tA\n"});
  const std::vector<std::string> want = {
      "www.example.com.\t300\tIN\tCNAME\tweb.example.com.\n",
      "web.example.com.\t60\tIN\tA\t192.0.2.1\n",
      "web.example.com.\t60\tIN\tAAAA\t2001:db8::10\n",
      "example.com.\t3600\tIN\tMX\t10 mail.example.com.\n",
      "example.com.\t3600\tIN\tNS\tns1.example.com.\n",
      "example.com.\t3600\tIN\tSOA\tns1.example.com. hostmaster.example.com. 2024010101 7200 "
      "3600 1209600 300\n",
      "example.com.\t120\tIN\tTXT\t\"v=spf1 -all\" \"second\"\n",
      "_sip._udp.example.com.\t30\tIN\tSRV\t10 5 5060 sip.example.com.\n",
      "example.com.\t3600\tIN\tCAA\t0 issue \"letsencrypt.org\"\n",
      "1.2.0.192.in-addr.arpa.\t300\tIN\tPTR\tweb.example.com.\n",
  };
  EXPECT_EQ(sectionLines(ldns_pkt_answer(pkt.get())), want);

  // ldns takes the OPT record out of the additional section into its EDNS fields.
  EXPECT_TRUE(ldns_pkt_edns(pkt.get()));
  EXPECT_EQ(ldns_pkt_edns_udp_size(pkt.get()), 1232);
  EXPECT_TRUE(ldns_pkt_edns_do(pkt.get()));
  EXPECT_EQ(ldns_pkt_edns_version(pkt.get()), 0);
  ldns_rdf* data = ldns_pkt_edns_data(pkt.get());
  ASSERT_NE(data, nullptr);
  // ldns keeps the options as raw bytes: 2 for the code (10), 2 for the length (8), then the 8
  // data bytes, 12 in all. The explicit length is needed because the expected literal begins with
  // a zero byte, where a plain C string would end.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ldns_rdf_data(data)), ldns_rdf_size(data)),
            std::string("\x00\x0a\x00\x08\x01\x02\x03\x04\x05\x06\x07\x08", 12));

  // Compression was used: the packed reply is much smaller than the sum of
  // uncompressed names.
  EXPECT_LT(wire->size(), 400u);
}

// Direction two: ldns builds the message from presentation text, and each decoded field is
// compared with what that text says.
TEST(Ldns, WeUnpackItsMessages) {
  // After C++ unescaping the second TXT string reads a\\b, which ldns takes as the three
  // characters a\b; the expected body below shows that single backslash as \x5c.
  const char* records[] = {
      "www.example.com. 300 IN CNAME web.example.com.",
      "web.example.com. 60 IN A 192.0.2.1",
      "web.example.com. 60 IN AAAA 2001:db8::10",
      "example.com. 3600 IN MX 10 mail.example.com.",
      "example.com. 3600 IN NS ns1.example.com.",
      ("example.com. 3600 IN SOA ns1.example.com. hostmaster.example.com. 2024010101 7200 3600 "
       "1209600 300"),
      "example.com. 120 IN TXT \"v=spf1 -all\" \"a\\\\b\"",
      "_sip._udp.example.com. 30 IN SRV 10 5 5060 sip.example.com.",
      "example.com. 3600 IN CAA 0 issue \"letsencrypt.org\"",
      "1.2.0.192.in-addr.arpa. 300 IN PTR web.example.com.",
  };
  ldns_rdf* qname = ldns_dname_new_frm_str("www.example.com.");
  // The packet takes over `qname` as the owner of its question, so it is freed with the packet and
  // must not be freed here.
  PktPtr pkt(ldns_pkt_query_new(qname, LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RD));
  ASSERT_NE(pkt, nullptr);
  ldns_pkt_set_id(pkt.get(), 777);
  // ldns_pkt_query_new makes a query; these two flags turn it into an authoritative reply.
  ldns_pkt_set_qr(pkt.get(), true);
  ldns_pkt_set_aa(pkt.get(), true);
  for (const char* text : records) {
    ldns_rr* r = nullptr;
    ASSERT_EQ(ldns_rr_new_frm_str(&r, text, 0, nullptr, nullptr), LDNS_STATUS_OK) << text;
    // The packet stores the pointer itself, so `r` belongs to it from here on and is not freed in
    // the loop.
    ASSERT_TRUE(ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_ANSWER, r));
  }
  // Setting EDNS values makes ldns write an OPT record, which Unpack then finds as the only entry
  // of Additionals.
  ldns_pkt_set_edns_udp_size(pkt.get(), 4096);
  ldns_pkt_set_edns_do(pkt.get(), true);
  uint8_t* wireRaw = nullptr;
  size_t size = 0;
  ASSERT_EQ(ldns_pkt2wire(&wireRaw, pkt.get(), &size), LDNS_STATUS_OK);
  const Bytes wire(wireRaw, wireRaw + size);
  std::free(wireRaw);
  // ldns compresses names, so our pointer handling is exercised: the first
  // answer's owner is a pointer to the question name.
  ASSERT_GT(wire.size(), 35u);
  EXPECT_EQ(wire[33], 0xC0);
  EXPECT_EQ(wire[34], 12);

  Message m;
  Error err = m.Unpack(wire);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(m.Header.GoString(),
            "dnsmessage.Header{ID: 777, Response: true, OpCode: 0, Authoritative: true, "
            "Truncated: false, RecursionDesired: true, RecursionAvailable: false, RCode: "
            "dnsmessage.RCodeSuccess}");
  ASSERT_EQ(m.Questions.size(), 1u);
  EXPECT_EQ(m.Questions[0].GoString(),
            "dnsmessage.Question{Name: dnsmessage.MustNewName(\"www.example.com.\"), Type: "
            "dnsmessage.TypeA, Class: dnsmessage.ClassINET}");
  struct Want {
    std::string owner;
    uint32_t ttl;
    std::string body;
  };
  // Rows follow the order of `records`. The CAA record comes back as an UnknownResource with its
  // raw data: the flags byte 0, the tag length 5, then the tag and the value without quotes.
  const Want want[] = {
      {"www.example.com.", 300,
       "dnsmessage.CNAMEResource{CNAME: dnsmessage.MustNewName(\"web.example.com.\")}"},
      {"web.example.com.", 60, "dnsmessage.AResource{A: [4]byte{192, 0, 2, 1}}"},
      {"web.example.com.", 60,
       "dnsmessage.AAAAResource{AAAA: [16]byte{32, 1, 13, 184, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
       "16}}"},
      {"example.com.", 3600,
       "dnsmessage.MXResource{Pref: 10, MX: dnsmessage.MustNewName(\"mail.example.com.\")}"},
      {"example.com.", 3600,
       "dnsmessage.NSResource{NS: dnsmessage.MustNewName(\"ns1.example.com.\")}"},
      {"example.com.", 3600,
       "dnsmessage.SOAResource{NS: dnsmessage.MustNewName(\"ns1.example.com.\"), MBox: "
       "dnsmessage.MustNewName(\"hostmaster.example.com.\"), Serial: 2024010101, Refresh: 7200, "
       "Retry: 3600, Expire: 1209600, MinTTL: 300}"},
      {"example.com.", 120,
       "dnsmessage.TXTResource{TXT: []string{\"v\\x3dspf1 -all\", \"a\\x5cb\"}}"},
      {"_sip._udp.example.com.", 30,
       "dnsmessage.SRVResource{Priority: 10, Weight: 5, Port: 5060, Target: "
       "dnsmessage.MustNewName(\"sip.example.com.\")}"},
      {"example.com.", 3600,
       "dnsmessage.UnknownResource{Type: dnsmessage.TypeCAA, Data: []byte{0, 5, 105, 115, 115, "
       "117, 101, 108, 101, 116, 115, 101, 110, 99, 114, 121, 112, 116, 46, 111, 114, 103}}"},
      {"1.2.0.192.in-addr.arpa.", 300,
       "dnsmessage.PTRResource{PTR: dnsmessage.MustNewName(\"web.example.com.\")}"},
  };
  // Must stop the test on a mismatch, as the loop indexes both lists by the same `i`.
  ASSERT_EQ(m.Answers.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].body);
    EXPECT_EQ(m.Answers[i].Header.Name.String(), want[i].owner);
    EXPECT_EQ(m.Answers[i].Header.TTL, want[i].ttl);
    EXPECT_EQ(m.Answers[i].Header.Class, ClassINET);
    EXPECT_EQ(GoString(m.Answers[i].Body), want[i].body);
  }
  ASSERT_EQ(m.Additionals.size(), 1u);
  const ResourceHeader& opt = m.Additionals[0].Header;
  EXPECT_EQ(opt.Type, TypeOPT);
  // An OPT record carries the sender's UDP payload size in its Class field.
  EXPECT_EQ(opt.Class, 4096);
  EXPECT_TRUE(opt.DNSSECAllowed());

  // Packed again by us, ldns reads the same records back.
  auto again = m.Pack();
  ASSERT_TRUE(again.ok());
  ldns_pkt* raw = nullptr;
  ASSERT_EQ(ldns_wire2pkt(&raw, again->data(), again->size()), LDNS_STATUS_OK);
  PktPtr back(raw);
  // Both sides are rendered by ldns, one from the original text and one after our unpacking and
  // packing. This also covers the CAA record, which is packed again from its raw bytes.
  EXPECT_EQ(sectionLines(ldns_pkt_answer(back.get())), sectionLines(ldns_pkt_answer(pkt.get())));
}

// Each name goes through both packers. For example \.\\.x. has two labels: the first is a dot and
// a backslash, two bytes on the wire, and the second is x. Taking the escaped dot for a separator
// would give different labels and a different text.
TEST(Ldns, DotsAndBackslashesInsideLabels) {
  // Presentation texts that both sides write the same way: a dot or a
  // backslash inside a label behind a backslash.
  const char* names[] = {"www\\.example.com.", "a\\\\b.example.com.", "\\.\\\\.x.",
                         "b.example.com."};
  for (const char* text : names) {
    SCOPED_TRACE(text);
    // ldns reads the name we pack...
    Message m;
    m.Questions.push_back({N(text), TypeTXT, ClassINET});
    m.Answers.push_back(rr(text, TXTResource{{"x"}}));
    auto wire = m.Pack();
    ASSERT_TRUE(wire.ok()) << wire.error().text();
    ldns_pkt* raw = nullptr;
    ASSERT_EQ(ldns_wire2pkt(&raw, wire->data(), wire->size()), LDNS_STATUS_OK);
    PktPtr pkt(raw);
    EXPECT_EQ(sectionLines(ldns_pkt_question(pkt.get())),
              std::vector<std::string>{std::string(text) + "\tIN\tTXT\n"});
    // `rr` is called without a TTL here, and the expected 300 is its default.
    EXPECT_EQ(sectionLines(ldns_pkt_answer(pkt.get())),
              std::vector<std::string>{std::string(text) + "\t300\tIN\tTXT\t\"x\"\n"});

    // ...and we read the name ldns packs.
    PktPtr query(
        ldns_pkt_query_new(ldns_dname_new_frm_str(text), LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, 0));
    ASSERT_NE(query, nullptr);
    uint8_t* qraw = nullptr;
    size_t size = 0;
    ASSERT_EQ(ldns_pkt2wire(&qraw, query.get(), &size), LDNS_STATUS_OK);
    const Bytes qwire(qraw, qraw + size);
    std::free(qraw);
    Message q;
    ASSERT_FALSE(q.Unpack(qwire));
    ASSERT_EQ(q.Questions.size(), 1u);
    EXPECT_EQ(q.Questions[0].Name.String(), text);
    auto echoed = q.Pack();
    ASSERT_TRUE(echoed.ok());
    // The comparison covers the whole message, so the ID, flags and counts must survive along with
    // the bytes of the name.
    EXPECT_EQ(*echoed, qwire) << "the question is echoed byte for byte";
  }
}

}  // namespace
}  // namespace vantor::dnsmessage
