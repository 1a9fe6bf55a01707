// noise: random and malformed frames to a DNS server's MAC address, interleaved with valid
// queries, sent with a raw AF_PACKET socket on the generator's side of a veth pair; a second
// AF_PACKET socket on the same interface captures what comes back.
//
//   cc -O2 -o noise noise.c
//   ip netns exec gen ./noise -i vgen -m <vsrv MAC> -s 10.99.0.2 -d 10.99.0.1 -p 5302
//       -q queries/mix.txt -l 600 -r 40000 -v 4000 [-6 <vsrv IPv6 address>]
//
// Every kind of frame has its own block of UDP source ports (kind k: 50000 + 256 k .. + 255;
// valid queries 40000..40063) and carries its kind in the top 5 bits of the DNS ID, so a reply
// names the kind it answers. Kinds marked "answer" are
// frames a correct server answers (a valid query, one with IPv4 options, one with UDP checksum
// 0); every other kind must get no DNS reply at all: bad checksums and lengths, truncated
// headers, fragments, IPv6 (the server listens on IPv4), VLAN tags, garbage, and well-formed
// UDP to the server's port whose payload is noise to a DNS server (under 12 bytes, or QR set).
// Source addresses stay 10.99.0.2 (the generator's own), so nothing is routed anywhere else.
//
// Prints a table every -t seconds (10) and at the end, then "RESULT: ok" or "RESULT: FAIL
// (...)": FAIL when a must-not-answer kind got a reply, or when fewer than 99 % of the valid
// queries were answered. Exit status 0 only for ok.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum {
  K_VALID, K_IPOPT_VALID, K_CSUM_ZERO,  // answered by a correct server
  K_BAD_IPCSUM, K_BAD_UDPCSUM, K_IPLEN_LONG, K_IPLEN_SHORT, K_UDPLEN_LONG, K_UDPLEN_SHORT,
  K_IPOPT_NOISE, K_FRAG_FIRST, K_FRAG_LATER, K_IPV6_EXT, K_IPV6_UDP, K_TRUNC_IP, K_TRUNC_UDP,
  K_SHORT_DNS, K_QR_SET, K_VLAN, K_GARBAGE, K_BAD_IHL, K_KINDS
};
static const char *kName[K_KINDS] = {
    "valid", "ipv4-options+query", "udp-csum-0+query", "bad-ip-csum", "bad-udp-csum",
    "ip-len>frame", "ip-len<udp-len", "udp-len>ip", "udp-len<8", "ipv4-options+noise",
    "fragment-first", "fragment-later", "ipv6-ext-hdr", "ipv6-udp", "truncated-ip",
    "truncated-udp", "dns<12-bytes", "dns-qr-set", "vlan-tagged", "garbage", "bad-ihl"};
static int answered_kind(int k) { return k <= K_CSUM_ZERO; }

static uint8_t my_mac[6], dst_mac[6];
static uint32_t src_ip, dst_ip;
static uint8_t dst6[16];
static int port;

struct query { uint8_t wire[300]; int len; };
static struct query *qs;
static size_t nq;

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static uint64_t rng = 88172645463325252ull;
static uint32_t rnd(void) {
  rng ^= rng << 13; rng ^= rng >> 7; rng ^= rng << 17;
  return (uint32_t)(rng >> 16);
}

static uint32_t sum16(const uint8_t *p, int n, uint32_t s) {
  for (int i = 0; i + 1 < n; i += 2) s += (uint32_t)(p[i] << 8 | p[i + 1]);
  if (n & 1) s += (uint32_t)(p[n - 1] << 8);
  return s;
}
static uint16_t fold(uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return (uint16_t)~s;
}
static void put16(uint8_t *p, uint16_t v) { p[0] = v >> 8; p[1] = v & 255; }

static int qtype(const char *t) {
  static const struct { const char *n; int v; } tab[] = {
      {"A", 1}, {"NS", 2}, {"CNAME", 5}, {"SOA", 6}, {"MX", 15}, {"TXT", 16}, {"AAAA", 28},
      {"SRV", 33}, {"CAA", 257}};
  for (size_t i = 0; i < sizeof tab / sizeof tab[0]; i++)
    if (!strcasecmp(t, tab[i].n)) return tab[i].v;
  return 1;
}

