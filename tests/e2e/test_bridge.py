"""The page's queries through window.cefQuery in the real application."""

import json
import os
import shutil
import sys
import unittest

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

    def test_close_request_closes_the_window(self):
        _, app = self.start(CLOSE_PAGE)
        self.assertEqual(app.wait(timeout=30), 0, app.stderr())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
