// Compiled by clang with `-Xclang -verify -Wthread-safety` (see this folder's
// CMakeLists.txt): the check passes only when clang reports exactly the
// diagnostics marked `expected-warning` below. It fails when the annotations
// of mutex.h stop reaching the analysis (misspelt, or empty under clang), or
// when a holder no longer tells the analysis what it holds.
#include "library/sync/mutex.h"

namespace {


class Counter {
 public:
  void good() {
    vantor::MutexLock lock(mu_);
    ++hits_;
    lock.unlock();
    lock.lock();
    bump();
  }

  void waits() {
    vantor::MutexLock lock(mu_);
    cv_.wait(mu_, [this]() REQUIRES(mu_) { return hits_ > 0; });
    cv_.wait_for(mu_, std::chrono::seconds(1), [this]() REQUIRES(mu_) { return hits_ > 0; });
  }

  void unlocked() {
    ++hits_;  // expected-warning {{writing variable 'hits_' requires holding mutex 'mu_' exclusively}}
  }

  int afterUnlock() {
    vantor::MutexLock lock(mu_);
    lock.unlock();
    return hits_;  // expected-warning {{reading variable 'hits_' requires holding mutex 'mu_'}}
  }

  void callsWithoutLock() {
    bump();  // expected-warning {{calling function 'bump' requires holding mutex 'mu_' exclusively}}
  }

  void waitsWithoutLock() {
    cv_.wait(mu_);  // expected-warning {{calling function 'wait' requires holding mutex 'mu_' exclusively}}
  }

  void unmarkedPredicate() {
    vantor::MutexLock lock(mu_);
    cv_.wait(mu_, [this] {
      return hits_ > 0;  // expected-warning {{reading variable 'hits_' requires holding mutex 'mu_'}}
    });
  }

  void takesLock() EXCLUDES(mu_) { vantor::MutexLock lock(mu_); }
  void reenters() {
    vantor::MutexLock lock(mu_);
    takesLock();  // expected-warning {{cannot call function 'takesLock' while mutex 'mu_' is held}}
  }

 private:
  void bump() REQUIRES(mu_) { ++hits_; }

  vantor::Mutex mu_;
  vantor::CondVar cv_;
  int hits_ GUARDED_BY(mu_) = 0;
};

class Table {
 public:
  int read() {
    vantor::ReaderLock lock(mu_);
    return size_;
  }
  void writeUnderReader() {
    vantor::ReaderLock lock(mu_);
    size_ = 1;  // expected-warning {{writing variable 'size_' requires holding mutex 'mu_' exclusively}}
  }
  void write() {
    vantor::WriterLock lock(mu_);
    size_ = 1;
    *data_ = 2;
  }
  void writePointee() {
    data_ = nullptr;
    *data_ = 2;  // expected-warning {{writing the value pointed to by 'data_' requires holding mutex 'mu_' exclusively}}
  }

 private:
  vantor::SharedMutex mu_;
  int size_ GUARDED_BY(mu_) = 0;
  int* data_ PT_GUARDED_BY(mu_) = nullptr;
};

}  // namespace
