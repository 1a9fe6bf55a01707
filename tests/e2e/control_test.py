"""End-to-end tests of control without a restart: SIGHUP reloads the
configuration file (log level, rate limit) while the node keeps its cache and
serves, a broken file changes nothing; POST /rebuild on the metrics listener
rebuilds the cache now."""

import os
import signal
import socket
import sqlite3
import time
import unittest
import urllib.error
import urllib.request

import dns.message

from harness import Node, eventually, free_port, need_broker, sql

ACCESS = "\taccess\t"


def http(addr, path, method="GET"):
    """(status, headers, body) of one request; (0, {}, "") when nothing answers."""
    req = urllib.request.Request("http://%s%s" % (addr, path), method=method,
                                 data=b"" if method == "POST" else None)
    try:
        with urllib.request.urlopen(req, timeout=5) as r:
            return r.status, dict(r.headers), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read().decode()
    except OSError:
        return 0, {}, ""


def udp_replies(port, n):
    """Sends `n` queries for example.com. at once from one socket and counts
    the replies that arrive within a second of the last one sent."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind(("127.0.0.1", 0))
        for i in range(n):
            q = dns.message.make_query("example.com.", "A")
            q.id = i
            s.sendto(q.to_wire(), ("127.0.0.1", port))
        got = 0
        s.settimeout(1.0)
        while True:
            try:
                s.recv(4096)
                got += 1
            except socket.timeout:
                return got
    finally:
        s.close()


@need_broker
class Reload(unittest.TestCase):
    def setUp(self):
        self.metrics = "127.0.0.1:%d" % free_port()
        self.node = Node(app_extra='  metricsAddr: "%s"' % self.metrics)
        self.addCleanup(self.node.cleanup)

    def edit(self, old, new):
        """Replaces `old` by `new` in the node's configuration file, which the
        node has rewritten with its completed queue name."""
        with open(self.node.config) as f:
            text = f.read()
        self.assertIn(old, text)
        with open(self.node.config, "w") as f:
            f.write(text.replace(old, new, 1))

    def hup_and_wait(self, line):
        """Sends SIGHUP and waits for one more `line` in the log."""
        before = self.node.stdout().count(line)
        self.node.proc.send_signal(signal.SIGHUP)
        self.assertTrue(eventually(lambda: self.node.stdout().count(line) > before, 30),
                        self.node.stdout())

    def rate_limited(self):
        text = http(self.metrics, "/metrics")[2]
        for line in text.splitlines():
            if line.startswith('vantor_dropped_total{reason="rate_limited"}'):
                return float(line.split()[-1])
        return 0.0

    def test_sighup_applies_level_and_rate_limit_and_keeps_the_cache(self):
        node = self.node.start()
        pid = node.proc.pid
        self.assertEqual(node.answers("example.com.", "A"), ["192.0.2.10"])
        self.assertNotIn(ACCESS, node.stdout())
        self.assertEqual(udp_replies(node.port, 10), 10)

        # Records written to the database after the load: a node that
        # reloaded its cache, or restarted, would answer them.
        sql(node.db, "UPDATE t_dns_record_origin SET f_content = '192.0.2.222' "
            "WHERE f_id = 101")

        self.edit("level: info", "level: debug")
        with open(node.config, "a") as f:
            f.write("rateLimit:\n  responsesPerSecond: 2\n  slip: 0\n")
        self.hup_and_wait("config reloaded")
        out = node.stdout()
        self.assertIn('"changed": ["Log.Level", "RateLimit.ResponsesPerSecond", "RateLimit.Slip"]',
                      out)
        self.assertNotIn("config change needs a restart", out)

        # Same process, same cache, debug lines now.
        self.assertIsNone(node.proc.poll())
        self.assertEqual(node.proc.pid, pid)
        self.assertEqual(node.answers("example.com.", "A", tcp=True), ["192.0.2.10"])
        self.assertTrue(eventually(lambda: ACCESS in node.stdout(), 10))
        # The limiter drops what exceeds 2 per second.
        self.assertLessEqual(udp_replies(node.port, 10), 5)
        self.assertGreater(self.rate_limited(), 0)

        # A file that does not load leaves every setting as it was.
        self.edit("level: debug", "level: info")
        self.edit("responsesPerSecond: 2", "responsesPerSecond: -1")
        self.hup_and_wait("reload config failed")
        self.assertIn("'RateLimit.ResponsesPerSecond' must not be negative, got -1",
                      node.stdout())
        access = node.stdout().count(ACCESS)
        self.assertEqual(node.answers("example.com.", "A", tcp=True), ["192.0.2.10"])
        self.assertTrue(eventually(lambda: node.stdout().count(ACCESS) > access, 10))
        time.sleep(1.2)  # the bucket fills again
        self.assertLessEqual(udp_replies(node.port, 10), 5)

        # A key that needs a restart is named, not applied: the node stays
        # on its address. The secrets of the file are never written.
        self.edit("responsesPerSecond: -1", "responsesPerSecond: 0")
        self.edit('addr: "127.0.0.1:%d"' % node.port, 'addr: "127.0.0.1:%d"' % free_port())
        self.edit("dbName:", "password: hunter2-secret\n  dbName:")
        self.hup_and_wait("config change needs a restart")
        self.assertIn('config change needs a restart\t{"keys": ["App.Addr", "DB.Password"]}',
                      node.stdout())
        self.assertNotIn("hunter2-secret", node.stdout())
        self.assertEqual(udp_replies(node.port, 10), 10)
        self.assertEqual(node.stop(), 0)

    def test_sighup_during_the_initial_load_is_applied_once_serving(self):
        node = self.node
        lock = sqlite3.connect(node.db, isolation_level=None, timeout=0)
        try:
            # The initial load waits for the lock (DB.Timeout is 30 s).
            lock.execute("BEGIN EXCLUSIVE")
            node.start(wait=False)
            node.wait_for("building node", 30)
            self.edit("level: info", "level: debug")
            node.proc.send_signal(signal.SIGHUP)
            time.sleep(0.5)
            self.assertIsNone(node.proc.poll(), node.stderr())
            lock.execute("ROLLBACK")
        finally:
            lock.close()
        node.wait_for("tcp server start", 60)
        node.wait_for("config reloaded", 30)
        self.assertEqual(node.answers("example.com.", "A"), ["192.0.2.10"])
        self.assertTrue(eventually(lambda: ACCESS in node.stdout(), 10))
        self.assertEqual(node.stop(), 0)


@need_broker
class RebuildEndpoint(unittest.TestCase):
    def test_post_rebuild_rebuilds_now(self):
        metrics = "127.0.0.1:%d" % free_port()
        # Periodic rebuilds an hour apart: only the request can bring the
        # change in time.
        node = Node(recache=3600, app_extra='  metricsAddr: "%s"' % metrics)
        self.addCleanup(node.cleanup)
        node.start()
        self.assertEqual(node.answers("rebuilt.example.com.", "A"), ["192.0.2.99"])
        sql(node.db, "INSERT INTO t_dns_record_origin (f_id, f_site_id, f_type, f_name, "
            "f_content, f_ttl, f_is_proxy, f_priority, f_deleted_at) "
            "VALUES (150, 1, 'A', 'rebuilt', '192.0.2.150', 60, 2, 0, 0)")

        status, headers, _ = http(metrics, "/rebuild")
        self.assertEqual(status, 405)
        self.assertEqual(headers.get("Allow"), "POST")
        self.assertEqual(http(metrics, "/rebuild", "POST")[::2],
                         (202, '{"rebuild": "requested", "force": false}\n'))
        self.assertTrue(eventually(
            lambda: node.answers("rebuilt.example.com.", "A") == ["192.0.2.150"]),
            node.stdout())
        self.assertEqual(http(metrics, "/rebuild?force=1", "POST")[::2],
                         (202, '{"rebuild": "requested", "force": true}\n'))
        self.assertIn('rebuild requested\t{"peer": "127.0.0.1:', node.stdout())
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    unittest.main()
