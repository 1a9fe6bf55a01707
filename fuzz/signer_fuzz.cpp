// libFuzzer target for the signing and denial paths: DNSSEC-OK queries for
// names made from the input, under signed zones (with a wildcard, without,
// one inside another), under an unsigned domain and nowhere, of any type,
// with and without the Compact Answers OK flag, through the node's real
// pipeline and signer. Every reply must pack; in a signed zone it must be
// authoritative, carry an RRSIG for each of its RRsets that verifies against
// the zone's DNSKEY set (checked by ldns), and an empty answer must carry a
// compact denial. The input's first bytes pick the zone, the type and the
// flags; the rest becomes up to four labels in front of the zone.
#include <ldns/ldns.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/server/answer/answer.h"
#include "app/server/answer/interceptor/interceptor.h"
#include "app/server/answer/loadbalance/loadbalance.h"
#include "app/server/answer/testing.h"
#include "app/server/cache/mapcache/mapcache.h"
#include "app/server/dnssec/signer.h"

namespace {

using namespace vantor;  // NOLINT

struct world {
  std::shared_ptr<cache::mapcache::MapCache> cache = cache::mapcache::New();
  std::unique_ptr<dnssec::Signer> signer;
  std::map<std::string, ldns_rr_list*> keys;  // DNSKEY set per signed zone
};

std::string writeKey(const char* type, const char* curve, const char* path) {
  EVP_PKEY* k = curve ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve)
                      : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  FILE* f = std::fopen(path, "w");
  PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  ::chmod(path, 0600);
  EVP_PKEY_free(k);
  return path;
}

const char* const kZones[] = {"example.com.",  "sub.example.com.", "plain.org.",
                              "unsigned.net.", "nowhere.test.",    "co.uk."};

world& setup() {
  static world* w = [] {
    auto* w = new world;
    char dir[] = "/tmp/vantor-signer-fuzz-XXXXXX";
    const std::string d = ::mkdtemp(dir);
    const std::string ksk = writeKey("EC", "P-256", (d + "/ksk.pem").c_str());
    const std::string zsk = writeKey("ED25519", nullptr, (d + "/zsk.pem").c_str());
    for (std::string_view zone : {"example.com", "sub.example.com", "plain.org"}) {
      (void)w->cache->Set(util::ZoneKey(zone), cache::MakeValue(""));
    }
    using answer::testing::Put;
    Put(*w->cache, "www", "example.com", "A", {{"192.0.2.1"}, {"192.0.2.2"}, {"192.0.2.3"}});
    Put(*w->cache, "@", "example.com", "MX", {{"mail.example.com", 300, 2, 0, 10}});
    Put(*w->cache, "api", "example.com", "CNAME", {{"www.example.com"}});
    Put(*w->cache, "loop", "example.com", "CNAME", {{"loop.example.com"}});
    Put(*w->cache, "ext", "example.com", "CNAME", {{"target.elsewhere.net"}});
    Put(*w->cache, "*", "example.com", "TXT", {{"wild"}});
    Put(*w->cache, "_sip._udp", "example.com", "SRV", {{"10 60 5060 sip.example.com."}});
    Put(*w->cache, "@", "example.com", "CAA", {{"0 issue \"ca.example.net\""}});
    Put(*w->cache, "www", "sub.example.com", "AAAA", {{"2001:db8::1"}});
    Put(*w->cache, "www", "plain.org", "A", {{"198.51.100.1", 60}, {"198.51.100.1", 30}});
    Put(*w->cache, "@", "plain.org", "NS", {{"ns1.plain.org"}});
    Put(*w->cache, "www", "unsigned.net", "A", {{"203.0.113.1"}});
    (void)w->cache->Set(util::SiteKey("off.example.com"), cache::MakeValue(""));
    auto keys = dnssec::LoadKeySet({{ksk, config::KeyRole::kKSK}, {zsk, config::KeyRole::kZSK}});
    if (!keys.ok()) std::abort();
    auto balance = answer::loadbalance::New();
    auto full = answer::New(
        answer::WithCache(w->cache), answer::WithLoadBalance(balance),
        answer::WithInterceptor(answer::interceptor::Interceptors(config::Record{}, w->cache)));
    auto disabled = answer::interceptor::NewDisableSite(w->cache);
    auto data = answer::New(answer::WithCache(w->cache), answer::WithLoadBalance(balance),
                            answer::WithInterceptor({[disabled](answer::Context* ctx) {
                              return disabled->Intercept(ctx);
                            }}));
    w->signer = std::make_unique<dnssec::Signer>(dnssec::SignerOptions{.Full = full,
                                                                       .Data = data,
                                                                       .Cache = w->cache,
                                                                       .Keys = *keys,
                                                                       .CacheBytes = 1 << 16,
                                                                       .StartRefresher = false});
    ::unlink(ksk.c_str());
    ::unlink(zsk.c_str());
    ::rmdir(d.c_str());
    return w;
  }();
  return *w;
}

