#include "app/server/answer/build/type/type.h"

#include <algorithm>
#include <array>
#include <string>

#include "app/server/util/util.h"
#include "library/text/integer.h"

namespace vantor::answer::build::type {
namespace {

// A TXT character string holds at most 255 bytes; longer values are answered
// as consecutive strings whose concatenation is the stored value.
constexpr size_t kMaxTXTString = 255;

std::string_view valueOf(const pb::RecordInfo* v) {
  return v != nullptr ? std::string_view(v->value()) : std::string_view();
}

// "<prefix><value>" without a cause.
Error fail(std::string_view prefix, std::string_view value) {
  std::string text(prefix);
  text += value;
  return Error::New(std::move(text));
}

// "<prefix><value>: <cause>", the cause kept attached.
Error failWith(std::string_view prefix, std::string_view value, const Error& cause) {
  std::string context(prefix);
  context += value;
  context += ": ";
  return Error::Wrap(context, cause);
}

// Splits `s` at every `sep` into exactly N non-empty parts; false for any
// other count or when a part is empty.
template <size_t N>
bool splitExact(std::string_view s, char sep, std::array<std::string_view, N>& parts) {
  size_t n = 0;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] != sep) continue;
    if (n == N) return false;
    parts[n++] = s.substr(start, i - start);
    start = i + 1;
  }
  return n == N && !util::HasEmptyStr(std::span<const std::string_view>(parts));
}

Error syntaxError(std::string_view text) {
  return fail("parsing \"", std::string(text) + "\": invalid syntax");
}

Error rangeError(std::string_view text) {
  return fail("parsing \"", std::string(text) + "\": value out of range");
}

// Reads a signed 64-bit integer. With `literal` the text may carry a base
// prefix (0x, 0o or a leading 0, 0b) and underscores between digits; without
// it only decimal digits are accepted.
Error parseInt64(std::string_view s, bool literal, int64_t* out) {
  const text::IntSyntax syntax{.basePrefix = literal, .underscores = literal};
  switch (text::ParseInt64(s, syntax, out)) {
    case text::ParseIntStatus::kOK:
      return Error();
    case text::ParseIntStatus::kRange:
      return rangeError(s);
    case text::ParseIntStatus::kSyntax:
      break;
  }
  return syntaxError(s);
}

// Drops a fraction made only of zeros: 10.0 and 10.000 read as 10, while 10.
// and 10.5 stay as they are (and then fail to parse).
std::string_view trimZeroDecimal(std::string_view s) {
  size_t i = s.size();
  while (i > 0 && s[i - 1] == '0') --i;
  if (i < s.size() && i > 0 && s[i - 1] == '.') return s.substr(0, i - 1);
  return s;
}

Error buildName(std::string_view value, dnsmessage::Name* name) {
  Result<dnsmessage::Name> n = util::DNSName(value);
  if (!n.ok()) return n.error();
  *name = *n;
  return Error();
}

// A name inside SOA or SRV data, with the final "." added when it is
// missing. On failure the codec's own error, for the caller's context.
Error fieldName(std::string_view text, dnsmessage::Name* name) {
  Result<dnsmessage::Name> n = util::DNSName(text);
  if (!n.ok()) return n.error().Unwrap();
  *name = *n;
  return Error();
}

// The address of an A (N == 4) or AAAA (N == 16) value, as inet_pton reads
// it (util::ParseIPv4, util::ParseIPv6): dotted-decimal IPv4 only for A, IPv6
// text (an IPv4 tail allowed) only for AAAA. Errors: "invalid ip: <value>",
// followed by ": not an IPv4 address" or ": not an IPv6 address" when the
// value is an address of the other family.
template <size_t N>
Error parseAddress(std::string_view value, std::array<uint8_t, N>* out) {
  static_assert(N == 4 || N == 16);
  bool ok = false;
  bool otherFamily = false;
  if constexpr (N == 4) {
    std::array<uint8_t, 16> other;
    ok = util::ParseIPv4(value, out);
    otherFamily = !ok && util::ParseIPv6(value, &other);
  } else {
    std::array<uint8_t, 4> other;
    ok = util::ParseIPv6(value, out);
    otherFamily = !ok && util::ParseIPv4(value, &other);
  }
  if (ok) return Error();
  if (otherFamily) {
    static const Error kNot4 = Error::New("not an IPv4 address");
    static const Error kNot6 = Error::New("not an IPv6 address");
    return failWith("invalid ip: ", value, N == 4 ? kNot4 : kNot6);
  }
  return fail("invalid ip: ", value);
}

}  // namespace

