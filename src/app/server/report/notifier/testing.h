// A minimal HTTP/1.1 log collector on 127.0.0.1 for tests and benchmarks:
// one thread, any number of kept-alive connections, every request recorded
// and answered with a configurable status and an empty body.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "library/clock/testing.h"
#include "library/sync/mutex.h"

namespace vantor::report::notifier::testing {

struct Request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string body;

  // All values of header `name` (case-insensitive name).
  std::vector<std::string> Header(std::string_view name) const;
};

class Collector {
 public:
  enum class Mode {
    kRespond,      // read each request and answer it with status()
    kCloseAtOnce,  // accept, then close the connection without reading
    kStall,        // read and record each request, never answer it
  };

  explicit Collector(int status = 200, Mode mode = Mode::kRespond);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // "127.0.0.1:<port>", the value for Report.Host.
  std::string Host() const;
  void SetStatus(int status);
  // Answers the next requests with these statuses in turn, then with
  // status() again.
  void SetNextStatuses(std::vector<int> statuses);
  // Applies to connections accepted and requests read from now on.
  void SetMode(Mode mode);
  // Keeps only a count of requests and bodies' sizes, not the bodies
  // (benchmarks).
  void SetKeepBodies(bool keep);

  std::vector<Request> Requests() const;
  size_t RequestCount() const;
  uint64_t BodyBytes() const;
  size_t Connections() const;
  // Waits until at least `n` requests arrived; false on timeout.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

 private:
  void run();

  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable Mutex mu_;
  mutable CondVar cv_;
  Mode mode_ GUARDED_BY(mu_);
  int status_ GUARDED_BY(mu_);
  std::deque<int> nextStatuses_ GUARDED_BY(mu_);
  bool keepBodies_ GUARDED_BY(mu_) = true;
  std::vector<Request> requests_ GUARDED_BY(mu_);
  size_t requestCount_ GUARDED_BY(mu_) = 0;
  uint64_t bodyBytes_ GUARDED_BY(mu_) = 0;
  size_t connections_ GUARDED_BY(mu_) = 0;
  std::thread thread_;
};

// A loopback port with nothing listening on it: connections are refused.
uint16_t ClosedPort();

// A clock for the retry waits of notifiers in tests: each wait ends at once,
// time jumping to its deadline (FakeClock's auto-advance; only a sending
// thread waits on it). One for the process, never destroyed.
clock::testing::FakeClock& InstantWaits();

}  // namespace vantor::report::notifier::testing
