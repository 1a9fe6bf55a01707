/*
 * Holds the status page as one string literal and hands it out unchanged. In the browser,
 * refresh() fetches status.json and passes it to render(), which fills the elements marked
 * data-field, rebuilds the two tables and redraws the chart. The next fetch is scheduled after the
 * current one has succeeded or failed. A failure leaves the old figures in place and says so in
 * the header. The data-field paths and the names used by the script must match the keys that
 * StatusJSON writes; a value not found shows as a dash, without an error.
 */
#include "app/monitor/status.h"

namespace vantor::monitor {

namespace {

// Everything the page needs is here: no font, image or script comes from
// elsewhere, so it works on a host with no way out. Every figure is put into
// the page as text (textContent), never as markup, so a record key holding
// "<" shows as written. The script fetches status.json every kRefreshMs,
// one request at a time, and draws the chart itself as SVG; once drawn the
// chart carries data-drawn (the number of points) and the root element
// data-updated (the document's now_unix_ms).
constexpr char kPage[] = R"page(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Vantor node status</title>
<style>
:root { --bg: #f6f7f9; --card: #fff; --ink: #1f2933; --muted: #616e7c; --line: #e4e7eb;
        --ok: #2f8132; --bad: #b3261e; --warn: #a15c00; }
* { box-sizing: border-box; }
[hidden] { display: none !important; }
body { margin: 0; background: var(--bg); color: var(--ink);
       font: 14px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, "DejaVu Sans", sans-serif; }
header { display: flex; flex-wrap: wrap; align-items: baseline; gap: 6px 18px;
         padding: 14px 24px; background: var(--card); border-bottom: 1px solid var(--line); }
h1 { font-size: 18px; margin: 0; font-weight: 600; }
h2 { font-size: 13px; margin: 0 0 10px; font-weight: 600; color: var(--muted);
     text-transform: uppercase; letter-spacing: .04em; }
main { display: grid; grid-template-columns: repeat(auto-fit, minmax(330px, 1fr)); gap: 16px;
       padding: 16px 24px 32px; max-width: 1400px; }
section { background: var(--card); border: 1px solid var(--line); border-radius: 8px;
          padding: 14px 16px; min-width: 0; }
section.wide { grid-column: 1 / -1; }
dl { display: grid; grid-template-columns: max-content 1fr; gap: 4px 16px; margin: 0; }
dt { color: var(--muted); }
dd { margin: 0; font-variant-numeric: tabular-nums; overflow-wrap: anywhere; }
.muted { color: var(--muted); }
.badge { display: inline-block; padding: 1px 9px; border-radius: 10px; font-weight: 600;
         font-size: 12px; color: #fff; background: var(--muted); }
.badge.ok { background: var(--ok); } .badge.bad { background: var(--bad); }
.reasons { color: var(--bad); }
.stale { color: var(--warn); font-weight: 600; }
table { border-collapse: collapse; width: 100%; font-variant-numeric: tabular-nums; }
th, td { text-align: left; padding: 3px 8px 3px 0; border-bottom: 1px solid var(--line);
         vertical-align: top; }
th { color: var(--muted); font-weight: 500; }
td.key { overflow-wrap: anywhere; font-family: ui-monospace, "DejaVu Sans Mono", monospace;
         font-size: 13px; }
.num { text-align: right; }
#chart { width: 100%; height: 240px; display: block; }
#chart text { font-size: 11px; fill: var(--muted); }
.legend { display: flex; flex-wrap: wrap; gap: 4px 16px; margin-top: 8px; }
.legend span::before { content: ""; display: inline-block; width: 10px; height: 10px;
                       margin-right: 5px; border-radius: 2px; background: var(--c); }
</style>
</head>
<body>
<header>
  <h1>Vantor node</h1>
  <span class="muted">version <span data-field="version" data-kind="text">…</span>,
    commit <span data-field="commit" data-kind="text">…</span></span>
  <span>ready <span class="badge" data-field="ready.ok" data-kind="bool">…</span>
    <span class="reasons" data-field="ready.reasons" data-kind="list"></span></span>
  <span>healthy <span class="badge" data-field="healthy.ok" data-kind="bool">…</span>
    <span class="reasons" data-field="healthy.reasons" data-kind="list"></span></span>
  <span class="muted">up <span data-field="uptime_seconds" data-kind="age">…</span>
    since <span data-field="start_unix_ms" data-kind="time">…</span></span>
  <span id="updated" class="muted">loading…</span>
</header>
<main>
<section class="wide">
  <h2>Answers per second, last 15 minutes</h2>
  <svg id="chart" role="img" aria-label="Answers per second by response code"
       viewBox="0 0 1000 240" preserveAspectRatio="none"></svg>
  <div class="legend" id="legend"></div>
  <table style="margin-top:10px"><thead><tr><th>Response code</th><th class="num">now / s</th>
    <th class="num">since start</th></tr></thead><tbody id="rcodes"></tbody></table>
</section>
<section>
  <h2>Records served</h2>
  <dl>
    <dt>cache entries</dt><dd data-field="records.entries" data-kind="int">…</dd>
    <dt>origin rows</dt><dd data-field="records.rows.t_dns_record_origin" data-kind="int">…</dd>
    <dt>link rows</dt><dd data-field="records.rows.t_dns_record_link" data-kind="int">…</dd>
    <dt>disabled sites</dt><dd data-field="records.rows.t_site" data-kind="int">…</dd>
    <dt>serving snapshot</dt><dd data-field="records.serving_snapshot" data-kind="yesno">…</dd>
    <dt>last load</dt><dd data-field="records.last_load_unix_ms" data-kind="time">…</dd>
  </dl>
</section>
<section>
  <h2>Last rebuild</h2>
  <p class="muted" id="no-rebuild" hidden>none since the start (the initial load is the
    last load under Records served)</p>
  <dl id="rebuild-last">
    <dt>ended</dt><dd data-field="rebuild.last.end_unix_ms" data-kind="time">…</dd>
    <dt>took</dt><dd data-field="rebuild.last.seconds" data-kind="seconds">…</dd>
    <dt>result</dt><dd data-field="rebuild.last.result" data-kind="text">…</dd>
    <dt>refused by shrink guard</dt>
    <dd data-field="rebuild.last.refused_by_shrink_guard" data-kind="yesno">…</dd>
    <dt>forced</dt><dd data-field="rebuild.last.forced" data-kind="yesno">…</dd>
    <dt>reason</dt><dd data-field="rebuild.last.reason" data-kind="text">…</dd>
  </dl>
  <dl style="margin-top:8px">
    <dt>running now</dt><dd data-field="rebuild.running" data-kind="yesno">…</dd>
    <dt>succeeded / failed / refused</dt><dd><span data-field="rebuild.succeeded"
      data-kind="int">…</span> / <span data-field="rebuild.failed" data-kind="int">…</span> /
      <span data-field="rebuild.refused_shrink" data-kind="int">…</span></dd>
  </dl>
</section>
<section>
  <h2>Replies</h2>
  <dl>
    <dt>rate-limited, dropped</dt><dd data-field="replies.rate_limited_dropped" data-kind="int">…</dd>
    <dt>rate-limited, slipped</dt><dd data-field="replies.rate_limited_slipped" data-kind="int">…</dd>
    <dt>truncated (size)</dt><dd data-field="replies.truncated" data-kind="int">…</dd>
  </dl>
  <h2 style="margin-top:16px">Query reporter</h2>
  <p class="muted" id="reporter-off" hidden>off: no collector configured (Report.Host)</p>
  <dl id="reporter">
    <dt>queued records</dt><dd data-field="reporter.queued_records" data-kind="int">…</dd>
    <dt>queued bytes</dt><dd data-field="reporter.queued_bytes" data-kind="int">…</dd>
    <dt>sent</dt><dd data-field="reporter.sent" data-kind="int">…</dd>
    <dt>dropped</dt><dd data-field="reporter.dropped" data-kind="int">…</dd>
  </dl>
</section>
<section class="wide">
  <h2>Change events</h2>
  <dl>
    <dt>broker connected</dt><dd data-field="events.connected" data-kind="yesno">…</dd>
    <dt>lag of the last one</dt><dd data-field="events.lag_seconds" data-kind="seconds">…</dd>
    <dt>applied / failed</dt><dd><span data-field="events.applied" data-kind="int">…</span> /
      <span data-field="events.failed" data-kind="int">…</span></dd>
    <dt>malformed / unknown / parked</dt><dd><span data-field="events.malformed"
      data-kind="int">…</span> / <span data-field="events.unknown" data-kind="int">…</span> /
      <span data-field="events.parked" data-kind="int">…</span></dd>
  </dl>
  <table style="margin-top:10px"><thead><tr><th>applied</th><th>kind</th><th>key</th>
    <th class="num">lag</th></tr></thead><tbody id="events"></tbody></table>
</section>
</main>
<script>
"use strict";
const kRefreshMs = 3000;
const kColors = {NOERROR: "#2e6fd8", FORMERR: "#8e44ad", SERVFAIL: "#c0392b", NXDOMAIN: "#d98a00",
                 NOTIMP: "#16a085", REFUSED: "#7f5539", BADVERS: "#d63384", other: "#7b8794"};
const SVG = "http://www.w3.org/2000/svg";

function lookup(doc, path) {
  let v = doc;
  for (const part of path.split(".")) {
    if (v === null || v === undefined) return undefined;
    v = v[part];
  }
  return v;
}
function pad(n) { return String(n).padStart(2, "0"); }
function fmtInt(n) { return Number(n).toLocaleString("en-US"); }
function fmtTime(ms) {
  const d = new Date(ms);
  return d.getUTCFullYear() + "-" + pad(d.getUTCMonth() + 1) + "-" + pad(d.getUTCDate()) + " " +
         pad(d.getUTCHours()) + ":" + pad(d.getUTCMinutes()) + ":" + pad(d.getUTCSeconds()) + " UTC";
}
function fmtSeconds(s) {
  if (s < 0.001) return (s * 1e6).toFixed(0) + " \u00b5s";
  return s < 1 ? (s * 1000).toFixed(1) + " ms" : s.toFixed(3) + " s";
}
function fmtTick(v) { return String(Number(v.toPrecision(3))); }
function fmtAge(s) {
  s = Math.floor(s);
  const d = Math.floor(s / 86400), h = Math.floor(s % 86400 / 3600), m = Math.floor(s % 3600 / 60);
  if (d > 0) return d + " d " + h + " h";
  if (h > 0) return h + " h " + pad(m) + " min";
  if (m > 0) return m + " min " + pad(s % 60) + " s";
  return s + " s";
}
function fmtRate(r) { return r >= 100 ? r.toFixed(0) : r >= 10 ? r.toFixed(1) : r.toFixed(2); }
function show(v, kind) {
  if (v === null || v === undefined || v === "") return "\u2013";
  switch (kind) {
    case "int": return fmtInt(v);
    case "time": return fmtTime(v);
    case "seconds": return fmtSeconds(v);
    case "age": return fmtAge(v);
    case "bool": return v ? "yes" : "no";
    case "yesno": return v ? "yes" : "no";
    case "list": return v.join("; ");
    default: return String(v);
  }
}
function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  if (cls) e.className = cls;
  return e;
}
function fillFields(doc) {
  for (const e of document.querySelectorAll("[data-field]")) {
    const v = lookup(doc, e.dataset.field);
    e.textContent = show(v, e.dataset.kind);
    if (e.dataset.kind === "bool") e.className = "badge " + (v ? "ok" : "bad");
  }
}
function fillRcodes(doc) {
  const a = doc.answers, body = document.getElementById("rcodes");
  const last = a.points.length ? a.points[a.points.length - 1].per_second : null;
  body.replaceChildren();
  a.rcodes.forEach((name, i) => {
    const total = a.totals[name];
    if (total === 0 && name !== "NOERROR") return;
    const tr = el("tr");
    tr.append(el("td", name), el("td", last ? fmtRate(last[i]) : "–", "num"));
    const t = el("td", fmtInt(total), "num");
    t.dataset.field = "answers.totals." + name;
    t.dataset.kind = "int";
    tr.append(t);
    body.append(tr);
  });
}
function fillEvents(doc) {
  const body = document.getElementById("events");
  body.replaceChildren();
  const recent = doc.events ? doc.events.recent : [];
  if (!recent.length) {
    const td = el("td", "no change event applied since the start", "muted");
    td.colSpan = 4;
    const tr = el("tr");
    tr.append(td);
    body.append(tr);
    return;
  }
  for (const ev of recent) {
    const tr = el("tr");
    tr.append(el("td", fmtTime(ev.unix_ms)), el("td", ev.kind), el("td", ev.key, "key"),
              el("td", fmtSeconds(ev.lag_seconds), "num"));
    body.append(tr);
  }
}
// The chart's top and its number of divisions: 1, 2 or 5 times a power of
// ten, split into round steps.
function niceScale(v) {
  if (v <= 0) return [1, 5];
  const p = Math.pow(10, Math.floor(Math.log10(v)));
  for (const [m, n] of [[1, 5], [2, 4], [5, 5]]) if (v <= m * p) return [m * p, n];
  return [10 * p, 5];
}
function drawChart(doc) {
  const a = doc.answers, svg = document.getElementById("chart");
  const W = 1000, H = 240, L = 48, R = 8, T = 10, B = 22;
  const end = doc.now_unix_ms, start = end - a.window_seconds * 1000;
  const used = a.rcodes.map((n, i) => i).filter(
      i => a.rcodes[i] === "NOERROR" || a.points.some(p => p.per_second[i] > 0));
  let top = 0;
  for (const p of a.points) for (const i of used) top = Math.max(top, p.per_second[i]);
  let steps;
  [top, steps] = niceScale(top);
  const x = ms => L + (W - L - R) * Math.min(1, Math.max(0, (ms - start) / (end - start)));
  const y = v => T + (H - T - B) * (1 - v / top);
  svg.replaceChildren();
  const add = (tag, attrs, text) => {
    const e = document.createElementNS(SVG, tag);
    for (const k in attrs) e.setAttribute(k, attrs[k]);
    if (text !== undefined) e.textContent = text;
    svg.append(e);
    return e;
  };
  for (let k = 0; k <= steps; k++) {
    const v = top * k / steps;
    add("line", {x1: L, x2: W - R, y1: y(v), y2: y(v), stroke: "#e4e7eb"});
    add("text", {x: L - 6, y: y(v) + 4, "text-anchor": "end"}, fmtTick(v));
  }
  for (let k = 0; k <= 3; k++) {
    const ms = start + (end - start) * k / 3;
    add("text", {x: x(ms), y: H - 6, "text-anchor": k === 0 ? "start" : k === 3 ? "end" : "middle"},
        k === 3 ? "now" : "-" + Math.round((end - ms) / 60000) + " min");
  }
  const legend = document.getElementById("legend");
  legend.replaceChildren();
  for (const i of used) {
    const name = a.rcodes[i];
    if (a.points.length) {
      const d = a.points.map((p, j) => (j ? "L" : "M") + x(p.unix_ms).toFixed(1) + " " +
                                       y(p.per_second[i]).toFixed(1)).join(" ");
      const path = add("path", {d: d, fill: "none", stroke: kColors[name] || "#7b8794",
                                "stroke-width": 2, "vector-effect": "non-scaling-stroke"});
      path.dataset.rcode = name;
      // The latest point as a dot, so that a single one shows too.
      const lastPoint = a.points[a.points.length - 1];
      add("ellipse", {cx: x(lastPoint.unix_ms), cy: y(lastPoint.per_second[i]), rx: 3, ry: 3,
                      fill: kColors[name] || "#7b8794", "vector-effect": "non-scaling-stroke"});
    }
    const item = el("span", name);
    item.style.setProperty("--c", kColors[name] || "#7b8794");
    legend.append(item);
  }
  if (!a.points.length) {
    add("text", {x: W / 2, y: H / 2, "text-anchor": "middle"},
        "the first point comes " + a.interval_seconds + " s after the start");
  }
  svg.setAttribute("data-drawn", String(a.points.length));
}
function render(doc) {
  fillFields(doc);
  document.getElementById("reporter-off").hidden = doc.reporter !== null;
  document.getElementById("reporter").hidden = doc.reporter === null;
  const noRebuild = !!doc.rebuild && doc.rebuild.last === null;
  document.getElementById("no-rebuild").hidden = !noRebuild;
  document.getElementById("rebuild-last").hidden = noRebuild;
  fillRcodes(doc);
  fillEvents(doc);
  drawChart(doc);
  const u = document.getElementById("updated");
  u.className = "muted";
  u.textContent = "updated " + fmtTime(doc.now_unix_ms);
  document.documentElement.dataset.updated = String(doc.now_unix_ms);
}
async function refresh() {
  try {
    const r = await fetch("status.json", {cache: "no-store"});
    if (!r.ok) throw new Error("HTTP " + r.status);
    render(await r.json());
  } catch (err) {
    const u = document.getElementById("updated");
    u.className = "stale";
    u.textContent = "cannot reach the node (" + err.message + "); the figures shown are old";
  }
  setTimeout(refresh, kRefreshMs);
}
refresh();
</script>
</body>
</html>
)page";

}  // namespace

std::string_view StatusPage() { return {kPage, sizeof kPage - 1}; }

}  // namespace vantor::monitor
