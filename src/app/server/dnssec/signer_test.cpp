// The signing pipeline over a real cache and the real answer pipeline, its
// replies packed and checked by an independent validator (ldns): every
// RRSIG must verify against the DNSKEY set the node publishes.
#include "app/server/dnssec/signer.h"

#include <gtest/gtest.h>
#include <ldns/ldns.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/server/answer/loadbalance/loadbalance.h"
#include "app/server/answer/testing.h"
#include "app/server/cache/mapcache/mapcache.h"
#include "library/clock/testing.h"
#include "library/dnssec/testing.h"

namespace vantor::dnssec {
namespace {

using answer::testing::Put;
using dnsmessage::Type;

struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;
struct ListFree {
  void operator()(ldns_rr_list* p) const { ldns_rr_list_deep_free(p); }
};
using ListPtr = std::unique_ptr<ldns_rr_list, ListFree>;

// A key file of its own, mode 0600, removed with the fixture.
struct keyFile {
  std::string path;
  keyFile(const std::string& pem, const std::string& dir, const std::string& name)
      : path(dir + "/" + name) {
    std::ofstream(path) << pem;
    ::chmod(path.c_str(), 0600);
  }
};

std::string tempDir() {
  char tmpl[] = "/tmp/vantor-signer-XXXXXX";
  return ::mkdtemp(tmpl);
}

constexpr uint16_t kCO = 0x4000;

class SignerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tempDir();
    const std::string ed = testing::PEMOf(testing::Generate("ED25519").get());
    const std::string p256a = testing::PEMOf(testing::Generate("EC", "P-256").get());
    const std::string p256b = testing::PEMOf(testing::Generate("EC", "P-256").get());
    files_.emplace_back(ed, dir_, "csk.pem");
    files_.emplace_back(p256a, dir_, "ksk.pem");
    files_.emplace_back(p256b, dir_, "zsk.pem");

    auto w = [&](std::string_view name, std::string_view domain, std::string_view type,
                 std::vector<answer::testing::Rec> items) {
      Put(*cache_, name, domain, type, items);
    };
    for (std::string_view zone : {"example.com", "sub.example.com", "plain.org"}) {
      (void)cache_->Set(util::ZoneKey(zone), cache::MakeValue(""));
    }
    w("www", "example.com", "A", {{"192.0.2.1"}, {"192.0.2.2"}});
    w("@", "example.com", "A", {{"192.0.2.10", 600}});
    w("@", "example.com", "MX", {{"mail.Example.com", 300, 2, 0, 10}});
    w("mail", "example.com", "A", {{"192.0.2.25"}});
    w("api", "example.com", "CNAME", {{"WWW.example.com"}});
    w("*", "example.com", "TXT", {{"wild"}});
    w("www", "sub.example.com", "A", {{"192.0.2.77"}});
    w("loop", "example.com", "CNAME", {{"loop.example.com"}});
    w("www", "plain.org", "A", {{"198.51.100.1"}});
    w("www", "unsigned.net", "A", {{"203.0.113.1"}});
    build({{files_[0].path, config::KeyRole::kCSK}});
  }
  void TearDown() override {
    for (const keyFile& f : files_) ::unlink(f.path.c_str());
    ::rmdir(dir_.c_str());
  }

  void build(const std::vector<config::KeyFile>& files, std::string soa = "",
             std::function<uint64_t()> generation = {}) {
    auto keys = LoadKeySet(files);
    ASSERT_TRUE(keys.ok()) << keys.error().text();
    auto balance = answer::loadbalance::New();
    full_ = answer::New(answer::WithCache(cache_), answer::WithLoadBalance(balance),
                        answer::WithInterceptor(
                            answer::interceptor::Interceptors(config::Record{.SOA = soa}, cache_)));
    auto disabled = answer::interceptor::NewDisableSite(cache_);
    auto data = answer::New(answer::WithCache(cache_), answer::WithLoadBalance(balance),
                            answer::WithInterceptor({[disabled](answer::Context* ctx) {
                              return disabled->Intercept(ctx);
                            }}));
    signer_ = std::make_unique<Signer>(SignerOptions{.Full = full_,
                                                     .Data = data,
                                                     .Cache = cache_,
                                                     .Generation = std::move(generation),
                                                     .Keys = *keys,
                                                     .CacheBytes = 1 << 20,
                                                     .SOA = soa,
                                                     .Clock = &clock_,
                                                     .StartRefresher = false});
  }

