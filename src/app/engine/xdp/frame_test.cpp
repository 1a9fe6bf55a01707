/*
 * Tests Parse and BuildReply on frames built byte by byte. makeFrame turns a Spec into a complete
 * frame with right checksums; a test then changes one thing, or nothing, and looks at the verdict,
 * the peer and payload, or the reply's bytes. The expected checksums come from refChecksum and
 * refUDPChecksum, which call none of the code under test, so a mistake in SumWords or Fold can't
 * cancel itself out. The addresses and port in targets() have to agree with kNode4, kNode6 and the
 * default port of Spec, or accepted cases turn into kNotOurs.
 */
#include "app/engine/xdp/frame.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

// GCC 12 warns about members a designated initializer leaves to their
// defaults, which is how the cases below are written.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vantor::engine::xdp {
namespace {

using Bytes = std::vector<uint8_t>;

// The Internet checksum written apart from the one under test: 16-bit words
// into a 64-bit sum, the carries folded at the end.
uint16_t refChecksum(const Bytes& b) {
  // 64 bits leave ample room for the carries of the frames built here. The result is complemented,
  // so running it over bytes that already hold their right checksum gives 0.
  uint64_t sum = 0;
  for (size_t i = 0; i < b.size(); i += 2) {
    const uint64_t hi = b[i];
    const uint64_t lo = i + 1 < b.size() ? b[i + 1] : 0;
    sum += hi * 256 + lo;
  }
  while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

uint16_t get16(const Bytes& f, size_t at) { return static_cast<uint16_t>(f[at] * 256 + f[at + 1]); }
void put16(Bytes& f, size_t at, uint16_t v) {
  f[at] = static_cast<uint8_t>(v >> 8);
  f[at + 1] = static_cast<uint8_t>(v & 0xFF);
}

Bytes slice(const Bytes& f, size_t at, size_t n) {
  return Bytes(f.begin() + static_cast<ptrdiff_t>(at), f.begin() + static_cast<ptrdiff_t>(at + n));
}

// The UDP checksum of the datagram at `udp` (its length field says how
// long), with the pseudo-header of the addresses at `addrAt`.
uint16_t refUDPChecksum(const Bytes& f, size_t addrAt, size_t addrLen, size_t udp) {
  // Taken from the header, not from the size of `f`, so padding or stale buffer bytes behind the
  // datagram stay out of the sum.
  const size_t len = get16(f, udp + 4);
  Bytes pseudo = slice(f, addrAt, 2 * addrLen);
  // A zero byte, the protocol and a 16-bit length, as IPv4 lays them out. IPv6 has wider fields,
  // but their extra bytes are zero here and add nothing, so the same four bytes serve both.
  pseudo.insert(pseudo.end(), {0, 17, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
  Bytes d = slice(f, udp, len);
  // The field counts as 0 in its own checksum; clearing it in the copy lets the function run on
  // finished frames too.
  put16(d, 6, 0);
  if (d.size() % 2 == 1) d.push_back(0);
  pseudo.insert(pseudo.end(), d.begin(), d.end());
  return refChecksum(pseudo);
}

const Bytes kMacA = {0x02, 0, 0, 0, 0, 0x0A};
const Bytes kMacB = {0x02, 0, 0, 0, 0, 0x0B};
const Bytes kClient4 = {198, 51, 100, 7};
const Bytes kNode4 = {192, 0, 2, 53};
const Bytes kClient6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07};
const Bytes kNode6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};
// A DNS query with ID 0x1234 and one question: name "a", type A, class IN. Its 19 bytes make the
// datagram 27 long, so the default frames also take SumWords through its odd last byte.
const Bytes kQuery = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 0, 1, 0, 1};

Targets targets() {
  Targets t;
  t.Port = 53;
  t.V4.push_back({192, 0, 2, 53});
  t.V6.push_back({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53});
  return t;
}

// What makeFrame puts into a frame; the defaults give a valid IPv4 query. Designated initializers
// must name fields in the order declared here, so moving a field can break the cases below.
struct Spec {
  bool v6 = false;
  Bytes src;  // empty: the client's address of the family
  Bytes dst;  // empty: the node's
  uint16_t srcPort = 40000;
  uint16_t dstPort = 53;
  uint16_t ether = 0;          // 0: the family's
  uint8_t proto = 17;          // IPv4 protocol or IPv6 next header
  uint16_t fragment = 0x4000;  // IPv4 flags and offset (DF)
  size_t ipOptions = 0;        // bytes of IPv4 options (a multiple of 4)
  bool vlan = false;
  Bytes payload = kQuery;
};

// A well-formed frame of `s`, every checksum right.
Bytes makeFrame(const Spec& s) {
  const Bytes& src = !s.src.empty() ? s.src : (s.v6 ? kClient6 : kClient4);
  const Bytes& dst = !s.dst.empty() ? s.dst : (s.v6 ? kNode6 : kNode4);
  Bytes f = kMacB;  // destination: the node
  f.insert(f.end(), kMacA.begin(), kMacA.end());
  // Four bytes between the MACs and the EtherType: Parse finds 0x8100 at offset 12 and refuses the
  // frame, and the fixed offsets kIP, kUDP4 and kUDP6 don't hold for it.
  if (s.vlan) f.insert(f.end(), {0x81, 0x00, 0x00, 0x07});
  const uint16_t ether = s.ether != 0 ? s.ether : (s.v6 ? 0x86DD : 0x0800);
  f.insert(f.end(), {static_cast<uint8_t>(ether >> 8), static_cast<uint8_t>(ether)});
  const size_t ip = f.size();
  const size_t udpLen = 8 + s.payload.size();
  size_t addrAt = 0;
  if (s.v6) {
    f.insert(f.end(), {0x60, 0, 0, 0});
    // The IPv6 length counts only what follows the fixed header. Hop limit 55 differs from the 64
    // of a reply, so the reply test can't pass on a leftover byte.
    f.insert(f.end(),
             {static_cast<uint8_t>(udpLen >> 8), static_cast<uint8_t>(udpLen), s.proto, 55});
    addrAt = f.size();
    f.insert(f.end(), src.begin(), src.end());
    f.insert(f.end(), dst.begin(), dst.end());
  } else {
    // The first header byte counts in words of 4 bytes: 20 gives 0x45, and 4 bytes of options give
    // 24 / 4 = 6, so 0x46.
    const size_t hl = 20 + s.ipOptions;
    const size_t total = hl + udpLen;
    f.insert(f.end(),
             {static_cast<uint8_t>(0x40 | hl / 4), 0, static_cast<uint8_t>(total >> 8),
              static_cast<uint8_t>(total), 0xAB, 0xCD, static_cast<uint8_t>(s.fragment >> 8),
              static_cast<uint8_t>(s.fragment), 57, s.proto, 0, 0});
    addrAt = f.size();
    f.insert(f.end(), src.begin(), src.end());
    f.insert(f.end(), dst.begin(), dst.end());
    f.insert(f.end(), s.ipOptions, 1);  // NOP options
    // Only possible once the addresses and options are in, and while the field still holds 0,
    // since refChecksum doesn't clear it.
    put16(f, ip + 10, refChecksum(slice(f, ip, hl)));
  }
  const size_t udp = f.size();
  f.insert(f.end(), {static_cast<uint8_t>(s.srcPort >> 8), static_cast<uint8_t>(s.srcPort),
                     static_cast<uint8_t>(s.dstPort >> 8), static_cast<uint8_t>(s.dstPort),
                     static_cast<uint8_t>(udpLen >> 8), static_cast<uint8_t>(udpLen), 0, 0});
  f.insert(f.end(), s.payload.begin(), s.payload.end());
  // Last, because the sum covers the payload. It is written for other values of `proto` too, whose
  // frames keep the UDP layout.
  put16(f, udp + 6, refUDPChecksum(f, addrAt, s.v6 ? 16 : 4, udp));
  return f;
}

// Offsets in an untagged frame without options: 14 for Ethernet, then 20 or 40 more for the IP
// header.
constexpr size_t kIP = 14;
constexpr size_t kUDP4 = 34;
constexpr size_t kUDP6 = 54;

TEST(Parse, SortsFrames) {
  struct Case {
    std::string name;
    Spec spec;
    std::function<void(Bytes&)> change;  // after the checksums were set; may be empty
    Drop want;
  };
  const auto nothing = std::function<void(Bytes&)>();
  // Parse stops at its first failed check, so a case must pass the earlier ones to reach its own.
  // The changes don't mend checksums: IPv4 total length 27, one under the minimum of 28, still
  // reports kLength because lengths are checked before the header checksum. UDP length 28 is one
  // more than the 27 bytes the IP payload has.
  const std::vector<Case> cases = {
      {"IPv4 query", {}, nothing, Drop::kNone},
      {"IPv6 query", {.v6 = true}, nothing, Drop::kNone},
      {"IPv4 without DF", {.fragment = 0}, nothing, Drop::kNone},
      {"IPv4 without a UDP checksum", {}, [](Bytes& f) { put16(f, kUDP4 + 6, 0); }, Drop::kNone},
      {"Ethernet padding after the datagram",
       {},
       [](Bytes& f) { f.resize(f.size() + 20, 0); },
       Drop::kNone},

      {"empty", {}, [](Bytes& f) { f.clear(); }, Drop::kShort},
      {"Ethernet header only", {}, [](Bytes& f) { f.resize(14); }, Drop::kShort},
      {"IPv4 header cut", {}, [](Bytes& f) { f.resize(30); }, Drop::kShort},
      {"IPv6 header cut", {.v6 = true}, [](Bytes& f) { f.resize(50); }, Drop::kShort},
      {"VLAN tag", {.vlan = true}, nothing, Drop::kNotIP},
      {"ARP", {.ether = 0x0806}, nothing, Drop::kNotIP},
      {"IPv4 options", {.ipOptions = 4}, nothing, Drop::kIPHeader},
      {"IPv4 version 6 in an IPv4 frame", {}, [](Bytes& f) { f[kIP] = 0x65; }, Drop::kIPHeader},
      {"IPv6 hop-by-hop header", {.v6 = true, .proto = 0}, nothing, Drop::kIPHeader},
      {"IPv6 fragment header", {.v6 = true, .proto = 44}, nothing, Drop::kIPHeader},
      {"IPv4 more fragments", {.fragment = 0x2000}, nothing, Drop::kFragment},
      {"IPv4 fragment offset", {.fragment = 0x0001}, nothing, Drop::kFragment},
      {"IPv4 TCP", {.proto = 6}, nothing, Drop::kNotUDP},
      {"IPv6 TCP", {.v6 = true, .proto = 6}, nothing, Drop::kNotUDP},
      {"IPv4 total length past the frame", {}, [](Bytes& f) { f.pop_back(); }, Drop::kLength},
      {"IPv4 total length under the headers",
       {},
       [](Bytes& f) { put16(f, kIP + 2, 27); },
       Drop::kLength},
      {"IPv6 payload length past the frame",
       {.v6 = true},
       [](Bytes& f) { f.pop_back(); },
       Drop::kLength},
      {"IPv6 payload length 0",
       {.v6 = true},
       [](Bytes& f) { put16(f, kIP + 4, 0); },
       Drop::kLength},
      {"UDP length past the IP payload",
       {},
       [](Bytes& f) { put16(f, kUDP4 + 4, 8 + 20); },
       Drop::kLength},
      {"UDP length under its header", {}, [](Bytes& f) { put16(f, kUDP4 + 4, 7); }, Drop::kLength},
      {"IPv4 header checksum", {}, [](Bytes& f) { f[kIP + 10] ^= 1; }, Drop::kIPChecksum},
      {"IPv4 UDP checksum", {}, [](Bytes& f) { f[kUDP4 + 6] ^= 1; }, Drop::kUDPChecksum},
      {"IPv4 payload changed", {}, [](Bytes& f) { f.back() ^= 0x10; }, Drop::kUDPChecksum},
      {"IPv6 UDP checksum", {.v6 = true}, [](Bytes& f) { f[kUDP6 + 7] ^= 1; }, Drop::kUDPChecksum},
      {"IPv6 without a UDP checksum",
       {.v6 = true},
       [](Bytes& f) { put16(f, kUDP6 + 6, 0); },
       Drop::kUDPChecksum},
      {"another port", {.dstPort = 54}, nothing, Drop::kNotOurs},
      {"another IPv4 address", {.dst = {192, 0, 2, 54}}, nothing, Drop::kNotOurs},
      {"another IPv6 address", {.v6 = true, .dst = kClient6}, nothing, Drop::kNotOurs},
      {"source port 0", {.srcPort = 0}, nothing, Drop::kSource},
      {"IPv4 multicast source", {.src = {224, 0, 0, 251}}, nothing, Drop::kSource},
      {"IPv4 broadcast source", {.src = {255, 255, 255, 255}}, nothing, Drop::kSource},
      {"IPv4 unspecified source", {.src = {0, 0, 0, 0}}, nothing, Drop::kSource},
      {"IPv6 multicast source",
       {.v6 = true, .src = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
       nothing,
       Drop::kSource},
      {"IPv6 unspecified source", {.v6 = true, .src = Bytes(16, 0)}, nothing, Drop::kSource},
  };
  const Targets t = targets();
  for (const Case& c : cases) {
    Bytes f = makeFrame(c.spec);
    if (c.change) c.change(f);
    const Query q = Parse(f, t);
    EXPECT_EQ(DropName(q.Verdict), DropName(c.want)) << c.name;
  }
}

TEST(Parse, GivesThePayloadAndPeer) {
  const Targets t = targets();
  {
    Bytes f = makeFrame({});
    f.resize(f.size() + 6, 0);  // padding is not payload
    const Query q = Parse(f, t);
    ASSERT_EQ(q.Verdict, Drop::kNone);
    const auto p = q.Payload(f);
    EXPECT_EQ(Bytes(p.begin(), p.end()), kQuery);
    const auto* in = reinterpret_cast<const sockaddr_in*>(&q.Peer);
    EXPECT_EQ(q.PeerLen, sizeof(sockaddr_in));
    EXPECT_EQ(in->sin_family, AF_INET);
    EXPECT_EQ(ntohs(in->sin_port), 40000);
    EXPECT_EQ(std::memcmp(&in->sin_addr, kClient4.data(), 4), 0);
  }
  {
    // A UDP length shorter than the IP payload limits the datagram.
    Spec s{.v6 = true};
    Bytes f = makeFrame(s);
    // 25 bytes instead of 27, while the IPv6 payload length stays 27. The checksum has to be made
    // anew, as the length and the bytes it covers have changed; otherwise the verdict would be
    // kUDPChecksum.
    put16(f, kUDP6 + 4, static_cast<uint16_t>(8 + kQuery.size() - 2));
    put16(f, kUDP6 + 6, refUDPChecksum(f, kIP + 8, 16, kUDP6));
    const Query q = Parse(f, t);
    ASSERT_EQ(q.Verdict, Drop::kNone);
    EXPECT_EQ(q.PayloadLen, kQuery.size() - 2);
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&q.Peer);
    EXPECT_EQ(q.PeerLen, sizeof(sockaddr_in6));
    EXPECT_EQ(in6->sin6_family, AF_INET6);
    EXPECT_EQ(std::memcmp(&in6->sin6_addr, kClient6.data(), 16), 0);
  }
}

TEST(BuildReply, WritesTheReplyOverTheQuery) {
  const Targets t = targets();
  for (const bool v6 : {false, true}) {
    // A reply longer than the query and one so short the frame is padded.
    for (const size_t dnsLen : {size_t{300}, size_t{3}}) {
      SCOPED_TRACE((v6 ? "IPv6, " : "IPv4, ") + std::to_string(dnsLen) + " bytes");
      Bytes buf = makeFrame({.v6 = v6});
      buf.resize(2048, 0xEE);  // the frame's room; stale bytes behind the query
      const Query q = Parse(std::span<const uint8_t>(buf).first(v6 ? kUDP6 + 8 + kQuery.size()
                                                                   : kUDP4 + 8 + kQuery.size()),
                            t);
      ASSERT_EQ(q.Verdict, Drop::kNone);
      Bytes dns(dnsLen);
      // The values start 1, 8, 15 and repeat only after 256 bytes, so a shifted or missing byte is
      // noticed.
      for (size_t i = 0; i < dns.size(); ++i) dns[i] = static_cast<uint8_t>(i * 7 + 1);

      const size_t len = BuildReply(buf, q, dns);
      const size_t udp = v6 ? kUDP6 : kUDP4;
      const size_t end = udp + 8 + dns.size();
      // With 300 bytes the ends are 342 and 362. With 3 bytes IPv4 ends at 45 and is padded to 60,
      // while IPv6 ends at 65 and needs no padding.
      ASSERT_EQ(len, std::max(end, kMinFrame));
      const Bytes f(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(len));

      EXPECT_EQ(slice(f, 0, 6), kMacA);
      EXPECT_EQ(slice(f, 6, 6), kMacB);
      size_t addrAt = 0;
      if (v6) {
        EXPECT_EQ(f[kIP] >> 4, 6);
        EXPECT_EQ(get16(f, kIP + 4), 8 + dns.size());
        EXPECT_EQ(f[kIP + 6], 17);
        EXPECT_EQ(f[kIP + 7], 64);
        addrAt = kIP + 8;
        EXPECT_EQ(slice(f, addrAt, 16), kNode6);
        EXPECT_EQ(slice(f, addrAt + 16, 16), kClient6);
      } else {
        EXPECT_EQ(f[kIP], 0x45);
        EXPECT_EQ(get16(f, kIP + 2), 20 + 8 + dns.size());
        EXPECT_EQ(get16(f, kIP + 4), 0);       // ID
        EXPECT_EQ(get16(f, kIP + 6), 0x4000);  // DF
        EXPECT_EQ(f[kIP + 8], 64);
        EXPECT_EQ(f[kIP + 9], 17);
        addrAt = kIP + 12;
        EXPECT_EQ(slice(f, addrAt, 4), kNode4);
        EXPECT_EQ(slice(f, addrAt + 4, 4), kClient4);
        // Summed with its checksum in place, an intact header gives 0.
        EXPECT_EQ(refChecksum(slice(f, kIP, 20)), 0) << "IPv4 header checksum";
      }
      EXPECT_EQ(get16(f, udp), 53);
      EXPECT_EQ(get16(f, udp + 2), 40000);
      EXPECT_EQ(get16(f, udp + 4), 8 + dns.size());
      EXPECT_EQ(get16(f, udp + 6), refUDPChecksum(f, addrAt, v6 ? 16 : 4, udp));
      EXPECT_EQ(slice(f, udp + 8, dns.size()), dns);
      // Runs only for the short IPv4 reply, over offsets 45 to 59.
      for (size_t i = end; i < len; ++i) EXPECT_EQ(f[i], 0) << "padding at " << i;
    }
  }
}

TEST(BuildReply, RefusesWhatDoesNotFit) {
  Bytes buf = makeFrame({});
  const Query q = Parse(buf, targets());
  ASSERT_EQ(q.Verdict, Drop::kNone);
  // Query holds an offset and a copy of the peer, no pointers into the frame, so it stays valid
  // when `buf` is reallocated.
  buf.resize(200);
  // 158 bytes of DNS fill the 200 exactly, 159 are one too many. The refusal has to come first: it
  // writes nothing, whereas an accepted call swaps the addresses in `buf`.
  EXPECT_EQ(BuildReply(buf, q, Bytes(200 - kUDP4 - 8 + 1)), 0u);
  EXPECT_EQ(BuildReply(buf, q, Bytes(200 - kUDP4 - 8)), 200u);
}

}  // namespace
}  // namespace vantor::engine::xdp
