"""Devices through the real application: discovery, interfaces and fetches
from a page, against simulated devices on 127.0.0.1."""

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

DEV1 = "e2e000000001.zuv.example"
DEV2 = "e2e000000002.zuv.example"
# Answers queries only inside a connection, as devices with connectionless
# queries compiled out do.
DEV3 = "e2e000000003.zuv.example"
FOREIGN = "e2eforeign01.acme.example"

# Runs its queries one after the other (ten at once at the end) and puts
# every outcome into the title.
FETCH_PAGE = """<!doctype html><html><head><title>waiting</title></head>
<body><script>
function ask(request) {
  return new Promise((resolve) => window.cefQuery({
    request: request,
    onSuccess: (text) => resolve(["ok", text]),
    onFailure: (code, message) => resolve(["fail", code, message]),
  }));
}
const dev1 = "nabto://DEV1/";
(async () => {
  const r = {};
  r.search = await ask("Nabto.Search");
  r.setifc = await ask("Nabto.SetIFC:DEV1:256");
  r.setifcMissing = await ask("Nabto.SetIFC:DEV1:515");
  r.readings = await ask("Nabto.Fetch:" + dev1 + "get_readings.json");
  r.set = await ask("Nabto.Fetch:" + dev1 + "set_setpoint.json?setpoint=215");
  r.get = await ask("Nabto.Fetch:" + dev1 + "get_setpoint.json");
  r.error = await ask("Nabto.Fetch:" + dev1 + "get_serial.json");
  r.dropped = await ask("Nabto.Fetch:" + dev1 + "get_zones.json");
  r.silent = await ask("Nabto.Fetch:" + dev1 + "get_name.json");
  r.badParameter = await ask("Nabto.Fetch:" + dev1 + "set_setpoint.json?setpoint=x");
  r.notAnAddress = await ask("Nabto.Fetch:http://DEV1/get_readings.json");
  r.ten = await Promise.all([...Array(10).keys()].map(
      (i) => ask("Nabto.Fetch:nabto://DEV2/ping.json?value=" + (1000 + i))));
  r.inside = [];
  for (const value of [7, 8]) {
    r.inside.push(await ask("Nabto.Fetch:nabto://DEV3/ping.json?value=" + value));
  }
  document.title = "results:" + JSON.stringify(r);
})();
</script></body></html>""".replace("DEV1", DEV1).replace("DEV2", DEV2) \
    .replace("DEV3", DEV3)

SLOW_PAGE = """<!doctype html><html><head><title>fetching</title></head>
<body><script>
window.cefQuery({request: "Nabto.Fetch:nabto://DEV1/get_device_info.json",
                 onSuccess: (t) => { document.title = "answered"; }});
</script></body></html>""".replace("DEV1", DEV1)


# Waits a while so the engine's own threads settle, then fires 2000 fetches
# at once at a device that answers each 100 ms late.
BURST_PAGE = """<!doctype html><html><head><title>settling</title></head>
<body><script>
function ask(request) {
  return new Promise((resolve) => window.cefQuery({
    request: request,
    onSuccess: (text) => resolve(["ok", text]),
    onFailure: (code, message) => resolve(["fail", code, message]),
  }));
}
(async () => {
  await new Promise((go) => setTimeout(go, 4000));
  document.title = "firing";
  const answers = await Promise.all([...Array(2000).keys()].map(
      (i) => ask("Nabto.Fetch:nabto://DEV2/ping.json?value=" + i)));
  let right = 0;
  answers.forEach((a, i) => {
    try {
      if (a[0] === "ok" && JSON.parse(a[1]).response.value === i) right++;
    } catch (e) {}
  });
  document.title = "burst:" + JSON.stringify(
      {answers: answers.length, right: right, sample: answers[0]});
})();
</script></body></html>""".replace("DEV2", DEV2)


def read(path):
    with open(path) as f:
        return f.read()


def events(log):
    if not os.path.exists(log):
        return []
    with open(log) as f:
        return [json.loads(line) for line in f if line.strip()]


