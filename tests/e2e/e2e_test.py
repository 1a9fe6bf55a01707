"""End-to-end tests of the built node: start-up, answers over UDP and TCP
(from SQLite, MariaDB and PostgreSQL), change events, rebuilds, query
reports, the queue-name write-back and stop."""

import os
import re
import signal
import socket
import subprocess
import unittest

import dns.rcode

from harness import (AMQP_URL, BIN, Collector, Node, SharedMariaDB, SharedPostgres, closed_port,
                     eventually, need_broker, sql)


class StartupFailures(unittest.TestCase):
    """Each failure ends the process with status 1 before a listener is bound."""

    def run_failing(self, node, expect_text):
        try:
            node.start(wait=False)
            status = node.wait_exit()
            out, err = node.stdout(), node.stderr()
            self.assertEqual(status, 1, out + err)
            self.assertNotIn("udp server start", out)
            self.assertNotIn("tcp server start", out)
            self.assertIn(expect_text, out + err)
            return out + err
        finally:
            node.cleanup()

    def test_database_unreachable(self):
        node = Node(dbType="mysql",
                    db_extra="  host: 127.0.0.1\n  port: %d\n  user: vantor\n"
                             "  password: Db-Secret-4711" % closed_port())
        output = self.run_failing(node, "Can't connect to server on '127.0.0.1'")
        self.assertNotIn("Db-Secret-4711", output)

    def test_wrong_db_type(self):
        self.run_failing(Node(dbType="oracle"), "暂不支持该类型数据库")

    @need_broker
    def test_broker_unreachable(self):
        url = "amqp://guest:Amqp-Secret-4711@127.0.0.1:%d/" % closed_port()
        output = self.run_failing(Node(amqp_url=url), "connect to rabbitmq failed")
        self.assertNotIn("Amqp-Secret-4711", output)

    @need_broker
    def test_runtime_dir_cannot_be_created(self):
        node = Node()
        # A file where the node wants its ./runtime folder (root ignores
        # read-only permission bits, a file in the way stops it too).
        with open(os.path.join(node.dir, "runtime"), "w") as f:
            f.write("in the way\n")
        self.run_failing(node, "create runtime dir failed")


