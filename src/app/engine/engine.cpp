#include "app/engine/engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/time.h>

#include <atomic>
#include <boost/stacktrace.hpp>
#include <cerrno>
#include <cstring>
#include <thread>

#include "app/engine/internal.h"
#include "app/engine/xdp/xdp.h"
#include "library/log/log.h"
#include "library/sys/sys.h"

namespace vantor::engine {

int AffinityCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

std::string formatAddr(const sockaddr* sa, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa == nullptr || len == 0) return "";
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::string port = std::to_string(ntohs(in6->sin6_port));
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof(host));
      return std::string(host) + ":" + port;
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
    return "[" + std::string(host) + "]:" + port;
  }
  return "";
}

Result<SockAddr> resolveAddr(std::string_view network, std::string_view addr) {
  auto fail = [&](std::string_view why) {
    return Error::New("address " + std::string(addr) + ": " + std::string(why));
  };
  Result<sys::HostPort> split = sys::SplitHostPort(addr);
  if (!split.ok()) return fail(split.error().text());
  const std::string_view host = split->host;
  std::string port(split->port);
  if (port.empty()) port = "0";

  SockAddr out;
  if (host.empty()) {
    // Every address: IPv6 "::" with IPv4 mapped onto it where the host has IPv6.
    int probe = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool v6 = probe >= 0;
    if (probe >= 0) ::close(probe);
    addrinfo hints{};
    hints.ai_family = v6 ? AF_INET6 : AF_INET;
    hints.ai_flags = AI_PASSIVE;
    hints.ai_socktype = network == "tcp" ? SOCK_STREAM : SOCK_DGRAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(nullptr, port.c_str(), &hints, &res);
    if (rc != 0)
      return Error::New("lookup " + std::string(network) + "/" + port + ": " + gai_strerror(rc));
    std::memcpy(&out.ss, res->ai_addr, res->ai_addrlen);
    out.len = res->ai_addrlen;
    freeaddrinfo(res);
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = network == "tcp" ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* res = nullptr;
  std::string h(host);
  int rc = getaddrinfo(h.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Error::New("lookup " + h + ": " + gai_strerror(rc));
  // Prefer an IPv4 address when a name has both.
  addrinfo* pick = res;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      pick = p;
      break;
    }
  }
  std::memcpy(&out.ss, pick->ai_addr, pick->ai_addrlen);
  out.len = pick->ai_addrlen;
  freeaddrinfo(res);
  return out;
}

std::string currentStackTrace() {
  return boost::stacktrace::to_string(boost::stacktrace::stacktrace());
}

void logPanic(std::string_view msg, std::string_view what, const std::string& trace) {
  // Packets can cause a crash each: limited, and no trace for a suppressed line.
  if (!log::Limited(log::Level::Error, msg, {log::Str("msg", what)})) return;
  std::string out = trace;
  out += '\n';
  log::Text(out);
}

engine::From Context::From() const {
  return engine::From{formatAddr(peer, peerLen), tcp ? "tcp" : "udp"};
}

namespace {

void setTimeout(int fd, int opt, std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof(tv));
}

// UDP replies leave whole, with the don't-fragment bit, and are never split
// into fragments here. By default the kernel fragments a datagram larger than
// the path MTU it last learned from an ICMP message, which anyone can forge;
// a forged small MTU would then have the node fragment its answers, and a
// fragmented answer can have a forged fragment spliced into it. A reply is
// at most kMaxUDPReply (1232) bytes of DNS, which fits any IPv6 path and any
// IPv4 path of 1260 bytes or more. Unfragmentable IPv4 datagrams also get IP
// ID 0 instead of a hashed one. An IPv6 socket also carries IPv4-mapped
// traffic, so it gets both options.
void setNoFragment(int fd, int family) {
  int probe = IP_PMTUDISC_PROBE;
  ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof(probe));
  if (family == AF_INET6) {
    int probe6 = IPV6_PMTUDISC_PROBE;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe6, sizeof(probe6));
  }
}

