"""The shipped start page and the demo device page, used the way a person
uses them (X pointer and keyboard), against simulated thermostats and the
local HTTPS update server. What the pages show is read back through the
engine's remote debugging; screenshots go to VARNO_SCREENSHOTS."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import harness

EXECUTABLE = os.environ["VARNO_EXECUTABLE"]
ROOT = harness.ROOT
UI = os.path.join(ROOT, "ui")
SIMULATOR_DIR = harness.SIMULATOR_DIR
UPDATE_DIR = os.path.join(ROOT, "tools", "update_server")
sys.path.insert(0, UPDATE_DIR)
import make_packages  # noqa: E402

DEV1 = "demo00000001.zuv.example"
DEV2 = "demo00000002.zuv.example"


def read(path):
    with open(path) as f:
        return f.read()


def line(name, version):
    return ("FIRMWARE_FOLDER_NAME=%s;DEVICE_DRIVER_VERSION=%06d;"
            "DEVICE_DRIVER_UPDT=1;\n" % (name, version))


# The program's own entry first, the thermostats' page, one package with an
# update (into another minor) and two new ones: an update run installs three.
LOCAL_LIST = line("FW_3_01", 30102) + line("FW_1_00", 10000) + \
    line("FW_1_02", 10200)
SERVED = ["FW_3_01:30102", "FW_1_00:10000", "FW_1_02:10300:200000",
          "FW_2_00:20000:200000", "FW_4_00:40000:200000"]


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class UpdateServer:
    """The real update server; "_slow/" paths make runs long enough to
    watch."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="varno-update-")
        root = os.path.join(self.folder, "www")
        make_packages.main([root, *SERVED])
        port_file = os.path.join(self.folder, "port")
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(UPDATE_DIR, "update_server.py"),
             "--root", root, "--certs", os.path.join(self.folder, "certs"),
             "--port-file", port_file, "--slow-chunk", "4000",
             "--slow-delay", "0.03"], stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not os.path.exists(port_file):
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError("the update server did not start")
            time.sleep(0.1)
        self.port = int(read(port_file))
        self.ca_file = os.path.join(self.folder, "certs", "ca.pem")

    def stop(self):
        harness.stop_process(self.process)
        shutil.rmtree(self.folder, ignore_errors=True)


