#include "app/server/answer/tld.h"

#include <libpsl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/server/util/util.h"

namespace vantor::answer {
namespace {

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
  const char* reg = psl_registrable_domain(psl_builtin(), d.plain.c_str());
  if (reg == nullptr) {
    d.err = noDomain(s);
    return;
  }
  const char* end = d.plain.c_str() + d.plain.size();
  const auto labels = 1 + static_cast<size_t>(std::count(reg, end, '.'));
  d.domain = s.substr(d.starts[d.starts.size() - labels]);
}

void compute(lastDomain& d) {
  d.lowered.clear();
  util::AppendLower(d.lowered, d.name);
  if (!d.lowered.empty() && d.lowered.back() == '.') d.lowered.pop_back();
  const std::string_view s = d.lowered;
  d.domain = {};
  d.err = Error();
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
  const char* reg = psl_registrable_domain(psl_builtin(), d.lowered.c_str());
  if (reg == nullptr) {
    d.err = noDomain(s);
    return;
  }
  d.domain = s.substr(static_cast<size_t>(reg - d.lowered.c_str()));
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

}  // namespace vantor::answer
