"""A private validating resolver for the end-to-end tests: Debian's Unbound in a
temporary folder on a free loopback port, with one stub zone per test zone
pointing at an authoritative server on this machine and the trust anchors it
is given. Names outside the stub zones go to a stub for the root at a closed
loopback port, so the resolver never reaches beyond this machine."""

import os
import shutil
import subprocess
import tempfile
import time

import dns.exception
import dns.flags
import dns.message
import dns.query

from harness import START_WAIT, closed_port, free_port, read_log, terminate

PROGRAM = shutil.which("unbound") or "/usr/sbin/unbound"


def available():
    return os.access(PROGRAM, os.X_OK)


def _ephemeral_ports():
    """The kernel's range of local ports for outgoing connections."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split())
            if 1024 < low < high:
                return low, high
    except (OSError, ValueError):
        pass
    return 32768, 60999


class Unbound:
    """`zones` maps each stub zone ("example.com.") to the loopback port of
    its authoritative server; `anchors` are trust-anchor lines in zone-file
    form ("example.com. IN DS ...")."""

    def __init__(self, zones, anchors):
        self.dir = tempfile.mkdtemp(prefix="vantor-unbound-")
        self.port = free_port()
        self.log_path = os.path.join(self.dir, "unbound.log")
        self.conf = os.path.join(self.dir, "unbound.conf")
        self.proc = None
        low, high = _ephemeral_ports()
        lines = [
            "server:",
            "  interface: 127.0.0.1",
            "  port: %d" % self.port,
            "  do-ip6: no",
            "  chroot: \"\"",
            "  username: \"\"",
            "  directory: \"%s\"" % self.dir,
            "  pidfile: \"%s\"" % os.path.join(self.dir, "unbound.pid"),
            "  use-syslog: no",
            "  logfile: \"%s\"" % self.log_path,
            "  verbosity: 1",
            "  val-log-level: 2",
            "  log-servfail: yes",
            "  num-threads: 1",
            # Its own queries leave from the kernel's ephemeral range: the
            # ports below it are where the tests start their servers.
            "  outgoing-range: 64",
            "  outgoing-port-avoid: 0-%d" % (low - 1),
            "  outgoing-port-permit: %d-%d" % (low, high),
            "  do-not-query-localhost: no",
            "  module-config: \"validator iterator\"",
            "  qname-minimisation: no",
            "  trust-anchor-signaling: no",
            "  root-key-sentinel: no",
            # Each test asks its questions once: a bogus answer is not retried
            # for long, and nothing is served from a stale cache entry.
            "  val-bogus-ttl: 1",
            "  serve-expired: no",
        ]
        lines += ["  trust-anchor: \"%s\"" % a.strip() for a in anchors]
        lines += ["remote-control:", "  control-enable: no"]
        for zone, port in zones.items():
            lines += ["stub-zone:", "  name: \"%s\"" % zone, "  stub-addr: 127.0.0.1@%d" % port]
        lines += ["stub-zone:", "  name: \".\"", "  stub-addr: 127.0.0.1@%d" % closed_port()]
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")

    def log(self):
        return read_log(self.log_path)

    def start(self):
        """Starts the resolver in the foreground and waits until it answers
        (the built-in localhost zone, which needs no outside server)."""
        check = subprocess.run([PROGRAM + "-checkconf", self.conf], capture_output=True,
                               text=True, timeout=60)
        if check.returncode != 0:
            raise AssertionError("unbound-checkconf: %s%s" % (check.stdout, check.stderr))
        self.proc = subprocess.Popen([PROGRAM, "-d", "-c", self.conf], cwd=self.dir,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.STDOUT)
        deadline = time.monotonic() + START_WAIT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                break
            try:
                q = dns.message.make_query("localhost.", "A")
                dns.query.udp(q, "127.0.0.1", port=self.port, timeout=0.5)
                return self
            except (OSError, dns.exception.Timeout):
                time.sleep(0.1)
        raise AssertionError("unbound did not answer (exit %s)\n%s"
                             % (self.proc.poll(), self.log()))

    def query(self, name, rdtype):
        """A recursive query with DO over UDP, again over TCP when truncated."""
        q = dns.message.make_query(name, rdtype, want_dnssec=True)
        r, _ = dns.query.udp_with_fallback(q, "127.0.0.1", port=self.port, timeout=20)
        return r

    def stop(self):
        if self.proc is not None:
            terminate(self.proc, 30)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
