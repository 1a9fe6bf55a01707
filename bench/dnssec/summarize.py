#!/usr/bin/python3
"""Summarise a run_dnssec.sh results folder: the node against Knot with DO, the node with DNSSEC
on against off (and Knot) without DO, start-up and memory, the node's signature counters, then
every (server, size, file) group as the shared harness prints it. Figures are medians over the
rounds; "answers per CPU-s" is QPS divided by the server's CPU share (100 % = one core)."""
import csv
import os
import statistics
import sys


def med(xs):
    xs = [float(x) for x in xs if x not in ("NA", "", None)]
    return statistics.median(xs) if xs else float("nan")


def fmt(x, f="%.0f"):
    return f % x if x == x else "NA"


def ratio(a, b):
    return "%.2f" % (a / b) if a == a and b == b and b else "NA"


class Groups:
    def __init__(self, rows):
        self.g = {}
        for r in rows:
            self.g.setdefault((r["server"], r["sites"], r["file"]), []).append(r)

    def get(self, s, n, f):
        return self.g.get((s, n, f), [])

    def qps(self, s, n, f):
        return med(r["qps"] for r in self.get(s, n, f))

    def cpu(self, s, n, f):
        return med(r["server_cpu_pct"] for r in self.get(s, n, f))

    def eff(self, s, n, f):
        return med(float(r["qps"]) * 100 / float(r["server_cpu_pct"]) for r in self.get(s, n, f)
                   if r["qps"] != "NA" and r["server_cpu_pct"] not in ("NA", "0"))

    def pct(self, s, n, f, col):
        return med(r.get(col) or "NA" for r in self.get(s, n, f))


def files_of(gr, sites, suffix):
    seen = []
    for (s, n, f) in gr.g:
        if n == sites and "@" not in f and f.endswith(suffix) and (suffix or "+do" not in f):
            base = f[: len(f) - len(suffix)] if suffix else f
            if base not in seen:
                seen.append(base)
    return seen


def comparison(gr, sizes, rate, title, servers, suffix, pairs):
    """One row per (size, file): each server's QPS, answers per CPU-second at saturation and CPU
    share at the fixed rate, then the ratios a/b of those two figures for each pair."""
    print("## %s: answers per server CPU-second at saturation, CPU share at %s\n" % (title, rate))
    head = "| sites | file |"
    for s in servers:
        head += " %s QPS | %s ans/CPU-s | %s CPU%% @%s |" % (s, s, s, rate)
    for a, b in pairs:
        head += " %s/%s ans/CPU-s | %s/%s CPU @%s |" % (a, b, a, b, rate)
    print(head)
    print("|" + "---|" * (head.count("|") - 1))
    for n in sizes:
        for f in files_of(gr, n, suffix):
            sat, fixed = f + suffix, "%s%s@%s" % (f, suffix, rate)
            line = "| %s | %s |" % (n, f)
            for s in servers:
                line += " %s | %s | %s |" % (fmt(gr.qps(s, n, sat)), fmt(gr.eff(s, n, sat)), fmt(gr.cpu(s, n, fixed)))
            for a, b in pairs:
                line += " %s | %s |" % (ratio(gr.eff(a, n, sat), gr.eff(b, n, sat)),
                                        ratio(gr.cpu(a, n, fixed), gr.cpu(b, n, fixed)))
            print(line)
    print()


