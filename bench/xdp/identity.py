#!/usr/bin/python3
"""Are the node's answers over its XDP path byte for byte the ones its kernel path gives?

The same node process serves both: a query from the namespace "gen" crosses vsrv and is taken by
the XDP program; a query from this namespace reaches the node's UDP socket on the same address.
For the first N queries of each query file, asked without and with EDNS (bufsize 1232), the XDP
path's reply is compared with the kernel path's, all bytes but the ID. Round-robin rotation turns
a set at every answer, whichever path asks, so the kernel path is asked again (up to --turns times)
until its turn lines up with the XDP reply; a reply that matches no turn is shown decoded, with
whether its sorted RR sets agree.

    /usr/bin/python3 bench/xdp/identity.py --port 5302 --queries $D/queries --out identity.txt
"""
import argparse
import ctypes
import os
import socket
import sys

import dns.message
import dns.rdatatype

CLONE_NEWNET = 0x40000000
libc = ctypes.CDLL("libc.so.6", use_errno=True)


def socket_in(netns):
    """A UDP socket made inside the named network namespace (a socket keeps its namespace)."""
    own = os.open("/proc/self/ns/net", os.O_RDONLY)
    other = os.open("/run/netns/%s" % netns, os.O_RDONLY)
    try:
        if libc.setns(other, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns %s" % netns)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    finally:
        if libc.setns(own, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns back")
        os.close(own)
        os.close(other)
    return s


def ask(sock, addr, wire):
    sock.sendto(wire, addr)
    while True:
        data, _ = sock.recvfrom(65535)
        if data[:2] == wire[:2]:
            return data


def rrsets(wire):
    m = dns.message.from_wire(wire)
    out = []
    for name, sec in (("answer", m.answer), ("authority", m.authority), ("additional", m.additional)):
        for rr in sec:
            out.append((name, rr.name.to_text(), rr.rdtype, rr.ttl, tuple(sorted(r.to_text() for r in rr))))
    return m.flags, m.rcode(), sorted(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--addr", default="10.99.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--queries", required=True, help="folder of <file>.txt query lists")
    ap.add_argument("--files", default="mix cname wildcard nodata")
    ap.add_argument("--n", type=int, default=40)
    ap.add_argument("--turns", type=int, default=8)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    dst = (a.addr, a.port)
    xdp = socket_in("gen")
    kern = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for s in (xdp, kern):
        s.settimeout(2)
    lines, total, same, turned, differ = [], 0, 0, 0, 0
    qid = 1
    for f in a.files.split():
        with open(os.path.join(a.queries, f + ".txt")) as fh:
            qs = [l.split() for l in fh.read().splitlines()[: a.n]]
        for i, (name, qtype) in enumerate(qs):
            for edns in (False, True):
                q = dns.message.make_query(name, qtype, use_edns=0 if edns else False, payload=1232)
                q.flags = 0  # RD off, as the load generators ask an authoritative server
                q.id = qid
                qid = qid % 65535 + 1
                wire = q.to_wire()
                tag = "%s #%d %s %s %s" % (f, i, name, qtype, "edns" if edns else "plain")
                total += 1
                try:
                    rx = ask(xdp, dst, wire)
                except socket.timeout:
                    differ += 1
                    lines.append("NO XDP REPLY  %s" % tag)
                    continue
                match, tries, rk = False, 0, b""
                while tries < a.turns and not match:
                    tries += 1
                    try:
                        rk = ask(kern, dst, wire)
                    except socket.timeout:
                        break
                    match = rk[2:] == rx[2:]
                if match:
                    if tries == 1:
                        same += 1
                        lines.append("same          %s (%d bytes)" % (tag, len(rx)))
                    else:
                        turned += 1
                        lines.append("same, turn %d  %s (%d bytes)" % (tries, tag, len(rx)))
                else:
                    differ += 1
                    sets = "RR sets agree (order only)" if rk and rrsets(rk) == rrsets(rx) else "RR sets DIFFER"
                    lines.append("DIFFERENT     %s: %s\n  xdp:    %s\n  kernel: %s" % (tag, sets, rx.hex(), rk.hex()))
    summary = ("RESULT: %d replies compared: %d byte-identical (all but the ID) at once, %d byte-identical once the "
               "kernel path's round-robin turn lined up, %d different" % (total, same, turned, differ))
    with open(a.out, "w") as fh:
        fh.write(summary + "\n")
        fh.write("\n".join(lines) + "\n")
    print(summary)
    return 0 if differ == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
