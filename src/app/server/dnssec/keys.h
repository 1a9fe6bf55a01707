// The node's DNSSEC keys: the files of DNSSEC.KeyFiles read into one
// immutable KeySet, with the DNSKEY records they publish and which of them
// sign what.
//
// Every zone the node signs uses the same keys, so the DNSKEY set and the DS
// records are the same for every apex but for the owner name.
//
// Thread-safety: a KeySet is immutable and shared by every query thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "library/dnssec/dnssec.h"
#include "library/error/error.h"

namespace vantor::dnssec {

struct SigningKey {
  std::string Path;
  config::KeyRole Role = config::KeyRole::kCSK;
  std::shared_ptr<const dnssec::Key> Key;
  uint16_t Flags = 0;
  std::string DNSKEY;  // its DNSKEY RDATA
  uint16_t Tag = 0;    // its key tag
};

class KeySet {
 public:
  const std::vector<SigningKey>& Keys() const { return keys_; }
  // The keys that sign the DNSKEY, CDS and CDNSKEY sets: csk and ksk.
  const std::vector<const SigningKey*>& KeySigners() const { return keySigners_; }
  // The keys that sign every other set: csk and zsk.
  const std::vector<const SigningKey*>& ZoneSigners() const { return zoneSigners_; }
  // The keys a parent's DS names: csk and ksk (the same as KeySigners).
  const std::vector<const SigningKey*>& EntryKeys() const { return keySigners_; }
  // Differs for every KeySet made in this process: signatures are cached
  // per generation, so a reload never serves a signature of a key gone.
  uint64_t Generation() const { return generation_; }

 private:
  friend Result<std::shared_ptr<const KeySet>> LoadKeySet(const std::vector<config::KeyFile>&);

  std::vector<SigningKey> keys_;
  std::vector<const SigningKey*> keySigners_;
  std::vector<const SigningKey*> zoneSigners_;
  uint64_t generation_ = 0;
};

// The DS records of `domain` for its registrar, one line per csk and ksk:
// "example.com. IN DS 12345 13 2 <SHA-256 in upper-case hex>".
Result<std::vector<std::string>> DSLines(const KeySet& keys, std::string_view domain);

// Reads the key files of DNSSEC.KeyFiles. A file must be owned by the user
// the node runs as and readable by nobody else (no group or other bits for
// reading or writing): a private key others can read is no secret. Errors
// name the file and never show key material:
//   "dnssec key <path>: readable by others (mode 0644): chmod 600 it"
//   "dnssec key <path>: owned by uid 0, the node runs as uid 1000"
//   "dnssec key <path>: <the key reader's text>"
//   "dnssec keys: nothing signs the DNSKEY set (no csk or ksk)" and
//   "... nothing signs the zone data (no csk or zsk)"
// An empty list gives an empty KeySet (the node does not sign).
Result<std::shared_ptr<const KeySet>> LoadKeySet(const std::vector<config::KeyFile>& files);

}  // namespace vantor::dnssec
