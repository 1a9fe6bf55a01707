// The AF_XDP listener over libbpf (the program, its maps, attach and detach)
// and libxdp's xsk.h (UMEMs, sockets, rings). See xdp.h.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <xdp/xsk.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <exception>
#include <thread>

#include "app/engine/internal.h"
#include "app/engine/ratelimit.h"
#include "app/engine/xdp/xdp.h"
#include "library/log/log.h"
#include "library/sys/sys.h"

extern "C" {
extern const unsigned char vantor_xdp_object[];
extern const size_t vantor_xdp_object_size;
}

namespace vantor::engine::xdp {

bool Supported() { return true; }

namespace {

// The program's name, which tells ours from another's on an interface.
constexpr std::string_view kProgName = "vantor_xdp";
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
// One key of the program's address map (struct dns_addr there).
struct addrKey {
  uint8_t family;
  uint8_t pad[3];
  uint8_t addr[16];
};
static_assert(sizeof(addrKey) == 20);

std::string errnoText(int rc) { return sys::ErrnoText(rc < 0 ? -rc : rc); }

// libbpf's own lines (a verifier's refusal, a kernel's reason) go to the log.
int libbpfPrint(enum libbpf_print_level level, const char* format, va_list args) {
  if (level == LIBBPF_DEBUG) return 0;
  char line[512];
  const int n = std::vsnprintf(line, sizeof(line), format, args);
  std::string_view text(line,
                        n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof(line) - 1));
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  log::Limited(level == LIBBPF_WARN ? log::Level::Warn : log::Level::Info, "libbpf",
               {log::Str("msg", text)});
  return 0;
}

// The node's addresses on `iface` as the program and Parse want them: the
// bound host when there is one, otherwise every address of the interface.
Result<Targets> targetsOf(const std::string& iface, const sockaddr_storage& bound) {
  Targets t;
  auto add = [&t](const sockaddr* sa) {
    if (sa->sa_family == AF_INET) {
      std::array<uint8_t, 4> a;
      std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
      t.V4.push_back(a);
    } else if (sa->sa_family == AF_INET6) {
      std::array<uint8_t, 16> a;
      std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
      t.V6.push_back(a);
    }
  };
  const auto* sa = reinterpret_cast<const sockaddr*>(&bound);
  if (sa->sa_family == AF_INET) {
    t.Port = ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
    if (reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr != htonl(INADDR_ANY)) {
      add(sa);
      return t;
    }
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    t.Port = ntohs(in6->sin6_port);
    if (!IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr)) {
      add(sa);
      return t;
    }
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return Error::New("read the addresses of " + iface + ": " + sys::ErrnoText(errno));
  }
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr != nullptr && iface == i->ifa_name) add(i->ifa_addr);
  }
  ::freeifaddrs(list);
  if (t.V4.empty() && t.V6.empty()) {
    return Error::New("interface " + iface + " has no IPv4 or IPv6 address to serve");
  }
  return t;
}

// The name and id of the program attached to `ifindex` in any mode, with the
// flags that detach it; id 0 when there is none.
struct attachedProg {
  uint32_t id = 0;
  uint32_t modeFlags = 0;
  std::string name;
};