  // The reply to one query, as the server packs it.
  struct reply {
    Error err;
    dnsmessage::Message m;
    std::vector<uint8_t> wire;
  };
  reply ask(std::string_view name, uint16_t type, bool dnssecOK = true, uint16_t flags = 0,
            server::Handler* h = nullptr) {
    reply r;
    r.m.Header.ID = 7;
    r.m.Questions.push_back(answer::testing::Q(name, static_cast<Type>(type)));
    dnsmessage::Resource& opt = r.m.Additionals.emplace_back();
    (void)opt.Header.SetEDNS0(1232, dnsmessage::RCodeSuccess, dnssecOK);
    opt.Header.TTL |= flags;
    opt.Body = dnsmessage::OPTResource{};
    r.err = (h ? h : signer_.get())->Handle(r.m);
    r.m.Header.Response = true;
    auto packed = r.m.Pack();
    EXPECT_TRUE(packed.ok()) << packed.error().text();
    if (packed.ok()) r.wire = *packed;
    return r;
  }

  static PktPtr parse(const reply& r) {
    ldns_pkt* p = nullptr;
    EXPECT_EQ(ldns_wire2pkt(&p, r.wire.data(), r.wire.size()), LDNS_STATUS_OK);
    return PktPtr(p);
  }

  // Every RRSIG of the answer and authority sections verifies with the
  // published DNSKEY set of `apex`, and every RRset there has one per
  // signing key; returns the RRSIGs' labels by covered type.
  std::map<int, int> verify(const reply& r, std::string_view apex, size_t sigsPerSet = 1) {
    PktPtr keysPkt = parse(ask(apex, kTypeDNSKEY));
    ListPtr keys(ldns_pkt_rr_list_by_type(keysPkt.get(), LDNS_RR_TYPE_DNSKEY, LDNS_SECTION_ANSWER));
    EXPECT_NE(keys, nullptr);
    PktPtr pkt = parse(r);
    std::map<int, int> labels;
    for (ldns_pkt_section sec : {LDNS_SECTION_ANSWER, LDNS_SECTION_AUTHORITY}) {
      ldns_rr_list* rrs = ldns_pkt_get_section_clone(pkt.get(), sec);
      std::map<std::pair<std::string, int>, size_t> sigs;
      for (size_t i = 0; i < ldns_rr_list_rr_count(rrs); ++i) {
        ldns_rr* sig = ldns_rr_list_rr(rrs, i);
        if (ldns_rr_get_type(sig) != LDNS_RR_TYPE_RRSIG) continue;
        const int covered = ldns_rdf2rr_type(ldns_rr_rrsig_typecovered(sig));
        char* owner = ldns_rdf2str(ldns_rr_owner(sig));
        ++sigs[{owner, covered}];
        ListPtr set(ldns_rr_list_new());
        for (size_t j = 0; j < ldns_rr_list_rr_count(rrs); ++j) {
          ldns_rr* rr = ldns_rr_list_rr(rrs, j);
          if (static_cast<int>(ldns_rr_get_type(rr)) == covered &&
              ldns_dname_compare(ldns_rr_owner(rr), ldns_rr_owner(sig)) == 0) {
            ldns_rr_list_push_rr(set.get(), ldns_rr_clone(rr));
          }
        }
        // Holds the keys' own records: freed shallow.
        std::unique_ptr<ldns_rr_list, void (*)(ldns_rr_list*)> good(ldns_rr_list_new(),
                                                                    ldns_rr_list_free);
        const ldns_status st = ldns_verify_rrsig_keylist(set.get(), sig, keys.get(), good.get());
        EXPECT_EQ(st, LDNS_STATUS_OK)
            << owner << " type " << covered << ": " << ldns_get_errorstr_by_id(st);
        labels[covered] = ldns_rdf2native_int8(ldns_rr_rrsig_labels(sig));
        std::free(owner);
      }
      for (size_t i = 0; i < ldns_rr_list_rr_count(rrs); ++i) {
        ldns_rr* rr = ldns_rr_list_rr(rrs, i);
        if (ldns_rr_get_type(rr) == LDNS_RR_TYPE_RRSIG) continue;
        char* owner = ldns_rdf2str(ldns_rr_owner(rr));
        EXPECT_EQ((sigs[{owner, ldns_rr_get_type(rr)}]), sigsPerSet)
            << owner << " type " << ldns_rr_get_type(rr);
        std::free(owner);
      }
      ldns_rr_list_deep_free(rrs);
    }
    return labels;
  }

