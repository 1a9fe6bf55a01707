"""End-to-end tests of the node facing hostile or broken input: packets that
get no reply, error replies, bounded UDP replies, TCP connection limits,
response rate limiting, forged traffic between two nodes and a garbage flood
while nobody reads the log."""

import os
import re
import resource
import select
import signal
import socket
import struct
import sys
import threading
import time
import unittest

import dns.edns
import dns.flags
import dns.message
import dns.name
import dns.opcode
import dns.rcode
import dns.rrset
import dns.update

from harness import SOURCE, Node, eventually, need_broker, sql

sys.path.insert(0, os.path.join(SOURCE, "bench"))
import garbage_flood  # noqa: E402


def header(qid=0x4242, flags=0, qd=1, an=0, ns=0, ar=0):
    return struct.pack("!6H", qid, flags, qd, an, ns, ar)


def question(name, rdtype=1, rdclass=1):
    return dns.name.from_text(name).to_wire() + struct.pack("!HH", rdtype, rdclass)


OPT_1232 = b"\x00" + struct.pack("!HHIH", 41, 1232, 0, 0)  # root owner, no options


def udp_exchange(port, payload, timeout=2.0, source="127.0.0.1"):
    """Sends one datagram; the first reply, or None when none came in time."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind((source, 0))
        s.settimeout(timeout)
        s.sendto(payload, ("127.0.0.1", port))
        try:
            return s.recv(65535)
        except socket.timeout:
            return None
    finally:
        s.close()


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def tcp_exchange(port, payload, timeout=5.0, source="127.0.0.1"):
    """Sends one length-prefixed request; the reply, or None when the
    connection ended or stayed silent."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))
    try:
        s.sendall(struct.pack("!H", len(payload)) + payload)
        try:
            n = recv_exact(s, 2)
            return None if n is None else recv_exact(s, struct.unpack("!H", n)[0])
        except (socket.timeout, ConnectionResetError):
            return None
    finally:
        s.close()


def rows(*records):
    """SQL inserting origin records (id, site, type, name, content) served by
    the node."""
    return [("INSERT INTO t_dns_record_origin (f_id, f_site_id, f_type, f_name, f_content, "
             "f_ttl, f_is_proxy, f_priority, f_deleted_at) VALUES (?, ?, ?, ?, ?, 300, 2, 0, 0)",
             r) for r in records]


# TXT values whose replies fit 512 bytes (300 bytes of text: whole also when
# a query advertises only 100, which counts as 512), fit the EDNS bound of
# 1232 but not 512 (600 bytes), and fit no UDP bound (1500 bytes).
TXT_300, TXT_600, TXT_1500 = "m" * 300, "s" * 600, "b" * 1500


def txt_of(r):
    return b"".join(s for rrset in r.answer for rd in rrset for s in rd.strings).decode()