static int build_query(struct query *q, const char *name, int type) {
  uint8_t *p = q->wire;
  memset(p, 0, 12);
  p[5] = 1;
  int o = 12;
  for (const char *s = name; *s;) {
    const char *dot = strchr(s, '.');
    int l = dot ? (int)(dot - s) : (int)strlen(s);
    if (l == 0) break;
    if (l > 63 || o + l + 6 >= (int)sizeof q->wire) return -1;
    p[o++] = (uint8_t)l;
    memcpy(p + o, s, l);
    o += l;
    s += l + (dot ? 1 : 0);
  }
  p[o++] = 0;
  put16(p + o, (uint16_t)type); o += 2;
  put16(p + o, 1); o += 2;
  q->len = o;
  return 0;
}

// Ethernet header; returns its length
static int eth(uint8_t *f, uint16_t type) {
  memcpy(f, dst_mac, 6);
  memcpy(f + 6, my_mac, 6);
  put16(f + 12, type);
  return 14;
}

// UDP header and payload at u, its checksum over the pseudo-header sum `pseudo` (addresses only)
static void udp_fill(uint8_t *u, uint16_t sport, const uint8_t *pl, int n, uint32_t pseudo) {
  put16(u, sport);
  put16(u + 2, (uint16_t)port);
  put16(u + 4, (uint16_t)(8 + n));
  put16(u + 6, 0);
  memcpy(u + 8, pl, n);
  uint16_t c = fold(sum16(u, 8 + n, pseudo + IPPROTO_UDP + 8 + n));
  put16(u + 6, c ? c : 0xffff);
}

// IPv4 + UDP around payload at f (Ethernet already written, 14 bytes); ihl in words, opt bytes
// filled with NOPs; returns the frame length. The checksums are right; callers spoil them.
static int ip_udp(uint8_t *f, int ihl, const uint8_t *pl, int n, uint16_t sport, uint16_t frag) {
  uint8_t *ip = f + 14, *udp = ip + ihl * 4;
  memset(ip, 0, ihl * 4);
  ip[0] = 0x40 | ihl;
  put16(ip + 2, (uint16_t)(ihl * 4 + 8 + n));
  put16(ip + 4, (uint16_t)rnd());
  put16(ip + 6, frag);
  ip[8] = 64;
  ip[9] = IPPROTO_UDP;
  memcpy(ip + 12, &src_ip, 4);
  memcpy(ip + 16, &dst_ip, 4);
  for (int i = 20; i < ihl * 4; i++) ip[i] = 1;  // NOP options
  put16(ip + 10, fold(sum16(ip, ihl * 4, 0)));
  udp_fill(udp, sport, pl, n, sum16(ip + 12, 8, 0));
  return 14 + ihl * 4 + 8 + n;
}

static void fix_ipcsum(uint8_t *f) {
  uint8_t *ip = f + 14;
  int ihl = (ip[0] & 15) * 4;
  put16(ip + 10, 0);
  put16(ip + 10, fold(sum16(ip, ihl, 0)));
}

static int ipv6_udp(uint8_t *f, const uint8_t *pl, int n, uint16_t sport, int ext) {
  int o = eth(f, ETH_P_IPV6);
  uint8_t *ip6 = f + o;
  memset(ip6, 0, 40);
  ip6[0] = 0x60;
  int elen = ext ? 8 : 0;
  put16(ip6 + 4, (uint16_t)(elen + 8 + n));
  ip6[6] = ext ? (rnd() & 1 ? 0 : 60) : IPPROTO_UDP;  // hop-by-hop or destination options
  ip6[7] = 64;
  ip6[8] = 0xfe; ip6[9] = 0x80; ip6[15] = 2;  // fe80::2, the generator's side
  memcpy(ip6 + 24, dst6, 16);
  uint8_t *u = ip6 + 40;
  if (ext) {
    memset(u, 0, 8);
    u[0] = IPPROTO_UDP;  // next header; length 0 = 8 bytes; PadN fills the rest
    u[2] = 1; u[3] = 4;
    u += 8;
  }
  udp_fill(u, sport, pl, n, sum16(ip6 + 8, 32, 0));
  return (int)(u + 8 + n - f);
}

