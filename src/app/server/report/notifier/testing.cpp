#include "app/server/report/notifier/testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <stdexcept>

#include "library/sys/testing.h"
#include "library/text/ascii.h"

namespace vantor::report::notifier::testing {
namespace {

int listenLoopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // The port stays zero, so the kernel picks a free one at bind; getsockname then reads back
  // which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("listen failed");
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

struct Conn {
  std::string in;
};

// Parses one complete request at the start of `buf`; returns the bytes it
// took, or 0 when more input is needed.
size_t parseRequest(const std::string& buf, Request* req) {
  size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  size_t lineEnd = buf.find("\r\n");
  std::string line = buf.substr(0, lineEnd);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.find(' ', sp1 + 1);
  req->method = line.substr(0, sp1);
  req->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req->headers.clear();
  size_t length = 0;
  // The last header's line break is the one at `end`, so `pos` lands past `end` and the loop
  // stops; with no headers it never starts.
  for (size_t pos = lineEnd + 2; pos < end;) {
    size_t next = buf.find("\r\n", pos);
    std::string h = buf.substr(pos, next - pos);
    size_t colon = h.find(':');
    std::string name = h.substr(0, colon);
    size_t v = h.find_first_not_of(' ', colon + 1);
    std::string value = v == std::string::npos ? "" : h.substr(v);
    if (text::EqualFoldASCII(name, "Content-Length"))
      length = std::strtoul(value.c_str(), nullptr, 10);
    req->headers.emplace_back(std::move(name), std::move(value));
    pos = next + 2;
  }
  // For "GET / HTTP/1.1", "Content-Length: 5" and the body "hello", `end` is 33, so this gives 0
  // until 33 + 4 + 5 = 42 bytes are there.
  if (buf.size() < end + 4 + length) return 0;
  req->body = buf.substr(end + 4, length);
  return end + 4 + length;
}

}  // namespace

std::vector<std::string> Request::Header(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (text::EqualFoldASCII(k, name)) {
      out.push_back(v);
    }
  }
  return out;
}

Collector::Collector(int status, Mode mode) : mode_(mode), status_(status) {
  listenFd_ = listenLoopback(&port_);
  if (::pipe2(wakeFds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Started last, because run() uses the listener and the pipe from its first poll.
  thread_ = std::thread([this] { run(); });
}

Collector::~Collector() {
  char b = 0;
  (void)!::write(wakeFds_[1], &b, 1);
  // The join comes before the closes, since run() may still be using these descriptors until it
  // returns.
  thread_.join();
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
}

std::string Collector::Host() const { return "127.0.0.1:" + std::to_string(port_); }

void Collector::SetStatus(int status) {
  MutexLock lock(mu_);
  status_ = status;
}

void Collector::SetNextStatuses(std::vector<int> statuses) {
  MutexLock lock(mu_);
  // Replaces whatever is left of an earlier list instead of adding to it.
  nextStatuses_.assign(statuses.begin(), statuses.end());
}

void Collector::SetMode(Mode mode) {
  MutexLock lock(mu_);
  mode_ = mode;
}

void Collector::SetKeepBodies(bool keep) {
  MutexLock lock(mu_);
  keepBodies_ = keep;
}

std::vector<Request> Collector::Requests() const {
  MutexLock lock(mu_);
  return requests_;
}

size_t Collector::RequestCount() const {
  MutexLock lock(mu_);
  return requestCount_;
}

uint64_t Collector::BodyBytes() const {
  MutexLock lock(mu_);
  return bodyBytes_;
}

size_t Collector::Connections() const {
  MutexLock lock(mu_);
  return connections_;
}

bool Collector::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  MutexLock lock(mu_);
  // Tests the counter, not requests_, so waiting also works when requests are not kept.
  return cv_.wait_for(mu_, timeout, [&]() REQUIRES(mu_) { return requestCount_ >= n; });
}

void Collector::run() {
  std::map<int, Conn> conns;
  std::vector<char> buf(1 << 16);
  for (;;) {
    std::vector<pollfd> fds{{wakeFds_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
    for (const auto& [fd, c] : conns) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        Mode mode;
        {
          MutexLock lock(mu_);
          ++connections_;
          mode = mode_;
        }
        cv_.notify_all();
        if (mode == Mode::kCloseAtOnce) {
          ::close(fd);
        } else {
          conns.emplace(fd, Conn{});
        }
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      Conn& c = conns[fd];
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) {
        ::close(fd);
        conns.erase(fd);
        continue;
      }
      c.in.append(buf.data(), static_cast<size_t>(n));
      Request req;
      while (size_t used = parseRequest(c.in, &req)) {
        c.in.erase(0, used);
        int status;
        Mode mode;
        {
          MutexLock lock(mu_);
          status = status_;
          mode = mode_;
          if (mode != Mode::kStall && !nextStatuses_.empty()) {
            status = nextStatuses_.front();
            nextStatuses_.pop_front();
          }
          ++requestCount_;
          bodyBytes_ += req.body.size();
          if (keepBodies_) requests_.push_back(req);
        }
        cv_.notify_all();
        if (mode == Mode::kStall) continue;
        (void)sys::testing::SendAll(
            fd, "HTTP/1.1 " + std::to_string(status) +
                    " Status\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n");
      }
    }
  }
  for (const auto& [fd, c] : conns) ::close(fd);
}

uint16_t ClosedPort() {
  uint16_t port = 0;
  // Binding makes the kernel choose a port that was free, and closing leaves it without a
  // listener.
  int fd = listenLoopback(&port);
  ::close(fd);
  return port;
}

clock::testing::FakeClock& InstantWaits() {
  static clock::testing::FakeClock* c = [] {
    auto* fc = new clock::testing::FakeClock();
    fc->SetAutoAdvance(true);
    return fc;
  }();
  return *c;
}

}  // namespace vantor::report::notifier::testing
