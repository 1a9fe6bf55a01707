#include "app/server/dnssec/signer.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>

#include "app/server/answer/build/build.h"
#include "app/server/pb/record/decode.h"
#include "app/server/util/util.h"
#include "library/hash/fnv.h"
#include "library/log/log.h"
#include "library/text/ascii.h"

namespace vantor::dnssec {

// The zone a signed query falls in.
struct Signer::zone {
  std::string apex;        // lower-cased, with the final dot
  std::string signerWire;  // its canonical wire form
  dnsmessage::Name apexName;
};

// The records of one RRset in a section: their indices.
struct Signer::rrsetRef {
  size_t first = 0;  // the index of its first record (owner, type, class)
  std::vector<size_t> members;
};

namespace {

// EDNS header flags, in the low 16 bits of the OPT record's TTL.
constexpr uint32_t kDNSSECOK = 0x8000;
constexpr uint32_t kCompactOK = 0x4000;  // RFC 9824

constexpr uint16_t kClassIN = dnsmessage::ClassINET;

const Error errNoKeys = Error::New("dnssec: no key signs this set");

dnsmessage::Type asType(uint16_t t) { return static_cast<dnsmessage::Type>(t); }

const dnsmessage::Resource* findOPT(const dnsmessage::Message& m) {
  for (const dnsmessage::Resource& r : m.Additionals) {
    if (r.Header.Type == dnsmessage::TypeOPT) return &r;
  }
  return nullptr;
}

// The index where the label after the one at `from` starts in a name's text
// ("\." and "\\" are label bytes, not ends).
size_t nextLabel(std::string_view name, size_t from) {
  size_t i = from;
  while (i < name.size()) {
    if (name[i] == '\\' && i + 1 < name.size() && (name[i + 1] == '.' || name[i + 1] == '\\')) {
      i += 2;
      continue;
    }
    if (name[i] == '.') return i + 1;
    ++i;
  }
  return name.size();
}

// Labels of a name in canonical wire form, not counting the root or a
// leading "*".
uint8_t wireLabels(std::string_view wire) {
  uint8_t n = 0;
  size_t i = 0;
  bool first = true;
  while (i < wire.size() && wire[i] != 0) {
    const auto len = static_cast<uint8_t>(wire[i]);
    if (!(first && len == 1 && i + 1 < wire.size() && wire[i + 1] == '*')) ++n;
    first = false;
    i += 1 + len;
  }
  return n;
}

size_t wireNameSize(std::string_view wire) {
  size_t i = 0;
  while (i < wire.size() && wire[i] != 0) i += 1 + static_cast<uint8_t>(wire[i]);
  return std::min(i + 1, wire.size());
}

uint16_t read16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) << 8 | static_cast<uint8_t>(b[at + 1]));
}
uint32_t read32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(read16(b, at)) << 16 | read16(b, at + 2);
}

dnsmessage::Resource makeRecord(const dnsmessage::Name& owner, uint16_t type, uint32_t ttl,
                                std::string rdata) {
  dnsmessage::Resource r;
  r.Header.Name = owner;
  r.Header.Type = asType(type);
  r.Header.Class = dnsmessage::ClassINET;
  r.Header.TTL = ttl;
  r.Body = dnsmessage::UnknownResource{asType(type), std::move(rdata)};
  return r;
}

// The NSEC next name of a denial at the name `wire` (canonical wire form):
// the name right after it in canonical order, "\000.<name>". A name too
// long for that has no children either, so the name right after it is its
// first label with a zero byte added, or, when that is too long too, with
// its last byte raised (a byte at 0xff dropped and the one before raised;
// upper-case letters skipped, as canonical names hold none). False when no
// name follows.
bool appendNextName(std::string& out, std::string_view wire) {
  constexpr size_t kMaxName = 255;
  if (wire.size() + 2 <= kMaxName) {
    out.append("\x01\x00", 2);
    out += wire;
    return true;
  }
  if (wire.empty() || wire[0] == 0) return false;
  const size_t len = static_cast<uint8_t>(wire[0]);
  std::string label(wire.substr(1, len));
  const std::string_view rest = wire.substr(1 + len);
  if (len < 63 && wire.size() + 1 <= kMaxName) {
    label += '\0';
  } else {
    while (!label.empty() && static_cast<uint8_t>(label.back()) == 0xff) label.pop_back();
    if (label.empty()) return false;
    auto b = static_cast<uint8_t>(label.back() + 1);
    if (b >= 'A' && b <= 'Z') b = '[';
    label.back() = static_cast<char>(b);
  }
  out += static_cast<char>(label.size());
  out += label;
  out += rest;
  return true;
}

