"""End-to-end tests of the node in a fleet: nodes started together rebuild
apart; a node restarted with App.StartFromSnapshot serves at once, before its
database answers, applies the changes published while it was down, and then
loads from the database; one whose queue is gone loads at once."""

import datetime
import re
import time
import unittest

import pika

from consistency_test import http, metric, with_metrics
from harness import AMQP_URL, Node, eventually, need_broker, sql

LINE_TIME = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})\t.*start reCache\t(.*)$", re.M)
REBUILT = 'vantor_rebuilds_total{result="success"}'


def seconds(text):
    """A duration as the node writes it ("12.345s", "1m2.5s", "850ms") in seconds."""
    total = 0.0
    for value, unit in re.findall(r"([\d.]+)(ms|h|m|s)", text):
        total += float(value) * {"ms": 0.001, "s": 1, "m": 60, "h": 3600}[unit]
    return total


def snapshot_node(recache):
    node = with_metrics(Node(recache=recache), snapshot=True)
    with open(node.config) as f:
        text = f.read()
    with open(node.config, "w") as f:
        f.write(text.replace("app:\n", "app:\n  startFromSnapshot: true\n", 1))
    return node


@need_broker
class Fleet(unittest.TestCase):
    def test_nodes_started_together_rebuild_apart(self):
        nodes = [with_metrics(Node(recache=20)) for _ in range(2)]
        for node in nodes:
            self.addCleanup(node.cleanup)
        for node in nodes:
            node.start(wait=False)
        for node in nodes:
            node.wait_for("start reCache", 60)
        firsts = []
        for node in nodes:
            stamp, fields = LINE_TIME.search(node.stdout()).groups()
            self.assertIn('"jitter": "20%"', fields)
            first = seconds(re.search(r'"first": "([^"]+)"', fields).group(1))
            self.assertLessEqual(first, 20)
            started = datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S.%f").timestamp()
            firsts.append((started + first, node))
        self.assertNotEqual(firsts[0][0], firsts[1][0])
        # Each node's first rebuild comes when its own draw said.
        for due, node in sorted(firsts, key=lambda f: f[0]):
            self.assertTrue(eventually(lambda: metric(node, REBUILT) >= 1, timeout=40))
            self.assertLess(abs(time.time() - due), 3.0, node.stdout())

    def test_start_from_snapshot_serves_first_and_catches_up(self):
        node = snapshot_node(recache=8)
        self.addCleanup(node.cleanup)
        node.start()
        self.assertEqual(node.answers("example.net.", "A"), ["198.51.100.1"])
        self.assertEqual(node.stop(), 0)
        self.assertIn("closing snapshot written", node.stdout())

        # While it is down: a change with its event, then the database breaks.
        sql(node.db, "UPDATE t_dns_record_origin SET f_content = '198.51.100.9' "
                     "WHERE f_content = '198.51.100.1'")
        node.publish("record-set", "A", "@", "example.net")
        sql(node.db, "ALTER TABLE t_dns_record_origin RENAME TO t_away")
        node.start()
        self.assertIn("started from snapshot", node.stdout())
        self.assertEqual(http(node, "GET", "/readyz")[0], 200)
        self.assertEqual(node.answers("example.net.", "A"), ["198.51.100.1"])

        # The database is back: the event waiting in the queue is applied,
        # and the first rebuild loads what came without an event.
        sql(node.db, "ALTER TABLE t_away RENAME TO t_dns_record_origin")
        sql(node.db, "UPDATE t_dns_record_origin SET f_content = '192.0.2.26' "
                     "WHERE f_content = '192.0.2.25'")
        self.assertTrue(eventually(lambda: node.answers("example.net.", "A") ==
                                   ["198.51.100.9"]), node.stdout())
        self.assertTrue(eventually(lambda: metric(node, REBUILT) >= 1, timeout=60), node.stdout())
        self.assertEqual(node.answers("mail.example.com.", "A"), ["192.0.2.26"])

    def test_a_snapshot_start_with_a_new_queue_loads_at_once(self):
        node = snapshot_node(recache=3600)
        self.addCleanup(node.cleanup)
        node.start()
        self.assertEqual(node.stop(), 0)
        with open(node.config) as f:
            queue = re.search(r"(?m)^\s*queueName:\s*(\S+)", f.read()).group(1)
        conn = pika.BlockingConnection(pika.URLParameters(AMQP_URL))
        conn.channel().queue_delete(queue=queue)
        conn.close()
        node.start()
        self.assertIn("started from snapshot", node.stdout())
        node.wait_for("event queue is new", 30)
        self.assertTrue(eventually(lambda: metric(node, REBUILT) >= 1, timeout=60), node.stdout())


if __name__ == "__main__":
    unittest.main()
