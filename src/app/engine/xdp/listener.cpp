// The AF_XDP listener over libxdp's xsk.h (UMEMs, sockets, rings), with the
// program of program.h in front. See xdp.h.
#include <bpf/bpf.h>
#include <net/if.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <xdp/xsk.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <thread>

#include "app/engine/internal.h"
#include "app/engine/ratelimit.h"
#include "app/engine/xdp/program.h"
#include "app/engine/xdp/xdp.h"
#include "library/log/log.h"
#include "library/sys/sys.h"

namespace vantor::engine::xdp {

bool Supported() { return true; }

namespace {

// Frames per queue and their size: a page each, so any frame the interface
// can receive fits, and a reply (at most kMaxUDPReply of DNS) always fits in
// the query's frame. Half of them wait in the fill ring.
constexpr uint32_t kFrames = 4096;
constexpr uint32_t kFrameSize = XSK_UMEM__DEFAULT_FRAME_SIZE;
constexpr uint32_t kRingSize = 2048;
// Frames taken from the RX ring per pass.
constexpr uint32_t kBatch = 64;
// How long a worker waits for a frame before it looks at the stop signal.
constexpr int kStopPollMs = 100;
std::string errnoText(int rc) { return sys::ErrnoText(rc < 0 ? -rc : rc); }

// One queue's UMEM, socket and rings. Its worker is the only user of the
// rings once Accept runs.
struct queueSock {
  int queue = 0;
  void* area = nullptr;
  xsk_umem* umem = nullptr;
  xsk_ring_prod fill{};
  xsk_ring_cons comp{};
  xsk_socket* xsk = nullptr;
  xsk_ring_cons rx{};
  xsk_ring_prod tx{};
  bool zeroCopy = false;

  queueSock() = default;
  queueSock(const queueSock&) = delete;
  queueSock& operator=(const queueSock&) = delete;
  ~queueSock() { close(); }

  void close() {
    if (xsk != nullptr) ::xsk_socket__delete(xsk);
    xsk = nullptr;
    if (umem != nullptr) (void)::xsk_umem__delete(umem);
    umem = nullptr;
    if (area != nullptr) ::munmap(area, static_cast<size_t>(kFrames) * kFrameSize);
    area = nullptr;
  }

  // Makes the UMEM and binds the socket with `bindFlags`; a negative errno
  // when either fails (everything made is released again).
  int open(const std::string& iface, uint16_t bindFlags) {
    const size_t size = static_cast<size_t>(kFrames) * kFrameSize;
    area = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) {
      area = nullptr;
      return -errno;
    }
    xsk_umem_config ucfg{};
    ucfg.fill_size = kRingSize;
    ucfg.comp_size = kRingSize;
    ucfg.frame_size = kFrameSize;
    ucfg.frame_headroom = 0;
    ucfg.flags = 0;
    int rc = ::xsk_umem__create(&umem, area, size, &fill, &comp, &ucfg);
    if (rc != 0) {
      umem = nullptr;
      close();
      return rc;
    }
    xsk_socket_config scfg{};
    scfg.rx_size = kRingSize;
    scfg.tx_size = kRingSize;
    scfg.libxdp_flags = XSK_LIBXDP_FLAGS__INHIBIT_PROG_LOAD;
    scfg.xdp_flags = 0;
    scfg.bind_flags = bindFlags;
    rc = ::xsk_socket__create(&xsk, iface.c_str(), static_cast<uint32_t>(queue), umem, &rx, &tx,
                              &scfg);
    if (rc != 0) {
      xsk = nullptr;
      close();
      return rc;
    }
    return 0;
  }
};

class listener final : public Listener {
 public:
  explicit listener(const Setup& s)
      : setup_(s), stats_(s.Stats != nullptr ? s.Stats : &ownStats_) {}
  ~listener() override { shutdown(); }

  Error open();
  void Accept(std::stop_token stop) override;
  int Queues() const override { return static_cast<int>(socks_.size()); }

 private:
  void shutdown();
  void worker(queueSock& q, std::stop_token stop);

