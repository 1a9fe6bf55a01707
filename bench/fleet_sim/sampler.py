"""Samples a MariaDB server's status counters and CPU time at a short period
and answers, for any time window, the mean and the peak one-second rate.

The counters come from SHOW GLOBAL STATUS: Rows_read counts the rows the
server read for its clients (temporary tables excluded, so the status query
itself adds next to nothing), Rows_sent the rows it sent them;
the CPU is utime + stime of the mariadbd process from /proc.
"""
import os
import threading
import time

import pymysql

COUNTERS = ("Rows_read", "Rows_sent", "Handler_read_key", "Handler_read_next", "Handler_read_rnd_next",
            "Com_select", "Bytes_sent")
_TICK = os.sysconf("SC_CLK_TCK")


def _cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / _TICK
    except (OSError, IndexError, ValueError):
        return None


class Sampler(threading.Thread):
    def __init__(self, db, log_path, period=0.25):
        super().__init__(daemon=True, name="sampler-" + db.name)
        self.db = db
        self.period = period
        self.samples = []  # (monotonic, wall, {counter: value}, cpu seconds)
        self.lock = threading.Lock()
        self.halt = threading.Event()
        self.log = open(log_path, "a", buffering=1)
        self.log.write("mono\twall\t" + "\t".join(COUNTERS) + "\tcpu_s\n")
        self.conn = None

    def _read(self):
        if self.conn is None:
            self.conn = self.db.root()
        cur = self.conn.cursor()
        cur.execute("SHOW GLOBAL STATUS WHERE Variable_name IN (%s)" %
                    ",".join("'%s'" % c for c in COUNTERS))
        return {k: int(v) for k, v in cur.fetchall()}

    def run(self):
        nxt = time.monotonic()
        while not self.halt.is_set():
            pid = self.db.pid
            if pid is not None:
                try:
                    vals = self._read()
                    cpu = _cpu_seconds(pid)
                    t = time.monotonic()
                    with self.lock:
                        self.samples.append((t, time.time(), vals, cpu))
                    self.log.write("%.3f\t%.3f\t%s\t%s\n" % (
                        t, time.time(), "\t".join(str(vals.get(c, "")) for c in COUNTERS),
                        "" if cpu is None else "%.2f" % cpu))
                except Exception:  # noqa: BLE001
                    # A server that was killed: sampling resumes if it comes back.
                    self.conn = None
            nxt += self.period
            self.halt.wait(max(0.0, nxt - time.monotonic()))

    def wait_sample(self, timeout=30.0):
        """Waits for a sample taken from now on (after a server restart, so
        that the rows it reads next are counted from a known value)."""
        t = time.monotonic()
        deadline = t + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if self.samples and self.samples[-1][0] > t:
                    return True
            time.sleep(0.05)
        return False

    def stop(self):
        self.halt.set()
        self.join(5)
        self.log.close()

    def window(self, t0, t1, counter="Rows_read"):
        """Totals and rates of `counter` and of the CPU between two monotonic
        times: total, mean per second, peak over any one-second span."""
        with self.lock:
            s = [x for x in self.samples if t0 - self.period <= x[0] <= t1 + self.period]
        if len(s) < 2:
            return None
        # A restarted server starts its counters again from 0: what it counted
        # before its first sample is added; spans are kept within one run.
        runs, cur, restarted = [], [s[0]], 0.0
        for a, b in zip(s, s[1:]):
            if b[2][counter] < a[2][counter] or b[0] - a[0] > 3.0:
                if b[2][counter] < a[2][counter]:
                    restarted += b[2][counter]
                runs.append(cur)
                cur = []
            cur.append(b)
        runs.append(cur)
        total = restarted
        cpu_total = 0.0
        span = 0.0
        peak = peak_cpu = 0.0
        for r in runs:
            if len(r) < 2:
                continue
            total += r[-1][2][counter] - r[0][2][counter]
            span += r[-1][0] - r[0][0]
            if r[0][3] is not None and r[-1][3] is not None:
                cpu_total += r[-1][3] - r[0][3]
            j = 0
            for i in range(len(r)):
                j = max(j, i + 1)
                while j < len(r) and r[j][0] - r[i][0] < 1.0 - 1e-6:
                    j += 1
                if j >= len(r):
                    break
                dt = r[j][0] - r[i][0]
                peak = max(peak, (r[j][2][counter] - r[i][2][counter]) / dt)
                if r[i][3] is not None and r[j][3] is not None:
                    peak_cpu = max(peak_cpu, (r[j][3] - r[i][3]) / dt)
        span = s[-1][0] - s[0][0] if span <= 0 else span
        if span <= 0:
            return None
        return {"total": total, "seconds": span, "mean_per_s": total / span,
                "peak_per_s": peak, "cpu_mean_pct": 100.0 * cpu_total / span,
                "cpu_peak_pct": 100.0 * peak_cpu}

    def series(self, t0, t1, counter="Rows_read", step=1.0):
        """Per-step rates (for the raw logs): [(seconds since t0, rows/s)]."""
        with self.lock:
            s = [x for x in self.samples if t0 <= x[0] <= t1]
        out = []
        i = 0
        for j in range(1, len(s)):
            if s[j][0] - s[i][0] >= step - 1e-6:
                d = s[j][2][counter] - s[i][2][counter]
                if d >= 0:
                    out.append((round(s[i][0] - t0, 2), round(d / (s[j][0] - s[i][0]))))
                i = j
        return out
