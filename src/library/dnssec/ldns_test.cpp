// Cross-check against an independent DNSSEC implementation (ldns): the key
// tag and DS of our DNSKEYs, and signatures over RRsets with names in mixed
// case, verified by ldns from the records' presentation form.
#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include <ctime>
#include <string>
#include <vector>

#include "library/dnssec/dnssec.h"
#include "library/dnssec/testing.h"

namespace vantor::dnssec {
namespace {

using namespace dnssec::testing;  // NOLINT

struct RRFree {
  void operator()(ldns_rr* p) const { ldns_rr_free(p); }
};
using RRPtr = std::unique_ptr<ldns_rr, RRFree>;
struct ListFree {
  void operator()(ldns_rr_list* p) const { ldns_rr_list_deep_free(p); }
};
using ListPtr = std::unique_ptr<ldns_rr_list, ListFree>;

RRPtr parse(const std::string& text) {
  ldns_rr* rr = nullptr;
  const ldns_status st = ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr);
  EXPECT_EQ(st, LDNS_STATUS_OK) << text << ": " << ldns_get_errorstr_by_id(st);
  return RRPtr(rr);
}

// The RDATA of an ldns record, its fields one after another.
std::string rdataOf(const ldns_rr* rr) {
  std::string out;
  for (size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
    const ldns_rdf* f = ldns_rr_rdf(rr, i);
    out.append(reinterpret_cast<const char*>(ldns_rdf_data(f)), ldns_rdf_size(f));
  }
  return out;
}

std::string timeText(time_t t) {
  char buf[32];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

struct Record {
  std::string text;  // the RDATA in presentation form, for ldns
  dnsmessage::ResourceBody body;
};

TEST(Ldns, AgreesOnKeysAndVerifiesOurSignatures) {
  using dnsmessage::NewName;
  const std::pair<Algorithm, PKeyPtr> keys[] = {
      {Algorithm::kECDSAP256SHA256, Generate("EC", "P-256")},
      {Algorithm::kED25519, Generate("ED25519")},
  };
  const std::string zone = "Example.ORG.";
  const std::string owner = "WWW.example.Org.";
  struct RRset {
    dnsmessage::Type type;
    std::vector<Record> records;  // not in canonical order
  };
  const RRset sets[] = {
      {dnsmessage::TypeMX,
       {{"20 MX2.Example.ORG.", dnsmessage::MXResource{20, *NewName("MX2.Example.ORG.")}},
        {"10 Mail.Example.org.", dnsmessage::MXResource{10, *NewName("Mail.Example.org.")}},
        {"10 a.Example.ORG.", dnsmessage::MXResource{10, *NewName("a.Example.ORG.")}}}},
      {dnsmessage::TypeTXT,
       {{"\"Upper Case\" \"two\"", dnsmessage::TXTResource{{"Upper Case", "two"}}},
        {"\"lower\"", dnsmessage::TXTResource{{"lower"}}}}},
      {dnsmessage::TypeSOA,
       {{"NS1.Example.ORG. Host\\.Master.Example.ORG. 7 3600 600 86400 300",
         dnsmessage::SOAResource{*NewName("NS1.Example.ORG."),
                                 *NewName("Host\\.Master.Example.ORG."), 7, 3600, 600, 86400,
                                 300}}}},
      {dnsmessage::TypeSRV,
       {{"1 2 443 Target.Example.ORG.",
         dnsmessage::SRVResource{1, 2, 443, *NewName("Target.Example.ORG.")}}}},
  };
  const time_t now = std::time(nullptr);
  const uint32_t inception = static_cast<uint32_t>(now - 3600);
  const uint32_t expiration = static_cast<uint32_t>(now + 86400);

  for (const auto& [alg, pkey] : keys) {
    SCOPED_TRACE(AlgorithmName(alg));
    auto key = MustKey(PEMOf(pkey.get()));
    ASSERT_NE(key, nullptr);
    const std::string dnskey = DNSKEYRdata(kFlagsZSK, alg, key->PublicKey());
    const std::string signer = Wire(zone);
    RRPtr dnskeyRR = parse(zone + " 3600 IN DNSKEY 256 3 " + std::to_string(static_cast<int>(alg)) +
                           " " + ToBase64(key->PublicKey()));
    ASSERT_NE(dnskeyRR, nullptr);
    EXPECT_EQ(ToHex(rdataOf(dnskeyRR.get())), ToHex(dnskey));
    const uint16_t tag = KeyTag(dnskey);
    EXPECT_EQ(ldns_calc_keytag(dnskeyRR.get()), tag);
    RRPtr ds(ldns_key_rr2ds(dnskeyRR.get(), LDNS_SHA256));
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(ToHex(rdataOf(ds.get())), ToHex(DSRdata(signer, dnskey)));

    for (const RRset& set : sets) {
      SCOPED_TRACE(dnsmessage::String(set.type));
      std::vector<std::string> rdatas;
      ListPtr list(ldns_rr_list_new());
      const std::string typeText = set.type == dnsmessage::TypeMX    ? "MX"
                                   : set.type == dnsmessage::TypeTXT ? "TXT"
                                   : set.type == dnsmessage::TypeSOA ? "SOA"
                                                                     : "SRV";
      for (const Record& r : set.records) {
        ASSERT_TRUE(AppendCanonicalRdata(rdatas.emplace_back(), r.body).ok());
        ldns_rr_list_push_rr(list.get(),
                             parse(owner + " 300 IN " + typeText + " " + r.text).release());
      }
      std::vector<std::string_view> views(rdatas.begin(), rdatas.end());
      const RRSIGFields f{set.type, alg,   LabelCount(owner), 300, expiration, inception,
                          tag,      signer};
      std::string data;
      AppendRRSIGHead(data, f);
      AppendCanonicalRRset(data, Wire(owner), set.type, dnsmessage::ClassINET, 300, views);
      std::string sig;
      ASSERT_TRUE(key->Sign(Span(data), sig).ok());

      RRPtr rrsig =
          parse(owner + " 300 IN RRSIG " + typeText + " " + std::to_string(static_cast<int>(alg)) +
                " " + std::to_string(f.Labels) + " 300 " + timeText(expiration) + " " +
                timeText(inception) + " " + std::to_string(tag) + " " + zone + " " + ToBase64(sig));
      ASSERT_NE(rrsig, nullptr);
      const ldns_status st = ldns_verify_rrsig(list.get(), rrsig.get(), dnskeyRR.get());
      EXPECT_EQ(st, LDNS_STATUS_OK) << ldns_get_errorstr_by_id(st);
    }
  }
}

}  // namespace
}  // namespace vantor::dnssec
