"""End-to-end tests of rows the node cannot read and of letter case in change
events: a database with one row of each bad kind beside good rows starts,
serves the good rows, logs and counts the bad ones, and `vantor -check` lists
them; a delete event for a set spelled "WWW" removes only its own rows."""

import re
import sqlite3
import subprocess
import unittest

from harness import BIN, Node, eventually, need_broker, sql
from monitor_test import get, with_metrics

WWW = ["192.0.2.1", "192.0.2.2", "192.0.2.3"]

# (table, id, column, reason) of every bad row add_bad_rows writes.
BAD_ROWS = [
    ("t_dns_record_origin", "150", "f_ttl", "not_integer"),
    ("t_dns_record_origin", "151", "f_site_id", "not_integer"),
    ("t_dns_record_origin", "152", "f_content", "invalid_utf8"),
    ("t_dns_record_link", "3", "f_ttl", "out_of_range"),
    ("t_dns_record_link", "4", "f_name", "null"),
    ("t_site", "5", "f_is_admin_disable", "out_of_range"),
]


def add_bad_rows(path):
    """Beside the demo rows: each bad row sits in a set (or a table) that also
    holds good rows. The link table loses its NOT NULL constraints, as a
    careless schema would have them."""
    db = sqlite3.connect(path)
    ddl = db.execute("SELECT sql FROM sqlite_master WHERE name = 't_dns_record_link'").fetchone()[0]
    db.executescript(
        "ALTER TABLE t_dns_record_link RENAME TO old_link;"
        + ddl.replace(" NOT NULL", "") + ";"
        "INSERT INTO t_dns_record_link SELECT * FROM old_link;"
        "DROP TABLE old_link;")
    origin = ("INSERT INTO t_dns_record_origin (f_id, f_site_id, f_type, f_name, f_content, "
              "f_ttl, f_is_proxy, f_priority, f_deleted_at) VALUES ")
    db.executescript(
        origin + "(150, 1, 'A', 'www', '192.0.2.150', 'abc', 2, 0, 0);"
        + origin + "(151, 'one', 'A', 'www', '192.0.2.151', 60, 2, 0, 0);"
        + origin + "(152, 1, 'TXT', '@', CAST(x'6f6bC3' AS TEXT), 300, 2, 0, 0);"
        + origin + "(153, 5, 'A', 'www', '192.0.2.153', 60, 2, 0, 0);"
        # Served with www's rows: keys fold letter case.
        + origin + "(160, 1, 'A', 'WWW', '192.0.2.160', 60, 2, 0, 0);"
        "INSERT INTO t_site (f_id, f_domain, f_is_admin_disable, f_deleted_at) "
        "VALUES (5, 'wide.example', 300, 0);"
        "INSERT INTO t_dns_record_link (f_id, f_type, f_name, f_domain, f_content, f_ttl, "
        "f_deleted_at) VALUES (3, 'A', 'edge', 'example.com', '192.0.2.201', 70000, 0), "
        "(4, 'A', NULL, 'example.com', '192.0.2.202', 60, 0);")
    db.commit()
    db.close()


def served(node, name, rdtype="A"):
    """Every record of a round-robin set (one is answered per query), sorted."""
    seen = set()
    for _ in range(12):
        seen.update(node.answers(name, rdtype))
    return sorted(seen)


def metric(text, name, labels):
    m = re.search(r"^%s\{%s\} (\S+)$" % (re.escape(name), re.escape(labels)), text, re.M)
    return float(m.group(1)) if m else None


@need_broker
class BadRows(unittest.TestCase):
    def test_bad_rows_are_skipped_logged_counted_and_listed(self):
        node = with_metrics(Node())
        try:
            add_bad_rows(node.db)
            node.start()
            self.assertEqual(served(node, "www.example.com."),
                             sorted(WWW + ["192.0.2.160"]))
            self.assertEqual(node.answers("example.com.", "TXT"), ['"v=spf1 -all"'])
            self.assertEqual(node.answers("edge.example.com.", "A"), ["192.0.2.200"])
            self.assertEqual(node.answers("shop.example.net.", "A"), ["198.51.100.7"])
            self.assertEqual(node.answers("www.wide.example.", "A"), [])

            out = node.stdout()
            for table, row_id, column, reason in BAD_ROWS:
                self.assertIn('"table": "%s", "id": "%s", "column": "%s", "reason": "%s"'
                              % (table, row_id, column, reason), out)
            self.assertNotIn("cache init failed", out)
            status, text = get(node.metrics, "/metrics")
            self.assertEqual(status, 200)
            for labels, want in [
                    ('table="t_dns_record_origin",reason="not_integer"', 2),
                    ('table="t_dns_record_origin",reason="invalid_utf8"', 1),
                    ('table="t_dns_record_link",reason="out_of_range"', 1),
                    ('table="t_dns_record_link",reason="null"', 1),
                    ('table="t_site",reason="out_of_range"', 1),
                    ('table="t_site",reason="null"', 0)]:
                self.assertEqual(metric(text, "vantor_bad_rows_total", labels), want, labels)

            # An event rereads the set: the bad row is left out again, and
            # counted again.
            node.publish("record-set", "A", "www", "example.com")
            self.assertTrue(eventually(lambda: metric(
                get(node.metrics, "/metrics")[1], "vantor_bad_rows_total",
                'table="t_dns_record_origin",reason="not_integer"') == 3))
            self.assertEqual(served(node, "www.example.com."),
                             sorted(WWW + ["192.0.2.160"]))

            check = subprocess.run([BIN, "-check", "-conf", node.config], cwd=node.dir,
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                   timeout=120)
            report = check.stdout + "\nstderr:\n" + check.stderr
            self.assertEqual(check.returncode, 1, report)
            lines = check.stdout.splitlines()
            listed = [line for line in lines if line.startswith("database: bad row: ")]
            self.assertEqual(sorted(listed), sorted(
                "database: bad row: table=%s id=%s column=%s reason=%s (the node skips this row)"
                % row for row in BAD_ROWS), report)
            self.assertTrue(any(re.match(r"^database read: type=sqlite .* bad_rows=6$", line)
                                for line in lines), report)
            self.assertEqual(lines[-1], "check failed: 6 problems in " + node.config, report)
            self.assertEqual(node.stop(), 0)
        finally:
            node.cleanup()

    def test_a_delete_spelled_in_capitals_removes_only_its_own_rows(self):
        node = Node()
        try:
            add_bad_rows(node.db)
            node.start()
            self.assertEqual(served(node, "www.example.com."),
                             sorted(WWW + ["192.0.2.160"]))
            sql(node.db, "DELETE FROM t_dns_record_origin WHERE f_id = 160")
            node.publish("record-del", "A", "WWW", "example.com")
            # Not the wildcard's 192.0.2.99: the key www shares stays.
            self.assertTrue(eventually(
                lambda: served(node, "www.example.com.") == WWW),
                served(node, "www.example.com."))

            # A link delete spelled otherwise (nothing was deleted) keeps the
            # set; the event after it shows when it has been handled.
            node.publish("record-del", "a", "EDGE", "Example.COM", "link")
            sql(node.db, "UPDATE t_dns_record_origin SET f_content = '198.51.100.8' "
                         "WHERE f_id = 202")
            node.publish("record-set", "A", "shop", "example.net")
            self.assertTrue(eventually(
                lambda: node.answers("shop.example.net.", "A") == ["198.51.100.8"]))
            self.assertEqual(node.answers("edge.example.com.", "A"), ["192.0.2.200"])
            self.assertEqual(node.stop(), 0)
        finally:
            node.cleanup()


if __name__ == "__main__":
    unittest.main()
