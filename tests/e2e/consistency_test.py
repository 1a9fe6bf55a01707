"""End-to-end tests of the node's agreement with its database across
rebuilds: change events applied while a rebuild is held open keep their
order, a rebuild that would empty the node is refused until forced, and a
paced rebuild reads at its pace and then serves what it read."""

import datetime
import json
import os
import sqlite3
import unittest
import urllib.error
import urllib.request

import dns.rcode

from harness import Node, eventually, free_port, need_broker, sql


def with_metrics(node, snapshot=False):
    """Gives the node a metrics listener on a free port (and a snapshot file)."""
    node.metrics = "127.0.0.1:%d" % free_port()
    node.snapshot = os.path.join(node.dir, "snapshot.bin")
    extra = '  metricsAddr: "%s"\n' % node.metrics
    if snapshot:
        extra += '  snapshotPath: "%s"\n' % node.snapshot
    with open(node.config) as f:
        text = f.read()
    with open(node.config, "w") as f:
        f.write(text.replace("app:\n", "app:\n" + extra, 1))
    return node


def http(node, method, path):
    """(status, body) of one request to the metrics listener."""
    req = urllib.request.Request("http://%s%s" % (node.metrics, path), method=method)
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def metric(node, sample):
    """The value of one sample line of /metrics (`name{labels}`), 0 if absent."""
    _, body = http(node, "GET", "/metrics")
    for line in body.splitlines():
        if line.startswith(sample + " "):
            return float(line.split()[-1])
    return 0.0


def read(path):
    with open(path, "rb") as f:
        return f.read()


def rcode(node, name):
    return node.query(name, "A").rcode()