class StartPageFixture(harness.DisplayTestCase):
    """The update server, simulated thermostats and the program on a data
    folder like the demo's; the tests of other files build on it too."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server = UpdateServer()
        cls.addClassCleanup(cls.server.stop)

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="varno-start-")
        self.addCleanup(shutil.rmtree, self.scratch, True)

    def start_device(self, device_id, firmware="1.00", *faults, arguments=()):
        log = os.path.join(self.scratch, device_id + ".log")
        command = [sys.executable,
                   os.path.join(SIMULATOR_DIR, "device_simulator.py"),
                   "--id", device_id, "--port", "0", "--firmware", firmware,
                   "--log", log, *arguments]
        for fault in faults:
            command += ["--fault", fault]
        process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        self.addCleanup(process.stdout.close)
        self.addCleanup(harness.stop_process, process)
        # A stopped simulator takes its SIGTERM at once.
        self.addCleanup(process.send_signal, signal.SIGCONT)
        listening = process.stdout.readline()
        self.assertTrue(listening.startswith("listening "), listening)
        return process, listening.split()[1], log

    def start_app(self, devices=(), server_up=True, env=None, keys=None,
                  home=None, keys_mode=0o600, args=()):
        """The application on a data folder like the demo's, with the
        shipped start page (or again on the `home` of an earlier start).
        Returns the window and a debugger on the start page."""
        files = {name: read(os.path.join(UI, name)) for name in os.listdir(UI)}
        files.update({
            "unabto_basic_queries.xml": read(os.path.join(
                SIMULATOR_DIR, "unabto_basic_queries.xml")),
            "FW_1_00/static/index.html": read(os.path.join(
                SIMULATOR_DIR, "demo_package", "static", "index.html")),
            "FW_1_00/nabto/unabto_queries.xml": read(os.path.join(
                SIMULATOR_DIR, "demo_device.xml")),
            "FW_3_01/static/index.html": "<!doctype html><title>own</title>",
            "FW_1_02/static/index.html": "<!doctype html><title>old</title>",
            "DEVICE_DRIVER_FW_LIST.txt": LOCAL_LIST,
        })
        if keys:
            files["nabto/device_keys"] = keys
        if home is None:
            home = harness.make_home(
                {"VARNOZuvizuv/" + k: v for k, v in files.items()})
            self.addCleanup(shutil.rmtree, home, True)
        self.home = home
        self.data = os.path.join(home, ".local", "share", "VARNOZuvizuv")
        if keys:
            os.chmod(os.path.join(self.data, "nabto", "device_keys"),
                     keys_mode)
        port = self.server.port if server_up else closed_port()
        self.debug_port = harness.free_port()
        args = ["--update-server-url=https://127.0.0.1:%d/_slow/mavel/" % port,
                "--update-ca-file=" + self.server.ca_file,
                "--discovery-broadcast=off", *args]
        if devices:
            args.append("--discovery-targets=" + ",".join(devices))
        app = harness.App(EXECUTABLE, self.xvfb, home, args=args, env={
            "QTWEBENGINE_REMOTE_DEBUGGING": "127.0.0.1:%d" % self.debug_port,
            **(env or {})})
        self.addCleanup(app.kill)
        self.app = app
        wid = harness.wait_for_window(self.xvfb, "VARNOZuvizuv",
                                      pid=app.process.pid)
        page = harness.DevTools(self.debug_port, "index_main.html")
        self.addCleanup(page.close)
        page.wait_for("document.readyState === 'complete'")
        return wid, page

    def shot(self, name, wid=None):
        # The last change must have reached the screen before it is taken.
        time.sleep(0.5)
        harness.screenshot(self.xvfb, name, wid)

    def click(self, page, wid, selector):
        page.click(self.xvfb, wid, selector)

    def card(self, device_id):
        return '#device-list [data-device="%s"]' % device_id

    def open_device_page(self, open_it, device_id=DEV1,
                         ready="document.getElementById('setpoint')"
                               ".innerText !== '…'"):
        """Opens a device's page by `open_it` (a click or a key) and returns
        its window and its page once `ready` holds there."""
        known = harness.visible_windows(self.xvfb, self.app.process.pid)
        open_it()
        wid = harness.wait_for_new_window(self.xvfb, self.app.process.pid,
                                          known)
        device = harness.DevTools(self.debug_port, "device_id=" + device_id)
        self.addCleanup(device.close)
        device.wait_for(ready, what="the device page ready")
        return wid, device

    def row(self, name):
        return '#package-table [data-package="%s"]' % name

    def packages_read(self, page):
        # In any language: the status no longer says it is reading.
        return page.wait_for(
            "document.getElementById('packages-status').innerText !== "
            "t('packages.reading')", what="package list read")


class StartPageTest(StartPageFixture):
    def test_devices_open_their_page_and_show_when_they_stop_answering(self):
        dev1, address1, log1 = self.start_device(DEV1)
        _, address2, _ = self.start_device(DEV2, firmware="2.05")
        wid, page = self.start_app(devices=(address1, address2))

        # Both thermostats, with what they told about themselves.
        page.wait_for(
            "[...document.querySelectorAll('#device-list .card')]"
            ".filter((c) => /Demo thermostat/.test(c.innerText)).length == 2",
            what="two cards with their model")
        first = page.text(self.card(DEV1))
        self.assertIn("online", first)
        self.assertIn("Firmware\n1.00", first)
        self.assertIn("Device page\ninstalled", first)
        self.assertIn("Firmware\n2.05", page.text(self.card(DEV2)))
        self.assertIn("Device page\nnot installed", page.text(self.card(DEV2)))
        self.packages_read(page)
        self.assertIn("3 updates available.", page.text("#packages-status"))
        self.shot("start_page", wid)

        # A device whose page is missing cannot be opened, and says why.
        open2 = "document.querySelector('%s button')" % self.card(DEV2)
        self.assertTrue(page.evaluate(open2 + ".disabled"))
        self.assertEqual(page.evaluate(open2 + ".title"),
                         "No page is installed for firmware 2.05.")

        # Open: the device page comes up, no number typed anywhere.
        device_wid, device = self.open_device_page(
            lambda: self.click(page, wid, self.card(DEV1) + " button"),
            ready="/Updated/.test(document.getElementById('freshness').innerText)")
        self.assertRegex(device.text("#temperature"), r"^\d+\.\d °C$")
        self.assertRegex(device.text("#humidity"), r"^\d+ %$")
        self.assertEqual(device.text("#setpoint"), "20.5 °C")
        # Not a device of the streaming service: no stream section.
        self.assertIs(device.evaluate(
            "document.getElementById('stream').hidden"), True)
        # Live: the values move on by themselves.
        uptime = device.text("#uptime")
        device.wait_for("document.getElementById('uptime').innerText != %s"
                        % json.dumps(uptime), what="a newer reading")
        self.shot("device_page", device_wid)

        # 99 is refused by the page and never reaches the thermostat; 22.5
        # is sent with Enter, saved and read back.
        def setpoints_sent():
            return [e["request"]["setpoint"] for e in events(log1)
                    if e.get("query") == "set_setpoint.json"]
        self.click(device, device_wid, "#new-setpoint")
        harness.xdotool(self.xvfb, "type", "--delay", "50", "99")
        harness.xdotool(self.xvfb, "key", "Return")
        device.wait_for("/outside the thermostat's range: choose a value "
                        "from 5 to 30/.test(document.getElementById("
                        "'setpoint-result').innerText)", what="99 refused")
        self.shot("setpoint_refused", device_wid)
        self.assertEqual(setpoints_sent(), [])
        harness.xdotool(self.xvfb, "key", "ctrl+a")
        harness.xdotool(self.xvfb, "type", "--delay", "50", "22.5")
        harness.xdotool(self.xvfb, "key", "Return")
        device.wait_for("document.getElementById('setpoint-result').innerText"
                        " == 'Saved: the setpoint is now 22.5 °C.'",
                        what="22.5 saved")
        self.assertEqual(setpoints_sent(), [225])
        self.assertEqual(device.text("#setpoint"), "22.5 °C")

        # The thermostat stops answering: its page greys out, and the start
        # page's own refresh marks its card.
        dev1.send_signal(signal.SIGSTOP)
        device.wait_for("document.getElementById('now').classList"
                        ".contains('stale')", what="device page greyed")
        self.assertRegex(device.text("#freshness"),
                         r"^Not answering since \d\d:\d\d; the values shown "
                         r"are from \d\d:\d\d \(the thermostat did not "
                         r"answer\)\.$")
        self.shot("device_page_not_answering", device_wid)
        page.wait_for("document.querySelector('%s').classList"
                      ".contains('stale')" % self.card(DEV1), timeout=45,
                      what="card marked by the 30 s refresh")
        self.assertRegex(page.text(self.card(DEV1)),
                         r"not answering \(last seen \d\d:\d\d\)")
        self.assertIn("online", page.text(self.card(DEV2)))
        # No message box on the way: just the two pages.
        self.assertEqual(sorted(harness.window_names(
            self.xvfb, self.app.process.pid).values()),
            ["VARNOZuvizuv", DEV1.split(".")[0] + " – Demo thermostat"])
        harness.xdotool(self.xvfb, "windowraise", str(wid))
        self.shot("start_page_not_answering", wid)

        # Back again: fresh values, and the card is online after a search.
        dev1.send_signal(signal.SIGCONT)
        device.wait_for("!document.getElementById('now').classList"
                        ".contains('stale')", what="device page fresh again")
        self.assertTrue(device.text("#freshness").startswith("Updated "))
        self.click(page, wid, "#search-button")
        page.wait_for("!document.querySelector('%s').classList"
                      ".contains('stale')" % self.card(DEV1),
                      what="card online again")

    def test_the_demo_device_with_a_key_is_read_over_an_encrypted_stream(self):
        device_id = "thermostat-1.demo.nabto.example"
        key_id, key = "00112233445566778899aabbccddeeff", \
            "a1b2c3d4e5f60718293a4b5c6d7e8f90"
        _, address, log = self.start_device(
            device_id, arguments=["--psk", key_id + ":" + key])
        wid, page = self.start_app(
            devices=(address,),
            keys="%s %s %s\n" % (device_id, key_id, key))
        page.wait_for("/online/.test(document.querySelector('%s').innerText)"
                      % self.card(device_id), what="the device's card")
        device_wid, device = self.open_device_page(
            lambda: self.click(page, wid, self.card(device_id) + " button"),
            device_id, ready="/Read over the stream at/.test(document."
                             "getElementById('stream-result').innerText)")
        self.assertRegex(device.text("#stream-temperature"), r"^\d+\.\d °C$")
        self.assertRegex(device.text("#stream-humidity"), r"^\d+ %$")
        device.wait_for("/Updated/.test(document.getElementById('freshness')"
                        ".innerText)", what="first readings")
        self.shot("device_page_stream", device_wid)
        # The stream and the page's fetches ran inside the encrypted
        # connection, never in the clear.
        happened = events(log)
        self.assertTrue(any(e["event"] == "psk-connect" for e in happened))
        self.assertFalse(any(e["event"] == "connect" for e in happened))
        self.assertTrue(any(e.get("inside") and e.get("cipher") == "psk"
                            for e in happened))
        self.assertFalse(any("seq" in e and e["event"] == "query"
                             for e in happened))

    def test_keyboard_alone_opens_a_device_and_sets_it(self):
        _, address, log = self.start_device(DEV1)
        wid, page = self.start_app(devices=(address,))
        page.wait_for("/Demo thermostat/.test(document.querySelector('%s')"
                      ".innerText)" % self.card(DEV1), what="card")
        harness.xdotool(self.xvfb, "windowfocus", "--sync", str(wid))

        def tab_to(target, what):
            for _ in range(20):
                harness.xdotool(self.xvfb, "key", "Tab")
                if page.evaluate(target):
                    return
            self.fail("Tab never reached " + what)
        tab_to("document.activeElement.innerText == 'Search again'",
               "the search button")
        tab_to("document.activeElement.getAttribute('aria-label') == "
               "'Open %s'" % DEV1, "the Open button")
        # The focus shows.
        self.assertNotEqual(page.evaluate(
            "getComputedStyle(document.activeElement).outlineStyle"), "none")
        device_wid, device = self.open_device_page(
            lambda: harness.xdotool(self.xvfb, "key", "Return"),
            ready="/Updated/.test(document.getElementById('freshness').innerText)")
        harness.xdotool(self.xvfb, "windowfocus", "--sync", str(device_wid))
        for _ in range(10):
            harness.xdotool(self.xvfb, "key", "Tab")
            if device.evaluate("document.activeElement.id == 'new-setpoint'"):
                break
        else:
            self.fail("Tab never reached the setpoint box")
        harness.xdotool(self.xvfb, "type", "--delay", "50", "21")
        harness.xdotool(self.xvfb, "key", "Return")
        device.wait_for("document.getElementById('setpoint-result').innerText"
                        " == 'Saved: the setpoint is now 21.0 °C.'",
                        what="21 saved")
        self.assertIn(210, [e["request"].get("setpoint") for e in events(log)
                            if e.get("query") == "set_setpoint.json"])

    def test_about_names_the_message_log_and_shows_its_last_lines(self):
        _, address, _ = self.start_device(DEV1)
        state = os.path.join(self.scratch, "state")
        wid, page = self.start_app(
            devices=(address,), env={"XDG_STATE_HOME": state},
            keys=DEV1 + " 1 " + "00" * 16 + "\n", keys_mode=0o644)
        self.packages_read(page)
        # Asking the device reads the key file, which is refused.
        page.wait_for("document.querySelector('%s') !== null"
                      % self.card(DEV1), what="card")
        self.click(page, wid, "#about summary")
        log = os.path.join(state, "VARNOZuvizuv", "messages.log")
        page.wait_for("document.getElementById('log-path').innerText === %s"
                      % json.dumps(log), what="the log's path")
        page.wait_for("/device_keys: refused: .* readable by group or others/"
                      ".test(document.getElementById('log-lines').innerText)",
                      what="the refused key file's line")
        self.assertNotIn("00" * 16, page.text("#log-lines"))
        self.assertIn("its list was read",
                      page.text("#server-state"))
        self.click(page, wid, "#copy-diagnostics")
        page.wait_for("document.getElementById('copy-result').innerText "
                      "=== 'Copied.'", what="diagnostics copied")
        self.shot("about_log", wid)

    def test_a_device_keeps_a_name_of_its_own_and_is_remembered(self):
        _, address, _ = self.start_device(DEV1)
        wid, page = self.start_app(devices=(address,))
        card = self.card(DEV1)
        page.wait_for("/Demo thermostat/.test(document.querySelector('%s')"
                      ".innerText)" % card, what="card")
        self.click(page, wid, card + " [data-key='rename:%s']" % DEV1)
        page.wait_for("document.activeElement.id === 'name-%s'" % DEV1,
                      what="the name field")
        harness.xdotool(self.xvfb, "type", "--delay", "30", "Kitchen")
        harness.xdotool(self.xvfb, "key", "Return")
        page.wait_for("document.querySelector(%s).innerText === 'Kitchen'"
                      % json.dumps(card + " h3"),
                      what="its own name on the card")
        # Its window carries the name too.
        self.click(page, wid, card + " button")
        device_wid = harness.wait_for_window(
            self.xvfb, "Kitchen – Demo thermostat", pid=self.app.process.pid)
        # The device page's link brings a closed start page back.
        harness.close_and_answer(self.xvfb, self.app.process.pid, wid)
        deadline = time.monotonic() + 30
        while wid in harness.window_names(self.xvfb, self.app.process.pid):
            self.assertLess(time.monotonic(), deadline, "start page stays")
            time.sleep(0.1)
        device = harness.DevTools(self.debug_port, "device_id=" + DEV1)
        self.addCleanup(device.close)
        device.wait_for("document.readyState === 'complete'")
        self.click(device, device_wid, "#start-page")
        harness.wait_for_window(self.xvfb, "VARNOZuvizuv",
                                pid=self.app.process.pid)

        # The next start, with the device gone: remembered, named, and said
        # to be not answering since it was last seen.
        for window in sorted(harness.window_names(
                self.xvfb, self.app.process.pid)):
            harness.close_and_answer(self.xvfb, self.app.process.pid, window)
        self.assertEqual(self.app.wait(), 0, self.app.stderr())
        wid, page = self.start_app(home=self.home)
        page.wait_for("/not answering \\(last seen \\d\\d:\\d\\d\\)/.test("
                      "document.querySelector('%s').innerText)" % card,
                      timeout=60, what="the device remembered")
        self.assertEqual(page.text(card + " h3"), "Kitchen")
        self.assertTrue(page.evaluate(
            "document.getElementById('device-filter').hidden"))

        # Many devices: a filter finds one.
        page.evaluate(
            "(() => { const s = JSON.parse(localStorage.getItem("
            "'varno.devices')); for (let i = 0; i < 6; i++) "
            "s['other' + i + '.zuv.example'] = {}; localStorage.setItem("
            "'varno.devices', JSON.stringify(s)); location.reload(); })()")
        page.wait_for("document.readyState === 'complete' && "
                      "!document.getElementById('device-filter').hidden",
                      what="the filter box")
        self.click(page, wid, "#device-filter-text")
        harness.xdotool(self.xvfb, "type", "--delay", "30", "kitch")
        page.wait_for("document.querySelectorAll('#device-list .card')"
                      ".length === 1", what="one card left")
        self.assertEqual(page.text("#device-filter-count"), "1 of 7 shown")

    def test_a_missing_page_is_installed_and_device_errors_are_words(self):
        _, address1, _ = self.start_device(DEV1, "1.00",
                                           "set_setpoint.json=error")
        _, address2, _ = self.start_device(DEV2, "2.00")
        wid, page = self.start_app(devices=(address1, address2))
        card2 = self.card(DEV2)
        page.wait_for("/not installed; the update server offers it/.test("
                      "document.querySelector('%s').innerText)" % card2,
                      what="offer to install")
        # Nothing to open before its page is there.
        self.assertTrue(page.evaluate(
            "document.querySelector('%s button').disabled" % card2))
        self.click(page, wid, card2 + " [data-key='install:%s']" % DEV2)
        page.wait_for("/The page for firmware 2.00 is installed/.test("
                      "document.querySelector('%s').innerText)" % card2,
                      timeout=60, what="page installed")
        self.assertTrue(os.path.isfile(os.path.join(
            self.data, "FW_2_00", "static", "index.html")))
        self.assertIn(line("FW_2_00", 20000), read(os.path.join(
            self.data, "DEVICE_DRIVER_FW_LIST.txt")))
        page.wait_for("/Device page\\ninstalled/.test(document.querySelector("
                      "'%s').innerText)" % card2, what="card says installed")
        self.click(page, wid, card2 + " button")
        harness.wait_for_window(self.xvfb, "FW_2_00 020000",
                                pid=self.app.process.pid)

        device_wid, device = self.open_device_page(
            lambda: self.click(page, wid, self.card(DEV1) + " button"),
            ready="/Updated/.test(document.getElementById('freshness').innerText)")
        self.click(device, device_wid, "#new-setpoint")
        harness.xdotool(self.xvfb, "type", "--delay", "50", "21")
        harness.xdotool(self.xvfb, "key", "Return")
        device.wait_for("document.getElementById('setpoint-result').innerText"
                        " == 'Not saved: the thermostat reported an error.'",
                        what="the device's refusal in words")
        # Once the field is emptied the error is no longer true.
        harness.xdotool(self.xvfb, "key", "ctrl+a", "BackSpace")
        device.wait_for("document.getElementById('setpoint-result').innerText"
                        " === ''", what="the error gone with the value")

    def run_marked(self, page, wid):
        self.packages_read(page)
        self.assertIn("3 updates available.", page.text("#packages-status"))
        self.click(page, wid, "#update-button")
        page.wait_for("!document.getElementById('run').hidden",
                      what="run shown")

    def test_update_run_shows_progress_and_ends_with_a_summary(self):
        wid, page = self.start_app()
        self.packages_read(page)
        # The program's own entry has no check box and is explained.
        own = page.text(self.row("FW_3_01"))
        self.assertIn("never by a run", own)
        self.assertEqual(page.evaluate(
            "document.querySelectorAll('%s input, %s button').length" %
            (self.row("FW_3_01"), self.row("FW_3_01"))), 0)
        self.assertIn("Used by the program itself", own)
        self.assertTrue(page.evaluate(
            "!document.getElementById('first-row-note').hidden"))
        self.assertIn("1.02.00", page.text(self.row("FW_1_02")))
        self.assertIn("1.03.00", page.text(self.row("FW_1_02")))

        self.run_marked(page, wid)
        page.wait_for("/Installing package 2 of 3: FW_2_00/.test("
                      "document.getElementById('run-label').innerText) && "
                      "/Downloading/.test(document.getElementById('run-step')"
                      ".innerText)", what="package 2 of 3 downloading")
        # The bytes and the rate, from the host's report, not only a
        # percentage that may sit still on a slow line.
        page.wait_for("/Downloading, \\d+ % \\([\\d.]+ (bytes|kB|MB) of "
                      "[\\d.]+ (kB|MB), [\\d.]+ (bytes|kB|MB)\\/s\\)/.test("
                      "document.getElementById('run-step').innerText)",
                      what="bytes and rate")
        bar = page.evaluate("document.getElementById('run-bar').value")
        self.assertGreater(bar, 33)
        self.assertLess(bar, 67)
        self.assertTrue(page.evaluate(
            "document.getElementById('update-button').disabled && "
            "document.getElementById('check-button').disabled && "
            "!document.getElementById('stop-button').disabled"))
        self.shot("update_run", wid)

        page.wait_for("!document.getElementById('run-summary').hidden",
                      timeout=60, what="summary")
        self.assertEqual(page.text("#run-summary"),
                         "Update finished: 3 installed, 0 failed, 0 skipped.")
        self.assertTrue(page.evaluate("document.getElementById('run').hidden"))
        # The list read after the run decides each package's result.
        page.wait_for("/Installed 4.00.00/.test(document.querySelector('%s')"
                      ".innerText)" % self.row("FW_4_00"), what="results")
        self.assertIn("Installed 1.03.00", page.text(self.row("FW_1_02")))
        self.assertIn("Installed 2.00.00", page.text(self.row("FW_2_00")))
        self.assertTrue(os.path.isfile(os.path.join(
            self.data, "FW_1_03", "static", "index.html")))
        self.shot("update_summary", wid)

        # Remove asks first; Escape keeps the package.
        remove = self.row("FW_2_00") + " button"
        self.click(page, wid, remove)
        page.wait_for("document.getElementById('confirm-remove').open",
                      what="confirmation")
        self.assertIn("Remove the package FW_2_00 (version 2.00.00)?",
                      page.text("#confirm-text"))
        self.shot("remove_confirmation", wid)
        harness.xdotool(self.xvfb, "key", "Escape")
        page.wait_for("!document.getElementById('confirm-remove').open",
                      what="confirmation closed")
        time.sleep(0.5)
        self.assertTrue(os.path.isdir(os.path.join(self.data, "FW_2_00")))
        self.click(page, wid, remove)
        page.wait_for("document.getElementById('confirm-remove').open",
                      what="confirmation again")
        self.click(page, wid, "#confirm-ok")
        page.wait_for("/The package FW_2_00 was removed\\./.test("
                      "document.getElementById('run-summary').innerText)",
                      what="removed")
        self.assertFalse(os.path.exists(os.path.join(self.data, "FW_2_00")))
        page.wait_for("/not installed/.test(document.querySelector('%s')"
                      ".innerText)" % self.row("FW_2_00"), what="row updated")

    def test_stop_finishes_the_current_package_and_skips_the_rest(self):
        wid, page = self.start_app()
        self.run_marked(page, wid)
        page.wait_for("/package 1 of 3/.test(document.getElementById("
                      "'run-label').innerText) && /Downloading/.test("
                      "document.getElementById('run-step').innerText)",
                      what="first package downloading")
        self.click(page, wid, "#stop-button")
        self.assertEqual(page.text("#stop-button"),
                         "Stopping after the current package…")
        self.assertTrue(page.evaluate(
            "document.getElementById('stop-button').disabled"))
        page.wait_for("!document.getElementById('run-summary').hidden",
                      timeout=60, what="summary")
        self.assertEqual(page.text("#run-summary"),
                         "Update stopped: 1 installed, 0 failed, 2 skipped.")
        page.wait_for("/Skipped \\(stopped\\)/.test(document.querySelector("
                      "'%s').innerText)" % self.row("FW_2_00"), what="results")
        self.assertIn("Installed 1.03.00", page.text(self.row("FW_1_02")))
        self.assertIn("Skipped (stopped)", page.text(self.row("FW_4_00")))
        self.assertIn(line("FW_2_00", 0), read(os.path.join(
            self.data, "DEVICE_DRIVER_FW_LIST.txt")))

    def test_without_the_update_server_installed_packages_stay_listed(self):
        wid, page = self.start_app(server_up=False)
        self.packages_read(page)
        # No devices either: the page says what to check.
        page.wait_for("/--discovery-targets/.test(document.getElementById("
                      "'devices-status').innerText)", what="what to check")
        # The host's report tells an unreachable server from one with
        # nothing new.
        status = page.text("#packages-status")
        self.assertTrue(status.startswith(
            "3 packages are installed. The update server could not be "
            "reached (the server refused the connection"), status)
        self.assertNotIn("No updates found", status)
        self.assertNotIn("Removed", page.text("#package-table"))
        rows = page.evaluate("[...document.querySelectorAll("
                             "'#package-table tbody tr')].map((r) => "
                             "r.dataset.package)")
        self.assertEqual(rows, ["FW_3_01", "FW_1_00", "FW_1_02"])
        self.assertNotIn("Update available", page.text("#package-table"))
        self.click(page, wid, "#update-button")
        page.wait_for("/Nothing to install/.test(document.getElementById("
                      "'run-summary').innerText)", what="nothing to install")
        self.assertTrue(page.evaluate("document.getElementById('run').hidden"))

    def test_the_pages_follow_a_dark_preference(self):
        """The preference through the environment as a desktop session
        would set it (no portal in the test's session): the page's own
        background is dark, and light is the default."""
        for env, dark in (({"VARNO_COLOR_SCHEME": "dark"}, True), ({}, False)):
            with self.subTest(dark=dark):
                wid, page = self.start_app(env=env)
                self.packages_read(page)
                self.assertEqual(page.evaluate(
                    "matchMedia('(prefers-color-scheme: dark)').matches"),
                    dark)
                x, y, width, height = harness.geometry(self.xvfb, wid)
                # The page's background, once drawn.
                deadline = time.monotonic() + 20
                while True:
                    # Bottom left: the body's margin, clear of the
                    # scroll bar.
                    color = harness.pixel(self.xvfb, wid, 5, height - 5)
                    bright = sum(color) / 3
                    if (bright < 60) if dark else (bright > 200):
                        break
                    self.assertLess(time.monotonic(), deadline, color)
                    time.sleep(0.2)
                if dark:
                    self.shot("start_page_dark", wid)
                self.app.kill()

    def test_layout_holds_at_800x600_and_at_200_percent(self):
        cases = [("800x600", {}, (800, 600)),
                 ("200_percent", {"QT_SCALE_FACTOR": "2"}, (1280, 800))]
        for name, env, size in cases:
            with self.subTest(name):
                wid, page = self.start_app(env=env)
                harness.xdotool(self.xvfb, "windowsize", "--sync", str(wid),
                                str(size[0]), str(size[1]))
                scale = 2 if env else 1
                page.wait_for("innerWidth == %d" % (size[0] // scale),
                              what="window resized")
                self.packages_read(page)
                page.evaluate("document.getElementById('about').open = true")
                self.assertTrue(page.evaluate(
                    "document.documentElement.scrollWidth <= innerWidth"),
                    "the page scrolls sideways")
                # Every button is wholly inside the page's width.
                self.assertEqual(page.evaluate(
                    "[...document.querySelectorAll('button')].filter((b) => "
                    "b.offsetParent && b.getBoundingClientRect().right > "
                    "innerWidth).length"), 0)
                self.shot("start_page_" + name, wid)
                self.app.kill()


def events(log):
    if not os.path.exists(log):
        return []
    with open(log) as f:
        return [json.loads(text) for text in f if text.strip()]


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
