/*
 * Checks raw Ethernet frames byte by byte and turns an accepted DNS query into its reply in the
 * same buffer. Parse walks the headers from the outside in, returns at the first failed check with
 * that reason, and otherwise records where the UDP header lies and who sent it. BuildReply relies
 * on that Query and swaps addresses and ports where they stand, so the frame's headers must still
 * be those Parse read. Both use the checksum helpers SumWords and Fold, and nothing here keeps
 * state between calls.
 */
#include "app/engine/xdp/frame.h"

#include <algorithm>
#include <cstring>

namespace vantor::engine::xdp {

namespace {

constexpr uint16_t kEtherIPv4 = 0x0800;
constexpr uint16_t kEtherIPv6 = 0x86DD;
constexpr uint8_t kProtoUDP = 17;
constexpr uint8_t kReplyTTL = 64;

// Reads a big-endian word, so bytes 08 00 give 0x0800. There is no bounds check here: the caller
// must have made sure that `at + 1` lies inside `b`.
uint16_t load16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

void store16(std::span<uint8_t> b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// Swaps the `n` bytes at `a` and at `b`.
void swapBytes(std::span<uint8_t> f, size_t a, size_t b, size_t n) {
  std::swap_ranges(f.begin() + static_cast<ptrdiff_t>(a), f.begin() + static_cast<ptrdiff_t>(a + n),
                   f.begin() + static_cast<ptrdiff_t>(b));
}

// The UDP pseudo-header's sum: both addresses, the protocol and the length.
uint32_t pseudoSum(std::span<const uint8_t> f, size_t addrAt, size_t addrLen, size_t udpLen) {
  // The destination directly follows the source in both IP versions, so one span of twice the
  // address length covers both.
  uint32_t sum = SumWords(f.subspan(addrAt, 2 * addrLen));
  sum += kProtoUDP;
  sum += static_cast<uint32_t>(udpLen >> 16) + static_cast<uint32_t>(udpLen & 0xFFFF);
  return sum;
}

template <size_t N>
bool listed(const std::vector<std::array<uint8_t, N>>& list, std::span<const uint8_t> addr) {
  // std::equal reads N bytes of `addr` whatever its size, so the list and the address must be of
  // the same family.
  return std::any_of(list.begin(), list.end(), [&](const std::array<uint8_t, N>& a) {
    return std::equal(a.begin(), a.end(), addr.begin());
  });
}

Query drop(Drop d) {
  Query q;
  q.Verdict = d;
  return q;
}

bool badV4Source(std::span<const uint8_t> a) {
  const bool unspecified = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
  const bool broadcast = a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255;
  const bool multicast = (a[0] & 0xF0) == 0xE0;
  return unspecified || broadcast || multicast;
}

bool badV6Source(std::span<const uint8_t> a) {
  if (a[0] == 0xFF) return true;  // multicast
  return std::all_of(a.begin(), a.begin() + 16, [](uint8_t b) { return b == 0; });
}

}  // namespace

std::string_view DropName(Drop d) {
  switch (d) {
    case Drop::kNone:
      return "none";
    case Drop::kShort:
      return "short";
    case Drop::kNotIP:
      return "not_ip";
    case Drop::kIPHeader:
      return "ip_header";
    case Drop::kFragment:
      return "fragment";
    case Drop::kNotUDP:
      return "not_udp";
    case Drop::kLength:
      return "length";
    case Drop::kIPChecksum:
      return "ip_checksum";
    case Drop::kUDPChecksum:
      return "udp_checksum";
    case Drop::kNotOurs:
      return "not_ours";
    case Drop::kSource:
      return "source";
    case Drop::kTXFull:
      return "tx_full";
  }
  return "unknown";
}

// An odd last byte counts as the high half of a word whose low half is 0. A sum can therefore be
// carried on through `sum` only after a piece of even length, such as the address pair in
// pseudoSum. 65535 bytes are at most 32768 words of 0xFFFF, which stays below 2^31, so 32 bits
// hold the carries until Fold.
uint32_t SumWords(std::span<const uint8_t> b, uint32_t sum) {
  size_t i = 0;
  for (; i + 1 < b.size(); i += 2) sum += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
  if (i < b.size()) sum += static_cast<uint32_t>(b[i] << 8);
  return sum;
}

// Adds the carries back into the low 16 bits until none is left. One pass can carry again: 0x1FFFF
// becomes 0x10000, then 1.
uint16_t Fold(uint32_t sum) {
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

Query Parse(std::span<const uint8_t> f, const Targets& t) {
  if (f.size() < kEthHeader) return drop(Drop::kShort);
  const uint16_t ether = load16(f, 12);
  Query q;
  size_t udpAt = 0;
  size_t ipEnd = 0;   // end of the IP datagram in the frame
  size_t addrAt = 0;  // source address; the destination follows it
  size_t addrLen = 0;
  if (ether == kEtherIPv4) {
    const size_t ip = kEthHeader;
    if (f.size() < ip + kIPv4Header) return drop(Drop::kShort);
    // A header length of 5 words is 20 bytes; insisting on it is what lets the UDP offset below be
    // fixed.
    if ((f[ip] >> 4) != 4 || (f[ip] & 0x0F) != 5) return drop(Drop::kIPHeader);
    // More-fragments or a fragment offset; the DF bit is fine.
    if ((load16(f, ip + 6) & 0x3FFF) != 0) return drop(Drop::kFragment);
    if (f[ip + 9] != kProtoUDP) return drop(Drop::kNotUDP);
    const size_t total = load16(f, ip + 2);
    // A total length under 28 leaves no room for the UDP header. A frame longer than the total is
    // fine: the rest is padding.
    if (total < kIPv4Header + kUDPHeader || ip + total > f.size()) return drop(Drop::kLength);
    // The sum takes in the checksum field itself, so an intact header folds to 0xFFFF.
    if (Fold(SumWords(f.subspan(ip, kIPv4Header))) != 0xFFFF) return drop(Drop::kIPChecksum);
    udpAt = ip + kIPv4Header;
    ipEnd = ip + total;
    addrAt = ip + 12;
    addrLen = 4;
  } else if (ether == kEtherIPv6) {
    const size_t ip = kEthHeader;
    if (f.size() < ip + kIPv6Header) return drop(Drop::kShort);
    if ((f[ip] >> 4) != 6) return drop(Drop::kIPHeader);
    const uint8_t next = f[ip + 6];
    if (next != kProtoUDP) {
      // Extension headers (hop-by-hop, routing, fragment, destination
      // options, AH, mobility) are a header problem; anything else is
      // another protocol.
      const bool extension =
          next == 0 || next == 43 || next == 44 || next == 60 || next == 51 || next == 135;
      return drop(extension ? Drop::kIPHeader : Drop::kNotUDP);
    }
    const size_t payload = load16(f, ip + 4);
    if (payload < kUDPHeader || ip + kIPv6Header + payload > f.size()) return drop(Drop::kLength);
    udpAt = ip + kIPv6Header;
    ipEnd = udpAt + payload;
    addrAt = ip + 8;
    addrLen = 16;
    q.V6 = true;
  } else {
    return drop(Drop::kNotIP);
  }

  const size_t udpLen = load16(f, udpAt + 4);
  // Measured against the end of the IP datagram, not of the frame, so padding can't pass for DNS
  // bytes.
  if (udpLen < kUDPHeader || udpAt + udpLen > ipEnd) return drop(Drop::kLength);
  const std::span<const uint8_t> dst = f.subspan(addrAt + addrLen, addrLen);
  const bool ours =
      load16(f, udpAt + 2) == t.Port && (q.V6 ? listed(t.V6, dst) : listed(t.V4, dst));
  if (!ours) return drop(Drop::kNotOurs);
  const uint16_t checksum = load16(f, udpAt + 6);
  // IPv6 goes in even with checksum 0, so that the test inside refuses it; IPv4 with 0 skips the
  // check.
  if (checksum != 0 || q.V6) {
    const uint32_t sum = SumWords(f.subspan(udpAt, udpLen), pseudoSum(f, addrAt, addrLen, udpLen));
    if (checksum == 0 || Fold(sum) != 0xFFFF) return drop(Drop::kUDPChecksum);
  }
  const uint16_t srcPort = load16(f, udpAt);
  const std::span<const uint8_t> src = f.subspan(addrAt, addrLen);
  if (srcPort == 0 || (q.V6 ? badV6Source(src) : badV4Source(src))) return drop(Drop::kSource);

  if (q.V6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&q.Peer);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(srcPort);
    std::memcpy(&in6->sin6_addr, src.data(), 16);
    q.PeerLen = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&q.Peer);
    in->sin_family = AF_INET;
    in->sin_port = htons(srcPort);
    std::memcpy(&in->sin_addr, src.data(), 4);
    q.PeerLen = sizeof(sockaddr_in);
  }
  q.UDPAt = udpAt;
  q.PayloadLen = udpLen - kUDPHeader;
  return q;
}

size_t BuildReply(std::span<uint8_t> f, const Query& q, std::span<const uint8_t> dns) {
  const size_t udpLen = kUDPHeader + dns.size();
  const size_t len = q.UDPAt + udpLen;
  // Tested before the first write, so a refused call leaves the frame as it was.
  if (udpLen > 0xFFFF || len > f.size() || q.Verdict != Drop::kNone) return 0;
  const size_t ip = kEthHeader;
  swapBytes(f, 0, 6, 6);  // MACs
  size_t addrAt = 0;
  size_t addrLen = 0;
  if (q.V6) {
    // Version 6, traffic class and flow label 0.
    f[ip] = 0x60;
    f[ip + 1] = 0;
    f[ip + 2] = 0;
    f[ip + 3] = 0;
    store16(f, ip + 4, static_cast<uint16_t>(udpLen));
    f[ip + 6] = kProtoUDP;
    f[ip + 7] = kReplyTTL;
    addrAt = ip + 8;
    addrLen = 16;
    swapBytes(f, addrAt, addrAt + addrLen, addrLen);
  } else {
    f[ip] = 0x45;
    f[ip + 1] = 0;
    store16(f, ip + 2, static_cast<uint16_t>(kIPv4Header + udpLen));
    store16(f, ip + 4, 0);       // ID: 0, as the kernel sends unfragmentable datagrams
    store16(f, ip + 6, 0x4000);  // DF
    f[ip + 8] = kReplyTTL;
    f[ip + 9] = kProtoUDP;
    // The sum below covers this field, so the query's checksum has to be cleared first.
    store16(f, ip + 10, 0);
    addrAt = ip + 12;
    addrLen = 4;
    swapBytes(f, addrAt, addrAt + addrLen, addrLen);
    store16(f, ip + 10, static_cast<uint16_t>(~Fold(SumWords(f.subspan(ip, kIPv4Header)))));
  }
  const size_t udp = q.UDPAt;
  swapBytes(f, udp, udp + 2, 2);  // ports
  store16(f, udp + 4, static_cast<uint16_t>(udpLen));
  store16(f, udp + 6, 0);
  // Overwrites the query's payload, so `dns` must not point into the frame, and a view from
  // Query::Payload no longer shows the query after this.
  if (!dns.empty()) std::memcpy(f.data() + udp + kUDPHeader, dns.data(), dns.size());
  uint16_t sum = static_cast<uint16_t>(
      ~Fold(SumWords(f.subspan(udp, udpLen), pseudoSum(f, addrAt, addrLen, udpLen))));
  // A computed 0 is sent as all ones: 0 would mean "no checksum".
  if (sum == 0) sum = 0xFFFF;
  store16(f, udp + 6, sum);
  // An IPv4 reply with 3 DNS bytes ends at 34 + 8 + 3 = 45 and is filled up to 60; the IP and UDP
  // lengths don't count the filler. With less than 60 bytes of room the unpadded length is
  // returned.
  if (len < kMinFrame && f.size() >= kMinFrame) {
    std::fill(f.begin() + static_cast<ptrdiff_t>(len), f.begin() + kMinFrame, 0);
    return kMinFrame;
  }
  return len;
}

}  // namespace vantor::engine::xdp