  static std::vector<std::string> types(const std::vector<dnsmessage::Resource>& section) {
    std::vector<std::string> out;
    for (const auto& rr : section) out.push_back(std::to_string(rr.Header.Type));
    return out;
  }

  // The NSEC record of a denial: owner, next name, types.
  struct nsec {
    std::string owner, next;
    std::set<int> types;
  };
  static nsec nsecOf(const reply& r) {
    PktPtr pkt = parse(r);
    ListPtr list(ldns_pkt_rr_list_by_type(pkt.get(), LDNS_RR_TYPE_NSEC, LDNS_SECTION_AUTHORITY));
    nsec out;
    if (list == nullptr || ldns_rr_list_rr_count(list.get()) != 1) return out;
    ldns_rr* rr = ldns_rr_list_rr(list.get(), 0);
    char* owner = ldns_rdf2str(ldns_rr_owner(rr));
    char* next = ldns_rdf2str(ldns_rr_rdf(rr, 0));
    out.owner = owner;
    out.next = next;
    std::free(owner);
    std::free(next);
    for (int t = 1; t < 300; ++t) {
      if (ldns_nsec_bitmap_covers_type(ldns_rr_rdf(rr, 1), static_cast<ldns_rr_type>(t))) {
        out.types.insert(t);
      }
    }
    return out;
  }

  std::string dir_;
  std::vector<keyFile> files_;
  std::shared_ptr<cache::mapcache::MapCache> cache_ = cache::mapcache::New();
  clock::testing::FakeClock clock_{std::chrono::system_clock::now()};
  std::shared_ptr<server::Handler> full_;
  std::unique_ptr<Signer> signer_;
};

TEST_F(SignerTest, EveryAnswerKindVerifies) {
  struct Case {
    std::string name;
    uint16_t type;
    std::string zone;                 // whose DNSKEY set verifies the reply
    std::vector<std::string> answer;  // types of the records in the answer section
    int labels;                       // of the RRSIG over the asked type
  };
  const std::string ex = "example.com.";
  const Case cases[] = {
      {"www.example.com.", Type::TypeA, ex, {"1", "46"}, 3},  // round robin: one address
      {"Example.COM.", Type::TypeA, ex, {"1", "46"}, 2},      // letter case of the query kept
      {"example.com.", Type::TypeMX, ex, {"15", "46"}, 2},    // a name inside the data
      {"api.example.com.", Type::TypeA, ex, {"1", "46"}, 3},  // flattened chain, at the query name
      {"a.b.example.com.", Type::TypeTXT, ex, {"16", "46"}, 4},  // wildcard, at the query name
      {"example.com.", Type::TypeSOA, ex, {"6", "46"}, 2},       // the apex SOA, built here
      {"example.com.", kTypeDNSKEY, ex, {"48", "46"}, 2},        // the keys
      {"example.com.", kTypeCDS, ex, {"59", "46"}, 2},
      {"example.com.", kTypeCDNSKEY, ex, {"60", "46"}, 2},
      {"www.sub.example.com.", Type::TypeA, "sub.example.com.", {"1", "46"}, 4},  // zone in zone
      {"sub.example.com.", kTypeDS, ex, {"43", "46"}, 3},  // its DS, signed by the parent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.type));
    reply r = ask(c.name, c.type);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_TRUE(r.m.Header.Authoritative);
    EXPECT_EQ(types(r.m.Answers), c.answer);
    EXPECT_EQ(verify(r, c.zone)[c.type], c.labels);
  }
}

