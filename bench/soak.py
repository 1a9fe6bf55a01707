#!/usr/bin/python3
"""Helpers of bench/soak.sh (Debian's python3 with python3-dnspython and python3-pika).

  soak.py collector --port P --out FILE        query-log collector: POST /logs, counts batches/bytes
  soak.py sample --pid PID --metrics URL --out FILE [--every 10]
                                               node RSS + /metrics counters into a TSV
  soak.py writer --db DB --amqp URL --exchange X --dns HOST:PORT --metrics URL --duration S --out DIR
                                               one database change + its event every --interval s,
                                               each changed key checked against the node once applied
  soak.py drain --metrics URL --published N --timeout S
                                               waits until the node has taken N events
  soak.py rebuild-wait --metrics URL --after EPOCH --timeout S
                                               waits for a rebuild that started after EPOCH
  soak.py check --db DB --dns HOST:PORT --touched FILE --out FILE
                                               every touched key: the node's answer against the database
  soak.py summary --dir RESULTS                summary.md of a finished run

The expected answer of a question is computed from the database the way the
node answers it: live rows only (f_deleted_at = 0), origin rows with
f_is_proxy = 2 of a live site, record-set keys folded to lower case, a
disabled site's names REFUSED, a CNAME at the name before its own records,
the registrable domain's wildcard next, CNAME targets flattened, and an
address set of several records answered one record at a time (round robin),
so such a set is compared as the set of addresses seen over several queries.
"""
import argparse
import heapq
import http.server
import json
import os
import random
import re
import signal
import sqlite3
import sys
import threading
import time
import urllib.request

import dns.exception
import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rdata
import dns.rdataclass
import dns.rdatatype

# ---------------------------------------------------------------- metrics


def scrape(url, timeout=2.0):
    """/metrics as {series: value}; series keep their labels ("name{a=\"b\"}")."""
    out = {}
    with urllib.request.urlopen(url, timeout=timeout) as r:
        for line in r.read().decode("utf-8", "replace").splitlines():
            if not line or line.startswith("#"):
                continue
            try:
                series, value = line.rsplit(" ", 1)
                out[series] = float(value)
            except ValueError:
                continue
    return out


def metric_sum(m, name, **labels):
    """Sum of the series of one metric whose labels include `labels`."""
    total = 0.0
    for series, v in m.items():
        base, _, lab = series.partition("{")
        if base != name:
            continue
        if all('%s="%s"' % (k, val) in lab for k, val in labels.items()):
            total += v
    return total


def events_taken(m):
    """Events the node has finished with, whatever the outcome."""
    return metric_sum(m, "vantor_events_total")


def rebuilds(m):
    return metric_sum(m, "vantor_rebuilds_total")


# series of interest in the samples TSV (a prefix match on the metric name)
SAMPLE_PREFIXES = ("vantor_rebuilds_total", "vantor_events_total", "vantor_db_errors_total",
                   "vantor_dropped_total", "vantor_report_records_total", "vantor_report_batches_total",
                   "vantor_report_queue_records", "vantor_bad_rows", "vantor_cache_record_sets",
                   "vantor_amqp_reconnects_total", "vantor_amqp_connected", "vantor_rebuild_duration_seconds",
                   "vantor_serving_snapshot", "vantor_snapshot_age_seconds", "process_resident_memory_bytes")


def sample_row(m):
    row = {}
    for series, v in m.items():
        base = series.partition("{")[0]
        if base.startswith(SAMPLE_PREFIXES):
            row[series.replace("vantor_", "")] = v
    # answered queries by response code, summed over transport and type
    for series, v in m.items():
        if series.startswith("vantor_queries_total{"):
            rc = re.search(r'rcode="([^"]*)"', series)
            k = "queries{rcode=%s}" % (rc.group(1) if rc else "?")
            row[k] = row.get(k, 0) + v
    return row


def rss_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def write_tsv(path, rows):
    cols = ["time", "elapsed_s", "rss_kb"]
    extra = sorted({k for r in rows for k in r} - set(cols))
    cols += extra
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write("\t".join(cols) + "\n")
        for r in rows:
            f.write("\t".join(fmt(r.get(c, "")) for c in cols) + "\n")
    os.replace(tmp, path)


def fmt(v):
    if isinstance(v, float) and v.is_integer():
        return str(int(v))
    return str(v)


class Stop:
    """Set by SIGTERM/SIGINT; long loops poll it."""

    def __init__(self):
        self.flag = threading.Event()
        signal.signal(signal.SIGTERM, lambda *_: self.flag.set())
        signal.signal(signal.SIGINT, lambda *_: self.flag.set())


def cmd_sample(a):
    stop = Stop()
    rows, t0 = [], time.time()
    while True:
        now = time.time()
        row = {"time": time.strftime("%H:%M:%S"), "elapsed_s": round(now - t0), "rss_kb": rss_kb(a.pid)}
        try:
            row.update(sample_row(scrape(a.metrics)))
        except (OSError, ValueError) as e:
            row["scrape_error"] = type(e).__name__
        rows.append(row)
        write_tsv(a.out, rows)
        if row["rss_kb"] is None or stop.flag.is_set():
            break
        # a stop request ends the wait early and takes one last sample
        stop.flag.wait(max(0.0, a.every - (time.time() - now)))
    return 0

# ---------------------------------------------------------------- collector