std::atomic<uint64_t> nextSignerId{1};

std::minstd_rand& rng() {
  thread_local std::minstd_rand r{std::random_device{}()};
  return r;
}

// The keys a query thread signs with: copied from the signer only when they
// changed, so a query takes no lock.
struct threadKeys {
  uint64_t generation = 0;
  std::shared_ptr<const KeySet> keys;
};

// Per-thread working memory, reused across queries.
struct scratch {
  std::string lowered;
  std::string key;
  std::string ownerWire;
  std::vector<std::string> rdata;  // canonical RDATA per record of a section
  std::vector<std::string_view> views;
  std::vector<std::string> found;  // signatures a lookup copied out
  answer::LookupKeys lookups;
  pb::Records soaSet;  // the apex's SOA set, decoded
  std::vector<dnsmessage::Resource> soaBuilt;
  uint32_t now = 0;  // the query's time, read once
};

scratch& tls() {
  thread_local scratch s;
  return s;
}

}  // namespace

Signer::Signer(SignerOptions opts)
    : id_(nextSignerId.fetch_add(1, std::memory_order_relaxed)),
      opts_(std::move(opts)),
      disabled_(answer::interceptor::NewDisableSite(opts_.Cache)),
      builtInSOA_(!opts_.SOA.empty()),
      soaPrefix_(opts_.SOA.empty() ? "hostmaster." : opts_.SOA),
      sigs_(opts_.CacheBytes) {
  SetKeys(opts_.Keys ? opts_.Keys : std::make_shared<KeySet>());
  if (opts_.StartRefresher) {
    refresher_ = std::jthread([this](std::stop_token stop) { refresher(std::move(stop)); });
  }
}

Signer::~Signer() {
  if (refresher_.joinable()) {
    refresher_.request_stop();
    {
      MutexLock lock(refreshMu_);
      refreshCv_.notify_all();
    }
    refresher_.join();
  }
}

void Signer::SetKeys(std::shared_ptr<const KeySet> keys) {
  MutexLock lock(keysMu_);
  keys_ = std::move(keys);
  keysGeneration_.store(keys_->Generation(), std::memory_order_release);
}

std::shared_ptr<const KeySet> Signer::Keys() const {
  MutexLock lock(keysMu_);
  return keys_;
}

uint32_t Signer::now() const {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(opts_.Clock->WallNow().time_since_epoch())
          .count());
}

Error Signer::Handle(dnsmessage::Message& m) {
  const dnsmessage::Resource* opt = findOPT(m);
  if (opt == nullptr || (opt->Header.TTL & kDNSSECOK) == 0 || m.Questions.size() != 1) {
    return opts_.Full->Handle(m);
  }
  thread_local threadKeys current;
  if (current.generation != keysGeneration_.load(std::memory_order_acquire)) {
    MutexLock lock(keysMu_);
    current.keys = keys_;
    current.generation = keys_->Generation();
  }
  if (current.keys->Keys().empty()) return opts_.Full->Handle(m);

  scratch& s = tls();
  s.lowered.clear();
  util::AppendLower(s.lowered, m.Questions[0].Name.String());
  thread_local zone z;
  if (!findZone(s.lowered, m.Questions[0].Type == kTypeDS, &z)) return opts_.Full->Handle(m);
  const bool compactOK = (opt->Header.TTL & kCompactOK) != 0;
  s.now = now();
  // The key set stays alive for the whole query even if a reload replaces it.
  const std::shared_ptr<const KeySet> keys = current.keys;
  Error err = handleSigned(m, *keys, z, compactOK);
  // An error goes out as its response code alone, as from the plain pipeline.
  if (!err) m.Header.Authoritative = true;
  return err;
}

