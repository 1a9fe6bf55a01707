// The node's XDP program over libbpf: the embedded object opened and loaded
// with its settings, attached in native or generic mode, detached.
#include "app/engine/xdp/program.h"

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <ifaddrs.h>
#include <linux/if_link.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "library/log/log.h"
#include "library/sys/sys.h"

extern "C" {
extern const unsigned char vantor_xdp_object[];
extern const size_t vantor_xdp_object_size;
}

namespace vantor::engine::xdp {

namespace {

// The program's name, which tells ours from another's on an interface.
constexpr std::string_view kProgName = "vantor_xdp";
// libbpf calls return negative codes while errno is positive, so both signs are taken: -22 and 22
// give the same text.
std::string errnoText(int rc) { return sys::ErrnoText(rc < 0 ? -rc : rc); }

// One key of the program's address map (struct dns_addr there).
struct addrKey {
  // Holds 4 or 6, as Load writes it, not AF_INET or AF_INET6. An IPv4 address fills the first four
  // bytes of addr and the rest stay zero.
  uint8_t family;
  uint8_t pad[3];
  uint8_t addr[16];
};
// 1 + 3 + 16 bytes: the explicit pad leaves the compiler none to insert, so the layout stays the
// one the map is keyed by.
static_assert(sizeof(addrKey) == 20);

// libbpf's own lines (a verifier's refusal, a kernel's reason) go to the log.
int libbpfPrint(enum libbpf_print_level level, const char* format, va_list args) {
  if (level == LIBBPF_DEBUG) return 0;
  char line[512];
  // vsnprintf returns the length the whole text would need, not what it wrote. A 600-character
  // message returns 600 and is cut to the 511 characters held in line; a negative result gives an
  // empty text.
  const int n = std::vsnprintf(line, sizeof(line), format, args);
  std::string_view text(line,
                        n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof(line) - 1));
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  log::Limited(level == LIBBPF_WARN ? log::Level::Warn : log::Level::Info, "libbpf",
               {log::Str("msg", text)});
  return 0;
}

// The name and id of the program attached to `ifindex` in any mode, with the
// flags that detach it; id 0 when there is none.
struct attachedProg {
  uint32_t id = 0;
  uint32_t modeFlags = 0;
  std::string name;
};

// A failed query gives an empty list, just like an interface with no program. Attach does not
// depend on the list alone: its flags make the kernel refuse to replace a program.
std::vector<attachedProg> attachedTo(int ifindex) {
  bpf_xdp_query_opts q{};  // LIBBPF_OPTS, which C++ has no form for
  // libbpf reads sz to learn which fields the caller's struct has, so it must be set before the
  // call.
  q.sz = sizeof(q);
  std::vector<attachedProg> out;
  if (::bpf_xdp_query(ifindex, 0, &q) != 0) return out;
  const std::pair<uint32_t, uint32_t> modes[] = {{q.drv_prog_id, XDP_FLAGS_DRV_MODE},
                                                 {q.skb_prog_id, XDP_FLAGS_SKB_MODE},
                                                 {q.hw_prog_id, XDP_FLAGS_HW_MODE}};
  for (auto [id, flags] : modes) {
    if (id == 0) continue;
    // The name stays "?" when the program cannot be opened or its info read. That never equals
    // kProgName, so Attach takes it for another's program and leaves it attached.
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

}  // namespace

Result<Targets> TargetsOf(const std::string& iface, const sockaddr_storage& bound) {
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
  // Any family other than AF_INET is read as IPv6 below, so `bound` must hold one of the two.
  if (sa->sa_family == AF_INET) {
    t.Port = ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
    // A specific host is the whole answer, and the interface's addresses are not read. Either
    // wildcard falls through to the list below, where both families are collected.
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
    // getifaddrs has one entry per address, and ifa_addr can be null for an interface without one.
    // Other families, such as link-layer entries, are passed over by add.
    if (i->ifa_addr != nullptr && iface == i->ifa_name) add(i->ifa_addr);
  }
  ::freeifaddrs(list);
  if (t.V4.empty() && t.V6.empty()) {
    return Error::New("interface " + iface + " has no IPv4 or IPv6 address to serve");
  }
  return t;
}

void LogLibbpf() { ::libbpf_set_print(libbpfPrint); }

program::~program() {
  // Must come before the close: Detach hands progFd_ to the kernel for comparison, and closing the
  // object closes that descriptor.
  Detach();
  if (obj_ != nullptr) ::bpf_object__close(obj_);
}

// Map size and port must be set between open and load, because loading creates the maps and
// freezes the read-only data. The addresses go in afterwards, since they need the map's
// descriptor. An early return leaves obj_ for the destructor to close.
Error program::Load(int queues, const Targets& targets) {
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
    // libbpf puts a shortened object name before ".rodata", so only the ending is compared.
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
  // Kept in network order, as a packet header carries it: port 53 is stored as the bytes 0x00
  // 0x35.
  const uint16_t port = htons(targets.Port);
  // The size must equal the map's whole value, so this call fails if the program's read-only data
  // is anything but these two bytes.
  if (int rc = ::bpf_map__set_initial_value(rodata, &port, sizeof(port)); rc != 0) {
    return Error::New("set the xdp program's port: " + errnoText(rc));
  }
  if (int rc = ::bpf_object__load(obj_); rc != 0) {
    return Error::New("load xdp program: " + errnoText(rc));
  }
  bpf_program* prog = ::bpf_object__find_program_by_name(obj_, std::string(kProgName).c_str());
  if (prog == nullptr) return Error::New("load xdp program: no program " + std::string(kProgName));
  // Both descriptors belong to obj_ and close with it; nobody else may close them.
  progFd_ = ::bpf_program__fd(prog);
  xsksFd_ = ::bpf_map__fd(xsks);
  const uint8_t one = 1;
  auto put = [&](uint8_t family, const uint8_t* a, size_t len) -> Error {
    // Zeroed first, because the padding and the unused address bytes are part of the key.
    addrKey k{};
    k.family = family;
    std::memcpy(k.addr, a, len);
    // BPF_ANY inserts or overwrites, so an address listed twice still makes one entry.
    if (int rc = ::bpf_map_update_elem(::bpf_map__fd(addrs), &k, &one, BPF_ANY); rc != 0) {
      return Error::New("fill the xdp address map: " + errnoText(rc));
    }
    return {};
  };
  for (const auto& a : targets.V4) {
    if (Error err = put(4, a.data(), a.size())) return err;
  }
  for (const auto& a : targets.V6) {
    if (Error err = put(6, a.data(), a.size())) return err;
  }
  return {};
}

// Needs a successful Load first, for progFd_.
Error program::Attach(int ifindex, const std::string& iface) {
  ifindex_ = ifindex;
  iface_ = iface;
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
    native_ = true;
  } else {
    // Every native failure leads here, whatever its cause. The generic attempt carries the same
    // no-replace flag, so a program attached meanwhile still stands.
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
  // Set only after an attach succeeded, so after an error Detach and the destructor leave the
  // interface alone.
  attached_ = true;
  return {};
}

void program::Detach() {
  if (!attached_) return;
  // Cleared before the attempt, so a failed detach is logged once and not tried again by the
  // destructor.
  attached_ = false;
  // Only while it is still ours: the kernel compares the program attached
  // with old_prog_fd.
  bpf_xdp_attach_opts opts{};
  opts.sz = sizeof(opts);
  opts.old_prog_fd = progFd_;
  if (int rc = ::bpf_xdp_detach(ifindex_, modeFlags_, &opts); rc != 0) {
    log::Warn("xdp program not detached",
              {log::Str("interface", iface_), log::Str("error", errnoText(rc))});
    return;
  }
  log::Info("xdp program detached", {log::Str("interface", iface_)});
}

}  // namespace vantor::engine::xdp
