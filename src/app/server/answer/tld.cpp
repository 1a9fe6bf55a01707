#include "app/server/answer/tld.h"

#include <libpsl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/server/util/util.h"
#include "library/hash/fnv.h"
#include "library/hash/string_hash.h"
#include "library/text/ascii.h"

namespace vantor::answer {
namespace {

// What the list says about one suffix that the index holds.
struct suffixInfo {
  bool publicSuffix = false;   // libpsl's answer for the suffix itself
  bool rulesBelow = false;     // some rule has more labels and ends in ".<suffix>"
  bool wildcardBelow = false;  // libpsl answers yes for any label under it ("*.<suffix>")
};

// The entries while the index is built, before they go into the flat table.
using suffixMap = std::unordered_map<std::string, suffixInfo, hash::StringHash, std::equal_to<>>;

// The index's table once built: open addressing over a power-of-two slot
// array, keys in one buffer. A node-based map cost a cache miss per node.
//
// Nearly every query also asks for one suffix that is absent: the site's own
// domain ("example.com" under "com"). Its home slot is a random one of the
// table's hundreds of kilobytes, mostly outside the CPU's caches, so a bit
// filter (eight bits per entry, a few kilobytes that stay cached) answers
// most of those before any slot is read.
class suffixTable {
 public:
  void Build(const suffixMap& map) {
    size_t n = 16;
    while (n < map.size() * 2) n *= 2;
    slots_.assign(n, slot{});
    mask_ = n - 1;
    shift_ = 64 - std::countr_zero(n);
    filter_.assign(n * 4 / 64, 0);  // 4 bits per slot, 8 per entry
    for (const auto& [key, info] : map) {
      const uint32_t h = hash::FNV1_32(key);
      size_t i = home(h);
      while (slots_[i].length != 0) i = (i + 1) & mask_;
      slots_[i] =
          slot{h, static_cast<uint32_t>(keys_.size()), static_cast<uint16_t>(key.size()), info};
      keys_ += key;
      const size_t b = filterBit(h);
      filter_[b / 64] |= uint64_t{1} << (b % 64);
    }
  }

  bool Empty() const { return slots_.empty(); }

  const suffixInfo* Find(std::string_view key) const {
    const uint32_t h = hash::FNV1_32(key);
    const size_t b = filterBit(h);
    if ((filter_[b / 64] >> (b % 64) & 1) == 0) return nullptr;
    for (size_t i = home(h); slots_[i].length != 0; i = (i + 1) & mask_) {
      const slot& s = slots_[i];
      if (s.hash == h && s.length == key.size() &&
          std::memcmp(keys_.data() + s.offset, key.data(), key.size()) == 0) {
        return &s.info;
      }
    }
    return nullptr;
  }

 private:
  struct slot {
    uint32_t hash = 0;
    uint32_t offset = 0;
    uint16_t length = 0;  // 0: a free slot (no suffix is empty)
    suffixInfo info;
  };
  // Fibonacci hashing spreads FNV's weak low bits over the whole index.
  size_t home(uint32_t h) const { return (h * 0x9E3779B97F4A7C15ull) >> shift_; }
  // The filter is indexed by the same mixed bits, two more of them.
  size_t filterBit(uint32_t h) const { return (h * 0x9E3779B97F4A7C15ull) >> (shift_ - 2); }

  std::vector<slot> slots_;
  std::vector<uint64_t> filter_;
  std::string keys_;
  size_t mask_ = 0;
  int shift_ = 64;
};

// An index of the Public Suffix List that answers the registrable domain of a
// name with two or three hash lookups, where libpsl tries every suffix of the
// name against its built-in automaton (about 0.4 µs per suffix here, most of
// a query's time in the answer pipeline).
//
// It holds every rule of the list and every suffix of a rule. A suffix that
// is not in it has no rule below it, so no longer name ending in it is a
// public suffix; the walk from the top-level label down stops there. Each
// entry's answers come from libpsl itself, and the index is only built from
// the list file libpsl names as its source when the file's SHA-1 is the one
// libpsl was built with, so both give the same answer for every name. Rules
// with non-ASCII labels are left out: they only match names with "xn--"
// labels, which go to libpsl.
class suffixIndex {
 public:
  static const suffixIndex& Get() {
    static const suffixIndex index;
    return index;
  }

  bool InUse() const { return !table_.Empty(); }