bool Signer::findZone(std::string_view lowered, bool parentSide, zone* z) {
  thread_local std::string key;
  size_t at = parentSide ? nextLabel(lowered, 0) : 0;
  while (at < lowered.size() && lowered.substr(at) != ".") {
    const std::string_view suffix = lowered.substr(at);
    key.clear();
    util::AppendZoneKey(key, suffix, util::DomainCase::kLowered);
    bool found = false;  // the marker's presence is all that counts
    if (Error err = opts_.Cache->VisitHashed(
            {key, hash::FNV1_32(key)}, [](const cache::StoredValue&) {}, &found)) {
      log::Limited(log::Level::Error, "dnssec zone lookup failed", {log::Err(err)});
      return false;
    }
    if (found) {
      if (z->apex != suffix) {
        Result<dnsmessage::Name> name = dnsmessage::NewName(suffix);
        z->signerWire.clear();
        if (!name.ok() || AppendCanonicalName(z->signerWire, suffix)) return false;
        z->apex.assign(suffix);
        z->apexName = *name;
      }
      return true;
    }
    at = nextLabel(lowered, at);
  }
  return false;
}

Error Signer::handleSigned(dnsmessage::Message& m, const KeySet& keys, const zone& z,
                           bool compactOK) {
  scratch& s = tls();
  const dnsmessage::Question q = m.Questions[0];
  const bool atApex = s.lowered == z.apex;

  // The sets the node holds itself: the keys and the SOA at the apex, and
  // the DS set of a zone inside this one.
  const bool childApex = q.Type == kTypeDS && !atApex && [&] {
    zone child;
    return findZone(s.lowered, false, &child) && child.apex == s.lowered;
  }();
  const bool own =
      childApex || (atApex && (q.Type == kTypeDNSKEY || q.Type == kTypeCDS ||
                               q.Type == kTypeCDNSKEY || q.Type == dnsmessage::TypeSOA));
  if (own) {
    answer::Context ctx;
    ctx.Question = q;
    Result<std::vector<dnsmessage::Resource>> refused = disabled_->Intercept(&ctx);
    if (!refused.ok()) return refused.error();
    if (q.Type == dnsmessage::TypeSOA) {
      Result<dnsmessage::Resource> soa = apexSOA(z);
      if (!soa.ok()) return soa.error();
      m.Answers.push_back(std::move(*soa));
    } else {
      std::string owner;
      if (Error err = AppendCanonicalName(owner, s.lowered)) return err;
      for (const SigningKey& k : keys.Keys()) {
        const bool entry = k.Role == config::KeyRole::kCSK || k.Role == config::KeyRole::kKSK;
        if (q.Type == kTypeDNSKEY) {
          m.Answers.push_back(makeRecord(q.Name, kTypeDNSKEY, kKeyTTL, k.DNSKEY));
        } else if (q.Type == kTypeCDNSKEY && entry) {
          m.Answers.push_back(makeRecord(q.Name, kTypeCDNSKEY, kKeyTTL, k.DNSKEY));
        } else if ((q.Type == kTypeCDS || q.Type == kTypeDS) && entry) {
          m.Answers.push_back(makeRecord(q.Name, q.Type, kKeyTTL, DSRdata(owner, k.DNSKEY)));
        }
      }
    }
    return signSection(m.Answers, keys, z);
  }

  if (Error err = opts_.Data->Handle(m)) return err;
  if (m.Answers.empty()) {
    // Compact denial: the apex SOA and an NSEC at the name, both signed.
    Result<bool> nxname = appendDenial(m, q, s.lowered, atApex, /*knownAbsent=*/true, z);
    if (!nxname.ok()) return nxname.error();
    if (Error err = signSection(m.Authorities, keys, z)) return err;
    if (*nxname && compactOK) m.Header.RCode = dnsmessage::RCodeNameError;
    return Error();
  }
  // A chain that ends at a name of this zone without the asked type: the
  // proof of that, as the resolver would otherwise ask for it next.
  const auto* cname = std::get_if<dnsmessage::CNAMEResource>(&m.Answers.back().Body);
  const bool chainEnds = cname != nullptr && q.Type != dnsmessage::TypeCNAME;
  thread_local std::string target;
  target.clear();
  dnsmessage::Name targetName;
  if (chainEnds) {
    targetName = cname->CNAME;
    util::AppendLower(target, targetName.String());
  }
  if (Error err = signSection(m.Answers, keys, z)) return err;
  if (!chainEnds) return Error();
  zone tz;
  if (!findZone(target, false, &tz) || tz.apex != z.apex) return Error();
  const dnsmessage::Question tq{targetName, q.Type, q.Class};
  Result<bool> denied = appendDenial(m, tq, target, target == z.apex, /*knownAbsent=*/false, z);
  if (!denied.ok()) return denied.error();
  return signSection(m.Authorities, keys, z);
}

