"""Where discovery goes: with --discovery-broadcast=off nothing leaves
through a network interface; without it the broadcast reaches a device on
another network namespace, also through an interface whose address was
added without a broadcast address."""

import json
import os
import select
import shutil
import subprocess
import sys
import time
import unittest

import harness

EXECUTABLE = os.environ["VARNO_EXECUTABLE"]
SIMULATOR_DIR = harness.SIMULATOR_DIR
SIMULATOR = harness.SIMULATOR

DEVICE = "netdev000001.zuv.example"
UNKNOWN = "nowhere00001.zuv.example"

# A search, then a fetch from the device of the test (found by broadcast or
# not at all), then one from a device that is nowhere.
PAGE = """<!doctype html><html><head><title>waiting</title></head>
<body><script>
function ask(request) {
  return new Promise((resolve) => window.cefQuery({
    request: request,
    onSuccess: (text) => resolve(["ok", text]),
    onFailure: (code, message) => resolve(["fail", code, message]),
  }));
}
(async () => {
  const r = {};
  r.search = await ask("Nabto.Search");
  r.device = await ask("Nabto.Fetch:nabto://DEVICE/ping.json?value=4242");
  r.unknown = await ask("Nabto.Fetch:nabto://UNKNOWN/get_device_info.json");
  document.title = "results:" + JSON.stringify(r);
})();
</script></body></html>""".replace("DEVICE", DEVICE).replace("UNKNOWN",
                                                           UNKNOWN)


def read(path):
    with open(path) as f:
        return f.read()


def ip(*args):
    subprocess.run(["ip", *args], check=True, timeout=10,
                   capture_output=True)


def tx_packets(interface):
    return int(read(f"/sys/class/net/{interface}/statistics/tx_packets"))


def read_line(process, timeout):
    """The first line a process prints, or a failure after `timeout`."""
    ready, _, _ = select.select([process.stdout], [], [], timeout)
    if not ready:
        raise AssertionError(f"no output within {timeout} s")
    return process.stdout.readline()


class DiscoveryNetworkTest(harness.DisplayTestCase):
    @classmethod
    def setUpClass(cls):
        if not os.environ.get("VARNO_NETNS_INTERFACE"):
            raise unittest.SkipTest("not in a test network namespace")
        super().setUpClass()

    def run_page(self, args, env=None):
        home = harness.make_home({
            "VARNOZuvizuv/index_main.html": PAGE,
            "VARNOZuvizuv/unabto_basic_queries.xml":
                read(os.path.join(SIMULATOR_DIR, "unabto_basic_queries.xml")),
        })
        self.addCleanup(shutil.rmtree, home, True)
        app = harness.App(EXECUTABLE, self.xvfb, home, args=args, env=env)
        self.addCleanup(app.kill)
        wid = harness.wait_for_window(self.xvfb, r"results:.*",
                                      pid=app.process.pid, timeout=60)
        title = harness.window_names(self.xvfb, app.process.pid)[wid]
        harness.close_and_answer(self.xvfb, app.process.pid, wid)
        self.assertEqual(app.wait(timeout=30), 0, app.stderr())
        return json.loads(title[len("results:"):])

    def assert_not_found(self, result):
        self.assertEqual(result["search"], ["ok", '{ "devices" : []}'])
        for key in ("device", "unknown"):
            status, text = result[key]
            self.assertEqual(status, "ok")
            self.assertNotIn("response", text)

    def test_broadcast_off_sends_nothing_on_the_network(self):
        interface = os.environ["VARNO_NETNS_INTERFACE"]
        before = tx_packets(interface)
        self.assert_not_found(self.run_page(["--discovery-broadcast=off"]))
        self.assertEqual(tx_packets(interface), before)

        # The environment variable means the same.
        self.assert_not_found(self.run_page(
            [], env={"VARNO_DISCOVERY_BROADCAST": "off"}))
        self.assertEqual(tx_packets(interface), before)

        # Without the switch the search and the lookups are broadcast there.
        self.assert_not_found(self.run_page([]))
        self.assertGreater(tx_packets(interface), before)

    def start_device_across_veth(self):
        """The simulator in a network namespace of its own, listening on
        0.0.0.0:5570 behind a veth pair; both ends get addresses without a
        broadcast address."""
        peer_setup = (
            "i=0; while ! ip link show vdev >/dev/null 2>&1; do "
            "i=$((i+1)); [ $i -lt 400 ] || exit 3; sleep 0.05; done; "
            "ip link set lo up && ip addr add 10.77.0.2/24 dev vdev && "
            "ip link set vdev up && exec \"$0\" \"$@\"")
        device = subprocess.Popen(
            ["unshare", "--net", "sh", "-c", peer_setup, sys.executable,
             SIMULATOR, "--id", DEVICE, "--address", "0.0.0.0",
             "--port", "5570"],
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(device.stdout.close)
        self.addCleanup(device.wait, 10)
        self.addCleanup(device.terminate)
        # The peer end must go into the device's namespace, not ours: wait
        # until unshare has made it (slow on a loaded machine).
        ours = os.readlink("/proc/self/ns/net")
        deadline = time.monotonic() + 20
        while os.readlink(f"/proc/{device.pid}/ns/net") == ours:
            self.assertLess(time.monotonic(), deadline,
                            "no namespace for the device")
            time.sleep(0.01)
        ip("link", "add", "vapp", "type", "veth", "peer", "name", "vdev",
           "netns", str(device.pid))
        self.addCleanup(subprocess.run, ["ip", "link", "del", "vapp"],
                        capture_output=True, timeout=10)
        ip("addr", "add", "10.77.0.1/24", "dev", "vapp")
        ip("link", "set", "vapp", "up")
        line = read_line(device, 20)
        self.assertTrue(line.startswith("listening "), line)

    def test_broadcast_without_a_configured_broadcast_address(self):
        self.start_device_across_veth()
        self.assertNotIn("brd", subprocess.run(
            ["ip", "-4", "addr", "show", "vapp"], capture_output=True,
            text=True, timeout=10).stdout)

        result = self.run_page([])
        self.assertEqual(result["search"],
                         ["ok", '{ "devices" : ["%s"]}' % DEVICE])
        status, text = result["device"]
        self.assertEqual(status, "ok")
        self.assertEqual(json.loads(text)["response"], {"value": 4242})

        self.assert_not_found(self.run_page(["--discovery-broadcast=off"]))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
