"""N node processes of one build, their configuration files, and the client
sides the simulation needs: /metrics and /rebuild over HTTP, DNS over UDP,
change events over AMQP.

Each node has its own working folder (config.yaml, node.log, its snapshot),
its own DNS and metrics port and its own queue-name prefix: nodes started in
the same second with one prefix could complete the same name (two random
digits), and two nodes on one queue each get only part of the events.
"""
import os
import re
import select
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

import dns.flags
import dns.message
import dns.rdatatype

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import soak  # noqa: E402  (bench/soak.py: the event encoding and a confirmed publisher)
from services import die_with_parent, stop_pid  # noqa: E402

EXCHANGE = "fleet.events"

CONFIG = """\
app:
  addr: "127.0.0.1:{dns_port}"
  metricsAddr: "127.0.0.1:{metrics_port}"
  snapshotPath: "./snapshot.bin"
  startFromSnapshot: {from_snapshot}
  maxShrinkPercent: 50
log:
  level: info
db:
  dbType: mysql
  host: "{db_host}"
  port: {db_port}
  user: "{db_user}"
  password: "{db_password}"
  dbName: "{db_name}"
  maxIdleConns: 2
  maxOpenConns: 4
  connMaxLifetime: 3600
  logLevel: silent
  timeout: 30
  loadRowsPerSecond: 0
rabbitMQ:
  url: "{amqp_url}"
  queueName: "fleet_n{idx:02d}_"
  exchangeName: "{exchange}"
  exchangeType: fanout
report:
  host: ""
record:
  soa: ""
reCacheInterval: {interval}
"""


# ------------------------------------------------------------------ metrics


def parse_metrics(text):
    """Prometheus text as {(name, frozenset of (label, value)): value}."""
    out = {}
    for line in text.splitlines():
        if not line or line[0] == "#":
            continue
        try:
            series, value = line.rsplit(" ", 1)
            v = float(value)
        except ValueError:
            continue
        name, _, rest = series.partition("{")
        labels = frozenset(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', rest))
        out[(name, labels)] = v
    return out


def metric(m, name, **labels):
    """Sum of the series of `name` whose labels include `labels` (None: absent)."""
    want = set(labels.items())
    vals = [v for (n, lab), v in m.items() if n == name and want <= set(lab)]
    return sum(vals) if vals else None


def metric_series(m, name):
    return {dict(lab).get("host", str(dict(lab))): v for (n, lab), v in m.items() if n == name}


# ------------------------------------------------------------------ events


def record_set_event(rtype, name, domain):
    """The body vantor-event publishes for `record-set TYPE NAME DOMAIN`."""
    return soak.encode_event("record-set", rtype, name, domain, "origin")


def publisher(url):
    """A confirmed publisher on the fleet's exchange, as vantor-event publishes."""
    return soak.Publisher(url, EXCHANGE, "fanout")


# ------------------------------------------------------------------ DNS


class Prober:
    """Asks many nodes the same question at once over UDP, one socket each."""

    def __init__(self, ports):
        self.ports = list(ports)
        self.socks = []
        for _ in self.ports:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            s.setblocking(False)
            self.socks.append(s)
        self.qid = 0

    def close(self):
        for s in self.socks:
            s.close()

    def ask(self, which, qname, qtype="A", timeout=0.05):
        """Sends the question to the nodes in `which` and returns, for those
        that answer within `timeout`, (rcode, set of answer texts)."""
        self.qid = (self.qid + 1) & 0xFFFF
        q = dns.message.make_query(qname, qtype)
        q.id = self.qid
        q.flags &= ~dns.flags.RD
        wire = q.to_wire()
        for i in which:
            try:
                self.socks[i].sendto(wire, ("127.0.0.1", self.ports[i]))
            except OSError:
                pass
        out = {}
        waiting = {self.socks[i].fileno(): i for i in which}
        deadline = time.monotonic() + timeout
        while waiting:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select(list(waiting), [], [], left)
            for fd in ready:
                i = waiting[fd]
                try:
                    data = self.socks[i].recv(4096)
                except OSError:  # ICMP port unreachable: the node is not listening yet
                    continue
                try:
                    m = dns.message.from_wire(data)
                except Exception:
                    continue
                if m.id != self.qid:
                    continue
                ans = set()
                for rr in m.answer:
                    if rr.rdtype == dns.rdatatype.from_text(qtype):
                        ans.update(r.to_text() for r in rr)
                out[i] = (m.rcode(), ans)
                del waiting[fd]
        return out

    def wait_all(self, which, qname, accept, t0, deadline, qtype="A", pause=0.002):
        """Asks until every node in `which` gives an answer `accept` takes, or
        the deadline: {node: seconds since t0} for those that did."""
        pending = set(which)
        seen = {}
        while pending and time.monotonic() < deadline:
            got = self.ask(sorted(pending), qname, qtype)
            now = time.monotonic()
            for i, (rcode, ans) in got.items():
                if accept(rcode, ans):
                    seen[i] = now - t0
                    pending.discard(i)
            if pending:
                time.sleep(pause)
        return seen


# ------------------------------------------------------------------ nodes


class Node:
    def __init__(self, idx, root, binary, dns_port, metrics_port):
        self.idx = idx
        self.dir = os.path.join(root, "node%02d" % idx)
        self.binary = binary
        self.dns_port = dns_port
        self.metrics_port = metrics_port
        self.conf = os.path.join(self.dir, "config.yaml")
        self.log_path = os.path.join(self.dir, "node.log")
        self.proc = None
        os.makedirs(self.dir, exist_ok=True)

    def write_config(self, **values):
        text = CONFIG.format(idx=self.idx, dns_port=self.dns_port, metrics_port=self.metrics_port,
                             exchange=EXCHANGE, **values)
        fd = os.open(self.conf, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(text)

    def set_key(self, key, value):
        """Rewrites one `key: value` line, keeping the rest of the file (the
        queue name the node completed stays)."""
        with open(self.conf) as f:
            text = f.read()
        text, n = re.subn(r"(?m)^(\s*%s:\s*).*$" % re.escape(key), r"\g<1>" + value, text)
        if n != 1:
            raise ValueError("key %s found %d times in %s" % (key, n, self.conf))
        with open(self.conf, "w") as f:
            f.write(text)

    def queue_name(self):
        with open(self.conf) as f:
            m = re.search(r'(?m)^\s*queueName:\s*"?([^"\n]+)"?', f.read())
        return m.group(1) if m else None

    def start(self):
        log = open(self.log_path, "a")
        log.write("=== start %s\n" % time.strftime("%H:%M:%S"))
        log.flush()
        self.proc = subprocess.Popen([self.binary, "-conf", self.conf], cwd=self.dir,
                                     stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=subprocess.STDOUT, preexec_fn=die_with_parent())
        log.close()

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def signal(self, sig):
        if self.alive():
            self.proc.send_signal(sig)

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, timeout=20):
        return stop_pid(self.proc, signal.SIGTERM, timeout)

    def http(self, path, method="GET", timeout=2.0):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.metrics_port, path),
                                     method=method, data=b"" if method == "POST" else None)
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return r.status, r.read().decode("utf-8", "replace")
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode("utf-8", "replace")
        except (urllib.error.URLError, OSError):
            return None, ""

    def metrics(self):
        status, body = self.http("/metrics")
        return parse_metrics(body) if status == 200 else {}

    def ready(self):
        return self.http("/readyz")[0] == 200

    def reload(self, **keys):
        """Sets keys in the file and sends SIGHUP; True once the node logged
        that it read the file again."""
        before = len(self.log_lines("config reloaded"))
        for k, v in keys.items():
            self.set_key(k, str(v))
        self.signal(signal.SIGHUP)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if len(self.log_lines("config reloaded")) > before:
                return True
            time.sleep(0.05)
        return False

    def log_lines(self, pattern):
        try:
            with open(self.log_path, errors="replace") as f:
                return [l for l in f if pattern in l]
        except OSError:
            return []


