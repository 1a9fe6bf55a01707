// Pieces shared by the engine's listeners; not part of its interface.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/engine.h"
#include "app/engine/ratelimit.h"
#include "library/error/error.h"
#include "library/sys/unique_fd.h"

namespace vantor::engine {

using sys::UniqueFd;

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// Resolves "host:port" for binding. An empty host means every address (IPv6
// and IPv4 on one socket where the host has IPv6). `network` ("udp" or "tcp")
// only appears in error texts.
Result<SockAddr> resolveAddr(std::string_view network, std::string_view addr);
// "host:port", an IPv6 host in square brackets, an IPv4-mapped IPv6 address
// shown as IPv4.
std::string formatAddr(const sockaddr* sa, socklen_t len);

// Logs a crash of a request task: error `msg` with the field `msg`, then the
// stack trace of the calling thread as plain text on standard output. Limited
// like `log::Limited`; a suppressed line has no trace either.
void logPanic(std::string_view msg, std::string_view what, const std::string& trace);
std::string currentStackTrace();

// A message no reply is owed to: shorter than the 12-byte header, or with the
// response (QR) bit set.
inline bool isNoise(std::span<const uint8_t> msg) {
  return msg.size() < 12 || (msg[2] & 0x80) != 0;
}

// The response rate limit's verdict on one UDP request from `peer`, counted
// in `c`: false when it gets no reply, otherwise `*slip` says whether its
// reply goes out as a slip. Requires: `s.On()`.
inline bool rateLimitAdmits(RateLimiter& l, const RateLimiter::Settings& s, const sockaddr* peer,
                            Clock::time_point now, Counters& c, bool* slip) {
  switch (l.Check(peer, now, s)) {
    case RateLimiter::Verdict::Pass:
      return true;
    case RateLimiter::Verdict::Drop:
      c.RateLimitDropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    case RateLimiter::Verdict::Slip:
      c.RateLimitSlipped.fetch_add(1, std::memory_order_relaxed);
      *slip = true;
      return true;
  }
  return true;
}

// The context of one UDP request, from a kernel socket or an XDP frame.
inline Context udpContext(ResponseWriter& w, Request req,
                          std::chrono::system_clock::time_point wall, Clock::time_point mono,
                          const sockaddr* peer, socklen_t peerLen, bool slip) {
  Context ctx;
  ctx.Writer = &w;
  ctx.Req = req;
  ctx.StartTime = wall;
  ctx.StartMono = mono;
  ctx.peer = peer;
  ctx.peerLen = peerLen;
  ctx.Slip = slip;
  return ctx;
}

// Serves one request, logging (as `panicMsg`) what the handler throws: one
// request's crash never ends its worker.
inline void serveCaught(Handler& h, Context& ctx, std::string_view panicMsg) {
  try {
    h.Serve(ctx);
  } catch (const std::exception& e) {
    logPanic(panicMsg, e.what(), currentStackTrace());
  } catch (...) {
    logPanic(panicMsg, "unknown exception", currentStackTrace());
  }
}

class udpAcceptor {
 public:
  // `counters` must outlive the acceptor.
  udpAcceptor(std::vector<UniqueFd> socks, Handler& handler, const Options& opts,
              Counters& counters);
  ~udpAcceptor();
  // Runs one worker per socket until `stop`; returns when all have ended.
  void Accept(std::stop_token stop);
  std::string LocalAddr() const;
  // The limiter the workers consult (the XDP listener consults it too).
  RateLimiter& Limiter() const { return *limiter_; }
  int Workers() const { return static_cast<int>(socks_.size()); }

 private:
  void worker(int fd, std::stop_token stop, int index);

  std::vector<UniqueFd> socks_;
  std::vector<int> cpus_;  // worker i runs on cpus_[i]; empty: not pinned
  Progress* progress_;
  Handler& handler_;
  Counters& counters_;
  std::unique_ptr<RateLimiter> ownLimiter_;  // made when Options::Limiter is null
  RateLimiter* limiter_;                     // Options::Limiter or ownLimiter_
};

class tcpLoop;

// The TCP listener. Accept runs the event loop (tcp.cpp) on the calling
// thread.
class tcpAcceptor {
 public:
  // `counters` must outlive the acceptor.
  tcpAcceptor(UniqueFd listener, Handler& handler, const Options& opts, Counters& counters)
      : listener_(std::move(listener)), handler_(handler), opts_(opts), counters_(counters) {}
  // Accepts and serves until `stop`; then closes the connections still
  // waiting for their request, lets replies being written finish within
  // their deadline, and returns when no connection is left.
  void Accept(std::stop_token stop);
  std::string LocalAddr() const;

 private:
  friend class tcpLoop;

  UniqueFd listener_;
  Handler& handler_;
  Options opts_;
  Counters& counters_;
};

}  // namespace vantor::engine
