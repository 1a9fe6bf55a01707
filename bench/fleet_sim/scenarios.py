"""The measured scenarios. Each takes the running simulation (`sim`, see
fleet_sim.py) and returns a dict of figures; rows for the printed table are
added with sim.row(scenario, figure, value, note).
"""
import json
import os
import subprocess
import time

from fleet import metric, metric_series, record_set_event


def _pct(xs, p):
    if not xs:
        return None
    xs = sorted(xs)
    k = max(0, min(len(xs) - 1, int(round(p / 100.0 * len(xs) + 0.5)) - 1))
    return xs[k]


def _fmt_rate(x):
    return "-" if x is None else "{:,.0f}".format(x)


def _dump_series(sim, name, sampler, t0, t1):
    with open(os.path.join(sim.root, name + ".rows_per_s.json"), "w") as f:
        json.dump(sampler.series(t0, t1), f)


# ------------------------------------------------------------------ steady


def steady(sim):
    """Spread rebuilds over several intervals, then N nodes asked to rebuild
    at one moment (the old schedule's burst)."""
    fl, R = sim.fleet, sim.args.interval
    window = sim.args.window_intervals * R
    sim.log("steady: %d nodes, reCacheInterval %d s, window %d s" % (len(fl), R, window))
    before = fl.rebuilds()
    t0 = time.monotonic()
    time.sleep(window)
    t1 = time.monotonic()
    after = fl.rebuilds()
    st = sim.sampler.window(t0, t1)
    _dump_series(sim, "steady", sim.sampler, t0, t1)
    n_reb = sum(a - b for a, b in zip(after, before))
    failures = sum(fl.rebuilds("failure"))
    per_rebuild = st["total"] / n_reb if n_reb else None
    res = {"window_s": round(t1 - t0, 1), "rebuilds": n_reb, "rebuild_failures_total": failures,
           "spread": st, "rows_per_rebuild_spread": per_rebuild}
    firsts = [l.split('"first": "', 1)[1].split('"', 1)[0]
              for nd in fl.nodes for l in nd.log_lines("start reCache")[:1] if '"first"' in l]
    res["first_waits"] = firsts

    durations = [metric(m, "vantor_rebuild_duration_seconds") for m in fl.metrics_all()]
    res["load_seconds_spread"] = _pct([d for d in durations if d is not None], 50)

    rounds = [_in_step_round(sim, "in_step_%d" % r) for r in range(sim.args.step_rounds)]
    res["in_step"] = rounds
    peaks = [x["window"]["peak_per_s"] for x in rounds]
    rpr = _pct([x["rows_per_rebuild"] for x in rounds if x["rows_per_rebuild"]], 50)
    sent = _pct([x["rows_sent_per_rebuild"] for x in rounds if x["rows_sent_per_rebuild"]], 50)
    res["rows_per_rebuild"] = rpr
    res["rows_sent_per_rebuild"] = sent
    sim.rows_per_rebuild = rpr
    sim.paced_rows = sim.args.paced_rows if sim.args.paced_rows >= 0 else \
        int(3 * sent / R) + 1

    scale = R / float(sim.args.prod_interval)
    sim.row("1 steady", "rebuilds in window", "%d in %.0f s (%d nodes, interval %d s +-20 %%)" % (
        n_reb, res["window_s"], len(fl), R), "")
    sim.row("1 steady", "rows read per rebuild", _fmt_rate(rpr),
            "Rows_read of one node's load (median of the in-step rounds); rows sent %s; "
            "one load alone takes %.2f s" % (_fmt_rate(sent), res["load_seconds_spread"] or 0))
    sim.row("1 steady", "spread: rows/s mean / peak", "%s / %s" % (
        _fmt_rate(st["mean_per_s"]), _fmt_rate(st["peak_per_s"])),
        "peak = busiest 1-s span; at %d s interval the mean is %s" % (
            sim.args.prod_interval, _fmt_rate(st["mean_per_s"] * scale)))
    sim.row("1 steady", "spread: DB CPU mean / peak", "%.1f %% / %.0f %%" % (
        st["cpu_mean_pct"], st["cpu_peak_pct"]), "% of one core")
    sim.row("1 steady", "in step: rows/s peak (1 s)", "%s" % _fmt_rate(max(peaks)),
            "max of %d rounds (median %s)" % (len(rounds), _fmt_rate(_pct(peaks, 50))))
    sim.row("1 steady", "in step: slowest load / rows/s while loading", "%.2f s / %s" % (
        _pct([x["slowest_load_s"] for x in rounds], 50),
        _fmt_rate(_pct([x["burst_per_s"] for x in rounds if x["burst_per_s"]], 50))),
        "vantor_rebuild_duration_seconds; rows of the round / slowest load")
    sim.row("1 steady", "in step: DB CPU peak", "%.0f %%" % max(
        x["window"]["cpu_peak_pct"] for x in rounds), "")
    sim.row("1 steady", "peak ratio in step / spread", "%.1fx" % (
        max(peaks) / st["peak_per_s"] if st["peak_per_s"] else float("nan")), "")

    if sim.paced_rows > 0:
        # The same burst with every load bounded (DB.LoadRowsPerSecond, applied at SIGHUP).
        fl.reload_all(loadRowsPerSecond=sim.paced_rows)
        p = _in_step_round(sim, "in_step_paced", timeout=30 + 3 * sent / sim.paced_rows)
        fl.reload_all(loadRowsPerSecond=0)
        res["in_step_paced"] = p
        sim.row("1 steady", "in step, LoadRowsPerSecond %d: rows/s peak" % sim.paced_rows,
                "%s read / %s sent" % (_fmt_rate(p["window"]["peak_per_s"]),
                                       _fmt_rate(p["rows_sent"]["peak_per_s"])),
                "bound x N = %s rows sent/s; slowest load %.1f s; DB CPU peak %.0f %%" % (
                    _fmt_rate(sim.paced_rows * len(fl)), p["slowest_load_s"],
                    p["window"]["cpu_peak_pct"]))
    return res


