// The sender of encoded query-log batches: posts each batch to the log
// collector at "http://<Report.Host>/logs".
//
// Thread-safety: Send is meant for one sending thread; concurrent calls are
// serialised. Cancel may be called from any thread.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

#include "app/config/config.h"
#include "library/error/error.h"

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

// Number of attempts per batch; only failures without any HTTP response are
// attempted again.
inline constexpr int kMaxAttempts = 4;

// HTTP sender over one reused libcurl handle (one kept-alive connection).
// Built without a host it is "no sender": Send succeeds and sends nothing.
class BigDataNotifier final : public Notifier {
 public:
  ~BigDataNotifier() override;
  BigDataNotifier(const BigDataNotifier&) = delete;
  BigDataNotifier& operator=(const BigDataNotifier&) = delete;

  // POSTs `bytes` unchanged. Errors: "http post error: <cause>" when every
  // attempt failed without a response; "resp status code: <status>" for any
  // status other than 200 (never retried).
  Error Send(std::string_view bytes) override;
  void Cancel() override;

  // The target URL; empty for no sender.
  const std::string& url() const { return url_; }

 private:
  friend std::unique_ptr<BigDataNotifier> NewBigDataNotifier(const config::Config& conf);
  BigDataNotifier() = default;

  Error post(std::string_view bytes);
  // Sleeps before retry `k` (0-based); false when cancelled meanwhile.
  bool waitBeforeRetry(int k);

  std::string url_;
  CURL* c_ = nullptr;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::mt19937_64 rng_{std::random_device{}()};
  std::mutex sendMu_;  // serialises Send: the handle is not thread-safe

  std::atomic<bool> cancelled_{false};
  std::mutex waitMu_;
  std::condition_variable waitCv_;
};

// Builds the sender for `conf.Report.Host` (a port may be part of it). An
// empty host gives a BigDataNotifier without a client whose Send succeeds
// silently, so callers never have to check for null.
std::unique_ptr<BigDataNotifier> NewBigDataNotifier(const config::Config& conf);

}  // namespace vantor::report::notifier
