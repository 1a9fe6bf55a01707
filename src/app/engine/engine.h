// The DNS listeners and the response writer.
//
// `Engine` binds one address over UDP and TCP and hands every request to a
// `Handler` as a `Context`: the request bytes, the time it was received and a
// `ResponseWriter` that finishes and sends the reply.
//
//   UDP: one worker thread per CPU the process may run on (its affinity mask),
//        each with its own SO_REUSEPORT socket bound to the address. A worker
//        receives a batch with recvmmsg (returning as soon as one datagram is
//        there), serves each datagram inline and sends the replies of the batch
//        with one sendmmsg. A request is the datagram as received, cut to its
//        first 512 bytes.
//   TCP: one accepting loop and one thread per connection, at most
//        `Options::MaxTCPConns` open at once (further connections wait in the
//        kernel's backlog). A connection carries one query in a 2-byte
//        length-prefixed frame and gets one reply; then it is closed.
//
// Thread-safety: `Handler::Serve` is called from every worker and connection
// thread at once. A `Context`, its request bytes and its writer belong to one
// call of `Serve` and must not be kept after it returns.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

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
using DeadlineFunc = std::function<Clock::time_point()>;

// Now plus 500 milliseconds: the deadline of every reply write.
Clock::time_point defaultWriteDeadlineFunc();
// Now plus 500 seconds: the deadline of a TCP connection while its request is
// read.
Clock::time_point defaultDeadlineFunc();

// Largest reply a TCP frame can carry.
constexpr size_t kMaxTCPReply = 65535;
// Size of the UDP receive buffer; longer datagrams are cut to it.
constexpr size_t kUDPBufSize = 512;

// One reply of a UDP worker's send batch: filled by the writer, sent by the
// worker after the batch has been served.
struct UDPReply {
  std::vector<uint8_t> out;  // reply bytes; capacity kept between requests
  bool ready = false;        // a reply is waiting to be sent
};

// Finishes and sends the reply of one request.
class ResponseWriter {
 public:
  // A writer for a UDP request: the reply is queued in `slot` and sent with
  // the worker's batch, as one datagram to the request's sender.
  static ResponseWriter ForUDP(UDPReply* slot);
  // A writer for a TCP connection `fd`. `packBuf` is reused for packing.
  static ResponseWriter ForTCP(int fd, std::vector<uint8_t>* packBuf);

  // What Response sent.
  enum class Outcome : uint8_t {
    Sent,       // `m` as given
    Truncated,  // header, question and OPT with TC set, no answers (UDP size bound or slip)
    Fallback,   // `m` did not pack; the server-failure stand-in went out
    NotSent,    // nothing went out (nothing packed, or the write failed)
  };

  // Sets the response code from `err` (a derror::Error at the outermost level
  // gives its code, any other error server failure; no error leaves the code
  // as it is), sets the response flag, packs `m` and writes it. When packing
  // fails, "dns pack failed" is logged and a server-failure reply of the header
  // and the question section is sent instead (the header alone when even that
  // fails). A failed write is logged as "dns write failed". Never fails.
  Outcome Response(dnsmessage::Message& m, const Error& err);

  // Sends `b` as the reply: one datagram over UDP; over TCP one write of the
  // 2-byte big-endian length followed by `b` (error "tcp应答包长度超过65535"
  // when `b` is longer, nothing sent). Returns the number of bytes of `b`
  // written. Over UDP the datagram leaves with the worker's batch; a send
  // failure there is logged by the worker as "dns write failed".
  Result<size_t> Write(std::span<const uint8_t> b);

  // Gives the write deadline of a TCP reply; defaultWriteDeadlineFunc when
  // empty. (UDP sockets carry a fixed 500 ms send timeout.)
  DeadlineFunc writeDeadlineFunc;

 private:
  ResponseWriter() = default;
  std::vector<uint8_t>& packBuffer();

  UDPReply* udp_ = nullptr;
  int tcp_ = -1;
  std::vector<uint8_t>* packBuf_ = nullptr;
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
  // The datagram was larger than the receive buffer and `Req` holds only its
  // start: the request is answered with a format error, never parsed as is.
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

struct Options {
  int UDPWorkers = 0;  // 0: one per CPU in the process's affinity mask
  int MaxTCPConns = 1024;
  // A TCP connection must deliver its complete request within this span.
  std::chrono::milliseconds TCPReadTimeout = std::chrono::seconds(10);
  // Open TCP connections per source (IPv4 /32, IPv6 /64); more are closed at once.
  int MaxTCPConnsPerSource = 64;
  // UDP response rate limit per source prefix (IPv4 /24, IPv6 /56); 0 is off.
  int64_t RateLimitResponsesPerSecond = 0;
  // Every Nth limited reply goes out truncated; 0 drops them all.
  int64_t RateLimitSlip = 2;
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

  // Binds the UDP sockets, then the TCP listener. Errors: "addr is empty",
  // "resolve udp addr failed: ...", "listen udp failed: ...", and the same
  // for tcp. Logs "udp server start" and "tcp server start" with `addr`.
  Error Listen();
  // Runs both listener loops until `stop` is requested; returns once every
  // worker has ended and every open TCP connection has been finished (a
  // connection still waiting for its request is cut short).
  void Accept(std::stop_token stop);
  Error Run(std::stop_token stop);

  // The bound addresses ("host:port"), valid after a successful Listen. With
  // port 0 the TCP listener takes the port the kernel gave the UDP sockets.
  std::string LocalUDPAddr() const;
  std::string LocalTCPAddr() const;

 private:
  std::string addr_;
  Handler& handler_;
  Options opts_;
  std::unique_ptr<udpAcceptor> udp_;
  std::unique_ptr<tcpAcceptor> tcp_;
};

// Listens on `addr` and serves until `stop` is requested. Returns an error
// when a listener cannot be set up, otherwise nothing once both loops ended.
Error Run(std::stop_token stop, std::string_view addr, Handler& handler, Options opts = {});

// The number of CPUs in the calling process's affinity mask (at least 1).
int AffinityCPUs();

}  // namespace vantor::engine
