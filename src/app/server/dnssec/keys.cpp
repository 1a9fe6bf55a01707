#include "app/server/dnssec/keys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "library/sys/sys.h"

namespace vantor::dnssec {
namespace {

std::atomic<uint64_t> nextGeneration{1};

uint16_t flagsOf(config::KeyRole role) {
  return role == config::KeyRole::kCSK || role == config::KeyRole::kKSK ? kFlagsKSK : kFlagsZSK;
}

// Only the node's user may read or write a private key.
Error checkPrivate(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Error::New("dnssec key " + path + ": " + sys::ErrnoText(errno));
  }
  if (!S_ISREG(st.st_mode)) return Error::New("dnssec key " + path + ": not a regular file");
  if ((st.st_mode & 0066) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Error::New("dnssec key " + path + ": readable by others (mode " + mode +
                      "): chmod 600 it");
  }
  if (st.st_uid != ::geteuid()) {
    return Error::New("dnssec key " + path + ": owned by uid " + std::to_string(st.st_uid) +
                      ", the node runs as uid " + std::to_string(::geteuid()));
  }
  return {};
}

void appendHex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
}

}  // namespace

Result<std::shared_ptr<const KeySet>> LoadKeySet(const std::vector<config::KeyFile>& files) {
  auto set = std::make_shared<KeySet>();
  set->generation_ = nextGeneration.fetch_add(1, std::memory_order_relaxed);
  if (files.empty()) return std::shared_ptr<const KeySet>(set);
  set->keys_.reserve(files.size());
  for (const config::KeyFile& f : files) {
    if (Error err = checkPrivate(f.Path)) return err;
    Result<std::shared_ptr<const Key>> key = Key::FromPEMFile(f.Path);
    if (!key.ok()) return Error::Wrap("dnssec key " + f.Path + ": ", key.error());
    SigningKey& k = set->keys_.emplace_back();
    k.Path = f.Path;
    k.Role = f.Role;
    k.Key = std::move(*key);
    k.Flags = flagsOf(f.Role);
    k.DNSKEY = DNSKEYRdata(k.Flags, k.Key->algorithm(), k.Key->PublicKey());
    k.Tag = KeyTag(k.DNSKEY);
  }
  for (const SigningKey& k : set->keys_) {
    switch (k.Role) {
      case config::KeyRole::kCSK:
        set->keySigners_.push_back(&k);
        set->zoneSigners_.push_back(&k);
        break;
      case config::KeyRole::kKSK:
        set->keySigners_.push_back(&k);
        break;
      case config::KeyRole::kZSK:
        set->zoneSigners_.push_back(&k);
        break;
      case config::KeyRole::kPublish:
        break;
    }
  }
  if (set->keySigners_.empty()) {
    return Error::New("dnssec keys: nothing signs the DNSKEY set (no csk or ksk)");
  }
  if (set->zoneSigners_.empty()) {
    return Error::New("dnssec keys: nothing signs the zone data (no csk or zsk)");
  }
  return std::shared_ptr<const KeySet>(set);
}

Result<std::vector<std::string>> DSLines(const KeySet& keys, std::string_view domain) {
  std::string owner;
  for (char c : domain) owner += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (owner.empty() || owner.back() != '.') owner += '.';
  std::string wire;
  if (Error err = AppendCanonicalName(wire, owner)) {
    return Error::Wrap("invalid domain " + owner + ": ", err);
  }
  std::vector<std::string> lines;
  for (const SigningKey* k : keys.EntryKeys()) {
    const std::string ds = DSRdata(wire, k->DNSKEY);
    std::string line = owner + " IN DS " + std::to_string(k->Tag) + " " +
                       std::to_string(static_cast<int>(k->Key->algorithm())) + " 2 ";
    appendHex(line, std::string_view(ds).substr(4));
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace vantor::dnssec
