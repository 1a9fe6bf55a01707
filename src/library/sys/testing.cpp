/*
 * Sends a whole buffer through putAll, with MSG_NOSIGNAL so that a closed peer gives EPIPE, not a
 * SIGPIPE.
 */
#include "library/sys/testing.h"

#include "library/sys/internal.h"

namespace vantor::sys::testing {

int SendAll(int fd, std::string_view data) {
  return internal::putAll(fd, data, [](int f, std::string_view d) {
    return ::send(f, d.data(), d.size(), MSG_NOSIGNAL);
  });
}

}  // namespace vantor::sys::testing
