#!/usr/bin/python3
"""summary.md for a run_xdp.sh results folder: medians over the rounds of results.tsv, the
loss-free rates of lossfree.tsv, and the byte-identity and noise results when present.

    /usr/bin/python3 bench/xdp/summarize_xdp.py $BENCH_WORK/results/xdp-<stamp> > summary.md
"""
import csv
import os
import statistics
import sys


def num(v):
    try:
        return float(str(v).rstrip("%"))
    except ValueError:
        return float("nan")


def med(rows, key):
    vals = [num(r[key]) for r in rows if r.get(key) not in (None, "")]
    return statistics.median(vals) if vals else float("nan")


def main(folder):
    out = []
    order = {"node-k": 0, "node-x": 1, "knot": 2}
    label = {"node-k": "node, kernel path", "node-x": "node, XDP path", "knot": "Knot 3.2, kernel path"}
    res = os.path.join(folder, "results.tsv")
    rows = list(csv.DictReader(open(res), delimiter="\t")) if os.path.exists(res) else []

    fixed = [r for r in rows if r["phase"] == "fixed"]
    if fixed:
        out.append("## Fixed offered rates, one core each (server CPU 1, generator CPU 0), medians of %d rounds\n"
                   % max(int(r["round"]) for r in fixed))
        out.append("CPU share = busy share of the server's core from /proc/stat (the server's threads, its NAPI\n"
                   "thread with the receive path and the XDP program, softirq); the process's own utime+stime\n"
                   "and the NAPI thread's are shown beside it. 100 % = one core.\n")
        out.append("| server | offered qps | answered qps | loss % | CPU share (core) | process | NAPI thread | core µs per answer |")
        out.append("|---|---:|---:|---:|---:|---:|---:|---:|")
        keys = sorted({(r["server"], int(r["rate"])) for r in fixed}, key=lambda k: (k[1], order.get(k[0], 9)))
        for s, rate in keys:
            g = [r for r in fixed if r["server"] == s and int(r["rate"]) == rate]
            ans, core = med(g, "answered_qps"), med(g, "core_busy")
            out.append("| %s | %d | %.0f | %.3f | %.0f %% | %.0f %% | %.0f %% | %.2f |" % (
                label.get(s, s), rate, ans, med(g, "loss_pct"), core, med(g, "server_cpu"), med(g, "napi_cpu"),
                core / 100.0 / ans * 1e6 if ans else float("nan")))
        out.append("")

    lf = os.path.join(folder, "lossfree.tsv")
    if os.path.exists(lf):
        lrows = list(csv.DictReader(open(lf), delimiter="\t"))
        if lrows:
            out.append("## Loss-free rate, one core each\n")
            out.append("Highest offered rate with loss under 0.1 %: one run per step (steps of 50k from 100k until a\n"
                       "step loses, then bisection to 10k), then 3 confirmation runs at the rate found (median loss\n"
                       "under 0.1 %, else 10k lower). \"generator limited\": blast could not offer the next step.\n")
            out.append("| server | loss-free qps | confirmation median loss % | generator limited | steps (rate:loss %) |")
            out.append("|---|---:|---:|---|---|")
            for r in sorted(lrows, key=lambda r: order.get(r["server"], 9)):
                out.append("| %s | %s | %s | %s | %s |" % (label.get(r["server"], r["server"]), r["lossfree_qps"],
                                                          r["confirm_loss_pct"], r["generator_limited"], r["steps"]))
            out.append("")

    cfgs = ["one-core", "shared-2", "own-gen-1", "own-gen-2"]
    lfs = []
    for c in cfgs:
        p = os.path.join(folder, "lossfree.tsv" if c == "one-core" else "lossfree_%s.tsv" % c)
        if os.path.exists(p) and c != "one-core":
            lfs.append(c)
    if lfs:
        out.append("## Loss-free rate, one worker against two\n")
        out.append("As above (start and step doubled for two workers). CPU per answer: the median of the\n"
                   "confirmation runs at the rate found (core figure; process + NAPI threads for shared-2).\n")
        out.append("| config | server | loss-free qps | confirmation median loss % | generator limited | µs CPU per answer |")
        out.append("|---|---|---:|---:|---|---:|")
        for c in ["one-core"] + lfs:
            p = os.path.join(folder, "lossfree.tsv" if c == "one-core" else "lossfree_%s.tsv" % c)
            for r in sorted(csv.DictReader(open(p), delimiter="\t"), key=lambda r: order.get(r["server"], 9)):
                phase_c = "one-core" if c == "one-core" else c
                g = [x for x in rows if x["phase"] == "lossfree-confirm" and x["config"] == phase_c
                     and x["server"] == r["server"] and x["rate"] == r["lossfree_qps"]]
                ans = med(g, "answered_qps")
                cpu = med(g, "server_cpu") + med(g, "napi_cpu") if c == "shared-2" else med(g, "core_busy")
                found = r["lossfree_qps"]
                if num(r["confirm_loss_pct"]) >= 0.1:
                    found = "none found (last tried %s)" % found
                out.append("| %s | %s | %s | %s | %s | %.2f |" % (c, label.get(r["server"], r["server"]), found,
                                                                 r["confirm_loss_pct"], r["generator_limited"],
                                                                 cpu / 100.0 / ans * 1e6 if ans else float("nan")))
        out.append("")

    work = [r for r in rows if r["phase"] == "workers"]
    if work:
        out.append("## One worker against two, saturation (open-loop flood), medians\n")
        out.append("one-core: 1 queue, server CPU 1, generator CPU 0. shared-2: 2 queues, server on CPUs 0,1, one\n"
                   "generator on CPUs 0,1 under nice -n 19 (the core figure then holds the generator too, so CPU per\n"
                   "answer there uses process + NAPI threads). own-gen-1/-2: server on CPU 1 / CPUs 1,2 (1 / 2 queues),\n"
                   "two generators of their own on CPUs 0 and 3. Past capacity the NAPI threads (real-time priority)\n"
                   "take the core from the workers, so answers fall with the overload (own-gen-1: two generators\n"
                   "against one core); the loss-free rates above are the capacity figures.\n")
        out.append("| config | server | answered qps | loss % | core busy | process | NAPI threads | µs CPU per answer |")
        out.append("|---|---|---:|---:|---:|---:|---:|---:|")
        keys = sorted({(r["config"], r["server"]) for r in work},
                      key=lambda k: (cfgs.index(k[0]) if k[0] in cfgs else 9, order.get(k[1], 9)))
        for c, s in keys:
            g = [r for r in work if r["config"] == c and r["server"] == s]
            ans = med(g, "answered_qps")
            cpu = med(g, "server_cpu") + med(g, "napi_cpu") if c == "shared-2" else med(g, "core_busy")
            out.append("| %s | %s | %.0f | %.2f | %.0f %% | %.0f %% | %.0f %% | %.2f |" % (
                c, label.get(s, s), ans, med(g, "loss_pct"), med(g, "core_busy"), med(g, "server_cpu"),
                med(g, "napi_cpu"), cpu / 100.0 / ans * 1e6 if ans else float("nan")))
        out.append("")

    for name, title in (("identity.txt", "Byte-identical answers"), ("noise_result.txt", "Noise")):
        p = os.path.join(folder, name)
        if os.path.exists(p):
            lines = open(p).read().splitlines()
            out.append("## %s (%s)\n" % (title, name))
            out.append("```")
            out.extend(l for l in lines if l.startswith(("RESULT", "SUMMARY", "  ")) or "total" in l)
            out.append("```\n")
    print("\n".join(out))


if __name__ == "__main__":
    main(sys.argv[1])