def cmd_collector(a):
    stats = {"batches": 0, "bytes": 0, "other_requests": 0}
    lock = threading.Lock()

    class H(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            n = int(self.headers.get("Content-Length") or 0)
            left = n
            while left > 0:
                chunk = self.rfile.read(min(left, 1 << 16))
                if not chunk:
                    break
                left -= len(chunk)
            with lock:
                if self.path.split("?")[0] == "/logs":
                    stats["batches"] += 1
                    stats["bytes"] += n - left
                else:
                    stats["other_requests"] += 1
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", a.port), H)
    srv.daemon_threads = True
    stop = Stop()
    threading.Thread(target=srv.serve_forever, daemon=True).start()

    def dump():
        with lock:
            s = dict(stats)
        with open(a.out + ".tmp", "w") as f:
            json.dump(s, f)
        os.replace(a.out + ".tmp", a.out)

    while not stop.flag.wait(5):
        dump()
    srv.shutdown()
    dump()
    return 0

# ---------------------------------------------------------------- database model


def record_key(name, domain, typ):
    return (("" if name == "@" else name + ".") + domain + ".Type" + typ).lower()


class Sites:
    """Every site's domain, kind (origin/link) and id, read once."""

    def __init__(self, db):
        link = {d for (d,) in db.execute("SELECT DISTINCT f_domain FROM t_dns_record_link")}
        self.by_domain = {}
        for sid, dom in db.execute("SELECT f_id, f_domain FROM t_site WHERE f_deleted_at = 0 ORDER BY f_id"):
            self.by_domain[dom.lower()] = (sid, dom, "link" if dom in link else "origin")
        self.domains = list(self.by_domain)

    def registrable(self, qname):
        """The site domain a name belongs to (the data set's sites are registrable domains)."""
        labels = qname.rstrip(".").lower().split(".")
        for i in range(len(labels)):
            d = ".".join(labels[i:])
            if d in self.by_domain:
                return d
        return None


def load_domain(db, domain):
    """Record sets of one domain as the node's full load builds them:
    key -> [(type, value, ttl, prio, name as stored)]."""
    sets = {}
    for typ, name, content, ttl, prio, dom in db.execute(
            "SELECT o.f_type, o.f_name, o.f_content, o.f_ttl, o.f_priority, s.f_domain"
            " FROM t_dns_record_origin o JOIN t_site s ON s.f_id = o.f_site_id AND s.f_deleted_at = 0"
            " WHERE s.f_domain = ? AND o.f_deleted_at = 0 AND o.f_is_proxy = 2 ORDER BY o.f_id", (domain,)):
        sets.setdefault(record_key(name, dom, typ), []).append((typ.upper(), content, ttl, prio, name))
    for typ, name, content, ttl, dom in db.execute(
            "SELECT f_type, f_name, f_content, f_ttl, f_domain FROM t_dns_record_link"
            " WHERE f_domain = ? AND f_deleted_at = 0 ORDER BY f_id", (domain,)):
        sets.setdefault(record_key(name, dom, typ), []).append((typ.upper(), content, ttl, 1, name))
    disabled = db.execute("SELECT 1 FROM t_site WHERE f_domain = ? AND f_is_admin_disable = 2"
                          " AND f_deleted_at = 0 LIMIT 1", (domain,)).fetchone() is not None
    return sets, disabled


NAME_TYPES = {"CNAME", "NS", "MX", "SRV"}


def rdata_text(qtype, value, prio):
    """The answer text a stored value builds to, normalised by dnspython; None if it does not build."""
    if qtype in ("CNAME", "NS"):
        text = value if value.endswith(".") else value + "."
    elif qtype == "MX":
        text = "%d %s" % (prio & 0xFFFF, value if value.endswith(".") else value + ".")
    elif qtype == "TXT":
        text = '"%s"' % value.replace("\\", "\\\\").replace('"', '\\"')
    else:
        text = value
    try:
        t = dns.rdata.from_text(dns.rdataclass.IN, dns.rdatatype.from_text(qtype), text).to_text()
    except Exception:  # noqa: BLE001 - any value that does not parse is left out, as the node does
        return None
    return t.lower() if qtype in NAME_TYPES else t


class Model:
    """Expected answers from the database, per question."""

    def __init__(self, db, sites):
        self.db, self.sites, self.cache = db, sites, {}

    def domain(self, d):
        if d not in self.cache:
            self.cache[d] = load_domain(self.db, self.sites.by_domain[d][1])
        return self.cache[d]

    def lookup(self, key, reg):
        if reg is None:
            return None
        sets, _ = self.domain(reg)
        return sets.get(key)

    def expect(self, qname, qtype):
        """(rcode text, groups): a group is (rotating, [(type, text)]); a rotating group is
        answered one record per query."""
        self.cache = {}
        reg = self.sites.registrable(qname)
        if reg is not None and self.domain(reg)[1]:
            return "REFUSED", []
        return "NOERROR", self.resolve(qname, qtype, 0)

    def build(self, key, items, qtype):
        recs = [(qtype, t) for t in (rdata_text(qtype, it[1], it[3]) for it in items) if t is not None]
        rotating = len(items) > 1 and "typea" in key
        return [(rotating, recs)] if recs else []

    def match(self, qname, qtype):
        fq = qname.rstrip(".").lower() + "."
        reg = self.sites.registrable(fq)
        steps = [] if qtype == "CNAME" else [(fq + "type" + "cname", "CNAME")]
        steps.append((fq + "type" + qtype.lower(), qtype))
        wild = "*.%s.type" % (reg or "")
        steps += [(wild + qtype.lower(), qtype), (wild + "cname", "CNAME")]
        for key, t in steps:
            items = self.lookup(key, reg)
            if items:
                return self.build(key, items, t)
        return []

    def spellings(self, qname, qtype):
        """The stored names (as spelled in the rows) of the question's own record set."""
        fq = qname.rstrip(".").lower() + "."
        items = self.lookup(fq + "type" + qtype.lower(), self.sites.registrable(fq)) or []
        return sorted({it[4] for it in items})

    def resolve(self, qname, qtype, depth):
        groups = self.match(qname, qtype)
        if qtype == "CNAME" or depth >= 8:
            return groups
        out = []
        for rotating, recs in groups:
            if rotating:
                out.append((rotating, recs))
                continue
            kept = []
            for t, text in recs:
                if t != "CNAME":
                    kept.append((t, text))
                    continue
                target = self.resolve(text, qtype, depth + 1)
                if target:
                    if kept:
                        out.append((False, kept))
                        kept = []
                    out.extend(target)
                else:
                    kept.append((t, text))
            if kept:
                out.append((False, kept))
        return out

# ---------------------------------------------------------------- asking the node


def ask(server, port, qname, qtype, timeout=1.0):
    """One question over UDP (TCP when truncated): (rcode text, [(type, text)], owners) or None."""
    q = dns.message.make_query(qname, qtype)
    q.flags &= ~dns.flags.RD
    for attempt in range(3):
        try:
            r = dns.query.udp(q, server, port=port, timeout=timeout, one_rr_per_rrset=True)
            if r.flags & dns.flags.TC:
                r = dns.query.tcp(q, server, port=port, timeout=timeout * 2, one_rr_per_rrset=True)
            break
        except (dns.exception.Timeout, OSError, dns.exception.DNSException):
            if attempt == 2:
                return None
    recs, owners = [], set()
    for rrset in r.answer:
        owners.add(rrset.name.to_text().lower())
        t = dns.rdatatype.to_text(rrset.rdtype)
        for rd in rrset:
            text = rd.to_text()
            recs.append((t, text.lower() if t in NAME_TYPES else text))
    return dns.rcode.to_text(r.rcode()), recs, owners


def compare(server, port, model, qname, qtype):
    """None when the node agrees with the database, else a dict that says what differed."""
    rcode, groups = model.expect(qname, qtype)
    fixed = sorted(x for rot, recs in groups if not rot for x in recs)
    rot_groups = [set(recs) for rot, recs in groups if rot]
    want_rot = set().union(*rot_groups) if rot_groups else set()
    tries = 1 if not rot_groups else min(24, 3 * max(len(g) for g in rot_groups))
    seen, got = set(), None
    owner = qname.rstrip(".").lower() + "."
    for _ in range(tries):
        got = ask(server, port, qname, qtype)
        if got is None:
            return {"why": "no reply", "want": [rcode, fixed, sorted(want_rot)]}
        grc, recs, owners = got
        if grc != rcode:
            return {"why": "rcode", "want": rcode, "got": grc, "answer": sorted(recs)}
        if owners - {owner}:
            return {"why": "owner", "got": sorted(owners)}
        rest = list(recs)
        for x in fixed:
            if x in rest:
                rest.remove(x)
            else:
                return {"why": "answer", "want": fixed + sorted(want_rot), "got": sorted(recs)}
        if len(rest) != len(rot_groups) or any(x not in want_rot for x in rest):
            return {"why": "answer", "want": fixed + sorted(want_rot), "got": sorted(recs)}
        seen.update(rest)
        if seen == want_rot:
            return None
    return {"why": "addresses never answered", "queries": tries, "missing": sorted(want_rot - seen),
            "seen": sorted(seen)}


def question_of(key):
    """(qname, qtype) asking for a touched key [type, name, domain]."""
    typ, name, domain = key
    name = name.lower()
    if name == "@":
        qname = domain
    elif name == "*":
        qname = "soak-wild." + domain   # a name with no records of its own: answered by the wildcard
    else:
        qname = name + "." + domain
    return qname + ".", typ.upper()

# ---------------------------------------------------------------- the writer


def enc_varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def enc_field(num, data):
    return enc_varint(num << 3 | 2) + enc_varint(len(data)) + data


CMD = {"record-set": 1, "record-del": 2, "site-disable": 3, "site-enable": 4}
SOURCE = {"origin": 1, "link": 2}


def encode_event(cmd, typ=None, name=None, domain=None, source=None, site=None):
    """A change event in the node's protobuf wire form."""
    body = b"\x08" + enc_varint(CMD[cmd])
    if site is not None:
        return body + enc_field(3, site.encode())
    rec = (enc_field(1, typ.encode()) + enc_field(2, name.encode()) + enc_field(3, domain.encode())
           + b"\x20" + enc_varint(SOURCE[source]))
    return body + enc_field(2, rec)


class Publisher:
    """One persistent AMQP connection, confirmed publishes (as vantor-event publishes them)."""

    def __init__(self, url, exchange, kind):
        self.url, self.exchange, self.kind = url, exchange, kind
        self.conn = self.ch = None

    def connect(self):
        import pika  # only the writer needs it
        params = pika.URLParameters(self.url)
        params.blocked_connection_timeout = 10
        params.socket_timeout = 10
        self.conn = pika.BlockingConnection(params)
        self.ch = self.conn.channel()
        self.ch.exchange_declare(self.exchange, exchange_type=self.kind, durable=True)
        self.ch.confirm_delivery()

    def publish(self, body):
        import pika
        for attempt in range(2):
            try:
                if self.ch is None:
                    self.connect()
                self.ch.basic_publish(self.exchange, "", body,
                                      pika.BasicProperties(delivery_mode=2, content_type="application/x-protobuf"),
                                      mandatory=False)
                return True
            except Exception as e:  # noqa: BLE001 - reconnect once, then count the failure
                sys.stderr.write("publish failed (%s): %s\n" % (type(e).__name__, e))
                self.close()
        return False

    def close(self):
        try:
            if self.conn is not None and self.conn.is_open:
                self.conn.close()
        except Exception:  # noqa: BLE001
            pass
        self.conn = self.ch = None


# seconds after a check that found a difference at which the key is asked again
RECHECKS = (5, 30)

NAMES = ["@", "www", "WWW", "Www", "mail", "Mail", "api", "Api", "*", "shop", "Shop", "img"]


def rand_v4(r):
    return "%d.%d.%d.%d" % (r.randint(11, 126), r.randint(0, 255), r.randint(0, 255), r.randint(1, 254))


def rand_v6(r):
    return "2001:db8:%x:%x::%x" % (r.randint(0, 0xFFFF), r.randint(0, 0xFFFF), r.randint(1, 0xFFFF))


def rand_content(r, typ, seq):
    if typ == "A":
        return rand_v4(r)
    if typ == "AAAA":
        return rand_v6(r)
    return "soak-%d-%d" % (seq, r.randint(0, 1 << 30))


class Writer:
    def __init__(self, a):
        self.a = a
        self.r = random.Random(a.seed)
        self.db = sqlite3.connect(a.db, timeout=30, isolation_level=None)
        self.sites = Sites(self.db)
        self.model = Model(self.db, self.sites)
        self.hot = self.r.sample(self.sites.domains, min(a.hot_sites, len(self.sites.domains)))
        self.pub = Publisher(a.amqp, a.exchange, a.exchange_type)
        self.server, port = a.dns.rsplit(":", 1)
        self.port = int(port)
        self.seq = 0                  # events published
        self.ops = {}
        self.publish_failed = 0
        self.touched = {}             # key tuple -> {"changes": n, "last": time}
        self.toggled = set()
        self.latest = {}              # key tuple -> seq of its latest change
        self.spelled = {}             # (TYPE, name folded, domain) -> names as written in rows and events
        self.due = []                 # heap (due time, seq, key, changed at, rebuilds at change)
        self.checks = {"ok": 0, "mismatch": 0, "not_taken": 0, "healed_by_recheck_1": 0, "healed_by_recheck_2": 0,
                       "still_differs_at_last_recheck": 0, "changed_before_recheck": 0}
        self.mismatch_file = open(os.path.join(a.out, "inrun_mismatches.tsv"), "w")
        self.mismatch_file.write("time\tquestion\tcheck\tchanged_s_ago\trebuilds_between\tresult\tdetail\n")
        self.metrics_at, self.metrics = 0.0, {}

    def scrape(self, max_age=0.25):
        if time.time() - self.metrics_at > max_age:
            try:
                self.metrics = scrape(self.a.metrics)
            except (OSError, ValueError):
                pass
            self.metrics_at = time.time()
        return self.metrics

    def pick_site(self):
        pool = self.hot if self.r.random() < self.a.hot_share else self.sites.domains
        return self.sites.by_domain[self.r.choice(pool)]

    def rows_of(self, sid, dom, kind):
        if kind == "origin":
            return self.db.execute("SELECT f_id, f_type, f_name FROM t_dns_record_origin"
                                   " WHERE f_site_id = ? AND f_deleted_at = 0", (sid,)).fetchall()
        return self.db.execute("SELECT f_id, f_type, f_name FROM t_dns_record_link"
                               " WHERE f_domain = ? AND f_deleted_at = 0", (dom,)).fetchall()

    def change(self):
        """One database change and its event; returns the key or site it touched."""
        r, now = self.r, int(time.time())
        sid, dom, kind = self.pick_site()
        table = "t_dns_record_origin" if kind == "origin" else "t_dns_record_link"
        op = r.choices(["insert", "update", "delete", "site"], weights=[35, 30, 25, 10])[0]
        rows = self.rows_of(sid, dom, kind)
        if op in ("update", "delete") and not rows:
            op = "insert"
        if op == "update":
            rows = [x for x in rows if x[1].upper() in ("A", "AAAA", "TXT")] or rows
        seq = self.seq + 1
        if op == "insert":
            name = r.choice(NAMES)
            typ = r.choices(["A", "AAAA", "TXT"], weights=[70, 15, 15])[0]
            content = rand_content(r, typ, seq)
            if kind == "origin":
                self.db.execute("INSERT INTO t_dns_record_origin (f_site_id, f_type, f_name, f_content, f_ttl,"
                                " f_is_proxy, f_priority, f_created_at, f_updated_at, f_deleted_at)"
                                " VALUES (?, ?, ?, ?, 300, 2, 0, ?, ?, 0)", (sid, typ, name, content, now, now))
            else:
                self.db.execute("INSERT INTO t_dns_record_link (f_type, f_name, f_domain, f_content, f_ttl,"
                                " f_created_at, f_updated_at, f_deleted_at) VALUES (?, ?, ?, ?, 300, ?, ?, 0)",
                                (typ, name, dom, content, now, now))
            body, key = encode_event("record-set", typ, name, dom, kind), (typ, name, dom)
        elif op in ("update", "delete"):
            rid, typ, name = r.choice(rows)
            if op == "update":
                typ_u = typ.upper()
                content = rand_content(r, typ_u if typ_u in ("A", "AAAA") else "TXT", seq)
                self.db.execute("UPDATE %s SET f_content = ?, f_updated_at = ? WHERE f_id = ?" % table,
                                (content, now, rid))
                body = encode_event("record-set", typ, name, dom, kind)
            else:
                self.db.execute("UPDATE %s SET f_deleted_at = ?, f_updated_at = ? WHERE f_id = ?" % table,
                                (now, now, rid))
                body = encode_event("record-del", typ, name, dom, kind)
            key = (typ, name, dom)
        else:
            (state,) = self.db.execute("SELECT f_is_admin_disable FROM t_site WHERE f_id = ?", (sid,)).fetchone()
            new = 1 if state == 2 else 2
            self.db.execute("UPDATE t_site SET f_is_admin_disable = ?, f_updated_at = ? WHERE f_id = ?",
                            (new, now, sid))
            body = encode_event("site-disable" if new == 2 else "site-enable", site=dom)
            key, op = ("A", "@", dom), ("disable" if new == 2 else "enable")
            self.toggled.add(dom)
        name_of_op = op if op in ("disable", "enable") else op + "_" + kind
        self.ops[name_of_op] = self.ops.get(name_of_op, 0) + 1
        if not self.pub.publish(body):
            self.publish_failed += 1
            return
        self.seq = seq
        k = tuple(key)
        self.spelled.setdefault((k[0].upper(), k[1].lower(), k[2]), set()).add(k[1])
        t = self.touched.setdefault(k, {"changes": 0})
        t["changes"] += 1
        t["last"] = time.time()
        self.latest[k] = seq
        heapq.heappush(self.due, (time.time() + self.a.settle, seq, k, time.time(), rebuilds(self.scrape(1.0)), 0))

    def check_due(self, deadline):
        """Checks keys whose latest event the node has taken, until the deadline. A key that
        differs is asked again RECHECKS seconds after that check (unless changed again), to
        tell a difference that lasts from one that a moment later is gone."""
        while self.due and time.time() < deadline:
            due, seq, key, changed_at, rb0, attempt = self.due[0]
            if due > time.time():
                return
            heapq.heappop(self.due)
            if self.latest.get(key) != seq:
                if attempt > 0:
                    self.checks["changed_before_recheck"] += 1
                continue          # changed again since: its newer change is checked instead
            m = self.scrape()
            if events_taken(m) < seq:
                if time.time() - changed_at > self.a.lag_limit:
                    self.checks["not_taken"] += 1
                    self.log_check(key, "first", changed_at, m, rb0, "differs",
                                   {"why": "event not taken in %ds" % self.a.lag_limit})
                else:
                    heapq.heappush(self.due, (time.time() + 0.5, seq, key, changed_at, rb0, attempt))
                return
            qname, qtype = question_of(key)
            diff = compare(self.server, self.port, self.model, qname, qtype)
            if attempt == 0:
                self.checks["ok" if diff is None else "mismatch"] += 1
            if diff is not None:
                diff["stored_names"] = self.model.spellings(qname, qtype)
                diff["event_names"] = sorted(self.spelled.get((key[0].upper(), key[1].lower(), key[2]), ()))
            if attempt > 0 or diff is not None:
                self.log_check(key, "first" if attempt == 0 else "recheck", changed_at, self.scrape(0), rb0,
                               "differs" if diff else "agrees", diff or {})
            if diff is None:
                if attempt > 0:
                    self.checks["healed_by_recheck_%d" % attempt] += 1
            elif attempt < len(RECHECKS):
                heapq.heappush(self.due, (time.time() + RECHECKS[attempt], seq, key, changed_at, rb0, attempt + 1))
            else:
                self.checks["still_differs_at_last_recheck"] += 1

    def log_check(self, key, check, changed_at, m, rb0, result, diff):
        qname, qtype = question_of(key)
        self.mismatch_file.write("%s\t%s %s\t%s\t%.1f\t%d\t%s\t%s\n" % (
            time.strftime("%H:%M:%S"), qname, qtype, check, time.time() - changed_at, rebuilds(m) - rb0, result,
            json.dumps(diff, sort_keys=True)))
        self.mismatch_file.flush()

    def run(self):
        stop = Stop()
        self.pub.connect()
        t0 = time.time()
        end = t0 + self.a.duration
        tick = t0
        late = 0
        while time.time() < end and not stop.flag.is_set():
            self.change()
            tick += self.a.interval
            if time.time() > tick:
                late += 1
                if time.time() > tick + 1:
                    tick = time.time()      # fell behind by more than a second: do not burst
                continue
            self.check_due(tick - 0.01)
            stop.flag.wait(max(0.0, tick - time.time()))
        self.pub.close()
        # the keys still due are left to the final check
        res = {"published": self.seq, "rebuilds_at_end": rebuilds(self.scrape(0)), "publish_failed": self.publish_failed, "ops": self.ops,
               "seconds": round(time.time() - t0, 1), "late_ticks": late,
               "inrun_checks": self.checks, "lag_limit": self.a.lag_limit, "hot_sites": len(self.hot),
               "touched_keys": len(self.touched), "toggled_sites": len(self.toggled)}
        with open(os.path.join(self.a.out, "touched.json"), "w") as f:
            json.dump({"keys": [list(k) for k in self.touched], "toggled": sorted(self.toggled)}, f)
        with open(os.path.join(self.a.out, "writer.json"), "w") as f:
            json.dump(res, f, indent=1)
        self.mismatch_file.close()
        print(json.dumps(res))
        return 0


def cmd_writer(a):
    return Writer(a).run()

# ---------------------------------------------------------------- waits and the final check


def cmd_drain(a):
    """Waits until the node has taken every published event (bounded)."""
    deadline = time.time() + a.timeout
    while time.time() < deadline:
        try:
            if events_taken(scrape(a.metrics)) >= a.published:
                return 0
        except (OSError, ValueError):
            pass
        time.sleep(0.5)
    sys.stderr.write("events not all taken after %ds\n" % a.timeout)
    return 1


def cmd_rebuild_wait(a):
    """Waits for a successful rebuild that began after --after (bounded)."""
    deadline = time.time() + a.timeout
    while time.time() < deadline:
        try:
            m = scrape(a.metrics)
            end = metric_sum(m, "vantor_last_rebuild_success_timestamp_seconds")
            took = metric_sum(m, "vantor_rebuild_duration_seconds")
            if end - took >= a.after:
                print(json.dumps({"rebuild_started": round(end - took, 1), "took_s": round(took, 2)}))
                return 0
        except (OSError, ValueError):
            pass
        time.sleep(1)
    sys.stderr.write("no rebuild started after %.0f within %ds\n" % (a.after, a.timeout))
    return 1


def cmd_check(a):
    db = sqlite3.connect("file:%s?mode=ro" % a.db, uri=True, timeout=30)
    sites = Sites(db)
    model = Model(db, sites)
    server, port = a.dns.rsplit(":", 1)
    with open(a.touched) as f:
        t = json.load(f)
    questions = {question_of(k) for k in t["keys"]}
    for dom in {k[2] for k in t["keys"]} | set(t["toggled"]):
        questions.add(("api.%s." % dom, "A"))     # the flattened CNAME follows the site's www records
        questions.add(("www.%s." % dom, "A"))
    m0 = rebuilds(scrape(a.metrics)) if a.metrics else None
    t0 = time.time()
    mism = []
    for qname, qtype in sorted(questions):
        diff = compare(server, int(port), model, qname, qtype)
        if diff is not None:
            diff["stored_names"] = model.spellings(qname, qtype)
            mism.append({"question": "%s %s" % (qname, qtype), **diff})
    by_why = {}
    for x in mism:
        by_why[x["why"]] = by_why.get(x["why"], 0) + 1
    res = {"pass": a.label, "questions": len(questions), "mismatches": len(mism), "by_why": by_why,
           "seconds": round(time.time() - t0, 1), "first": mism[:50]}
    if m0 is not None:
        res["rebuilds_at_start"] = m0
        res["rebuilds_during_check"] = rebuilds(scrape(a.metrics)) - m0
    with open(a.out, "w") as f:
        json.dump(res, f, indent=1)
    print(json.dumps({k: v for k, v in res.items() if k != "first"}))
    return 0

# ---------------------------------------------------------------- summary


def read_tsv(path):
    try:
        with open(path) as f:
            head = f.readline().rstrip("\n").split("\t")
            return [dict(zip(head, line.rstrip("\n").split("\t"))) for line in f]
    except OSError:
        return []


def num(v):
    try:
        return float(v)
    except (TypeError, ValueError):
        return None


def load_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def load_detail(text):
    try:
        return json.loads(text)
    except ValueError:
        return {}


def dnsperf_stats(path):
    out = {}
    try:
        text = open(path).read()
    except OSError:
        return out
    for key, pat in (("sent", r"Queries sent:\s+(\d+)"), ("completed", r"Queries completed:\s+(\d+)"),
                     ("lost", r"Queries lost:\s+(\d+)"), ("qps", r"Queries per second:\s+([\d.]+)"),
                     ("avg_latency_s", r"Average Latency \(s\):\s+([\d.]+)")):
        mm = re.search(pat, text)
        if mm:
            out[key] = mm.group(1)
    mm = re.search(r"Response codes:\s+(.*)", text)
    if mm:
        out["rcodes"] = mm.group(1).strip()
    out["errors"] = len(re.findall(r"^\[(?:Error|Warning)\]", text, re.M))
    return out


ANSI = re.compile(r"\x1b\[[0-9;]*m")
LEVEL = re.compile(r"\t(ERROR|DPANIC|PANIC|FATAL)\t")


def node_log_errors(path):
    lines = []
    try:
        with open(path, errors="replace") as f:
            for line in f:
                line = ANSI.sub("", line)
                if LEVEL.search(line):
                    lines.append(line.rstrip("\n"))
    except OSError:
        pass
    return lines


def cmd_summary(a):
    d = a.dir
    env = load_json(os.path.join(d, "env.json"))
    rows = read_tsv(os.path.join(d, "samples.tsv"))
    w = load_json(os.path.join(d, "writer.json"))
    checks = [load_json(os.path.join(d, n)) for n in ("check_events.json", "check_final.json")]
    perf = dnsperf_stats(os.path.join(d, "dnsperf.txt"))
    coll = load_json(os.path.join(d, "collector.json"))
    errs = node_log_errors(os.path.join(d, "node.log"))

    def col(r, name):
        return num(r.get(name))

    # The memory held between two rebuilds: the lowest sample of each interval (a sample taken during a
    # rebuild holds the old and the new cache at once, one taken just after the swap may still hold the old).
    last = next((r for r in reversed(rows) if not r.get("scrape_error")), None)   # the counters at the end
    spans = {}
    for r in rows:
        n, rss = col(r, 'rebuilds_total{result="success"}'), num(r.get("rss_kb"))
        if n is not None and rss:
            spans.setdefault(int(n), []).append((rss, len(spans.get(int(n), [])), r))
    L = ["# Soak run %s" % os.path.basename(d.rstrip("/")), ""]
    L.append("Node `%s` (%s), %s sites on SQLite, %s s of queries at %s qps and one change every %s s, "
             "`ReCacheInterval: %s`." % (env.get("node_bin", "?"), env.get("node_version", "?"), env.get("sites", "?"),
                                          env.get("duration", "?"), env.get("qps", "?"), env.get("interval", "?"),
                                          env.get("recache", "?")))
    L.append("")
    L.append("## Memory")
    L.append("")
    last_n = max(spans) if spans else 0
    if 1 in spans and last_n > 1:
        r0, r1 = min(spans[1])[0], min(spans[last_n])[0]
        ratio = r1 / r0
        L.append("Resident memory (VmRSS) between rebuilds: the lowest sample after each successful rebuild, "
                 "and the highest (taken while a rebuild held two caches).")
        L.append("")
        L.append("| rebuilds done | from elapsed s | samples | settled RSS MB | highest RSS MB |")
        L.append("|---|---|---|---|---|")
        keys = sorted(spans)
        step = max(1, len(keys) // 20)
        for n in keys:
            if n in (keys[0], 1, last_n) or n % step == 0:
                v = spans[n]
                L.append("| %d | %s | %d | %.1f | %.1f |" % (n, v[0][2].get("elapsed_s"), len(v), min(v)[0] / 1024,
                                                            max(v)[0] / 1024))
        L.append("")
        L.append("Settled RSS after the first rebuild %.1f MB, at the end %.1f MB: end / first = **%.3f** "
                 "(target within 10 %%: %s)." % (r0 / 1024, r1 / 1024, ratio,
                                                 "met" if abs(ratio - 1) <= 0.10 else "NOT met"))
    else:
        L.append("Fewer than two rebuilds were sampled: no comparison (the run was too short, or the node died).")
    L.append("")
    L.append("## Queries")
    L.append("")
    L.append("dnsperf: sent %s, completed %s, lost %s, %s qps, average latency %s s, response codes `%s`, "
             "%s error/warning lines." % (perf.get("sent", "?"), perf.get("completed", "?"), perf.get("lost", "?"),
                                          perf.get("qps", "?"), perf.get("avg_latency_s", "?"),
                                          perf.get("rcodes", "?"), perf.get("errors", "?")))
    if last:
        qcols = {k: v for k, v in last.items() if k.startswith("queries{rcode=")}
        total = sum(num(v) or 0 for v in qcols.values())
        L.append("")
        L.append("Node: %d queries answered; by response code: %s." % (
            total, ", ".join("%s %s" % (k[len("queries{rcode="):-1], fmt(num(v))) for k, v in sorted(qcols.items()))))
        L.append("Query-log collector: %s batches, %s bytes." % (coll.get("batches", "?"), coll.get("bytes", "?")))
    L.append("")
    L.append("## Changes and events")
    L.append("")
    L.append("Writer: %s events published (%s publish failures) in %s s, %s ticks late; operations: %s; "
             "%s distinct keys touched, %s sites disabled/enabled." % (
                 w.get("published", "?"), w.get("publish_failed", "?"), w.get("seconds", "?"), w.get("late_ticks", "?"),
                 ", ".join("%s %d" % kv for kv in sorted(w.get("ops", {}).items())), w.get("touched_keys", "?"),
                 w.get("toggled_sites", "?")))
    if last:
        ev = {k: v for k, v in last.items() if k.startswith(("events_total", "rebuilds_total", "db_errors_total",
                                                              "dropped_total", "report_", "bad_rows",
                                                              "amqp_reconnects_total"))}
        L.append("")
        L.append("Counters at the end (`/metrics`):")
        L.append("")
        for k, v in sorted(ev.items()):
            L.append("- `%s` %s" % (k, fmt(num(v)) if num(v) is not None else v))
    L.append("")
    L.append("## Agreement with the database")
    L.append("")
    ic = w.get("inrun_checks", {})
    L.append("During the run (each changed key asked once the node had taken its event, %s s after the change "
             "at the earliest): %s agreed, **%s differed**, %s events not taken within %s s. A key that differed "
             "was asked again %s s and %s s later: the difference was gone at the first recheck for %s, at the "
             "second for %s, still there at the second for %s; %s changed again before a recheck "
             "(`inrun_mismatches.tsv`)." % (
                 env.get("settle", "?"), ic.get("ok", "?"), ic.get("mismatch", "?"), ic.get("not_taken", "?"),
                 fmt(w.get("lag_limit", "?")), RECHECKS[0], RECHECKS[0] + RECHECKS[1], ic.get("healed_by_recheck_1", "?"),
                 ic.get("healed_by_recheck_2", "?"), ic.get("still_differs_at_last_recheck", "?"),
                 ic.get("changed_before_recheck", "?")))
    inrun = [x for x in read_tsv(os.path.join(d, "inrun_mismatches.tsv"))
             if x.get("check") == "first" and x.get("result") == "differs"]
    if inrun:
        kinds = {}
        for x in inrun:
            det = load_detail(x.get("detail", ""))
            names = set(det.get("stored_names", [])) | set(det.get("event_names", []))
            k = "%s%s%s" % (det.get("why", "?"), "; the name was written in several spellings"
                            if len(names) > 1 else "",
                            "; a rebuild completed in between" if x.get("rebuilds_between") not in ("0", "") else "")
            kinds.setdefault(k, []).append(x)
        L.append("")
        L.append("First differences of each kind (question, seconds since the change, detail):")
        for k, xs in sorted(kinds.items(), key=lambda kv: -len(kv[1])):
            L.append("")
            L.append("*%s*: %d" % (k, len(xs)))
            L.append("")
            for x in xs[:5]:
                L.append("- %s `%s` %ss: `%s`" % (x.get("time"), x.get("question"), x.get("changed_s_ago"),
                                                  x.get("detail", "")[:300]))
    for c, title in zip(checks, ("After the queue drained",
                                 "After one more rebuild (final)")):
        L.append("")
        L.append("### %s" % title)
        L.append("")
        if not c:
            L.append("Not run.")
            continue
        since = "?"
        if "rebuilds_at_start" in c and "rebuilds_at_end" in w:
            since = fmt(c["rebuilds_at_start"] - w["rebuilds_at_end"])
        L.append("%s questions, **%s mismatches** %s in %s s; rebuilds completed between the writer's end "
                 "and the check: %s, during the check: %s." % (
                     c["questions"], c["mismatches"], json.dumps(c.get("by_why", {})), c["seconds"], since,
                     fmt(c.get("rebuilds_during_check", "?"))))
        for x in c.get("first", [])[:20]:
            L.append("- `%s`" % json.dumps(x, sort_keys=True)[:400])
    try:
        notes = [x.strip() for x in open(os.path.join(d, "notes.txt")) if x.strip()]
    except OSError:
        notes = []
    if notes:
        L.append("")
        L.append("## Notes")
        L.append("")
        L.extend("- " + x for x in notes)
    L.append("")
    L.append("## Errors")
    L.append("")
    L.append("%d error-level lines in `node.log`%s" % (len(errs), ":" if errs else "."))
    if errs:
        L.append("")
        L.append("```")
        L.extend(e[:300] for e in errs[:20])
        L.append("```")
    L.append("")
    L.append("Files: `samples.tsv` (every %s s), `node.log`, `dnsperf.txt`, `writer.json`, `touched.json`, "
             "`inrun_mismatches.tsv`, `check_events.json`, `check_final.json`, `collector.json`, `config.yaml`."
             % env.get("sample_every", "10"))
    text = "\n".join(L) + "\n"
    with open(os.path.join(d, "summary.md"), "w") as f:
        f.write(text)
    print(text)
    return 0

# ---------------------------------------------------------------- main


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("collector")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--out", required=True)
    p = sub.add_parser("sample")
    p.add_argument("--pid", type=int, required=True)
    p.add_argument("--metrics", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--every", type=float, default=10)
    p = sub.add_parser("writer")
    p.add_argument("--db", required=True)
    p.add_argument("--amqp", required=True)
    p.add_argument("--exchange", default="dns.events")
    p.add_argument("--exchange-type", default="fanout")
    p.add_argument("--dns", required=True)
    p.add_argument("--metrics", required=True)
    p.add_argument("--duration", type=float, required=True)
    p.add_argument("--interval", type=float, default=0.1)
    p.add_argument("--out", required=True)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--hot-sites", type=int, default=300)
    p.add_argument("--hot-share", type=float, default=0.7)
    p.add_argument("--settle", type=float, default=2.0)
    p.add_argument("--lag-limit", type=float, default=30.0)
    p = sub.add_parser("drain")
    p.add_argument("--metrics", required=True)
    p.add_argument("--published", type=int, required=True)
    p.add_argument("--timeout", type=float, default=180)
    p = sub.add_parser("rebuild-wait")
    p.add_argument("--metrics", required=True)
    p.add_argument("--after", type=float, required=True)
    p.add_argument("--timeout", type=float, default=300)
    p = sub.add_parser("check")
    p.add_argument("--db", required=True)
    p.add_argument("--dns", required=True)
    p.add_argument("--touched", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--label", default="final")
    p.add_argument("--metrics", default="")
    p = sub.add_parser("summary")
    p.add_argument("--dir", required=True)
    a = ap.parse_args()
    return {"collector": cmd_collector, "sample": cmd_sample, "writer": cmd_writer, "drain": cmd_drain,
            "rebuild-wait": cmd_rebuild_wait, "check": cmd_check, "summary": cmd_summary}[a.cmd](a)


if __name__ == "__main__":
    sys.exit(main())