// one frame of kind k into f; returns its length
static int make(int k, uint8_t *f) {
  struct query *q = &qs[rnd() % nq];
  uint8_t pl[300];
  memcpy(pl, q->wire, q->len);
  put16(pl, (uint16_t)(k << 11 | (rnd() & 0x7ff)));
  int n = q->len, len;
  uint16_t sport = k == K_VALID ? 40000 + rnd() % 64 : 50000 + 256 * k + rnd() % 256;
  eth(f, ETH_P_IP);
  switch (k) {
    case K_VALID: return ip_udp(f, 5, pl, n, sport, 0x4000);
    case K_IPOPT_VALID: return ip_udp(f, 6 + rnd() % 10, pl, n, sport, 0x4000);
    case K_CSUM_ZERO: len = ip_udp(f, 5, pl, n, sport, 0); put16(f + 14 + 20 + 6, 0); return len;
    case K_BAD_IPCSUM: len = ip_udp(f, 5, pl, n, sport, 0); f[14 + 10] ^= 1 + rnd() % 255; return len;
    case K_BAD_UDPCSUM:
      len = ip_udp(f, 5, pl, n, sport, 0);
      f[14 + 20 + 6] ^= 1 + rnd() % 255;
      if (!f[14 + 26] && !f[14 + 27]) f[14 + 27] = 1;
      return len;
    case K_IPLEN_LONG:
      len = ip_udp(f, 5, pl, n, sport, 0);
      put16(f + 16, (uint16_t)(len - 14 + 1 + rnd() % 200)); fix_ipcsum(f);
      return len;
    case K_IPLEN_SHORT:  // the IP datagram ends inside the UDP payload the UDP length claims
      len = ip_udp(f, 5, pl, n, sport, 0);
      put16(f + 16, (uint16_t)(20 + 8 + rnd() % (n - 1))); fix_ipcsum(f);
      return len;
    case K_UDPLEN_LONG: len = ip_udp(f, 5, pl, n, sport, 0); put16(f + 14 + 24, (uint16_t)(8 + n + 1 + rnd() % 100)); return len;
    case K_UDPLEN_SHORT: len = ip_udp(f, 5, pl, n, sport, 0); put16(f + 14 + 24, (uint16_t)(rnd() % 8)); return len;
    case K_IPOPT_NOISE: pl[2] |= 0x80; return ip_udp(f, 6 + rnd() % 10, pl, n, sport, 0);
    case K_FRAG_FIRST: {  // first fragment: UDP header and part of the query, more to come
      int part = 8 + (n / 2 & ~7);
      len = ip_udp(f, 5, pl, n, sport, 0x2000);
      put16(f + 16, (uint16_t)(20 + part)); fix_ipcsum(f);
      return 14 + 20 + part;
    }
    case K_FRAG_LATER:  // a later fragment: offset 1..64 (8-byte units), random bytes
      len = ip_udp(f, 5, pl, n, sport, (uint16_t)((rnd() & 1 ? 0x2000 : 0) | (1 + rnd() % 64)));
      for (int i = 14 + 20; i < len; i++) f[i] = (uint8_t)rnd();
      put16(f + 14 + 20 + 2, (uint16_t)port);  // looks like UDP to the port to a careless parser
      return len;
    case K_IPV6_EXT: return ipv6_udp(f, pl, n, sport, 1);
    case K_IPV6_UDP: return ipv6_udp(f, pl, n, sport, 0);
    case K_TRUNC_IP: ip_udp(f, 5, pl, n, sport, 0); return 14 + 1 + rnd() % 19;
    case K_TRUNC_UDP: ip_udp(f, 5, pl, n, sport, 0); put16(f + 16, 20 + 4); fix_ipcsum(f); return 14 + 20 + 1 + rnd() % 7;
    case K_SHORT_DNS: return ip_udp(f, 5, pl, (int)(rnd() % 12), sport, 0);
    case K_QR_SET: pl[2] |= 0x80; return ip_udp(f, 5, pl, n, sport, 0);
    case K_VLAN: {
      uint8_t tmp[400];
      len = ip_udp(f, 5, pl, n, sport, 0);
      memcpy(tmp, f + 12, len - 12);
      put16(f + 12, ETH_P_8021Q);
      put16(f + 14, (uint16_t)(1 + rnd() % 4094));
      memcpy(f + 16, tmp, len - 12);
      return len + 4;
    }
    case K_BAD_IHL: len = ip_udp(f, 5, pl, n, sport, 0); f[14] = 0x40 | (rnd() % 5); fix_ipcsum(f); return len;
    default: {  // garbage: random ethertype (sometimes IPv4) and bytes
      len = 15 + rnd() % 300;
      for (int i = 12; i < len; i++) f[i] = (uint8_t)rnd();
      if (rnd() % 3 == 0) put16(f + 12, ETH_P_IP);
      return len;
    }
  }
}

