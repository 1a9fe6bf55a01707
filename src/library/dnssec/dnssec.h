// DNSSEC building blocks (RFC 4034, RFC 6605, RFC 8080, RFC 9824): signing
// keys read from PEM, the wire forms of DNSKEY, DS, RRSIG and NSEC, and the
// canonical form of names, records and record sets that signatures cover.
//
// Nothing here knows about zones or the node: callers hand in names in the
// presentation form dnsmessage::Name holds ("www.example.com.", with "\." and
// "\\" escapes) and get bytes back. Every Append* function appends to `out`
// and leaves the bytes already there alone; on failure `out` keeps its old
// size.
//
// Errors never contain key material.
//
// Thread-safety: a Key is immutable once read and may sign from any number of
// threads at once; the functions are pure.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "library/dnsmessage/message.h"
#include "library/error/error.h"

namespace vantor::dnssec {

// Signing algorithms (IANA DNSSEC algorithm numbers).
enum class Algorithm : uint8_t {
  kECDSAP256SHA256 = 13,
  kED25519 = 15,
};

// "ECDSAP256SHA256" or "ED25519".
std::string_view AlgorithmName(Algorithm alg);

// Record types of DNSSEC that the codec has no name for.
inline constexpr uint16_t kTypeDS = 43;
inline constexpr uint16_t kTypeRRSIG = 46;
inline constexpr uint16_t kTypeNSEC = 47;
inline constexpr uint16_t kTypeDNSKEY = 48;
inline constexpr uint16_t kTypeCDS = 59;
inline constexpr uint16_t kTypeCDNSKEY = 60;
inline constexpr uint16_t kTypeNXNAME = 128;  // RFC 9824: the name does not exist

// DNSKEY flags: Zone Key, and Zone Key with Secure Entry Point.
inline constexpr uint16_t kFlagsZSK = 256;
inline constexpr uint16_t kFlagsKSK = 257;

// A private key of one of the algorithms above.
class Key {
 public:
  ~Key();
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  // Reads a PEM private key: PKCS#8 ("PRIVATE KEY") or SEC1 ("EC PRIVATE
  // KEY"), of ECDSA on P-256 or of Ed25519. Any other key, curve or format
  // fails with a text that names what was found ("unsupported key type ...",
  // "unsupported curve ...", "not a PEM private key").
  static Result<std::shared_ptr<const Key>> FromPEM(std::string_view pem);
  // FromPEM of the file's content; "read <path>: <reason>" when it cannot be
  // read. The file's permissions are the caller's business.
  static Result<std::shared_ptr<const Key>> FromPEMFile(const std::string& path);

  Algorithm algorithm() const { return alg_; }
  // The DNSKEY public key field: for P-256 the point's X and Y, 32 bytes
  // each (RFC 6605); for Ed25519 the 32-byte public key (RFC 8080).
  const std::string& PublicKey() const { return public_; }

  // Appends the signature of `data` in DNSSEC form: for P-256 the SHA-256
  // ECDSA signature as r and s, 32 bytes each, big-endian (RFC 6605); for
  // Ed25519 the 64-byte signature (RFC 8080).
  Error Sign(std::span<const uint8_t> data, std::string& out) const;
  // Checks a signature in the form Sign makes.
  bool Verify(std::span<const uint8_t> data, std::span<const uint8_t> sig) const;

 private:
  struct Impl;
  Key(Algorithm alg, std::string publicKey, std::unique_ptr<Impl> impl);

  Algorithm alg_;
  std::string public_;
  std::unique_ptr<Impl> impl_;
};

// DNSKEY RDATA: flags, protocol 3, algorithm, public key.
std::string DNSKEYRdata(uint16_t flags, Algorithm alg, std::string_view publicKey);
// The key tag of a DNSKEY RDATA (RFC 4034 appendix B).
uint16_t KeyTag(std::string_view dnskeyRdata);
// DS (and CDS) RDATA of digest type 2: key tag, algorithm, 2, SHA-256 of the
// owner's canonical wire form followed by the DNSKEY RDATA.
std::string DSRdata(std::string_view ownerWire, std::string_view dnskeyRdata);

// The canonical wire form of a name (RFC 4034 section 6.2): uncompressed,
// ASCII letters lower-cased; the escapes "\." and "\\" stand for one label
// byte each. Fails for an empty label other than the root's, a label over
// 63 bytes or a name over 255 bytes. A name whose last label has no final
// dot ("example.com") is taken as if it had one; the empty text fails.
Error AppendCanonicalName(std::string& out, std::string_view name);
// The RRSIG Labels field of an owner name: its labels, not counting the
// root or a leading "*" label (a missing final dot counts the same).
uint8_t LabelCount(std::string_view name);

// The RDATA of a record body as a signature covers it: uncompressed, with
// the names inside NS, CNAME, PTR, MX, SOA and SRV in canonical form; A,
// AAAA, TXT, CAA and unknown bodies exactly as they are packed. Fails like
// packing the body fails (so the names here must end with their dot).
Error AppendCanonicalRdata(std::string& out, const dnsmessage::ResourceBody& body);

// The fields of an RRSIG record in front of its signature.
struct RRSIGFields {
  uint16_t TypeCovered = 0;
  Algorithm Alg = Algorithm::kECDSAP256SHA256;
  uint8_t Labels = 0;
  uint32_t OriginalTTL = 0;
  uint32_t Expiration = 0;  // seconds since the epoch, modulo 2^32
  uint32_t Inception = 0;
  uint16_t KeyTag = 0;
  std::string_view SignerWire;  // canonical wire form of the signer's name
};
// Appends those fields as RRSIG RDATA (RFC 4034 section 3.1), which is also
// the start of the data the signature covers.
void AppendRRSIGHead(std::string& out, const RRSIGFields& f);

// Appends the records of one RRset in canonical form and order (RFC 4034
// sections 6.2 and 6.3): owner, type, class, TTL, RDATA length and RDATA for
// each RDATA, sorted as unsigned byte strings, duplicates once. `rdatas` is
// sorted in place.
void AppendCanonicalRRset(std::string& out, std::string_view ownerWire, uint16_t type,
                          uint16_t klass, uint32_t ttl, std::vector<std::string_view>& rdatas);

// NSEC RDATA (RFC 4034 section 4.1): the next owner name (canonical wire
// form) and the type bitmap of `types` (any order; duplicates are fine).
void AppendNSECRdata(std::string& out, std::string_view nextWire, std::span<const uint16_t> types);

}  // namespace vantor::dnssec
