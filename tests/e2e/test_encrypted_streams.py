"""Encrypted device streams through the real application: "Nabto.Stream"
from a page to simulated devices that hold a preshared key, with the key
file in the data folder; refusals, tampered packets, a device without
preshared-key support, a key file others can read, and a key file
changed while the program runs."""

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

import harness

EXECUTABLE = os.environ["VARNO_EXECUTABLE"]
SIMULATOR_DIR = harness.SIMULATOR_DIR
SIMULATOR = harness.SIMULATOR

KEY_ID = "00112233445566778899aabbccddeeff"
KEY = "a1b2c3d4e5f60718293a4b5c6d7e8f90"
OTHER_KEY_ID = "ffeeddccbbaa99887766554433221100"
OTHER_KEY = "0f0e0d0c0b0a09080706050403020100"
SECRETS = (KEY, OTHER_KEY, KEY_ID, OTHER_KEY_ID)

# Device: the simulator's key and faults.
DEVICES = {
    "psk-1.demo.nabto.example": ["--psk", KEY_ID + ":" + KEY],
    "tampered-1.demo.nabto.example": ["--psk", KEY_ID + ":" + KEY,
                                      "--stream-fault", "bad-tag-every:3"],
    "wrongkey-1.demo.nabto.example": ["--psk", KEY_ID + ":" + OTHER_KEY],
    "unknownid-1.demo.nabto.example": ["--psk", OTHER_KEY_ID + ":" + KEY],
    "nopsk-1.demo.nabto.example": ["--no-psk"],
}

PAGE = """<!doctype html><html><head><title>waiting</title></head>
<body><script>
function stream(argument) {
  return new Promise((resolve) => window.cefQuery({
    request: "Nabto.Stream" + argument,
    onSuccess: (text) => resolve(text),
    onFailure: (code, message) => resolve("failure " + code),
  }));
}
(async () => {
  const r = {};
  for (const device of DEVICES) {
    r[device] = await stream(" " + device + "?echo\\nhello");
  }
  document.title = "results:" + JSON.stringify(r);
})();
</script></body></html>""".replace("DEVICES", json.dumps(sorted(DEVICES)))


# Streams until one is answered (at most 60 tries, 0.5 s apart): the title
# shows the first answer, then every answer.
RETRY_PAGE = """<!doctype html><html><head><title>waiting</title></head>
<body><script>
function stream(argument) {
  return new Promise((resolve) => window.cefQuery({
    request: "Nabto.Stream" + argument,
    onSuccess: (text) => resolve(text),
    onFailure: (code, message) => resolve("failure " + code),
  }));
}
(async () => {
  const answers = [];
  for (let i = 0; i < 60; ++i) {
    answers.push(await stream(" DEVICE?echo\\nhello"));
    if (i == 0) document.title = "first:" + JSON.stringify(answers[0]);
    if (answers[i] != "Failed") break;
    await new Promise((resolve) => setTimeout(resolve, 500));
  }
  document.title = "results:" + JSON.stringify(answers);
})();
</script></body></html>"""


def read(path):
    with open(path) as f:
        return f.read()


