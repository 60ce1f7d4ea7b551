"""Device streams through the real application: "Nabto.Stream" from a page
against simulated devices on 127.0.0.1 that echo, send a lot, reset, or
fall silent."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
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


DROPS = "drops-1.demo.nabto.example"
DEAF = "deaf-1.demo.nabto.example"

# 50 fetches to devices that drop connectionless queries (one drops them
# inside connections too, one never answers a connection) and 20 exchanges
# with a device that falls silent; the title says when they have all gone
# past their first connectionless tries into the fallback.
LOAD_PAGE = """<!doctype html><html><head><title>waiting</title></head>
<body><script>
for (let i = 0; i < 50; ++i) {
  window.cefQuery({request: "Nabto.Fetch:nabto://" + (i % 2 ? "DROPS" : "DEAF")
                   + "/ping.json?value=" + i});
}
for (let i = 0; i < 20; ++i)
  window.cefQuery({request: "Nabto.Stream SILENT?echo\\nhello " + i});
setTimeout(() => { document.title = "loaded"; }, 4000);
</script></body></html>""".replace("DROPS", DROPS).replace(
    "DEAF", DEAF).replace("SILENT", SILENT)


def start_simulator(scratch, device_id, arguments=()):
    """A simulated device on 127.0.0.1; its process and its address."""
    process = subprocess.Popen(
        [sys.executable, SIMULATOR, "--id", device_id, "--port", "0",
         "--log", os.path.join(scratch, device_id + ".log"), *arguments],
        stdout=subprocess.PIPE, text=True)
    line = process.stdout.readline()
    if not line.startswith("listening "):
        harness.stop_process(process)
        raise RuntimeError("%s did not start: %r" % (device_id, line))
    return process, line.split()[1]


def exit_after_close_under_load(xvfb, executable, limit=60):
    """Starts the program on LOAD_PAGE, closes its window once the load is
    in flight, and returns the seconds from the close to the exit (code 0)."""
    scratch = tempfile.mkdtemp(prefix="varno-load-")
    devices = []
    try:
        for device_id, arguments in (
                (DROPS, ["--no-connectionless-queries", "--fault", "*=drop"]),
                (DEAF, ["--no-connectionless-queries",
                        "--stream-fault", "connect-drop"]),
                (SILENT, ["--stream-fault", "silent"])):
            devices.append(start_simulator(scratch, device_id, arguments))
        home = harness.make_home({
            "VARNOZuvizuv/index_main.html": LOAD_PAGE,
            "VARNOZuvizuv/unabto_basic_queries.xml":
                read(os.path.join(SIMULATOR_DIR, "unabto_basic_queries.xml")),
        })
        app = harness.App(executable, xvfb, home, args=[
            "--discovery-targets=" + ",".join(a for _, a in devices),
            "--discovery-broadcast=off"])
        try:
            pid = app.process.pid
            wid = harness.wait_for_window(xvfb, "loaded", pid=pid,
                                          timeout=120)
            harness.close_and_answer(xvfb, pid, wid)
            closed = time.monotonic()
            try:
                code = app.process.wait(timeout=limit)
            except subprocess.TimeoutExpired:
                raise AssertionError("still running %d s after the close"
                                     % limit)
            if code != 0:
                raise AssertionError("exit code %d:\n%s"
                                     % (code, app.stderr()[-2000:]))
            return time.monotonic() - closed
        finally:
            app.kill()
            shutil.rmtree(home, ignore_errors=True)
    finally:
        for process, _ in devices:
            harness.stop_process(process)
            process.stdout.close()
        shutil.rmtree(scratch, ignore_errors=True)


class StreamTest(harness.DisplayTestCase):
    def start_device(self, device_id, *faults):
        command = [sys.executable, SIMULATOR, "--id", device_id, "--port", "0",
                   "--log", os.path.join(self.scratch, device_id + ".log")]
        for fault in faults:
            command += ["--stream-fault", fault]
        process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        self.addCleanup(process.stdout.close)
        self.addCleanup(harness.stop_process, process)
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

    def test_closing_during_fetches_and_streams_ends_soon(self):
        """Fetches in the in-connection fallback and silent streams do not
        hold the program's end."""
        seconds = exit_after_close_under_load(self.xvfb, EXECUTABLE,
                                              limit=15)
        print("exit %.2f s after the close" % seconds)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
