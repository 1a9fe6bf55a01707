"""The AF_XDP listener: a node with App.XDPInterface on the host end of a veth
pair whose other end is in a private network namespace. A client in the
namespace gets the same replies over the XDP path as the kernel path of the
same node gives on 127.0.0.1; TCP and ICMP to the interface still reach the
kernel; the program is gone from the interface once the node stops; a node
without the capabilities it needs does not start.

Needs root, AF_XDP and veth pairs; the test says why it skips where the
machine has none of them."""

import json
import os
import random
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import urllib.request

import dns.flags
import dns.message
import dns.rcode

from harness import Node, eventually, free_port, need_broker, sql

AF_XDP = 44
MULTIARCH = "x86_64-linux-gnu"

# Someone else's XDP program, which the node must not replace.
OTHER_PROGRAM = r"""
#include <linux/bpf.h>
__attribute__((section("xdp"), used)) int other_pass(struct xdp_md *ctx) { return XDP_PASS; }
char other_license[] __attribute__((section("license"), used)) = "GPL";
"""

# Run in the namespace: sends each request of the JSON list on standard input
# and prints the replies (hex, or null when none came).
CLIENT = r"""
import json, socket, struct, sys, time
out = []
for kind, host, port, wire in json.load(sys.stdin):
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    try:
        if kind == "udp":
            s = socket.socket(fam, socket.SOCK_DGRAM)
            s.settimeout(3)
            s.sendto(bytes.fromhex(wire), (host, port))
            out.append(s.recv(65535).hex())
        elif kind == "tcp":
            s = socket.create_connection((host, port), timeout=5)
            b = bytes.fromhex(wire)
            s.sendall(struct.pack("!H", len(b)) + b)
            n = b""
            while len(n) < 2:
                n += s.recv(2 - len(n))
            want, data = struct.unpack("!H", n)[0], b""
            while len(data) < want:
                data += s.recv(want - len(data))
            out.append(data.hex())
        elif kind == "raw":
            # An IPv4 packet of the test's own making: no reply expected.
            s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
            s.sendto(bytes.fromhex(wire), (host, 0))
            out.append("sent")
        elif kind == "ping":
            s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
            s.settimeout(3)
            body = struct.pack("!BBHHH", 8, 0, 0, 0x5d5d, 1) + b"vantor"
            c = sum(struct.unpack("!%dH" % (len(body) // 2), body))
            c = (c >> 16) + (c & 0xFFFF); c += c >> 16
            body = body[:2] + struct.pack("!H", ~c & 0xFFFF) + body[4:]
            s.sendto(body, (host, 0))
            while True:
                r = s.recv(2048)
                if r[20] == 0 and r[24:26] == b"\x5d\x5d":
                    out.append("echo")
                    break
    except OSError as e:
        out.append(None)
print(json.dumps(out))
"""


def run(*argv, check=True):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    if check and r.returncode != 0:
        raise AssertionError("%s failed: %s" % (" ".join(argv), r.stderr))
    return r


def skip_reason():
    """Why this machine cannot run the test, or None."""
    if os.geteuid() != 0:
        return "not root: veth pairs, namespaces and AF_XDP need it"
    try:
        socket.socket(AF_XDP, socket.SOCK_RAW, 0).close()
    except OSError as e:
        return "no AF_XDP sockets on this kernel: %s" % e
    return None


