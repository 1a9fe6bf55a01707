#include "app/config/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "library/sys/atomic_file.h"
#include "library/sys/sys.h"
#include "library/sys/unique_fd.h"

namespace vantor::config {
namespace {

Error sysError(std::string_view op, std::string_view path, int err) {
  return Error::New(std::string(op) + " " + std::string(path) + ": " + sys::ErrnoText(err));
}

}  // namespace

Result<std::string> readFile(std::string_view path) {
  std::string p(path);
  sys::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return sysError("open", p, errno);
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", p, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Error replaceFile(std::string_view path, std::string_view data) {
  std::string target(path);
  // Replace the file a symbolic link points to, not the link itself.
  char resolved[PATH_MAX];
  if (::realpath(target.c_str(), resolved) != nullptr) target = resolved;

  std::string dir = sys::FolderOf(target);
  // A fresh temporary name for every write: two processes rewriting the file
  // at once never write into the same temporary file.
  const sys::ReplaceResult r =
      sys::ReplaceFile(target, {.mode = 0644, .keepMode = true, .uniqueTemp = true},
                       [&](int fd) { return sys::WriteAll(fd, data); });
  switch (r.failed) {
    case sys::ReplaceStep::kNone:
      return {};
    case sys::ReplaceStep::kCreate:
      return sysError("create temporary file in", dir, r.err);
    case sys::ReplaceStep::kWrite:
      return sysError("write", r.tmp, r.err);
    case sys::ReplaceStep::kChmod:
      return sysError("chmod", r.tmp, r.err);
    case sys::ReplaceStep::kSync:
      return sysError("sync", r.tmp, r.err);
    case sys::ReplaceStep::kClose:
      return sysError("close", r.tmp, r.err);
    case sys::ReplaceStep::kRename:
      return sysError("rename " + r.tmp + " to", target, r.err);
    case sys::ReplaceStep::kOpenFolder:
      return sysError("open", dir, r.err);
    case sys::ReplaceStep::kSyncFolder:
      return sysError("sync", dir, r.err);
  }
  return {};
}

}  // namespace vantor::config
