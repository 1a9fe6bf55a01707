// The TCP listener: one event-loop thread (level-triggered epoll, non-blocking
// sockets) accepts connections, reads each one's length-prefixed request,
// serves it inline and writes the reply, then closes the connection.
//
// A thread per connection let one host hold a thread (and a share of the
// bound) per connection it opened and left idle. Here an idle connection
// costs a socket and a small record; the loop's work per connection is a few
// system calls, and serving is in memory, so one thread keeps up with the
// UDP workers' share of TCP traffic.
//
// Limits: a request must arrive within TCPReadTimeout of the accept; a source
// (IPv4 address, IPv6 /64) holds at most MaxTCPConnsPerSource connections;
// at MaxTCPConns the connection that has waited longest for its request is
// closed for a new one (when every open connection is writing its reply,
// accepting pauses until one ends).
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>

#include "app/engine/internal.h"
#include "library/log/log.h"
#include "library/sys/sys.h"

namespace vantor::engine {

namespace {

// Epoll tokens of the two descriptors that are not connections; connection
// ids start above them. An id is never reused, so an event still queued for a
// connection closed earlier in the same batch finds nothing.
constexpr uint64_t kListenerToken = 0;
constexpr uint64_t kWakeToken = 1;
// Connections taken per wake-up of the listener, so reading and writing
// connections get their turn during a flood of connects.
constexpr int kAcceptBatch = 64;
// Pause after accept ran out of descriptors or memory, instead of spinning on
// the same failure.
constexpr std::chrono::milliseconds kAcceptPause(10);

bool resourceShortage(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

// The source a connection counts against: the IPv4 address, or the /64 of an
// IPv6 address (an IPv4-mapped address counts as IPv4).
struct SourceKey {
  uint64_t bits = 0;
  bool v6 = false;
  bool operator==(const SourceKey&) const = default;
};

struct SourceKeyHash {
  size_t operator()(const SourceKey& k) const {
    return std::hash<uint64_t>()(k.bits ^ (k.v6 ? 0x9e3779b97f4a7c15ULL : 0));
  }
};

SourceKey sourceOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    return {ntohl(reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr.s_addr), false};
  }
  const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    uint32_t v4;
    std::memcpy(&v4, &a.s6_addr[12], 4);
    return {ntohl(v4), false};
  }
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = bits << 8 | a.s6_addr[i];
  return {bits, true};
}

int msUntil(Clock::time_point t, Clock::time_point now) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
}

}  // namespace

class tcpLoop {
 public:
  explicit tcpLoop(tcpAcceptor& a)
      : a_(a),
        handler_(a.handler_),
        opts_(a.opts_),
        counters_(a.counters_),
        clock_(*a.opts_.Clock) {}
  void run(std::stop_token stop);

 private:
  enum class State : uint8_t { Reading, Writing };

  struct Conn {
    uint64_t id = 0;
    int fd = -1;
    SockAddr peer;
    SourceKey source;
    State state = State::Reading;
    Clock::time_point deadline;  // of the request while reading, of the reply while writing
    uint8_t lenb[2] = {};
    size_t got = 0;            // bytes of the length prefix read
    size_t len = 0;            // the request's length, once the prefix is read
    std::vector<uint8_t> req;  // the request bytes read so far
    TCPReply reply;
    size_t sent = 0;
    std::list<Conn*>::iterator waitPos;                          // in waiting_, while reading
    std::multimap<Clock::time_point, Conn*>::iterator writePos;  // in writing_, while parked
    bool parked = false;                                         // waiting for EPOLLOUT
  };

  std::string peerText(const Conn& c) const {
    return formatAddr(reinterpret_cast<const sockaddr*>(&c.peer.ss), c.peer.len);
  }

  void acceptSome(Clock::time_point now);
  void onReadable(Conn& c);
  void serve(Conn& c);
  void send(Conn& c);
  void readFailed(Conn& c, const Error& err);
  // Closes `c` and forgets it. `orderly`: first drop unread bytes, so the
  // kernel does not answer them with a reset that could destroy a reply the
  // client has not read yet.
  void close(Conn& c, bool orderly);
  void beginStop();
  void setListening(bool on);
  int timeout(Clock::time_point now) const;
  void expire(Clock::time_point now);