def _in_step_round(sim, name, timeout=300):
    """POST /rebuild to every node at once; the database's figures until all
    have rebuilt."""
    fl = sim.fleet
    before = fl.rebuilds()
    t0 = time.monotonic()
    codes = fl.post_rebuild_all()
    done = fl.wait_rebuilt(before, timeout=timeout)
    time.sleep(1.5)
    t1 = time.monotonic()
    # Periodic rebuilds that fell into the round are counted with the asked ones.
    n_round = sum(a - b for a, b in zip(fl.rebuilds(), before))
    loads = [metric(m, "vantor_rebuild_duration_seconds") for m in fl.metrics_all()]
    w = sim.sampler.window(t0 - 0.5, t1)
    ws = sim.sampler.window(t0 - 0.5, t1, "Rows_sent")
    _dump_series(sim, name, sim.sampler, t0 - 2, t1)
    slowest = max(x for x in loads if x is not None)
    sim.log("%s: %d/%d nodes rebuilt, slowest load %.2f s, peak %s rows/s" % (
        name, len(done), len(fl), slowest, _fmt_rate(w["peak_per_s"])))
    time.sleep(2)
    return {"http": sorted(set(codes.values())), "nodes_rebuilt": len(done),
            "rebuilds": n_round, "slowest_load_s": slowest, "window": w, "rows_sent": ws,
            "burst_per_s": w["total"] / slowest if slowest else None,
            "rows_per_rebuild": w["total"] / n_round if n_round else None,
            "rows_sent_per_rebuild": ws["total"] / n_round if n_round else None}


# ------------------------------------------------------------------ events