def main():
    d = sys.argv[1]
    rows = list(csv.DictReader(open(os.path.join(d, "results.tsv")), delimiter="\t"))
    gr = Groups(rows)
    sizes = []
    for r in rows:
        if r["sites"] not in sizes:
            sizes.append(r["sites"])
    servers = {s for (s, _, _) in gr.g}
    # the first fixed rate and the light-load rate, as run_dnssec.sh passes them on
    rate = os.environ.get("RATES", "50000").split()[0] + "qps"
    latq = os.environ.get("LAT_QPS", "10000") + "qps"

    print("# DNSSEC summary of %s\n" % d)
    env = os.path.join(d, "env.txt")
    if os.path.exists(env):
        print("```\n" + open(env).read().strip() + "\n```\n")

    if any(f.endswith("+do") for (_, _, f) in gr.g):
        comparison(gr, sizes, rate, "With DO", [s for s in ("node", "node-small", "knot") if s in servers],
                   "+do", [p for p in [("node", "knot")] if set(p) <= servers])
    if any("+do" not in f for (_, _, f) in gr.g):
        comparison(gr, sizes, rate, "Without DO", [s for s in ("node", "node-off", "node-base", "knot") if s in servers],
                   "", [p for p in [("node", "node-off"), ("node-off", "node-base"), ("node", "knot")] if set(p) <= servers])

    lat = [(s, n, f) for (s, n, f) in gr.g if f in ("mix@" + latq, "mix+do@" + latq)]
    if lat:
        print("## Light load (mix at %s): p50 / p99 ms\n" % latq)
        print("| sites | server | query | p50 ms | p99 ms | server CPU % |")
        print("|---|---|---|---|---|---|")
        for (s, n, f) in sorted(lat, key=lambda k: (int(k[1]), k[2], k[0])):
            print("| %s | %s | %s | %s | %s | %s |" % (n, s, f, fmt(gr.pct(s, n, f, "p50_ms"), "%.3f"),
                                                      fmt(gr.pct(s, n, f, "p99_ms"), "%.3f"), fmt(gr.cpu(s, n, f))))
        print()

    st = os.path.join(d, "startup.tsv")
    if os.path.exists(st):
        print("## Start-up and memory\n")
        print("(`@loaded`: load until the probes answer, signed where the server signs, Knot: every zone"
              " loaded; CPU s: the server's CPU time until then. `@after`: after every run.)\n")
        print("| server | sites | load s | CPU s | RSS MB | PSS MB | procs | threads |")
        print("|---|---|---|---|---|---|---|---|")
        for r in csv.DictReader(open(st), delimiter="\t"):
            try:
                rss = "%.1f" % (int(r["rss_kb"]) / 1024)
                pss = "%.1f" % (int(r["pss_kb"]) / 1024)
            except ValueError:
                rss = pss = "NA"
            print("| %s | %s | %s | %s | %s | %s | %s | %s |" % (r["server"], r["sites"], r["load_s"], r["cpu_s"],
                                                                rss, pss, r["procs"], r["threads"]))
        print()

    ct = os.path.join(d, "dnssec_counters.tsv")
    if os.path.exists(ct):
        crow = list(csv.DictReader(open(ct), delimiter="\t"))
        if crow:
            print("## The node's signature cache (vantor_dnssec_signatures_total)\n")
            print("| server | sites | stage | hit | miss | hit share of the stage |")
            print("|---|---|---|---|---|---|")
            prev = {}
            for r in crow:
                k = (r["server"], r["sites"])
                try:
                    h, m = float(r["hit"]), float(r["miss"])
                    ph, pm = prev.get(k, (0.0, 0.0))
                    dh, dm = h - ph, m - pm
                    share = "%.4f" % (dh / (dh + dm)) if dh + dm else "NA"
                    prev[k] = (h, m)
                except ValueError:
                    share = "NA"
                stage = "warm-up (full DO passes)" if r["stage"] == "warm" else "recorded runs"
                print("| %s | %s | %s | %s | %s | %s |" % (r["server"], r["sites"], stage, r["hit"], r["miss"], share))
            print("\nThe node's DNSSEC metric lines after the runs (histogram buckets left out):\n```")
            for r in crow:
                if r["stage"] != "after":
                    continue
                p = os.path.join(d, "raw", "metrics_%s_s%s_after.txt" % (r["server"], r["sites"]))
                if os.path.exists(p):
                    for line in open(p):
                        if not line.startswith("#") and "_bucket" not in line:
                            print("%s s%s: %s" % (r["server"], r["sites"], line.rstrip()))
            print("```\n")

    ac = os.path.join(d, "answers_check.txt")
    if os.path.exists(ac):
        print("## Answers (first 40 queries of each file; with DO: the data records, signatures left out)\n```\n"
              + open(ac).read().strip() + "\n```\n")

    print("## Every group\n")
    print("| server | sites | query file | runs | QPS median | QPS min-max | avg latency ms | server CPU % | answers per server CPU-s | lost (max) | p50 / p99 ms | rcodes (run 1) |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for (s, n, f), g in gr.g.items():
        q = [float(r["qps"]) for r in g if r["qps"] != "NA"]
        lost = max((int(r["lost"]) for r in g if r["lost"] not in ("NA", "")), default=-1)
        p50, p99 = gr.pct(s, n, f, "p50_ms"), gr.pct(s, n, f, "p99_ms")
        pp = "%.3f / %.3f" % (p50, p99) if p50 == p50 else ""
        rng = "%.0f-%.0f" % (min(q), max(q)) if q else "NA"
        print("| %s | %s | %s | %d | %s | %s | %s | %s | %s | %d | %s | %s |" % (
            s, n, f, len(g), fmt(gr.qps(s, n, f)), rng, fmt(med(r["avg_latency_s"] for r in g) * 1000, "%.3f"),
            fmt(gr.cpu(s, n, f)), fmt(gr.eff(s, n, f)), lost, pp, g[0]["rcodes"]))


if __name__ == "__main__":
    main()
