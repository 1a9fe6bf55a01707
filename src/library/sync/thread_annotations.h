// Clang thread-safety annotations: lock contracts the compiler checks.
//
// Built with clang and -Wthread-safety (scripts/test.sh does, as errors),
// every read or write of a member marked GUARDED_BY(mu_) outside a scope that
// holds mu_ is a compile error, as is a call to a function marked
// REQUIRES(mu_) without it or one marked EXCLUDES(mu_) with it. Under other
// compilers the macros expand to nothing.
//
//   Mutex mu_;
//   int hits_ GUARDED_BY(mu_) = 0;
//   void bump() REQUIRES(mu_);      // callers hold mu_
//   void Flush() EXCLUDES(mu_);     // takes mu_ itself
//
// The lock types that carry these annotations are in library/sync/mutex.h;
// libstdc++'s std::mutex and std::shared_mutex carry none, so a member guarded
// by one of them is not checked.
#pragma once

#if defined(__clang__)
#define VANTOR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VANTOR_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex").
#define CAPABILITY(x) VANTOR_THREAD_ANNOTATION(capability(x))
// An RAII type that holds a lock for its lifetime.
#define SCOPED_CAPABILITY VANTOR_THREAD_ANNOTATION(scoped_lockable)

// The member may be read only with the lock held (shared or exclusive) and
// written only with it held exclusively.
#define GUARDED_BY(x) VANTOR_THREAD_ANNOTATION(guarded_by(x))
// The same for what the pointer member points to (the pointer itself is free).
#define PT_GUARDED_BY(x) VANTOR_THREAD_ANNOTATION(pt_guarded_by(x))

// The caller must hold the lock (exclusively / at least shared) across the call.
#define REQUIRES(...) VANTOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VANTOR_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// The function takes the lock and returns with it held / releases it.
#define ACQUIRE(...) VANTOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VANTOR_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VANTOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VANTOR_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// Takes the lock when it returns the given value.
#define TRY_ACQUIRE(...) VANTOR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// The caller must not hold the lock: the function takes it itself.
#define EXCLUDES(...) VANTOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// Turns the analysis off for one function. Say in a comment why the access is
// safe without the lock (for example: every other thread has been joined).
#define NO_THREAD_SAFETY_ANALYSIS VANTOR_THREAD_ANNOTATION(no_thread_safety_analysis)
