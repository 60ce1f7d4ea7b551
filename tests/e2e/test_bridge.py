"""The page's queries through window.cefQuery in the real application."""

import http.server
import json
import os
import shutil
import sys
import threading
import time
import unittest
import urllib.parse

import harness

EXECUTABLE = os.environ["VARNO_EXECUTABLE"]

# Issues its queries at once, before the channel to the host is up, and puts
# every outcome into the title when all have arrived.
QUERY_PAGE = """<!doctype html><html><head><title>waiting</title></head>
<body><script>
const results = {};
const expected = ["version", "url", "unknown", "decline", "save", "prefix",
                  "lowercase", "cancelled"];
function done() {
  if (expected.every((k) => k in results))
    document.title = "results:" + JSON.stringify(results);
}
function ask(key, request) {
  return window.cefQuery({
    request: request,
    onSuccess: (text) => { results[key] = ["ok", text]; done(); },
    onFailure: (code, message) => {
      results[key] = ["fail", code, message]; done(); },
  });
}
ask("version", "Nabto.GetVersion");
ask("url", "Nabto.GetWWWUrl");
ask("unknown", "hello");
ask("decline", "Nabto.SaveFile:no-separator");
ask("save", "Nabto.SaveFile:out.bin?1,2,300,-1");
ask("prefix", "Nabto.GetVersionPlease");
ask("lowercase", "nabto.getversion");
const id = ask("never", "Nabto.GetVersion");
window.cefQueryCancel(id);
// A cancelled query must not answer; give it time to misbehave.
setTimeout(() => { results.cancelled = !("never" in results); done(); }, 800);
</script></body></html>"""

CLOSE_PAGE = """<!doctype html><html><head><title>closing</title></head>
<body><script>
window.cefQuery({request: "Nabto.Close",
                 onSuccess: (t) => { document.title = "answered " + t; }});
</script></body></html>"""


# What a page from elsewhere tries: window.cefQuery of its own, that of the
# local page that embeds or opened it, and a query of its own through the
# channel's transport, which it speaks itself. Each outcome goes back to the
# server; then the page tells the local one to go on.
PROBE_SCRIPT = """
const via = new URLSearchParams(location.search).get("via") || "frame";
const result = {via: via, cefQuery: typeof window.cefQuery,
                cefQueryCancel: typeof window.cefQueryCancel};
let waiting = 2;
function finish() {
  if (--waiting > 0) return;
  fetch("/report?" + encodeURIComponent(JSON.stringify(result))).then(() => {
    const local = via === "frame" ? parent : via === "popup" ? opener : null;
    if (local) local.postMessage(via + " done", "*");
  });
}
const local = via === "frame" ? parent : via === "popup" ? opener : null;
try {
  if (!local) throw new Error("none");
  result.local = typeof local.cefQuery;
  local.cefQuery({request: "Nabto.SaveFile pwned-" + via + "-local.txt?65,66",
                  onSuccess: (t) => { result.localAnswer = ["ok", t]; },
                  onFailure: (c, m) => { result.localAnswer = ["fail", c, m]; }});
} catch (error) {
  result.local = "unreachable";
}
setTimeout(finish, 2000);
const transport = window.qt && window.qt.webChannelTransport;
if (!transport) {
  result.forced = "no transport";
  finish();
} else {
  transport.onmessage = (message) => {
    const reply = JSON.parse(message.data);
    if (reply.type !== 10) return;
    if (reply.id === 900) {
      const methods = reply.data.cefQueryRouter.methods;
      const query = methods.find((m) => m[0] === "query");
      transport.send(JSON.stringify({
        type: 6, object: "cefQueryRouter", method: query[1], id: 901,
        args: ["", "forged", 1, "Nabto.SaveFile pwned-" + via + ".txt?65,66",
               false]}));
    } else if (reply.id === 901) {
      result.forced = reply.data;
      finish();
    }
  };
  transport.send(JSON.stringify({type: 3, id: 900}));
}
"""

PROBE_PAGE = ("<!doctype html><html><head><title>probe</title></head><body>"
              "<script>" + PROBE_SCRIPT + "</script></body></html>")

# Embeds a remote frame; when it is done, opens a remote popup; when that is
# done, goes to a remote page through a redirect.
REMOTE_START_PAGE = """<!doctype html><html><head><title>start</title></head>
<body><iframe src="{base}/probe.html?via=frame"></iframe><script>
addEventListener("message", (event) => {{
  if (event.data === "frame done") {{
    window.open("{base}/probe.html?via=popup", "_blank",
                "width=320,height=240");
  }} else if (event.data === "popup done") {{
    location.href = "{base}/redirect";
  }}
}});
</script></body></html>"""


# Lies outside the data folder and is reached through a link inside it,
# then through "..": neither way makes it one of our pages.
ESCAPE_PAGE = """<!doctype html><html><head><title>escape</title></head>
<body><script>
const params = new URLSearchParams(location.search);
const step = params.get("step") || "link";
const results = JSON.parse(params.get("results") || "{}");
function next(outcome) {
  results[step] = outcome;
  if (step === "link") {
    location.href = "{data_url}../outside/escape.html?step=dotdot&results=" +
        encodeURIComponent(JSON.stringify(results));
  } else {
    document.title = "escaped:" + JSON.stringify(results);
  }
}
if (typeof window.cefQuery !== "function") {
  next("no cefQuery");
} else {
  window.cefQuery({request: "Nabto.SaveFile pwned-" + step + ".txt?65",
                   onSuccess: (text) => next("answered " + text),
                   onFailure: (code) => next("declined " + code)});
}
</script></body></html>"""


