// DNSSEC wire forms: DNSKEY, DS, RRSIG and NSEC RDATA, key tags, and the
// canonical form of names, RDATA and RRsets that signatures cover.
#include "library/dnssec/dnssec.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>

#include "library/text/ascii.h"

namespace vantor::dnssec {

namespace {

// Longest name in wire form (length bytes and the final zero included) and
// longest label.
constexpr size_t kMaxNameWire = 255;
constexpr size_t kMaxLabel = 63;
constexpr uint8_t kProtocol = 3;
constexpr uint8_t kDigestSHA256 = 2;

const Error errEmptyName = Error::New("empty name");
const Error errEmptyLabel = Error::New("empty label in name");
const Error errLabelTooLong = Error::New("label longer than 63 bytes");
const Error errNameTooLong = Error::New("name longer than 255 bytes in wire form");
const Error errNoFinalDot = Error::New("name does not end with a dot");
// The texts of the codec's packer for the same faults.
const Error errNoBody = Error::New("nil resource body");
const Error errStringTooLong = Error::New("character string exceeds maximum length (255)");
const Error errCAAFlags = Error::New("CAA flags out of range (0-255)");
const Error errCAATag = Error::New("CAA tag length must be 1 to 255 bytes");
const Error errRdataTooLong = Error::New("resource length too long");

void put8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
void put16(std::string& out, uint16_t v) {
  put8(out, static_cast<uint8_t>(v >> 8));
  put8(out, static_cast<uint8_t>(v));
}
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

// The canonical wire form of `name` appended to `out`; on failure `out` may
// hold part of it (the callers cut it back). `needFinalDot`: a name whose
// last label is not closed by an unescaped dot fails, as the codec's packer
// refuses it; otherwise the dot is taken as written.
Error appendName(std::string& out, std::string_view name, bool needFinalDot) {
  if (name.empty()) return errEmptyName;
  const size_t start = out.size();
  if (name == ".") {
    put8(out, 0);
    return {};
  }
  size_t lengthAt = out.size();  // the length byte of the label being written
  put8(out, 0);
  size_t labelLen = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '.') {
      if (labelLen == 0) return errEmptyLabel;
      out[lengthAt] = static_cast<char>(labelLen);
      lengthAt = out.size();
      put8(out, 0);  // the next label's length byte, or the root's zero
      labelLen = 0;
      continue;
    }
    // "\." and "\\" stand for one byte; a backslash before any other byte is
    // a byte of its own.
    if (c == '\\' && i + 1 < name.size() && (name[i + 1] == '.' || name[i + 1] == '\\')) {
      c = name[++i];
    }
    if (++labelLen > kMaxLabel) return errLabelTooLong;
    out.push_back(text::LowerASCII(c));
  }
  if (labelLen > 0) {
    if (needFinalDot) return errNoFinalDot;
    out[lengthAt] = static_cast<char>(labelLen);
    put8(out, 0);
  }
  if (out.size() - start > kMaxNameWire) return errNameTooLong;
  return {};
}

// Writers of each body's RDATA; failures leave `out` to be cut back.
struct RdataWriter {
  std::string& out;

  Error operator()(const std::monostate&) const { return errNoBody; }
  Error operator()(const dnsmessage::AResource& r) const { return bytes(r.A.data(), r.A.size()); }
  Error operator()(const dnsmessage::AAAAResource& r) const {
    return bytes(r.AAAA.data(), r.AAAA.size());
  }
  Error operator()(const dnsmessage::NSResource& r) const { return name(r.NS); }
  Error operator()(const dnsmessage::CNAMEResource& r) const { return name(r.CNAME); }
  Error operator()(const dnsmessage::PTRResource& r) const { return name(r.PTR); }
  Error operator()(const dnsmessage::MXResource& r) const {
    put16(out, r.Pref);
    if (Error err = name(r.MX)) return Error::Wrap("MXResource.MX: ", err);
    return {};
  }
  Error operator()(const dnsmessage::SOAResource& r) const {
    if (Error err = name(r.NS)) return Error::Wrap("SOAResource.NS: ", err);
    if (Error err = name(r.MBox)) return Error::Wrap("SOAResource.MBox: ", err);
    for (uint32_t v : {r.Serial, r.Refresh, r.Retry, r.Expire, r.MinTTL}) put32(out, v);
    return {};
  }
  Error operator()(const dnsmessage::SRVResource& r) const {
    put16(out, r.Priority);
    put16(out, r.Weight);
    put16(out, r.Port);
    if (Error err = name(r.Target)) return Error::Wrap("SRVResource.Target: ", err);
    return {};
  }
  Error operator()(const dnsmessage::TXTResource& r) const {
    for (const std::string& s : r.TXT) {
      if (s.size() > 255) return errStringTooLong;
      put8(out, static_cast<uint8_t>(s.size()));
      out.append(s);
    }
    return {};
  }
  Error operator()(const dnsmessage::CAAResource& r) const {
    if (r.Flags < 0 || r.Flags > 255) return errCAAFlags;
    if (r.Tag.empty() || r.Tag.size() > 255) return errCAATag;
    put8(out, static_cast<uint8_t>(r.Flags));
    put8(out, static_cast<uint8_t>(r.Tag.size()));
    out.append(r.Tag);
    // The packer drops the double quotes of the value's text form.
    for (char c : r.Value) {
      if (c != '"') out.push_back(c);
    }
    return {};
  }
  Error operator()(const dnsmessage::OPTResource& r) const {
    for (const dnsmessage::Option& o : r.Options) {
      put16(out, o.Code);
      put16(out, static_cast<uint16_t>(o.Data.size()));
      out.append(o.Data);
    }
    return {};
  }
  Error operator()(const dnsmessage::UnknownResource& r) const {
    out.append(r.Data);
    return {};
  }

