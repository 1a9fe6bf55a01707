#include "library/text/integer.h"

#include <limits>

namespace vantor::text {
namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char l = static_cast<char>(c | 0x20);
  if (l >= 'a' && l <= 'z') return l - 'a' + 10;
  return 99;
}

// Underscores may only separate digits, or follow a base prefix, and never
// end the number. `s` has its sign removed.
bool underscoresPlaced(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char l = static_cast<char>(s[1] | 0x20);
    if (l == 'b' || l == 'o' || l == 'x') {
      i = 2;
      saw = '0';
      hex = l == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const char l = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && l >= 'a' && l <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

ParseIntStatus ParseInt64(std::string_view text, IntSyntax syntax, int64_t* out) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return ParseIntStatus::kSyntax;
  const std::string_view digits = s;
  uint64_t base = 10;
  if (syntax.basePrefix && s[0] == '0') {
    // A prefix needs a digit after it: "0x" alone is the octal "0" and an "x".
    const char l = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
    if (l == 'b' || l == 'o' || l == 'x') {
      base = l == 'b' ? 2 : (l == 'o' ? 8 : 16);
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t n = 0;
  for (const char c : s) {
    if (c == '_' && syntax.underscores) {
      underscores = true;
      continue;
    }
    const uint64_t d = static_cast<uint64_t>(digitValue(c));
    if (d >= base) return ParseIntStatus::kSyntax;
    if (n > (std::numeric_limits<uint64_t>::max() - d) / base) return ParseIntStatus::kRange;
    n = n * base + d;
  }
  if (underscores && !underscoresPlaced(digits)) return ParseIntStatus::kSyntax;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (n > kMaxPositive + (negative ? 1 : 0)) return ParseIntStatus::kRange;
  *out = negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return ParseIntStatus::kOK;
}

}  // namespace vantor::text
