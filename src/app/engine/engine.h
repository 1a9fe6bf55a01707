// The DNS listeners and the response writer.
//
// `Engine` binds one address over UDP and TCP and hands every request to a
// `Handler` as a `Context`: the request bytes, the time it was received and a
// `ResponseWriter` that finishes and sends the reply.
//
// Both listeners drop noise before anything else: a message with the response
// (QR) bit set or shorter than the 12-byte header gets no reply and no log
// line, only a count in `Counters`.
//
//   UDP: one worker thread per CPU the process may run on (its affinity mask),
//        each with its own SO_REUSEPORT socket bound to the address. A worker
//        receives a batch with recvmmsg (returning as soon as one datagram is
//        there), serves each datagram inline and sends the replies of the batch
//        with one sendmmsg. A request is the datagram as received, up to
//        kUDPBufSize bytes; a longer one is marked `Context::Oversize`. A reply
//        is bounded by 512 bytes, or by the payload size its OPT record
//        advertises clamped to 512..1232; a longer one goes out truncated (TC).
//        With `Options::RateLimitResponsesPerSecond` set (or a limiter given
//        in `Options::Limiter`), replies per source prefix are rate limited
//        (see ratelimit.h).
//   XDP: with `Options::XDPInterface` set, the UDP queries arriving on that
//        interface are taken from its receive queues by AF_XDP sockets, one
//        worker thread per queue, and answered from their own frames
//        (xdp/xdp.h); everything else on the interface, and every query on
//        other interfaces, reaches the UDP sockets as before. The same size
//        bounds and rate limit apply.
//   TCP: one event-loop thread (epoll, non-blocking sockets) for every
//        connection. A connection carries one query in a 2-byte length-prefixed
//        frame and gets one reply; then it is closed. The request must arrive
//        within `Options::TCPReadTimeout` (10 s); a source (IPv4 address, IPv6
//        /64) may hold `Options::MaxTCPConnsPerSource` (64) connections, more
//        are closed at once; at `Options::MaxTCPConns` (1024) open connections
//        the one that has waited longest for its request is closed to make
//        room. Requests are served inline on the loop; a reply that does not
//        fit in the socket buffer is finished as the peer reads, within the
//        write deadline (500 ms from its first frame). The read and write
//        deadlines are kept on `Options::Clock`; the loop sees a deadline a
//        fake clock has moved past at its next pass (any event on the loop).
//
// Thread-safety: `Handler::Serve` is called from every UDP worker and the TCP
// loop at once. A `Context`, its request bytes and its writer belong to one
// call of `Serve` and must not be kept after it returns.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "library/clock/clock.h"
#include "library/dnsmessage/message.h"
#include "library/error/error.h"

namespace vantor::engine {

// The raw bytes of one query.
using Request = std::span<const uint8_t>;

// Where a request came from: "host:port" (an IPv6 host in square brackets)
// and "udp" or "tcp".
struct From {
  std::string Addr;
  std::string Protocol;
};

using Clock = std::chrono::steady_clock;

// Largest reply a TCP frame can carry.
constexpr size_t kMaxTCPReply = 65535;
// Size of the UDP receive buffer: an EDNS query up to this size is read
// whole; a longer datagram is marked `Context::Oversize`.
constexpr size_t kUDPBufSize = 4096;
// Bounds of a UDP reply: kMinUDPReply without an OPT record, otherwise the
// payload size the OPT record advertises, clamped to these two.
constexpr size_t kMinUDPReply = 512;
constexpr size_t kMaxUDPReply = 1232;

// Counts of the rare events at the edge of the listeners, for metrics. Each
// is a relaxed atomic incremented only when its event happens, never on the
// normal answer path; read them with load().
struct Counters {
  // Messages with QR set or shorter than a header, dropped (UDP and TCP).
  std::atomic<uint64_t> NoiseDropped{0};
  // UDP datagrams larger than kUDPBufSize.
  std::atomic<uint64_t> Oversize{0};
  // UDP replies cut to their size bound (TC set); slips are not included.
  std::atomic<uint64_t> Truncated{0};
  // Over the rate limit: dropped without a reply.
  std::atomic<uint64_t> RateLimitDropped{0};
  // Over the rate limit: answered truncated (a slip).
  std::atomic<uint64_t> RateLimitSlipped{0};
  // TCP connections closed at once because their source held its bound.
  std::atomic<uint64_t> TCPSourceRefused{0};
  // TCP connections waiting for their request, closed to make room at the
  // global bound.
  std::atomic<uint64_t> TCPEvicted{0};
  // TCP connections closed because the request did not arrive in time.
  std::atomic<uint64_t> TCPTimedOut{0};
};

// Liveness of the listener loops, for a watchdog: every loop stores the
// monotonic time of its latest pass in its own slot (relaxed, one writer per
// slot); an idle loop still passes every kProgressPeriod or sooner. Slot 0 is
// the TCP loop, slot 1 + i the UDP worker i, slot 1 + udpWorkers + q the XDP
// worker of queue q.
struct Progress {
  static constexpr int kSlots = 257;
  static constexpr std::chrono::milliseconds kProgressPeriod{1000};
  // One cache line per slot: each worker stores into its own once per batch,
  // which must not take the line from the workers beside it.
  struct alignas(64) Slot {
    std::atomic<int64_t> ms{0};  // steady clock, ms; 0: not started
  };
  Slot lastPass[kSlots] = {};
  std::atomic<int> udpWorkers{0};  // slots 1..udpWorkers are in use
  std::atomic<int> xdpWorkers{0};  // and the xdpWorkers after them

