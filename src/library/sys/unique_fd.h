// UniqueFd: the owner of one file descriptor, closed when the owner goes.
//
// Move-only; a moved-from UniqueFd holds nothing (-1). The close in the
// destructor and in reset() ignores its result: a caller that must know
// whether the close succeeded (a file whose last write close may report)
// takes the descriptor with release() and closes it itself.
//
// Thread-safety: one UniqueFd is used by one thread at a time.
#pragma once

#include <unistd.h>

namespace vantor::sys {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace vantor::sys
