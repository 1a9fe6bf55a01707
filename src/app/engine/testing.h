// Test helpers: an engine running on its own thread, and plain UDP and TCP
// clients with generous timeouts. Header-only; used by the engine and server
// tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/engine/engine.h"

namespace vantor::engine::testing {

using Bytes = std::vector<uint8_t>;
constexpr auto kWait = std::chrono::seconds(10);  // generous: the machine is loaded

inline sockaddr_in parseV4(const std::string& hostport) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  size_t c = hostport.rfind(':');
  inet_pton(AF_INET, hostport.substr(0, c).c_str(), &sa.sin_addr);
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hostport.substr(c + 1))));
  return sa;
}

// A connected client socket of `type` to `hostport` (IPv4), optionally from
// the local address `from` (another loopback address such as 127.0.0.2) and
// with a receive buffer of `rcvbuf` bytes (0: the system's default).
class Client {
 public:
  Client(const std::string& hostport, int type, const std::string& from = "", int rcvbuf = 0)
      : fd_(::socket(AF_INET, type, 0)) {
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    if (!from.empty()) {
      sockaddr_in local = parseV4(from + ":0");
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return;
    }
    sockaddr_in sa = parseV4(hostport);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // "127.0.0.1:port" of this end.
  std::string LocalAddr() const {
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sa.sin_addr, host, sizeof(host));
    return std::string(host) + ":" + std::to_string(ntohs(sa.sin_port));
  }
  bool Send(const Bytes& b) const {
    return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  }
  // One TCP frame: the 2-byte length, then `b`.
  bool SendFrame(const Bytes& b) const {
    Bytes f{static_cast<uint8_t>(b.size() >> 8), static_cast<uint8_t>(b.size())};
    f.insert(f.end(), b.begin(), b.end());
    return Send(f);
  }
  // Waits up to `wait` for readable data. Returns what one recv gave (an empty
  // vector on orderly close), or nothing on timeout or error.
  std::optional<Bytes> Recv(std::chrono::milliseconds wait = kWait) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    Bytes buf(70000);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  // True when the peer closes (or resets) the connection within `wait`.
  bool ClosedWithin(std::chrono::milliseconds wait = kWait) const {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      uint8_t buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return true;  // orderly close, or a reset
    }
  }
  // Reads one TCP frame's body; nothing when the connection closes first.
  std::optional<Bytes> RecvFrame(std::chrono::milliseconds wait = kWait) const {
    Bytes all;
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      if (all.size() >= 2) {
        size_t n = static_cast<size_t>(all[0]) << 8 | all[1];
        if (all.size() >= 2 + n)
          return Bytes(all.begin() + 2, all.begin() + 2 + static_cast<long>(n));
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto part = Recv(left);
      if (!part || part->empty()) return std::nullopt;
      all.insert(all.end(), part->begin(), part->end());
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

// A Handler made of a function.
class FuncHandler : public Handler {
 public:
  explicit FuncHandler(std::function<void(Context&)> fn) : fn_(std::move(fn)) {}
  void Serve(Context& ctx) override { fn_(ctx); }

 private:
  std::function<void(Context&)> fn_;
};

// An engine listening on 127.0.0.1 with a kernel-chosen port, serving on its
// own thread until destroyed.
class RunningEngine {
 public:
  explicit RunningEngine(Handler& h, Options opts = {}) : engine_("127.0.0.1:0", h, opts) {
    // The TCP listener takes the port the kernel gave the UDP sockets; now
    // and then a TCP socket (a client's, or a test's) already holds it.
    for (int i = 0; i < 10; ++i) {
      listenErr_ = engine_.Listen();
      if (!listenErr_ || listenErr_.text().find("address already in use") == std::string::npos)
        break;
    }
    if (!listenErr_) thread_ = std::jthread([this](std::stop_token st) { engine_.Accept(st); });
  }
  ~RunningEngine() { Stop(); }
  // Requests the stop and waits until every listener thread has ended.
  void Stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }
  const Error& listenError() const { return listenErr_; }
  std::string UDPAddr() const { return engine_.LocalUDPAddr(); }
  std::string TCPAddr() const { return engine_.LocalTCPAddr(); }
  const Counters& Stats() const { return engine_.Stats(); }

 private:
  Engine engine_;
  Error listenErr_;
  std::jthread thread_;
};

}  // namespace vantor::engine::testing