class Pair:
    """A veth pair: `host` in this namespace, `peer` in a private namespace,
    with IPv4 and IPv6 addresses on both ends. Names hold this process's id
    and a random part."""

    def __init__(self):
        tag = "%d%04x" % (os.getpid() % 10000, random.randrange(1 << 16))
        self.ns = "vxdpns" + tag
        self.host, self.peer = "vxh" + tag, "vxn" + tag
        n = random.randrange(1, 250)
        self.host4, self.peer4 = "10.213.%d.1" % n, "10.213.%d.2" % n
        self.host6, self.peer6 = "fd00:5dd:%x::1" % n, "fd00:5dd:%x::2" % n
        run("ip", "netns", "add", self.ns)
        try:
            run("ip", "link", "add", self.host, "type", "veth", "peer", "name", self.peer,
                "netns", self.ns)
            run("ip", "addr", "add", self.host4 + "/24", "dev", self.host)
            run("ip", "addr", "add", self.host6 + "/64", "dev", self.host, "nodad")
            run("ip", "link", "set", self.host, "up")
            ns = ("ip", "netns", "exec", self.ns)
            run(*ns, "ip", "addr", "add", self.peer4 + "/24", "dev", self.peer)
            run(*ns, "ip", "addr", "add", self.peer6 + "/64", "dev", self.peer, "nodad")
            run(*ns, "ip", "link", "set", self.peer, "up")
            run(*ns, "ip", "link", "set", "lo", "up")
            # A veth hands its frames over with the UDP checksum left to
            # offload; the listener checks it, as a NIC's frames carry it.
            run(*ns, "ethtool", "-K", self.peer, "tx", "off")
        except BaseException:
            self.remove()
            raise

    def add_macvlan(self):
        """A macvlan on the host end (a driver without native XDP) with an
        address of its own; the host end stops answering ARP for it."""
        self.macvlan = "vxm" + self.host[3:]
        self.macvlan4 = self.host4[:-1] + "3"
        run("ip", "link", "add", self.macvlan, "link", self.host, "type", "macvlan", "mode",
            "bridge")
        run("sysctl", "-q", "-w", "net.ipv4.conf.%s.arp_ignore=1" % self.host)
        run("ip", "addr", "add", self.macvlan4 + "/24", "dev", self.macvlan)
        run("ip", "link", "set", self.macvlan, "up")

    def client(self, requests):
        r = subprocess.run(["ip", "netns", "exec", self.ns, "/usr/bin/python3", "-c", CLIENT],
                           input=json.dumps(requests), capture_output=True, text=True,
                           timeout=120)
        if r.returncode != 0:
            raise AssertionError("client failed: " + r.stderr)
        return json.loads(r.stdout)

    def xdp_attached(self, dev=None):
        return " xdp" in run("ip", "link", "show", "dev", dev or self.host).stdout

    def remove(self):
        if getattr(self, "macvlan", None):
            run("ip", "link", "del", self.macvlan, check=False)
        run("ip", "link", "del", self.host, check=False)
        run("ip", "netns", "del", self.ns, check=False)


def wire(name, rdtype, qid, edns=False):
    q = dns.message.make_query(name, rdtype, use_edns=0 if edns else False)
    q.id = qid
    return q.to_wire()


def inet_checksum(b):
    if len(b) % 2:
        b += b"\0"
    c = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while c >> 16:
        c = (c >> 16) + (c & 0xFFFF)
    return ~c & 0xFFFF


def kernel_udp(port, data):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(5)
        s.sendto(data, ("127.0.0.1", port))
        return s.recv(65535)


def listen_everywhere(node):
    """App.Addr ":port": the kernel path answers on 127.0.0.1, the XDP path
    on the veth's own addresses."""
    with open(node.config) as f:
        text = f.read()
    with open(node.config, "w") as f:
        f.write(text.replace('addr: "127.0.0.1:%d"' % node.port, 'addr: ":%d"' % node.port))


def fatal_lines(out):
    return [l for l in out.splitlines() if "FATAL" in l]


_SKIP = skip_reason()


