#!/usr/bin/python3
"""Fleet simulation: N node processes against one MariaDB (two for the
failover scenario) and one RabbitMQ broker, all on this machine.

  /usr/bin/python3 bench/fleet_sim/fleet_sim.py --nodes 20 --sites 2000
  /usr/bin/python3 bench/fleet_sim/fleet_sim.py --nodes 4 --sites 100000 --interval 60
  /usr/bin/python3 bench/fleet_sim/fleet_sim.py --nodes 20 --sites 2000 --scenarios failover

Scenarios (--scenarios, comma-separated, in this order):
  steady    rows read per second and the database's CPU with spread rebuilds over
            --window-intervals intervals, against all nodes rebuilding in step
            (POST /rebuild to every node at once)
  events    --events changes, one at a time: a row changed, its event published,
            every node polled over UDP until it answers the new value
  restart   all nodes stopped (SIGTERM) and started at once, with
            App.StartFromSnapshot off, then on
  failover  two servers with the same data, DB.Host naming both; the first killed
            while every node rebuilds

Needs Debian's python3-pymysql, python3-pika and python3-dnspython (for
/usr/bin/python3), mariadb-server and rabbitmq-server. Everything it starts is
stopped by PID at the end (and dies with it if it is killed); results and raw
logs go to /tmp/vantor-fleet/<stamp>-n<N>-s<S>/ (table.md, results.json,
run.log, per-second rows read, events.tsv, every node's log and config).
"""
import argparse
import json
import os
import random
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import fleet as fleetmod  # noqa: E402
import scenarios  # noqa: E402
import services  # noqa: E402
from sampler import Sampler  # noqa: E402

REPO = os.path.dirname(os.path.dirname(HERE))
BENCH_DONE = "/work/wt/bench-done"
ALL_SCENARIOS = ("steady", "events", "restart", "failover")


