// Pieces shared by the system-call helpers (sys.cpp) and their test helpers
// (testing.cpp); not for other components.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cerrno>
#include <string_view>

namespace vantor::sys::internal {

// Writes all of `data` through `put` (a write or send of the rest, returning
// what that call returns), retrying after EINTR and short writes and, on a
// non-blocking descriptor, waiting while it would block. Returns 0, or the
// errno of the call that failed (EIO when a call took nothing).
template <class Put>
int putAll(int fd, std::string_view data, Put put) {
  while (!data.empty()) {
    const ssize_t n = put(fd, data);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return errno;
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace vantor::sys::internal