def events(sim):
    """One row changed and one event published at a time; every node polled
    until it answers the new value."""
    fl, n = sim.fleet, sim.args.events
    sites = sim.take_sites(n + 1)
    lat_all, per_node, lost, publish_ms = [], [], [], []
    before_reb = fl.rebuilds()
    m0 = fl.metrics_all()
    path = os.path.join(sim.root, "events.tsv")
    f = open(path, "w")
    f.write("k\tdomain\tvalue\tpublish_ms\tall_nodes_ms\t" +
            "\t".join("n%02d_ms" % i for i in fl.all()) + "\n")
    # The first through the project's own tool (its process start included).
    site, ip = sites[0], sim.next_ip()
    sim.change(site, ip)
    t0 = time.monotonic()
    r = subprocess.run([sim.event_bin, "-conf", fl.nodes[0].conf, "record-set", "A", "mail",
                        site["domain"]], capture_output=True, text=True, timeout=30)
    seen = fl.prober.wait_all(fl.all(), "mail." + site["domain"], lambda rc, a: a == {ip}, t0,
                              t0 + 10)
    tool = {"status": r.returncode, "all_nodes_ms": max(seen.values()) * 1e3
            if len(seen) == len(fl) else None, "out": r.stdout.strip()}
    sim.log("vantor-event: %s" % tool)

    pub = sim.publisher()
    tw0 = time.monotonic()
    for k, site in enumerate(sites[1:]):
        ip = sim.next_ip()
        sim.change(site, ip)
        body = record_set_event("A", "mail", site["domain"])
        t0 = time.monotonic()
        if not pub.publish(body):
            raise RuntimeError("publish failed")
        tp = time.monotonic() - t0
        seen = fl.prober.wait_all(fl.all(), "mail." + site["domain"],
                                  lambda rc, a, ip=ip: a == {ip}, t0, t0 + sim.args.event_timeout)
        publish_ms.append(tp * 1e3)
        per_node.extend(v * 1e3 for v in seen.values())
        if len(seen) == len(fl):
            lat_all.append(max(seen.values()) * 1e3)
        else:
            lost.append({"k": k, "domain": site["domain"], "missing": sorted(set(fl.all()) -
                                                                          set(seen))})
        f.write("%d\t%s\t%s\t%.2f\t%s\t%s\n" % (
            k, site["domain"], ip, tp * 1e3,
            "%.2f" % (max(seen.values()) * 1e3) if len(seen) == len(fl) else "lost",
            "\t".join("%.2f" % (seen[i] * 1e3) if i in seen else "-" for i in fl.all())))
    tw1 = time.monotonic()
    f.close()
    pub.close()
    after_reb = fl.rebuilds()
    m1 = fl.metrics_all()
    applied = sum((metric(b, "vantor_events_total", result="applied") or 0) -
                  (metric(a, "vantor_events_total", result="applied") or 0)
                  for a, b in zip(m0, m1))
    failed = sum((metric(b, "vantor_events_total", result="failed") or 0) -
                 (metric(a, "vantor_events_total", result="failed") or 0) for a, b in zip(m0, m1))
    w = sim.sampler.window(tw0, tw1)
    n_reb = sum(a - b for a, b in zip(after_reb, before_reb))
    event_rows = None
    if w and (n_reb == 0 or sim.rows_per_rebuild is not None):
        event_rows = max(0.0, w["total"] - n_reb * (sim.rows_per_rebuild or 0)) / (n * len(fl))
    res = {"events": n, "nodes": len(fl), "all_nodes_ms": {
        "p50": _pct(lat_all, 50), "p99": _pct(lat_all, 99), "max": max(lat_all) if lat_all else None},
        "per_node_ms": {"p50": _pct(per_node, 50), "p99": _pct(per_node, 99)},
        "publish_confirm_ms_p50": _pct(publish_ms, 50), "lost": lost, "applied": applied,
        "failed": failed, "rebuilds_during": n_reb, "db_window": w,
        "rows_per_event_per_node": event_rows, "seconds": tw1 - tw0, "tool": tool}
    a = res["all_nodes_ms"]
    sim.row("2 events", "publish -> all %d nodes answer (ms)" % len(fl),
            "p50 %.1f / p99 %.1f / max %.1f" % (a["p50"], a["p99"], a["max"]) if lat_all else "-",
            "%d events, %d not seen by every node within %d s" % (n, len(lost),
                                                                  sim.args.event_timeout))
    sim.row("2 events", "per node (ms)", "p50 %.1f / p99 %.1f" % (
        res["per_node_ms"]["p50"], res["per_node_ms"]["p99"]) if per_node else "-",
        "polling step ~2-3 ms; publish confirm p50 %.1f ms" % (res["publish_confirm_ms_p50"] or 0))
    sim.row("2 events", "events applied / failed (all nodes)", "%d / %d" % (applied, failed),
            "expected %d applied" % (n * len(fl)))
    sim.row("2 events", "DB rows read per event per node",
            _fmt_rate(event_rows), "window rows minus %d rebuilds' rows" % n_reb)
    sim.row("2 events", "vantor-event tool, one event", "%s ms" % (
        "-" if tool["all_nodes_ms"] is None else "%.0f" % tool["all_nodes_ms"]),
        "exit %d, its process start included" % tool["status"])
    return res