class EncryptedStreamTest(harness.DisplayTestCase):
    def start_device(self, device_id, arguments):
        command = [sys.executable, SIMULATOR, "--id", device_id, "--port", "0",
                   "--log", os.path.join(self.scratch, device_id + ".log")]
        process = subprocess.Popen(command + arguments,
                                   stdout=subprocess.PIPE, text=True)
        self.addCleanup(process.stdout.close)
        self.addCleanup(harness.stop_process, process)
        line = process.stdout.readline()
        self.assertTrue(line.startswith("listening "), line)
        return line.split()[1]

    def launch(self, page, devices, keys, key_file_mode):
        """The running application and the path of its key file."""
        self.scratch = tempfile.mkdtemp(prefix="varno-psk-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        targets = [self.start_device(device, arguments)
                   for device, arguments in devices.items()]
        home = harness.make_home({
            "VARNOZuvizuv/index_main.html": page,
            "VARNOZuvizuv/unabto_basic_queries.xml":
                read(os.path.join(SIMULATOR_DIR, "unabto_basic_queries.xml")),
            "VARNOZuvizuv/nabto/device_keys": "# test keys\n" + keys,
        })
        self.addCleanup(shutil.rmtree, home, True)
        self.home = home
        key_file = os.path.join(home, ".local", "share", "VARNOZuvizuv",
                                "nabto", "device_keys")
        os.chmod(key_file, key_file_mode)
        app = harness.App(EXECUTABLE, self.xvfb, home, args=[
            "--discovery-targets=" + ",".join(targets),
            "--discovery-broadcast=off"])
        self.addCleanup(app.kill)
        return app, key_file

    def run_page(self, key_file_mode):
        """The page's results and the application's standard error."""
        keys = "".join("%s %s %s\n" % (device, KEY_ID, KEY)
                       for device in DEVICES)
        app, _ = self.launch(PAGE, DEVICES, keys, key_file_mode)
        wid = harness.wait_for_window(self.xvfb, r"results:.*",
                                      pid=app.process.pid, timeout=120)
        title = harness.window_names(self.xvfb, app.process.pid)[wid]
        harness.close_and_answer(self.xvfb, app.process.pid, wid)
        self.assertEqual(app.wait(), 0, app.stderr())
        return json.loads(title[len("results:"):]), app.stderr()

    def test_private_key_file(self):
        r, errors = self.run_page(stat.S_IRUSR | stat.S_IWUSR)
        self.assertEqual(r["psk-1.demo.nabto.example"], "+\nhello")
        self.assertEqual(r["tampered-1.demo.nabto.example"], "+\nhello")
        for device, reason in (
                ("wrongkey-1.demo.nabto.example", "wrong key, 0x8011"),
                ("unknownid-1.demo.nabto.example", "no key for this key id"),
                ("nopsk-1.demo.nabto.example",
                 "does not announce preshared-key connections")):
            self.assertEqual(r[device], "Failed", device)
            self.assertIn("Device %s: " % device, errors)
            self.assertIn(reason, errors)
        for secret in SECRETS:
            self.assertNotIn(secret, errors)
        log = read(os.path.join(self.scratch, "psk-1.demo.nabto.example.log"))
        self.assertIn('"psk-connect"', log)
        self.assertNotIn('"event": "connect"', log)
        # No null-cipher connection to any device with a key.
        for device in DEVICES:
            self.assertNotIn('"event": "connect"',
                             read(os.path.join(self.scratch, device + ".log")))

    def test_key_file_readable_by_others_is_refused(self):
        r, errors = self.run_page(0o644)
        for device in DEVICES:
            self.assertEqual(r[device], "Failed", device)
        self.assertIn("readable by group or others", errors)
        for secret in SECRETS:
            self.assertNotIn(secret, errors)
        # Kept where a person finds it later: no XDG_STATE_HOME here.
        log_file = os.path.join(self.home, ".local", "state", "VARNOZuvizuv",
                                "messages.log")
        self.assertEqual(stat.S_IMODE(os.stat(log_file).st_mode), 0o600)
        log = read(log_file)
        self.assertRegex(
            log, r"(?m)^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d Device keys: "
            r"\S+/device_keys: refused: .* is readable by group or others "
            r"\(mode 0644\)")
        for secret in SECRETS:
            self.assertNotIn(secret, log)
        for device in DEVICES:
            self.assertNotIn('"event": "connect"',
                             read(os.path.join(self.scratch, device + ".log")))

    def test_changed_key_file_is_read_without_a_restart(self):
        device = "psk-1.demo.nabto.example"
        app, key_file = self.launch(
            RETRY_PAGE.replace("DEVICE", device), {device: DEVICES[device]},
            "%s %s %s\n" % (device, KEY_ID, OTHER_KEY),
            stat.S_IRUSR | stat.S_IWUSR)
        harness.wait_for_window(self.xvfb, r"first:.*", pid=app.process.pid,
                                timeout=120)
        # Rewritten in place (its mode stays), with a modification time of
        # its own even within the same clock tick.
        before = os.stat(key_file).st_mtime_ns
        with open(key_file, "w") as f:
            f.write("%s %s %s\n" % (device, KEY_ID, KEY))
        if os.stat(key_file).st_mtime_ns == before:
            os.utime(key_file, ns=(before + 10**9, before + 10**9))
        wid = harness.wait_for_window(self.xvfb, r"results:.*",
                                      pid=app.process.pid, timeout=120)
        title = harness.window_names(self.xvfb, app.process.pid)[wid]
        harness.close_and_answer(self.xvfb, app.process.pid, wid)
        self.assertEqual(app.wait(), 0, app.stderr())
        answers = json.loads(title[len("results:"):])
        errors = app.stderr()
        self.assertEqual(answers[0], "Failed", answers)
        self.assertEqual(answers[-1], "+\nhello", answers)
        self.assertIn("Device %s: " % device, errors)
        self.assertIn("wrong key, 0x8011", errors)
        for secret in SECRETS:
            self.assertNotIn(secret, errors)
        log = read(os.path.join(self.scratch, device + ".log"))
        self.assertIn('"psk-refused"', log)
        self.assertIn('"psk-connect"', log)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
