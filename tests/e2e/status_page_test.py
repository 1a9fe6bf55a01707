"""End-to-end test of the status page: a real node answers queries (some
rate-limited, refused or unknown) and applies change events, then headless
Chromium (Debian's `chromium`, driven over the DevTools protocol with
python3-websocket) loads / from the metrics listener. The figures the page
shows are checked against /status.json fetched at the same moment, the chart
must have been drawn by the page's script, the page must load nothing but
itself and status.json, and a screenshot is kept as a test artefact."""

import base64
import datetime
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

import dns.message
import dns.opcode
import dns.query
import dns.rcode

from harness import Node, eventually, need_broker, read_log, terminate
from monitor_test import get, with_metrics

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
REQUIRE = os.environ.get("VANTOR_TEST_REQUIRE_SERVICES") == "1"
ARTIFACTS = os.environ.get("VANTOR_ARTIFACT_DIR",
                           os.path.join(tempfile.gettempdir(), "vantor-test-artifacts"))
try:
    import websocket
except ImportError:
    websocket = None


class BrowserUnavailable(Exception):
    pass


class Browser:
    """Headless Chromium with one page, driven over the DevTools protocol."""

    def __init__(self):
        if CHROMIUM is None:
            raise BrowserUnavailable("chromium is not installed")
        if websocket is None:
            raise BrowserUnavailable("python3-websocket is not installed")
        self.profile = tempfile.mkdtemp(prefix="vantor-chromium-")
        args = [CHROMIUM, "--headless=new", "--disable-gpu", "--no-first-run",
                "--no-default-browser-check", "--disable-extensions", "--disable-sync",
                "--disable-background-networking", "--disable-component-update",
                "--hide-scrollbars", "--mute-audio", "--window-size=1280,1000",
                "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
                "--user-data-dir=" + self.profile, "about:blank"]
        # Chromium refuses to start as root with its sandbox on.
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        self.log_path = os.path.join(self.profile, "chromium.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=log)
        self.ws = None
        self.next_id = 0
        self.events = []
        try:
            self.ws = websocket.create_connection(self._page_socket(), timeout=30,
                                                  suppress_origin=True)
        except BaseException:
            self.close()
            raise

    def _page_socket(self):
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise BrowserUnavailable("chromium ended at start (exit %s): %s"
                                         % (self.proc.returncode, self.log()[-1500:]))
            if os.path.exists(port_file):
                with open(port_file) as f:
                    lines = f.read().split()
                if lines:
                    try:
                        with urllib.request.urlopen("http://127.0.0.1:%s/json/list" % lines[0],
                                                    timeout=5) as r:
                            targets = json.loads(r.read())
                        for t in targets:
                            if t.get("type") == "page":
                                return t["webSocketDebuggerUrl"]
                    except (OSError, ValueError):
                        pass
            time.sleep(0.1)
        raise BrowserUnavailable("chromium did not open its DevTools port: " + self.log()[-1500:])

    def log(self):
        return read_log(self.log_path)

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            msg = json.loads(self.ws.recv())
            if msg.get("id") == self.next_id:
                if "error" in msg:
                    raise AssertionError("%s: %s" % (method, msg["error"]))
                return msg.get("result", {})
            if "method" in msg:
                self.events.append(msg)

    def evaluate(self, expression):
        r = self.call("Runtime.evaluate", expression=expression, returnByValue=True,
                      awaitPromise=True)
        if "exceptionDetails" in r:
            raise AssertionError("script failed: %s" % r["exceptionDetails"])
        return r["result"].get("value")

    def wait(self, expression, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = self.evaluate(expression)
            if value:
                return value
            time.sleep(0.2)
        raise AssertionError("page never met: " + expression)

    def close(self):
        if self.ws is not None:
            self.ws.close()
        terminate(self.proc, 20)
        shutil.rmtree(self.profile, ignore_errors=True)


def start_browser(test):
    """The browser, or a skip with its reason printed (a failure when the
    test script requires every tool)."""
    try:
        return Browser()
    except BrowserUnavailable as e:
        if REQUIRE:
            raise AssertionError("chromium cannot start: %s" % e)
        print("\nSKIP status page browser test: chromium cannot start: %s" % e,
              file=sys.stderr, flush=True)
        test.skipTest("chromium cannot start: %s" % e)


def udp_burst(port, names, copies):
    """Sends each name `copies` times at once over UDP (so a rate limit
    bites) and waits briefly for what comes back."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.3)
        for name in names:
            wire = dns.message.make_query(name, "A").to_wire()
            for _ in range(copies):
                s.sendto(wire, ("127.0.0.1", port))
        try:
            while True:
                s.recv(4096)
        except socket.timeout:
            pass


def notimp_query(port):
    """A STATUS request, which the node answers NOTIMP."""
    q = dns.message.make_query("example.com.", "A")
    q.set_opcode(dns.opcode.STATUS)
    r = dns.query.udp(q, "127.0.0.1", port=port, timeout=10)
    assert r.rcode() == dns.rcode.NOTIMP, r


def utc(ms):
    return datetime.datetime.fromtimestamp(ms / 1000, datetime.timezone.utc).strftime(
        "%Y-%m-%d %H:%M:%S UTC")


def lookup(doc, path):
    v = doc
    for part in path.split("."):
        if v is None:
            return None
        v = v.get(part)
    return v


def check_field(test, field, kind, text, doc):
    """The text the page shows for `field` against the value in `doc`."""
    v = lookup(doc, field)
    if v is None or v == "":
        test.assertEqual(text, "\u2013", field)
    elif kind == "int":
        test.assertEqual(text, "{:,}".format(v), field)
    elif kind in ("bool", "yesno"):
        test.assertEqual(text, "yes" if v else "no", field)
    elif kind == "time":
        test.assertEqual(text, utc(v), field)
    elif kind == "list":
        test.assertEqual(text, "; ".join(v), field)
    elif kind == "seconds":
        number, unit = text.split()
        shown = float(number) / {"s": 1, "ms": 1e3, "\u00b5s": 1e6}[unit]
        test.assertAlmostEqual(shown, v, delta=0.0006, msg=field)
    elif kind == "age":
        # Uptime moves on between the two reads: a second or two apart.
        test.assertTrue(text.endswith(" s") or "min" in text, (field, text))
    else:
        test.assertEqual(text, str(v), field)


@need_broker
class StatusPage(unittest.TestCase):
    def test_page_shows_the_figures_of_status_json(self):
        node = with_metrics(Node(extra_config="RateLimit:\n  ResponsesPerSecond: 20\n"))
        self.addCleanup(node.cleanup)
        node.start()
        browser = start_browser(self)
        self.addCleanup(browser.close)

        # Traffic of several response codes, some of it over the rate limit,
        # and change events, one of whose keys holds markup.
        for _ in range(3):
            node.answers("www.example.com.", "A")
            notimp_query(node.port)
            node.query("www.example.org.", "A")  # a disabled site: REFUSED
        udp_burst(node.port, ["www.example.com."], 200)
        node.publish("record-set", "A", "www", "example.com")
        node.publish("record-del", "A", "<i>x</i>", "example.com")
        self.assertTrue(eventually(
            lambda: json.loads(get(node.metrics, "/status.json")[1])["events"]["applied"] >= 2))
        # A forced rebuild, so that the last rebuild has figures to show.
        req = urllib.request.Request("http://%s/rebuild?force=1" % node.metrics, method="POST")
        with urllib.request.urlopen(req, timeout=5) as r:
            self.assertEqual(r.status, 202)
        self.assertTrue(eventually(
            lambda: json.loads(get(node.metrics, "/status.json")[1])["rebuild"]["last"]))
        # The history has a point with these answers once the sampler has run
        # after them (every 5 s), and one more so that the chart draws a line.
        def points():
            return json.loads(get(node.metrics, "/status.json")[1])["answers"]["points"]
        self.assertTrue(eventually(lambda: any(p["per_second"][0] > 0 for p in points())))
        self.assertTrue(eventually(lambda: len(points()) >= 2))

        status, head = head_request(node.metrics, "/")
        self.assertEqual(status, 200)

        browser.call("Network.enable")
        browser.call("Runtime.enable")
        browser.call("Page.enable")
        browser.call("Page.navigate", url="http://%s/" % node.metrics)
        browser.wait("document.querySelector('#chart[data-drawn]') !== null && "
                     "Number(document.querySelector('#chart').dataset.drawn) > 0 && "
                     "document.querySelectorAll('#chart path').length > 0")
        # Wait for a fresh render after everything above settled, then read
        # the page and the document within the same moment.
        seen = int(browser.evaluate("document.documentElement.dataset.updated"))
        browser.wait("Number(document.documentElement.dataset.updated) > %d" % seen, timeout=20)
        shown = browser.evaluate("""(() => {
            const out = {fields: [], rcodes: {}, events: [], markup: 0};
            for (const e of document.querySelectorAll('[data-field]'))
                out.fields.push([e.dataset.field, e.dataset.kind, e.textContent]);
            for (const p of document.querySelectorAll('#chart path'))
                out.rcodes[p.dataset.rcode] = p.getAttribute('d').split('L').length;
            for (const tr of document.querySelectorAll('#events tr'))
                out.events.push([...tr.children].map(td => td.textContent));
            out.markup = document.querySelectorAll('#events i, #events script').length;
            out.drawn = Number(document.querySelector('#chart').dataset.drawn);
            return out;
        })()""")
        doc = json.loads(get(node.metrics, "/status.json")[1])

        fields = {f for f, _, _ in shown["fields"]}
        for field in ["version", "commit", "ready.ok", "healthy.ok", "records.entries",
                      "rebuild.last.result", "rebuild.last.end_unix_ms", "events.applied", "events.lag_seconds",
                      "replies.rate_limited_dropped", "replies.truncated",
                      "answers.totals.NOERROR", "answers.totals.NOTIMP",
                      "answers.totals.REFUSED"]:
            self.assertIn(field, fields)
        for field, kind, text in shown["fields"]:
            check_field(self, field, kind, text, doc)

        # The figures are not zero: the page was checked on real traffic.
        self.assertTrue(doc["ready"]["ok"] and doc["healthy"]["ok"], doc)
        self.assertGreater(doc["records"]["entries"], 0)
        self.assertGreaterEqual(doc["answers"]["totals"]["NOTIMP"], 3)
        self.assertGreaterEqual(doc["answers"]["totals"]["REFUSED"], 3)
        self.assertGreater(doc["replies"]["rate_limited_dropped"] +
                           doc["replies"]["rate_limited_slipped"], 0)
        self.assertIsNone(doc["reporter"])
        self.assertEqual((doc["rebuild"]["last"]["result"], doc["rebuild"]["last"]["forced"],
                          doc["rebuild"]["last"]["refused_by_shrink_guard"]),
                         ("success", True, False))
        # The chart: a line per response code seen, through every point.
        self.assertGreaterEqual(shown["drawn"], 1)
        for rcode in ["NOERROR", "NOTIMP", "REFUSED"]:
            self.assertEqual(shown["rcodes"].get(rcode), shown["drawn"], shown["rcodes"])
        # The events, newest first, the key with markup shown as text.
        self.assertEqual([e[1:3] for e in shown["events"][:2]],
                         [["delete origin", "<i>x</i>.example.com.typea"],
                          ["set origin", "www.example.com.typea"]])
        self.assertEqual(shown["markup"], 0)

        # Read-only and self-contained: the page asked for itself and
        # status.json only, and its script threw nothing.
        urls = {e["params"]["request"]["url"] for e in browser.events
                if e["method"] == "Network.requestWillBeSent"}
        base = "http://%s/" % node.metrics
        self.assertEqual(urls, {base, base + "status.json"})
        self.assertEqual([e for e in browser.events if e["method"] == "Runtime.exceptionThrown"],
                         [])

        os.makedirs(ARTIFACTS, exist_ok=True)
        size = browser.call("Page.getLayoutMetrics")["cssContentSize"]
        png = browser.call("Page.captureScreenshot", format="png", captureBeyondViewport=True,
                           clip={"x": 0, "y": 0, "width": size["width"],
                                 "height": size["height"], "scale": 1})
        path = os.path.join(ARTIFACTS, "status-page.png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(png["data"]))
        print("\nstatus page screenshot: " + path, file=sys.stderr, flush=True)
        self.assertEqual(node.stop(), 0)

    def test_methods_and_headers(self):
        node = with_metrics(Node())
        self.addCleanup(node.cleanup)
        node.start()
        for path, kind in [("/", "text/html; charset=utf-8"), ("/status.json", "application/json")]:
            with urllib.request.urlopen("http://%s%s" % (node.metrics, path), timeout=5) as r:
                self.assertEqual(r.headers["Content-Type"], kind)
                self.assertEqual(r.headers["Cache-Control"], "no-store")
                body = r.read()
            status, headers = head_request(node.metrics, path)
            self.assertEqual(status, 200)
            if path == "/":
                self.assertEqual(headers["Content-Length"], str(len(body)))
            else:
                # The figures (uptime, rates) change between the two requests,
                # and with them the document's length.
                self.assertGreater(int(headers["Content-Length"]), 0)
            for method in ["POST", "PUT", "DELETE"]:
                req = urllib.request.Request("http://%s%s" % (node.metrics, path), method=method,
                                             data=b"" if method != "DELETE" else None)
                with self.assertRaises(urllib.error.HTTPError) as e:
                    urllib.request.urlopen(req, timeout=5)
                self.assertEqual((e.exception.code, e.exception.headers["Allow"]),
                                 (405, "GET, HEAD"))
        with urllib.request.urlopen("http://%s/" % node.metrics, timeout=5) as r:
            policy = r.headers["Content-Security-Policy"]
        self.assertIn("default-src 'none'", policy)
        self.assertIn("connect-src 'self'", policy)
        self.assertEqual(node.stop(), 0)


def head_request(addr, path):
    req = urllib.request.Request("http://%s%s" % (addr, path), method="HEAD")
    with urllib.request.urlopen(req, timeout=5) as r:
        self_body = r.read()
        assert self_body == b"", self_body
        return r.status, r.headers


if __name__ == "__main__":
    unittest.main()