Error ParseUint16(std::string_view text, uint16_t* out) {
  int64_t v = 0;
  if (Error err = parseInt64(trimZeroDecimal(text), true, &v)) return err;
  if (v < 0) return Error::New("negative value not allowed: " + std::string(text));
  *out = static_cast<uint16_t>(v & 0xffff);
  return Error();
}

// The builders below write into the body in place (a name is 256 bytes, and
// these run for every answer record); on failure the body holds part of a
// record, which the caller drops.

Error BuildA(const pb::RecordInfo* v, dnsmessage::ResourceBody* body) {
  return parseAddress(valueOf(v), &body->emplace<dnsmessage::AResource>().A);
}

Error BuildAAAA(const pb::RecordInfo* v, dnsmessage::ResourceBody* body) {
  return parseAddress(valueOf(v), &body->emplace<dnsmessage::AAAAResource>().AAAA);
}

Error BuildCNAME(const pb::RecordInfo* v, dnsmessage::ResourceBody* body) {
  return buildName(valueOf(v), &body->emplace<dnsmessage::CNAMEResource>().CNAME);
}

Error BuildNS(const pb::RecordInfo* v, dnsmessage::ResourceBody* body) {
  return buildName(valueOf(v), &body->emplace<dnsmessage::NSResource>().NS);
}

Error BuildMX(const pb::RecordInfo* v, dnsmessage::ResourceBody* body) {
  auto& r = body->emplace<dnsmessage::MXResource>();
  r.Pref = static_cast<uint16_t>((v != nullptr ? v->priority() : 0) & 0xffff);
  return buildName(valueOf(v), &r.MX);
}

Error BuildTXT(const pb::RecordInfo* v, dnsmessage::ResourceBody* body) {
  const std::string_view value = valueOf(v);
  dnsmessage::TXTResource r;
  if (value.size() <= kMaxTXTString) {
    r.TXT.emplace_back(value);
  } else {
    r.TXT.reserve((value.size() + kMaxTXTString - 1) / kMaxTXTString);
    for (size_t off = 0; off < value.size(); off += kMaxTXTString) {
      r.TXT.emplace_back(value.substr(off, kMaxTXTString));
    }
  }
  *body = std::move(r);
  return Error();
}

Error BuildSOA(const pb::RecordInfo* v, dnsmessage::ResourceBody* body) {
  const std::string_view value = valueOf(v);
  std::array<std::string_view, 2> parts;
  if (!splitExact(value, ',', parts)) {
    return fail("invalid SOA: ", value);
  }
  dnsmessage::SOAResource r;
  if (Error err = fieldName(parts[0], &r.NS)) return failWith("invalid SOA Name: ", value, err);
  if (Error err = fieldName(parts[1], &r.MBox)) return failWith("invalid SOA MBox: ", value, err);
  *body = r;
  return Error();
}

Error BuildSRV(const pb::RecordInfo* v, dnsmessage::ResourceBody* body) {
  const std::string_view value = valueOf(v);
  std::array<std::string_view, 4> parts;
  if (!splitExact(value, ' ', parts)) {
    return fail("invalid SRV: ", value);
  }
  dnsmessage::SRVResource r;
  if (Error err = ParseUint16(parts[0], &r.Priority)) {
    return failWith("invalid SRV Priority: ", value, err);
  }
  if (Error err = ParseUint16(parts[1], &r.Weight)) {
    return failWith("invalid SRV Weight: ", value, err);
  }
  if (Error err = ParseUint16(parts[2], &r.Port)) {
    return failWith("invalid SRV Port: ", value, err);
  }
  if (Error err = fieldName(parts[3], &r.Target)) {
    return failWith("invalid SRV Target: ", value, err);
  }
  *body = r;
  return Error();
}

Error BuildCAA(const pb::RecordInfo* v, dnsmessage::ResourceBody* body) {
  const std::string_view value = valueOf(v);
  std::array<std::string_view, 3> parts;
  if (!splitExact(value, ' ', parts)) {
    return fail("invalid CAA: ", value);
  }
  dnsmessage::CAAResource r;
  if (Error err = parseInt64(parts[0], false, &r.Flags)) {
    return failWith("invalid CAA flag: ", value, err);
  }
  // RFC 8659: one flags byte, a tag of 1 to 255 bytes behind its length byte.
  if (r.Flags < 0 || r.Flags > 255) {
    static const Error kFlagRange = Error::New("flags must be 0 to 255");
    return failWith("invalid CAA flag: ", value, kFlagRange);
  }
  if (parts[1].size() > 255) {
    static const Error kTagLength = Error::New("tag longer than 255 bytes");
    return failWith("invalid CAA tag: ", value, kTagLength);
  }
  r.Tag = parts[1];
  r.Value = parts[2];
  *body = std::move(r);
  return Error();
}

}  // namespace vantor::answer::build::type