TEST_F(SignerTest, CompactDenial) {
  struct Case {
    std::string name;
    uint16_t type;
    uint16_t flags;
    dnsmessage::RCode rcode;
    std::set<int> nsecTypes;
  };
  const std::set<int> nxname = {46, 47, 128};
  const Case cases[] = {
      // A name without records, with and without the Compact Answers OK flag.
      {"nothere.plain.org.", Type::TypeA, 0, dnsmessage::RCodeSuccess, nxname},
      {"nothere.plain.org.", Type::TypeA, kCO, dnsmessage::RCodeNameError, nxname},
      // A type the name does not have: its real types.
      {"www.plain.org.", Type::TypeAAAA, kCO, dnsmessage::RCodeSuccess, {1, 46, 47}},
      // Below a name with a wildcard every name has the wildcard's types.
      {"x.example.com.", Type::TypeA, 0, dnsmessage::RCodeSuccess, {16, 46, 47}},
      // The apex: its data, SOA, the key sets.
      {"plain.org.", Type::TypeA, 0, dnsmessage::RCodeSuccess, {6, 46, 47, 48, 59, 60}},
      // An SOA below the apex does not exist in the signed view.
      {"www.plain.org.", Type::TypeSOA, 0, dnsmessage::RCodeSuccess, {1, 46, 47}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.type) + " flags " + std::to_string(c.flags));
    reply r = ask(c.name, c.type, true, c.flags);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.m.Header.RCode, c.rcode);
    EXPECT_TRUE(r.m.Answers.empty());
    EXPECT_EQ(types(r.m.Authorities), (std::vector<std::string>{"6", "47", "46", "46"}));
    const nsec n = nsecOf(r);
    EXPECT_EQ(n.owner, c.name);
    EXPECT_EQ(n.next, "\\000." + c.name);
    EXPECT_EQ(n.types, c.nsecTypes);
    verify(r, c.name.find("plain.org.") != std::string::npos ? "plain.org." : "example.com.");
    EXPECT_LE(r.wire.size(), 1232u);
  }
}

// A chain that ends without the asked type carries the proof for its target
// when the target is in the zone; a chain cut at its bound (a loop) does not,
// as its target has a CNAME.
TEST_F(SignerTest, ACNAMEWithoutTheTypeCarriesItsTargetsDenial) {
  reply r = ask("api.example.com.", Type::TypeMX);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(types(r.m.Answers), (std::vector<std::string>{"5", "46"}));
  EXPECT_EQ(types(r.m.Authorities), (std::vector<std::string>{"6", "47", "46", "46"}));
  const nsec n = nsecOf(r);
  EXPECT_EQ(n.owner, "WWW.example.com.");
  EXPECT_EQ(n.types, (std::set<int>{1, 16, 46, 47}));  // its A, the wildcard's TXT
  verify(r, "example.com.");

  reply loop = ask("loop.example.com.", Type::TypeMX);
  ASSERT_FALSE(loop.err) << loop.err.text();
  EXPECT_TRUE(loop.m.Authorities.empty());
  verify(loop, "example.com.");
}

// With the cache's write generation, a repeated denial takes the types of its
// name from memory until the cache is written; then they are read again.
TEST_F(SignerTest, TheTypesOfADeniedNameAreRememberedUntilTheCacheChanges) {
  std::atomic<uint64_t> generation{1};
  build({{files_[0].path, config::KeyRole::kCSK}}, "", [&] { return generation.load(); });
  reply first = ask("www.plain.org.", Type::TypeAAAA);
  EXPECT_EQ(nsecOf(first).types, (std::set<int>{1, 46, 47}));
  // Written behind the memory's back: the remembered types still answer.
  Put(*cache_, "www", "plain.org", "MX", {{"mail.plain.org", 300, 2, 0, 5}});
  EXPECT_EQ(nsecOf(ask("www.plain.org.", Type::TypeAAAA)).types, (std::set<int>{1, 46, 47}));
  // The generation moves with every write: the next denial reads again.
  ++generation;
  reply after = ask("www.plain.org.", Type::TypeAAAA);
  EXPECT_EQ(nsecOf(after).types, (std::set<int>{1, 15, 46, 47}));
  verify(after, "plain.org.");
}

// A name too long to put "\000." in front of has no children: the NSEC's
// next name is its first label with a zero byte added.
TEST_F(SignerTest, CompactDenialOfTheLongestNames) {
  const std::string tail = std::string(60, 'b') + "." + std::string(60, 'c') + "." +
                           std::string(60, 'd') + ".plain.org.";
  const std::string name = std::string(59, 'a') + "." + tail;  // 254 bytes in wire form
  reply r = ask(name, Type::TypeA);
  ASSERT_FALSE(r.err) << r.err.text();
  const nsec n = nsecOf(r);
  EXPECT_EQ(n.owner, name);
  EXPECT_EQ(n.next, std::string(59, 'a') + "\\000." + tail);
  verify(r, "plain.org.");
}