class Fleet:
    def __init__(self, root, binary, n, dns_base, metrics_base):
        self.nodes = [Node(i, root, binary, dns_base + i, metrics_base + i) for i in range(n)]
        self.prober = Prober(nd.dns_port for nd in self.nodes)

    def __len__(self):
        return len(self.nodes)

    def all(self):
        return range(len(self.nodes))

    def start(self):
        for nd in self.nodes:
            nd.start()

    def wait_ready(self, timeout):
        deadline = time.monotonic() + timeout
        pending = set(self.all())
        while pending and time.monotonic() < deadline:
            for i in sorted(pending):
                if not self.nodes[i].alive():
                    raise RuntimeError("node %d ended (status %s), see %s" % (
                        i, self.nodes[i].proc.returncode, self.nodes[i].log_path))
                if self.nodes[i].ready():
                    pending.discard(i)
            time.sleep(0.1)
        if pending:
            raise TimeoutError("nodes %s not ready after %.0f s" % (sorted(pending), timeout))

    def stop_all(self, timeout=20):
        """SIGTERM to every node at once, then waits for each (SIGKILL after
        `timeout`): {node: exit status}."""
        for nd in self.nodes:
            nd.signal(signal.SIGTERM)
        status = {}
        deadline = time.monotonic() + timeout
        for nd in self.nodes:
            if nd.proc is None:
                continue
            rc = nd.wait(max(0.1, deadline - time.monotonic()))
            if rc is None:
                nd.proc.kill()
                rc = "killed after %ds" % timeout
                nd.proc.wait(10)
            status[nd.idx] = rc
        return status

    def reload_all(self, **keys):
        ok = [nd.reload(**keys) for nd in self.nodes]
        if not all(ok):
            raise RuntimeError("SIGHUP not taken by nodes %s" % [
                i for i, x in enumerate(ok) if not x])

    def metrics_all(self):
        out = [None] * len(self.nodes)

        def one(i):
            out[i] = self.nodes[i].metrics()
        threads = [threading.Thread(target=one, args=(i,)) for i in self.all()]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return out

    def rebuilds(self, result="success"):
        return [metric(m, "vantor_rebuilds_total", result=result) or 0 for m in self.metrics_all()]

    def post_rebuild_all(self):
        """POST /rebuild to every node at the same moment (one thread each,
        released together): {node: HTTP status}."""
        barrier = threading.Barrier(len(self.nodes))
        out = {}

        def one(nd):
            barrier.wait()
            out[nd.idx] = nd.http("/rebuild", method="POST")[0]
        threads = [threading.Thread(target=one, args=(nd,)) for nd in self.nodes]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return out

    def wait_rebuilt(self, before, timeout, result="success"):
        """Waits until each node's rebuild counter passed `before`: {node:
        seconds} of when it was seen (polled every 0.1 s)."""
        t0 = time.monotonic()
        done = {}
        while len(done) < len(self.nodes) and time.monotonic() - t0 < timeout:
            now = self.rebuilds(result)
            for i, v in enumerate(now):
                if i not in done and v > before[i]:
                    done[i] = time.monotonic() - t0
            time.sleep(0.1)
        return done

    def close(self):
        for nd in self.nodes:
            if nd.alive():
                nd.stop()
        self.prober.close()
