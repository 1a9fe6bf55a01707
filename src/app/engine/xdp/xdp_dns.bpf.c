// The node's XDP program: hands the DNS queries for the node to the AF_XDP
// socket of the receive queue they arrived on and passes every other frame
// to the kernel untouched.
//
// A frame is redirected only when it is untagged Ethernet carrying IPv4
// without options and not a fragment, or IPv6 whose next header is UDP, with
// a UDP destination port of `dns_port` and a destination address listed in
// `dns_addrs`. A queue without a socket in `xsks` passes the frame on
// (bpf_redirect_map's fallback). The listener checks each redirected frame
// again in full (lengths, checksums, source); this program only sorts.
//
// `dns_port` is set before the program is loaded; `dns_addrs` and `xsks` are
// filled by the listener after.
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/ipv6.h>
#include <linux/udp.h>

#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

// One of the node's addresses: family 4 or 6, the address in network order
// (IPv4 in the first four bytes, the rest zero).
struct dns_addr {
  __u8 family;
  __u8 pad[3];
  __u8 addr[16];
};

struct {
  __uint(type, BPF_MAP_TYPE_XSKMAP);
  __uint(max_entries, 1);  // set to the queue count before loading
  __type(key, __u32);
  __type(value, __u32);
} xsks SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 64);
  __type(key, struct dns_addr);
  __type(value, __u8);
} dns_addrs SEC(".maps");

// The node's UDP port, network order.
const volatile __u16 dns_port = 0;

SEC("xdp")
int vantor_xdp(struct xdp_md *ctx) {
  void *data = (void *)(long)ctx->data;
  void *end = (void *)(long)ctx->data_end;
  struct ethhdr *eth = data;
  struct udphdr *udp;
  struct dns_addr key = {};

  if ((void *)(eth + 1) > end) return XDP_PASS;
  if (eth->h_proto == bpf_htons(ETH_P_IP)) {
    struct iphdr *ip = (void *)(eth + 1);
    if ((void *)(ip + 1) > end) return XDP_PASS;
    if (ip->version != 4 || ip->ihl != 5) return XDP_PASS;
    if ((ip->frag_off & bpf_htons(0x3FFF)) != 0) return XDP_PASS;
    if (ip->protocol != IPPROTO_UDP) return XDP_PASS;
    udp = (void *)(ip + 1);
    key.family = 4;
    __builtin_memcpy(key.addr, &ip->daddr, 4);
  } else if (eth->h_proto == bpf_htons(ETH_P_IPV6)) {
    struct ipv6hdr *ip6 = (void *)(eth + 1);
    if ((void *)(ip6 + 1) > end) return XDP_PASS;
    if (ip6->version != 6 || ip6->nexthdr != IPPROTO_UDP) return XDP_PASS;
    udp = (void *)(ip6 + 1);
    key.family = 6;
    __builtin_memcpy(key.addr, &ip6->daddr, 16);
  } else {
    return XDP_PASS;
  }
  if ((void *)(udp + 1) > end) return XDP_PASS;
  if (udp->dest != dns_port) return XDP_PASS;
  if (bpf_map_lookup_elem(&dns_addrs, &key) == NULL) return XDP_PASS;
  return bpf_redirect_map(&xsks, ctx->rx_queue_index, XDP_PASS);
}

char LICENSE[] SEC("license") = "Dual BSD/GPL";
