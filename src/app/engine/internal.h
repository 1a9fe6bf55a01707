// Pieces shared by the engine's listeners; not part of its interface.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/engine/engine.h"
#include "library/error/error.h"

namespace vantor::engine {

// Owns one file descriptor and closes it on destruction.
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
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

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
// The text of errno value `e` in lower case ("address already in use").
std::string errnoText(int e);

// Logs a crash of a request task: error `msg` with the field `msg`, then the
// stack trace of the calling thread as plain text on standard output. Limited
// like `log::Limited`; a suppressed line has no trace either.
void logPanic(std::string_view msg, std::string_view what, const std::string& trace);
std::string currentStackTrace();

class udpAcceptor {
 public:
  udpAcceptor(std::vector<UniqueFd> socks, Handler& handler)
      : socks_(std::move(socks)), handler_(handler) {}
  // Runs one worker per socket until `stop`; returns when all have ended.
  void Accept(std::stop_token stop);
  std::string LocalAddr() const;

 private:
  void worker(int fd, std::stop_token stop);

  std::vector<UniqueFd> socks_;
  Handler& handler_;
};

class tcpAcceptor {
 public:
  tcpAcceptor(UniqueFd listener, Handler& handler, const Options& opts)
      : listener_(std::move(listener)), handler_(handler), opts_(opts) {}
  // Accepts until `stop`; returns when every connection thread has ended.
  void Accept(std::stop_token stop);
  std::string LocalAddr() const;

 private:
  void serveConn(uint64_t id, int fd, SockAddr peer);
  void finishConn(uint64_t id);
  void joinFinished();  // joins the threads of ended connections

  UniqueFd listener_;
  Handler& handler_;
  Options opts_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<uint64_t, std::pair<int, std::thread>> open_;  // id -> (fd, thread)
  std::vector<std::thread> finished_;                    // ended, not yet joined
  std::atomic<bool> stopping_{false};
};

}  // namespace vantor::engine
