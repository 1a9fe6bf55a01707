"""End-to-end tests of the node when what it depends on fails: a database
server that stops answering (SIGSTOP) during the initial load or a rebuild, a
collector that accepts connections and never answers, the snapshot that
carries the node through a database outage at start, and a first database
host (of several in DB.Host) where nothing listens."""

import os
import re
import sqlite3
import subprocess
import threading
import time
import unittest
import urllib.request

import dns.rcode

from harness import (BIN, CHANGE_WAIT, REQUIRE_SERVICES, START_WAIT, Collector, MariaDBServer,
                     Node, PostgresServer, SharedMariaDB, closed_port, eventually, free_port,
                     need_broker)

WWW = {"192.0.2.1", "192.0.2.2", "192.0.2.3"}  # the round-robin set of www.example.com


def answers_www(node):
    got = node.answers("www.example.com.", "A")
    return len(got) == 1 and got[0] in WWW


class PausedServer:
    """A private database server stopped with SIGSTOP while the node reads it.
    Mixed into one TestCase per engine (below)."""

    server_class = None
    LOCK = ""  # a statement that keeps the node's load waiting on t_site

    @classmethod
    def setUpClass(cls):
        if not cls.server_class.available():
            if REQUIRE_SERVICES:
                raise AssertionError("%s cannot run here" % cls.server_class.__name__)
            raise unittest.SkipTest("%s cannot run here" % cls.server_class.__name__)
        cls.server = cls.server_class()
        try:
            cls.server.start()
        except BaseException:
            cls.server.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def settings(self, **kw):
        """Node arguments for this server with a 2 s statement timeout and
        the failed statements in the log."""
        settings = self.server.node_settings()
        settings["db_extra"] += "\n  timeout: 2"
        return dict(settings, logLevel="error", **kw)

    def hold_lock(self):
        """Keeps the node's load waiting on t_site; the session holding the
        lock is stopped with the server and ends when the test does."""
        holder = self.server.hold(self.LOCK)

        def release():
            self.server.resume()
            holder.stdin.close()
            holder.wait(30)
            holder.stdout.close()
        self.addCleanup(release)

    def set_shop(self, address):
        self.server.resume()
        self.server.sql("UPDATE t_dns_record_origin SET f_content = '%s' WHERE f_id = 202;"
                        % address)

    def test_initial_load_gives_up_when_the_server_stops_answering(self):
        node = Node(**self.settings())
        self.addCleanup(node.cleanup)
        self.hold_lock()
        node.start(wait=False)
        node.wait_for("database connected", START_WAIT)
        self.server.pause()
        paused = time.monotonic()
        # Four attempts, each ended by the 2 s statement timeout (plus the
        # client's grace) or the 5 s connect limit, and under 4 s of back-off.
        status = node.wait_exit(4 * 9 + 4 + 20)
        took = time.monotonic() - paused
        out = node.stdout()
        self.assertEqual(status, 1, out)
        self.assertRegex(out, r"\[error\] statement timeout after 2s: ")
        self.assertRegex(out, self.GAVE_UP)
        self.assertNotIn("udp server start", out)
        self.assertGreater(took, 4 * 2, out)
        self.assertNotIn(self.server.password, out + node.stderr())

    def test_rebuild_keeps_serving_while_the_server_is_stopped(self):
        # Idle connections for all three loaders: every rebuild reads on
        # pooled connections, so the stalled one ends at the statement timeout.
        node = Node(recache=2, **self.settings(maxIdleConns=4))
        self.addCleanup(node.cleanup)
        self.addCleanup(self.server.resume)
        node.start()
        self.assertEqual(node.answers("shop.example.net.", "A"), ["198.51.100.7"])

        self.server.pause()
        stalled = time.monotonic()
        while "reCache failed" not in node.stdout():
            self.assertLess(time.monotonic() - stalled, 60, node.stdout())
            self.assertTrue(answers_www(node))
            self.assertEqual(node.answers("shop.example.net.", "A"), ["198.51.100.7"])
            time.sleep(0.2)
        line = next(l for l in node.stdout().splitlines() if "reCache failed" in l)
        self.assertIn("statement timeout after 2s", line)
        for _ in range(5):  # still answering after the failed rebuild
            self.assertTrue(answers_www(node))

        self.server.resume()
        self.set_shop("198.51.100.88")
        self.addCleanup(self.set_shop, "198.51.100.7")
        self.assertTrue(eventually(
            lambda: node.answers("shop.example.net.", "A") == ["198.51.100.88"]),
            node.stdout())

        # Stopped again: rebuilds now run back to back, each waiting on the
        # server. SIGTERM waits for the one in progress, which a statement
        # timeout or the 5 s connect limit ends.
        self.server.pause()
        failures = node.stdout().count("reCache failed")
        self.assertTrue(eventually(lambda: node.stdout().count("reCache failed") > failures),
                        node.stdout())
        stopping = time.monotonic()
        self.assertEqual(node.stop(), 0)
        self.assertLess(time.monotonic() - stopping, 15)

    def test_snapshot_serves_when_the_server_is_stopped_at_start(self):
        node = Node(app_extra='  snapshotPath: "snapshot.bin"', **self.settings())
        self.addCleanup(node.cleanup)
        self.addCleanup(self.server.resume)
        node.start()
        node.wait_for("snapshot written", START_WAIT)
        self.assertEqual(node.stop(), 0)

        # Connecting now hangs until the 5 s connect limit: the node opens its
        # handle without connecting, fails the initial load, serves the
        # snapshot and keeps retrying the server.
        self.server.pause()
        node.start(wait=False)
        node.wait_for("serving from snapshot", START_WAIT)
        node.wait_for("udp server start", START_WAIT)
        self.assertIn("open database failed", node.stdout())
        self.assertTrue(answers_www(node))
        self.assertEqual(node.answers("shop.example.net.", "A"), ["198.51.100.7"])

        self.server.resume()
        node.wait_for("database load replaced the snapshot", CHANGE_WAIT)
        self.assertTrue(answers_www(node))
        self.assertEqual(node.stop(), 0)


