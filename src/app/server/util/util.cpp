#include "app/server/util/util.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "library/text/ascii.h"
#include "library/text/utf8.h"

namespace vantor::util {
namespace {

struct LowerRange {
  uint32_t first;
  uint32_t last;
  uint32_t stride;
  int32_t delta;
};

constexpr LowerRange kLowerRanges[] = {
#include "app/server/util/lower_ranges.inc"
};

uint32_t lowerRune(uint32_t r) {
  // Last range whose first code point is <= r.
  const auto* it = std::upper_bound(std::begin(kLowerRanges), std::end(kLowerRanges), r,
                                    [](uint32_t v, const LowerRange& lr) { return v < lr.first; });
  if (it == std::begin(kLowerRanges)) return r;
  --it;
  if (r > it->last || (r - it->first) % it->stride != 0) return r;
  return static_cast<uint32_t>(static_cast<int32_t>(r) + it->delta);
}

}  // namespace

void AppendLower(std::string& out, std::string_view s) {
  // ASCII, the usual text, is folded in one pass as it is copied; from the
  // first byte outside it on, the mapped text may change length, and runs
  // are handled one by one.
  const size_t from = out.size();
  out.resize(from + s.size());
  char* o = out.data() + from;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c & 0x80) != 0) break;
    o[i] = text::LowerASCII(c);
  }
  if (i == s.size()) return;
  out.resize(from + i);
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && static_cast<uint8_t>(s[j]) < 0x80) ++j;
    if (j > i) {
      text::AppendLowerASCII(out, s.substr(i, j - i));
      i = j;
      continue;
    }
    uint32_t r = 0;
    size_t width = text::DecodeRune(s.substr(i), &r);
    if (width == 0) {
      out += "\xEF\xBF\xBD";
      i += 1;
      continue;
    }
    uint32_t lower = lowerRune(r);
    if (lower == r) {
      out.append(s.data() + i, width);
    } else {
      text::AppendRune(out, lower);
    }
    i += width;
  }
}

void AppendRecordKey(std::string& out, std::string_view name, std::string_view domain,
                     std::string_view typeStr) {
  static constexpr std::string_view kType = ".type";
  out.reserve(out.size() + name.size() + 1 + domain.size() + kType.size() + typeStr.size());
  // Each piece is followed by an ASCII '.', so folding the pieces one by one
  // gives the same bytes as folding the joined text.
  if (name != "@") {
    AppendLower(out, name);
    out += '.';
  }
  AppendLower(out, domain);
  out += kType;
  AppendLower(out, typeStr);
}

std::string RecordKey(std::string_view name, std::string_view domain, std::string_view typeStr) {
  std::string key;
  AppendRecordKey(key, name, domain, typeStr);
  return key;
}

namespace {

// prefix + domain (folded unless the caller did) + a final dot.
void appendMarkerKey(std::string& out, std::string_view prefix, std::string_view domain,
                     DomainCase domainCase) {
  out.reserve(out.size() + prefix.size() + domain.size() + 1);
  out += prefix;
  if (domainCase == DomainCase::kLowered) {
    out += domain;
  } else {
    AppendLower(out, domain);
  }
  if (domain.empty() || domain.back() != '.') out += '.';
}

}  // namespace

void AppendSiteKey(std::string& out, std::string_view domain, DomainCase domainCase) {
  appendMarkerKey(out, kSiteKeyPrefix, domain, domainCase);
}

std::string SiteKey(std::string_view domain) {
  std::string key;
  AppendSiteKey(key, domain);
  return key;
}

void AppendZoneKey(std::string& out, std::string_view domain, DomainCase domainCase) {
  appendMarkerKey(out, kZoneKeyPrefix, domain, domainCase);
}

std::string ZoneKey(std::string_view domain) {
  std::string key;
  AppendZoneKey(key, domain);
  return key;
}

