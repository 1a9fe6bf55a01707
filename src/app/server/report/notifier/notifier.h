// The sender of encoded query-log batches: posts each batch to the log
// collector at "http://<Report.Host>/logs", or, when Report.Host is written
// "https://host[:port]", at "https://host[:port]/logs" over TLS with the
// collector's certificate verified (Report.CAFile, or the system's trust
// store).
//
// Retries wait on the backoff schedule (common/backoff) and on the
// notifier's clock::Clock; libcurl's own time limits are real time.
//
// Thread-safety: Send is meant for one sending thread; concurrent calls are
// serialised. Cancel may be called from any thread.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "app/config/config.h"
#include "library/clock/clock.h"
#include "library/error/error.h"
#include "library/sync/mutex.h"

namespace vantor::report::notifier {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Delivers one encoded batch. Success means the collector accepted it.
  virtual Error Send(std::string_view bytes) = 0;
  // Makes a Send in progress (including its retry waits), and every later
  // one, give up soon. Used when the reporter stops.
  virtual void Cancel() {}
};

// Number of attempts per batch. Failures without any HTTP response and
// responses the collector may answer differently later (5xx, 429) are
// attempted again.
inline constexpr int kMaxAttempts = 4;

// Time limits and waits of the HTTP sender. The defaults are the production
// values; tests shorten them.
struct Timing {
  std::chrono::milliseconds ConnectTimeout{5000};   // per connection attempt
  std::chrono::milliseconds RequestTimeout{30000};  // whole request, connect included
  // Before retry k: between c and 2c, c = min(MaxRetryWait, RetryWait * 2^k)
  // / 2, never less than RetryWait.
  std::chrono::milliseconds RetryWait{300};
  std::chrono::milliseconds MaxRetryWait{2000};
};

// True for a status worth another attempt: the collector is overloaded or
// failing now and may accept the same batch a moment later.
inline bool retryableStatus(long status) { return status >= 500 || status == 429; }

// HTTP sender over one reused libcurl handle (one kept-alive connection).
// Built without a host it is "no sender": Send succeeds and sends nothing.
class BigDataNotifier final : public Notifier {
 public:
  ~BigDataNotifier() override;
  BigDataNotifier(const BigDataNotifier&) = delete;
  BigDataNotifier& operator=(const BigDataNotifier&) = delete;

  // POSTs `bytes` unchanged, at most kMaxAttempts times. Errors: "http post
  // error: <cause>" when the last attempt failed without a response (refused,
  // reset, timed out; a certificate that does not verify, "collector TLS
  // certificate failed to verify: ...", is not attempted again); "resp status
  // code: <status>" for a status other than 200 (a 5xx or 429 only once the
  // attempts are used up).
  Error Send(std::string_view bytes) override EXCLUDES(sendMu_);
  void Cancel() override EXCLUDES(waitMu_);

  // Replaces the time limits and waits; takes effect from the next Send.
  void SetTiming(const Timing& t);
  Timing timing() const;

  // The target URL; empty for no sender.
  const std::string& url() const { return url_; }

 private:
  friend std::unique_ptr<BigDataNotifier> NewBigDataNotifier(const config::Report& conf,
                                                             clock::Clock& clock);
  explicit BigDataNotifier(clock::Clock& clock) : clock_(clock) {}

  Error post(std::string_view bytes) REQUIRES(sendMu_);
  // Sleeps until `deadline` on the clock; false when cancelled meanwhile.
  bool sleepUntil(clock::Clock::TimePoint deadline) EXCLUDES(waitMu_);

  std::string url_;
  std::string caFile_;  // Report.CAFile; libcurl keeps only the pointer
  CURL* c_ = nullptr;
  mutable Mutex sendMu_;  // serialises Send: the handle is not thread-safe
  CURLcode lastCode_ GUARDED_BY(sendMu_) = CURLE_OK;  // of the last attempt
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  Timing timing_ GUARDED_BY(sendMu_);
  clock::Clock& clock_;

  std::atomic<bool> cancelled_{false};
  Mutex waitMu_;
  CondVar waitCv_;
};

// Builds the sender for `conf.Host` (a port may be part of it, and an
// "http://" or "https://" scheme in front; bare, the collector is plain HTTP). An
// empty host gives a BigDataNotifier without a client whose Send succeeds
// silently, so callers never have to check for null. The retry waits run on
// `clock`, which must outlive the notifier.
std::unique_ptr<BigDataNotifier> NewBigDataNotifier(const config::Report& conf,
                                                    clock::Clock& clock = clock::Real());

}  // namespace vantor::report::notifier
