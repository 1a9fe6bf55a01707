/*
 * Writes the new content to a temporary file beside the target and swaps it in by rename.
 * ReplaceFile picks the mode, opens the temporary file itself or through createUnique, then runs
 * write, fchmod (for keepMode), fsync, close and rename in that order, stopping at the first
 * failure. Once the temporary file is open, failures up to the rename go through abandon, which
 * cleans up; later ones go through fail, since the target is already replaced.
 */
#include "library/sys/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "library/sys/sys.h"
#include "library/sys/unique_fd.h"

namespace vantor::sys {
namespace {

// Creates ".<name>.tmp-XXXXXX" beside `path` with a name no other file has
// (O_EXCL), as mkstemp does but with `mode` (mkstemp's files are 0600).
int createUnique(const std::string& path, mode_t mode, std::string* tmp) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng(std::random_device{}() ^ static_cast<uint64_t>(::getpid()));
  const size_t slash = path.rfind('/');
  // For "/a/b.txt" this is 3, which gives "/a/.b.txt.tmp-XXXXXX"; a rename cannot cross file
  // systems, so the folder stays the same.
  const size_t name = slash == std::string::npos ? 0 : slash + 1;
  *tmp = path.substr(0, name) + "." + path.substr(name) + ".tmp-XXXXXX";
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (size_t i = tmp->size() - 6; i < tmp->size(); ++i) {
      (*tmp)[i] = kChars[rng() % (sizeof kChars - 1)];
    }
    const int fd = ::open(tmp->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    // Only a taken name leads to another draw; any other error ends the search with errno intact.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;  // errno is EEXIST
}

}  // namespace

ReplaceResult ReplaceFile(const std::string& path, const ReplaceOptions& opts,
                          const std::function<int(int fd)>& write) {
  ReplaceResult r;
  auto fail = [&r](ReplaceStep step, int err) {
    r.failed = step;
    r.err = err;
    return r;
  };

  mode_t mode = opts.mode;
  if (opts.keepMode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  }
  UniqueFd fd;
  if (opts.uniqueTemp) {
    fd.reset(createUnique(path, mode, &r.tmp));
  } else {
    r.tmp = path + ".tmp";
    fd.reset(::open(r.tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  }
  if (fd.get() < 0) return fail(ReplaceStep::kCreate, errno);

  // Before the rename every failure removes the temporary file; the
  // descriptor closes first, so nothing writes to a removed file.
  auto abandon = [&](ReplaceStep step, int err) {
    fd.reset();
    ::unlink(r.tmp.c_str());
    return fail(step, err);
  };
  if (int err = write(fd.get())) return abandon(ReplaceStep::kWrite, err);
  // open() applied the umask to mode, so 0666 under umask 022 made a 0644 file; fchmod sets the
  // exact bits.
  if (opts.keepMode && ::fchmod(fd.get(), mode) != 0) return abandon(ReplaceStep::kChmod, errno);
  if (::fsync(fd.get()) != 0) return abandon(ReplaceStep::kSync, errno);
  // release() gives up ownership first, so neither abandon nor the destructor closes the
  // descriptor a second time.
  if (::close(fd.release()) != 0) return abandon(ReplaceStep::kClose, errno);
  if (::rename(r.tmp.c_str(), path.c_str()) != 0) return abandon(ReplaceStep::kRename, errno);

  const std::string folder = FolderOf(path);
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(ReplaceStep::kOpenFolder, errno);
  if (::fsync(dir.get()) != 0 && errno != EINVAL) return fail(ReplaceStep::kSyncFolder, errno);
  return r;
}

}  // namespace vantor::sys