  tcpAcceptor& a_;
  Handler& handler_;
  const Options& opts_;
  Counters& counters_;
  // The deadlines' clock, read once per pass of the loop and per connection.
  const clock::Clock& clock_;

  UniqueFd ep_;
  std::vector<uint8_t> scratch_ = std::vector<uint8_t>(2 + kMaxTCPReply);  // receive buffer
  uint64_t nextId_ = 2;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
  std::list<Conn*> waiting_;                         // reading, oldest first (= earliest deadline)
  std::multimap<Clock::time_point, Conn*> writing_;  // parked replies by deadline
  std::unordered_map<SourceKey, int, SourceKeyHash> perSource_;
  bool listening_ = true;            // the listener is in the epoll set with EPOLLIN
  Clock::time_point pausedUntil_{};  // accept paused after a resource shortage
  bool stopping_ = false;
};

void tcpAcceptor::Accept(std::stop_token stop) {
  tcpLoop loop(*this);
  loop.run(stop);
}

void tcpLoop::run(std::stop_token stop) {
  ep_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (ep_.get() < 0 || wake.get() < 0) {
    // Out of descriptors or memory at start: TCP cannot be served; wait for
    // the stop like an idle loop.
    log::Error("tcp accept", {log::Str("error", "start tcp loop: " + sys::ErrnoText(errno))});
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    cv.wait(lk, stop, [] { return false; });
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenerToken;
  ::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, a_.listener_.get(), &ev);
  ev.data.u64 = kWakeToken;
  ::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, wake.get(), &ev);
  std::stop_callback onStop(stop, [&] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake.get(), &one, sizeof(one));
  });

  constexpr int kEvents = 256;
  epoll_event events[kEvents];
  while (!stopping_ || !conns_.empty()) {
    if (opts_.Progress != nullptr) opts_.Progress->Pass(0);
    int n = ::epoll_wait(ep_.get(), events, kEvents, timeout(clock_.Now()));
    if (n < 0 && errno != EINTR) {
      log::Limited(log::Level::Error, "tcp accept",
                   {log::Str("error", "epoll wait: " + sys::ErrnoText(errno))});
    }
    Clock::time_point now = clock_.Now();
    for (int i = 0; i < n; ++i) {
      const uint64_t token = events[i].data.u64;
      if (token == kWakeToken) {
        // Level-triggered: taken out of the set, or every wait would return
        // at once while the last replies finish.
        ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, wake.get(), nullptr);
        if (!stopping_) beginStop();
        continue;
      }
      if (token == kListenerToken) {
        if (!stopping_) acceptSome(now);
        continue;
      }
      auto it = conns_.find(token);
      if (it == conns_.end()) continue;  // closed earlier in this batch
      Conn& c = *it->second;
      if (c.state == State::Reading) {
        onReadable(c);
      } else {
        send(c);
      }
    }
    now = clock_.Now();
    expire(now);
    if (!stopping_ && !listening_ && now >= pausedUntil_ &&
        conns_.size() < static_cast<size_t>(opts_.MaxTCPConns)) {
      setListening(true);
    }
  }
}

int tcpLoop::timeout(Clock::time_point now) const {
  Clock::time_point next = Clock::time_point::max();
  if (!waiting_.empty()) next = waiting_.front()->deadline;
  if (!writing_.empty()) next = std::min(next, writing_.begin()->first);
  if (!listening_ && !stopping_ && pausedUntil_ > now) next = std::min(next, pausedUntil_);
  // A watchdog expects a pass at least every kProgressPeriod.
  if (opts_.Progress != nullptr) next = std::min(next, now + Progress::kProgressPeriod);
  if (next == Clock::time_point::max()) return -1;
  return msUntil(next, now);
}

