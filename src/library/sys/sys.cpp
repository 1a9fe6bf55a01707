#include "library/sys/sys.h"

#include <unistd.h>

#include <cstring>

#include "library/sys/internal.h"

namespace vantor::sys {

std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

int WriteAll(int fd, std::string_view data) {
  return internal::putAll(fd, data,
                          [](int f, std::string_view d) { return ::write(f, d.data(), d.size()); });
}

Result<HostPort> SplitHostPort(std::string_view addr) {
  static const Error kNoPort = Error::New("missing port in address");
  static const Error kNoBracket = Error::New("missing ']' in address");
  static const Error kColons = Error::New("too many colons in address");
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return kNoPort;
  HostPort hp{addr.substr(0, colon), addr.substr(colon + 1)};
  if (!hp.host.empty() && hp.host.front() == '[') {
    if (hp.host.back() != ']') return kNoBracket;
    hp.host = hp.host.substr(1, hp.host.size() - 2);
  } else if (hp.host.find(':') != std::string_view::npos) {
    return kColons;
  }
  return hp;
}

std::string FolderOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace vantor::sys