@need_broker
class Serving(unittest.TestCase):
    """One node with the demo records, a collector and no periodic rebuild;
    the records in SQLite here, on the shared database servers in the
    subclasses below."""

    database = None  # a SharedDatabase class; None: SQLite

    @classmethod
    def setUpClass(cls):
        cls.shared = cls.database() if cls.database else None
        cls.collector = Collector()
        try:
            cls.node = Node(report_host=cls.collector.host,
                            **(cls.shared.node_settings() if cls.shared else {}))
            with open(cls.node.config) as f:
                cls.config_before = f.read()
            cls.node.start()
        except BaseException:
            cls.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            status = cls.node.stop(signal.SIGTERM)
            assert status == 0, "SIGTERM exit status %s\n%s" % (status, cls.node.stdout())
        finally:
            cls.cleanup()

    @classmethod
    def cleanup(cls):
        if getattr(cls, "node", None) is not None:
            cls.node.cleanup()
        cls.collector.close()
        if cls.shared:
            cls.shared.drop()

    def sql(self, statement):
        if self.shared:
            self.shared.sql(statement)
        else:
            sql(self.node.db, statement)

    def test_components_are_built_in_order_before_the_listeners(self):
        out = self.node.stdout()
        steps = ["database connected", "record cache loaded", "change events followed",
                 "answer pipeline ready", "query reporter started", "udp server start"]
        positions = [out.find(step) for step in steps]
        self.assertNotIn(-1, positions, out)
        self.assertEqual(positions, sorted(positions), out)

    def test_every_served_type_over_udp_and_tcp(self):
        cases = [
            ("example.com.", "A", ["192.0.2.10"]),
            ("example.com.", "AAAA", ["2001:db8::10"]),
            ("blog.example.com.", "CNAME", ["www.example.com."]),
            ("example.com.", "MX", ["10 mail.example.com."]),
            ("example.com.", "NS", ["ns1.example.com.", "ns2.example.com."]),
            ("example.com.", "TXT", ['"v=spf1 -all"']),
            ("_sip._tcp.example.com.", "SRV", ["10 60 5060 sip.example.com."]),
            ("example.com.", "CAA", ['0 issue "ca.example.net"']),
            ("example.com.", "SOA",
             ["ns1.example.com. hostmaster.example.com. 0 0 0 0 0"]),
            # wildcard at the registrable domain, also for rows the node must not serve
            ("nothing-here.example.com.", "A", ["192.0.2.99"]),
            ("hidden.example.com.", "A", ["192.0.2.99"]),
            ("old.example.com.", "A", ["192.0.2.99"]),
            # link rows, one of them a CNAME flattened into the target's A record
            ("edge.example.com.", "A", ["192.0.2.200"]),
            ("static.example.net.", "A", ["192.0.2.200"]),
            # no records of that type anywhere: an empty answer, not a name error
            ("www.example.com.", "MX", []),
        ]
        for tcp in (False, True):
            for name, rdtype, want in cases:
                with self.subTest(name=name, type=rdtype, tcp=tcp):
                    r = self.node.query(name, rdtype, tcp)
                    self.assertEqual(r.rcode(), dns.rcode.NOERROR)
                    got = [rd.to_text() for rrset in r.answer for rd in rrset]
                    self.assertEqual(sorted(got), sorted(want))
                    for rrset in r.answer:
                        self.assertEqual(rrset.name.to_text(), name)

    def test_round_robin_and_cname_chain(self):
        for name in ("www.example.com.", "alias.example.com."):
            seen = set()
            for _ in range(9):
                got = self.node.answers(name, "A")
                self.assertEqual(len(got), 1, got)
                seen.add(got[0])
            self.assertEqual(seen, {"192.0.2.1", "192.0.2.2", "192.0.2.3"}, name)

    def test_disabled_site_is_refused(self):
        for tcp in (False, True):
            r = self.node.query("www.example.org.", "A", tcp)
            self.assertEqual(r.rcode(), dns.rcode.REFUSED)
            self.assertEqual(r.answer, [])

    def test_change_events(self):
        self.sql("UPDATE t_dns_record_origin SET f_content = '198.51.100.77' WHERE f_id = 202;")
        self.node.publish("record-set", "A", "shop", "example.net")
        self.assertEqual(eventually(lambda: self.node.answers("shop.example.net.", "A")
                                    == ["198.51.100.77"]), True)

        self.node.publish("site-disable", "example.net")
        self.assertTrue(eventually(
            lambda: self.node.query("shop.example.net.", "A").rcode() == dns.rcode.REFUSED))
        self.node.publish("site-enable", "example.net")
        self.assertTrue(eventually(
            lambda: self.node.answers("shop.example.net.", "A") == ["198.51.100.77"]))

    def test_reported_batches(self):
        for _ in range(3):
            self.node.answers("example.com.", "TXT")
        bodies = eventually(lambda: [b for b in self.collector.bodies()
                                     if b"example.com" in b])
        self.assertTrue(bodies, "no batch with the query reached the collector")

    def test_queue_name_written_back_on_first_start(self):
        with open(self.node.config) as f:
            after = f.read()
        m = re.search(r"queueName: (%s\d{14}_\d{2})\n" % re.escape(self.node.queue_prefix[:-1] + "_"),
                      after)
        self.assertIsNotNone(m, after)
        self.assertEqual(after, self.config_before.replace(
            "queueName: " + self.node.queue_prefix, "queueName: " + m.group(1)))


@SharedMariaDB.needed
class ServingMariaDB(Serving):
    database = SharedMariaDB


@SharedPostgres.needed
class ServingPostgres(Serving):
    database = SharedPostgres


