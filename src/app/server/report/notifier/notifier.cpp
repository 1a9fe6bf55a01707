#include "app/server/report/notifier/notifier.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "common/backoff/backoff.h"

namespace vantor::report::notifier {
namespace {

constexpr long kKeepAliveSeconds = 30;
constexpr long kIdleConnSeconds = 90;
constexpr long kMaxConns = 100;

size_t discardBody(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

// Polled by libcurl during a transfer (at least once a second while idle);
// a non-zero return aborts the transfer.
int checkCancelled(void* cancelled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(cancelled)->load(std::memory_order_relaxed) ? 1 : 0;
}

// "https://host[:port]" and "http://host[:port]" keep their scheme (in any
// letter case); a bare "host[:port]" is plain HTTP.
std::string collectorURL(std::string_view host) {
  const config::CollectorAddr c = config::SplitCollector(host);
  return std::string(c.scheme) + "://" + std::string(c.host) + "/logs";
}

// The retry schedule of `t` as a backoff policy. Waits drawn within a third
// of an interval that starts at 3/4 RetryWait and doubles up to 3/4
// MaxRetryWait fall between c and 2c with c = min(MaxRetryWait, RetryWait *
// 2^k) / 2; Send raises them to RetryWait. By default: 300 ms, then 300-600
// ms, then 600-1200 ms.
backoff::Policy retryPolicy(const Timing& t) {
  using Duration = backoff::Policy::Duration;
  backoff::Policy p;
  p.initialInterval = Duration(t.RetryWait) * 3 / 4;
  p.randomizationFactor = 1.0 / 3;
  p.multiplier = 2;
  p.maxInterval = Duration(t.MaxRetryWait) * 3 / 4;
  p.maxRetries = kMaxAttempts - 1;
  return p;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::unique_ptr<BigDataNotifier> NewBigDataNotifier(const config::Report& conf,
                                                    clock::Clock& clock) {
  std::unique_ptr<BigDataNotifier> n(new BigDataNotifier(clock));
  if (conf.Host.empty()) return n;
  globalInit();
  n->url_ = collectorURL(conf.Host);
  n->c_ = curl_easy_init();
  if (n->c_ == nullptr) return n;  // Send reports the missing client
  CURL* c = n->c_;
  // The collector expects exactly this header; an empty "Expect:" keeps curl
  // from waiting for "100 Continue" before larger bodies.
  n->headers_ = curl_slist_append(n->headers_, "Content-Type: Keep-Alive");
  n->headers_ = curl_slist_append(n->headers_, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, n->url_.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, n->headers_);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  const Timing timing = n->timing();
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timing.ConnectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timing.RequestTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, kIdleConnSeconds);
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, kMaxConns);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, n->errbuf_);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, checkCancelled);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &n->cancelled_);
  // An https collector's certificate must chain to a trusted CA and name the
  // host; with Report.CAFile that file holds the trusted CAs, else libcurl's
  // default trust store applies. Only HTTP and HTTPS are spoken.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!conf.CAFile.empty()) {
    n->caFile_ = conf.CAFile;
    curl_easy_setopt(c, CURLOPT_CAINFO, n->caFile_.c_str());
  }
  // A collector that accepts and then stalls costs at most RequestTimeout per
  // attempt. Proxies come from libcurl's usual environment variables
  // (http_proxy, no_proxy, ...).
  return n;
}

BigDataNotifier::~BigDataNotifier() {
  if (c_ != nullptr) curl_easy_cleanup(c_);
  curl_slist_free_all(headers_);
}

void BigDataNotifier::Cancel() {
  {
    MutexLock lock(waitMu_);
    cancelled_.store(true);
  }
  waitCv_.notify_all();
}

void BigDataNotifier::SetTiming(const Timing& t) {
  MutexLock lock(sendMu_);
  timing_ = t;
  if (c_ == nullptr) return;
  curl_easy_setopt(c_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.ConnectTimeout.count()));
  curl_easy_setopt(c_, CURLOPT_TIMEOUT_MS, static_cast<long>(t.RequestTimeout.count()));
}

Timing BigDataNotifier::timing() const {
  MutexLock lock(sendMu_);
  return timing_;
}

Error BigDataNotifier::Send(std::string_view bytes) {
  if (url_.empty()) return {};  // no sender
  MutexLock lock(sendMu_);
  if (c_ == nullptr) return Error::New("http post error: no HTTP client");
  Error last;
  long status = 0;
  backoff::Backoff retries(retryPolicy(timing_), clock_);
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (attempt > 0) {
      const auto wait = std::max<backoff::Backoff::Duration>(timing_.RetryWait, *retries.Next());
      if (!sleepUntil(clock_.Now() + wait)) break;
    }
    last = post(bytes);
    status = 0;
    curl_easy_getinfo(c_, CURLINFO_RESPONSE_CODE, &status);
    // A response ends the attempts, even one whose transfer broke after the
    // status line, unless its status asks for another try.
    if (status != 0 ? !retryableStatus(status) : !last) break;
    // A certificate that does not verify fails the same way until the
    // configuration or the collector's certificate changes.
    if (lastCode_ == CURLE_PEER_FAILED_VERIFICATION || lastCode_ == CURLE_SSL_CACERT_BADFILE) break;
  }
  if (status == 0) return Error::Wrap("http post error: ", last);
  if (status != 200) return Error::New("resp status code: " + std::to_string(status));
  return {};
}

// One attempt. An error means the transfer failed; CURLINFO_RESPONSE_CODE
// then tells whether a response had begun.
Error BigDataNotifier::post(std::string_view bytes) {
  lastCode_ = CURLE_OK;
  if (cancelled_.load()) return Error::New("Post \"" + url_ + "\": cancelled");
  errbuf_[0] = '\0';
  curl_easy_setopt(c_, CURLOPT_POSTFIELDS, bytes.data());
  curl_easy_setopt(c_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
  CURLcode rc = curl_easy_perform(c_);
  lastCode_ = rc;
  if (rc == CURLE_OK) return {};
  std::string detail = errbuf_[0] != '\0' ? errbuf_ : curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_PEER_FAILED_VERIFICATION:
      detail = "collector TLS certificate failed to verify: " + detail;
      break;
    case CURLE_SSL_CACERT_BADFILE:
      detail = "collector TLS: cannot use Report.CAFile \"" + caFile_ + "\": " + detail;
      break;
    case CURLE_SSL_CONNECT_ERROR:
      detail = "collector TLS handshake failed: " + detail;
      break;
    default:
      break;
  }
  return Error::New("Post \"" + url_ + "\": " + detail);
}

bool BigDataNotifier::sleepUntil(clock::Clock::TimePoint deadline) {
  MutexLock lock(waitMu_);
  return !clock_.WaitUntil(waitCv_, waitMu_, deadline, [&] { return cancelled_.load(); });
}

}  // namespace vantor::report::notifier
