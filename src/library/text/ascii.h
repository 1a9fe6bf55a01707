// ASCII letter case: A-Z and a-z only, every other byte (digits, punctuation,
// bytes of UTF-8 sequences) taken as it is. For the Unicode lower-casing of
// names see app/server/util (AppendLower).
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantor::text {

constexpr char LowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Lower-cases s[from..] in place.
inline void LowerASCIIInPlace(std::string& s, size_t from = 0) {
  for (char *p = s.data() + from, *end = s.data() + s.size(); p != end; ++p) *p = LowerASCII(*p);
}

// Appends `s` lower-cased.
inline void AppendLowerASCII(std::string& out, std::string_view s) {
  const size_t from = out.size();
  out.append(s);
  LowerASCIIInPlace(out, from);
}

inline std::string ToLowerASCII(std::string_view s) {
  std::string out;
  AppendLowerASCII(out, s);
  return out;
}

// True when `a` and `b` are the same text but for the case of ASCII letters.
constexpr bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

// True when `s` starts with `prefix`, ASCII letters in any case.
constexpr bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

}  // namespace vantor::text
