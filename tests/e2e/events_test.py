"""End-to-end tests of change events under faults: a database locked while
events arrive, events published while the node is stopped."""

import signal
import sqlite3
import time
import unittest

import dns.rcode

from harness import Node, eventually, need_broker, sql

LOCK_SECONDS = 40.0


def wait_for_stderr(node, text, timeout):
    if not eventually(lambda: text in node.stderr(), timeout=timeout):
        raise AssertionError("node did not write %r\nstderr:\n%s" % (text, node.stderr()))


@need_broker
class EventsUnderFaults(unittest.TestCase):
    def test_events_during_a_database_lock_are_applied_after_it(self):
        # Statements give up after 5 s, so each event fails and goes back to
        # the queue after its back-off (several times) while the lock holds.
        node = Node(db_extra="  timeout: 5")
        try:
            node.start()
            self.assertEqual(node.answers("shop.example.net.", "A"), ["198.51.100.7"])
            sql(node.db, "UPDATE t_dns_record_origin SET f_content = ? WHERE f_id = 202",
                "198.51.100.77")
            sql(node.db, "INSERT INTO t_dns_record_origin (f_id, f_site_id, f_type, f_name, "
                "f_content, f_ttl, f_is_proxy, f_priority, f_deleted_at) "
                "VALUES (151, 1, 'A', 'locked', '192.0.2.151', 60, 2, 0, 0)")

            lock = sqlite3.connect(node.db, isolation_level=None, timeout=0)
            lock.execute("BEGIN EXCLUSIVE")
            locked_at = time.monotonic()
            try:
                node.publish("record-set", "A", "shop", "example.net")
                node.publish("record-set", "A", "locked", "example.com")
                wait_for_stderr(node, "Info: rabbitmq requeue msg in", LOCK_SECONDS)
                # The cache keeps serving what it had.
                self.assertEqual(node.answers("shop.example.net.", "A"), ["198.51.100.7"])
                time.sleep(max(0.0, LOCK_SECONDS - (time.monotonic() - locked_at)))
            finally:
                lock.execute("ROLLBACK")
                lock.close()

            applied = eventually(
                lambda: (node.answers("shop.example.net.", "A") == ["198.51.100.77"]
                         and node.answers("locked.example.com.", "A") == ["192.0.2.151"]),
                timeout=5.0, interval=0.1)
            self.assertTrue(applied, node.stderr())
            # The broker never dropped the connection for missed heartbeats.
            self.assertNotIn("notify close", node.stderr())
            self.assertEqual(node.stop(), 0)
        finally:
            node.cleanup()

    def test_events_published_while_the_node_is_stopped_are_applied_at_start(self):
        node = Node()
        try:
            node.start()  # declares the durable queue and writes its name back
            self.assertEqual(node.stop(signal.SIGTERM), 0)
            out = node.stdout()
            self.assertLess(out.find("received signal, stopping"),
                            out.find("change events stopped"), out)

            # The database still says enabled: only the event can refuse it.
            node.publish("site-disable", "example.net")
            node.start()
            self.assertTrue(eventually(
                lambda: node.query("shop.example.net.", "A").rcode() == dns.rcode.REFUSED))
            self.assertEqual(node.stop(), 0)
        finally:
            node.cleanup()

    def test_change_during_the_first_load_waits_in_the_queue(self):
        # A first start (the queue does not exist yet) on a database large
        # enough that the initial load takes a while, with no periodic
        # rebuild: a change committed and published during the load must
        # reach the node through its queue.
        node = Node(recache=0)
        try:
            add_sites(node.db, 300000)
            node.start(wait=False)
            node.wait_for("change event queue declared", 60.0)
            sql(node.db, "UPDATE t_dns_record_origin SET f_content = ? WHERE f_id = 202",
                "198.51.100.77")
            node.publish("record-set", "A", "shop", "example.net")
            during_load = "record cache loaded" not in node.stdout()
            node.wait_for("tcp server start", 120.0)
            self.assertTrue(eventually(
                lambda: node.answers("shop.example.net.", "A") == ["198.51.100.77"]),
                node.stdout())
            self.assertEqual(node.stop(), 0)
            if not during_load:
                # A machine so busy that publishing took longer than the load.
                self.skipTest("the change was published after the load: nothing shown")
        finally:
            node.cleanup()


def add_sites(path, count):
    """`count` more sites with one served A record each, above the demo ids."""
    db = sqlite3.connect(path)
    db.executemany("INSERT INTO t_site (f_id, f_domain, f_is_admin_disable, f_deleted_at) "
                   "VALUES (?, ?, 1, 0)",
                   ((10000 + i, "site%d.example" % i) for i in range(count)))
    db.executemany("INSERT INTO t_dns_record_origin (f_id, f_site_id, f_type, f_name, "
                   "f_content, f_ttl, f_is_proxy, f_priority, f_deleted_at) "
                   "VALUES (?, ?, 'A', 'www', ?, 300, 2, 0, 0)",
                   ((1000000 + i, 10000 + i, "10.%d.%d.%d" % (i >> 16, (i >> 8) & 255, i & 255))
                    for i in range(count)))
    db.commit()
    db.close()


if __name__ == "__main__":
    unittest.main()