@need_broker
class Replies(unittest.TestCase):
    """One node: what gets no reply, the error replies and the UDP size
    bounds."""

    @classmethod
    def setUpClass(cls):
        cls.node = Node()
        for statement, args in rows((901, 1, "TXT", "mid", TXT_300),
                                    (902, 1, "TXT", "big", TXT_600),
                                    (903, 1, "TXT", "huge", TXT_1500)):
            sql(cls.node.db, statement, *args)
        cls.node.start()

    @classmethod
    def tearDownClass(cls):
        try:
            assert cls.node.stop() == 0, cls.node.stdout()
        finally:
            cls.node.cleanup()

    def assertAnswered(self, tcp=False, source="127.0.0.1"):
        q = dns.message.make_query("example.com.", "A")
        if tcp:
            data = tcp_exchange(self.node.port, q.to_wire(), source=source)
        else:
            data = udp_exchange(self.node.port, q.to_wire(), source=source)
        self.assertIsNotNone(data, "a real query got no reply")
        r = dns.message.from_wire(data)
        self.assertEqual(r.id, q.id)
        self.assertEqual([rd.to_text() for rrset in r.answer for rd in rrset], ["192.0.2.10"])

    def test_responses_and_short_packets_get_no_reply_and_no_log_line(self):
        reply = dns.message.make_response(dns.message.make_query("example.com.", "A"))
        reply.answer.append(dns.rrset.from_text("example.com.", 60, "IN", "A", "192.0.2.1"))
        cases = {
            "a response (QR set)": reply.to_wire(),
            "a bare header with QR set": header(flags=0x8000, qd=0),
            "one byte": b"\x00",
            "eleven bytes": header()[:11],
            "empty": b"",
        }
        log_before = self.node.stdout()
        socks, tcp_socks = {}, {}
        for label, payload in cases.items():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.addCleanup(s.close)
            s.bind(("127.0.0.1", 0))
            s.sendto(payload, ("127.0.0.1", self.node.port))
            socks[s] = label
        for label, payload in cases.items():
            s = socket.create_connection(("127.0.0.1", self.node.port), timeout=5)
            self.addCleanup(s.close)
            s.sendall(struct.pack("!H", len(payload)) + payload)
            tcp_socks[s] = label
        # One wait of a second for all of them together.
        deadline = time.monotonic() + 1.0
        replied = []
        while time.monotonic() < deadline:
            ready, _, _ = select.select(list(socks) + list(tcp_socks), [], [],
                                        max(0.0, deadline - time.monotonic()))
            for s in ready:
                if s in socks:
                    replied.append(("udp", socks.pop(s), s.recv(65535)))
                else:
                    try:
                        data = s.recv(65535)
                    except ConnectionResetError:
                        data = b""
                    label = tcp_socks.pop(s)
                    if data:  # an end of the connection is no reply
                        replied.append(("tcp", label, data))
        self.assertEqual(replied, [])
        self.assertEqual(self.node.stdout()[len(log_before):], "")
        # The listeners still serve: a real query right after, on both.
        self.assertAnswered()
        self.assertAnswered(tcp=True)

    def test_error_replies(self):
        ex = question("example.com.")
        notify = dns.message.make_query("example.com.", "SOA")
        notify.set_opcode(dns.opcode.NOTIFY)
        update = dns.update.UpdateMessage("example.com.")
        update.add("www", 60, "A", "192.0.2.77")
        chaos = dns.message.make_query("version.bind.", "TXT", "CH")
        edns1 = dns.message.make_query("example.com.", "A")
        edns1.use_edns(1)  # (make_query's use_edns=1 gives version 0 in dnspython 2.3)
        self.assertEqual(dns.message.from_wire(edns1.to_wire()).edns, 1)
        rcode_bits = dns.message.make_query("example.com.", "A")
        rcode_bits.set_rcode(dns.rcode.REFUSED)
        long_name = b"".join(b"\x3f" + b"a" * 63 for _ in range(5)) + b"\x00"  # 321 octets
        # (label, query wire, rcode, answers expected, question echoed, OPT version expected)
        cases = [
            ("two questions", header(qd=2) + ex + question("www.example.com."),
             dns.rcode.FORMERR, False, None, None),
            ("no question", header(qd=0), dns.rcode.FORMERR, False, None, None),
            ("two OPT records", header(ar=2) + ex + OPT_1232 + OPT_1232,
             dns.rcode.FORMERR, False, None, None),
            ("a name of 321 octets", header() + long_name + struct.pack("!HH", 1, 1),
             dns.rcode.FORMERR, False, None, None),
            ("NOTIFY", notify.to_wire(), dns.rcode.NOTIMP, False, notify.question, None),
            ("UPDATE", update.to_wire(), dns.rcode.NOTIMP, False, update.zone, None),
            ("class CH", chaos.to_wire(), dns.rcode.REFUSED, False, None, None),
            ("EDNS version 1", edns1.to_wire(), dns.rcode.BADVERS, False, None, 0),
            ("RCODE bits in the query", rcode_bits.to_wire(), dns.rcode.NOERROR, True, None,
             None),
        ]
        for tcp in (False, True):
            for label, wire, rcode, answers, echoed, opt_version in cases:
                with self.subTest(label, tcp=tcp):
                    if tcp:
                        data = tcp_exchange(self.node.port, wire)
                    else:
                        data = udp_exchange(self.node.port, wire)
                    self.assertIsNotNone(data, "no reply")
                    r = dns.message.from_wire(data)
                    self.assertEqual(r.id, struct.unpack("!H", wire[:2])[0])
                    self.assertTrue(r.flags & dns.flags.QR)
                    self.assertEqual(dns.rcode.to_text(r.rcode()), dns.rcode.to_text(rcode))
                    if answers:
                        self.assertEqual([rd.to_text() for rrset in r.answer for rd in rrset],
                                         ["192.0.2.10"])
                    else:
                        self.assertEqual(r.answer, [])
                    if echoed is not None:
                        self.assertEqual(r.question, echoed)
                        self.assertEqual(r.opcode(), dns.message.from_wire(wire).opcode())
                    if opt_version is not None:
                        self.assertEqual(r.edns, opt_version)

    def test_datagram_sizes(self):
        # Queries longer than 512 bytes (grown with an EDNS padding option) are
        # served whole up to the 4,096-byte receive buffer; a longer datagram
        # gets a format error. (The reply carries the query's OPT back, so a
        # reply to a long query may exceed the UDP bound and be truncated.)
        def padded(size):
            empty = dns.message.make_query("example.com.", "A", use_edns=0, payload=1232,
                                           options=[dns.edns.GenericOption(12, b"")])
            pad = size - len(empty.to_wire())
            empty.use_edns(0, payload=1232, options=[dns.edns.GenericOption(12, b"\0" * pad)])
            wire = empty.to_wire(max_size=65535)
            self.assertEqual(len(wire), size)
            return empty, wire

        # (datagram size, rcode, answered in full)
        cases = [(1100, dns.rcode.NOERROR, True), (4096, dns.rcode.NOERROR, False),
                 (4097, dns.rcode.FORMERR, False), (9000, dns.rcode.FORMERR, False)]
        for size, rcode, whole in cases:
            with self.subTest(size=size):
                q, wire = padded(size)
                data = udp_exchange(self.node.port, wire)
                self.assertIsNotNone(data, "no reply")
                self.assertEqual(struct.unpack("!H", data[:2])[0], q.id)
                self.assertTrue(data[2] & 0x80)
                self.assertEqual(data[3] & 0x0F, rcode)
                if rcode == dns.rcode.NOERROR:
                    r = dns.message.from_wire(data)
                    self.assertEqual(r.question, q.question)
                    if whole:
                        self.assertEqual([rd.to_text() for rrset in r.answer for rd in rrset],
                                         ["192.0.2.10"])

    def test_udp_reply_bounds(self):
        # (name, value, EDNS payload or None, truncated over UDP, reply bound)
        cases = [
            ("example.com.", "v=spf1 -all", None, False, 512),
            ("mid.example.com.", TXT_300, None, False, 512),
            ("mid.example.com.", TXT_300, 100, False, 512),  # below 512 counts as 512
            ("big.example.com.", TXT_600, None, True, 512),
            ("big.example.com.", TXT_600, 512, True, 512),
            ("big.example.com.", TXT_600, 1232, False, 1232),
            ("big.example.com.", TXT_600, 4096, False, 1232),
            ("huge.example.com.", TXT_1500, 1232, True, 1232),
            ("huge.example.com.", TXT_1500, 4096, True, 1232),  # above 1232 counts as 1232
            ("huge.example.com.", TXT_1500, 65535, True, 1232),
        ]
        for name, value, payload, truncated, bound in cases:
            with self.subTest(name=name, payload=payload):
                q = dns.message.make_query(name, "TXT", use_edns=payload is not None,
                                           payload=payload or 0)
                data = udp_exchange(self.node.port, q.to_wire())
                self.assertIsNotNone(data, "no reply")
                self.assertLessEqual(len(data), bound)
                r = dns.message.from_wire(data)
                self.assertEqual(r.id, q.id)
                self.assertEqual(r.rcode(), dns.rcode.NOERROR)
                self.assertEqual(r.question, q.question)
                self.assertEqual(r.edns, 0 if payload is not None else -1)
                if truncated:
                    self.assertTrue(r.flags & dns.flags.TC, "TC not set")
                    self.assertEqual(r.answer, [])
                else:
                    self.assertFalse(r.flags & dns.flags.TC, "TC set")
                    self.assertEqual(txt_of(r), value)
                # TCP carries the whole value, with or without EDNS.
                r = dns.message.from_wire(tcp_exchange(self.node.port, q.to_wire()))
                self.assertFalse(r.flags & dns.flags.TC)
                self.assertEqual(txt_of(r), value)


