"""Helpers for the end-to-end tests: a work folder with a SQLite database and a
configuration file, the node as a subprocess, a local HTTP collector, DNS
queries over UDP and TCP."""

import fcntl
import http.server
import os
import random
import re
import resource
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest
import uuid

import dns.message
import dns.query
import dns.rcode
import dns.rdatatype

BIN = os.environ.get("VANTOR_BIN", "")
EVENT_BIN = os.environ.get("VANTOR_EVENT_BIN", "")
SOURCE = os.environ.get("VANTOR_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
AMQP_URL = os.environ.get("VANTOR_TEST_AMQP_URL", "")
REQUIRE_SERVICES = os.environ.get("VANTOR_TEST_REQUIRE_SERVICES") == "1"
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)

# Generous limits: the tests run on a loaded 2-core machine.
START_WAIT = 90.0
CHANGE_WAIT = 60.0


def need_broker(test):
    """Skips `test` without a broker, unless the test script requires one."""
    if AMQP_URL or REQUIRE_SERVICES:
        return test
    return unittest.skip("VANTOR_TEST_AMQP_URL is not set")(test)


def free_port():
    """A port on 127.0.0.1 free for both UDP and TCP, for a server started
    later. It is drawn at random from below the kernel's ephemeral range:
    outgoing connections (the node's own to the broker, or those of tests
    running alongside) take their local ports from that range, so a port the
    kernel handed out there could be taken again before the server binds it."""
    low = 32768
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        pass
    if low <= 11000:  # a range that starts this low leaves no room: assume the default
        low = 32768
    rng = random.SystemRandom()
    for _ in range(200):
        port = rng.randrange(10000, low)
        if all(_bindable(kind, port) for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM)):
            return port
    raise RuntimeError("no free port")


def _bindable(kind, port):
    with socket.socket(socket.AF_INET, kind) as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def closed_port():
    """A TCP port on 127.0.0.1 where nothing listens."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def make_database(path):
    """The demo schema and records (scripts/demo-data.sql) in a new SQLite file."""
    db = sqlite3.connect(path)
    with open(os.path.join(SOURCE, "tests", "testdata", "sqlite.sql")) as f:
        db.executescript(f.read())
    with open(os.path.join(SOURCE, "scripts", "demo-data.sql")) as f:
        db.executescript(f.read())
    db.commit()
    db.close()


def sql(path, statement, *args):
    db = sqlite3.connect(path)
    db.execute(statement, args)
    db.commit()
    db.close()


class Collector:
    """A local HTTP server that keeps every request it gets."""

    def __init__(self, gate=None):
        """`gate`, when given, is called with each request's path before the
        request is read further; it may block (a stalled collector), and when
        it returns False the connection is closed without a response."""
        self.requests = []
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                if gate is not None and not gate(self.path):
                    self.close_connection = True
                    return
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with outer.lock:
                    outer.requests.append((self.path, body))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.host = "127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def bodies(self, path="/logs"):
        with self.lock:
            return [b for p, b in self.requests if p == path]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def config_text(db_path, port, amqp_url, queue, exchange, report_host="", recache=0,
                level="info", db_type="sqlite", db_extra="", extra="", app_extra=""):
    """The configuration file; `extra` is appended as is (further sections),
    `app_extra` and `db_extra` inside the app and db sections."""
    app_lines = app_extra + "\n" if app_extra else ""
    return f"""# end-to-end test node
app:
  addr: "127.0.0.1:{port}"
{app_lines}log:
  level: {level}
db:
  dbType: {db_type}
  dbName: "{db_path}"
  maxIdleConns: 2
  maxOpenConns: 4
  logLevel: silent
{db_extra}
rabbitMQ:
  url: "{amqp_url}"
  queueName: {queue}
  exchangeName: {exchange}
  exchangeType: fanout
  consumerTag: e2e
report:
  host: "{report_host}"
record:
  soa: ""