  static int64_t NowMs();
  void Pass(int slot) {
    if (slot < kSlots) lastPass[slot].ms.store(NowMs(), std::memory_order_relaxed);
  }
  // Empty when every started loop passed within `maxAge`, else which did not.
  std::string Stalled(std::chrono::milliseconds maxAge) const;
};

// One reply of a UDP worker's send batch: filled by the writer, sent by the
// worker after the batch has been served.
struct UDPReply {
  std::vector<uint8_t> out;  // reply bytes; capacity kept between requests
  bool ready = false;        // a reply is waiting to be sent
};

// The reply of a TCP connection: filled by the writer, sent by the TCP loop
// once Serve has returned.
struct TCPReply {
  std::vector<uint8_t> out;    // frames: 2-byte big-endian length, then the message
  Clock::time_point deadline;  // write deadline, taken when the first frame is written
};

// Finishes and sends the reply of one request.
class ResponseWriter {
 public:
  // A writer for a UDP request: the reply is queued in `slot` and sent with
  // the worker's batch, as one datagram to the request's sender. With `slip`
  // (a rate-limited request) Response always sends the truncated form.
  // Truncated replies are counted in `counters` when given.
  static ResponseWriter ForUDP(UDPReply* slot, bool slip = false, Counters* counters = nullptr);
  // A writer for a TCP request: the reply frames are queued in `reply`, whose
  // write deadline is 500 ms on `clock` after the first frame.
  static ResponseWriter ForTCP(TCPReply* reply, const clock::Clock& clock = clock::Real());

  // What Response sent.
  enum class Outcome : uint8_t {
    Sent,       // `m` as given
    Truncated,  // header, question and OPT with TC set, no answers (UDP size bound or slip)
    Fallback,   // `m` did not pack; the server-failure stand-in went out
    NotSent,    // nothing went out (not even the stand-in packed)
  };

  // Sets the response code from `err` (a derror::Error at the outermost level
  // gives its code, any other error server failure; no error leaves the code
  // as it is), sets the response flag, packs `m` and writes it. When packing
  // fails, "dns pack failed" is logged and a server-failure reply of the header
  // and the question section is sent instead (the header alone when even that
  // fails).
  //
  // UDP: a reply longer than its bound (kMinUDPReply without an OPT record in
  // `m`'s additional section, else the OPT's payload size clamped to
  // kMinUDPReply..kMaxUDPReply) goes out as the header with TC set, the
  // question section and the OPT record, without the other records
  // (Outcome::Truncated; the OPT record, then the questions, are left out too
  // if even that does not fit). A writer made for a slip always sends this
  // form. TCP: a reply longer than kMaxTCPReply is handled like a pack
  // failure. `m` itself is left as packed. The bytes leave after Serve has
  // returned, as for Write. Never fails.
  Outcome Response(dnsmessage::Message& m, const Error& err);

  // Sends `b` as the reply: one datagram over UDP; over TCP the 2-byte
  // big-endian length followed by `b`, in one write (error
  // "tcp应答包长度超过65535" when `b` is longer, nothing sent). Returns the
  // number of bytes of `b` written. The bytes leave after Serve has returned:
  // over UDP with the worker's batch (the sockets carry a fixed 500 ms send
  // timeout), over TCP from the loop as the peer reads, within the write
  // deadline; a failure there is logged by the listener as "dns write failed".
  Result<size_t> Write(std::span<const uint8_t> b);

 private:
  ResponseWriter() = default;
  Outcome packTruncated(dnsmessage::Message& m, std::vector<uint8_t>& buf, size_t base,
                        size_t limit);
  // Fills the 2-byte length prefix at `at` of the TCP output for a message of
  // `len` bytes behind it; the first frame starts the write deadline.
  void frameTCP(size_t at, size_t len);

  UDPReply* udp_ = nullptr;
  TCPReply* tcp_ = nullptr;
  const clock::Clock* clock_ = nullptr;  // TCP: the clock of the write deadline
  Counters* counters_ = nullptr;
  bool slip_ = false;
};

// One received request.
class Context {
 public:
  ResponseWriter* Writer = nullptr;
  Request Req;
  // When the request was received: wall-clock time (handed to the reporter)
  // and the same instant on the monotonic clock (for durations).
  std::chrono::system_clock::time_point StartTime;
  Clock::time_point StartMono;