@need_broker
class LimitedLogLines(unittest.TestCase):
    def test_per_packet_lines_are_limited_and_counted(self):
        # 300 unparsable queries (a question count of 5 and nothing after the
        # header) within about a second, then the same again: each gets its
        # format-error reply, at most 10 "serve unpack failed" lines are
        # written per second, and the lines left out are counted in "log
        # lines suppressed" lines, so that written plus suppressed is 600.
        node = Node()
        self.addCleanup(node.cleanup)
        node.start()
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(s.close)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        s.bind(("127.0.0.1", 0))
        replies = 0

        def drain(timeout):
            nonlocal replies
            s.settimeout(timeout)
            while True:
                try:
                    data = s.recv(65535)
                except (socket.timeout, BlockingIOError):
                    return
                replies += (data[3] & 0x0F) == dns.rcode.FORMERR
                s.settimeout(timeout)

        started = time.monotonic()
        for burst in range(2):
            for i in range(300):
                s.sendto(header(qid=i, qd=5), ("127.0.0.1", node.port))
                if i % 15 == 14:
                    drain(0.05)
            drain(0.3)
        drain(1.0)
        elapsed = time.monotonic() - started
        self.assertEqual(replies, 600, "format-error replies to 600 bad queries")

        def counted():
            written = suppressed = 0
            for line in node.stdout().splitlines():
                if "log lines suppressed" in line:
                    m = re.search(r'"msg": "serve unpack failed", "suppressed": (\d+)', line)
                    suppressed += int(m.group(1)) if m else 0
                elif "serve unpack failed" in line:
                    written += 1
            return written, suppressed
        self.assertTrue(eventually(lambda: sum(counted()) == 600, timeout=5), counted())
        written, _ = counted()
        self.assertGreaterEqual(written, 10)
        self.assertLessEqual(written, 10 * (int(elapsed) + 2), "%d lines in %.1f s"
                             % (written, elapsed))
        self.assertEqual(node.stop(), 0)