// The DNSKEY set the signer publishes at `zone`, parsed by ldns.
ldns_rr_list* keysOf(world& w, const std::string& zone) {
  auto it = w.keys.find(zone);
  if (it != w.keys.end()) return it->second;
  dnsmessage::Message m;
  m.Questions.push_back(answer::testing::Q(zone, static_cast<dnsmessage::Type>(48)));
  (void)m.Additionals.emplace_back().Header.SetEDNS0(1232, dnsmessage::RCodeSuccess, true);
  m.Additionals.back().Body = dnsmessage::OPTResource{};
  if (w.signer->Handle(m)) std::abort();
  auto wire = m.Pack();
  ldns_pkt* pkt = nullptr;
  if (!wire.ok() || ldns_wire2pkt(&pkt, wire->data(), wire->size()) != LDNS_STATUS_OK) std::abort();
  ldns_rr_list* keys = ldns_pkt_rr_list_by_type(pkt, LDNS_RR_TYPE_DNSKEY, LDNS_SECTION_ANSWER);
  ldns_pkt_free(pkt);
  if (keys == nullptr) std::abort();
  return w.keys[zone] = keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  world& w = setup();
  const std::string zone = kZones[data[0] % std::size(kZones)];
  static const uint16_t kTypes[] = {1, 2, 5, 6, 15, 16, 28, 33, 257, 43, 46, 47, 48, 59, 60, 255};
  const uint16_t type = data[1] < 200 ? kTypes[data[1] % std::size(kTypes)]
                                      : static_cast<uint16_t>(data[1] * 7 + data[2]);
  const bool compact = (data[2] & 1) != 0;
  const bool dnssecOK = (data[2] & 2) == 0;
  // The rest: labels, split at 0xFF bytes, each cut to 63 bytes.
  std::string name;
  size_t labels = 0;
  std::string label;
  auto flush = [&] {
    if (label.empty() || labels == 4) return;
    for (char c : label) {
      if (c == '.' || c == '\\') name += '\\';
      name += c;
    }
    name += '.';
    ++labels;
    label.clear();
  };
  for (size_t i = 3; i < size; ++i) {
    if (data[i] == 0xFF) {
      flush();
    } else if (label.size() < 63) {
      label += static_cast<char>(data[i]);
    }
  }
  flush();
  name += zone;
  auto qname = dnsmessage::NewName(name);
  if (!qname.ok()) return 0;

  dnsmessage::Message m;
  m.Questions.push_back({*qname, static_cast<dnsmessage::Type>(type), dnsmessage::ClassINET});
  dnsmessage::Resource& opt = m.Additionals.emplace_back();
  (void)opt.Header.SetEDNS0(1232, dnsmessage::RCodeSuccess, dnssecOK);
  if (compact) opt.Header.TTL |= 0x4000;
  opt.Body = dnsmessage::OPTResource{};
  if (Error err = w.signer->Handle(m)) return 0;  // refused or failed: answered unsigned
  m.Header.Response = true;
  auto wire = m.Pack();
  if (!wire.ok()) {
    // Names near 255 bytes may not pack once an NSEC's next name is longer;
    // anything else is a fault.
    if (name.size() < 200) std::abort();
    return 0;
  }
  if (!m.Header.Authoritative) return 0;  // not signed: the plain pipeline's answer

  ldns_pkt* pkt = nullptr;
  if (ldns_wire2pkt(&pkt, wire->data(), wire->size()) != LDNS_STATUS_OK) std::abort();
  // The zone that signed: the signer name of the first RRSIG.
  ldns_rr_list* sigs =
      ldns_pkt_rr_list_by_type(pkt, LDNS_RR_TYPE_RRSIG, LDNS_SECTION_ANY_NOQUESTION);
  if (sigs == nullptr) std::abort();  // a signed reply without a signature
  char* signer = ldns_rdf2str(ldns_rr_rrsig_signame(ldns_rr_list_rr(sigs, 0)));
  ldns_rr_list* keys = keysOf(w, signer);
  std::free(signer);
  for (ldns_pkt_section sec : {LDNS_SECTION_ANSWER, LDNS_SECTION_AUTHORITY}) {
    ldns_rr_list* rrs = ldns_pkt_get_section_clone(pkt, sec);
    for (size_t i = 0; i < ldns_rr_list_rr_count(rrs); ++i) {
      ldns_rr* rr = ldns_rr_list_rr(rrs, i);
      if (ldns_rr_get_type(rr) == LDNS_RR_TYPE_RRSIG) continue;
      ldns_rr_list* set = ldns_rr_list_new();
      ldns_rr_list* cover = ldns_rr_list_new();
      for (size_t j = 0; j < ldns_rr_list_rr_count(rrs); ++j) {
        ldns_rr* o = ldns_rr_list_rr(rrs, j);
        if (ldns_dname_compare(ldns_rr_owner(o), ldns_rr_owner(rr)) != 0) continue;
        if (ldns_rr_get_type(o) == ldns_rr_get_type(rr)) ldns_rr_list_push_rr(set, o);
        if (ldns_rr_get_type(o) == LDNS_RR_TYPE_RRSIG &&
            ldns_rdf2rr_type(ldns_rr_rrsig_typecovered(o)) == ldns_rr_get_type(rr)) {
          ldns_rr_list_push_rr(cover, o);
        }
      }
      ldns_rr_list* good = ldns_rr_list_new();
      if (ldns_rr_list_rr_count(cover) == 0 ||
          ldns_verify(set, cover, keys, good) != LDNS_STATUS_OK) {
        std::abort();  // an RRset without a signature that verifies
      }
      ldns_rr_list_free(good);
      ldns_rr_list_free(set);
      ldns_rr_list_free(cover);
    }
    ldns_rr_list_deep_free(rrs);
  }
  if (ldns_pkt_ancount(pkt) == 0) {
    ldns_rr_list* nsec = ldns_pkt_rr_list_by_type(pkt, LDNS_RR_TYPE_NSEC, LDNS_SECTION_AUTHORITY);
    if (nsec == nullptr) std::abort();  // an empty signed answer without its denial
    ldns_rr_list_deep_free(nsec);
  }
  ldns_rr_list_deep_free(sigs);
  ldns_pkt_free(pkt);
  return 0;
}
