#include "app/server/answer/tld.h"

#include <libpsl.h>

#include <cstring>
#include <string>

#include "app/server/util/util.h"

namespace vantor::answer {
namespace {

// The last name asked on this thread and its answer.
struct lastDomain {
  std::string name;     // as received
  std::string lowered;  // lower-cased, final dot removed, NUL-terminated for libpsl
  std::string_view domain;
  Error err;
  bool valid = false;
};

Error noDomain(std::string_view lowered) {
  return Error::New("cannot derive eTLD+1 for domain \"" + std::string(lowered) + "\"");
}

void compute(lastDomain& d) {
  d.lowered.clear();
  util::AppendLower(d.lowered, d.name);
  if (!d.lowered.empty() && d.lowered.back() == '.') d.lowered.pop_back();
  const std::string_view s = d.lowered;
  d.domain = {};
  d.err = Error();
  if (s.empty() || s.front() == '.' || s.find("..") != std::string_view::npos ||
      s.find('\0') != std::string_view::npos) {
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
