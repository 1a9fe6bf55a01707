// Helpers at the system-call edge: the text of an errno value, and writing a
// whole buffer to a descriptor.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vantor::sys {

// strerror(e) with its first letter lower-cased, as error texts continue after
// a colon ("open x.yaml: no such file or directory"). A text that starts with
// an acronym ("RFS specific error") keeps it.
std::string ErrnoText(int e);

// Writes all of `data` to `fd`, retrying after EINTR and short writes and, on
// a non-blocking descriptor, waiting while it would block. Returns 0, or the
// errno of the write that failed (EIO when a write took nothing).
int WriteAll(int fd, std::string_view data);

}  // namespace vantor::sys
