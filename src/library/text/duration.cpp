#include "library/text/duration.h"

namespace vantor::text {
namespace {

// Appends "." and the fraction digits of v / 10^prec, trailing zeros dropped
// (nothing when the fraction is zero); v keeps the integer part.
void appendFrac(std::string& out, uint64_t& v, int prec) {
  char digits[16];
  int n = 0;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits[n++] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) {
    out += '.';
    for (int i = n - 1; i >= 0; --i) out += digits[i];
  }
}

// "<h>h<m>m<s><frac>s", hours and minutes left out while they and every
// larger unit are zero.
void appendHMS(std::string& out, uint64_t secs, const std::string& frac) {
  const uint64_t h = secs / 3600, m = secs % 3600 / 60, s = secs % 60;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s) + frac + "s";
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string frac, out = neg ? "-" : "";
  if (u < 1'000'000'000ULL) {
    const char* unit;
    int prec;
    if (u < 1'000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1'000'000ULL) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    appendFrac(frac, u, prec);
    return out + std::to_string(u) + frac + unit;
  }
  appendFrac(frac, u, 9);
  appendHMS(out, u, frac);
  return out;
}

std::string FormatSeconds(int64_t seconds) {
  std::string out;
  uint64_t s = static_cast<uint64_t>(seconds);
  if (seconds < 0) {
    out += '-';
    s = 0 - s;
  }
  appendHMS(out, s, "");
  return out;
}

}  // namespace vantor::text
