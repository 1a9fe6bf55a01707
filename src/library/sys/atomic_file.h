// Atomic replacement of a file: the content is written to a temporary file in
// the same folder, flushed to disk, and renamed over the file, so a reader
// (or the file system after a crash) sees the old file or the new one, never
// a partial one.
//
// Errors come back as the step that failed and its errno, so that each caller
// keeps its own error texts.
//
// Thread-safety: ReplaceFile may run on any thread; two calls for one path
// at once need uniqueTemp (each then writes its own temporary file, and the
// last rename wins).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace vantor::sys {

struct ReplaceOptions {
  // The new file's permission bits, less the umask as for any new file.
  mode_t mode = 0644;
  // Instead: the permission bits of the file replaced (`mode` when there is
  // none), set exactly with fchmod, the umask not applied.
  bool keepMode = false;
  // The temporary file. false: "<path>.tmp", truncated when an earlier write
  // left one behind (a crash leaves at most that one file). true:
  // ".<name>.tmp-XXXXXX" in the same folder, a new name for every call.
  bool uniqueTemp = false;
};

// The call that failed. kOpenFolder and kSyncFolder come after the rename:
// the file is already replaced, but the new name may not survive a crash.
enum class ReplaceStep {
  kNone,
  kCreate,      // creating the temporary file
  kWrite,       // the caller's write function
  kChmod,       // keepMode's fchmod
  kSync,        // fsync of the temporary file
  kClose,       // its close
  kRename,      // renaming it over the path
  kOpenFolder,  // opening the folder to sync the rename
  kSyncFolder,  // fsync of the folder
};

struct ReplaceResult {
  ReplaceStep failed = ReplaceStep::kNone;
  int err = 0;      // the errno of the failed call, or what `write` returned
  std::string tmp;  // the temporary file's path (gone again unless a crash intervened)

  bool ok() const { return failed == ReplaceStep::kNone; }
};

// Replaces the file at `path` (a symbolic link itself, not its target) with
// what `write` writes. `write` gets the temporary file open for reading and
// writing at offset 0 and returns 0, or non-zero (an errno) to give up. The
// temporary file is then fsynced, closed (its close checked), renamed over
// `path`, and the folder is fsynced so the rename survives a crash or power
// loss; a file system that cannot sync a folder (EINVAL) has nothing more to
// do. On a failure before the rename the temporary file is removed and the
// old file is left as it was.
ReplaceResult ReplaceFile(const std::string& path, const ReplaceOptions& opts,
                          const std::function<int(int fd)>& write);

}  // namespace vantor::sys