Result<dnsmessage::Name> DNSName(std::string_view name) {
  const bool dotted = !name.empty() && name.back() == '.';
  // The final dot is added in the name's own buffer: no temporary text for
  // names that fit (one per MX, CNAME and NS answer otherwise).
  if (name.size() + (dotted ? 0 : 1) <= sizeof(dnsmessage::Name::Data)) {
    auto n = dnsmessage::NewName(name);
    if (n.ok()) {
      if (!dotted) n->Data[n->Length++] = '.';
      return n;
    }
  }
  std::string text(name);
  if (!dotted) text += '.';
  auto n = dnsmessage::NewName(text);
  if (!n.ok()) return Error::Wrap("invalid name: " + text + ": ", n.error());
  return n;
}

namespace {

// inet_pton over a view: it wants a terminated string, and anything longer
// than the longest address text cannot be valid.
bool pton(int family, std::string_view s, uint8_t* out) {
  char text[INET6_ADDRSTRLEN + 1];
  if (s.empty() || s.size() >= sizeof text || s.find('\0') != std::string_view::npos) return false;
  std::memcpy(text, s.data(), s.size());
  text[s.size()] = '\0';
  return inet_pton(family, text, out) == 1;
}

// Dotted-decimal IPv4 text, the usual A value, read by the same rules as
// glibc's inet_pton (exactly four decimal parts of at most 255, no leading
// zeros, nothing else) without the copy and the call.
bool readDottedDecimal(std::string_view s, std::array<uint8_t, 4>* out) {
  std::array<uint8_t, 4> ip{};
  size_t parts = 0;
  bool sawDigit = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      const unsigned next = ip[parts] * 10u + static_cast<unsigned>(c - '0');
      if (sawDigit && ip[parts] == 0) return false;  // a leading zero
      if (next > 255) return false;
      ip[parts] = static_cast<uint8_t>(next);
      sawDigit = true;
    } else if (c == '.' && sawDigit && parts < 3) {
      ++parts;
      sawDigit = false;
    } else {
      return false;
    }
  }
  if (parts != 3 || !sawDigit) return false;
  *out = ip;
  return true;
}

}  // namespace

bool ParseIPv4(std::string_view s, std::array<uint8_t, 4>* out) {
  // Any text the quick reading refuses still goes to inet_pton itself.
  return readDottedDecimal(s, out) || pton(AF_INET, s, out->data());
}

bool ParseIPv6(std::string_view s, std::array<uint8_t, 16>* out) {
  return pton(AF_INET6, s, out->data());
}

bool HasEmptyStr(std::span<const std::string_view> v) {
  return std::any_of(v.begin(), v.end(), [](std::string_view s) { return s.empty(); });
}

namespace {

void fillRecordInfo(const std::string& content, uint32_t ttl, uint32_t priority,
                    pb::RecordInfo* out) {
  out->set_value(content);
  out->set_ttl(ttl);
  out->set_weight(0);
  out->set_balance_type(2);
  out->set_line("default");
  out->set_priority(priority);
  out->set_cnt_weight(0);
}

}  // namespace

void OriginToRecordInfo(const model::DNSRecordOrigin& row, pb::RecordInfo* out) {
  fillRecordInfo(row.Content, static_cast<uint32_t>(row.TTL), static_cast<uint32_t>(row.Priority),
                 out);
}

pb::RecordInfo OriginToRecordInfo(const model::DNSRecordOrigin& row) {
  pb::RecordInfo info;
  OriginToRecordInfo(row, &info);
  return info;
}

void LinkToRecordInfo(const model::DNSRecordLink& row, pb::RecordInfo* out) {
  fillRecordInfo(row.Content, static_cast<uint32_t>(static_cast<int32_t>(row.TTL)), 1, out);
}

pb::RecordInfo LinkToRecordInfo(const model::DNSRecordLink& row) {
  pb::RecordInfo info;
  LinkToRecordInfo(row, &info);
  return info;
}

}  // namespace vantor::util
