"""End-to-end tests of online DNSSEC signing: the node's answers validated by a
real resolver (a private Unbound whose stub zones point at the node, with the
trust anchors `vantor -ds` prints), with an Ed25519 key and with a P-256 key
pair; a key the anchor does not name fails validation; the signed answers'
form read directly from the node (signatures, compact denial, sizes); answers
without DO as without DNSSEC; a key file others may read stops the start."""

import os
import re
import signal
import socket
import subprocess
import time
import unittest

import dns.dnssec
import dns.flags
import dns.message
import dns.name
import dns.query
import dns.rcode
import dns.rdataclass
import dns.rdatatype
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

import unbound
from harness import BIN, Node, eventually, need_broker, sql

# The EDNS flag after DO that asks for NXDOMAIN on a compact denial.
CO = 0x4000
NXNAME = 128
WWW = {"192.0.2.1", "192.0.2.2", "192.0.2.3"}
BIG = ["a" * 190, "b" * 190]

# Rows on top of the demo records: a TXT set that fits 512 bytes only
# unsigned, example.net (no wildcard) completed with SOA and NS, and
# example.edu, a zone of link rows only.
ROWS = [
    "INSERT INTO t_dns_record_origin (f_id, f_site_id, f_type, f_name, f_content, f_ttl, "
    "f_is_proxy, f_priority, f_deleted_at) VALUES "
    "(120, 1, 'TXT', 'big', '%s', 300, 2, 0, 0), "
    "(121, 1, 'TXT', 'big', '%s', 300, 2, 0, 0), "
    "(203, 2, 'SOA', '@', 'ns1.example.net.,hostmaster.example.net.', 3600, 2, 0, 0), "
    "(204, 2, 'NS', '@', 'ns1.example.net.', 3600, 2, 0, 0)" % tuple(BIG),
    "INSERT INTO t_dns_record_link (f_id, f_type, f_name, f_domain, f_content, f_ttl, "
    "f_deleted_at) VALUES "
    "(3, 'A', 'www', 'example.edu', '192.0.2.210', 60, 0), "
    "(4, 'SOA', '@', 'example.edu', 'ns1.example.edu.,hostmaster.example.edu.', 3600, 0)",
]
ZONES = ("example.com.", "example.net.", "example.edu.")

# (name, type, zone, the answer's records: a list, or a set of which one is picked)
CASES = [
    ("example.com.", "A", "example.com.", ["192.0.2.10"]),
    ("www.example.com.", "A", "example.com.", WWW),                   # round robin
    ("alias.example.com.", "A", "example.com.", WWW),                 # alias -> blog -> www
    ("a.b.example.com.", "A", "example.com.", ["192.0.2.99"]),        # wildcard
    ("example.com.", "MX", "example.com.", ["10 mail.example.com."]),
    ("example.com.", "TXT", "example.com.", ['"v=spf1 -all"']),
    ("big.example.com.", "TXT", "example.com.", ['"%s"' % t for t in BIG]),
    ("mail.example.com.", "AAAA", "example.com.", []),                # name without the type
    ("example.com.", "SOA", "example.com.",
     ["ns1.example.com. hostmaster.example.com. 0 0 0 0 0"]),
    ("example.com.", "NS", "example.com.", ["ns1.example.com.", "ns2.example.com."]),
    ("nothing.example.net.", "A", "example.net.", []),                # no such name
    ("www.example.edu.", "A", "example.edu.", ["192.0.2.210"]),
    ("missing.example.edu.", "A", "example.edu.", []),
    ("example.edu.", "SOA", "example.edu.",
     ["ns1.example.edu. hostmaster.example.edu. 0 0 0 0 0"]),
]


