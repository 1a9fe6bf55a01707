// Lock types that clang's thread-safety analysis understands (see
// thread_annotations.h): std::mutex and std::shared_mutex with the
// annotations libstdc++ leaves out, scoped holders for them, and a condition
// variable that waits on an annotated Mutex.
//
//   Mutex mu_;
//   CondVar cv_;
//   bool stop_ GUARDED_BY(mu_) = false;
//
//   {
//     MutexLock lock(mu_);
//     cv_.wait(mu_, [this]() REQUIRES(mu_) { return stop_; });
//   }
//
// A wait predicate runs with the mutex held, but the analysis checks a lambda
// on its own: mark it REQUIRES(mu_) as above, or it may not read guarded
// members.
//
// Each type is as cheap as the std type it wraps: the calls are inline and
// CondVar waits on the std::mutex inside Mutex with a plain
// std::condition_variable (std::condition_variable_any would add a mutex and a
// shared_ptr of its own to every wait and notify).
//
// Thread-safety: the lock types are what makes other data thread-safe; a
// holder (MutexLock, ReaderLock, WriterLock) belongs to the thread that made
// it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "library/sync/thread_annotations.h"

namespace vantor {

// std::mutex, annotated. Prefer MutexLock to calling lock/unlock by hand.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// std::shared_mutex, annotated: many readers or one writer.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds `M` exclusively from construction to destruction, like
// std::unique_lock: unlock() lets go early and lock() takes it again; the
// destructor releases it only when held. `M` is any annotated lock type with
// lock() and unlock() (Mutex, SharedMutex, a spin lock).
template <class M>
class SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~ScopedLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

  // Requires: not held (by this holder).
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  // Requires: held (by this holder).
  void unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }

 private:
  M& mu_;
  bool held_ = true;
};

using MutexLock = ScopedLock<Mutex>;
using WriterLock = ScopedLock<SharedMutex>;

// Holds a SharedMutex shared from construction to destruction.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// std::condition_variable for a Mutex. Every wait requires the caller to hold
// `mu` (through a MutexLock) and returns with it held again; in between the
// mutex is released, as with std::condition_variable. The predicate forms
// call `stopWaiting` with `mu` held and return its last result.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  // The analysis cannot follow the mutex into std::condition_variable; the
  // REQUIRES on each wait is what callers are checked against.
  void wait(Mutex& mu) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    Adopted held(mu);
    cv_.wait(held.lock);
  }

  template <class Rep, class Period>
  std::cv_status wait_for(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    Adopted held(mu);
    return cv_.wait_for(held.lock, timeout);
  }

  template <class Predicate>
  void wait(Mutex& mu, Predicate stopWaiting) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    Adopted held(mu);
    cv_.wait(held.lock, std::move(stopWaiting));
  }

  template <class Clock, class Duration>
  std::cv_status wait_until(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    Adopted held(mu);
    return cv_.wait_until(held.lock, deadline);
  }

  template <class Clock, class Duration, class Predicate>
  bool wait_until(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline,
                  Predicate stopWaiting) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    Adopted held(mu);
    return cv_.wait_until(held.lock, deadline, std::move(stopWaiting));
  }

  template <class Rep, class Period, class Predicate>
  bool wait_for(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout, Predicate stopWaiting)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    Adopted held(mu);
    return cv_.wait_for(held.lock, timeout, std::move(stopWaiting));
  }

 private:
  // The caller's hold on the mutex, lent to the std::unique_lock the wait
  // needs and handed back on every way out (a predicate may throw), so the
  // caller's MutexLock stays the one that unlocks.
  struct Adopted {
    explicit Adopted(Mutex& mu) : lock(mu.mu_, std::adopt_lock) {}
    ~Adopted() { lock.release(); }
    std::unique_lock<std::mutex> lock;
  };

  std::condition_variable cv_;
};

}  // namespace vantor