def open_connections(port, sources, n):
    """`n` idle TCP connections to the node, spread over `sources` in turn."""
    conns = []
    try:
        for i in range(n):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            conns.append(s)
            s.bind((sources[i % len(sources)], 0))
            s.connect(("127.0.0.1", port))
            s.setblocking(False)
    except BaseException:
        for s in conns:
            s.close()
        raise
    return conns


def closed(conns):
    """Which of the idle connections the node has ended (an end of stream or
    a reset is readable; the node never writes to an idle connection)."""
    out = set()
    poller = select.poll()
    index = {}
    for i, s in enumerate(conns):
        poller.register(s, select.POLLIN | select.POLLHUP | select.POLLERR)
        index[s.fileno()] = i
    for fd, _ in poller.poll(0):
        out.add(index[fd])
    return out


def timed_tcp_query(port, source, timeout=1.0):
    """A TCP query for example.com A; the seconds it took, or None without a
    complete reply within `timeout`."""
    q = dns.message.make_query("example.com.", "A")
    start = time.monotonic()
    try:
        data = tcp_exchange(port, q.to_wire(), timeout=timeout, source=source)
    except OSError:
        return None
    took = time.monotonic() - start
    if data is None or took > timeout:
        return None
    r = dns.message.from_wire(data)
    if [rd.to_text() for rrset in r.answer for rd in rrset] != ["192.0.2.10"]:
        return None
    return took