std::vector<attachedProg> attachedTo(int ifindex) {
  bpf_xdp_query_opts q{};  // LIBBPF_OPTS, which C++ has no form for
  q.sz = sizeof(q);
  std::vector<attachedProg> out;
  if (::bpf_xdp_query(ifindex, 0, &q) != 0) return out;
  const std::pair<uint32_t, uint32_t> modes[] = {{q.drv_prog_id, XDP_FLAGS_DRV_MODE},
                                                 {q.skb_prog_id, XDP_FLAGS_SKB_MODE},
                                                 {q.hw_prog_id, XDP_FLAGS_HW_MODE}};
  for (auto [id, flags] : modes) {
    if (id == 0) continue;
    attachedProg p{id, flags, "?"};
    const int fd = ::bpf_prog_get_fd_by_id(id);
    if (fd >= 0) {
      bpf_prog_info info{};
      uint32_t len = sizeof(info);
      if (::bpf_obj_get_info_by_fd(fd, &info, &len) == 0) p.name = info.name;
      ::close(fd);
    }
    out.push_back(std::move(p));
  }
  return out;
}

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
  Error load(int queues);
  Error attach();
  void detach();
  void shutdown();
  void worker(queueSock& q, std::stop_token stop);

  Setup setup_;
  Stats ownStats_;
  Stats* stats_;  // setup_.Stats or ownStats_
  Targets targets_;
  int ifindex_ = 0;
  bpf_object* obj_ = nullptr;
  int progFd_ = -1;
  uint32_t modeFlags_ = 0;  // XDP_FLAGS_DRV_MODE or XDP_FLAGS_SKB_MODE once attached
  bool attached_ = false;
  std::vector<std::unique_ptr<queueSock>> socks_;
};

Error listener::load(int queues) {
  bpf_object_open_opts opts{};
  opts.sz = sizeof(opts);
  opts.object_name = "vantor_xdp";
  obj_ = ::bpf_object__open_mem(vantor_xdp_object, vantor_xdp_object_size, &opts);
  if (obj_ == nullptr) return Error::New("open xdp program: " + errnoText(errno));
  bpf_map* xsks = ::bpf_object__find_map_by_name(obj_, "xsks");
  bpf_map* addrs = ::bpf_object__find_map_by_name(obj_, "dns_addrs");
  bpf_map* rodata = nullptr;
  bpf_map* m = nullptr;
  bpf_object__for_each_map(m, obj_) {
    if (::bpf_map__is_internal(m) && std::string_view(::bpf_map__name(m)).ends_with(".rodata")) {
      rodata = m;
    }
  }
  if (xsks == nullptr || addrs == nullptr || rodata == nullptr) {
    return Error::New("open xdp program: its maps are missing");
  }
  if (int rc = ::bpf_map__set_max_entries(xsks, static_cast<uint32_t>(queues)); rc != 0) {
    return Error::New("size the xdp socket map: " + errnoText(rc));
  }
  const uint16_t port = htons(targets_.Port);
  if (int rc = ::bpf_map__set_initial_value(rodata, &port, sizeof(port)); rc != 0) {
    return Error::New("set the xdp program's port: " + errnoText(rc));
  }
  if (int rc = ::bpf_object__load(obj_); rc != 0) {
    return Error::New("load xdp program: " + errnoText(rc));
  }
  bpf_program* prog = ::bpf_object__find_program_by_name(obj_, std::string(kProgName).c_str());
  if (prog == nullptr) return Error::New("load xdp program: no program " + std::string(kProgName));
  progFd_ = ::bpf_program__fd(prog);
  const uint8_t one = 1;
  auto put = [&](uint8_t family, const uint8_t* a, size_t len) -> Error {
    addrKey k{};
    k.family = family;
    std::memcpy(k.addr, a, len);
    if (int rc = ::bpf_map_update_elem(::bpf_map__fd(addrs), &k, &one, BPF_ANY); rc != 0) {
      return Error::New("fill the xdp address map: " + errnoText(rc));
    }
    return {};
  };
  for (const auto& a : targets_.V4) {
    if (Error err = put(4, a.data(), a.size())) return err;
  }
  for (const auto& a : targets_.V6) {
    if (Error err = put(6, a.data(), a.size())) return err;
  }
  return {};
}