# ------------------------------------------------------------------ restart storm


def _storm_once(sim, from_snapshot):
    fl, R = sim.fleet, sim.args.interval
    closing_before = [len(nd.log_lines("closing snapshot written")) for nd in fl.nodes]
    ts = time.monotonic()
    status = fl.stop_all(timeout=20)
    stop_s = time.monotonic() - ts
    closing = sum(len(nd.log_lines("closing snapshot written")) > b
                  for nd, b in zip(fl.nodes, closing_before))
    for nd in fl.nodes:
        nd.set_key("startFromSnapshot", "true" if from_snapshot else "false")
    site, ip = sim.take_sites(1)[0], sim.next_ip()
    sim.change(site, ip)
    sim.publish_one(record_set_event("A", "mail", site["domain"]))
    probe = "www." + sim.probe_domain
    time.sleep(1)
    t0, w0 = time.monotonic(), time.time()
    fl.start()
    answered, consistent = {}, {}
    deadline = t0 + 600
    ended = {}
    while (len(answered) < len(fl) or len(consistent) < len(fl)) and time.monotonic() < deadline:
        for i in fl.all():
            if i not in ended and not fl.nodes[i].alive():
                ended[i] = fl.nodes[i].proc.returncode
                sim.log("restart: node %d ended with status %s, see %s" % (
                    i, ended[i], fl.nodes[i].log_path))
        need_a = [i for i in fl.all() if i not in answered and i not in ended]
        need_c = [i for i in fl.all() if i not in consistent and i not in ended]
        if not need_a and not need_c:
            break
        if need_a:
            for i, (rc, a) in fl.prober.ask(need_a, probe).items():
                if rc == 0 and a:
                    answered[i] = time.monotonic() - t0
        if need_c:
            for i, (rc, a) in fl.prober.ask(need_c, "mail." + site["domain"]).items():
                if a == {ip}:
                    consistent[i] = time.monotonic() - t0
        time.sleep(0.005)
    # Every node has loaded from the database once since the start.
    loaded = {}
    ldeadline = t0 + 1.5 * R + 60
    while len(loaded) + len(ended) < len(fl) and time.monotonic() < ldeadline:
        for i, m in enumerate(fl.metrics_all()):
            ts_ok = metric(m, "vantor_last_rebuild_success_timestamp_seconds")
            if i not in loaded and ts_ok is not None and ts_ok >= w0:
                loaded[i] = time.monotonic() - t0
        time.sleep(0.2)
    t_end = max(t0 + R + 2, time.monotonic())
    while time.monotonic() < t_end:
        time.sleep(0.2)
    w = sim.sampler.window(t0, t_end)
    wfirst = sim.sampler.window(t0, t0 + max(consistent.values(), default=0) + 1)
    _dump_series(sim, "restart_%s" % ("snapshot" if from_snapshot else "database"), sim.sampler,
                 t0 - 1, t_end)
    started = sum(len(nd.log_lines("started from snapshot")) > 0 for nd in fl.nodes)
    return {"from_snapshot": from_snapshot, "stop_status": status, "stop_s": stop_s,
            "closing_snapshots": closing, "all_answer_s": max(answered.values())
            if len(answered) == len(fl) else None,
            "all_consistent_s": max(consistent.values()) if len(consistent) == len(fl) else None,
            "answered": len(answered), "consistent": len(consistent),
            "all_loaded_from_db_s": max(loaded.values()) if len(loaded) == len(fl) else None,
            "window_s": t_end - t0, "db": w, "db_until_consistent": wfirst, "ended": ended,
            "nodes_logged_started_from_snapshot": started}


