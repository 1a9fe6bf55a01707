// The TCP listener: one accepting loop, one thread per connection, a bound on
// open connections. Each connection carries one length-prefixed query.
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include "app/engine/internal.h"
#include "library/log/log.h"

namespace vantor::engine {

namespace {

// Reads exactly `n` bytes before `deadline`. Errors follow the usual reader
// texts: "EOF" when the peer closed before the first byte, "unexpected EOF"
// when it closed in the middle, "... i/o timeout" when the deadline passed.
Error readFull(int fd, uint8_t* p, size_t n, Clock::time_point deadline, const std::string& peer,
               bool first) {
  size_t got = 0;
  while (got < n) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Error::New("read tcp " + peer + ": i/o timeout");
    pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, left > INT32_MAX ? INT32_MAX : static_cast<int>(left));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::New("read tcp " + peer + ": " + errnoText(errno));
    }
    if (r == 0) continue;  // the deadline check above ends the wait
    ssize_t k = ::recv(fd, p + got, n - got, 0);
    if (k < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error::New("read tcp " + peer + ": " + errnoText(errno));
    }
    if (k == 0) return Error::New(first && got == 0 ? "EOF" : "unexpected EOF");
    got += static_cast<size_t>(k);
  }
  return {};
}

bool resourceShortage(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

}  // namespace

void tcpAcceptor::Accept(std::stop_token stop) {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::stop_callback onStop(stop, [&] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake.get(), &one, sizeof(one));
  });
  uint64_t nextId = 0;

  while (!stop.stop_requested()) {
    joinFinished();
    {
      std::unique_lock lk(mu_);
      // At the bound, stop accepting: new connections wait in the kernel's
      // backlog until one of the open ones ends.
      if (!cv_.wait(lk, stop, [&] { return open_.size() < static_cast<size_t>(opts_.MaxTCPConns); })) {
        break;
      }
    }

    pollfd pfd[2] = {{listener_.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (::poll(pfd, 2, -1) < 0) continue;
    if (pfd[1].revents != 0) break;

    SockAddr peer;
    peer.len = sizeof(peer.ss);
    int c = ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer.ss), &peer.len, SOCK_CLOEXEC);
    if (c < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED) continue;
      log::Error("tcp accept", {log::Str("error", "accept tcp " + LocalAddr() + ": " + errnoText(e))});
      // Out of descriptors or memory: pause briefly instead of spinning on
      // the same failure.
      if (resourceShortage(e)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    std::lock_guard lk(mu_);
    uint64_t id = nextId++;
    try {
      // Started under the lock, so the thread finds its own entry when it ends.
      open_.emplace(id, std::make_pair(c, std::thread([this, id, c, peer] { serveConn(id, c, peer); })));
    } catch (const std::system_error& e) {
      log::Error("tcp accept", {log::Str("error", std::string("start connection thread: ") + e.what())});
      ::close(c);
    }
  }

  // Connections still waiting for their request are cut short; those being
  // answered finish their reply.
  stopping_ = true;
  std::unique_lock lk(mu_);
  for (auto& [id, conn] : open_) ::shutdown(conn.first, SHUT_RD);
  cv_.wait(lk, [&] { return open_.empty(); });
  lk.unlock();
  joinFinished();
}

void tcpAcceptor::joinFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(mu_);
    done.swap(finished_);
  }
  for (auto& t : done) t.join();
}

void tcpAcceptor::finishConn(uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = open_.find(id);
  if (it != open_.end()) {
    finished_.push_back(std::move(it->second.second));
    open_.erase(it);
  }
  cv_.notify_all();
}

void tcpAcceptor::serveConn(uint64_t id, int fd, SockAddr peer) {
  const sockaddr* sa = reinterpret_cast<const sockaddr*>(&peer.ss);
  auto closeTcp = [&] {
    // Closing with unread bytes (a second query on the connection) makes the
    // kernel reset the connection, and a reset can destroy the reply the
    // client has not read yet. Drop what is waiting so the close is orderly.
    uint8_t sink[4096];
    for (int i = 0; i < 16 && ::recv(fd, sink, sizeof(sink), MSG_DONTWAIT) > 0; ++i) {
    }
    // Leave the open set first, so a stop never shuts down a reused number.
    finishConn(id);
    if (::close(fd) != 0) {
      log::Error("tcp close", {log::Str("error", "close tcp " + formatAddr(sa, peer.len) + ": " +
                                                   errnoText(errno))});
    }
  };

  const auto deadline = Clock::now() + opts_.TCPReadTimeout;
  uint8_t lenb[2];
  std::vector<uint8_t> req;
  Error err = readFull(fd, lenb, 2, deadline, formatAddr(sa, peer.len), true);
  if (!err) {
    req.resize(static_cast<size_t>(lenb[0]) << 8 | lenb[1]);
    err = readFull(fd, req.data(), req.size(), deadline, formatAddr(sa, peer.len), false);
  }
  if (err) {
    if (!stopping_) log::Error("tcp read", {log::Err(err)});
    closeTcp();
    return;
  }

  std::vector<uint8_t> packBuf;
  ResponseWriter w = ResponseWriter::ForTCP(fd, &packBuf);
  Context ctx;
  ctx.Writer = &w;
  ctx.Req = Request(req.data(), req.size());
  ctx.StartTime = std::chrono::system_clock::now();
  ctx.StartMono = Clock::now();
  ctx.peer = sa;
  ctx.peerLen = peer.len;
  ctx.tcp = true;

  bool crashed = false;
  std::string what, trace;
  try {
    handler_.Serve(ctx);
  } catch (const std::exception& e) {
    crashed = true;
    what = e.what();
    trace = currentStackTrace();
  } catch (...) {
    crashed = true;
    what = "unknown exception";
    trace = currentStackTrace();
  }
  closeTcp();
  if (crashed) logPanic("tcp accept panic", what, trace);
}

}  // namespace vantor::engine