@need_broker
@unittest.skipIf(_SKIP is not None, _SKIP or "")
class XDPPath(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        try:
            cls.pair = Pair()
        except AssertionError as e:
            raise unittest.SkipTest("cannot make a veth pair: %s" % e)
        cls.metrics = free_port()
        try:
            cls.node = Node(app_extra="  xdpInterface: %s\n  metricsAddr: 127.0.0.1:%d"
                            % (cls.pair.host, cls.metrics))
            sql(cls.node.db, "INSERT INTO t_dns_record_origin (f_id, f_site_id, f_type, f_name, "
                "f_content, f_ttl, f_is_proxy, f_priority, f_deleted_at) "
                "VALUES (902, 1, 'TXT', 'big', ?, 300, 2, 0, 0)", "s" * 600)
            listen_everywhere(cls.node)
            cls.node.start()
            cls.node.wait_for("xdp server start", 30)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            if getattr(cls, "node", None) is not None:
                cls.node.cleanup()
        finally:
            cls.pair.remove()

    def test_answers_as_the_kernel_path(self):
        line = [l for l in self.node.stdout().splitlines() if "xdp server start" in l][0]
        self.assertRegex(line, r'"mode": "(native|generic)"')
        self.assertRegex(line, r'"bind": "(zerocopy|copy)"')
        port = self.node.port
        before = self.xdp_queries()
        header_only = struct.pack("!HHHHHH", 0x1234, 0, 1, 0, 0, 0)  # claims a question
        cases = [
            ("A of a name with one record", wire("example.com.", "A", 0x0101)),
            ("AAAA with EDNS", wire("www.example.com.", "AAAA", 0x0102, edns=True)),
            ("over 512 bytes without EDNS: TC", wire("big.example.com.", "TXT", 0x0103)),
            ("12-byte header claiming a question: FORMERR", header_only),
        ]
        got4 = self.pair.client([("udp", self.pair.host4, port, w.hex()) for _, w in cases])
        got6 = self.pair.client([("udp", self.pair.host6, port, w.hex()) for _, w in cases])
        for (label, w), r4, r6 in zip(cases, got4, got6):
            with self.subTest(label):
                want = kernel_udp(port, w)
                self.assertIsNotNone(r4, "no reply over IPv4")
                self.assertIsNotNone(r6, "no reply over IPv6")
                self.assertEqual(bytes.fromhex(r4), want)
                self.assertEqual(bytes.fromhex(r6), want)
        tc = dns.message.from_wire(bytes.fromhex(got4[2]))
        self.assertTrue(tc.flags & dns.flags.TC)
        self.assertEqual(dns.message.from_wire(want).rcode(), dns.rcode.FORMERR)

        # Counted as XDP queries: all eight (the header-only one is refused
        # before its type is known, and counted too).
        self.assertEqual(eventually(lambda: self.xdp_queries() >= before + 8, timeout=10), True)
        self.assertEqual(self.xdp_queries(), before + 8)

        # The listener's own families, in a form Prometheus takes.
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % self.metrics,
                                    timeout=5) as r:
            text = r.read().decode()
        self.assertIn('vantor_xdp_frames_total{queue="0",direction="received"}', text)
        self.assertIn('vantor_xdp_dropped_total{reason="udp_checksum"}', text)
        # Nothing was lost in the kernel's rings at this pace.
        self.assertIn('vantor_xdp_socket_drops_total{reason="rx_ring_full"} 0', text)
        promtool = shutil.which("promtool")
        if promtool:
            check = subprocess.run([promtool, "check", "metrics"], input=text,
                                   capture_output=True, text=True)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def metric(self, name, labels):
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % self.metrics,
                                    timeout=5) as r:
            text = r.read().decode()
        m = re.search(r'^%s\{%s\} (\S+)$' % (re.escape(name), re.escape(labels)), text, re.M)
        return float(m.group(1)) if m else None

    def xdp_queries(self):
        """vantor_queries_total{transport="xdp"} over every type and code."""
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % self.metrics,
                                    timeout=5) as r:
            text = r.read().decode()
        return sum(float(v) for v in re.findall(
            r'^vantor_queries_total\{transport="xdp"[^}]*\} (\S+)$', text, re.M))

    def test_a_bad_checksum_is_dropped_and_counted(self):
        before = self.metric("vantor_xdp_dropped_total", 'reason="udp_checksum"')
        payload = wire("example.com.", "A", 0x0201)
        src, dst = socket.inet_aton(self.pair.peer4), socket.inet_aton(self.pair.host4)
        udp = struct.pack("!HHHH", 40001, self.node.port, 8 + len(payload), 0) + payload
        pseudo = src + dst + struct.pack("!BBH", 0, 17, len(udp))
        good = inet_checksum(pseudo + udp)
        udp = udp[:6] + struct.pack("!H", good ^ 0x0101) + udp[8:]
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0x4000, 64, 17, 0, src, dst)
        got = self.pair.client([("raw", self.pair.host4, 0, (ip + udp).hex()),
                                ("udp", self.pair.host4, self.node.port, payload.hex())])
        self.assertEqual(got[0], "sent")
        self.assertIsNotNone(got[1], "the good query after it got no reply")
        self.assertEqual(eventually(lambda: self.metric(
            "vantor_xdp_dropped_total", 'reason="udp_checksum"') == before + 1, timeout=10), True)

    def test_other_traffic_reaches_the_kernel(self):
        port = self.node.port
        got = self.pair.client([
            ("tcp", self.pair.host4, port, wire("example.com.", "A", 7).hex()),
            ("ping", self.pair.host4, 0, ""),
        ])
        self.assertIsNotNone(got[0], "no TCP reply on the interface's address")
        r = dns.message.from_wire(bytes.fromhex(got[0]))
        self.assertEqual([rd.to_text() for rrset in r.answer for rd in rrset], ["192.0.2.10"])
        self.assertEqual(got[1], "echo", "no echo reply from the interface's address")