Error listener::attach() {
  const std::string& iface = setup_.Interface;
  for (const attachedProg& p : attachedTo(ifindex_)) {
    if (p.name != kProgName) {
      return Error::New("interface " + iface + " has another XDP program attached: " + p.name +
                        " (id " + std::to_string(p.id) + ")");
    }
    // Left by a node that did not stop: its sockets are gone with it.
    log::Warn("xdp program of an earlier node replaced",
              {log::Str("interface", iface), log::Uint("id", p.id)});
    if (int rc = ::bpf_xdp_detach(ifindex_, p.modeFlags, nullptr); rc != 0) {
      return Error::New("detach the earlier xdp program from " + iface + ": " + errnoText(rc));
    }
  }
  // Another program attached since the look above is never replaced.
  int rc = ::bpf_xdp_attach(ifindex_, progFd_, XDP_FLAGS_UPDATE_IF_NOEXIST | XDP_FLAGS_DRV_MODE,
                            nullptr);
  if (rc == 0) {
    modeFlags_ = XDP_FLAGS_DRV_MODE;
  } else {
    log::Warn(
        "xdp native mode failed, generic mode used: every frame is copied into a socket "
        "buffer first",
        {log::Str("interface", iface), log::Str("error", "attach native: " + errnoText(rc))});
    rc = ::bpf_xdp_attach(ifindex_, progFd_, XDP_FLAGS_UPDATE_IF_NOEXIST | XDP_FLAGS_SKB_MODE,
                          nullptr);
    if (rc != 0) {
      return Error::New("attach xdp program to " + iface + ": " + errnoText(rc));
    }
    modeFlags_ = XDP_FLAGS_SKB_MODE;
  }
  attached_ = true;
  return {};
}

void listener::detach() {
  if (!attached_) return;
  attached_ = false;
  // Only while it is still ours: the kernel compares the program attached
  // with old_prog_fd.
  bpf_xdp_attach_opts opts{};
  opts.sz = sizeof(opts);
  opts.old_prog_fd = progFd_;
  if (int rc = ::bpf_xdp_detach(ifindex_, modeFlags_, &opts); rc != 0) {
    log::Warn("xdp program not detached",
              {log::Str("interface", setup_.Interface), log::Str("error", errnoText(rc))});
    return;
  }
  log::Info("xdp program detached", {log::Str("interface", setup_.Interface)});
}

void listener::shutdown() {
  // The program first, so the kernel takes the queries again before the
  // sockets close.
  detach();
  socks_.clear();
  if (obj_ != nullptr) ::bpf_object__close(obj_);
  obj_ = nullptr;
}

Error listener::open() {
  const std::string& iface = setup_.Interface;
  Result<int> have = InterfaceQueues(iface);
  if (!have.ok()) return have.error();
  Result<int> queues = QueuesToServe(setup_.Queues, *have);
  if (!queues.ok()) return queues.error();
  ifindex_ = static_cast<int>(::if_nametoindex(iface.c_str()));
  if (ifindex_ == 0) return Error::New("interface " + iface + " does not exist");
  Result<Targets> t = targetsOf(iface, setup_.Bound);
  if (!t.ok()) return t.error();
  targets_ = std::move(*t);

  ::libbpf_set_print(libbpfPrint);
  if (Error err = load(*queues)) return err;
  if (Error err = attach()) return err;

  bool allZeroCopy = true;
  const int xsks = ::bpf_map__fd(::bpf_object__find_map_by_name(obj_, "xsks"));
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
  log::Info("xdp server start",
            {log::Str("interface", iface), log::Int("queues", *queues),
             log::Str("mode", modeFlags_ == XDP_FLAGS_DRV_MODE ? "native" : "generic"),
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

  while (!stop.stop_requested()) {
    if (progress != nullptr) progress->Pass(progressSlot);
    recycle();
    uint32_t rxIdx = 0;
    const uint32_t n = ::xsk_ring_cons__peek(&q.rx, kBatch, &rxIdx);
    if (n == 0) {
      kick();
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, kStopPollMs);
      continue;
    }
    bump(st.Received, n);
    const auto wall = std::chrono::system_clock::now();
    const auto mono = Clock::now();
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