class Sim:
    def __init__(self, args, root):
        self.args = args
        self.root = root
        self.rows = []
        self.results = {}
        self.rows_per_rebuild = None
        self.paced_rows = args.paced_rows if args.paced_rows >= 0 else None
        self.dbs = []
        self.samplers = []
        self.rabbit = None
        self.fleet = None
        self.writers = []
        self.ip_counter = 0
        self.sites = []
        self.logf = open(os.path.join(root, "run.log"), "a", buffering=1)
        self.event_bin = os.path.join(args.build, "vantor-event")

    def log(self, msg):
        line = "%s %s" % (time.strftime("%H:%M:%S"), msg)
        print(line, flush=True)
        self.logf.write(line + "\n")

    def row(self, scenario, figure, value, note):
        self.rows.append((scenario, figure, value, note))

    @property
    def sampler(self):
        return self.samplers[0]

    @property
    def sampler2(self):
        return self.samplers[1]

    # -- data changes
    def next_ip(self):
        self.ip_counter += 1
        k = self.ip_counter
        return "10.%d.%d.%d" % ((k >> 16) & 255, (k >> 8) & 255, k & 255)

    def take_sites(self, n):
        if len(self.sites) < n:
            raise RuntimeError("not enough sites left to change")
        out, self.sites = self.sites[:n], self.sites[n:]
        return out

    def change(self, site, ip, only=None):
        """The site's `mail A` row gets a new address, on every live server
        (the second stands for a replica of the first)."""
        for k, db in enumerate(self.dbs):
            if db.pid is None or (only is not None and db is not only):
                continue
            try:
                self.writers[k].ping(reconnect=True)
            except Exception:  # a restarted server: a new connection
                self.writers[k] = db.writer()
            cur = self.writers[k].cursor()
            cur.execute("UPDATE t_dns_record_origin SET f_content = %s, f_updated_at = %s "
                        "WHERE f_id = %s", (ip, int(time.time()), site["row"]))

    def rows_sent_per_load(self):
        """Rows one node's load reads (as the node counts them for its pace)."""
        c = self.dbs[0].root(db=services.DB_NAME)
        cur = c.cursor()
        n = 0
        for t in ("t_dns_record_origin", "t_dns_record_link"):
            cur.execute("SELECT COUNT(*) FROM %s" % t)
            n += cur.fetchone()[0]
        c.close()
        return n

    def publisher(self):
        return fleetmod.publisher(self.rabbit.url)

    def publish_one(self, body):
        pub = self.publisher()
        ok = pub.publish(body)
        pub.close()
        if not ok:
            raise RuntimeError("publish failed")

    # -- set-up
    def setup(self):
        a = self.args
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            lo, hi = (int(x) for x in f.read().split())
        ports = [a.port_base + k for k in range(0, 5)] + \
                [a.port_base + 100 + i for i in range(a.nodes)] + \
                [a.port_base + 300 + i for i in range(a.nodes)]
        for p in ports:
            if lo <= p <= hi:
                raise RuntimeError("port %d is in the ephemeral range %d-%d: choose another "
                                   "--port-base" % (p, lo, hi))
            if not services.port_free(p):
                raise RuntimeError("port %d is taken: choose another --port-base" % p)
        data_root = os.path.join(a.out, "data")
        sqlite_path = services.dataset(data_root, a.sites)
        tsv = services.export_tsv(sqlite_path, os.path.join(data_root, "s%d" % a.sites, "tsv"))
        self.load_sites(sqlite_path)

        self.rabbit = services.Rabbit(os.path.join(self.root, "services"), a.port_base + 2)
        self.log("starting rabbitmq on %d" % self.rabbit.port)
        self.rabbit.start()
        password = services.new_password()
        n_db = 2 if "failover" in a.scenarios else 1
        extra = []
        if a.origin_index:
            extra.append("CREATE INDEX i_fleet_origin_site_name ON t_dns_record_origin "
                         "(f_site_id, f_name)")
        for k in range(n_db):
            db = services.MariaDB(os.path.join(self.root, "services"), "mariadb%d" % (k + 1),
                                  a.port_base + k, buffer_pool_mb=a.buffer_pool_mb)
            t = time.monotonic()
            db.start()
            counts = db.load(os.path.join(REPO, "tests/testdata/mysql.sql"), tsv, password, extra)
            self.log("%s on %d: loaded %s in %.1f s" % (db.name, db.port, counts,
                                                        time.monotonic() - t))
            self.dbs.append(db)
            self.writers.append(db.writer())
            s = Sampler(db, os.path.join(self.root, "%s.samples.tsv" % db.name))
            s.start()
            self.samplers.append(s)
        self.results["rows"] = counts

        self.fleet = fleetmod.Fleet(os.path.join(self.root, "nodes"),
                                    os.path.join(a.build, "vantor"), a.nodes, a.port_base + 100,
                                    a.port_base + 300)
        hosts = ",".join("127.0.0.1:%d" % d.port for d in self.dbs)
        for nd in self.fleet.nodes:
            nd.write_config(from_snapshot="false", db_host=hosts if n_db > 1 else "127.0.0.1",
                            db_port=self.dbs[0].port, db_user=services.READ_USER,
                            db_password=password, db_name=services.DB_NAME,
                            amqp_url=self.rabbit.url, interval=a.interval)
        t = time.monotonic()
        self.fleet.start()
        self.fleet.wait_ready(timeout=600)
        self.log("%d nodes ready after %.1f s (first start, initial loads at once)" % (
            a.nodes, time.monotonic() - t))
        queues = {nd.queue_name() for nd in self.fleet.nodes}
        if len(queues) != a.nodes:
            raise RuntimeError("nodes share queues: %s" % sorted(queues))
        # The initial loads are done; the first spread rebuilds follow.
        time.sleep(2)

    def load_sites(self, sqlite_path):
        import sqlite3
        c = sqlite3.connect(sqlite_path)
        rows = c.execute(
            "SELECT s.f_domain, o.f_id FROM t_site s JOIN t_dns_record_origin o "
            "ON o.f_site_id = s.f_id WHERE s.f_is_admin_disable = 1 AND o.f_name = 'mail' "
            "AND o.f_type = 'A' ORDER BY s.f_id").fetchall()
        c.close()
        self.probe_domain = rows[0][0]
        rest = rows[1:]
        random.Random(self.args.seed).shuffle(rest)
        self.sites = [{"domain": d, "row": r} for d, r in rest]

    def teardown(self):
        if self.fleet is not None:
            self.fleet.close()
        for s in self.samplers:
            s.stop()
        for w in self.writers:
            try:
                w.close()
            except Exception:  # the server may be gone (failover kills one)
                pass
        if self.rabbit is not None:
            self.rabbit.stop()
        for db in self.dbs:
            db.stop()

    # -- report
    def table(self):
        head = "| scenario | figure | value | note |\n|---|---|---|---|\n"
        return head + "".join("| %s | %s | %s | %s |\n" % r for r in self.rows)


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--nodes", type=int, default=4)
    ap.add_argument("--sites", type=int, default=2000)
    ap.add_argument("--interval", type=int, default=30, help="reCacheInterval, seconds")
    ap.add_argument("--window-intervals", type=int, default=4)
    ap.add_argument("--step-rounds", type=int, default=3)
    ap.add_argument("--events", type=int, default=1000)
    ap.add_argument("--event-timeout", type=int, default=10)
    ap.add_argument("--prod-interval", type=int, default=300,
                    help="interval the steady-state mean is scaled to")
    ap.add_argument("--scenarios", default="steady,events,restart")
    ap.add_argument("--build", default=os.path.join(REPO, "build-h"))
    ap.add_argument("--out", default="/tmp/vantor-fleet")
    ap.add_argument("--port-base", type=int, default=21000,
                    help="ports base+0..4 (servers), base+100.. (DNS), base+300.. (metrics); "
                    "all below the ephemeral range, where outgoing connections could hold them")
    ap.add_argument("--buffer-pool-mb", type=int, default=1024)
    ap.add_argument("--origin-index", action="store_true",
                    help="add an index (f_site_id, f_name) on t_dns_record_origin")
    ap.add_argument("--paced-rows", type=int, default=-1,
                    help="DB.LoadRowsPerSecond of the paced in-step round and the failover "
                    "(-1: a third of the interval per load; 0: no paced round)")
    ap.add_argument("--kill-after", type=float, default=2.0,
                    help="failover: seconds between POST /rebuild and the kill")
    ap.add_argument("--failover-timeout", type=int, default=300)
    ap.add_argument("--cpus", default="", help="CPU list (default: 8-14, or 0-14 once "
                    + BENCH_DONE + " exists)")
    ap.add_argument("--max-seconds", type=int, default=5400)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    a.scenarios = [s for s in ALL_SCENARIOS if s in a.scenarios.split(",")]
    return a


