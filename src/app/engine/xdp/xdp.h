// The AF_XDP listener: UDP queries taken from the interface's receive queues
// before the kernel's network stack, answered from the same frames.
//
// Open loads the node's XDP program (xdp_dns.bpf.c, embedded in the binary)
// and attaches it to the interface, native mode first and generic mode when
// the driver has none. A program of ours left attached by a node that did
// not stop (recognised by its name) is replaced; any other program makes Open
// fail. Then one AF_XDP socket per queue, each with its own UMEM, zero-copy
// when the driver allows it, copying otherwise; each socket goes into the
// program's map for its queue. Everything the program does not redirect (TCP,
// ICMP, ARP, ND, other ports and addresses, queues without a socket) goes on
// to the kernel as before.
//
// Accept runs one worker thread per queue: frames are checked (frame.h),
// served through the same `Handler` as the kernel's UDP sockets, with the
// same rate limiter, and answered in place. When Accept returns, or the
// listener is destroyed, the program is detached, if it is still ours.
//
// Thread-safety: Open, Accept and the destructor from one thread; the
// workers share only the handler, the limiter and the counters.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/xdp/frame.h"
#include "library/error/error.h"

namespace vantor::engine {
class Handler;
class RateLimiter;
struct Counters;
struct Progress;
}  // namespace vantor::engine

namespace vantor::engine::xdp {

// Whether this build carries the XDP listener (libbpf, libxdp and clang for
// the BPF target were found). Without it Open fails with kNoSupport's text.
bool Supported();
extern const std::string_view kNoSupport;  // "this build has no XDP support"

// The capabilities the listener needs (CAP_NET_ADMIN, CAP_BPF or
// CAP_SYS_ADMIN, CAP_NET_RAW, CAP_IPC_LOCK) missing from `effective` (a
// capability bit set, bit n = capability n), by name in that order.
std::vector<std::string> MissingCapabilities(uint64_t effective);
// The calling thread's effective capabilities (capget); 0 when unreadable.
uint64_t EffectiveCapabilities();
// Error "missing capabilities: CAP_NET_ADMIN, ..." naming each one the
// calling thread lacks, or none.
Error CheckCapabilities();

// The receive queues of interface `name`. Error "interface <name> does not
// exist" when there is none.
Result<int> InterfaceQueues(std::string_view name);
// The queues to serve: `want` (App.XDPQueues) of them, or every one when 0.
// Errors name App.XDPQueues when `want` is negative or more than `have`.
Result<int> QueuesToServe(int64_t want, int have);

// What a node with App.XDPInterface set checks before anything else: the
// build's support (kNoSupport), the process's capabilities ("missing
// capabilities: CAP_NET_ADMIN, ..."), the interface and App.XDPQueues.
Error CheckStart(const std::string& iface, int64_t queues);

// Why the kernel dropped a frame of a queue's socket (its XDP_STATISTICS).
enum class SocketDrop : uint8_t {
  kRxDropped,      // no room for it (the socket's own count of drops)
  kRxRingFull,     // the RX ring was full: the worker fell behind
  kFillRingEmpty,  // no free frame in the fill ring
  kRxInvalid,      // a bad RX descriptor
  kTxInvalid,      // a bad TX descriptor
};
inline constexpr size_t kSocketDropReasons = 5;
std::string_view SocketDropName(SocketDrop d);

// What each queue's worker counted. Each queue has one writer (its worker,
// relaxed load and store); read them from any thread.
struct Stats {
  static constexpr int kQueues = 256;
  struct alignas(64) Queue {
    std::atomic<uint64_t> Received{0};                 // frames taken from the RX ring
    std::atomic<uint64_t> Sent{0};                     // replies put on the TX ring
    std::atomic<uint64_t> Dropped[kDropReasons] = {};  // by Drop
    // The kernel's counts for the queue's socket (XDP_STATISTICS), copied by
    // the worker about once a second: frames the kernel dropped before the
    // worker saw them, by SocketDrop.
    std::atomic<uint64_t> Kernel[kSocketDropReasons] = {};
  };
  Queue Queues[kQueues];
  std::atomic<int> Active{0};  // queues 0..Active-1 are served
};

struct Setup {
  std::string Interface;
  int64_t Queues = 0;  // App.XDPQueues: 0 every queue, else queues 0..N-1
  // The address the UDP sockets were bound to: its port is the node's port;
  // a specific host is the one address served, an unspecified one stands for
  // every address of the interface.
  sockaddr_storage Bound{};
  engine::Handler* Handler = nullptr;
  engine::RateLimiter* Limiter = nullptr;
  engine::Counters* Counters = nullptr;
  xdp::Stats* Stats = nullptr;           // may be null: counted nowhere
  engine::Progress* Progress = nullptr;  // may be null
  int FirstProgressSlot = 0;             // the slot of queue 0's worker
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Serves until `stop`; returns once every worker has ended, with the
  // program detached.
  virtual void Accept(std::stop_token stop) = 0;
  virtual int Queues() const = 0;
};

// Attaches the program and opens the sockets (see above); logs "xdp server
// start" with the interface, the queue count, the mode (native, generic) and
// the bind (zerocopy, copy). Errors: kNoSupport; the interface or queue
// count; "interface <if> has another XDP program attached: <name> (id <n>)";
// the load, attach or socket failure with libbpf's reason.
Result<std::unique_ptr<Listener>> Open(const Setup& s);

}  // namespace vantor::engine::xdp
