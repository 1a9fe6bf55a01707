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
    // expected-warning@+1 {{writing variable 'hits_' requires holding mutex 'mu_' exclusively}}
    ++hits_;
  }

  int afterUnlock() {
    vantor::MutexLock lock(mu_);
    lock.unlock();
    // expected-warning@+1 {{reading variable 'hits_' requires holding mutex 'mu_'}}
    return hits_;
  }

  void callsWithoutLock() {
    // expected-warning@+1 {{calling function 'bump' requires holding mutex 'mu_' exclusively}}
    bump();
  }

  void waitsWithoutLock() {
    // expected-warning@+1 {{calling function 'wait' requires holding mutex 'mu_' exclusively}}
    cv_.wait(mu_);
  }

  void unmarkedPredicate() {
    vantor::MutexLock lock(mu_);
    cv_.wait(mu_, [this] {
      // expected-warning@+1 {{reading variable 'hits_' requires holding mutex 'mu_'}}
      return hits_ > 0;
    });
  }

  void takesLock() EXCLUDES(mu_) { vantor::MutexLock lock(mu_); }
  void reenters() {
    vantor::MutexLock lock(mu_);
    // expected-warning@+1 {{cannot call function 'takesLock' while mutex 'mu_' is held}}
    takesLock();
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
    // expected-warning@+1 {{writing variable 'size_' requires holding mutex 'mu_' exclusively}}
    size_ = 1;
  }
  void write() {
    vantor::WriterLock lock(mu_);
    size_ = 1;
    *data_ = 2;
  }
  void writePointee() {
    data_ = nullptr;
    // expected-warning@+1 {{writing the value pointed to by 'data_' requires holding mutex}}
    *data_ = 2;
  }

 private:
  vantor::SharedMutex mu_;
  int size_ GUARDED_BY(mu_) = 0;
  int* data_ PT_GUARDED_BY(mu_) = nullptr;
};

}  // namespace