// Binds one socket of `type` to `sa`. SO_REUSEPORT lets the UDP workers share
// the address, each with its own receive queue.
Result<UniqueFd> bindSocket(std::string_view network, const SockAddr& sa, int type) {
  auto fail = [&](std::string_view op, int e) {
    return Error::New("listen " + std::string(network) + " " +
                      formatAddr(reinterpret_cast<const sockaddr*>(&sa.ss), sa.len) + ": " +
                      std::string(op) + ": " + sys::ErrnoText(e));
  };
  UniqueFd fd(::socket(sa.ss.ss_family, type | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail("socket", errno);
  int one = 1, zero = 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (type == SOCK_DGRAM) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
  if (sa.ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa.ss);
    if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr)) {
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
    }
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa.ss), sa.len) != 0) {
    return fail("bind", errno);
  }
  if (type == SOCK_STREAM && ::listen(fd.get(), SOMAXCONN) != 0) return fail("listen", errno);
  return fd;
}

SockAddr localAddr(int fd) {
  SockAddr sa;
  sa.len = sizeof(sa.ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa.ss), &sa.len) != 0) sa.len = 0;
  return sa;
}

void setPort(SockAddr& sa, uint16_t port) {
  if (sa.ss.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&sa.ss)->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6*>(&sa.ss)->sin6_port = htons(port);
  }
}

uint16_t getPort(const SockAddr& sa) {
  if (sa.ss.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&sa.ss)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&sa.ss)->sin6_port);
}

// How long a UDP worker waits for a datagram before it looks at the stop
// signal again. Workers never need waking otherwise, so the idle cost is a
// few wake-ups a second and the query path pays nothing for stopping.
constexpr std::chrono::milliseconds kUDPStopPoll(100);
// The send timeout of the UDP sockets: the 500 ms write deadline, which the
// kernel applies to every send.
constexpr std::chrono::milliseconds kUDPWriteTimeout(500);
// Port pairs tried when the address has port 0 (tests, tools).
constexpr int kAnyPortAttempts = 20;

}  // namespace

Engine::Engine(std::string addr, Handler& handler, Options opts)
    : addr_(std::move(addr)),
      handler_(handler),
      opts_(opts),
      counters_(opts.Counters != nullptr ? opts.Counters : &ownCounters_) {}

Engine::~Engine() = default;