Result<bool> Signer::appendDenial(dnsmessage::Message& m, const dnsmessage::Question& q,
                                  std::string_view lowered, bool apex, bool knownAbsent,
                                  const zone& z) {
  std::vector<uint16_t> types = typesAt(q, apex, knownAbsent);
  if (!knownAbsent) {
    // The name has the type, or a CNAME after all (a chain cut at its
    // bound): nothing to deny.
    for (uint16_t t : types) {
      if (t == q.Type || t == dnsmessage::TypeCNAME) return false;
    }
  }
  Result<dnsmessage::Resource> soa = apexSOA(z);
  if (!soa.ok()) return soa.error();
  const auto* soaBody = std::get_if<dnsmessage::SOAResource>(&soa->Body);
  const uint32_t negativeTTL =
      soaBody ? std::min(soa->Header.TTL, soaBody->MinTTL) : soa->Header.TTL;
  const bool nxname = types.empty();
  if (nxname) types = {kTypeRRSIG, kTypeNSEC, kTypeNXNAME};
  std::string name;
  if (Error err = AppendCanonicalName(name, lowered)) return err;
  std::string next;
  if (!appendNextName(next, name)) {
    return Error::New("dnssec: no name follows " + std::string(lowered));
  }
  std::string nsec;
  AppendNSECRdata(nsec, next, types);
  m.Authorities.push_back(std::move(*soa));
  m.Authorities.push_back(makeRecord(q.Name, kTypeNSEC, negativeTTL, std::move(nsec)));
  (nxname ? stats_.NXName : stats_.NoData).fetch_add(1, std::memory_order_relaxed);
  return nxname;
}

std::vector<uint16_t> Signer::typesAt(const dnsmessage::Question& q, bool apex, bool knownAbsent) {
  // The types of a name asked for again, remembered per thread while the
  // cache has not been written since: a repeated denial costs no lookups.
  struct memo {
    uint64_t owner = 0;  // Signer::id_
    uint64_t generation = 0;
    uint16_t type = 0;
    bool apex = false;
    std::string name;
    std::vector<uint16_t> types;
  };
  static constexpr size_t kMemoSlots = 4096;
  thread_local std::vector<memo> memos;
  memo* slot = nullptr;
  uint64_t generation = 0;
  if (knownAbsent && opts_.Generation) {
    if (memos.empty()) memos.resize(kMemoSlots);
    generation = opts_.Generation();
    const std::string_view name = q.Name.String();
    slot = &memos[(std::hash<std::string_view>{}(name) ^ q.Type) % kMemoSlots];
    if (slot->owner == id_ && slot->generation == generation && slot->type == q.Type &&
        slot->apex == apex && slot->name == name) {
      return slot->types;
    }
  }
  std::vector<uint16_t> types = lookTypes(q, apex, knownAbsent);
  if (slot != nullptr) {
    slot->owner = id_;
    slot->generation = generation;
    slot->type = q.Type;
    slot->apex = apex;
    slot->name.assign(q.Name.String());
    slot->types = types;
  }
  return types;
}

