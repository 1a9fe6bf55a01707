"""End-to-end tests of the node's monitoring: /metrics checked by promtool and
scraped by a real Prometheus server, /readyz around the initial load, and the
systemd notifications over a NOTIFY_SOCKET the test creates."""

import json
import os
import shutil
import socket
import sqlite3
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

from harness import Node, eventually, free_port, need_broker

PROMTOOL = shutil.which("promtool")
PROMETHEUS = shutil.which("prometheus")
REQUIRE = os.environ.get("VANTOR_TEST_REQUIRE_SERVICES") == "1"


def with_metrics(node):
    """Gives the node's configuration a metrics listener on a free port."""
    node.metrics = "127.0.0.1:%d" % free_port()
    with open(node.config) as f:
        text = f.read()
    text = text.replace("app:\n", 'app:\n  metricsAddr: "%s"\n' % node.metrics, 1)
    with open(node.config, "w") as f:
        f.write(text)
    return node


def get(addr, path):
    """(status, body) of GET http://addr/path; (0, "") when nothing answers."""
    try:
        with urllib.request.urlopen("http://%s%s" % (addr, path), timeout=5) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()
    except OSError:
        return 0, ""


def need(tool, name):
    if tool or REQUIRE:
        return lambda test: test
    return unittest.skip(name + " is not installed")


@need_broker
class Monitoring(unittest.TestCase):
    def test_readyz_turns_ready_after_the_initial_load(self):
        node = with_metrics(Node())
        lock = sqlite3.connect(node.db, isolation_level=None, timeout=0)
        try:
            # The initial load waits for the lock (DB.Timeout is 30 s).
            lock.execute("BEGIN EXCLUSIVE")
            node.start(wait=False)
            self.assertTrue(eventually(lambda: get(node.metrics, "/readyz")[0]))
            self.assertEqual(get(node.metrics, "/readyz"),
                             (503, '{"ready": false, "reasons": ["cache not loaded", '
                                   '"listeners not up"]}\n'))
            self.assertEqual(get(node.metrics, "/healthz")[0], 200)
            lock.execute("ROLLBACK")
            node.wait_for("tcp server start", 60)
            self.assertTrue(eventually(lambda: get(node.metrics, "/readyz")[0] == 200),
                            get(node.metrics, "/readyz"))
            self.assertEqual(get(node.metrics, "/readyz")[1], '{"ready": true, "reasons": []}\n')
            self.assertEqual(node.stop(), 0)
        finally:
            lock.close()
            node.cleanup()

    @need(PROMTOOL, "promtool")
    def test_metrics_pass_promtool_and_count_queries(self):
        node = with_metrics(Node())
        try:
            node.start()
            for _ in range(4):
                node.answers("www.example.com.", "A")
            node.answers("example.com.", "MX", tcp=True)
            node.query("www.example.org.", "A")  # a disabled site: REFUSED
            status, text = get(node.metrics, "/metrics")
            self.assertEqual(status, 200)
            check = subprocess.run([PROMTOOL, "check", "metrics"], input=text,
                                   capture_output=True, text=True)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr + text)
            for line in ['vantor_queries_total{transport="udp",qtype="A",rcode="NOERROR"} 4',
                         'vantor_queries_total{transport="tcp",qtype="MX",rcode="NOERROR"} 1',
                         'vantor_queries_total{transport="udp",qtype="A",rcode="REFUSED"} 1',
                         'vantor_query_duration_seconds_count 6',
                         'vantor_amqp_connected 1',
                         'vantor_rebuilds_total{result="failure"} 0',
                         'vantor_db_errors_total{op="query"} 0']:
                self.assertIn("\n" + line + "\n", text)
            for family in ["vantor_cache_record_sets", "vantor_last_rebuild_success_timestamp_seconds",
                           "vantor_events_total", "vantor_event_apply_seconds_bucket",
                           "vantor_dropped_total", "vantor_truncated_total", "vantor_build_info",
                           "process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_open_fds", "process_start_time_seconds"]:
                self.assertIn("\n" + family, text)
            self.assertEqual(node.stop(), 0)
        finally:
            node.cleanup()

    @need(PROMETHEUS, "prometheus")
    def test_prometheus_scrapes_queries_by_type(self):
        node = with_metrics(Node())
        work = tempfile.mkdtemp(prefix="vantor-prom-")
        prom = None
        try:
            node.start()
            web = "127.0.0.1:%d" % free_port()
            with open(os.path.join(work, "prometheus.yml"), "w") as f:
                f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                        "scrape_configs:\n  - job_name: vantor\n    static_configs:\n"
                        "      - targets: ['%s']\n" % node.metrics)
            with open(os.path.join(work, "prom.log"), "wb") as log:
                prom = subprocess.Popen(
                    [PROMETHEUS, "--config.file=" + os.path.join(work, "prometheus.yml"),
                     "--storage.tsdb.path=" + os.path.join(work, "data"),
                     "--web.listen-address=" + web],
                    stdout=subprocess.DEVNULL, stderr=log)
            for _ in range(7):
                node.answers("www.example.com.", "A")
            for _ in range(3):
                node.answers("example.com.", "TXT")
            query = urllib.parse.quote("sum by (qtype) (vantor_queries_total)")

            def by_type():
                status, body = get(web, "/api/v1/query?query=" + query)
                if status != 200:
                    return None
                result = json.loads(body)["data"]["result"]
                got = {r["metric"]["qtype"]: float(r["value"][1]) for r in result}
                return got if got.get("A") == 7 and got.get("TXT") == 3 else None

            got = eventually(by_type, timeout=60, interval=0.5)
            with open(os.path.join(work, "prom.log"), "rb") as f:
                self.assertEqual(got, {"A": 7.0, "TXT": 3.0}, f.read().decode()[-2000:])
            self.assertEqual(node.stop(), 0)
        finally:
            if prom is not None:
                prom.terminate()
                prom.wait(30)
            shutil.rmtree(work, ignore_errors=True)
            node.cleanup()

    def test_systemd_notifications(self):
        node = Node()
        work = tempfile.mkdtemp(prefix="vantor-notify-")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        try:
            path = os.path.join(work, "notify")
            sock.bind(path)
            sock.settimeout(60)
            env = dict(os.environ, NOTIFY_SOCKET=path, WATCHDOG_USEC="1000000")
            with open(node.out_path, "wb") as out, open(node.err_path, "wb") as err:
                node.proc = subprocess.Popen([os.environ["VANTOR_BIN"], "-conf", node.config],
                                             cwd=node.dir, stdin=subprocess.DEVNULL, stdout=out,
                                             stderr=err, env=env)
            seen = []

            def receive_until(text, times=1):
                while sum(text in m for m in seen) < times:
                    seen.append(sock.recv(4096).decode())

            receive_until("READY=1")
            self.assertNotEqual(node.answers("www.example.com.", "A"), [])
            receive_until("WATCHDOG=1", 2)  # every half period while the loops pass
            node.proc.send_signal(15)
            receive_until("STOPPING=1")
            self.assertEqual(node.wait_exit(60), 0)
            self.assertLess(next(i for i, m in enumerate(seen) if "READY=1" in m),
                            next(i for i, m in enumerate(seen) if "STOPPING=1" in m))
        finally:
            sock.close()
            shutil.rmtree(work, ignore_errors=True)
            node.cleanup()


if __name__ == "__main__":
    unittest.main()