Error Engine::Listen() {
  static const Error kAddrEmpty = Error::New("addr is empty");
  if (addr_.empty()) return kAddrEmpty;

  auto usa = resolveAddr("udp", addr_);
  if (!usa.ok()) return Error::Wrap("resolve udp addr failed: ", usa.error());
  auto tsa = resolveAddr("tcp", addr_);
  const bool anyPort = getPort(*usa) == 0;
  int workers = !opts_.UDPCPUs.empty() ? static_cast<int>(opts_.UDPCPUs.size())
                : opts_.UDPWorkers > 0 ? opts_.UDPWorkers
                                       : AffinityCPUs();
  std::vector<UniqueFd> socks;
  Result<UniqueFd> lfd = UniqueFd();
  // With port 0 the kernel picks the UDP port and TCP must take the same
  // number, which a TCP socket may already hold: then pick another port.
  for (int attempt = 0;; ++attempt) {
    socks.clear();
    SockAddr bindTo = *usa;
    for (int i = 0; i < workers; ++i) {
      auto fd = bindSocket("udp", bindTo, SOCK_DGRAM);
      if (!fd.ok()) return Error::Wrap("listen udp failed: ", fd.error());
      // With port 0 the first bind picks the port; the other workers join it.
      if (i == 0) setPort(bindTo, getPort(localAddr(fd->get())));
      setTimeout(fd->get(), SO_RCVTIMEO, kUDPStopPoll);
      setTimeout(fd->get(), SO_SNDTIMEO, kUDPWriteTimeout);
      int rcvbuf = 4 << 20;
      ::setsockopt(fd->get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
      setNoFragment(fd->get(), bindTo.ss.ss_family);
      socks.push_back(std::move(*fd));
    }
    if (!anyPort || !tsa.ok()) break;
    SockAddr tcpTo = *tsa;
    if (getPort(tcpTo) == 0) setPort(tcpTo, getPort(bindTo));
    lfd = bindSocket("tcp", tcpTo, SOCK_STREAM);
    if (lfd.ok() || attempt == kAnyPortAttempts - 1 ||
        lfd.error().text().find(sys::ErrnoText(EADDRINUSE)) == std::string::npos) {
      break;
    }
  }
  const uint16_t udpPort = getPort(localAddr(socks.front().get()));
  udp_ = std::make_unique<udpAcceptor>(std::move(socks), handler_, opts_, *counters_);
  log::Info("udp server start", {log::Str("addr", addr_)});

  if (!tsa.ok()) return Error::Wrap("resolve tcp addr failed: ", tsa.error());
  if (!anyPort) {
    if (getPort(*tsa) == 0) setPort(*tsa, udpPort);
    lfd = bindSocket("tcp", *tsa, SOCK_STREAM);
  }
  if (!lfd.ok()) return Error::Wrap("listen tcp failed: ", lfd.error());
  ::fcntl(lfd->get(), F_SETFL, ::fcntl(lfd->get(), F_GETFL) | O_NONBLOCK);
  tcp_ = std::make_unique<tcpAcceptor>(std::move(*lfd), handler_, opts_, *counters_);
  log::Info("tcp server start", {log::Str("addr", addr_)});

  if (!opts_.XDPInterface.empty()) {
    SockAddr bound = *usa;
    setPort(bound, udpPort);
    xdp::Setup setup{
        .Interface = opts_.XDPInterface,
        .Queues = opts_.XDPQueues,
        .Bound = bound.ss,
        .Handler = &handler_,
        .Limiter = &udp_->Limiter(),
        .Counters = counters_,
        .Stats = opts_.XDPStats,
        .Progress = opts_.Progress,
        .FirstProgressSlot = 1 + udp_->Workers(),
    };
    auto l = xdp::Open(setup);
    if (!l.ok()) return Error::Wrap("listen xdp failed: ", l.error());
    xdp_ = std::move(*l);
  }
  return {};
}

void Engine::Accept(std::stop_token stop) {
  std::jthread udp([this, stop] { udp_->Accept(stop); });
  std::jthread xdp;
  if (xdp_) {
    if (opts_.Progress != nullptr) opts_.Progress->xdpWorkers.store(xdp_->Queues());
    xdp = std::jthread([this, stop] { xdp_->Accept(stop); });
  }
  tcp_->Accept(stop);
}

Error Engine::Run(std::stop_token stop) {
  if (Error err = Listen()) return err;
  if (opts_.OnListening) opts_.OnListening();
  Accept(stop);
  return {};
}

int64_t Progress::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

std::string Progress::Stalled(std::chrono::milliseconds maxAge) const {
  const int64_t now = NowMs();
  const int udp = udpWorkers.load(std::memory_order_relaxed);
  const int last = std::min(kSlots - 1, udp + xdpWorkers.load(std::memory_order_relaxed));
  for (int i = 0; i <= last; ++i) {
    const int64_t t = lastPass[i].ms.load(std::memory_order_relaxed);
    if (t != 0 && now - t > maxAge.count()) {
      const std::string loop = i == 0     ? std::string("tcp loop")
                               : i <= udp ? "udp worker " + std::to_string(i - 1)
                                          : "xdp worker " + std::to_string(i - 1 - udp);
      return loop + " has not passed for " + std::to_string((now - t) / 1000) + " s";
    }
  }
  return "";
}

std::string Engine::LocalUDPAddr() const {
  if (!udp_) return "";
  return udp_->LocalAddr();
}

std::string Engine::LocalTCPAddr() const {
  if (!tcp_) return "";
  return tcp_->LocalAddr();
}

std::string udpAcceptor::LocalAddr() const {
  if (socks_.empty()) return "";
  SockAddr sa = localAddr(socks_[0].get());
  return formatAddr(reinterpret_cast<const sockaddr*>(&sa.ss), sa.len);
}

std::string tcpAcceptor::LocalAddr() const {
  SockAddr sa = localAddr(listener_.get());
  return formatAddr(reinterpret_cast<const sockaddr*>(&sa.ss), sa.len);
}

Error Run(std::stop_token stop, std::string_view addr, Handler& handler, Options opts) {
  Engine e{std::string(addr), handler, opts};
  return e.Run(stop);
}

}  // namespace vantor::engine
