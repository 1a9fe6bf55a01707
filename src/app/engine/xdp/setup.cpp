// The parts of the XDP listener every build has: the capability check, the
// interface's queue count and the queue choice.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "app/engine/xdp/xdp.h"

namespace vantor::engine::xdp {

const std::string_view kNoSupport = "this build has no XDP support";

std::vector<std::string> MissingCapabilities(uint64_t effective) {
  const auto has = [effective](int cap) { return ((effective >> cap) & 1) != 0; };
  std::vector<std::string> missing;
  // Attaching the program and binding the sockets to the interface.
  if (!has(CAP_NET_ADMIN)) missing.emplace_back("CAP_NET_ADMIN");
  // Loading the program and making its maps.
  if (!has(CAP_BPF) && !has(CAP_SYS_ADMIN)) missing.emplace_back("CAP_BPF (or CAP_SYS_ADMIN)");
  // An AF_XDP socket is a raw socket.
  if (!has(CAP_NET_RAW)) missing.emplace_back("CAP_NET_RAW");
  // The UMEM is pinned memory, more than RLIMIT_MEMLOCK allows.
  if (!has(CAP_IPC_LOCK)) missing.emplace_back("CAP_IPC_LOCK");
  return missing;
}

uint64_t EffectiveCapabilities() {
  __user_cap_header_struct hdr{};
  hdr.version = _LINUX_CAPABILITY_VERSION_3;
  hdr.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &hdr, data) != 0) return 0;
  return static_cast<uint64_t>(data[1].effective) << 32 | data[0].effective;
}

Result<int> InterfaceQueues(std::string_view name) {
  namespace fs = std::filesystem;
  const std::string iface(name);
  if (iface.empty() || iface.find('/') != std::string::npos || iface == "." || iface == "..") {
    return Error::New("interface " + iface + " does not exist");
  }
  const fs::path queues = fs::path("/sys/class/net") / iface / "queues";
  std::error_code ec;
  if (!fs::exists(fs::path("/sys/class/net") / iface, ec)) {
    return Error::New("interface " + iface + " does not exist");
  }
  int n = 0;
  for (fs::directory_iterator it(queues, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("rx-")) ++n;
  }
  // A device without a queues folder still receives on one queue.
  return n > 0 ? n : 1;
}

Result<int> QueuesToServe(int64_t want, int have) {
  if (want < 0) {
    return Error::New("'App.XDPQueues' must not be negative, got " + std::to_string(want));
  }
  if (want > have) {
    return Error::New("'App.XDPQueues' is " + std::to_string(want) + ", the interface has " +
                      std::to_string(have) + " receive queues");
  }
  const int n = want == 0 ? have : static_cast<int>(want);
  if (n > Stats::kQueues) {
    return Error::New("'App.XDPQueues' is " + std::to_string(n) + ", at most " +
                      std::to_string(Stats::kQueues) + " queues are served");
  }
  return n;
}

Error CheckCapabilities() {
  const std::vector<std::string> missing = MissingCapabilities(EffectiveCapabilities());
  if (missing.empty()) return {};
  std::string list;
  for (const std::string& m : missing) list += (list.empty() ? "" : ", ") + m;
  return Error::New("missing capabilities: " + list);
}

Error CheckStart(const std::string& iface, int64_t queues) {
  if (!Supported()) return Error::New(std::string(kNoSupport));
  if (Error err = CheckCapabilities()) return err;
  Result<int> have = InterfaceQueues(iface);
  if (!have.ok()) return have.error();
  Result<int> n = QueuesToServe(queues, *have);
  return n.ok() ? Error() : n.error();
}

std::string_view SocketDropName(SocketDrop d) {
  // In the order of SocketDrop.
  static constexpr std::string_view kNames[kSocketDropReasons] = {
      "rx_dropped", "rx_ring_full", "fill_ring_empty", "rx_invalid", "tx_invalid"};
  const auto i = static_cast<size_t>(d);
  return i < kSocketDropReasons ? kNames[i] : "other";
}

}  // namespace vantor::engine::xdp