int main(int argc, char **argv) {
  const char *ifname = "vgen", *qfile = NULL;
  double secs = 600, noise_rate = 40000, valid_rate = 4000, every = 10;
  int c;
  memset(dst6, 0, 16); dst6[0] = 0xfe; dst6[1] = 0x80; dst6[15] = 1;
  while ((c = getopt(argc, argv, "i:m:s:d:p:q:l:r:v:t:6:")) != -1) {
    switch (c) {
      case 'i': ifname = optarg; break;
      case 'm': if (sscanf(optarg, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &dst_mac[0], &dst_mac[1], &dst_mac[2], &dst_mac[3], &dst_mac[4], &dst_mac[5]) != 6) return 2; break;
      case 's': inet_pton(AF_INET, optarg, &src_ip); break;
      case 'd': inet_pton(AF_INET, optarg, &dst_ip); break;
      case 'p': port = atoi(optarg); break;
      case 'q': qfile = optarg; break;
      case 'l': secs = atof(optarg); break;
      case 'r': noise_rate = atof(optarg); break;
      case 'v': valid_rate = atof(optarg); break;
      case 't': every = atof(optarg); break;
      case '6': inet_pton(AF_INET6, optarg, dst6); break;
      default:
        fprintf(stderr, "usage: noise -i IF -m DSTMAC -s SRC -d DST -p PORT -q QUERYFILE [-l SECS] [-r NOISE/s] [-v VALID/s] [-t REPORT_SECS] [-6 DST6]\n");
        return 2;
    }
  }
  if (!qfile || !port || !src_ip || !dst_ip || secs > 3600) { fprintf(stderr, "noise: bad arguments\n"); return 2; }
  FILE *fq = fopen(qfile, "r");
  if (!fq) { perror(qfile); return 1; }
  size_t cap = 1024;
  qs = malloc(cap * sizeof *qs);
  char line[512], name[300], type[32];
  while (fgets(line, sizeof line, fq) && nq < 100000) {
    if (sscanf(line, "%299s %31s", name, type) != 2) continue;
    if (nq == cap) qs = realloc(qs, (cap *= 2) * sizeof *qs);
    if (build_query(&qs[nq], name, qtype(type)) == 0) nq++;
  }
  fclose(fq);
  if (!nq) { fprintf(stderr, "noise: no queries\n"); return 1; }

  int ifindex = (int)if_nametoindex(ifname);
  if (!ifindex) { perror(ifname); return 1; }
  int tx = socket(AF_PACKET, SOCK_RAW, 0);  // protocol 0: sends only, receives nothing
  int rx = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK, htons(ETH_P_ALL));
  if (tx < 0 || rx < 0) { perror("AF_PACKET"); return 1; }
  struct sockaddr_ll ll = {.sll_family = AF_PACKET, .sll_protocol = htons(ETH_P_ALL), .sll_ifindex = ifindex};
  if (bind(rx, (struct sockaddr *)&ll, sizeof ll) < 0) { perror("bind"); return 1; }
  int big = 16 << 20;
  setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  // our own MAC
  {
    char path[128];
    snprintf(path, sizeof path, "/sys/class/net/%s/address", ifname);
    FILE *fm = fopen(path, "r");
    if (!fm || fscanf(fm, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &my_mac[0], &my_mac[1], &my_mac[2], &my_mac[3], &my_mac[4], &my_mac[5]) != 6) { perror(path); return 1; }
    fclose(fm);
  }
  // UDP sockets on the source ports of the kinds that get answers, so the generator's kernel
  // takes those replies quietly (no port-unreachable back to the server); never read
  for (int p = 40000; p < 50000 + 256 * (K_CSUM_ZERO + 1); p++) {
    if (p == 40064) p = 50000 + 256 * K_IPOPT_VALID;
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)p), .sin_addr.s_addr = src_ip};
    if (u < 0 || bind(u, (struct sockaddr *)&a, sizeof a) < 0) { perror("bind udp"); return 1; }
  }
  struct sockaddr_ll to = {.sll_family = AF_PACKET, .sll_ifindex = ifindex, .sll_halen = 6};
  memcpy(to.sll_addr, dst_mac, 6);

  long sent[K_KINDS] = {0}, replies[K_KINDS] = {0}, foreign = 0, icmp = 0, icmp6 = 0, other = 0, send_err = 0;
  uint8_t f[600], r[2048];
  double t0 = now(), end = t0 + secs, next_report = t0 + every;
  double total_rate = noise_rate + valid_rate;
  long total = 0;
  int shown = 0;
  for (;;) {
    double t = now();
    if (t >= end + 1.0) break;  // one more second to collect late replies
    if (t < end) {
      long due = (long)(total_rate * (t - t0)) - total;
      for (long i = 0; i < due && i < 256; i++) {
        int k = (rnd() % 1000000) < valid_rate / total_rate * 1e6 ? K_VALID : 1 + (int)(rnd() % (K_KINDS - 1));
        int len = make(k, f);
        if (sendto(tx, f, len, 0, (struct sockaddr *)&to, sizeof to) < 0) send_err++; else sent[k]++;
        total++;
      }
    }
    struct sockaddr_ll from;
    socklen_t fl;
    ssize_t n;
    for (int i = 0; i < 256; i++) {
      fl = sizeof from;
      n = recvfrom(rx, r, sizeof r, 0, (struct sockaddr *)&from, &fl);
      if (n < 0) break;
      if (from.sll_pkttype == PACKET_OUTGOING) continue;
      uint16_t et = (uint16_t)(r[12] << 8 | r[13]);
      if (et == ETH_P_IP && n >= 34) {
        int ihl = (r[14] & 15) * 4;
        uint32_t s;
        memcpy(&s, r + 26, 4);
        if (s != dst_ip) { other++; continue; }
        if (r[23] == IPPROTO_ICMP) { icmp++; continue; }
        if (r[23] != IPPROTO_UDP || n < 14 + ihl + 8) { other++; continue; }
        int sp = r[14 + ihl] << 8 | r[15 + ihl], dp = r[16 + ihl] << 8 | r[17 + ihl];
        if (sp != port) { other++; continue; }
        // a reply to one of our frames names its kind twice: by port and in the DNS ID's top
        // bits; a reply where the two disagree answers someone else on this interface (a check
        // query from another tool), and is counted apart
        int dns = 14 + ihl + 8, id = n >= dns + 2 ? (r[dns] << 8 | r[dns + 1]) : -1;
        int k = dp >= 40000 && dp < 40064 ? K_VALID : dp >= 50000 ? (dp - 50000) / 256 : -1;
        if (k < 0 || k >= K_KINDS || id < 0 || id >> 11 != k) { foreign++; continue; }
        replies[k]++;
        if (!answered_kind(k) && shown < 5) {  // the first few offending replies, whole
          printf("reply to a noise frame of kind %s, %zd bytes:", kName[k], n);
          for (ssize_t j = 0; j < n && j < 160; j++) printf("%s%02x", j % 32 ? "" : "\n  ", r[j]);
          printf("\n");
          shown++;
        }
      } else if (et == ETH_P_IPV6 && n >= 54 && r[20] == 58) {
        icmp6++;
      } else if (et != ETH_P_ARP && et != ETH_P_IPV6) {
        other++;
      }
    }
    int final = t >= end + 1.0 - 1e-3;
    if (t >= next_report || final) {
      next_report += every;
      long bad = 0;
      for (int k = 0; k < K_KINDS; k++) if (!answered_kind(k)) bad += replies[k];
      printf("[%6.0fs] valid sent=%ld answered=%ld (%.2f%%) noise sent=%ld noise replies=%ld icmp=%ld icmp6=%ld "
             "other=%ld foreign replies=%ld send_err=%ld\n",
             t - t0, sent[K_VALID], replies[K_VALID], sent[K_VALID] ? 100.0 * replies[K_VALID] / sent[K_VALID] : 0.0,
             total - sent[K_VALID], bad, icmp, icmp6, other, foreign, send_err);
      fflush(stdout);
    }
    if (t < end) {
      // pace: sleep a little when ahead
      long due = (long)(total_rate * (now() - t0)) - total;
      if (due <= 0) usleep(100);
    } else {
      usleep(1000);
    }
  }
  printf("  %-22s %12s %10s %s\n", "kind", "sent", "replies", "expected");
  long bad = 0;
  for (int k = 0; k < K_KINDS; k++) {
    printf("  %-22s %12ld %10ld %s\n", kName[k], sent[k], replies[k], answered_kind(k) ? "answers" : "none");
    if (!answered_kind(k)) bad += replies[k];
  }
  double ok_share = sent[K_VALID] ? (double)replies[K_VALID] / sent[K_VALID] : 0;
  printf("  total: %ld frames in %.0f s; icmp from the server %ld, icmpv6 %ld, other frames %ld, replies to others "
         "%ld, send errors %ld\n", total, secs, icmp, icmp6, other, foreign, send_err);
  if (bad == 0 && ok_share >= 0.99) {
    printf("RESULT: ok (no reply to %ld noise frames; %.2f %% of %ld valid queries answered)\n", total - sent[K_VALID], 100 * ok_share, sent[K_VALID]);
    return 0;
  }
  printf("RESULT: FAIL (%ld replies to noise frames; %.2f %% of valid queries answered)\n", bad, 100 * ok_share);
  return 1;
}
