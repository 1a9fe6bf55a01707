// The Ethernet frames of the AF_XDP listener: which frames carry a DNS query
// for this node, and the reply written over the query's own frame.
//
// The BPF program in front of the sockets only looks at the headers; Parse
// checks everything again and adds what a program should not spend time on:
// lengths against the frame, the IPv4 header checksum, the UDP checksum and
// the source. A frame Parse refuses gets no reply; its reason is counted.
//
// Accepted: untagged Ethernet; IPv4 without options and not a fragment, or
// IPv6 whose next header is UDP (no extension headers); a UDP destination of
// one of the node's addresses and its port; a unicast, specified source with
// a port other than 0. The UDP checksum is checked when present (IPv4: 0 is
// none; IPv6: 0 is refused). A UDP length shorter than the IP payload limits
// the datagram, as the kernel trims it.
//
// Thread-safety: pure functions over the caller's bytes.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vantor::engine::xdp {

// Why a frame got no reply; kNone: it is a query.
enum class Drop : uint8_t {
  kNone,
  kShort,        // shorter than its headers
  kNotIP,        // a VLAN tag or an EtherType other than IPv4 and IPv6
  kIPHeader,     // wrong version, IPv4 options, IPv6 extension headers
  kFragment,     // an IPv4 fragment
  kNotUDP,       // another protocol
  kLength,       // IP or UDP length against the frame and each other
  kIPChecksum,   // IPv4 header checksum
  kUDPChecksum,  // UDP checksum wrong (or 0 over IPv6)
  kNotOurs,      // destination address or port not the node's
  kSource,       // source port 0, or a multicast, broadcast or unspecified source
  kTXFull,       // a query whose reply found the send ring full (not a Parse verdict)
};
inline constexpr size_t kDropReasons = 12;  // including kNone
// The metric label of a reason ("short", "ip_checksum", ...).
std::string_view DropName(Drop d);

// What frames are for the node: its UDP port and addresses (network order
// bytes). An address list that is empty for a family accepts no frame of it.
struct Targets {
  uint16_t Port = 0;  // host order
  std::vector<std::array<uint8_t, 4>> V4;
  std::vector<std::array<uint8_t, 16>> V6;
};

inline constexpr size_t kEthHeader = 14;
inline constexpr size_t kIPv4Header = 20;
inline constexpr size_t kIPv6Header = 40;
inline constexpr size_t kUDPHeader = 8;
// Frames shorter than this are padded with zeros on the way out.
inline constexpr size_t kMinFrame = 60;

// A query frame as Parse read it.
struct Query {
  Drop Verdict = Drop::kNone;
  bool V6 = false;
  size_t UDPAt = 0;       // offset of the UDP header
  size_t PayloadLen = 0;  // DNS bytes behind the UDP header
  // The source as a socket address (sockaddr_in or sockaddr_in6).
  sockaddr_storage Peer{};
  socklen_t PeerLen = 0;

  std::span<const uint8_t> Payload(std::span<const uint8_t> frame) const {
    return frame.subspan(UDPAt + kUDPHeader, PayloadLen);
  }
};

// Reads `frame`; Verdict says whether it is a query for `t`.
Query Parse(std::span<const uint8_t> frame, const Targets& t);

// Writes the reply to `q` over its frame: MACs, addresses and ports swapped;
// IPv4 with TTL 64, ID 0, DF, its total length and header checksum; IPv6
// with hop limit 64 and its payload length; the UDP length and checksum;
// then `dns`. `frame` is the whole buffer the frame sits at the start of
// (its room, not only the query's length); the headers Parse read must still
// be there. Returns the reply frame's length, or 0 when it does not fit.
size_t BuildReply(std::span<uint8_t> frame, const Query& q, std::span<const uint8_t> dns);

// The Internet checksum (RFC 1071) of `b`, folded, not complemented, added
// to `sum`.
uint32_t SumWords(std::span<const uint8_t> b, uint32_t sum = 0);
uint16_t Fold(uint32_t sum);

}  // namespace vantor::engine::xdp