std::vector<uint16_t> Signer::lookTypes(const dnsmessage::Question& q, bool apex,
                                        bool knownAbsent) {
  static constexpr dnsmessage::Type kData[] = {
      dnsmessage::TypeA,    dnsmessage::TypeNS,  dnsmessage::TypeCNAME,
      dnsmessage::TypeSOA,  dnsmessage::TypeMX,  dnsmessage::TypeTXT,
      dnsmessage::TypeAAAA, dnsmessage::TypeSRV, dnsmessage::TypeCAA};
  answer::LookupKeys& keys = tls().lookups;
  keys.SetName(q.Name.String());
  auto present = [&](cache::HashedKey k) {
    bool found = false, held = false;
    auto look = [&held](const cache::StoredValue& v) { held = !v.empty(); };
    return !opts_.Cache->VisitHashed(k, look, &found) && found && held;
  };
  std::vector<uint16_t> types;
  for (dnsmessage::Type t : kData) {
    // The pipeline found neither the asked type nor a CNAME, at the name or
    // its wildcard, or it would have answered.
    if (knownAbsent && (t == q.Type || t == dnsmessage::TypeCNAME)) continue;
    if (present(keys.Exact(t)) || present(keys.Wildcard(t))) types.push_back(t);
  }
  if (apex) {
    types.insert(types.end(), {dnsmessage::TypeSOA, kTypeDNSKEY, kTypeCDS, kTypeCDNSKEY});
  }
  if (!types.empty()) types.insert(types.end(), {kTypeRRSIG, kTypeNSEC});
  return types;
}

Result<dnsmessage::Resource> Signer::apexSOA(const zone& z) {
  const dnsmessage::Question q{z.apexName, dnsmessage::TypeSOA, dnsmessage::ClassINET};
  if (!builtInSOA_) {
    // The zone's own SOA set: its first record.
    answer::LookupKeys& keys = tls().lookups;
    keys.SetName(z.apex);
    // Decoded from the lent value under its shard's read lock, built after.
    pb::Records& set = tls().soaSet;
    bool found = false, decoded = false;
    auto decode = [&](const cache::StoredValue& v) {
      decoded = !v.empty() && pbrecord::DecodeRecords(v, &set);
    };
    if (!opts_.Cache->VisitHashed(keys.Exact(dnsmessage::TypeSOA), decode, &found) && found &&
        decoded) {
      std::vector<dnsmessage::Resource>& built = tls().soaBuilt;
      built.clear();
      if (!answer::build::Resource(&set, q, built) && !built.empty()) {
        return std::move(built.front());
      }
    }
  }
  // The built-in form: the apex is its own primary server, the mailbox the
  // prefix in front of it, counters and TTL 0.
  dnsmessage::Resource r;
  r.Header.Name = z.apexName;
  r.Header.Type = dnsmessage::TypeSOA;
  r.Header.Class = dnsmessage::ClassINET;
  r.Header.TTL = 0;
  dnsmessage::SOAResource soa;
  soa.NS = z.apexName;
  const std::string mailbox = soaPrefix_ + z.apex;
  Result<dnsmessage::Name> mbox = dnsmessage::NewName(mailbox);
  if (!mbox.ok()) return Error::Wrap("dnssec: SOA mailbox " + mailbox + ": ", mbox.error());
  soa.MBox = *mbox;
  r.Body = soa;
  return r;
}