  // The peer, formatted on each call (only the access line needs it).
  engine::From From() const;
  ResponseWriter::Outcome Response(dnsmessage::Message& m, const Error& err) const {
    return Writer->Response(m, err);
  }

  // The peer's socket address and the protocol; set by the listener.
  const sockaddr* peer = nullptr;
  socklen_t peerLen = 0;
  bool tcp = false;
  // A UDP query taken by the XDP listener (its protocol is still "udp").
  bool xdp = false;
  // The datagram was larger than kUDPBufSize and `Req` holds only its start:
  // the request is answered with a format error, never parsed as is.
  bool Oversize = false;
  // The source is over its response rate and this reply is a slip: it goes
  // out truncated, without answers, so a real client retries over TCP.
  bool Slip = false;
};

// Serves one request; the query server implements it.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Serve(Context& ctx) = 0;
};

class RateLimiter;
namespace xdp {
struct Stats;
class Listener;
}  // namespace xdp

struct Options {
  int UDPWorkers = 0;  // 0: one per CPU in the process's affinity mask
  // When set, one UDP worker per CPU listed, each pinned to its CPU (this
  // overrides UDPWorkers). A worker whose CPU cannot be set logs "pin udp
  // worker failed" and runs unpinned.
  std::vector<int> UDPCPUs = {};
  // Open TCP connections at most; at the bound, the connection that has
  // waited longest for its request is closed to make room.
  int MaxTCPConns = 1024;
  // A TCP connection must deliver its complete request within this span.
  std::chrono::milliseconds TCPReadTimeout = std::chrono::seconds(10);
  // Open TCP connections per source (IPv4 /32, IPv6 /64); more are closed at
  // once. 0: no bound per source.
  int MaxTCPConnsPerSource = 64;
  // UDP response rate limit per source prefix (IPv4 /24, IPv6 /56); 0 is off.
  int64_t RateLimitResponsesPerSecond = 0;
  // Every Nth limited reply goes out truncated; 0 drops them all.
  int64_t RateLimitSlip = 2;
  // The limiter the UDP workers consult, whose settings can be changed while
  // they run; null: one of the engine's own, set from the two fields above
  // (which are ignored when this is given). Must outlive the engine.
  RateLimiter* Limiter = nullptr;
  // Where the listeners count their rare events; null: the engine's own.
  // Must outlive the engine.
  engine::Counters* Counters = nullptr;
  // Where the loops record their passes; null: nowhere. Must outlive the engine.
  engine::Progress* Progress = nullptr;
  // The interface whose receive queues the XDP listener serves; empty: none.
  std::string XDPInterface{};
  // Its queues 0..XDPQueues-1; 0: every receive queue of the interface.
  int64_t XDPQueues = 0;
  // Where the XDP workers count their frames; null: the listener's own.
  // Must outlive the engine.
  xdp::Stats* XDPStats = nullptr;
  // Called once every listener is bound, before the loops start.
  std::function<void()> OnListening{};
  // The clock of the TCP read and write deadlines (UDP takes none). Must
  // outlive the engine.
  clock::Clock* Clock = &clock::Real();
};

class udpAcceptor;
class tcpAcceptor;

// The listeners of one address. Listen, then Accept (Run does both).
class Engine {
 public:
  Engine(std::string addr, Handler& handler, Options opts = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Binds the UDP sockets, then the TCP listener, then sets up the XDP
  // listener when an interface is given. Errors: "addr is empty",
  // "resolve udp addr failed: ...", "listen udp failed: ...", the same for
  // tcp, and "listen xdp failed: ...". Logs "udp server start" and "tcp
  // server start" with `addr` (and "xdp server start", see xdp/xdp.h).
  Error Listen();
  // Runs both listener loops until `stop` is requested; returns once every
  // worker has ended and every open TCP connection has been finished (a
  // connection still waiting for its request is closed; a reply being written
  // gets until its write deadline).
  void Accept(std::stop_token stop);
  Error Run(std::stop_token stop);

  // The bound addresses ("host:port"), valid after a successful Listen. With
  // port 0 the TCP listener takes the port the kernel gave the UDP sockets.
  std::string LocalUDPAddr() const;
  std::string LocalTCPAddr() const;

  // The counters the listeners count into (`Options::Counters` or the
  // engine's own). Readable from any thread at any time.
  const engine::Counters& Stats() const { return *counters_; }

 private:
  std::string addr_;
  Handler& handler_;
  Options opts_;
  engine::Counters ownCounters_;
  engine::Counters* counters_;
  std::unique_ptr<udpAcceptor> udp_;
  std::unique_ptr<tcpAcceptor> tcp_;
  std::unique_ptr<xdp::Listener> xdp_;
};

// Listens on `addr` and serves until `stop` is requested. Returns an error
// when a listener cannot be set up, otherwise nothing once both loops ended.
Error Run(std::stop_token stop, std::string_view addr, Handler& handler, Options opts = {});

// The number of CPUs in the calling process's affinity mask (at least 1).
int AffinityCPUs();

}  // namespace vantor::engine
