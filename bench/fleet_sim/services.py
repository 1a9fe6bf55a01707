"""The fleet's shared services, each private to one run: MariaDB servers
loaded with one generated data set, and one RabbitMQ broker.

Every process is started by this module, stopped by its PID, and given a
parent-death signal, so a simulation that dies does not leave servers behind.
Nothing listens beyond 127.0.0.1.
"""
import ctypes
import os
import secrets
import signal
import sqlite3
import subprocess
import time

import pymysql

_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL("libc.so.6", use_errno=True)

GEN_DATASET = "/work/shared/bench/gen_dataset.py"
RABBIT_BIN = "/usr/lib/rabbitmq/bin"
DB_NAME = "vantor_fleet"
READ_USER = "fleet_ro"  # the nodes' account: SELECT only, as README advises


def die_with_parent(sig=signal.SIGTERM):
    """preexec_fn: the child gets `sig` when the simulation's main thread ends."""
    def setup():
        _libc.prctl(_PR_SET_PDEATHSIG, int(sig), 0, 0, 0)
    return setup


def wait_for(pred, timeout, step=0.2, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(step)
    raise TimeoutError("%s not reached within %.0f s" % (what, timeout))


def stop_pid(proc, sig=signal.SIGTERM, timeout=30.0):
    """Sends `sig` to a Popen child, waits, and kills it after `timeout`."""
    if proc is None or proc.poll() is not None:
        return proc.returncode if proc else None
    try:
        proc.send_signal(sig)
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait(10)


def listening_pid(port):
    """PID of the process that listens on TCP 127.0.0.1:port, or None."""
    out = subprocess.run(["ss", "-ltnpH", "sport = :%d" % port], capture_output=True,
                         text=True, timeout=10).stdout
    for part in out.split("pid=")[1:]:
        digits = part.split(",", 1)[0]
        if digits.isdigit():
            return int(digits)
    return None


def port_free(port):
    import socket
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        s = socket.socket(socket.AF_INET, kind)
        # Connections of an earlier run in TIME_WAIT do not make a port taken.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        finally:
            s.close()
    return True


# ------------------------------------------------------------------ data set


def dataset(data_root, sites, seed=1):
    """Form A of the shared generator (the node's schema in SQLite), made once
    per size under data_root and reused by later runs."""
    out = os.path.join(data_root, "s%d" % sites)
    db = os.path.join(out, "node.sqlite")
    if not os.path.exists(os.path.join(out, "manifest.json")):
        subprocess.run(["/usr/bin/python3", GEN_DATASET, "--sites", str(sites), "--seed",
                        str(seed), "--out", out, "--forms", "A", "--queries", "10"],
                       check=True, stdout=subprocess.DEVNULL, timeout=1800)
    return db


_TABLES = {
    "t_site": "f_id, f_assigned_domain_cname, f_domain, f_is_admin_disable, f_created_at, "
              "f_updated_at, f_deleted_at",
    "t_dns_record_origin": "f_id, f_site_id, f_type, f_name, f_content, f_ttl, f_is_proxy, "
                           "f_priority, f_created_at, f_updated_at, f_deleted_at",
    "t_dns_record_link": "f_id, f_type, f_name, f_domain, f_content, f_ttl, f_created_at, "
                         "f_updated_at, f_deleted_at",
}


def export_tsv(sqlite_path, folder):
    """The SQLite rows as tab-separated files for LOAD DATA (made once)."""
    os.makedirs(folder, exist_ok=True)
    src = sqlite3.connect(sqlite_path)
    files = {}
    for table, cols in _TABLES.items():
        path = os.path.join(folder, table + ".tsv")
        files[table] = path
        if os.path.exists(path):
            continue
        with open(path + ".tmp", "w", encoding="utf-8") as f:
            for row in src.execute("SELECT %s FROM %s ORDER BY f_id" % (cols, table)):
                f.write("\t".join("\\N" if v is None else
                                  str(v).replace("\\", "\\\\").replace("\t", "\\t")
                                  .replace("\n", "\\n") for v in row) + "\n")
        os.rename(path + ".tmp", path)
    src.close()
    return files


# ------------------------------------------------------------------ MariaDB


class MariaDB:
    """One private MariaDB server: its own data folder, socket and port."""

    def __init__(self, root, name, port, buffer_pool_mb=1024):
        self.name = name
        self.port = port
        self.dir = os.path.join(root, name)
        self.datadir = os.path.join(self.dir, "data")
        self.sock = os.path.join(self.dir, "mariadb.sock")
        self.errlog = os.path.join(self.dir, "mariadb.err")
        self.buffer_pool_mb = buffer_pool_mb
        self.proc = None

    @property
    def pid(self):
        return self.proc.pid if self.proc and self.proc.poll() is None else None

    def start(self):
        os.makedirs(self.dir, exist_ok=True)
        if not os.path.isdir(os.path.join(self.datadir, "mysql")):
            with open(os.path.join(self.dir, "install.log"), "w") as log:
                subprocess.run(["mariadb-install-db", "--user=root", "--datadir=" + self.datadir,
                                "--auth-root-authentication-method=normal", "--skip-test-db"],
                               check=True, stdout=log, stderr=subprocess.STDOUT, timeout=300)
        self.proc = subprocess.Popen(
            ["mariadbd", "--user=root", "--datadir=" + self.datadir, "--socket=" + self.sock,
             "--port=%d" % self.port, "--bind-address=127.0.0.1", "--skip-name-resolve",
             "--pid-file=" + os.path.join(self.dir, "mariadb.pid"), "--log-error=" + self.errlog,
             "--skip-log-bin", "--max-connections=2000", "--local-infile=1",
             "--innodb-buffer-pool-size=%dM" % self.buffer_pool_mb],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=die_with_parent())
        wait_for(self._up, 120, what="%s ready" % self.name)

    def _up(self):
        if self.proc.poll() is not None:
            raise RuntimeError("%s ended at start, see %s" % (self.name, self.errlog))
        try:
            self.root().close()
            return True
        except pymysql.err.MySQLError:
            return False

    def root(self, **kw):
        """A root connection over the private socket (no password there)."""
        return pymysql.connect(unix_socket=self.sock, user="root", autocommit=True,
                               connect_timeout=5, **kw)

    def load(self, schema_sql, tsv_files, password, extra_sql=()):
        """Creates the node's tables from the schema file, loads the rows and
        makes the read-only account of the nodes."""
        with open(schema_sql, encoding="utf-8") as f:
            schema = f.read()
        c = self.root(local_infile=True, db=None)
        cur = c.cursor()
        cur.execute("DROP DATABASE IF EXISTS %s" % DB_NAME)
        cur.execute("CREATE DATABASE %s CHARACTER SET utf8mb4" % DB_NAME)
        cur.execute("USE %s" % DB_NAME)
        body = "\n".join(l for l in schema.splitlines() if not l.lstrip().startswith("--"))
        for stmt in body.split(";"):
            if stmt.strip():
                cur.execute(stmt)
        for stmt in extra_sql:
            cur.execute(stmt)
        for table, path in tsv_files.items():
            cur.execute("LOAD DATA LOCAL INFILE %s INTO TABLE " + table +
                        " FIELDS TERMINATED BY '\\t' LINES TERMINATED BY '\\n' (" +
                        _TABLES[table] + ")", (path,))
        cur.execute("ANALYZE TABLE t_site, t_dns_record_origin, t_dns_record_link")
        cur.fetchall()
        cur.execute("CREATE USER IF NOT EXISTS %s@'127.0.0.1' IDENTIFIED BY %s",
                    (READ_USER, password))
        cur.execute("ALTER USER %s@'127.0.0.1' IDENTIFIED BY %s", (READ_USER, password))
        cur.execute("GRANT SELECT ON %s.* TO %%s@'127.0.0.1'" % DB_NAME, (READ_USER,))
        counts = {}
        for table in _TABLES:
            cur.execute("SELECT COUNT(*) FROM %s" % table)
            counts[table] = cur.fetchone()[0]
        c.close()
        return counts

    def writer(self):
        return self.root(db=DB_NAME)

    def stop(self):
        return stop_pid(self.proc, signal.SIGTERM, timeout=60)

    def kill(self):
        """SIGKILL: the server dies as a crashed host would, without a goodbye."""
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(30)


def new_password():
    return secrets.token_hex(16)


# ------------------------------------------------------------------ RabbitMQ


class Rabbit:
    """A private broker: its own node name, ports and state folder."""

    def __init__(self, root, port):
        self.port = port
        self.dir = os.path.join(root, "rabbitmq")
        self.node = "fleetsim%d@localhost" % port
        self.proc = None
        self.epmd_port = port + 2

    def env(self):
        e = dict(os.environ)
        d = self.dir
        e.update(RABBITMQ_NODENAME=self.node, RABBITMQ_NODE_IP_ADDRESS="127.0.0.1",
                 RABBITMQ_NODE_PORT=str(self.port), RABBITMQ_DIST_PORT=str(self.port + 1),
                 ERL_EPMD_ADDRESS="127.0.0.1", ERL_EPMD_PORT=str(self.epmd_port),
                 RABBITMQ_MNESIA_BASE=d + "/mnesia", RABBITMQ_LOG_BASE=d + "/log",
                 RABBITMQ_PID_FILE=d + "/pid", RABBITMQ_ENABLED_PLUGINS_FILE=d + "/enabled_plugins",
                 RABBITMQ_CONFIG_FILE=d + "/rabbitmq", HOME=d)
        return e

    @property
    def url(self):
        return "amqp://guest:guest@127.0.0.1:%d/" % self.port

    def start(self):
        os.makedirs(self.dir + "/log", exist_ok=True)
        with open(self.dir + "/enabled_plugins", "w") as f:
            f.write("[].\n")
        with open(self.dir + "/rabbitmq.conf", "w") as f:
            f.write("loopback_users = none\n")
        self.epmd_before = listening_pid(self.epmd_port)
        out = open(self.dir + "/stdout", "w")
        self.proc = subprocess.Popen([RABBIT_BIN + "/rabbitmq-server"], env=self.env(),
                                     stdin=subprocess.DEVNULL, stdout=out,
                                     stderr=subprocess.STDOUT, preexec_fn=die_with_parent())
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            r = subprocess.run([RABBIT_BIN + "/rabbitmqctl", "-n", self.node, "-t", "5",
                                "await_startup"], env=self.env(), capture_output=True,
                               timeout=30)
            if r.returncode == 0:
                return
            if self.proc.poll() is not None:
                break
            time.sleep(1)
        raise RuntimeError("rabbitmq did not start, see %s/stdout" % self.dir)

    def ctl(self, *args, timeout=60):
        return subprocess.run([RABBIT_BIN + "/rabbitmqctl", "-n", self.node, *args],
                              env=self.env(), capture_output=True, text=True, timeout=timeout)

    def stop(self):
        if self.proc is None:
            return
        stop_pid(self.proc, signal.SIGTERM, timeout=60)
        # The epmd its Erlang VM started on the private port (not one that was there before).
        pid = listening_pid(self.epmd_port)
        if pid and pid != self.epmd_before:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        self.proc = None
