"""Device streams through the real application: "Nabto.Stream" from a page
against simulated devices on 127.0.0.1 that echo, send a lot, reset, or
fall silent."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness

EXECUTABLE = os.environ["VARNO_EXECUTABLE"]
SIMULATOR_DIR = harness.SIMULATOR_DIR
SIMULATOR = harness.SIMULATOR

ECHO = "thermostat-1.demo.nabto.example"
RESETS = "resets-1.demo.nabto.example"
SILENT = "silent-1.demo.nabto.example"
UNREACHABLE = "unreachable-1.demo.nabto.example"

# Each exchange's outcome and how long it took, in the title; long answers
# only by their length and a check.
PAGE = """<!doctype html><html><head><title>waiting</title></head>
<body><script>
function stream(argument) {
  const started = performance.now();
  return new Promise((resolve) => window.cefQuery({
    request: "Nabto.Stream" + argument,
    onSuccess: (text) => resolve({ok: text,
                                  ms: Math.round(performance.now() - started)}),
    onFailure: (code, message) => resolve({fail: code, message: message}),
  }));
}
function bulk(size) {
  const line = "0123456789abcdefghijklmnopqrstuvwxyz\\n";
  return line.repeat(Math.ceil(size / line.length)).slice(0, size);
}
(async () => {
  const r = {};
  r.echo = await stream(" ECHO?echo\\nhello");
  const big = await stream(" ECHO?command\\nbulk 200000\\n");
  r.big = {length: big.ok.length,
           pattern: big.ok === "+\\n" + bulk(big.ok.length - 2)};
  r.vendor = await stream(" 0123456789ab.zuv.example?echo\\nhello");
  const silent = stream(" SILENT?echo\\nhello");
  const unreachable = stream(" UNREACHABLE?echo\\nhello");
  r.resets = await stream(" RESETS?echo\\nhello");
  r.ten = (await Promise.all([...Array(10).keys()].map(
      (i) => stream(" ECHO?echo\\nmessage " + i)))).map((a) => a.ok);
  r.silent = await silent;
  r.unreachable = await unreachable;
  document.title = "results:" + JSON.stringify(r);
})();
</script></body></html>""".replace("ECHO", ECHO).replace(
    "SILENT", SILENT).replace("UNREACHABLE", UNREACHABLE).replace(
    "RESETS", RESETS)


def read(path):
    with open(path) as f:
        return f.read()


class StreamTest(harness.DisplayTestCase):
    def start_device(self, device_id, *faults):
        command = [sys.executable, SIMULATOR, "--id", device_id, "--port", "0",
                   "--log", os.path.join(self.scratch, device_id + ".log")]
        for fault in faults:
            command += ["--stream-fault", fault]
        process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        self.addCleanup(process.stdout.close)
        self.addCleanup(process.wait)
        self.addCleanup(process.terminate)
        line = process.stdout.readline()
        self.assertTrue(line.startswith("listening "), line)
        return line.split()[1]

    def test_exchanges_from_a_page(self):
        self.scratch = tempfile.mkdtemp(prefix="varno-streams-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        targets = [self.start_device(ECHO),
                   self.start_device(RESETS, "reset"),
                   self.start_device(SILENT, "silent"),
                   self.start_device(UNREACHABLE, "connect-drop")]
        home = harness.make_home({
            "VARNOZuvizuv/index_main.html": PAGE,
            "VARNOZuvizuv/unabto_basic_queries.xml":
                read(os.path.join(SIMULATOR_DIR, "unabto_basic_queries.xml")),
        })
        self.addCleanup(shutil.rmtree, home, True)
        app = harness.App(EXECUTABLE, self.xvfb, home, args=[
            "--discovery-targets=" + ",".join(targets),
            "--discovery-broadcast=off"])
        self.addCleanup(app.kill)
        wid = harness.wait_for_window(self.xvfb, r"results:.*",
                                      pid=app.process.pid, timeout=120)
        title = harness.window_names(self.xvfb, app.process.pid)[wid]
        r = json.loads(title[len("results:"):])

        # The written zero byte comes back and ends the answer.
        self.assertEqual(r["echo"]["ok"], "+\nhello")
        self.assertGreaterEqual(r["big"]["length"], 126000)
        self.assertLess(r["big"]["length"], 128000)
        self.assertTrue(r["big"]["pattern"])
        self.assertEqual(r["vendor"]["ok"], "Failed")
        self.assertEqual(r["resets"]["ok"], "Failed")
        self.assertEqual(r["ten"], ["+\nmessage %d" % i for i in range(10)])
        # Nothing comes: answered once the read time-out (3 s) has passed,
        # within the 5-s collection; a device that never answers the
        # connection after the connect time-out (about 5 s).
        self.assertEqual(r["silent"]["ok"], "Failed")
        self.assertGreaterEqual(r["silent"]["ms"], 2500)
        self.assertEqual(r["unreachable"]["ok"], "Failed")
        self.assertGreaterEqual(r["unreachable"]["ms"], 4500)
        # The vendor's id never reached a device.
        for device in (ECHO, RESETS, SILENT, UNREACHABLE):
            self.assertNotIn("zuv.example",
                             read(os.path.join(self.scratch, device + ".log")))

        harness.close_and_answer(self.xvfb, app.process.pid, wid)
        self.assertEqual(app.wait(), 0, app.stderr())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