@need_broker
class PausedMariaDB(PausedServer, unittest.TestCase):
    server_class = MariaDBServer
    LOCK = "LOCK TABLES t_site WRITE;"
    GAVE_UP = r"cache init failed.*Lost connection"


@need_broker
class PausedPostgres(PausedServer, unittest.TestCase):
    server_class = PostgresServer
    LOCK = "BEGIN; LOCK TABLE t_site IN ACCESS EXCLUSIVE MODE;"
    GAVE_UP = r"cache init failed.*timeout expired"


class StallingGate:
    """How the collector treats each request: the first three connections are
    closed without a response; after them, while `answering` is unset, each
    request is accepted and never answered (`holds` counts them)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.calls = 0
        self.holds = 0
        self.answering = False
        self.release = threading.Event()

    def __call__(self, path):
        with self.lock:
            self.calls += 1
            if self.answering:
                return True
            if self.calls <= 3:
                return False
            self.holds += 1
        self.release.wait(180)
        return False

    def set_answering(self, value):
        with self.lock:
            self.answering = value


@need_broker
class StalledCollector(unittest.TestCase):
    def test_node_answers_through_a_stalled_collector_and_stops_in_time(self):
        # A batch is posted at most four times; a request without an answer
        # ends after 30 s. Three fast failures use up the retries, so the
        # fourth attempt's stall is the one the failure reports.
        gate = StallingGate()
        collector = Collector(gate=gate)
        node = Node(report_host=collector.host)
        self.addCleanup(collector.close)
        self.addCleanup(gate.release.set)
        self.addCleanup(node.cleanup)
        node.start()
        self.assertEqual(node.answers("lost.example.com.", "A"), ["192.0.2.99"])
        self.assertTrue(eventually(lambda: gate.holds == 1, START_WAIT), node.stdout())
        gate.set_answering(True)  # for new requests; the stalled one stays stalled

        # The sender waits on the stalled request; queries are still answered
        # and their records wait in the reporter.
        for i in range(5):
            self.assertEqual(node.answers("kept%d.example.com." % i, "A", tcp=i % 2 == 1),
                             ["192.0.2.99"])
        self.assertNotIn("reporter send failed", node.stdout())

        node.wait_for("reporter send failed", 60)
        line = next(l for l in node.stdout().splitlines() if "reporter send failed" in l)
        self.assertRegex(line, r"http post error: .*timed out after 3\d{4} milliseconds")

        def kept():
            return set(re.findall(rb"kept\d\.example\.com\.", b"".join(collector.bodies())))
        self.assertTrue(eventually(lambda: len(kept()) == 5), node.stdout())
        self.assertNotIn(b"lost.example.com", b"".join(collector.bodies()))

        # Stalled again at the stop: the node waits the 5 s drain limit, cuts
        # the request short and counts its record as dropped.
        gate.set_answering(False)
        self.assertEqual(node.answers("late.example.com.", "A"), ["192.0.2.99"])
        self.assertTrue(eventually(lambda: gate.holds == 2), node.stdout())
        stopping = time.monotonic()
        self.assertEqual(node.stop(), 0)
        self.assertLess(time.monotonic() - stopping, 15)
        self.assertRegex(node.stdout(),
                         r'query reporter stopped\t\{"sent": 5, "dropped": 2\}')


@need_broker
class Snapshot(unittest.TestCase):
    """A snapshot written by one run carries the next through a database that
    cannot be read at start."""

    @classmethod
    def setUpClass(cls):
        cls.node = Node(app_extra='  snapshotPath: "snapshot.bin"', db_extra="  timeout: 2")
        try:
            cls.node.start()
            cls.node.wait_for("snapshot written", START_WAIT)
            assert cls.node.stop() == 0, cls.node.stdout()
            with open(os.path.join(cls.node.dir, "snapshot.bin"), "rb") as f:
                cls.good = f.read()
        except BaseException:
            cls.node.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.node.cleanup()

    def test_locked_database_at_start_serves_the_snapshot_until_it_loads(self):
        node = self.node
        # Another writer holds the file locked (a changed row not yet
        # committed): every read waits the 2 s timeout and fails.
        lock = sqlite3.connect(node.db, isolation_level=None)
        self.addCleanup(lock.close)
        lock.execute("BEGIN EXCLUSIVE")
        lock.execute("UPDATE t_dns_record_origin SET f_content = '198.51.100.88' WHERE f_id = 202")
        node.start()
        self.assertRegex(node.stdout(),
                         r'serving from snapshot\t\{"path": "snapshot.bin", "age": "\d+s", '
                         r'"error": ".*statement timeout after 2s: database is locked')
        self.assertTrue(answers_www(node))
        cases = [("shop.example.net.", "A", ["198.51.100.7"]),
                 ("edge.example.com.", "A", ["192.0.2.200"]),       # a link record
                 ("nothing-here.example.com.", "A", ["192.0.2.99"]),  # the wildcard
                 ("example.com.", "MX", ["10 mail.example.com."])]
        for name, rdtype, want in cases:
            with self.subTest(name=name, type=rdtype):
                self.assertEqual(node.answers(name, rdtype, tcp=True), want)
        self.assertEqual(node.query("www.example.org.", "A").rcode(), dns.rcode.REFUSED)

        lock.execute("COMMIT")
        node.wait_for("database load replaced the snapshot", CHANGE_WAIT)
        self.assertEqual(node.answers("shop.example.net.", "A"), ["198.51.100.88"])
        self.assertEqual(node.stop(), 0)

    def test_damaged_snapshot_is_refused_and_the_node_stops(self):
        middle = len(self.good) // 2
        damaged = [("a flipped byte", self.good[:middle] + bytes([self.good[middle] ^ 0x01])
                    + self.good[middle + 1:]),
                   ("truncated", self.good[:middle])]
        for what, data in damaged:
            with self.subTest(what):
                # dbName names a file that does not exist: an empty database.
                node = Node(app_extra='  snapshotPath: "snapshot.bin"', dbName='"missing.db"')
                self.addCleanup(node.cleanup)
                with open(os.path.join(node.dir, "snapshot.bin"), "wb") as f:
                    f.write(data)
                node.start(wait=False)
                self.assertEqual(node.wait_exit(), 1, node.stdout())
                out = node.stdout()
                self.assertIn("read snapshot failed", out)
                self.assertIn("cache init failed", out)
                self.assertNotIn("serving from snapshot", out)
                self.assertNotIn("udp server start", out)


@need_broker
@SharedMariaDB.needed
class FirstDatabaseHostDown(unittest.TestCase):
    """DB.Host names a closed port in front of the shared MariaDB."""

    def test_node_loads_from_the_second_host_and_check_names_both(self):
        shared = SharedMariaDB()
        self.addCleanup(shared.drop)
        closed = "127.0.0.1:%d" % closed_port()
        real = "%s:%d" % (shared.host, shared.port)
        metrics = "127.0.0.1:%d" % free_port()
        # The second entry takes DB.Port.
        node = Node(recache=2, app_extra='  metricsAddr: "%s"' % metrics,
                    dbType=shared.db_type, dbName=shared.name,
                    db_extra='  host: "%s,%s"\n  port: %d\n  user: %s\n  password: %s'
                             % (closed, shared.host, shared.port, shared.user, shared.password))
        self.addCleanup(node.cleanup)
        node.start()
        self.assertTrue(answers_www(node))
        out = node.stdout()
        self.assertIn('database host in use\t{"host": "%s"}' % real, out)
        self.assertRegex(out, r'database host failed\t\{"host": "%s", "error": "Error 2002 '
                         % re.escape(closed))

        def scrape():
            with urllib.request.urlopen("http://%s/metrics" % metrics, timeout=5) as r:
                return r.read().decode()

        # Every rebuild tries the first host again, and loads from the second.
        self.assertTrue(eventually(
            lambda: re.search(r'vantor_rebuilds_total\{result="success"\} [1-9]', scrape())),
            scrape())
        self.assertGreaterEqual(node.stdout().count("database host failed"), 2)
        text = scrape()
        self.assertIn('vantor_db_host_up{host="%s"} 0\n' % closed, text)
        self.assertIn('vantor_db_host_up{host="%s"} 1\n' % real, text)
        self.assertTrue(answers_www(node))
        self.assertNotIn(shared.password, node.stdout() + node.stderr())

        check = subprocess.run([BIN, "-check", "-conf", node.config], cwd=node.dir,
                               stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               timeout=120)
        lines = check.stdout.splitlines()
        self.assertEqual(check.returncode, 1, check.stdout)
        self.assertTrue(any(l.startswith("database: host %s: Error 2002 " % closed)
                            for l in lines), lines)
        self.assertIn("database host ok: " + real, lines)
        self.assertTrue(any(l.startswith("database ok: type=mysql origin_records=")
                            for l in lines), lines)
        self.assertEqual(lines[-1], "check failed: 1 problem in " + node.config)
        self.assertNotIn(shared.password, check.stdout + check.stderr)
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    unittest.main()