Error Signer::signSection(std::vector<dnsmessage::Resource>& section, const KeySet& keys,
                          const zone& z) {
  scratch& s = tls();
  // The canonical RDATA of every record; a record equal to an earlier one
  // of its RRset (two flattened chains that end alike) is dropped, as an
  // RRset holds each record once.
  s.rdata.resize(std::max(s.rdata.size(), section.size()));
  size_t kept = 0;
  for (size_t i = 0; i < section.size(); ++i) {
    std::string& rd = s.rdata[kept];
    rd.clear();
    if (Error err = AppendCanonicalRdata(rd, section[i].Body)) return err;
    bool duplicate = false;
    for (size_t j = 0; j < kept && !duplicate; ++j) {
      duplicate =
          section[j].Header.Type == section[i].Header.Type && s.rdata[j] == rd &&
          text::EqualFoldASCII(section[j].Header.Name.String(), section[i].Header.Name.String());
    }
    if (duplicate) continue;
    if (kept != i) section[kept] = std::move(section[i]);
    ++kept;
  }
  section.resize(kept);

  // RRsets by owner and type, in the order they first appear.
  thread_local std::vector<rrsetRef> sets;
  size_t nsets = 0;
  for (size_t i = 0; i < section.size(); ++i) {
    size_t k = 0;
    while (k < nsets && !(section[sets[k].first].Header.Type == section[i].Header.Type &&
                          text::EqualFoldASCII(section[sets[k].first].Header.Name.String(),
                                               section[i].Header.Name.String()))) {
      ++k;
    }
    if (k == nsets) {
      if (sets.size() <= nsets) sets.emplace_back();
      sets[nsets].first = i;
      sets[nsets].members.clear();
      ++nsets;
    }
    sets[k].members.push_back(i);
  }
  for (size_t k = 0; k < nsets; ++k) {
    if (Error err = signRRset(section, sets[k], keys, z)) {
      stats_.Failed.fetch_add(1, std::memory_order_relaxed);
      log::Limited(log::Level::Error, "dnssec sign failed", {log::Err(err)});
      return err;
    }
  }
  return Error();
}

Error Signer::signRRset(std::vector<dnsmessage::Resource>& section, const rrsetRef& set,
                        const KeySet& keys, const zone& z) {
  scratch& s = tls();
  // One TTL for the whole RRset: the smallest of its records.
  uint32_t ttl = section[set.first].Header.TTL;
  for (size_t i : set.members) ttl = std::min(ttl, section[i].Header.TTL);
  for (size_t i : set.members) section[i].Header.TTL = ttl;
  const dnsmessage::ResourceHeader& head = section[set.first].Header;

  s.ownerWire.clear();
  if (Error err = AppendCanonicalName(s.ownerWire, head.Name.String())) return err;
  s.views.clear();
  for (size_t i : set.members) s.views.emplace_back(s.rdata[i]);

  // The cache key: generation, signer, canonical RRset.
  s.key.clear();
  const uint64_t gen = keys.Generation();
  s.key.append(reinterpret_cast<const char*>(&gen), sizeof gen);
  s.key += z.signerWire;
  AppendCanonicalRRset(s.key, s.ownerWire, head.Type, kClassIN, ttl, s.views);

  const uint32_t t = s.now;
  const dnsmessage::Name owner = head.Name;
  switch (sigs_.Get(s.key, t, &s.found)) {
    case SignatureCache::Found::kDue:
      queueRefresh(s.key);
      [[fallthrough]];
    case SignatureCache::Found::kFresh:
    case SignatureCache::Found::kDueSeen:
      stats_.Hits.fetch_add(1, std::memory_order_relaxed);
      break;
    case SignatureCache::Found::kMiss: {
      stats_.Misses.fetch_add(1, std::memory_order_relaxed);
      Result<Signatures> made = makeSignatures(s.key, keys, t);
      if (!made.ok()) return made.error();
      s.found = made->RRSIGs;
      sigs_.Put(s.key, std::move(*made));
      break;
    }
  }
  for (std::string& sig : s.found) {
    section.push_back(makeRecord(owner, kTypeRRSIG, ttl, std::move(sig)));
  }
  return Error();
}

