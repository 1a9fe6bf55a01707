// Record-set keys, site-marker keys and the small conversions shared by the
// loader, the event handler, the answer pipeline and the resource builders.
//
// Both sides of the cache must build byte-identical keys for the same name and
// type: the writing side with RecordKey/SiteKey, the reading side from the
// question name and the type's text form, both lower-cased with AppendLower.
//
// Thread-safety: every function here is pure and may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "app/server/model/model.h"
#include "app/server/pb/record/record.pb.h"
#include "library/dnsmessage/message.h"
#include "library/error/error.h"

namespace vantor::util {

// Appends `s` lower-cased: the Unicode simple lower-case mapping of the text
// read as UTF-8. ASCII maps A-Z to a-z and keeps every other byte; a byte that
// is not part of valid UTF-8 becomes U+FFFD (EF BF BD). Covers every code point
// that has a lower-case mapping in Unicode 14 (all scripts, not only Latin).
// `s` must not point into `out`.
void AppendLower(std::string& out, std::string_view s);

// The record-set key: "<name>." (nothing when name is exactly "@"), then
// domain, ".Type", typeStr, the whole lower-cased. No other normalisation:
// RecordKey("www", "Example.com", "A") == "www.example.com.typea".
std::string RecordKey(std::string_view name, std::string_view domain, std::string_view typeStr);
// The same key appended to `out` (bulk loaders reuse one buffer).
void AppendRecordKey(std::string& out, std::string_view name, std::string_view domain,
                     std::string_view typeStr);

// The disabled-site marker key: kSiteKeyPrefix + domain, plus "." unless
// domain already ends with one, lower-cased. SiteKey("") == "site:.".
inline constexpr std::string_view kSiteKeyPrefix = "site:";
std::string SiteKey(std::string_view domain);
// The same key appended to `out` (the disabled-site check reuses one buffer).
// `domain` must not point into `out`. With kLowered the caller promises that
// `domain` is lower-case already (a question's folded name), and it is
// copied as it is instead of being folded again on every query.
enum class DomainCase : uint8_t { kAny, kLowered };
void AppendSiteKey(std::string& out, std::string_view domain,
                   DomainCase domainCase = DomainCase::kAny);

// The marker of a signed zone's apex, written for every site and link
// domain when the node signs: kZoneKeyPrefix + domain, formed as SiteKey
// forms its key. ZoneKey("Example.com") == "zone:example.com.".
inline constexpr std::string_view kZoneKeyPrefix = "zone:";
std::string ZoneKey(std::string_view domain);
void AppendZoneKey(std::string& out, std::string_view domain,
                   DomainCase domainCase = DomainCase::kAny);

// A codec Name for `name`, with a final "." added when it is missing (the
// empty text gives the root "."). Labels are not checked here. Error:
// "invalid name: <dotted text>: <codec error>", the codec error attached.
Result<dnsmessage::Name> DNSName(std::string_view name);

// Address text as glibc's inet_pton reads it, into network byte order; false
// (and *out unspecified) for anything else. IPv4: dotted decimal, exactly four
// parts of at most 255, no leading zeros, nothing else. IPv6: groups of at
// most four hex digits, at most one "::" standing for at least one zero
// group, an IPv4 tail allowed, no zone.
bool ParseIPv4(std::string_view s, std::array<uint8_t, 4>* out);
bool ParseIPv6(std::string_view s, std::array<uint8_t, 16>* out);

// True when at least one element is the empty text.
bool HasEmptyStr(std::span<const std::string_view> v);

// The stored record of an origin row: value = Content, ttl and priority are
// the signed fields' bits taken as unsigned, balance_type 2, line "default".
// Its key is RecordKey(Name, the row's Site.Domain, Type).
pb::RecordInfo OriginToRecordInfo(const model::DNSRecordOrigin& row);
// The same written over every field of *out, reusing its buffers.
void OriginToRecordInfo(const model::DNSRecordOrigin& row, pb::RecordInfo* out);
// The stored record of a link row: as above, but ttl is the signed 16-bit
// TTL sign-extended (-1 gives 4294967295) and priority is 1. Its key is
// RecordKey(Name, Domain, Type).
pb::RecordInfo LinkToRecordInfo(const model::DNSRecordLink& row);
void LinkToRecordInfo(const model::DNSRecordLink& row, pb::RecordInfo* out);

}  // namespace vantor::util