def restart(sim):
    res = {}
    for from_snapshot in (False, True):
        key = "snapshot" if from_snapshot else "database"
        r = _storm_once(sim, from_snapshot)
        res[key] = r
        sim.log("restart (%s): %s" % (key, {k: v for k, v in r.items() if k not in ("db",)}))
        label = "StartFromSnapshot %s" % ("on" if from_snapshot else "off")
        w = r["db"]
        sim.row("3 restart", label + ": DB rows/s peak", _fmt_rate(w["peak_per_s"]),
                "rows in the first %.0f s: %s; DB CPU peak %.0f %%" % (
                    r["window_s"], _fmt_rate(w["total"]), w["cpu_peak_pct"]))
        sim.row("3 restart", label + ": all nodes answer / consistent",
                "%s s / %s s" % tuple("-" if x is None else "%.2f" % x
                                      for x in (r["all_answer_s"], r["all_consistent_s"])),
                "stop: %s in %.1f s, %d closing snapshots; %d/%d consistent; all loaded from "
                "DB after %s s" % (
                    "all exit 0" if set(r["stop_status"].values()) == {0} else r["stop_status"],
                    r["stop_s"], r["closing_snapshots"], r["consistent"], len(sim.fleet),
                    "-" if r["all_loaded_from_db_s"] is None else
                    "%.1f" % r["all_loaded_from_db_s"]) +
                ("; nodes that ended at start: %s" % r["ended"] if r["ended"] else ""))
    return res


# ------------------------------------------------------------------ failover


def _host_up(ms, port):
    """Per node: vantor_db_host_up of the host on `port` (None: no sample)."""
    out = []
    for m in ms:
        v = [x for h, x in metric_series(m, "vantor_db_host_up").items()
             if h.endswith(":%d" % port)]
        out.append(v[0] if v else None)
    return out


def _fmt_s(x):
    return "-" if x is None else "%.2f" % x


def _failover_rebuild(sim):
    """POST /rebuild to all; which server the rebuild read."""
    fl = sim.fleet
    db1, db2 = sim.dbs
    before_ok, before_fail = fl.rebuilds(), fl.rebuilds("failure")
    t0 = time.monotonic()
    fl.post_rebuild_all()
    done = fl.wait_rebuilt(before_ok, timeout=sim.args.failover_timeout)
    time.sleep(1.5)
    t1 = time.monotonic()
    ms = fl.metrics_all()
    return {"nodes_rebuilt": len(done),
            "all_rebuilt_s": max(done.values()) if len(done) == len(fl) else None,
            "failures": sum(a - b for a, b in zip(fl.rebuilds("failure"), before_fail)),
            "db1_up": _host_up(ms, db1.port), "db2_up": _host_up(ms, db2.port),
            "db1_rows_sent": (sim.sampler.window(t0, t1, "Rows_sent") or {}).get("total"),
            "db2_rows_sent": (sim.sampler2.window(t0, t1, "Rows_sent") or {}).get("total")}


def _span(xs):
    return "-" if not xs else "%d-%d per node" % (min(xs), max(xs))


def _count(xs, v):
    return sum(1 for x in xs if x == v)


