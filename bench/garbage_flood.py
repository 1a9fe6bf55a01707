#!/usr/bin/python3
"""Garbage flood against a running node.

Sends random datagrams at full speed for a while (most of them unparsable,
some too short, some with the response flag set, some oversized, a few real
queries) while a second socket keeps asking one real query at an interval.
Prints the datagrams sent, how many of the real queries were answered, the
node's resident size before and after (with --pid) and how many log lines the
node wrote meanwhile (with --log, the file its standard output goes to).

    /usr/bin/python3 bench/garbage_flood.py --port 5353 --pid $(pidof vantor) \\
        --log .work/vantor.log 30

The end-to-end tests import this file for a short flood of their own.
"""

import argparse
import multiprocessing
import random
import socket
import sys
import threading
import time

import dns.message
import dns.rcode


def garbage(rng):
    """One random datagram: the mix a node on the internet meets."""
    kind = rng.random()
    if kind < 0.10:  # shorter than a header
        return rng.randbytes(rng.randrange(0, 12))
    if kind < 0.20:  # the response flag set: must not be answered
        d = bytearray(rng.randbytes(rng.randrange(12, 200)))
        d[2] |= 0x80
        return bytes(d)
    if kind < 0.22:  # larger than any receive buffer
        return rng.randbytes(rng.randrange(4097, 9000))
    if kind < 0.27:  # a real query
        q = dns.message.make_query("example.com.", "A", id=rng.randrange(65536))
        return q.to_wire()
    # a query header with random counts and random bytes after it: unparsable
    d = bytearray(rng.randbytes(rng.randrange(12, 600)))
    d[2] &= 0x7F
    return bytes(d)


def flood(addr, port, duration, sent, seed=None, sockets=8):
    """Sends garbage to addr:port for `duration` seconds as fast as the
    sockets take it; adds the number sent to `sent` (a multiprocessing.Value).
    The datagrams leave from several sockets in turn (several source ports),
    so they reach every receive queue of a node that spreads its sockets over
    workers by the sender's address."""
    rng = random.Random(seed)
    pool = [garbage(rng) for _ in range(4096)]
    socks = []
    for _ in range(sockets):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setblocking(False)
        s.connect((addr, port))
        socks.append(s)
    n = 0
    deadline = time.monotonic() + duration
    i = 0
    while True:
        for _ in range(256):
            try:
                socks[i % sockets].send(pool[i & 4095])
                n += 1
            except OSError:  # a full send buffer, or nobody listening yet
                pass
            i += 1
        if time.monotonic() >= deadline:
            break
        # The node's replies to these sockets are never read; the kernel
        # drops them once the receive buffers are full.
    for s in socks:
        s.close()
    with sent.get_lock():
        sent.value += n


def start_flood(addr, port, duration, senders=1):
    """Starts `senders` flooding processes; returns (processes, counter)."""
    sent = multiprocessing.Value("q", 0)
    procs = [multiprocessing.Process(target=flood, args=(addr, port, duration, sent, i),
                                     daemon=True) for i in range(senders)]
    for p in procs:
        p.start()
    return procs, sent