def make_key(path, algorithm):
    args = {"ed25519": ["-algorithm", "ed25519"],
            "p256": ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"]}[algorithm]
    subprocess.run(["openssl", "genpkey"] + args + ["-out", path], check=True,
                   capture_output=True, timeout=60)
    os.chmod(path, 0o600)
    return path


def public_key(path):
    """The DNSKEY public key field of a PEM private key."""
    with open(path, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), None)
    alg = (dns.dnssec.Algorithm.ED25519 if isinstance(key, ed25519.Ed25519PrivateKey)
           else dns.dnssec.Algorithm.ECDSAP256SHA256)
    return dns.dnssec.make_dnskey(key.public_key(), alg).key


def dnssec_section(key_files, extra=""):
    return 'dnssec:\n  keyFiles: "%s"\n%s' % (key_files, extra)


def ds_lines(node, zone):
    out = subprocess.run([BIN, "-conf", node.config, "-ds", zone.rstrip(".")],
                         capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        raise AssertionError("vantor -ds %s: exit %d\n%s%s"
                             % (zone, out.returncode, out.stdout, out.stderr))
    return out.stdout.splitlines()


def query(port, name, rdtype, do=True, payload=1232, tcp=False, flags=0):
    q = dns.message.make_query(name, rdtype, use_edns=0, payload=payload, ednsflags=flags,
                               want_dnssec=do)
    if tcp:
        return dns.query.tcp(q, "127.0.0.1", port=port, timeout=10)
    return dns.query.udp(q, "127.0.0.1", port=port, timeout=10)


def raw_reply(q, port):
    """The bytes of the UDP reply to `q`."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(10)
        s.sendto(q.to_wire(), ("127.0.0.1", port))
        return s.recv(65535)


def records(r, name, rdtype):
    """The data of the answer's `rdtype` records at `name`, as text."""
    return [rd.to_text() for rrset in r.answer for rd in rrset
            if rrset.name == dns.name.from_text(name) and rrset.rdtype == rdtype]


def check_answer(test, r, name, rdtype, want):
    got = records(r, name, dns.rdatatype.from_text(rdtype))
    if isinstance(want, set):
        test.assertEqual(len(got), 1, r)
        test.assertIn(got[0], want, r)
    else:
        test.assertEqual(sorted(got), sorted(want), r)


def nsec_types(rrset):
    """(next name, set of types) of an NSEC RRset of one record."""
    (rd,) = list(rrset)
    types = set()
    for window, bitmap in rd.windows:
        for i, byte in enumerate(bitmap):
            for bit in range(8):
                if byte & (0x80 >> bit):
                    types.add(window * 256 + i * 8 + bit)
    return rd.next, types


class SignedZones:
    """One node signing the test zones with `keys` ((file name, algorithm,
    role) each), and a private Unbound anchored on what `vantor -ds` prints."""

    keys = ()
    extra = ""

    @classmethod
    def setUpClass(cls):
        cls.resolver = None
        cls.node = Node()
        try:
            paths = [make_key(os.path.join(cls.node.dir, f), alg) for f, alg, _ in cls.keys]
            cls.roles = {public_key(p): role or "csk" for p, (_, _, role) in zip(paths, cls.keys)}
            key_files = ",".join(p + (":" + role if role else "")
                                 for p, (_, _, role) in zip(paths, cls.keys))
            with open(cls.node.config, "a") as f:
                f.write(dnssec_section(key_files, cls.extra))
            for statement in ROWS:
                sql(cls.node.db, statement)
            cls.node.start()
            cls.anchors = {zone: ds_lines(cls.node, zone) for zone in ZONES}
            cls.resolver = cls.start_resolver()
        except BaseException:
            cls.cleanup()
            raise

    @classmethod
    def start_resolver(cls):
        anchors = [line for lines in cls.anchors.values() for line in lines]
        return unbound.Unbound({z: cls.node.port for z in ZONES}, anchors).start()

    @classmethod
    def tearDownClass(cls):
        try:
            status = cls.node.stop(signal.SIGTERM)
            assert status == 0, "SIGTERM exit status %s\n%s" % (status, cls.node.stdout())
        finally:
            cls.cleanup()

    @classmethod
    def cleanup(cls):
        if cls.resolver is not None:
            cls.resolver.stop()
        cls.node.cleanup()

    def apex(self, rdtype, zone):
        """The records of an authoritative DO answer at the apex of `zone`."""
        r = query(self.node.port, zone, rdtype)
        self.assertTrue(r.flags & dns.flags.AA, r)
        return [rd for rrset in r.answer if rrset.rdtype == dns.rdatatype.from_text(rdtype)
                for rd in rrset]

    def test_apex_keys_and_ds_lines(self):
        entry = {k for k, role in self.roles.items() if role in ("csk", "ksk")}
        for zone in ZONES:
            with self.subTest(zone=zone):
                dnskeys = self.apex("DNSKEY", zone)
                self.assertEqual(sorted(rd.key for rd in dnskeys), sorted(self.roles))
                for rd in dnskeys:
                    role = self.roles[rd.key]
                    if role != "publish":
                        self.assertEqual(rd.flags, 256 if role == "zsk" else 257, rd)
                cdnskeys = self.apex("CDNSKEY", zone)
                self.assertEqual(sorted(rd.to_text() for rd in cdnskeys),
                                 sorted(rd.to_text() for rd in dnskeys if rd.key in entry))
                # `vantor -ds` prints the DS of each secure entry key, the CDS
                # records are the same.
                lines = self.anchors[zone]
                want = sorted(dns.dnssec.make_ds(zone, rd, "SHA256").to_text().upper()
                              for rd in dnskeys if rd.key in entry)
                for line in lines:
                    self.assertRegex(line, r"^%s IN DS \d+ 1[35] 2 [0-9A-Fa-f]{64}$"
                                     % re.escape(zone))
                self.assertEqual(sorted(line.split(" DS ", 1)[1].upper() for line in lines), want)
                self.assertEqual(sorted(rd.to_text().upper() for rd in self.apex("CDS", zone)),
                                 want)

    def test_every_case_validates_through_unbound(self):
        for name, rdtype, _, want in CASES:
            with self.subTest(name=name, type=rdtype):
                r = self.resolver.query(name, rdtype)
                self.assertEqual(r.rcode(), dns.rcode.NOERROR, "%s\n%s" % (r, self.resolver.log()))
                self.assertTrue(r.flags & dns.flags.AD, "%s\n%s" % (r, self.resolver.log()))
                check_answer(self, r, name, rdtype, want)

    def test_direct_answers_are_authoritative_and_signed(self):
        keys = {}
        for zone in ZONES:
            r = query(self.node.port, zone, "DNSKEY")
            keys[dns.name.from_text(zone)] = r.find_rrset(r.answer, dns.name.from_text(zone),
                                                          dns.rdataclass.IN, dns.rdatatype.DNSKEY)
        # A key only published signs nothing.
        tags = {dns.dnssec.key_id(rd) for rd in keys[dns.name.from_text("example.com.")]
                if self.roles[rd.key] != "publish"}
        now = time.time()
        for name, rdtype, zone, want in CASES:
            for tcp in (False, True):
                with self.subTest(name=name, type=rdtype, tcp=tcp):
                    r = query(self.node.port, name, rdtype, tcp=tcp)
                    self.assertEqual(r.rcode(), dns.rcode.NOERROR, r)
                    self.assertTrue(r.flags & dns.flags.AA, r)
                    self.assertTrue(r.ednsflags & dns.flags.DO, r)
                    self.assertFalse(r.flags & dns.flags.TC, r)
                    check_answer(self, r, name, rdtype, want)
                    if not want:
                        self.assertTrue(r.authority, r)
                    sigs = {(s.name, s.covers): s for section in (r.answer, r.authority)
                            for s in section if s.rdtype == dns.rdatatype.RRSIG}
                    for section in (r.answer, r.authority):
                        for rrset in section:
                            if rrset.rdtype == dns.rdatatype.RRSIG:
                                continue
                            rrsigs = sigs.get((rrset.name, rrset.rdtype))
                            self.assertIsNotNone(rrsigs, "%s unsigned in\n%s" % (rrset.name, r))
                            dns.dnssec.validate(rrset, rrsigs, keys)
                            for sig in rrsigs:
                                self.assertEqual(sig.signer, dns.name.from_text(zone))
                                self.assertIn(sig.key_tag, tags)
                                self.assertEqual(sig.original_ttl, rrset.ttl)
                                # At the query name, a wildcard answer too.
                                self.assertEqual(sig.labels, len(rrset.name) - 1)
                                self.assertLess(abs(sig.inception - (now - 3600)), 600, sig)
                                self.assertLess(abs(sig.expiration - (now + 7 * 86400)), 86400)

    def test_denials_are_compact(self):
        cases = [
            # (name, type, zone, the types the name has)
            ("nothing.example.net.", "A", "example.net.", None),
            ("missing.example.edu.", "A", "example.edu.", None),
            ("mail.example.com.", "AAAA", "example.com.", {dns.rdatatype.A}),
            ("www.example.edu.", "TXT", "example.edu.", {dns.rdatatype.A}),
        ]
        for name, rdtype, zone, types in cases:
            for co in (False, True):
                with self.subTest(name=name, type=rdtype, co=co):
                    r = query(self.node.port, name, rdtype, flags=CO if co else 0)
                    nxdomain = types is None and co
                    self.assertEqual(r.rcode(),
                                     dns.rcode.NXDOMAIN if nxdomain else dns.rcode.NOERROR, r)
                    self.assertEqual(r.answer, [], r)
                    nsec = [s for s in r.authority if s.rdtype == dns.rdatatype.NSEC]
                    soa = [s for s in r.authority if s.rdtype == dns.rdatatype.SOA]
                    self.assertEqual(len(nsec), 1, r)
                    self.assertEqual([s.name for s in soa], [dns.name.from_text(zone)], r)
                    self.assertEqual(nsec[0].name, dns.name.from_text(name))
                    following, bits = nsec_types(nsec[0])
                    base = {dns.rdatatype.RRSIG, dns.rdatatype.NSEC}
                    if types is None:
                        self.assertEqual(following, dns.name.from_text("\\000." + name))
                        self.assertEqual(bits, base | {NXNAME})
                    else:
                        self.assertEqual(bits, base | types)


@need_broker
@unittest.skipUnless(unbound.available(), "unbound is not installed")
class Ed25519CSK(SignedZones, unittest.TestCase):
    # The key that will follow the csk, already published.
    keys = (("csk.pem", "ed25519", ""), ("next.pem", "ed25519", "publish"))

    def test_replies_without_do_are_those_of_a_node_without_dnssec(self):
        plain = Node(dbName='"%s"' % self.node.db, extra_config=dnssec_section(""))
        try:
            plain.start()
            off = query(plain.port, "example.com.", "A")
            self.assertFalse([s for s in off.answer if s.rdtype == dns.rdatatype.RRSIG], off)
            for name, rdtype, _, _ in CASES:
                for edns in (False, True):
                    with self.subTest(name=name, type=rdtype, edns=edns):
                        q = dns.message.make_query(name, rdtype, use_edns=0 if edns else False)
                        # The same query to both, the replies compared after the ID.
                        # Each node keeps its own turn through a record set:
                        # the node without DNSSEC is asked until its turn comes.
                        on = raw_reply(q, self.node.port)[2:]
                        offs = []
                        for _ in range(30):
                            offs.append(raw_reply(q, plain.port)[2:])
                            if offs[-1] == on:
                                break
                        self.assertIn(on, offs)
        finally:
            plain.cleanup()

    def test_a_key_the_anchor_does_not_name_fails_validation(self):
        with open(self.node.config) as f:
            text = f.read()
        # The published key becomes the only one: the anchors name the one before.
        line = re.search(r'(?m)^  keyFiles: .*$', text).group(0)
        self.swap_keys(text.replace(line, '  keyFiles: "%s"' % os.path.join(self.node.dir,
                                                                           "next.pem")))
        try:
            resolver = self.start_resolver()
            try:
                for name, rdtype, _, _ in CASES:
                    with self.subTest(name=name, type=rdtype):
                        r = resolver.query(name, rdtype)
                        self.assertEqual(r.rcode(), dns.rcode.SERVFAIL, r)
            finally:
                resolver.stop()
        finally:
            self.swap_keys(text)

    def swap_keys(self, text):
        """Writes `text` as the configuration, sends SIGHUP and waits until
        the apex's DNSKEY answer changes."""
        before = records(query(self.node.port, "example.com.", "DNSKEY"), "example.com.",
                         dns.rdatatype.DNSKEY)
        lines = self.node.stdout().count("dnssec keys reloaded")
        with open(self.node.config, "w") as f:
            f.write(text)
        self.node.proc.send_signal(signal.SIGHUP)
        self.assertTrue(eventually(lambda: self.node.stdout().count("dnssec keys reloaded") > lines,
                                   30), self.node.stdout())
        self.assertTrue(eventually(lambda: records(
            query(self.node.port, "example.com.", "DNSKEY"), "example.com.",
            dns.rdatatype.DNSKEY) != before, 30), self.node.stdout())


@need_broker
@unittest.skipUnless(unbound.available(), "unbound is not installed")
class P256KSKAndZSK(SignedZones, unittest.TestCase):
    keys = (("ksk.pem", "p256", "ksk"), ("zsk.pem", "p256", "zsk"))
    extra = "  cacheMB: 16\n"

    def test_dnskey_and_denials_fit_1232_bytes(self):
        # With two P-256 keys: the DNSKEY set and its signature are the largest.
        for name, rdtype in [("example.com.", "DNSKEY"), ("example.com.", "CDS"),
                             ("example.com.", "CDNSKEY"), ("nothing.example.net.", "A"),
                             ("mail.example.com.", "AAAA")]:
            with self.subTest(name=name, type=rdtype):
                q = dns.message.make_query(name, rdtype, use_edns=0, payload=1232,
                                           want_dnssec=True)
                wire = raw_reply(q, self.node.port)
                self.assertLessEqual(len(wire), 1232)
                reply = dns.message.from_wire(wire)
                self.assertFalse(reply.flags & dns.flags.TC, reply)
                self.assertTrue(reply.answer or reply.authority, reply)

    def test_a_signed_answer_larger_than_the_payload_is_truncated(self):
        small = query(self.node.port, "big.example.com.", "TXT", do=False, payload=512)
        self.assertFalse(small.flags & dns.flags.TC, small)
        r = query(self.node.port, "big.example.com.", "TXT", payload=512)
        self.assertTrue(r.flags & dns.flags.TC, r)
        full = query(self.node.port, "big.example.com.", "TXT", payload=512, tcp=True)
        self.assertFalse(full.flags & dns.flags.TC, full)
        self.assertEqual([s.rdtype for s in full.answer],
                         [dns.rdatatype.TXT, dns.rdatatype.RRSIG], full)


@need_broker
class KeyFilePermissions(unittest.TestCase):
    def test_a_key_file_others_may_read_stops_the_start(self):
        for mode in (0o644, 0o640):
            with self.subTest(mode=oct(mode)):
                node = Node()
                try:
                    key = make_key(os.path.join(node.dir, "open.pem"), "ed25519")
                    os.chmod(key, mode)
                    with open(node.config, "a") as f:
                        f.write(dnssec_section(key))
                    node.start(wait=False)
                    self.assertEqual(node.wait_exit(), 1, node.stdout() + node.stderr())
                    out = node.stdout() + node.stderr()
                    self.assertNotIn("udp server start", out)
                    self.assertTrue([l for l in out.splitlines() if key in l], out)
                finally:
                    node.cleanup()


if __name__ == "__main__":
    unittest.main()