def failover(sim):
    """Two servers with the same data, DB.Host naming both; the first is
    killed while every node rebuilds (each load paced by DB.LoadRowsPerSecond
    so that the kill lands inside it), then started again."""
    fl = sim.fleet
    db1, db2 = sim.dbs
    res = {}
    rows = sim.rows_sent_per_load()
    pace = sim.paced_rows if sim.paced_rows else int(rows / 8) + 1  # a load of ~8 s
    fl.reload_all(loadRowsPerSecond=pace)
    ms = fl.metrics_all()
    res["db1_up_before"] = _host_up(ms, db1.port)
    res["db2_up_before"] = _host_up(ms, db2.port)
    before_ok = fl.rebuilds()
    before_fail = fl.rebuilds("failure")
    t0 = time.monotonic()
    codes = fl.post_rebuild_all()
    time.sleep(sim.args.kill_after)
    progress = [metric(m, "vantor_load_rows") for m in fl.metrics_all()]
    w_pre = sim.sampler.window(t0, time.monotonic(), "Rows_sent")
    tk = time.monotonic()
    db1.kill()
    sim.log("failover: %s killed %.2f s after POST /rebuild; rows per node read so far %s" % (
        db1.name, tk - t0, progress))
    done = fl.wait_rebuilt(before_ok, timeout=sim.args.failover_timeout)
    t_all = max(done.values()) if len(done) == len(fl) else None
    ms = fl.metrics_all()
    res.update({"http": sorted(set(codes.values())), "pace": pace, "rows_per_load": rows,
                "killed_after_s": tk - t0, "load_rows_at_kill": progress,
                "rows_sent_db1_before_kill": w_pre and w_pre["total"],
                "all_rebuilt_after_kill_s": t_all, "nodes_rebuilt": len(done),
                "rebuild_failures": sum(a - b for a, b in zip(fl.rebuilds("failure"),
                                                              before_fail)),
                "db1_up_after": _host_up(ms, db1.port), "db2_up_after": _host_up(ms, db2.port),
                "rebuild_s": [metric(m, "vantor_rebuild_duration_seconds") for m in ms],
                "db2_during": sim.sampler2.window(tk, time.monotonic(), "Rows_sent")})
    fl.reload_all(loadRowsPerSecond=0)
    # A rebuild while the first server is still down: it tries it first again.
    res["second"] = _failover_rebuild(sim)
    # Events are read from the second server now.
    site, ip = sim.take_sites(1)[0], sim.next_ip()
    sim.change(site, ip)
    te = time.monotonic()
    sim.publish_one(record_set_event("A", "mail", site["domain"]))
    seen = fl.prober.wait_all(fl.all(), "mail." + site["domain"], lambda rc, a: a == {ip}, te,
                              te + 30)
    res["event_after_kill_ms"] = max(seen.values()) * 1e3 if len(seen) == len(fl) else None
    res["event_after_kill_nodes"] = len(seen)
    # The first server back, given the change it missed: the next rebuild reads it again.
    db1.start()
    sim.sampler.wait_sample()
    sim.change(site, ip, only=db1)
    res["back"] = _failover_rebuild(sim)
    res["host_in_use_lines"] = [len(nd.log_lines("database host in use")) for nd in fl.nodes]

    n = len(fl)
    sim.row("4 failover", "db1 killed during a rebuild",
            "%.1f s into it" % (tk - t0),
            "LoadRowsPerSecond %d (a load of %s rows takes ~%.0f s); vantor_load_rows at the "
            "kill: %s" % (pace, _fmt_rate(rows), rows / pace, _span([x for x in progress
                                                                     if x is not None])))
    sim.row("4 failover", "all nodes rebuilt after the kill",
            "-" if t_all is None else "%.1f s" % t_all,
            "%d/%d nodes; %d failed rebuilds; rebuild took %s s; vantor_db_host_up db1=1 on %d, "
            "=0 on %d; db2=1 on %d" % (
                len(done), n, res["rebuild_failures"], _fmt_s(_pct(res["rebuild_s"], 50)),
                _count(res["db1_up_after"], 1), _count(res["db1_up_after"], 0),
                _count(res["db2_up_after"], 1)))
    sec = res["second"]
    sim.row("4 failover", "next rebuild, db1 still down", "%d/%d nodes in %s s" % (
        sec["nodes_rebuilt"], n, _fmt_s(sec["all_rebuilt_s"])),
        "vantor_db_host_up db1=0 on %d, db2=1 on %d; rows sent by db2 %s; %d failed" % (
            _count(sec["db1_up"], 0), _count(sec["db2_up"], 1), _fmt_rate(sec["db2_rows_sent"]),
            sec["failures"]))
    sim.row("4 failover", "event after the kill -> all nodes",
            "-" if res["event_after_kill_ms"] is None else "%.0f ms" % res["event_after_kill_ms"],
            "%d/%d nodes; the row changed on db2" % (len(seen), n))
    sim.row("4 failover", "db1 back: next rebuild reads it", "%d/%d nodes, db1 up on %d" % (
        res["back"]["nodes_rebuilt"], n, _count(res["back"]["db1_up"], 1)),
        "rows sent by db1 %s, by db2 %s" % (_fmt_rate(res["back"]["db1_rows_sent"]),
                                            _fmt_rate(res["back"]["db2_rows_sent"])))
    return res