class Prober:
    """Asks one real query every `interval` seconds from its own socket, the
    way a resolver does: sent again every `retry` seconds until an answer
    comes or `timeout` has passed. Keeps (time asked, answered, sends) for
    each query."""

    def __init__(self, addr, port, name="example.com.", rdtype="A", interval=0.1,
                 timeout=1.0, retry=0.1, source="127.0.0.1"):
        self.dest = (addr, port)
        self.name, self.rdtype = name, rdtype
        self.interval, self.timeout, self.retry = interval, timeout, retry
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((source, 0))
        self.results = []
        self._stop = threading.Event()
        self._thread = None
        self._id = 0

    def ask(self):
        """One query: (answered with records in time, datagrams sent)."""
        self._id = (self._id + 1) & 0xFFFF
        wire = dns.message.make_query(self.name, self.rdtype, id=self._id).to_wire()
        now = time.monotonic()
        deadline = now + self.timeout
        sends = 0
        next_send = now
        while True:
            now = time.monotonic()
            if now >= deadline:
                return False, sends
            if now >= next_send:
                self.sock.sendto(wire, self.dest)
                sends += 1
                next_send = now + self.retry
            self.sock.settimeout(max(0.001, min(deadline, next_send) - now))
            try:
                data = self.sock.recv(65535)
            except socket.timeout:
                continue
            try:
                r = dns.message.from_wire(data)
            except Exception:
                continue
            if r.id == self._id:
                return r.rcode() == dns.rcode.NOERROR and bool(r.answer), sends

    def run(self, duration):
        deadline = time.monotonic() + duration
        while not self._stop.is_set() and time.monotonic() < deadline:
            t = time.monotonic()
            self.results.append((t,) + self.ask())
            self._stop.wait(max(0.0, self.interval - (time.monotonic() - t)))

    def start(self, duration):
        self._thread = threading.Thread(target=self.run, args=(duration,), daemon=True)
        self._thread.start()

    def join(self):
        self._stop.set()
        self._thread.join()

    def close(self):
        self.sock.close()

    def answered(self):
        return sum(1 for _, ok, _ in self.results if ok)

    def first_try(self):
        """Queries answered without a second send."""
        return sum(1 for _, ok, sends in self.results if ok and sends == 1)


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def count_lines(path):
    try:
        with open(path, "rb") as f:
            return sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 20), b""))
    except OSError:
        return 0


def main():
    ap = argparse.ArgumentParser(description="Random datagrams at full speed against a node, "
                                 "with real queries asked meanwhile.")
    ap.add_argument("duration", nargs="?", type=float, default=30.0, help="seconds (30)")
    ap.add_argument("--addr", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=5353)
    ap.add_argument("--pid", type=int, help="the node's process id, for its resident size")
    ap.add_argument("--log", help="file the node's standard output goes to, to count its lines")
    ap.add_argument("--name", default="example.com.", help="the real query's name")
    ap.add_argument("--type", default="A", help="the real query's type")
    ap.add_argument("--senders", type=int, default=1, help="flooding processes (1)")
    ap.add_argument("--interval", type=float, default=0.05, help="seconds between real queries")
    args = ap.parse_args()

    rss_before = rss_kb(args.pid) if args.pid else None
    lines_before = count_lines(args.log) if args.log else None
    prober = Prober(args.addr, args.port, args.name, args.type, interval=args.interval)
    if not prober.ask()[0]:
        print("the node does not answer %s %s before the flood" % (args.name, args.type),
              file=sys.stderr)
        return 1
    prober.results.clear()
    t0 = time.monotonic()
    procs, sent = start_flood(args.addr, args.port, args.duration, args.senders)
    prober.start(args.duration)
    for p in procs:
        p.join()
    prober.join()
    prober.close()
    elapsed = time.monotonic() - t0

    print("duration          %.1f s" % elapsed)
    print("datagrams sent    %d (%.0f per second)" % (sent.value, sent.value / elapsed))
    asked = len(prober.results)
    print("real queries      %d answered of %d asked (%d at the first send; a query is sent "
          "again every %.2f s for up to %.1f s)"
          % (prober.answered(), asked, prober.first_try(), prober.retry, prober.timeout))
    worst = longest_gap(prober.results)
    print("longest unanswered stretch %.2f s" % worst)
    if args.pid:
        try:
            after = rss_kb(args.pid)
            print("RSS               %d kB before, %d kB after (%+d kB)"
                  % (rss_before, after, after - rss_before))
        except OSError:
            print("RSS               %d kB before; the node is gone" % rss_before)
    if args.log:
        print("log lines written %d" % (count_lines(args.log) - lines_before))
    return 0


def longest_gap(results):
    """The longest stretch of time covered by unanswered queries in a row."""
    worst, start = 0.0, None
    for t, ok, _ in results:
        if not ok and start is None:
            start = t
        elif ok and start is not None:
            worst = max(worst, t - start)
            start = None
    if start is not None and results:
        worst = max(worst, results[-1][0] - start)
    return worst


if __name__ == "__main__":
    sys.exit(main())