@need_broker
class TCPConnections(unittest.TestCase):
    """Idle TCP connections cannot starve real ones."""

    N = 1100

    @classmethod
    def setUpClass(cls):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        cls.old_limit = (soft, hard)
        want = min(hard, 8192) if hard != resource.RLIM_INFINITY else 8192
        if soft < want:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))

    @classmethod
    def tearDownClass(cls):
        resource.setrlimit(resource.RLIMIT_NOFILE, cls.old_limit)

    def run_node(self, nofile=None):
        node = Node()
        self.addCleanup(node.cleanup)
        node.start(nofile=nofile)
        return node

    def test_idle_connections_from_one_source(self):
        node = self.run_node()
        # One connection from another address that sends half a length prefix
        # and stalls.
        slow = socket.create_connection(("127.0.0.1", node.port), timeout=5,
                                        source_address=("127.0.0.3", 0))
        self.addCleanup(slow.close)
        slow.sendall(b"\x00")
        opened = time.monotonic()
        conns = open_connections(node.port, ["127.0.0.1"], self.N)
        try:
            took = timed_tcp_query(node.port, "127.0.0.2")
            self.assertIsNotNone(took, "no TCP answer to 127.0.0.2 within 1 s")
            self.assertIsNotNone(timed_tcp_query(node.port, "127.0.0.2"))
            # Beyond 64 per source the node ends them at once.
            self.assertTrue(eventually(lambda: len(closed(conns)) >= self.N - 64, timeout=8,
                                       interval=0.2),
                            "%d of %d still open" % (self.N - len(closed(conns)), self.N))
            self.assertLess(node.status("Threads"), 100)
            # UDP from the same address is unaffected.
            data = udp_exchange(node.port, dns.message.make_query("example.com.", "A").to_wire())
            self.assertIsNotNone(data)
            # Connections without a request are ended after a while (ten
            # seconds), the stalled one too.
            self.assertTrue(eventually(lambda: len(closed(conns)) == self.N, timeout=30,
                                       interval=0.5))
            self.assertTrue(eventually(lambda: bool(closed([slow])), timeout=5, interval=0.2))
            self.assertGreater(time.monotonic() - opened, 5.0,
                               "idle connections were ended too early")
        finally:
            for s in conns:
                s.close()
        self.assertEqual(node.stop(), 0)

    def check_many_sources(self, node):
        # 25 addresses with 44 connections each: under the bound per source,
        # over the bound of all connections.
        sources = ["127.0.1.%d" % i for i in range(1, 26)]
        conns = open_connections(node.port, sources, self.N)
        try:
            took = timed_tcp_query(node.port, "127.0.0.2")
            self.assertIsNotNone(took, "no TCP answer to 127.0.0.2 within 1 s (open files: %d)"
                                 % node.open_files())
            self.assertLess(node.status("Threads"), 100)
            # The longest-waiting connections made room.
            ended = eventually(lambda: closed(conns), timeout=5)
            self.assertTrue(ended)
            self.assertLess(min(ended), 100)
            self.assertIsNotNone(timed_tcp_query(node.port, "127.0.0.2"))
            self.assertIsNone(node.proc.poll())
        finally:
            for s in conns:
                s.close()
        self.assertEqual(node.stop(), 0)

    def test_idle_connections_from_many_sources(self):
        self.check_many_sources(self.run_node())

    def test_idle_connections_with_a_limit_of_1024_open_files(self):
        # A systemd service gets a soft limit of 1024 open files unless told
        # otherwise: below the node's bound of connections plus its own files.
        # The node raises it to the hard limit.
        self.check_many_sources(self.run_node(nofile=1024))

    def test_idle_connections_with_a_hard_limit_of_1024_open_files(self):
        # Out of descriptors before the bound of connections: the node makes
        # room by closing the connection that has waited longest.
        self.check_many_sources(self.run_node(nofile=(1024, 1024)))


