// The node's XDP program on one interface (xdp_dns.bpf.c, embedded in the
// binary): loaded for a number of queues and the node's port and addresses,
// attached native first and generic otherwise, detached while still ours.
// Part of the XDP listener; not an interface of the engine.
//
// Thread-safety: one thread at a time.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "app/engine/xdp/frame.h"
#include "library/error/error.h"

struct bpf_object;

namespace vantor::engine::xdp {

// The node's addresses on `iface` as the program and Parse want them, and
// its port: the bound host when it names one, otherwise every address the
// interface has (error when it has none).
Result<Targets> TargetsOf(const std::string& iface, const sockaddr_storage& bound);

// Sends libbpf's own lines (a verifier's refusal, a kernel's reason) to the
// log, at warn and info.
void LogLibbpf();

class program {
 public:
  program() = default;
  // Detaches (if still attached) and unloads.
  ~program();
  program(const program&) = delete;
  program& operator=(const program&) = delete;

  // Opens and loads the program with a socket map of `queues` entries and
  // `t`'s port and addresses set.
  Error Load(int queues, const Targets& t);
  // Attaches it to `ifindex` (named `iface` in texts and logs). A program of
  // ours already there (left by a node that did not stop) is detached first,
  // with a warn line; any other makes it fail, naming it. Native mode first,
  // generic mode (a warn line with the reason) when the driver refuses.
  Error Attach(int ifindex, const std::string& iface);
  // Detaches the program, only if it is still the one attached.
  void Detach();

  int SocketMap() const { return xsksFd_; }  // the XSKMAP, by queue; after Load
  bool Native() const { return native_; }    // attached in the driver's mode

 private:
  bpf_object* obj_ = nullptr;
  int progFd_ = -1;
  int xsksFd_ = -1;
  int ifindex_ = 0;
  std::string iface_;
  uint32_t modeFlags_ = 0;  // XDP_FLAGS_DRV_MODE or XDP_FLAGS_SKB_MODE once attached
  bool native_ = false;
  bool attached_ = false;
};

}  // namespace vantor::engine::xdp
