#include "app/config/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "library/sys/sys.h"

namespace vantor::config {
namespace {

Error sysError(std::string_view op, std::string_view path, int err) {
  return Error::New(std::string(op) + " " + std::string(path) + ": " + sys::ErrnoText(err));
}

}  // namespace

Result<std::string> readFile(std::string_view path) {
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", p, errno);
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return sysError("read", p, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Error replaceFile(std::string_view path, std::string_view data) {
  std::string target(path);
  // Replace the file a symbolic link points to, not the link itself.
  char resolved[PATH_MAX];
  if (::realpath(target.c_str(), resolved) != nullptr) target = resolved;

  mode_t mode = 0644;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

  size_t slash = target.find_last_of('/');
  std::string dir = sys::FolderOf(target);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // Beside the target: its path up to the last slash, then ".<base>.tmp-...".
  std::string tmp = target.substr(0, target.size() - base.size()) + "." + base + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return sysError("create temporary file in", dir, errno);

  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return sysError(op, tmp, err);
  };
  if (int err = sys::WriteAll(fd, data)) return fail("write", err);
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return sysError("close", tmp, err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return sysError("rename " + tmp + " to", target, err);
  }
  // The rename lives in the folder: sync it too, so the new name survives a
  // crash or power loss. A file system that cannot sync folders (EINVAL) has
  // nothing more to do.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return sysError("open", dir, errno);
  if (::fsync(dfd) != 0 && errno != EINVAL) {
    int err = errno;
    ::close(dfd);
    return sysError("sync", dir, err);
  }
  ::close(dfd);
  return {};
}

}  // namespace vantor::config