def udp_burst(port, n, source="127.0.0.1", name="example.com.", per_batch=50, pause=0.1,
              settle=1.0):
    """Sends `n` queries from one socket in batches of `per_batch` every
    `pause` seconds, collects replies until none came for `settle` seconds and
    sorts them: (full answers, truncated replies without answers, other
    replies, seconds the sending took)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.bind((source, 0))
    wires = [dns.message.make_query(name, "A", id=i).to_wire() for i in range(n)]
    full = slips = other = 0

    def drain(wait):
        nonlocal full, slips, other
        s.settimeout(wait)
        while True:
            try:
                data = s.recv(65535)
            except (socket.timeout, BlockingIOError):
                return
            r = dns.message.from_wire(data)
            if r.flags & dns.flags.TC and not r.answer:
                slips += 1
            elif not r.flags & dns.flags.TC and r.answer:
                full += 1
            else:
                other += 1
            s.settimeout(wait)

    start = time.monotonic()
    try:
        for i in range(0, n, per_batch):
            for w in wires[i:i + per_batch]:
                s.sendto(w, ("127.0.0.1", port))
            drain(pause)
        took = time.monotonic() - start
        drain(settle)
    finally:
        s.close()
    return full, slips, other, took


@need_broker
class RateLimit(unittest.TestCase):
    def run_node(self, slip=None):
        section = "RateLimit:\n  ResponsesPerSecond: 50\n"
        if slip is not None:
            section += "  Slip: %d\n" % slip
        node = Node(extra_config=section)
        self.addCleanup(node.cleanup)
        return node.start()

    def check(self, slip, slip_share):
        node = self.run_node(slip)
        n = 1000
        full, slips, other, took = udp_burst(node.port, n)
        # About 50 full answers per second of the burst (the bucket may
        # start full); of the limited queries about slip_share go out as
        # truncated replies without answers, the others get nothing.
        self.assertGreaterEqual(full, 25 * took, (full, slips, other, took))
        self.assertLessEqual(full, 50 * (took + 2), (full, slips, other, took))
        self.assertEqual(other, 0)
        limited = n - full
        self.assertGreaterEqual(slips, (slip_share - 0.2) * limited, (full, slips, took))
        self.assertLessEqual(slips, (slip_share + 0.2) * limited, (full, slips, took))

        # Use up what the bucket gained meanwhile, then at once from another
        # address of the same /24: that one is over the rate as well (a
        # bucket of its own would give it about 50 full answers).
        udp_burst(node.port, 200, per_batch=200, pause=0, settle=0.1)
        full, slips, other, _ = udp_burst(node.port, 100, source="127.0.0.5", per_batch=100,
                                          pause=0, settle=0.3)
        self.assertLess(full, 30, (full, slips, other))
        if slip_share:
            self.assertGreater(slips, 0)
        else:
            self.assertEqual(slips, 0)
        # Meanwhile another /24 gets full answers, and so does 127.0.0.1
        # over TCP.
        for _ in range(3):
            data = udp_exchange(node.port, dns.message.make_query("example.com.", "A").to_wire(),
                                source="127.0.1.1")
            r = dns.message.from_wire(data)
            self.assertFalse(r.flags & dns.flags.TC)
            self.assertEqual([rd.to_text() for rrset in r.answer for rd in rrset], ["192.0.2.10"])
        self.assertIsNotNone(timed_tcp_query(node.port, "127.0.0.1", timeout=5))
        # After a quiet while the source is answered again.
        time.sleep(1.5)
        self.assertEqual(udp_burst(node.port, 1)[:3], (1, 0, 0))
        self.assertEqual(node.stop(), 0)

    def test_default_slip_truncates_every_second_limited_reply(self):
        self.check(None, 0.5)

    def test_slip_0_drops_every_limited_reply(self):
        self.check(0, 0.0)


RAW_AVAILABLE = True
try:
    socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP).close()
except OSError as e:
    RAW_AVAILABLE = "raw sockets unavailable (%s): the forged source port needs them" % e


class Sniffer:
    """The UDP datagrams between two ports on 127.0.0.1, as seen by a raw
    socket: (source port, destination port, payload), the first `keep` of
    them, and how many there were."""

    def __init__(self, ports, keep=100):
        self.ports = set(ports)
        self.keep = keep
        self.count = 0
        self.seen = []
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
        self.sock.settimeout(0.2)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.is_set():
            try:
                pkt = self.sock.recv(65535)
            except socket.timeout:
                continue
            ihl = (pkt[0] & 0x0F) * 4
            sport, dport = struct.unpack("!HH", pkt[ihl:ihl + 4])
            if sport in self.ports and dport in self.ports:
                with self.lock:
                    self.count += 1
                    if len(self.seen) < self.keep:
                        self.seen.append((sport, dport, pkt[ihl + 8:]))

    def packets(self):
        with self.lock:
            return self.count, list(self.seen)

    def close(self):
        self.done.set()
        self.thread.join()
        self.sock.close()


def forge(sock, sport, dport, payload):
    """A datagram 127.0.0.1:sport -> 127.0.0.1:dport through a raw socket (no
    UDP checksum, which IPv4 allows)."""
    sock.sendto(struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload,
                ("127.0.0.1", 0))


@need_broker
@unittest.skipUnless(RAW_AVAILABLE is True, str(RAW_AVAILABLE))
class ForgedTrafficBetweenNodes(unittest.TestCase):
    def test_no_reply_loop_between_two_nodes(self):
        a, b = Node(), Node()
        for node in (a, b):
            self.addCleanup(node.cleanup)
            node.start()
        sniffer = Sniffer([a.port, b.port])
        self.addCleanup(sniffer.close)
        sender = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
        self.addCleanup(sender.close)

        response = dns.message.make_response(dns.message.make_query("example.com.", "A"))
        forged = [response.to_wire(), b"\x00", header(flags=0x8000, qd=0)]
        # A real query "from" A to B: B answers A, and A must not answer that.
        query = dns.message.make_query("example.com.", "A")
        log_a, log_b = a.stdout(), b.stdout()
        sent = []
        for payload in forged:
            for src, dst in ((a.port, b.port), (b.port, a.port)):
                forge(sender, src, dst, payload)
                sent.append((src, dst, payload))
        forge(sender, a.port, b.port, query.to_wire())
        sent.append((a.port, b.port, query.to_wire()))
        time.sleep(5)

        count, seen = sniffer.packets()
        self.assertLessEqual(count, len(sent) + 1,
                             "%d datagrams crossed between the nodes in 5 s; the first ones:\n%s"
                             % (count, "\n".join(map(repr, seen[:12]))))
        for packet in sent:
            self.assertIn(packet, seen)
            seen.remove(packet)
        # Only B's answer to the query crossed, once.
        self.assertEqual(len(seen), 1, seen)
        sport, dport, payload = seen[0]
        self.assertEqual((sport, dport), (b.port, a.port))
        r = dns.message.from_wire(payload)
        self.assertEqual(r.id, query.id)
        self.assertEqual([rd.to_text() for rrset in r.answer for rd in rrset], ["192.0.2.10"])
        self.assertEqual(a.stdout(), log_a)
        self.assertEqual(b.stdout(), log_b)
        for node in (a, b):
            self.assertEqual(node.stop(), 0)


@need_broker
class GarbageFlood(unittest.TestCase):
    def test_flood_with_nobody_reading_the_log(self):
        # Debug level: every answered query writes an access line on top of
        # the lines the garbage causes; a 4 KiB pipe that is never read fills
        # at once.
        node = Node(level="debug")
        self.addCleanup(node.cleanup)
        r = node.start_piped(pipe_size=4096)
        self.addCleanup(os.close, r)
        # A real query every 100 ms, sent again every 100 ms for up to a
        # second: when the flood outruns the node the kernel drops some of
        # them with the garbage, but a node that keeps serving answers them.
        prober = garbage_flood.Prober("127.0.0.1", node.port, interval=0.1, timeout=1.0,
                                      retry=0.1)
        self.addCleanup(prober.close)
        self.assertTrue(prober.ask()[0])
        prober.results.clear()
        rss_before = node.status("VmRSS")

        duration = 5.0
        procs, sent = garbage_flood.start_flood("127.0.0.1", node.port, duration)
        started = time.monotonic()
        prober.start(duration)
        for p in procs:
            p.join(duration + 30)
        prober.join()
        self.assertGreater(sent.value, 10000)

        results = prober.results
        answered = prober.answered()
        summary = "%d of %d real queries answered (%d at the first send); %d datagrams sent" % (
            answered, len(results), prober.first_try(), sent.value)
        self.assertGreaterEqual(answered, 0.8 * len(results), summary)
        for second in range(int(duration)):
            window = [ok for t, ok, _ in results if started + second <= t < started + second + 1]
            self.assertTrue(any(window), "second %d: %s" % (second, summary))
        # The flood is over; the node answers at once and has not grown.
        for _ in range(5):
            self.assertEqual(prober.ask(), (True, 1))
        self.assertLess(node.status("VmRSS") - rss_before, 50 * 1024)
        # It stops although its log pipe is still full and unread (a thread
        # waits to write to it).
        self.assertTrue(eventually(lambda: any("pipe_write" in w for w in node.waits()),
                                   timeout=5), node.waits())
        node.proc.send_signal(signal.SIGTERM)
        self.assertEqual(node.wait_exit(30), 0)


if __name__ == "__main__":
    unittest.main()