def cpu_list(text):
    out = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out.update(range(int(lo), int(hi or lo) + 1))
    return out


def main():
    a = parse_args()
    bench_done = os.path.exists(BENCH_DONE)
    cpus = cpu_list(a.cpus or ("0-14" if bench_done else "8-14"))
    if not bench_done and (cpus & set(range(8)) or a.nodes > 4 or a.sites > 2000):
        sys.exit("the DNS benchmark runs (no %s): CPUs 8-14, at most 4 nodes and 2,000 sites"
                 % BENCH_DONE)
    os.sched_setaffinity(0, cpus)
    stamp = time.strftime("%Y%m%d-%H%M%S")
    root = os.path.join(a.out, "%s-n%d-s%d" % (stamp, a.nodes, a.sites))
    os.makedirs(root, exist_ok=True)
    sim = Sim(a, root)

    def bail(signum, frame):
        raise SystemExit("stopped by signal %d" % signum)
    signal.signal(signal.SIGTERM, bail)
    signal.signal(signal.SIGINT, bail)
    signal.signal(signal.SIGALRM, bail)
    signal.alarm(a.max_seconds)
    sim.log("fleet_sim %s -> %s (CPUs %s, build %s)" % (
        " ".join(sys.argv[1:]), root, a.cpus or ("0-14" if bench_done else "8-14"), a.build))
    status = 0
    try:
        sim.setup()
        for name in a.scenarios:
            sim.log("scenario %s" % name)
            sim.results[name] = getattr(scenarios, name)(sim)
    except BaseException as e:  # a failed or interrupted run still reports and cleans up
        sim.log("run ended early: %r" % (e,))
        sim.results["error"] = repr(e)
        status = 1
    finally:
        signal.alarm(0)
        sim.teardown()
    sim.results["args"] = vars(a)
    with open(os.path.join(root, "results.json"), "w") as f:
        json.dump(sim.results, f, indent=1, default=str)
    table = sim.table()
    with open(os.path.join(root, "table.md"), "w") as f:
        f.write("N=%d nodes, %d sites, reCacheInterval %d s, CPUs %s\n\n" % (
            a.nodes, a.sites, a.interval, sorted(cpus)) + table)
    print("\nN=%d nodes, %d sites, reCacheInterval %d s\n" % (a.nodes, a.sites, a.interval))
    print(table)
    print("results: %s" % root)
    return status


if __name__ == "__main__":
    sys.exit(main())