class RemoteAccessTest(harness.DisplayTestCase):
    def start_device(self, device_id, *faults, arguments=()):
        log = os.path.join(self.scratch, device_id + ".log")
        command = [sys.executable, SIMULATOR, "--id", device_id, "--port", "0",
                   "--stray-bytes", "--log", log, *arguments]
        for fault in faults:
            command += ["--fault", fault]
        process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        self.addCleanup(process.stdout.close)
        self.addCleanup(harness.stop_process, process)
        line = process.stdout.readline()
        self.assertTrue(line.startswith("listening "), line)
        return line.split()[1], log

    def start_app(self, page, dev2_faults=()):
        self.scratch = tempfile.mkdtemp(prefix="varno-devices-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.dev1, self.dev1_log = self.start_device(
            DEV1, "get_serial.json=error", "get_zones.json=drop-first",
            "get_name.json=drop", "get_device_info.json=delay:2500")
        dev2, _ = self.start_device(DEV2, *dev2_faults)
        dev3, self.dev3_log = self.start_device(
            DEV3, arguments=["--no-connectionless-queries"])
        foreign, _ = self.start_device(FOREIGN)
        demo_xml = read(os.path.join(SIMULATOR_DIR, "demo_device.xml"))
        home = harness.make_home({
            "VARNOZuvizuv/index_main.html": page,
            "VARNOZuvizuv/unabto_basic_queries.xml":
                read(os.path.join(SIMULATOR_DIR, "unabto_basic_queries.xml")),
            "VARNOZuvizuv/FW_1_00/nabto/unabto_queries.xml": demo_xml,
        })
        self.addCleanup(shutil.rmtree, home, True)
        app = harness.App(EXECUTABLE, self.xvfb, home, args=[
            "--discovery-targets=%s,%s,%s,%s" % (self.dev1, dev2, dev3,
                                                 foreign)])
        self.addCleanup(app.kill)
        return app

    def test_search_interfaces_and_fetches(self):
        app = self.start_app(FETCH_PAGE)
        wid = harness.wait_for_window(self.xvfb, r"results:.*",
                                      pid=app.process.pid, timeout=60)
        title = harness.window_names(self.xvfb, app.process.pid)[wid]
        r = json.loads(title[len("results:"):])

        # Both simulated thermostats, not the other product's device.
        status, text = r["search"]
        self.assertEqual(status, "ok")
        found = json.loads(text)["devices"]
        self.assertEqual(sorted(found), [DEV1, DEV2, DEV3])
        self.assertEqual(text, '{ "devices" : [%s]}' %
                         ",".join('"%s"' % d for d in found))

        canceled = ["fail", -1, "The query has been canceled"]
        self.assertEqual(r["setifc"], ["ok", "ok"])
        self.assertEqual(r["setifcMissing"], canceled)

        def reply(key):
            self.assertEqual(r[key][0], "ok", key)
            return json.loads(r[key][1])

        readings = reply("readings")
        self.assertEqual(readings["request"], {})
        self.assertEqual(sorted(readings["response"]),
                         ["humidity", "temperature", "uptime"])
        self.assertTrue(all(isinstance(v, int)
                            for v in readings["response"].values()))
        self.assertEqual(reply("set"), {"request": {"setpoint": 215},
                                        "response": {"setpoint": 215}})
        self.assertEqual(reply("get")["response"], {"setpoint": 215})

        error = reply("error")["error"]
        self.assertEqual((error["event"], error["header"]), (1, "Device error"))

        self.assertEqual(reply("dropped")["response"], {"zones": [
            {"zone": 1, "temperature": 197}, {"zone": 2, "temperature": 204},
            {"zone": 3, "temperature": 211}]})
        log = events(self.dev1_log)
        dropped = [e["seq"] for e in log if e["event"] == "dropped"]
        resent = [e["seq"] for e in log if e["event"] == "resend"]
        self.assertIn(dropped[0], resent)

        silent = reply("silent")["error"]
        self.assertEqual(silent["header"], "No reply")
        self.assertIn("sent 4 times", silent["detail"])
        self.assertEqual(reply("badParameter")["error"]["header"],
                         "Bad parameters")
        self.assertEqual(r["notAnAddress"], ["ok", "Failed"])

        for i, (status, text) in enumerate(r["ten"]):
            self.assertEqual(status, "ok")
            self.assertEqual(json.loads(text)["response"], {"value": 1000 + i})

        # A device silent to connectionless queries is asked inside a
        # connection, and only the first query waits for the silence.
        for value, (status, text) in zip((7, 8), r["inside"]):
            self.assertEqual(status, "ok")
            self.assertEqual(json.loads(text), {"request": {"value": value},
                                                "response": {"value": value}})
        log = events(self.dev3_log)
        self.assertEqual(
            len([e for e in log if e["event"] == "connectionless-dropped"]),
            4)  # One query's sends, none for the second.
        self.assertEqual(len([e for e in log if e.get("inside")]), 2)

        harness.close_and_answer(self.xvfb, app.process.pid, wid)
        self.assertEqual(app.wait(), 0, app.stderr())

    def test_two_thousand_fetches_at_once_on_bounded_threads(self):
        app = self.start_app(BURST_PAGE, ["ping.json=delay:100"])
        pid = app.process.pid
        harness.wait_for_window(self.xvfb, "settling", pid=pid, timeout=60)
        # The engine's own threads, before the burst.
        idle = 0
        peak = 0
        deadline = time.monotonic() + 180
        title = ""
        while True:
            self.assertLess(time.monotonic(), deadline, app.stderr()[-2000:])
            names = harness.window_names(self.xvfb, pid).values()
            count = harness.thread_count(pid)
            if "settling" in names:
                idle = max(idle, count)
            else:
                peak = max(peak, count)
            done = [n for n in names if n.startswith("burst:")]
            if done:
                title = done[0]
                break
            time.sleep(0.05)
        r = json.loads(title[len("burst:"):])
        self.assertEqual((r["answers"], r["right"]), (2000, 2000), r["sample"])
        # At most the pool's 32 workers beyond the settled engine, with a
        # little room for the engine's own comings and goings.
        self.assertGreater(idle, 0)
        self.assertLessEqual(peak, idle + 32 + 8, (idle, peak))

    def test_shutdown_ends_a_running_fetch(self):
        """The fetch waits for a device that answers 2.5 s late; closing the
        window clears `ready`, the fetch gives up its resends, its worker
        ends and the program exits cleanly without waiting out the device."""
        app = self.start_app(SLOW_PAGE)
        wid = harness.wait_for_window(self.xvfb, r"fetching",
                                      pid=app.process.pid, timeout=60)
        deadline = time.monotonic() + 30
        while not any(e["event"] == "query" for e in events(self.dev1_log)):
            self.assertLess(time.monotonic(), deadline, "no fetch arrived")
            time.sleep(0.05)
        harness.close_and_answer(self.xvfb, app.process.pid, wid)
        self.assertEqual(app.wait(timeout=15), 0, app.stderr())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
