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

}  // namespace vantor::sys