  Setup setup_;
  Stats ownStats_;
  Stats* stats_;  // setup_.Stats or ownStats_
  Targets targets_;
  std::unique_ptr<program> prog_;
  std::vector<std::unique_ptr<queueSock>> socks_;
};

void listener::shutdown() {
  // The program first, so the kernel takes the queries again before the
  // sockets close.
  if (prog_) prog_->Detach();
  socks_.clear();
  prog_.reset();
}

Error listener::open() {
  const std::string& iface = setup_.Interface;
  Result<int> have = InterfaceQueues(iface);
  if (!have.ok()) return have.error();
  Result<int> queues = QueuesToServe(setup_.Queues, *have);
  if (!queues.ok()) return queues.error();
  const int ifindex = static_cast<int>(::if_nametoindex(iface.c_str()));
  if (ifindex == 0) return Error::New("interface " + iface + " does not exist");
  Result<Targets> t = TargetsOf(iface, setup_.Bound);
  if (!t.ok()) return t.error();
  targets_ = std::move(*t);

  LogLibbpf();
  prog_ = std::make_unique<program>();
  if (Error err = prog_->Load(*queues, targets_)) return err;
  if (Error err = prog_->Attach(ifindex, iface)) return err;

  bool allZeroCopy = true;
  const int xsks = prog_->SocketMap();
  for (int i = 0; i < *queues; ++i) {
    auto q = std::make_unique<queueSock>();
    q->queue = i;
    int rc = q->open(iface, XDP_USE_NEED_WAKEUP | XDP_ZEROCOPY);
    q->zeroCopy = rc == 0;
    if (rc != 0) rc = q->open(iface, XDP_USE_NEED_WAKEUP | XDP_COPY);
    if (rc != 0) {
      return Error::New("open xdp socket on " + iface + " queue " + std::to_string(i) + ": " +
                        errnoText(rc));
    }
    allZeroCopy = allZeroCopy && q->zeroCopy;
    const uint32_t key = static_cast<uint32_t>(i);
    const int fd = ::xsk_socket__fd(q->xsk);
    if (int urc = ::bpf_map_update_elem(xsks, &key, &fd, BPF_ANY); urc != 0) {
      return Error::New("put xdp socket of queue " + std::to_string(i) +
                        " in its map: " + errnoText(urc));
    }
    socks_.push_back(std::move(q));
  }
  log::Info("xdp server start", {log::Str("interface", iface), log::Int("queues", *queues),
                                 log::Str("mode", prog_->Native() ? "native" : "generic"),
                                 log::Str("bind", allZeroCopy ? "zerocopy" : "copy")});
  return {};
}

void listener::Accept(std::stop_token stop) {
  std::vector<std::thread> workers;
  workers.reserve(socks_.size());
  stats_->Active.store(static_cast<int>(socks_.size()));
  for (auto& q : socks_) workers.emplace_back([this, &q, stop] { worker(*q, stop); });
  for (auto& w : workers) w.join();
  shutdown();
}

// Single writer: no read-modify-write needed.
void bump(std::atomic<uint64_t>& c, uint64_t n = 1) {
  c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

void listener::worker(queueSock& q, std::stop_token stop) {
  // What a worker needs is made once here and reused for every batch.
  struct slot {
    Query query;
    uint64_t addr = 0;
    size_t len = 0;  // of the reply frame
    UDPReply reply;
  };
  auto slots = std::make_unique<slot[]>(kBatch);
  for (uint32_t i = 0; i < kBatch; ++i) slots[i].reply.out.reserve(kMaxUDPReply);
  // Frames not held by the kernel, as chunk addresses. Every frame is in
  // exactly one place: here, the fill ring, the RX ring, the TX ring or the
  // completion ring.
  std::vector<uint64_t> spare;
  spare.reserve(kFrames);
  for (uint32_t i = 0; i < kFrames; ++i) spare.push_back(static_cast<uint64_t>(i) * kFrameSize);

  Stats::Queue& st = stats_->Queues[q.queue];
  engine::Progress* progress = setup_.Progress;
  const int progressSlot = setup_.FirstProgressSlot + q.queue;
  Counters& counters = *setup_.Counters;
  RateLimiter& limiter = *setup_.Limiter;
  auto* umem = static_cast<uint8_t*>(q.area);
  const int fd = ::xsk_socket__fd(q.xsk);
  const uint64_t chunkMask = ~static_cast<uint64_t>(kFrameSize - 1);

  // Sent frames back from the completion ring, then the fill ring topped up.
  auto recycle = [&] {
    uint32_t idx = 0;
    const uint32_t done = ::xsk_ring_cons__peek(&q.comp, kRingSize, &idx);
    for (uint32_t i = 0; i < done; ++i) {
      spare.push_back(*::xsk_ring_cons__comp_addr(&q.comp, idx + i) & chunkMask);
    }
    if (done > 0) ::xsk_ring_cons__release(&q.comp, done);
    const uint32_t room = ::xsk_prod_nb_free(&q.fill, static_cast<uint32_t>(spare.size()));
    const uint32_t n = std::min<uint32_t>(room, static_cast<uint32_t>(spare.size()));
    if (n == 0 || ::xsk_ring_prod__reserve(&q.fill, n, &idx) != n) return;
    for (uint32_t i = 0; i < n; ++i) {
      *::xsk_ring_prod__fill_addr(&q.fill, idx + i) = spare.back();
      spare.pop_back();
    }
    ::xsk_ring_prod__submit(&q.fill, n);
  };
  auto kick = [&] {
    if (::xsk_ring_prod__needs_wakeup(&q.tx)) {
      ::sendto(fd, nullptr, 0, MSG_DONTWAIT, nullptr, 0);
    }
  };

  // The kernel's drop counts of this socket, copied about once a second.
  auto nextKernelStats = Clock::now();
  auto copyKernelStats = [&] {
    xdp_statistics ks{};
    socklen_t len = sizeof(ks);
    if (::getsockopt(fd, SOL_XDP, XDP_STATISTICS, &ks, &len) != 0) return;
    auto put = [&](SocketDrop d, uint64_t v) {
      st.Kernel[static_cast<size_t>(d)].store(v, std::memory_order_relaxed);
    };
    put(SocketDrop::kRxDropped, ks.rx_dropped);
    put(SocketDrop::kRxInvalid, ks.rx_invalid_descs);
    put(SocketDrop::kTxInvalid, ks.tx_invalid_descs);
    // Older kernels fill only the first three fields.
    if (len >= offsetof(xdp_statistics, rx_fill_ring_empty_descs) + sizeof(uint64_t)) {
      put(SocketDrop::kRxRingFull, ks.rx_ring_full);
      put(SocketDrop::kFillRingEmpty, ks.rx_fill_ring_empty_descs);
    }
  };

  // On the clock reading a batch takes anyway, or after an idle poll.
  auto maybeCopyKernelStats = [&](Clock::time_point now) {
    if (now < nextKernelStats) [[likely]]
      return;
    copyKernelStats();
    nextKernelStats = now + std::chrono::seconds(1);
  };

  while (!stop.stop_requested()) {
    if (progress != nullptr) progress->Pass(progressSlot);
    recycle();
    uint32_t rxIdx = 0;
    const uint32_t n = ::xsk_ring_cons__peek(&q.rx, kBatch, &rxIdx);
    if (n == 0) {
      kick();
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, kStopPollMs);
      maybeCopyKernelStats(Clock::now());
      continue;
    }
    bump(st.Received, n);
    const auto wall = std::chrono::system_clock::now();
    const auto mono = Clock::now();
    maybeCopyKernelStats(mono);
    const RateLimiter::Settings limit = limiter.Current();

    uint32_t replies = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const xdp_desc* d = ::xsk_ring_cons__rx_desc(&q.rx, rxIdx + i);
      slot& s = slots[replies];
      s.addr = d->addr;
      s.reply.ready = false;
      const size_t room = kFrameSize - (d->addr & (kFrameSize - 1));
      const std::span<uint8_t> frame(umem + d->addr, room);
      s.query = Parse(frame.first(std::min<size_t>(d->len, room)), targets_);
      if (s.query.Verdict != Drop::kNone) [[unlikely]] {
        bump(st.Dropped[static_cast<size_t>(s.query.Verdict)]);
        spare.push_back(d->addr & chunkMask);
        continue;
      }
      const Request req = s.query.Payload(frame);
      if (isNoise(req)) [[unlikely]] {
        counters.NoiseDropped.fetch_add(1, std::memory_order_relaxed);
        spare.push_back(d->addr & chunkMask);
        continue;
      }
      const auto* peer = reinterpret_cast<const sockaddr*>(&s.query.Peer);
      bool slip = false;
      if (limit.On() && !rateLimitAdmits(limiter, limit, peer, mono, counters, &slip))
          [[unlikely]] {
        spare.push_back(d->addr & chunkMask);
        continue;
      }
      ResponseWriter w = ResponseWriter::ForUDP(&s.reply, slip, &counters);
      Context ctx = udpContext(w, req, wall, mono, peer, s.query.PeerLen, slip);
      ctx.xdp = true;
      serveCaught(*setup_.Handler, ctx, "xdp accept panic");
      // The query's bytes are read: the reply goes over them.
      s.len = s.reply.ready ? BuildReply(frame, s.query, s.reply.out) : 0;
      if (s.len == 0) {
        spare.push_back(d->addr & chunkMask);
        continue;
      }
      ++replies;  // the slot is kept for the send below
    }
    ::xsk_ring_cons__release(&q.rx, n);
    if (replies == 0) continue;

    uint32_t txIdx = 0;
    if (::xsk_ring_prod__reserve(&q.tx, replies, &txIdx) != replies) {
      // The ring is full of frames not sent yet: push them, take back what
      // went out, and try once more.
      kick();
      recycle();
      if (::xsk_ring_prod__reserve(&q.tx, replies, &txIdx) != replies) {
        bump(st.Dropped[static_cast<size_t>(Drop::kTXFull)], replies);
        for (uint32_t i = 0; i < replies; ++i) spare.push_back(slots[i].addr & chunkMask);
        continue;
      }
    }
    for (uint32_t i = 0; i < replies; ++i) {
      xdp_desc* d = ::xsk_ring_prod__tx_desc(&q.tx, txIdx + i);
      d->addr = slots[i].addr;
      d->len = static_cast<uint32_t>(slots[i].len);
      d->options = 0;
    }
    ::xsk_ring_prod__submit(&q.tx, replies);
    bump(st.Sent, replies);
    kick();
  }
}

}  // namespace

Result<std::unique_ptr<Listener>> Open(const Setup& s) {
  auto l = std::make_unique<listener>(s);
  if (Error err = l->open()) return err;
  return std::unique_ptr<Listener>(std::move(l));
}

}  // namespace vantor::engine::xdp