// With Record.SOA the apex SOA of signed answers is the one the built-in SOA
// answer gives; without it and without a stored SOA, the same form with
// "hostmaster.".
TEST_F(SignerTest, TheApexSOAIsTheBuiltInOne) {
  for (const char* prefix : {"dns-admin.", ""}) {
    SCOPED_TRACE(prefix);
    build({{files_[0].path, config::KeyRole::kCSK}}, prefix);
    auto plainHandler =
        answer::New(answer::WithCache(cache_),
                    answer::WithInterceptor(answer::interceptor::Interceptors(
                        config::Record{.SOA = *prefix ? prefix : "hostmaster."}, cache_)));
    reply plain = ask("plain.org.", Type::TypeSOA, false, 0, plainHandler.get());
    ASSERT_EQ(plain.m.Answers.size(), 1u);
    reply soa = ask("plain.org.", Type::TypeSOA);
    ASSERT_EQ(soa.m.Answers.size(), 2u);
    EXPECT_EQ(soa.m.Answers[0].GoString(), plain.m.Answers[0].GoString());
    reply denial = ask("nothere.plain.org.", Type::TypeA);
    ASSERT_FALSE(denial.m.Authorities.empty());
    EXPECT_EQ(denial.m.Authorities[0].GoString(), plain.m.Answers[0].GoString());
    verify(denial, "plain.org.");
  }
}

TEST_F(SignerTest, UnsignedQueriesGetThePipelinesBytes) {
  struct Case {
    std::string name;
    uint16_t type;
    bool dnssecOK;
  };
  const Case cases[] = {
      {"mail.example.com.", Type::TypeA, false},   // no DO bit
      {"nothere.plain.org.", Type::TypeA, false},  // absent: an empty answer, as always
      {"example.com.", kTypeDNSKEY, false},
      {"www.unsigned.net.", Type::TypeA, true},  // DO, but no signed zone
      {"com.", Type::TypeA, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reply signedReply = ask(c.name, c.type, c.dnssecOK);
    reply plain = ask(c.name, c.type, c.dnssecOK, 0, full_.get());
    EXPECT_EQ(signedReply.wire, plain.wire);
    EXPECT_EQ(signedReply.err.text(), plain.err.text());
  }
}

TEST_F(SignerTest, SignaturesAreCachedByTheirData) {
  reply first = ask("mail.example.com.", Type::TypeA);
  EXPECT_EQ(signer_->Stats().Misses.load(), 1u);
  reply again = ask("MAIL.example.com.", Type::TypeA);  // case does not matter
  EXPECT_EQ(signer_->Stats().Misses.load(), 1u);
  EXPECT_EQ(signer_->Stats().Hits.load(), 1u);
  EXPECT_EQ(first.m.Answers.back().Body.index(), again.m.Answers.back().Body.index());
  EXPECT_EQ(std::get<dnsmessage::UnknownResource>(first.m.Answers.back().Body).Data,
            std::get<dnsmessage::UnknownResource>(again.m.Answers.back().Body).Data);

  // Changed data is signed afresh and verifies; the old signature is not
  // served for it.
  Put(*cache_, "mail", "example.com", "A", {{"192.0.2.26"}});
  reply changed = ask("mail.example.com.", Type::TypeA);
  EXPECT_EQ(signer_->Stats().Misses.load(), 2u);
  verify(changed, "example.com.");
}

TEST_F(SignerTest, RolesAndReloadedKeys) {
  // A KSK and a ZSK: the DNSKEY set carries both and is signed by the KSK,
  // the data by the ZSK; a published key signs nothing.
  build({{files_[1].path, config::KeyRole::kKSK},
         {files_[2].path, config::KeyRole::kZSK},
         {files_[0].path, config::KeyRole::kPublish}});
  reply keys = ask("example.com.", kTypeDNSKEY);
  EXPECT_EQ(types(keys.m.Answers), (std::vector<std::string>{"48", "48", "48", "46"}));
  verify(keys, "example.com.");
  reply cds = ask("example.com.", kTypeCDS);
  EXPECT_EQ(types(cds.m.Answers), (std::vector<std::string>{"59", "46"}));
  reply data = ask("www.example.com.", Type::TypeA);
  verify(data, "example.com.");

  // After a reload to another key, nothing signed with the old ones is served.
  auto csk = LoadKeySet({{files_[0].path, config::KeyRole::kCSK}});
  ASSERT_TRUE(csk.ok());
  const uint16_t tag = (*csk)->Keys()[0].Tag;
  signer_->SetKeys(*csk);
  reply after = ask("www.example.com.", Type::TypeA);
  PktPtr pkt = parse(after);
  ListPtr sigs(ldns_pkt_rr_list_by_type(pkt.get(), LDNS_RR_TYPE_RRSIG, LDNS_SECTION_ANSWER));
  ASSERT_EQ(ldns_rr_list_rr_count(sigs.get()), 1u);
  EXPECT_EQ(ldns_rdf2native_int16(ldns_rr_rrsig_keytag(ldns_rr_list_rr(sigs.get(), 0))), tag);
  verify(after, "example.com.");
}

TEST_F(SignerTest, SignaturesAreMadeAgainBeforeTheyExpire) {
  (void)ask("mail.example.com.", Type::TypeA);
  // Before two thirds of the validity: served from the cache, nothing due.
  clock_.Advance(std::chrono::hours(24 * 4));
  (void)ask("mail.example.com.", Type::TypeA);
  EXPECT_EQ(signer_->RefreshPending(), 0u);
  // Past it: served, and made again in the background.
  clock_.Advance(std::chrono::hours(24));
  reply due = ask("mail.example.com.", Type::TypeA);
  EXPECT_EQ(signer_->RefreshPending(), 1u);
  EXPECT_EQ(signer_->Stats().Refreshed.load(), 1u);
  // A week later, with no query in between: never served in its last hour.
  clock_.Advance(std::chrono::hours(24 * 7));
  const uint64_t misses = signer_->Stats().Misses.load();
  reply late = ask("mail.example.com.", Type::TypeA);
  EXPECT_EQ(signer_->Stats().Misses.load(), misses + 1);
}

TEST_F(SignerTest, DisabledSitesAndKeyFileRules) {
  (void)cache_->Set(util::SiteKey("example.com"), cache::MakeValue(""));
  for (uint16_t type :
       {static_cast<uint16_t>(Type::TypeA), kTypeDNSKEY, static_cast<uint16_t>(Type::TypeSOA)}) {
    reply r = ask("example.com.", type);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text(), "RCodeRefused: :example.com is disabled");
  }

  ::chmod(files_[0].path.c_str(), 0644);
  auto open = LoadKeySet({{files_[0].path, config::KeyRole::kCSK}});
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().text(),
            "dnssec key " + files_[0].path + ": readable by others (mode 0644): chmod 600 it");
  auto noZone = LoadKeySet({{files_[1].path, config::KeyRole::kKSK}});
  ASSERT_FALSE(noZone.ok());
  EXPECT_EQ(noZone.error().text(), "dnssec keys: nothing signs the zone data (no csk or zsk)");
}

}  // namespace
}  // namespace vantor::dnssec