reCacheInterval: {recache}
{extra}"""


class Node:
    """One `vantor` process in its own work folder."""

    def __init__(self, report_host="", recache=0, amqp_url=None, level="info", db_extra="",
                 extra_config="", app_extra="", **overrides):
        self.dir = tempfile.mkdtemp(prefix="vantor-e2e-")
        self.db = os.path.join(self.dir, "vantor.db")
        make_database(self.db)
        self.port = free_port()
        tag = uuid.uuid4().hex[:10]
        self.exchange = "e2e.events." + tag
        self.queue_prefix = "e2e_" + tag + "_"
        self.amqp_url = AMQP_URL if amqp_url is None else amqp_url
        self.config = os.path.join(self.dir, "config.yaml")
        text = config_text(self.db, self.port, self.amqp_url, self.queue_prefix, self.exchange,
                           report_host=report_host, recache=recache, level=level,
                           db_extra=db_extra, extra=extra_config, app_extra=app_extra)
        for key, value in overrides.items():
            text = re.sub(r"(?m)^(\s*%s:).*$" % key, r"\g<1> %s" % value, text)
        with open(self.config, "w") as f:
            f.write(text)
        self.proc = None
        self.out_path = os.path.join(self.dir, "stdout.log")
        self.err_path = os.path.join(self.dir, "stderr.log")

    def start(self, wait=True, nofile=None):
        """Starts the node with its standard output in a file; `nofile` sets the
        node's soft limit of open files (the hard limit stays), or both
        limits when it is a (soft, hard) pair."""
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([BIN, "-conf", self.config], cwd=self.dir,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                         preexec_fn=_soft_nofile(nofile))
        if wait:
            self.wait_for("udp server start", START_WAIT)
            self.wait_for("tcp server start", START_WAIT)
        return self

    def start_piped(self, pipe_size=None):
        """Starts the node with its standard output in a pipe, reads it until
        both listeners are up and returns the pipe's read end, which the caller
        owns (reads it or leaves it unread). `pipe_size` sets the pipe's
        capacity in bytes (F_SETPIPE_SZ), so an unread pipe fills sooner."""
        r, w = os.pipe()
        try:
            if pipe_size is not None:
                fcntl.fcntl(w, F_SETPIPE_SZ, pipe_size)
            with open(self.err_path, "wb") as err:
                self.proc = subprocess.Popen([BIN, "-conf", self.config], cwd=self.dir,
                                             stdin=subprocess.DEVNULL, stdout=w, stderr=err)
        except BaseException:
            os.close(r)
            raise
        finally:
            os.close(w)
        seen = b""
        while b"tcp server start" not in seen:
            chunk = os.read(r, 65536)
            if not chunk:
                os.close(r)
                raise AssertionError("node ended before it listened\nstdout:\n%s\nstderr:\n%s"
                                     % (seen.decode("utf-8", "replace"), self.stderr()))
            seen += chunk
        return r

    def status(self, key):
        """A field of /proc/<pid>/status as an integer (VmRSS in kB, Threads)."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        raise KeyError(key)

    def waits(self):
        """Where each of the node's threads sleeps in the kernel (wchan)."""
        out = []
        base = "/proc/%d/task" % self.proc.pid
        for tid in os.listdir(base):
            try:
                with open(os.path.join(base, tid, "wchan")) as f:
                    out.append(f.read().strip())
            except OSError:
                pass
        return out

    def open_files(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for(self, text, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.stdout():
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        raise AssertionError("node did not log %r (exit %s)\nstdout:\n%s\nstderr:\n%s"
                             % (text, self.proc.poll(), self.stdout(), self.stderr()))

    def wait_exit(self, timeout=START_WAIT):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("node did not end\nstdout:\n%s\nstderr:\n%s"
                                 % (self.stdout(), self.stderr()))

    def stop(self, sig=signal.SIGTERM):
        """Sends `sig` and returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.wait_exit(60)

    def cleanup(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def query(self, name, rdtype, tcp=False):
        q = dns.message.make_query(name, rdtype)
        if tcp:
            return dns.query.tcp(q, "127.0.0.1", port=self.port, timeout=10)
        return dns.query.udp(q, "127.0.0.1", port=self.port, timeout=10)

    def answers(self, name, rdtype, tcp=False):
        """The answer section's data as text, in order."""
        r = self.query(name, rdtype, tcp)
        return [rd.to_text() for rrset in r.answer for rd in rrset]

    def publish(self, *args):
        out = subprocess.run([EVENT_BIN, "-conf", self.config] + list(args),
                             capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            raise AssertionError("vantor-event failed: " + out.stderr)


def _soft_nofile(limit):
    """Sets the soft limit of open files to `limit`, or both limits when
    `limit` is a (soft, hard) pair."""
    if limit is None:
        return None

    def apply():
        if isinstance(limit, tuple):
            resource.setrlimit(resource.RLIMIT_NOFILE, limit)
            return
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
    return apply


def read_log(path):
    """A helper's log file as text; empty when it cannot be read."""
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def terminate(proc, timeout):
    """Ends a helper process: SIGTERM, then SIGKILL after `timeout` seconds."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def eventually(fn, timeout=CHANGE_WAIT, interval=0.2):
    """Calls fn until it returns a true value; returns the last value."""
    deadline = time.monotonic() + timeout
    value = fn()
    while not value and time.monotonic() < deadline:
        time.sleep(interval)
        value = fn()
    return value



class SharedDatabase:
    """A database of the test's own, with the node's tables and the demo rows,
    on one of the shared test servers (VANTOR_TEST_MYSQL_* or VANTOR_TEST_PG_*,
    set by scripts/services.sh): tests on the same server never see each
    other's rows. `drop()` removes it."""

    db_type = ""
    env_prefix = ""

    @classmethod
    def available(cls):
        return all(os.environ.get(cls.env_prefix + k) for k in ("HOST", "PORT", "USER"))

    @classmethod
    def needed(cls, test):
        """Skips `test` without the server, unless the test script requires it."""
        if cls.available() or REQUIRE_SERVICES:
            return test
        return unittest.skip(cls.env_prefix + "* is not set")(test)

    def __init__(self):
        env = lambda k: os.environ.get(self.env_prefix + k, "")
        self.host, self.port = env("HOST"), int(env("PORT"))
        self.user, self.password = env("USER"), env("PASSWORD")
        self.admin_db = env("DB")
        self.name = "vantor_e2e_" + uuid.uuid4().hex[:12]
        self.sql("CREATE DATABASE %s;" % self.name, database=self.admin_db)
        try:
            with open(os.path.join(SOURCE, "tests", "testdata", self.db_type + ".sql")) as f:
                schema = f.read()
            with open(os.path.join(SOURCE, "scripts", "demo-data.sql")) as f:
                self.sql(schema + "\n" + f.read())
        except BaseException:
            self.drop()
            raise

    def node_settings(self):
        """Keyword arguments of Node that point it at this database."""
        return dict(dbType=self.db_type, dbName=self.name,
                    db_extra="  host: %s\n  port: %d\n  user: %s\n  password: %s"
                             % (self.host, self.port, self.user, self.password))

    def sql(self, text, database=None):
        """Runs statements through the command-line client; returns its output."""
        argv, env = self.client(database or self.name)
        out = subprocess.run(argv, input=text, capture_output=True, text=True, timeout=60,
                             env=dict(os.environ, **env))
        if out.returncode != 0:
            raise AssertionError("%s client failed: %s" % (self.db_type, out.stderr))
        return out.stdout

    def drop(self):
        self.sql("DROP DATABASE IF EXISTS %s;" % self.name, database=self.admin_db)


class SharedMariaDB(SharedDatabase):
    db_type = "mysql"
    env_prefix = "VANTOR_TEST_MYSQL_"

    def client(self, database):
        return (["mariadb", "--no-defaults", "--protocol=tcp", "-h", self.host, "-P",
                 str(self.port), "-u", self.user, "--batch", "--skip-column-names",
                 "--database=" + database], {"MYSQL_PWD": self.password})


class SharedPostgres(SharedDatabase):
    db_type = "postgres"
    env_prefix = "VANTOR_TEST_PG_"

    def client(self, database):
        return (["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", self.host,
                 "-p", str(self.port), "-U", self.user, "-d", database],
                {"PGPASSWORD": self.password})

    def drop(self):
        # Sessions still open (a node that was killed) do not keep it.
        self.sql("DROP DATABASE IF EXISTS %s WITH (FORCE);" % self.name, database=self.admin_db)


class PrivateServer:
    """A database server of the test's own (MariaDB or PostgreSQL) in a
    temporary folder on a free loopback port, with the node's tables and the
    demo rows in the database `vantor`, read by the user `vantor`. A test may
    pause it (SIGSTOP) and resume it without disturbing the shared services.
    `available()` tells whether it can run here (its programs are installed
    and the test runs as root)."""

    db_type = ""
    programs = ()
    user = "vantor"
    password = "Private-Db-5309"

    @classmethod
    def available(cls):
        return os.geteuid() == 0 and all(shutil.which(p) for p in cls.programs)

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vantor-%s-" % self.db_type)
        self.port = free_port()
        self.paused = []

    def node_settings(self):
        """Keyword arguments of Node that point it at this server."""
        return dict(dbType=self.db_type, dbName="vantor",
                    db_extra="  host: 127.0.0.1\n  port: %d\n  user: %s\n  password: %s"
                             % (self.port, self.user, self.password))

    def load_demo(self):
        with open(os.path.join(SOURCE, "tests", "testdata", self.db_type + ".sql")) as f:
            schema = f.read()
        with open(os.path.join(SOURCE, "scripts", "demo-data.sql")) as f:
            self.sql(schema + "\n" + f.read())

    def sql(self, text, database="vantor"):
        """Runs statements as the administrator through the command-line
        client; returns its output."""
        out = subprocess.run(self.client(database), input=text, capture_output=True, text=True,
                             timeout=60)
        if out.returncode != 0:
            raise AssertionError("%s client failed: %s" % (self.db_type, out.stderr))
        return out.stdout

    def hold(self, text):
        """Runs `text` in a session that stays open, holding its locks, until
        the returned process's standard input is closed."""
        proc = subprocess.Popen(self.client("vantor"), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        proc.stdin.write(text + "\nSELECT 'held-now';\n")
        proc.stdin.flush()
        seen = ""
        while "held-now" not in seen:
            line = proc.stdout.readline()
            if not line:
                raise AssertionError("%s session ended: %s" % (self.db_type, seen))
            seen += line
        return proc

    def children(self):
        return []

    def pause(self):
        """Stops every process of the server: nothing is answered, while the
        kernel still accepts connections and acknowledges data. The main
        process stops first, so it starts no new one meanwhile."""
        main = self.main_pid()
        os.kill(main, signal.SIGSTOP)
        self.paused.append(main)
        for pid in self.children():
            os.kill(pid, signal.SIGSTOP)
            self.paused.append(pid)

    def resume(self):
        for pid in self.paused:
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
        self.paused = []


class MariaDBServer(PrivateServer):
    db_type = "mysql"
    programs = ("mariadb-install-db", "mariadbd", "mariadb", "mariadb-admin")

    def start(self):
        data = os.path.join(self.dir, "data")
        self.sock = os.path.join(self.dir, "sock")
        subprocess.run(["mariadb-install-db", "--no-defaults", "--user=root", "--datadir=" + data,
                        "--auth-root-authentication-method=normal", "--skip-test-db"],
                       check=True, capture_output=True, timeout=120)
        self.proc = subprocess.Popen(
            ["mariadbd", "--no-defaults", "--user=root", "--datadir=" + data,
             "--socket=" + self.sock, "--port=%d" % self.port, "--bind-address=127.0.0.1",
             "--pid-file=" + os.path.join(self.dir, "pid"),
             "--log-error=" + os.path.join(self.dir, "err.log"), "--skip-log-bin"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        ping = ["mariadb-admin", "--no-defaults", "--socket=" + self.sock, "-uroot", "ping"]
        if not eventually(lambda: self.proc.poll() is None and subprocess.run(
                ping, capture_output=True).returncode == 0, timeout=START_WAIT, interval=0.2):
            raise AssertionError("private MariaDB did not start")
        self.sql("CREATE DATABASE vantor; CREATE USER '%s'@'127.0.0.1' IDENTIFIED BY '%s';"
                 "GRANT SELECT ON vantor.* TO '%s'@'127.0.0.1';"
                 % (self.user, self.password, self.user), database=None)
        self.load_demo()
        return self

    def client(self, database):
        argv = ["mariadb", "--no-defaults", "--socket=" + self.sock, "-uroot", "--batch",
                "--skip-column-names", "--unbuffered"]
        return argv + (["--database=" + database] if database else [])

    def main_pid(self):
        return self.proc.pid

    def stop(self):
        self.resume()
        if getattr(self, "proc", None) is not None:
            terminate(self.proc, 60)
        shutil.rmtree(self.dir, ignore_errors=True)


class PostgresServer(PrivateServer):
    db_type = "postgres"
    bindir = "/usr/lib/postgresql/15/bin"
    programs = (bindir + "/initdb", bindir + "/pg_ctl", "psql")
    started = False

    def _as_postgres(self, args):
        """PostgreSQL refuses to run as root: its programs run as `postgres`."""
        out = subprocess.run(args, cwd=self.dir, user="postgres", group="postgres",
                             extra_groups=[], capture_output=True, text=True, timeout=120)
        if out.returncode != 0:
            raise AssertionError("%s failed: %s%s" % (args[0], out.stdout, out.stderr))

    def start(self):
        shutil.chown(self.dir, "postgres", "postgres")
        self.data = os.path.join(self.dir, "data")
        self._as_postgres([self.bindir + "/initdb", "-D", self.data, "-A", "trust",
                           "-U", "postgres"])
        self._as_postgres([self.bindir + "/pg_ctl", "-D", self.data, "-l",
                           os.path.join(self.dir, "log"), "-w", "-t", "90", "-o",
                           "-p %d -k %s -c listen_addresses=127.0.0.1" % (self.port, self.dir),
                           "start"])
        self.started = True
        self.sql("CREATE DATABASE vantor;", database="postgres")
        self.sql("CREATE USER %s PASSWORD '%s';" % (self.user, self.password))
        self.load_demo()
        self.sql("GRANT SELECT ON ALL TABLES IN SCHEMA public TO %s;" % self.user)
        return self

    def client(self, database):
        return ["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", self.dir,
                "-p", str(self.port), "-U", "postgres", "-d", database]

    def main_pid(self):
        with open(os.path.join(self.data, "postmaster.pid")) as f:
            return int(f.readline())

    def children(self):
        """Every process the postmaster has started (each in a session of
        its own, so not reachable through a process group)."""
        main = self.main_pid()
        out = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    stat = f.read()
            except OSError:
                continue
            # After the parenthesised command: the state, then the parent's id.
            if int(stat[stat.rindex(")") + 2:].split()[1]) == main:
                out.append(int(entry))
        return out

    def stop(self):
        self.resume()
        if self.started:
            self._as_postgres([self.bindir + "/pg_ctl", "-D", self.data, "-m", "immediate",
                               "-w", "stop"])
        shutil.rmtree(self.dir, ignore_errors=True)
