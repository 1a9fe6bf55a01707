// Helpers at the system-call edge: the text of an errno value, writing a
// whole buffer to a descriptor, and the pieces of the names handed to the
// system (the host and port of an address, the folder of a path).
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "library/error/error.h"

namespace vantor::sys {

// strerror(e) with its first letter lower-cased, as error texts continue after
// a colon ("open x.yaml: no such file or directory"). A text that starts with
// an acronym ("RFS specific error") keeps it.
std::string ErrnoText(int e);

// Writes all of `data` to `fd`, retrying after EINTR and short writes and, on
// a non-blocking descriptor, waiting while it would block. Returns 0, or the
// errno of the write that failed (EIO when a write took nothing).
int WriteAll(int fd, std::string_view data);

// The two halves of a listen address, viewing the text they were split from.
struct HostPort {
  std::string_view host;  // without an IPv6 address's brackets; empty: every local address
  std::string_view port;  // as written; may be empty
};

// Splits "host:port", "[IPv6 address]:port" or ":port" at its last colon.
// Nothing is looked up. Errors, the reason alone (callers name the address):
// "missing port in address" (no colon), "missing ']' in address" (a host
// that opens a bracket and does not close it), "too many colons in address"
// (a colon in a host without brackets, such as a bare IPv6 address or a:b:c).
Result<HostPort> SplitHostPort(std::string_view addr);

// The folder that holds `path`: the text before its last slash, "/" for a
// name in the root, "." for a bare name. Nothing is looked up.
std::string FolderOf(std::string_view path);

}  // namespace vantor::sys