@need_broker
class Consistency(unittest.TestCase):
    def test_site_events_during_a_held_rebuild_are_served_in_order(self):
        # A rebuild asked for while a lock on the database holds it open; the
        # site events need no database read, so they are applied while it
        # waits. The database itself never disables the site: the rebuild
        # reads it enabled, and only the order of the events decides what is
        # served once it is swapped in.
        node = with_metrics(Node(recache=3600, db_extra="  timeout: 60"))
        try:
            node.start()
            self.assertEqual(rcode(node, "shop.example.net."), dns.rcode.NOERROR)
            cases = [
                (["site-disable", "site-enable", "site-disable"], dns.rcode.REFUSED),
                (["site-enable", "site-disable", "site-enable"], dns.rcode.NOERROR),
            ]
            for commands, want in cases:
                with self.subTest(commands=commands):
                    applied = metric(node, 'vantor_events_total{result="applied"}')
                    rebuilt = metric(node, 'vantor_rebuilds_total{result="success"}')
                    started = node.stdout().count("reCache started early")
                    lock = sqlite3.connect(node.db, isolation_level=None, timeout=0)
                    lock.execute("BEGIN EXCLUSIVE")
                    try:
                        self.assertEqual(http(node, "POST", "/rebuild")[0], 202)
                        # The rebuild has begun and waits on the lock.
                        self.assertTrue(eventually(
                            lambda: node.stdout().count("reCache started early") > started))
                        for command in commands:
                            node.publish(command, "example.net")
                        self.assertTrue(eventually(
                            lambda: metric(node, 'vantor_events_total{result="applied"}')
                            >= applied + 3))
                        self.assertEqual(rcode(node, "shop.example.net."), want)
                        self.assertEqual(
                            metric(node, 'vantor_rebuilds_total{result="success"}'), rebuilt)
                    finally:
                        lock.execute("ROLLBACK")
                        lock.close()
                    self.assertTrue(eventually(
                        lambda: metric(node, 'vantor_rebuilds_total{result="success"}')
                        > rebuilt))
                    # Right after the swap the last event's state is served.
                    self.assertEqual(rcode(node, "shop.example.net."), want)
            self.assertEqual(node.stop(), 0)
        finally:
            node.cleanup()

    def test_a_rebuild_that_would_empty_the_node_is_refused_until_forced(self):
        node = with_metrics(Node(recache=2), snapshot=True)
        try:
            node.start()
            node.wait_for("snapshot written", 60)
            snapshot = read(node.snapshot)
            self.assertEqual(node.answers("shop.example.net.", "A"), ["198.51.100.7"])

            # The record tables lose every row (a failover to an empty
            # replica, a truncated table): the site markers alone are left.
            sql(node.db, "DELETE FROM t_dns_record_origin")
            sql(node.db, "DELETE FROM t_dns_record_link")
            self.assertTrue(eventually(
                lambda: metric(node, 'vantor_rebuilds_total{result="refused_shrink"}') >= 2))
            self.assertIn("rebuild refused: would shrink", node.stdout())
            self.assertEqual(node.answers("shop.example.net.", "A"), ["198.51.100.7"])
            self.assertEqual(http(node, "GET", "/readyz")[0], 200)
            self.assertEqual(read(node.snapshot), snapshot)

            # The operator means it.
            self.assertEqual(http(node, "POST", "/rebuild?force=1")[0], 202)
            self.assertTrue(eventually(lambda: node.answers("shop.example.net.", "A") == []))
            self.assertTrue(eventually(lambda: read(node.snapshot) != snapshot))
            self.assertEqual(node.stop(), 0)
        finally:
            node.cleanup()

    def test_a_paced_rebuild_reads_at_its_pace_and_serves_what_it_read(self):
        # 3,000 more origin rows read at 1,000 rows a second: the rebuild
        # takes about 3 s (the demo rows load in a moment at start).
        rate, added = 1000, 3000
        node = with_metrics(Node(recache=3600, db_extra="  loadRowsPerSecond: %d" % rate))
        try:
            node.start()
            db = sqlite3.connect(node.db)
            db.executemany(
                "INSERT INTO t_dns_record_origin (f_id, f_site_id, f_type, f_name, f_content, "
                "f_ttl, f_is_proxy, f_priority, f_deleted_at) "
                "VALUES (?, 1, 'A', ?, ?, 60, 2, 0, 0)",
                [(1000 + i, "paced%d" % i, "192.0.2.%d" % (i % 200 + 1)) for i in range(added)])
            db.commit()
            db.close()
            started = node.stdout().count("\treCache started early")
            self.assertEqual(http(node, "POST", "/rebuild")[0], 202)
            origin_rows = 'vantor_load_rows{table="t_dns_record_origin"}'
            # The rows read so far show while the rebuild runs.
            self.assertTrue(eventually(lambda: 0 < metric(node, origin_rows) < added,
                                       interval=0.1))
            self.assertTrue(eventually(
                lambda: node.answers("paced2999.example.com.", "A") == ["192.0.2.200"]),
                node.stdout())

            lines = node.stdout().splitlines()
            begin = [i for i, l in enumerate(lines) if "\treCache started early" in l][started]
            tables = [l for l in lines[begin:] if "\ttable loaded\t" in l]
            self.assertEqual(len(tables), 3, "\n".join(lines[begin:]))
            rows = {f["table"]: f["rows"] for f in (json.loads(l.split("\t")[3]) for l in tables)}
            self.assertEqual(sorted(rows), ["t_dns_record_link", "t_dns_record_origin", "t_site"])
            self.assertGreaterEqual(rows["t_dns_record_origin"], added)
            self.assertEqual(metric(node, origin_rows), rows["t_dns_record_origin"])

            def stamp(line):
                return datetime.datetime.strptime(line.split("\t", 1)[0], "%Y-%m-%d %H:%M:%S.%f")
            took = (stamp(tables[-1]) - stamp(lines[begin])).total_seconds()
            # Every page but the first (a tenth of a second's worth) waited its turn.
            total = sum(rows.values())
            self.assertGreaterEqual(took, (total - rate / 10) / rate, "\n".join(tables))

            self.assertEqual(node.answers("paced0.example.com.", "A"), ["192.0.2.1"])
            self.assertEqual(node.answers("shop.example.net.", "A"), ["198.51.100.7"])
            self.assertEqual(node.answers("edge.example.com.", "A"), ["192.0.2.200"])
            self.assertEqual(node.stop(), 0)
        finally:
            node.cleanup()


if __name__ == "__main__":
    unittest.main()