  Error bytes(const uint8_t* p, size_t n) const {
    out.append(reinterpret_cast<const char*>(p), n);
    return {};
  }
  Error name(const dnsmessage::Name& n) const { return appendName(out, n.String(), true); }
};

}  // namespace

std::string DNSKEYRdata(uint16_t flags, Algorithm alg, std::string_view publicKey) {
  std::string out;
  out.reserve(4 + publicKey.size());
  put16(out, flags);
  put8(out, kProtocol);
  put8(out, static_cast<uint8_t>(alg));
  out.append(publicKey);
  return out;
}

uint16_t KeyTag(std::string_view rdata) {
  const auto at = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(rdata[i])); };
  // Algorithm 1 (RSA/MD5) takes its tag from the end of the modulus instead.
  if (rdata.size() >= 7 && at(3) == 1) {
    return static_cast<uint16_t>(at(rdata.size() - 3) << 8 | at(rdata.size() - 2));
  }
  uint32_t ac = 0;
  for (size_t i = 0; i < rdata.size(); ++i) ac += (i & 1) != 0 ? at(i) : at(i) << 8;
  ac += (ac >> 16) & 0xFFFF;
  return static_cast<uint16_t>(ac & 0xFFFF);
}

std::string DSRdata(std::string_view ownerWire, std::string_view dnskeyRdata) {
  std::string hashed;
  hashed.reserve(ownerWire.size() + dnskeyRdata.size());
  hashed.append(ownerWire).append(dnskeyRdata);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(hashed.data()), hashed.size(), digest.data());

  std::string out;
  out.reserve(4 + digest.size());
  put16(out, KeyTag(dnskeyRdata));
  put8(out, dnskeyRdata.size() > 3 ? static_cast<uint8_t>(dnskeyRdata[3]) : 0);
  put8(out, kDigestSHA256);
  out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return out;
}

Error AppendCanonicalName(std::string& out, std::string_view name) {
  const size_t before = out.size();
  Error err = appendName(out, name, false);
  if (err) out.resize(before);
  return err;
}

uint8_t LabelCount(std::string_view name) {
  size_t labels = 0;
  size_t labelLen = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '.') {
      if (labelLen > 0) ++labels;
      labelLen = 0;
      continue;
    }
    if (name[i] == '\\' && i + 1 < name.size() && (name[i + 1] == '.' || name[i + 1] == '\\')) {
      ++i;
    }
    ++labelLen;
  }
  if (labelLen > 0) ++labels;  // a last label without its dot
  if (labels > 0 && (name == "*" || name.starts_with("*."))) --labels;
  return static_cast<uint8_t>(std::min<size_t>(labels, 255));
}

Error AppendCanonicalRdata(std::string& out, const dnsmessage::ResourceBody& body) {
  const size_t before = out.size();
  Error err = std::visit(RdataWriter{out}, body);
  if (!err && out.size() - before > 0xFFFF) err = errRdataTooLong;
  if (err) out.resize(before);
  return err;
}

void AppendRRSIGHead(std::string& out, const RRSIGFields& f) {
  put16(out, f.TypeCovered);
  put8(out, static_cast<uint8_t>(f.Alg));
  put8(out, f.Labels);
  put32(out, f.OriginalTTL);
  put32(out, f.Expiration);
  put32(out, f.Inception);
  put16(out, f.KeyTag);
  out.append(f.SignerWire);
}

void AppendCanonicalRRset(std::string& out, std::string_view ownerWire, uint16_t type,
                          uint16_t klass, uint32_t ttl, std::vector<std::string_view>& rdatas) {
  // string_view compares through char_traits<char>, which orders bytes as
  // unsigned char, a shorter prefix first: the canonical RDATA order.
  std::sort(rdatas.begin(), rdatas.end());
  rdatas.erase(std::unique(rdatas.begin(), rdatas.end()), rdatas.end());
  for (std::string_view rdata : rdatas) {
    out.append(ownerWire);
    put16(out, type);
    put16(out, klass);
    put32(out, ttl);
    put16(out, static_cast<uint16_t>(rdata.size()));
    out.append(rdata);
  }
}

void AppendNSECRdata(std::string& out, std::string_view nextWire, std::span<const uint16_t> types) {
  out.append(nextWire);
  // The types in increasing order, each once, found by repeated scans: the
  // lists are short, and nothing is allocated.
  std::array<uint8_t, 32> bitmap{};
  int window = -1;
  size_t used = 0;  // bytes of `bitmap` up to the last one with a bit set
  const auto flush = [&] {
    if (window < 0) return;
    put8(out, static_cast<uint8_t>(window));
    put8(out, static_cast<uint8_t>(used));
    out.append(reinterpret_cast<const char*>(bitmap.data()), used);
    bitmap.fill(0);
  };
  int32_t last = -1;
  for (;;) {
    int32_t next = 0x10000;
    for (uint16_t t : types) {
      if (t > last && t < next) next = t;
    }
    if (next == 0x10000) break;
    last = next;
    if (next >> 8 != window) {
      flush();
      window = next >> 8;
    }
    const int low = next & 0xFF;
    bitmap[low / 8] |= static_cast<uint8_t>(0x80 >> (low % 8));
    used = static_cast<size_t>(low / 8) + 1;
  }
  flush();
}

}  // namespace vantor::dnssec