namespace vantor::dnssec {
namespace {

TEST(SignatureCache, StaysWithinItsBoundAndKeepsWhatIsRead) {
  // 64 shards of 4 KiB: each entry below costs about 0.4 KiB.
  SignatureCache c(64 * 4096);
  auto sigs = [](uint32_t refreshAt) {
    return Signatures{{std::string(200, 's')}, refreshAt, 1000};
  };
  std::vector<std::string> out;
  c.Put("hot", sigs(500));
  for (int i = 0; i < 5000; ++i) {
    c.Put("key" + std::to_string(i), sigs(500));
    // Read in every round, so the clock keeps it.
    ASSERT_EQ(c.Get("hot", 100, &out), SignatureCache::Found::kFresh) << i;
  }
  EXPECT_LE(c.Bytes(), c.MaxBytes());
  EXPECT_GT(c.Evictions(), 4000u);
  EXPECT_EQ(out, std::vector<std::string>{std::string(200, 's')});

  // Past the refresh time one caller is told to refresh; past ServeUntil
  // nobody is served.
  EXPECT_EQ(c.Get("hot", 600, &out), SignatureCache::Found::kDue);
  EXPECT_EQ(c.Get("hot", 600, &out), SignatureCache::Found::kDueSeen);
  EXPECT_EQ(c.Get("hot", 1000, &out), SignatureCache::Found::kMiss);
  c.Put("hot", sigs(2000));
  EXPECT_EQ(c.Get("hot", 1500, &out), SignatureCache::Found::kMiss);  // ServeUntil 1000

  SignatureCache none(0);
  none.Put("k", sigs(500));
  EXPECT_EQ(none.Get("k", 1, &out), SignatureCache::Found::kMiss);
  EXPECT_EQ(none.Entries(), 0u);
}

}  // namespace
}  // namespace vantor::dnssec