@need_broker
class LogReaderGoesAway(unittest.TestCase):
    def test_node_keeps_serving_when_its_standard_output_is_closed(self):
        node = Node(level="debug")  # an access line per query: every query writes
        try:
            r, w = os.pipe()
            node.proc = subprocess.Popen([BIN, "-conf", node.config], cwd=node.dir,
                                         stdin=subprocess.DEVNULL, stdout=w,
                                         stderr=subprocess.DEVNULL)
            os.close(w)
            seen = b""
            while b"udp server start" not in seen:
                chunk = os.read(r, 65536)
                self.assertTrue(chunk, "the node ended before it listened")
                seen += chunk
            os.close(r)  # the reader is gone: the next log line hits a broken pipe
            for _ in range(3):
                self.assertEqual(node.answers("example.com.", "A"), ["192.0.2.10"])
            self.assertIsNone(node.proc.poll())
            self.assertEqual(node.stop(), 0)
        finally:
            node.cleanup()


@need_broker
class Rebuild(unittest.TestCase):
    def test_rebuild_reflects_database_changes_and_sigint_stops(self):
        node = Node(recache=2)
        try:
            node.start()
            self.assertEqual(node.answers("rebuilt.example.com.", "A"), ["192.0.2.99"])
            sql(node.db, "INSERT INTO t_dns_record_origin (f_id, f_site_id, f_type, f_name, "
                "f_content, f_ttl, f_is_proxy, f_priority, f_deleted_at) "
                "VALUES (150, 1, 'A', 'rebuilt', '192.0.2.150', 60, 2, 0, 0)")
            self.assertTrue(eventually(
                lambda: node.answers("rebuilt.example.com.", "A") == ["192.0.2.150"]))
            self.assertEqual(node.stop(signal.SIGINT), 0)
            self.assertIn("SIGINT", node.stdout())
        finally:
            node.cleanup()


@need_broker
class ReportFlushedAtStop(unittest.TestCase):
    def test_sigterm_sends_every_held_record_before_exit(self):
        collector = Collector()
        node = Node(report_host=collector.host)
        try:
            node.start()
            for i in range(500):
                self.assertEqual(node.answers("flush%d.example.com." % i, "A"), ["192.0.2.99"])
            # At once: the last tick's records are still held by the reporter.
            self.assertEqual(node.stop(signal.SIGTERM), 0, node.stdout())
            seen = [int(m) for body in collector.bodies()
                    for m in re.findall(rb"flush(\d+)\.example\.com\.", body)]
            self.assertEqual(sorted(seen), list(range(500)))
            out = node.stdout()
            self.assertRegex(out, r'query reporter stopped\t\{"sent": 500, "dropped": 0\}')
            self.assertLess(out.find("received signal, stopping"),
                            out.find("query reporter stopped"))
        finally:
            node.cleanup()
            collector.close()


@need_broker
class RunFailure(unittest.TestCase):
    def test_listener_failure_after_start_stops_through_the_stop_hooks(self):
        """The TCP listener cannot bind once the node has started (another
        socket listens on its port): the node stops as it does at SIGTERM,
        every stop step in order, and ends with status 1."""
        collector = Collector()
        node = Node(report_host=collector.host)
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            holder.bind(("127.0.0.1", node.port))
            holder.listen(1)
            node.start(wait=False)
            status = node.wait_exit()
            out = node.stdout()
            self.assertEqual(status, 1, out + node.stderr())
            self.assertRegex(out, r'\tserver run failed\t\{"error": "listen tcp failed: listen tcp '
                             r'127\.0\.0\.1:%d: bind: address already in use"\}' % node.port)
            self.assertNotIn("FATAL", out)
            steps = ["\tserver run failed\t", "\tstopping after a failure\t",
                     "\tquery reporter stopped\t", "\tchange events stopped\n", "\tstopped\n"]
            positions = [out.find(step) for step in steps]
            self.assertNotIn(-1, positions, out)
            self.assertEqual(positions, sorted(positions), out)
        finally:
            holder.close()
            node.cleanup()
            collector.close()


if __name__ == "__main__":
    unittest.main()