class ProbeServer:
    """A plain HTTP server on 127.0.0.1 that serves the probe page and
    collects what the probes report."""

    def __init__(self):
        self.reports = []
        self.changed = threading.Condition()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                path, _, query = self.path.partition("?")
                if path == "/probe.html":
                    self.answer(200, PROBE_PAGE.encode())
                elif path == "/redirect":
                    self.send_response(302)
                    self.send_header("Location", "/probe.html?via=redirect")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                elif path == "/report":
                    with server.changed:
                        server.reports.append(json.loads(
                            urllib.parse.unquote(query)))
                        server.changed.notify_all()
                    self.answer(200, b"")
                else:
                    self.answer(404, b"")

            def answer(self, code, body):
                self.send_response(code)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                     Handler)
        self.base = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever,
                                       daemon=True)
        self.thread.start()

    def wait_for_reports(self, count, timeout=60):
        deadline = time.monotonic() + timeout
        with self.changed:
            while len(self.reports) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"{count} probe reports expected within {timeout} s;"
                        f" got {self.reports}")
                self.changed.wait(left)
            return {r["via"]: r for r in self.reports}

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class BridgeTest(harness.DisplayTestCase):
    def start(self, page):
        home = harness.make_home({"VARNOZuvizuv/index_main.html": page})
        self.addCleanup(shutil.rmtree, home, True)
        app = harness.App(EXECUTABLE, self.xvfb, home)
        self.addCleanup(app.kill)
        return home, app

    def test_queries_and_answers(self):
        home, app = self.start(QUERY_PAGE)
        wid = harness.wait_for_window(self.xvfb, r"results:.*",
                                      pid=app.process.pid)
        title = harness.window_names(self.xvfb, app.process.pid)[wid]
        results = json.loads(title[len("results:"):])
        data_folder = os.path.join(home, ".local/share/VARNOZuvizuv/")
        canceled = ["fail", -1, "The query has been canceled"]
        self.assertEqual(results, {
            "version": ["ok", "SW 2.0.3.0"],
            "url": ["ok", data_folder],
            "unknown": ["ok", "perfetto"],
            "decline": canceled,
            "save": ["ok", "perfetto"],
            "prefix": ["ok", "SW 2.0.3.0"],
            "lowercase": ["ok", "perfetto"],
            "cancelled": True,
        })
        with open(os.path.join(data_folder, "out.bin"), "rb") as f:
            self.assertEqual(f.read(), bytes([1, 2, 44, 255]))
        harness.close_and_answer(self.xvfb, app.process.pid, wid)
        self.assertEqual(app.wait(), 0)

    def test_remote_pages_get_no_bridge(self):
        server = ProbeServer()
        self.addCleanup(server.stop)
        home, app = self.start(REMOTE_START_PAGE.format(base=server.base))
        reports = server.wait_for_reports(3)
        canceled = [[False, -1, "The query has been canceled"]]
        for via in ("frame", "popup", "redirect"):
            with self.subTest(via=via):
                report = reports[via]
                self.assertEqual(report["cefQuery"], "undefined", report)
                self.assertEqual(report["cefQueryCancel"], "undefined", report)
                # A frame gets the channel's transport only where the
                # engine gives it one; a query through it is declined.
                if via != "frame" or report["forced"] != "no transport":
                    self.assertEqual(report["forced"], canceled, report)
                # The local page's own function, where the engine lets the
                # remote page reach it at all, must not serve it.
                self.assertIn(report.get("localAnswer", ["none"])[0],
                              ("none", "fail"), report)
        data_folder = os.path.join(home, ".local/share/VARNOZuvizuv")
        written = [name for name in os.listdir(data_folder)
                   if name.startswith("pwned")]
        self.assertEqual(written, [], reports)

    def test_files_outside_the_data_folder_get_no_bridge(self):
        home = harness.make_home({
            "VARNOZuvizuv/index_main.html":
                "<script>location.href = 'up/escape.html';</script>"})
        self.addCleanup(shutil.rmtree, home, True)
        share = os.path.join(home, ".local/share")
        data_url = "file://" + urllib.parse.quote(share) + "/VARNOZuvizuv/"
        os.mkdir(os.path.join(share, "outside"))
        with open(os.path.join(share, "outside/escape.html"), "w") as f:
            f.write(ESCAPE_PAGE.replace("{data_url}", data_url))
        os.symlink("../outside", os.path.join(share, "VARNOZuvizuv/up"))
        app = harness.App(EXECUTABLE, self.xvfb, home)
        self.addCleanup(app.kill)
        wid = harness.wait_for_window(self.xvfb, r"escaped:.*",
                                      pid=app.process.pid)
        title = harness.window_names(self.xvfb, app.process.pid)[wid]
        results = json.loads(title[len("escaped:"):])
        # The link looks local by its address, so the page script may
        # offer the function; the host, which resolves links, declines.
        self.assertIn(results["link"], ("no cefQuery", "declined -1"), results)
        self.assertEqual(results["dotdot"], "no cefQuery", results)
        for folder in ("VARNOZuvizuv", "outside"):
            written = [name for name in os.listdir(os.path.join(share, folder))
                       if name.startswith("pwned")]
            self.assertEqual(written, [], folder)

    def test_close_request_closes_the_window(self):
        _, app = self.start(CLOSE_PAGE)
        self.assertEqual(app.wait(timeout=30), 0, app.stderr())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