Result<Signatures> Signer::makeSignatures(std::string_view cacheKey, const KeySet& keys,
                                          uint32_t t) {
  // gen | signer | owner type class ttl rdlength rdata ...
  const std::string_view rest = cacheKey.substr(sizeof(uint64_t));
  const size_t signerSize = wireNameSize(rest);
  const std::string_view signer = rest.substr(0, signerSize);
  const std::string_view canon = rest.substr(signerSize);
  const size_t ownerSize = wireNameSize(canon);
  if (canon.size() < ownerSize + 10) return Error::New("dnssec: malformed signing key");
  const uint16_t type = read16(canon, ownerSize);
  const uint32_t ttl = read32(canon, ownerSize + 4);
  const bool keySet = type == kTypeDNSKEY || type == kTypeCDS || type == kTypeCDNSKEY;
  const std::vector<const SigningKey*>& signers = keySet ? keys.KeySigners() : keys.ZoneSigners();
  if (signers.empty()) return errNoKeys;

  std::uniform_int_distribution<uint32_t> jitter(0, kExpiryJitter);
  std::uniform_int_distribution<uint32_t> early(0, kValidity / 30);
  const uint32_t expiration = t + kValidity - jitter(rng());
  Signatures out;
  // Never served in its last hour, so that no resolver holds a signature
  // that expires while its answer is cached.
  out.ServeUntil = expiration - kInceptionBack;
  out.RefreshAt = t + kValidity / 3 * 2 - early(rng());
  RRSIGFields f;
  f.TypeCovered = type;
  f.Labels = wireLabels(canon.substr(0, ownerSize));
  f.OriginalTTL = ttl;
  f.Expiration = expiration;
  f.Inception = t - kInceptionBack;
  f.SignerWire = signer;
  thread_local std::string data;
  for (const SigningKey* k : signers) {
    f.Alg = k->Key->algorithm();
    f.KeyTag = k->Tag;
    std::string rrsig;
    AppendRRSIGHead(rrsig, f);
    data.assign(rrsig);
    data += canon;
    const auto start = std::chrono::steady_clock::now();
    if (Error err =
            k->Key->Sign({reinterpret_cast<const uint8_t*>(data.data()), data.size()}, rrsig)) {
      return Error::Wrap("dnssec sign with key " + std::to_string(k->Tag) + ": ", err);
    }
    stats_.Sign.Observe(std::chrono::steady_clock::now() - start);
    out.RRSIGs.push_back(std::move(rrsig));
  }
  return out;
}

void Signer::queueRefresh(std::string_view cacheKey) {
  MutexLock lock(refreshMu_);
  // A full queue drops the request: the entry is signed again when it is
  // about to expire.
  if (refreshQueue_.size() >= 65536) return;
  refreshQueue_.emplace_back(cacheKey);
  refreshCv_.notify_one();
}

size_t Signer::RefreshPending() {
  size_t n = 0;
  for (;;) {
    std::string key;
    {
      MutexLock lock(refreshMu_);
      if (refreshQueue_.empty()) return n;
      key = std::move(refreshQueue_.front());
      refreshQueue_.pop_front();
    }
    const std::shared_ptr<const KeySet> keys = Keys();
    uint64_t gen = 0;
    std::memcpy(&gen, key.data(), sizeof gen);
    if (gen != keys->Generation()) continue;  // keys replaced: nobody asks for it
    Result<Signatures> made = makeSignatures(key, *keys, now());
    if (!made.ok()) {
      stats_.Failed.fetch_add(1, std::memory_order_relaxed);
      log::Limited(log::Level::Error, "dnssec refresh failed", {log::Err(made.error())});
      continue;
    }
    sigs_.Put(key, std::move(*made));
    stats_.Refreshed.fetch_add(1, std::memory_order_relaxed);
    ++n;
  }
}

void Signer::refresher(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      MutexLock lock(refreshMu_);
      refreshCv_.wait(refreshMu_, [&]() REQUIRES(refreshMu_) {
        return stop.stop_requested() || !refreshQueue_.empty();
      });
    }
    if (stop.stop_requested()) return;
    try {
      RefreshPending();
    } catch (const std::exception& e) {
      log::Error("dnssec refresher crashed", {log::Str("error", e.what())});
    }
  }
}

}  // namespace vantor::dnssec
