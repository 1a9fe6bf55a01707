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

#include "library/error/error.h"

namespace vantor::util {

// Appends `s` lower-cased: the Unicode simple lower-case mapping of the text
// read as UTF-8. ASCII maps A-Z to a-z and keeps every other byte; a byte that
// is not part of valid UTF-8 becomes U+FFFD (EF BF BD). Covers every code point
// that has a lower-case mapping in Unicode 14 (all scripts, not only Latin).
void AppendLower(std::string& out, std::string_view s);

// The record-set key: "<name>." (nothing when name is exactly "@"), then
// domain, ".Type", typeStr, the whole lower-cased. No other normalisation:
// RecordKey("www", "Example.com", "A") == "www.example.com.typea".
std::string RecordKey(std::string_view name, std::string_view domain, std::string_view typeStr);

// The disabled-site marker key: "site:" + domain, plus "." unless domain
// already ends with one, lower-cased. SiteKey("") == "site:.".
std::string SiteKey(std::string_view domain);

// Parses dotted-decimal IPv4 (four parts 0-255, no leading zeros) or IPv6 text
// ("::" and an IPv4 tail allowed, no zone). IPv4 comes back IPv4-mapped.
// Error: "invalid ip: <s>" without a cause.
Result<std::array<uint8_t, 16>> ParseIPWrapErr(std::string_view s);

// True when at least one element is the empty text.
bool HasEmptyStr(std::span<const std::string> v);
bool HasEmptyStr(std::span<const std::string_view> v);

}  // namespace vantor::util