  // Whether the index can answer for `s` (a lower-cased name without the
  // final dot, without empty labels).
  static bool Covers(std::string_view s) {
    if (s.find("xn--") != std::string_view::npos) return false;
    return std::none_of(s.begin(), s.end(), [](char c) { return (c & 0x80) != 0; });
  }

  // The offset in `s` where its registrable domain starts, or npos when `s`
  // is a public suffix itself. Same answer as psl_registrable_domain: the
  // registrable domain is the longest public suffix plus one label.
  size_t RegistrableStart(std::string_view s) const {
    size_t longest = std::string_view::npos;  // start of the longest public suffix so far
    const suffixInfo* parent = nullptr;
    size_t start = s.size() + 1;
    while (start > 0) {
      const size_t dot = start >= 2 ? s.rfind('.', start - 2) : std::string_view::npos;
      start = dot == std::string_view::npos ? 0 : dot + 1;
      const suffixInfo* info = table_.Find(s.substr(start));
      bool isPublic;
      if (parent == nullptr) {
        isPublic = true;  // a single label: the list's implicit "*" rule
      } else if (info != nullptr) {
        isPublic = info->publicSuffix;
      } else {
        isPublic = parent->wildcardBelow;
      }
      if (isPublic) longest = start;
      if (info == nullptr || !info->rulesBelow) break;
      parent = info;
    }
    if (longest == 0 || longest == std::string_view::npos) return std::string_view::npos;
    const size_t dot = longest >= 2 ? s.rfind('.', longest - 2) : std::string_view::npos;
    return dot == std::string_view::npos ? 0 : dot + 1;
  }

 private:
  suffixIndex() {
    const char* file = psl_builtin_filename();
    const char* want = psl_builtin_sha1sum();
    if (file == nullptr || want == nullptr) return;
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string list = buf.str();
    if (sha1Hex(list) != want) return;
    suffixMap map;
    if (build(list, map)) table_.Build(map);
  }

  static std::string sha1Hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha1(), nullptr) != 1) return "";
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
      out += kHex[md[i] >> 4];
      out += kHex[md[i] & 15];
    }
    return out;
  }

  // Reads the rules (one per line, up to the first space; "//" comments) and
  // asks libpsl for every entry's answers. False when a rule has a form the
  // index does not model (a wildcard that is not the first label).
  static bool build(const std::string& list, suffixMap& map) {
    std::istringstream lines(list);
    std::string line;
    while (std::getline(lines, line)) {
      std::string rule = line.substr(0, line.find_first_of(" \t\r"));
      if (rule.empty() || rule.starts_with("//")) continue;
      if (!Covers(rule)) continue;
      if (rule.front() == '!') rule.erase(0, 1);
      const bool wildcard = rule.starts_with("*.");
      if (wildcard) rule.erase(0, 2);
      if (rule.empty() || rule.find('*') != std::string::npos) return false;
      text::LowerASCIIInPlace(rule);
      map[rule].rulesBelow |= wildcard;
      for (size_t dot = rule.find('.'); dot != std::string::npos; dot = rule.find('.', dot + 1)) {
        map[rule.substr(dot + 1)].rulesBelow = true;
      }
    }
    const psl_ctx_t* psl = psl_builtin();
    for (auto& [suffix, info] : map) {
      info.publicSuffix = psl_is_public_suffix2(psl, suffix.c_str(), 0) != 0;
      if (info.rulesBelow) {
        // No rule names a label with an underscore: only a wildcard rule
        // can make this probe a public suffix.
        const std::string probe = "_." + suffix;
        info.wildcardBelow = psl_is_public_suffix2(psl, probe.c_str(), 0) != 0;
      }
    }
    return true;
  }

  suffixTable table_;
};

// The registrable domain's start in `s` (lower-cased, no final dot, no empty
// labels, NUL-terminated), or npos. `covered`: the caller knows that the index
// can answer for `s` (suffixIndex::Covers).
size_t registrableStart(const std::string& s, bool covered = false) {
  const suffixIndex& index = suffixIndex::Get();
  if (index.InUse() && (covered || suffixIndex::Covers(s))) return index.RegistrableStart(s);
  const char* reg = psl_registrable_domain(psl_builtin(), s.c_str());
  if (reg == nullptr) return std::string::npos;
  return static_cast<size_t>(reg - s.c_str());
}

