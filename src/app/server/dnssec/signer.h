// Signer: the answer pipeline of a signing node. It answers every query as
// the pipeline it wraps does, and for a query that sets the DNSSEC-OK bit
// under a signed zone it adds what a validating resolver needs:
//
//   - one RRSIG per RRset of the answer and authority sections, made with
//     the zone-signing keys (csk, zsk), owned by the RRset's name, with the
//     label count of that name: a wildcard answer is signed at the query
//     name, as any other, so it needs no proof that the name is absent;
//   - at the apex: the DNSKEY set (every key), and CDS and CDNSKEY for the
//     key-signing keys (csk, ksk), signed by those keys; the apex SOA; and,
//     when the apex lies inside another signed zone, its DS set, signed as
//     part of that parent zone;
//   - compact denial for an answer without records: NOERROR, the apex SOA
//     and an NSEC at the query name, both signed. The NSEC's next name is
//     "\000.<query name>"; its types are those the name has, or RRSIG, NSEC
//     and NXNAME when the name has none. A query with the Compact Answers OK
//     flag gets NXDOMAIN on the latter instead of NOERROR. A CNAME answered
//     without the asked type (its target lacks it) gets the same proof for
//     the target when the target is in the same zone.
//
// A zone is a site's or link row's domain: the longest one that ends the
// query name, found by the zone markers the loads write. The apex SOA is the
// built-in one when Record.SOA is set, else the zone's own SOA set, else the
// built-in form with the mailbox "hostmaster.<apex>". Signed replies set the
// AA bit. Queries without DNSSEC-OK, and queries outside every signed zone,
// get exactly the wrapped pipeline's answer.
//
// Signatures are incepted an hour back and expire seven days ahead, less up
// to six hours of jitter; a signature served after about two thirds of that
// time (with jitter) is made again in the background, and one that is about
// to expire is made again before it is served.
//
// Thread-safety: Handle runs on every query thread at once; SetKeys may be
// called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/monitor/histogram.h"
#include "app/server/answer/answer.h"
#include "app/server/answer/interceptor/interceptor.h"
#include "app/server/cache/cache.h"
#include "app/server/dnssec/keys.h"
#include "app/server/dnssec/sigcache.h"
#include "app/server/interfaces.h"
#include "library/clock/clock.h"
#include "library/sync/mutex.h"

namespace vantor::dnssec {

// Seconds of the validity window.
inline constexpr uint32_t kInceptionBack = 3600;
inline constexpr uint32_t kValidity = 7 * 86400;
inline constexpr uint32_t kExpiryJitter = 6 * 3600;
// TTL of the DNSKEY, CDS, CDNSKEY and DS sets.
inline constexpr uint32_t kKeyTTL = 3600;

struct SignerStats {
  std::atomic<uint64_t> Hits{0};       // RRsets whose signatures came from the cache
  std::atomic<uint64_t> Misses{0};     // RRsets signed while answering
  std::atomic<uint64_t> Refreshed{0};  // RRsets signed again in the background
  std::atomic<uint64_t> Failed{0};     // signing failures (the reply went out as SERVFAIL)
  std::atomic<uint64_t> NXName{0};     // compact denials of a name
  std::atomic<uint64_t> NoData{0};     // compact denials of a type
  // Time one signature took.
  monitor::DurationHistogram<8> Sign{
      {0.00002, 0.00005, 0.0001, 0.0002, 0.0005, 0.001, 0.005, 0.02}};
};

struct SignerOptions {
  // What the signer answers with: `Full` is the node's whole pipeline
  // (interceptors included) for queries it does not sign; `Data` is the same
  // pipeline without the SOA interceptor, for those it signs, since it
  // answers SOA questions at the apex itself and a name below it has no SOA.
  std::shared_ptr<server::Handler> Full;
  std::shared_ptr<server::Handler> Data;
  // The record cache: zone markers and the types a name has.
  cache::ReaderPtr Cache;
  // The cache's write generation (cache::Wrap::Generation); with it, the
  // types found at a name are remembered per thread until the next write.
  // Empty: looked up for every denial.
  std::function<uint64_t()> Generation;
  std::shared_ptr<const KeySet> Keys;
  size_t CacheBytes = 0;  // DNSSEC.CacheMB in bytes
  std::string SOA;        // Record.SOA
  clock::Clock* Clock = &clock::Real();
  bool StartRefresher = true;  // false: tests run RefreshPending themselves
};

class Signer : public server::Handler {
 public:
  explicit Signer(SignerOptions opts);
  ~Signer() override;
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  Error Handle(dnsmessage::Message& m) override;

  // Signs with `keys` from now on; signatures of the old keys are never
  // served again. An empty set stops signing.
  void SetKeys(std::shared_ptr<const KeySet> keys);
  std::shared_ptr<const KeySet> Keys() const;

  // Makes the signatures due for a refresh again (the background thread's
  // work); returns how many.
  size_t RefreshPending();

  const SignerStats& Stats() const { return stats_; }
  const SignatureCache& Cache() const { return sigs_; }

 private:
  struct zone;
  struct rrsetRef;

  Error handleSigned(dnsmessage::Message& m, const KeySet& keys, const zone& z, bool compactOK);
  // Signs every RRset of `section` and appends the RRSIGs to it.
  Error signSection(std::vector<dnsmessage::Resource>& section, const KeySet& keys, const zone& z);
  Error signRRset(std::vector<dnsmessage::Resource>& section, const rrsetRef& set,
                  const KeySet& keys, const zone& z);
  // Signs the RRset a cache key holds with the keys its type calls for.
  Result<Signatures> makeSignatures(std::string_view cacheKey, const KeySet& keys, uint32_t now);
  Result<dnsmessage::Resource> apexSOA(const zone& z);
  // The types the name of `q` has, for the NSEC of a denial. With
  // `knownAbsent` the asked type and CNAME are taken as absent (the pipeline
  // just looked for them).
  std::vector<uint16_t> typesAt(const dnsmessage::Question& q, bool apex, bool knownAbsent);
  // typesAt's lookups in the cache.
  std::vector<uint16_t> lookTypes(const dnsmessage::Question& q, bool apex, bool knownAbsent);
  // Appends the apex SOA and the NSEC that deny `q` (its name `lowered`) to
  // the authority section; true for a name without any type. Without
  // `knownAbsent`, appends nothing (false) when the name has the type or a
  // CNAME.
  Result<bool> appendDenial(dnsmessage::Message& m, const dnsmessage::Question& q,
                            std::string_view lowered, bool apex, bool knownAbsent, const zone& z);
  bool findZone(std::string_view lowered, bool parentSide, zone* z);
  void queueRefresh(std::string_view cacheKey);
  void refresher(std::stop_token stop);
  uint32_t now() const;

  const uint64_t id_;  // differs for every Signer of the process: names its remembered types
  SignerOptions opts_;
  std::shared_ptr<answer::interceptor::DisableSite> disabled_;
  // Record.SOA is set: every apex answers the built-in SOA, not its own.
  const bool builtInSOA_;
  // The built-in SOA's mailbox prefix: Record.SOA, or "hostmaster.".
  const std::string soaPrefix_;
  SignatureCache sigs_;
  SignerStats stats_;

  mutable Mutex keysMu_;
  std::shared_ptr<const KeySet> keys_ GUARDED_BY(keysMu_);
  std::atomic<uint64_t> keysGeneration_{0};

  Mutex refreshMu_;
  CondVar refreshCv_;
  std::deque<std::string> refreshQueue_ GUARDED_BY(refreshMu_);
  std::jthread refresher_;
};

}  // namespace vantor::dnssec