void tcpLoop::expire(Clock::time_point now) {
  while (!waiting_.empty() && waiting_.front()->deadline <= now) {
    Conn& c = *waiting_.front();
    counters_.TCPTimedOut.fetch_add(1, std::memory_order_relaxed);
    readFailed(c, Error::New("read tcp " + peerText(c) + ": i/o timeout"));
  }
  while (!writing_.empty() && writing_.begin()->first <= now) {
    Conn& c = *writing_.begin()->second;
    log::Limited(log::Level::Error, "dns write failed",
                 {log::Str("error", "write tcp: i/o timeout")});
    // Abort rather than close: a plain close would leave the rest of the
    // reply in the kernel, still waiting for a peer that does not read.
    linger abort{1, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    close(c, false);
  }
}

void tcpLoop::setListening(bool on) {
  epoll_event ev{};
  ev.events = on ? static_cast<uint32_t>(EPOLLIN) : 0u;
  ev.data.u64 = kListenerToken;
  ::epoll_ctl(ep_.get(), EPOLL_CTL_MOD, a_.listener_.get(), &ev);
  listening_ = on;
}

void tcpLoop::acceptSome(Clock::time_point now) {
  for (int i = 0; i < kAcceptBatch; ++i) {
    if (conns_.size() >= static_cast<size_t>(opts_.MaxTCPConns) && waiting_.empty()) {
      // Every open connection is writing its reply, each within its deadline:
      // new ones wait in the kernel's backlog until one ends.
      setListening(false);
      return;
    }
    SockAddr peer;
    peer.len = sizeof(peer.ss);
    int fd = ::accept4(a_.listener_.get(), reinterpret_cast<sockaddr*>(&peer.ss), &peer.len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return;
      if (e == EINTR || e == ECONNABORTED) continue;
      if ((e == EMFILE || e == ENFILE) && !waiting_.empty()) {
        // Out of descriptors before the connection bound: make room the way
        // the bound does, by closing the connection that has waited longest.
        counters_.TCPEvicted.fetch_add(1, std::memory_order_relaxed);
        close(*waiting_.front(), true);
        continue;
      }
      log::Limited(log::Level::Error, "tcp accept",
                   {log::Str("error", "accept tcp " + a_.LocalAddr() + ": " + sys::ErrnoText(e))});
      if (resourceShortage(e)) {
        pausedUntil_ = now + kAcceptPause;
        setListening(false);
      }
      return;
    }
    UniqueFd accepted(fd);  // closed on the paths below unless the connection takes it
    const SourceKey source = sourceOf(peer.ss);
    if (auto it = perSource_.find(source); opts_.MaxTCPConnsPerSource > 0 &&
                                           it != perSource_.end() &&
                                           it->second >= opts_.MaxTCPConnsPerSource) {
      counters_.TCPSourceRefused.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (conns_.size() >= static_cast<size_t>(opts_.MaxTCPConns)) {
      counters_.TCPEvicted.fetch_add(1, std::memory_order_relaxed);
      close(*waiting_.front(), true);
    }
    ++perSource_[source];
    auto conn = std::make_unique<Conn>();
    Conn& c = *conn;
    c.id = nextId_++;
    c.peer = peer;
    c.source = source;
    c.deadline = now + opts_.TCPReadTimeout;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = c.id;
    if (::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      log::Limited(log::Level::Error, "tcp accept",
                   {log::Str("error", "watch tcp " + peerText(c) + ": " + sys::ErrnoText(errno))});
      if (--perSource_[source] == 0) perSource_.erase(source);
      continue;
    }
    c.fd = accepted.release();
    c.waitPos = waiting_.insert(waiting_.end(), &c);
    conns_.emplace(c.id, std::move(conn));
  }
}

void tcpLoop::onReadable(Conn& c) {
  while (true) {
    // Everything the socket holds up to the end of the frame is taken in one
    // call (usually the whole query at once); bytes after the frame (a
    // second query) are never served. The request grows with what arrived,
    // so a peer announcing 65535 bytes and sending few costs few.
    const size_t want = c.got < 2 ? scratch_.size() : c.len - c.req.size();
    ssize_t k = ::recv(c.fd, scratch_.data(), std::min(want, scratch_.size()), 0);
    if (k < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      readFailed(c, Error::New("read tcp " + peerText(c) + ": " + sys::ErrnoText(errno)));
      return;
    }
    if (k == 0) {
      readFailed(c, Error::New(c.got == 0 ? "EOF" : "unexpected EOF"));
      return;
    }
    const uint8_t* p = scratch_.data();
    const uint8_t* end = p + k;
    if (c.got < 2) {
      while (p < end && c.got < 2) c.lenb[c.got++] = *p++;
      if (c.got < 2) continue;
      c.len = static_cast<size_t>(c.lenb[0]) << 8 | c.lenb[1];
      if (c.len < 12) {
        // Shorter than a header: noise, no reply and no need to read it.
        counters_.NoiseDropped.fetch_add(1, std::memory_order_relaxed);
        close(c, true);
        return;
      }
    }
    const size_t take = std::min(static_cast<size_t>(end - p), c.len - c.req.size());
    c.req.insert(c.req.end(), p, p + take);
    if (c.req.size() == c.len) {
      serve(c);
      return;
    }
  }
}

void tcpLoop::readFailed(Conn& c, const Error& err) {
  log::Limited(log::Level::Error, "tcp read", {log::Err(err)});
  close(c, true);
}

void tcpLoop::serve(Conn& c) {
  waiting_.erase(c.waitPos);
  c.state = State::Writing;
  if (isNoise(c.req)) {
    counters_.NoiseDropped.fetch_add(1, std::memory_order_relaxed);
    close(c, true);
    return;
  }

  ResponseWriter w = ResponseWriter::ForTCP(&c.reply, clock_);
  Context ctx;
  ctx.Writer = &w;
  ctx.Req = Request(c.req.data(), c.req.size());
  ctx.StartTime = std::chrono::system_clock::now();
  ctx.StartMono = Clock::now();
  ctx.peer = reinterpret_cast<const sockaddr*>(&c.peer.ss);
  ctx.peerLen = c.peer.len;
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
  if (crashed) {
    // The connection is closed before the crash is logged.
    close(c, true);
    logPanic("tcp accept panic", what, trace);
    return;
  }
  c.deadline = c.reply.deadline;
  send(c);
}

void tcpLoop::send(Conn& c) {
  std::vector<uint8_t>& out = c.reply.out;
  while (c.sent < out.size()) {
    ssize_t k = ::send(c.fd, out.data() + c.sent, out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k >= 0) {
      c.sent += static_cast<size_t>(k);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The socket buffer is full: go on when the peer has read some.
      if (!c.parked) {
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.u64 = c.id;
        ::epoll_ctl(ep_.get(), EPOLL_CTL_MOD, c.fd, &ev);
        c.writePos = writing_.emplace(c.deadline, &c);
        c.parked = true;
      }
      return;
    }
    log::Limited(log::Level::Error, "dns write failed",
                 {log::Str("error", "write tcp: " + sys::ErrnoText(errno))});
    close(c, false);
    return;
  }
  close(c, true);
}

void tcpLoop::close(Conn& c, bool orderly) {
  if (orderly) {
    uint8_t sink[4096];
    for (int i = 0; i < 16 && ::recv(c.fd, sink, sizeof(sink), MSG_DONTWAIT) > 0; ++i) {
    }
  }
  if (c.state == State::Reading) waiting_.erase(c.waitPos);
  if (c.parked) writing_.erase(c.writePos);
  if (auto it = perSource_.find(c.source); it != perSource_.end() && --it->second <= 0)
    perSource_.erase(it);
  if (::close(c.fd) != 0) {
    log::Limited(log::Level::Error, "tcp close",
                 {log::Str("error", "close tcp " + peerText(c) + ": " + sys::ErrnoText(errno))});
  }
  conns_.erase(c.id);  // destroys c
}

void tcpLoop::beginStop() {
  stopping_ = true;
  ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, a_.listener_.get(), nullptr);
  listening_ = false;
  // Connections still waiting for their request are cut short without a log
  // line; replies being written go on until done or their deadline.
  while (!waiting_.empty()) close(*waiting_.front(), true);
}

}  // namespace vantor::engine