// The last name asked on this thread and its answer.
struct lastDomain {
  std::string name;            // as received
  std::string lowered;         // lower-cased, final dot removed, NUL-terminated for libpsl
  std::string plain;           // escaped names: the labels as libpsl is given them
  std::vector<size_t> starts;  // escaped names: where each label starts in `lowered`
  std::string_view domain;
  Error err;
  bool valid = false;
};

Error noDomain(std::string_view lowered) {
  return Error::New("cannot derive eTLD+1 for domain \"" + std::string(lowered) + "\"");
}

// Stands in for a label holding a dot or a backslash. No rule of the Public
// Suffix List names such a label, so only its wildcard rules can match one;
// the stand-in, a label no rule names either, matches exactly the same rules.
constexpr std::string_view kStandIn = "_";

// The registrable domain of a name whose text holds a backslash: the labels
// are found by the codec's escapes (a backslash before a dot or a backslash
// takes it into the label), every label holding one becomes the stand-in for
// libpsl, and the answer is as many labels of the name as libpsl's answer
// has. Splitting the text at every dot instead would read the label
// "www.example" as two labels and give a name under com the domain
// example.com: its wildcard and its disabled-site marker.
void computeEscaped(lastDomain& d) {
  const std::string_view s = d.lowered;
  d.plain.clear();
  d.starts.clear();
  size_t i = 0;
  while (true) {
    const size_t start = i;
    bool special = false;
    while (i < s.size() && s[i] != '.') {
      if (s[i] == '\\') {
        special = true;
        if (i + 1 < s.size() && (s[i + 1] == '.' || s[i + 1] == '\\')) ++i;
      }
      ++i;
    }
    if (i == start) {  // an empty label
      d.err = noDomain(s);
      return;
    }
    d.starts.push_back(start);
    if (!d.plain.empty()) d.plain += '.';
    d.plain += special ? kStandIn : s.substr(start, i - start);
    if (i == s.size()) break;
    ++i;  // the dot
  }
  const size_t reg = registrableStart(d.plain);
  if (reg == std::string::npos) {
    d.err = noDomain(s);
    return;
  }
  const auto labels =
      1 + static_cast<size_t>(
              std::count(d.plain.begin() + static_cast<std::ptrdiff_t>(reg), d.plain.end(), '.'));
  d.domain = s.substr(d.starts[d.starts.size() - labels]);
}

// The usual name in one pass: lower-cases `name` without its final dot into
// `out`, which the checks of compute() pass, and says whether the index
// covers it. False, with `out` unspecified, for a name that needs those
// checks: a byte outside ASCII, a NUL or a backslash, an empty label, no
// label at all.
bool lowerPlain(std::string_view name, std::string& out, bool& covered) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.front() == '.') return false;
  out.resize(name.size());
  char* o = out.data();
  char prev = 0;
  bool hyphen = false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if ((c & 0x80) != 0 || c == '\0' || c == '\\' || (c == '.' && prev == '.')) return false;
    hyphen |= c == '-';
    o[i] = text::LowerASCII(c);
    prev = c;
  }
  if (prev == '.') return false;  // the name ended in two dots
  covered = !hyphen || out.find("xn--") == std::string::npos;
  return true;
}

void compute(lastDomain& d) {
  d.domain = {};
  d.err = Error();
  bool covered = false;  // known to be covered by the index
  if (!lowerPlain(d.name, d.lowered, covered)) {
    d.lowered.clear();
    util::AppendLower(d.lowered, d.name);
    if (!d.lowered.empty() && d.lowered.back() == '.') d.lowered.pop_back();
    const std::string_view s = d.lowered;
    if (s.find('\0') != std::string_view::npos) {
      d.err = noDomain(s);
      return;
    }
    if (s.find('\\') != std::string_view::npos) {
      computeEscaped(d);
      return;
    }
    if (s.empty() || s.front() == '.' || s.find("..") != std::string_view::npos) {
      d.err = noDomain(s);
      return;
    }
  }
  const size_t reg = registrableStart(d.lowered, covered);
  if (reg == std::string::npos) {
    d.err = noDomain(d.lowered);
    return;
  }
  d.domain = std::string_view(d.lowered).substr(reg);
}

}  // namespace

Result<std::string_view> RegistrableDomain(std::string_view name) {
  thread_local lastDomain last;
  if (!last.valid || last.name != name) {
    last.name.assign(name);
    compute(last);
    last.valid = true;
  }
  if (last.err) return last.err;
  return last.domain;
}

bool SuffixIndexInUse() { return suffixIndex::Get().InUse(); }

}  // namespace vantor::answer
