// UDP workers: one thread per socket, each receiving a batch of datagrams,
// dropping noise, applying the response rate limit, serving the rest inline
// and sending the batch's replies together.
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <memory>
#include <thread>

#include "app/engine/internal.h"
#include "app/engine/ratelimit.h"
#include "library/log/log.h"
#include "library/sys/sys.h"

namespace vantor::engine {

namespace {

// Datagrams taken per recvmmsg call. The call returns as soon as one datagram
// is there (MSG_WAITFORONE), so a batch is only as large as what was queued.
constexpr int kBatch = 64;

struct Slot {
  std::array<uint8_t, kUDPBufSize> in;
  sockaddr_storage peer;
  UDPReply reply;
};

// Pins the calling thread to `cpu`. Replies then leave from the CPU the
// operator chose, next to its client or NIC queue; a CPU the process may not
// use (outside its cpuset) leaves the worker where it was.
void pinToCPU(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  const int rc = ::pthread_setaffinity_np(::pthread_self(), sizeof(set), &set);
  if (rc != 0) {
    log::Error(
        "pin udp worker failed",
        {log::Int("cpu", cpu), log::Str("error", "set thread affinity: " + sys::ErrnoText(rc))});
  }
}

}  // namespace

udpAcceptor::udpAcceptor(std::vector<UniqueFd> socks, Handler& handler, const Options& opts,
                         Counters& counters)
    : socks_(std::move(socks)),
      cpus_(opts.UDPCPUs),
      progress_(opts.Progress),
      handler_(handler),
      counters_(counters),
      limiter_(opts.Limiter) {
  if (limiter_ == nullptr) {
    ownLimiter_ =
        std::make_unique<RateLimiter>(opts.RateLimitResponsesPerSecond, opts.RateLimitSlip);
    limiter_ = ownLimiter_.get();
  }
}

udpAcceptor::~udpAcceptor() = default;

void udpAcceptor::Accept(std::stop_token stop) {
  std::vector<std::thread> workers;
  workers.reserve(socks_.size());
  int index = 0;
  for (auto& s : socks_) {
    workers.emplace_back([this, fd = s.get(), stop, index] { worker(fd, stop, index); });
    ++index;
  }
  if (progress_ != nullptr) progress_->udpWorkers.store(index);
  for (auto& w : workers) w.join();
}

void udpAcceptor::worker(int fd, std::stop_token stop, int index) {
  if (static_cast<size_t>(index) < cpus_.size()) pinToCPU(cpus_[static_cast<size_t>(index)]);
  // Everything a worker needs is made once here and reused for every batch.
  auto slots = std::make_unique<Slot[]>(kBatch);
  auto rx = std::make_unique<mmsghdr[]>(kBatch);
  auto tx = std::make_unique<mmsghdr[]>(kBatch);
  auto rxv = std::make_unique<iovec[]>(kBatch);
  auto txv = std::make_unique<iovec[]>(kBatch);
  for (int i = 0; i < kBatch; ++i) {
    rxv[i] = iovec{slots[i].in.data(), kUDPBufSize};
    rx[i] = mmsghdr{};
    rx[i].msg_hdr.msg_iov = &rxv[i];
    rx[i].msg_hdr.msg_iovlen = 1;
    rx[i].msg_hdr.msg_name = &slots[i].peer;
    slots[i].reply.out.reserve(kMaxUDPReply);
  }

  engine::Progress* progress = progress_;
  while (!stop.stop_requested()) {
    // Once per batch, or per receive timeout when idle.
    if (progress != nullptr) progress->Pass(1 + index);
    for (int i = 0; i < kBatch; ++i) {
      rx[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      rx[i].msg_hdr.msg_flags = 0;
    }
    int n = ::recvmmsg(fd, rx.get(), kBatch, MSG_WAITFORONE, nullptr);
    if (n < 0) {
      int e = errno;
      // A timeout only gives the loop a chance to see the stop signal.
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) continue;
      log::Limited(log::Level::Error, "读取udp包失败",
                   {log::Str("error", "read udp: " + sys::ErrnoText(e))});
      continue;
    }
    const auto wall = std::chrono::system_clock::now();
    const auto mono = Clock::now();
    // Once per batch, so a reload's new rate costs the datagrams nothing.
    const RateLimiter::Settings limit = limiter_->Current();

    for (int i = 0; i < n; ++i) {
      Slot& s = slots[i];
      s.reply.ready = false;
      // recvmmsg cut a longer datagram to the buffer and flagged it.
      const Request req(s.in.data(), std::min<size_t>(rx[i].msg_len, kUDPBufSize));
      if (isNoise(req)) [[unlikely]] {
        counters_.NoiseDropped.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      const auto* peer = reinterpret_cast<const sockaddr*>(&s.peer);
      bool slip = false;
      if (limit.On()) [[unlikely]] {
        if (!rateLimitAdmits(*limiter_, limit, peer, mono, counters_, &slip)) continue;
      }
      ResponseWriter w = ResponseWriter::ForUDP(&s.reply, slip, &counters_);
      Context ctx = udpContext(w, req, wall, mono, peer, rx[i].msg_hdr.msg_namelen, slip);
      if ((rx[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) [[unlikely]] {
        ctx.Oversize = true;
        counters_.Oversize.fetch_add(1, std::memory_order_relaxed);
      }
      serveCaught(handler_, ctx, "udp accept panic");
    }

    int m = 0;
    for (int i = 0; i < n; ++i) {
      Slot& s = slots[i];
      if (!s.reply.ready) continue;
      txv[m] = iovec{s.reply.out.data(), s.reply.out.size()};
      tx[m] = mmsghdr{};
      tx[m].msg_hdr.msg_name = &s.peer;
      tx[m].msg_hdr.msg_namelen = rx[i].msg_hdr.msg_namelen;
      tx[m].msg_hdr.msg_iov = &txv[m];
      tx[m].msg_hdr.msg_iovlen = 1;
      ++m;
    }
    // sendmmsg stops at the first datagram it cannot send: that one is logged
    // and skipped, the rest are sent.
    int off = 0;
    while (off < m) {
      int k = ::sendmmsg(fd, tx.get() + off, static_cast<unsigned>(m - off), 0);
      if (k < 0) {
        int e = errno;
        if (e == EINTR) continue;
        const auto& h = tx[off].msg_hdr;
        log::Limited(log::Level::Error, "dns write failed",
                     {log::Str("error", "write udp " +
                                            formatAddr(static_cast<const sockaddr*>(h.msg_name),
                                                       h.msg_namelen) +
                                            ": " + sys::ErrnoText(e))});
        ++off;
        continue;
      }
      off += k;
    }
  }
}

}  // namespace vantor::engine