@need_broker
@unittest.skipIf(_SKIP is not None, _SKIP or "")
class XDPLifecycle(unittest.TestCase):
    """Attach and detach across node starts and stops."""

    def setUp(self):
        try:
            self.pair = Pair()
        except AssertionError as e:
            raise unittest.SkipTest("cannot make a veth pair: %s" % e)
        self.addCleanup(self.pair.remove)

    def node(self):
        n = Node(app_extra="  xdpInterface: %s" % self.pair.host)
        self.addCleanup(n.cleanup)
        listen_everywhere(n)
        return n

    def test_detached_at_stop_and_replaced_after_a_crash(self):
        first = self.node()
        first.start()
        first.wait_for("xdp server start", 30)
        self.assertTrue(self.pair.xdp_attached())
        first.proc.kill()  # no stop hooks: the program stays
        first.wait_exit()
        self.assertTrue(self.pair.xdp_attached())

        second = self.node()
        second.start()
        second.wait_for("xdp server start", 30)
        self.assertIn("xdp program of an earlier node replaced", second.stdout())
        got = self.pair.client([("udp", self.pair.host4, second.port,
                                 wire("example.com.", "A", 9).hex())])
        self.assertIsNotNone(got[0])
        self.assertEqual(second.stop(), 0, second.stdout())
        self.assertFalse(self.pair.xdp_attached(), run("ip", "link", "show", "dev",
                                                       self.pair.host).stdout)

    def test_generic_mode_where_the_driver_has_none(self):
        self.pair.add_macvlan()
        metrics = free_port()
        n = Node(app_extra="  xdpInterface: %s\n  metricsAddr: 127.0.0.1:%d"
                 % (self.pair.macvlan, metrics))
        self.addCleanup(n.cleanup)
        listen_everywhere(n)
        n.start()
        n.wait_for("xdp server start", 30)
        out = n.stdout()
        self.assertIn("xdp native mode failed, generic mode used", out)
        self.assertRegex(out, r'xdp server start.*"mode": "generic", "bind": "copy"')
        self.assertIn("xdpgeneric", run("ip", "link", "show", "dev", self.pair.macvlan).stdout)
        q = wire("example.com.", "A", 0x0301)
        got = self.pair.client([("udp", self.pair.macvlan4, n.port, q.hex())])
        self.assertIsNotNone(got[0], "no reply over generic XDP")
        self.assertEqual(bytes.fromhex(got[0]), kernel_udp(n.port, q))
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % metrics, timeout=5) as r:
            self.assertRegex(r.read().decode(), r'vantor_queries_total\{transport="xdp"')
        self.assertEqual(n.stop(), 0, n.stdout())
        self.assertFalse(self.pair.xdp_attached(self.pair.macvlan))

    def test_another_program_is_left_alone(self):
        folder = tempfile.mkdtemp(prefix="vantor-xdp-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        src, obj = os.path.join(folder, "other.bpf.c"), os.path.join(folder, "other.bpf.o")
        with open(src, "w") as f:
            f.write(OTHER_PROGRAM)
        if shutil.which("clang") is None:
            self.skipTest("no clang to build another XDP program with")
        run("clang", "-O2", "-g", "-target", "bpf", "-I/usr/include/" + MULTIARCH, "-c", src,
            "-o", obj)
        run("ip", "link", "set", "dev", self.pair.host, "xdpgeneric", "obj", obj, "sec", "xdp")
        n = self.node()
        n.start(wait=False)
        self.assertEqual(n.wait_exit(), 1, n.stdout())
        self.assertRegex(n.stdout(), r"interface %s has another XDP program attached: "
                                     r"other_pass \(id \d+\)" % self.pair.host)
        self.assertIn("name other_pass", run("ip", "link", "show", "dev", self.pair.host).stdout)

    def test_check_reports_the_interface(self):
        cases = [
            ("  xdpInterface: %s" % self.pair.host, 0,
             ["xdp interface ok: %s, 1 of 1 receive queues served" % self.pair.host,
              "xdp capabilities ok: "]),
            ("  xdpInterface: %s\n  xdpQueues: 2" % self.pair.host, 1,
             ["xdp: 'App.XDPQueues' is 2, the interface has 1 receive queues"]),
            ("  xdpInterface: vxdpnone0", 1, ["xdp: interface vxdpnone0 does not exist"]),
        ]
        for app_extra, code, lines in cases:
            with self.subTest(app_extra):
                n = Node(app_extra=app_extra)
                self.addCleanup(n.cleanup)
                r = subprocess.run([os.environ["VANTOR_BIN"], "-check", "-conf", n.config], cwd=n.dir,
                                   capture_output=True, text=True, timeout=120)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                for line in lines:
                    self.assertIn(line, r.stdout)

    def test_missing_capabilities_stop_the_start(self):
        n = self.node()
        argv = ["setpriv", "--inh-caps=-all", "--bounding-set=-net_admin,-bpf,-sys_admin",
                os.environ["VANTOR_BIN"], "-conf", n.config]
        r = subprocess.run(argv, cwd=n.dir, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        fatal = fatal_lines(r.stdout)
        self.assertEqual(len(fatal), 1, r.stdout)
        self.assertIn("CAP_NET_ADMIN", fatal[0])
        self.assertIn("CAP_BPF (or CAP_SYS_ADMIN)", fatal[0])
        self.assertNotIn("CAP_NET_RAW", fatal[0])
        self.assertNotIn("record cache loaded", r.stdout)
        self.assertFalse(self.pair.xdp_attached())


if __name__ == "__main__":
    unittest.main()
