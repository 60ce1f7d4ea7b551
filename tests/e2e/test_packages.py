"""Package list, installs and updates in the real application, against the
real local HTTPS update server, with every ProgressUpdate call the page gets.

The page writes what it saw into result.json in its data folder (through
"Nabto.SaveFile") and then sets its title to "done"; message boxes that come
up meanwhile are closed by the test, which records their captions."""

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
HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "..", "tools", "update_server")
sys.path.insert(0, TOOLS)
import make_packages  # noqa: E402
import sign_list  # noqa: E402

PAGE = """<!doctype html><html><head><title>waiting</title></head>
<body><script>
const calls = [];
function ProgressUpdate(percent, text) { calls.push([percent, text]); }
function ask(request) {
  return new Promise((resolve) => window.cefQuery({
    request: request,
    onSuccess: (text) => resolve(["ok", text]),
    onFailure: (code, message) => resolve(["fail", code, message])}));
}
function waitForCall(part) {
  return new Promise((resolve) => {
    const look = () => calls.some((c) => c[1].includes(part))
        ? resolve() : setTimeout(look, 20);
    look();
  });
}
(async () => {
  const r = {};
  %s
  r.calls = calls;
  const bytes = new TextEncoder().encode(JSON.stringify(r));
  await ask("Nabto.SaveFile:result.json?" + Array.from(bytes).join(","));
  document.title = "done";
})();
</script></body></html>"""

MESSAGE_CAPTIONS = ("Error", "Errore", "Warning",
                    "The Content-Length header was not found")


def item(name, fw, new_fw, flag=1):
    return ('{"name":"%s","fw_ver":"%06d","new_fw_ver":"%06d","upd_en":%d}'
            % (name, fw, new_fw, flag))


def json_list(*items):
    return '{ "html_dd" : [' + ",".join(items) + "]}"


def line(name, version, flag=1):
    return ("FIRMWARE_FOLDER_NAME=%s;DEVICE_DRIVER_VERSION=%06d;"
            "DEVICE_DRIVER_UPDT=%d;\n" % (name, version, flag))


def request(command, argument):
    """A request as a script string."""
    return json.dumps(command + ":" + argument)


def script(*steps):
    return "\n  ".join(steps)


def has_default_route():
    try:
        with open("/proc/net/route") as f:
            for row in f.read().splitlines()[1:]:
                fields = row.split()
                if len(fields) >= 8 and fields[1] == "00000000" and \
                        fields[7] == "00000000" and int(fields[3], 16) & 1:
                    return True
    except OSError:
        return True
    return False


def make_exact_package(path, name, version, size):
    """An archive of three entries that is exactly `size` bytes long."""
    make_packages.make_package(path, name, version, 1000)
    extra = 1000 + size - os.path.getsize(path)
    make_packages.make_package(path, name, version, extra)
    assert os.path.getsize(path) == size


class UpdateServer:
    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="varno-update-")
        self.root = os.path.join(self.folder, "www")
        make_packages.main([self.root, "FW_1_02:10300", "FW_2_00:20000",
                            "FW_4_00:40000:200000"])
        make_exact_package(
            os.path.join(self.root, "mavel", "FW_5_00", "html_dd.zip"),
            "FW_5_00", 50000, 1000000)
        port_file = os.path.join(self.folder, "port")
        wrong_file = os.path.join(self.folder, "wrong-port")
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(TOOLS, "update_server.py"),
             "--root", self.root, "--certs", os.path.join(self.folder, "certs"),
             "--port-file", port_file, "--wrong-port-file", wrong_file,
             "--slow-chunk", "4000", "--slow-delay", "0.02"])
        deadline = time.monotonic() + 60
        while not (os.path.exists(port_file) and os.path.exists(wrong_file)):
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError("the update server did not start")
            time.sleep(0.1)
        with open(port_file) as f:
            self.port = int(f.read())
        with open(wrong_file) as f:
            self.wrong_port = int(f.read())
        self.ca_file = os.path.join(self.folder, "certs", "ca.pem")
        self.public_key = os.path.join(self.folder, "certs",
                                       "list-signing.pub.pem")
        self.signing_key = os.path.join(self.folder, "certs",
                                        "list-signing.key")

    def url(self, path, port=None):
        return "https://127.0.0.1:%d/%s" % (port or self.port, path)

    def stop(self):
        harness.stop_process(self.process)
        shutil.rmtree(self.folder, ignore_errors=True)


class PackagesTest(harness.DisplayTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server = UpdateServer()
        cls.addClassCleanup(cls.server.stop)

    def setUp(self):
        if not has_default_route():
            self.skipTest("this machine has no default route, so every "
                          "download would take the no-connection path")

    def start_app(self, body, server_path="mavel/", files=None, wrapper=None,
                  page=PAGE, extra_args=(), prepare=None, server_url=None,
                  env=None):
        """Starts the application on a page; returns it and its data
        folder. `prepare` gets the data folder before the start."""
        pages = {"VARNOZuvizuv/index_main.html": page % body}
        for name, text in (files or {}).items():
            pages["VARNOZuvizuv/" + name] = text
        home = harness.make_home(pages)
        self.addCleanup(shutil.rmtree, home, True)
        data = os.path.join(home, ".local", "share", "VARNOZuvizuv")
        if prepare:
            prepare(data)
        args = ["--update-server-url=" +
                (server_url or self.server.url(server_path)),
                "--update-ca-file=" + self.server.ca_file, *extra_args]
        app = harness.App(wrapper or EXECUTABLE, self.xvfb, home, args=args,
                          env=env)
        self.addCleanup(app.kill)
        return app, data

    def run_page(self, body, server_path="mavel/", files=None, wrapper=None,
                 extra_args=(), server_url=None, env=None):
        """Runs the page to its end, closing message boxes as they come.
        Returns what the page saved, the captions closed, the data folder
        and the application's standard error."""
        app, data = self.start_app(body, server_path, files, wrapper,
                                   extra_args=extra_args,
                                   server_url=server_url, env=env)
        captions = []
        deadline = time.monotonic() + 120
        while True:
            self.assertLess(time.monotonic(), deadline, app.stderr())
            self.assertIsNone(app.process.poll(), app.stderr())
            names = harness.window_names(self.xvfb, app.process.pid)
            boxes = [(w, n) for w, n in names.items() if n in MESSAGE_CAPTIONS]
            # Boxes of several workers come one after the other.
            self.assertLessEqual(len(boxes), 1, names)
            if boxes:
                wid, name = boxes[0]
                captions.append(name)
                harness.press_key(self.xvfb, wid, "Return")
                # The same box must not be counted twice.
                gone = time.monotonic() + 20
                while wid in harness.window_names(self.xvfb, app.process.pid):
                    self.assertLess(time.monotonic(), gone, "box stays open")
                    time.sleep(0.1)
                continue
            if "done" in names.values():
                break
            time.sleep(0.1)
        with open(os.path.join(data, "result.json")) as f:
            result = json.load(f)
        stderr = app.stderr()
        # Its "done" window must not stand in for the next run's.
        app.kill()
        return result, captions, data, stderr

    def list_file(self, data):
        with open(os.path.join(data, "DEVICE_DRIVER_FW_LIST.txt")) as f:
            return f.read()

    def test_update_run_reports_every_step(self):
        rows = json_list(item("FIRST", 0, 20000), item("FW_1_02", 10203, 10300),
                         item("FW_5_00", 0, 50000))
        result, captions, data, _ = self.run_page(script(
            'r.start = await ask(%s);' % request("Nabto.StartDDUpdt", rows),
            'r.list = await ask("Nabto.GetDDList");',
            'r.remove = await ask("Nabto.RemoveDDFld:FW_5_00");',
            'r.climb = await ask("Nabto.RemoveDDFld:../VARNOZuvizuv");'))
        self.assertEqual(captions, [])
        self.assertEqual(result["start"], ["ok", "ok"])

        def install(folder, download_percents):
            return ([[0, "Creating folder.."], [0, "ZUVIZUVING TO SERVER.."]] +
                    [[p, "DOWNLOADING %s .." % folder]
                     for p in download_percents] +
                    [[p, "UNZIPPING %s .." % folder] for p in (0, 34, 67)])
        # The first row is never installed; the small archive is read in
        # one step; the 1 000 000-byte one reports each percent once.
        self.assertEqual(result["calls"], install("FW_1_03", [0]) +
                         install("FW_5_00", range(101)))
        self.assertEqual(result["list"], ["ok", json_list(
            item("FW_1_02", 10300, 10300), item("FW_2_00", 0, 20000),
            item("FW_4_00", 0, 40000))])
        self.assertTrue(os.path.isfile(
            os.path.join(data, "FW_1_03", "static", "index.html")))
        self.assertFalse(os.path.exists(os.path.join(data, "FW_1_03",
                                                     "html_dd.zip")))
        self.assertEqual(result["remove"], ["ok", "ok"])
        self.assertEqual(result["climb"],
                         ["fail", -1, "The query has been canceled"])
        self.assertFalse(os.path.exists(os.path.join(data, "FW_5_00")))
        self.assertTrue(os.path.exists(data))
        self.assertEqual(self.list_file(data),
                         line("FIRST", 0) + line("FW_1_02", 10300) +
                         line("FW_5_00", 0))

    def test_stop_during_a_download_and_restart(self):
        first = json_list(item("FIRST", 0, 0), item("FW_4_00", 0, 40000),
                          item("FW_1_02", 10203, 10300))
        again = json_list(item("FIRST", 0, 0), item("FW_4_00", 40000, 40000),
                          item("FW_1_02", 10203, 10300))
        result, captions, data, _ = self.run_page(script(
            'const order = [];',
            'const start = ask(%s)' % request("Nabto.StartDDUpdt", first) +
            '.then((a) => { order.push("start"); return a; });',
            'await waitForCall("DOWNLOADING FW_4_00");',
            'const stop = ask("Nabto.StopDDUpdt")'
            '.then((a) => { order.push("stop"); return a; });',
            'r.start = await start; r.stop = await stop; r.order = order;',
            'r.afterStop = await ask("Nabto.GetDDList");',
            'r.restart = await ask(%s);' % request("Nabto.StartDDUpdt", again),
            'r.afterRestart = await ask("Nabto.GetDDList");'),
            server_path="_slow/mavel/")
        self.assertEqual(captions, [])
        self.assertEqual(result["start"], ["ok", "ok"])
        self.assertEqual(result["stop"], ["ok", "ok"])
        self.assertEqual(result["order"], ["start", "stop"])
        # The package being downloaded is finished; the rest is untouched.
        self.assertEqual(result["afterStop"][1], json_list(
            item("FW_1_02", 10203, 10300), item("FW_2_00", 0, 20000),
            item("FW_4_00", 40000, 40000)))
        self.assertEqual(result["restart"], ["ok", "ok"])
        self.assertEqual(self.list_file(data),
                         line("FIRST", 0) + line("FW_4_00", 40000) +
                         line("FW_1_02", 10300))

    def test_start_during_a_running_update(self):
        first = json_list(item("FIRST", 0, 0), item("FW_4_00", 0, 40000),
                          item("FW_1_02", 10203, 10300))
        second = json_list(item("FIRST", 0, 0), item("FW_2_00", 0, 20000))
        result, captions, data, _ = self.run_page(script(
            'const order = [];',
            'const first = ask(%s)' % request("Nabto.StartDDUpdt", first) +
            '.then((a) => { order.push("first"); return a; });',
            'await waitForCall("DOWNLOADING FW_4_00");',
            'const second = ask(%s)' % request("Nabto.StartDDUpdt", second) +
            '.then((a) => { order.push("second"); return a; });',
            'r.first = await first; r.second = await second; r.order = order;'),
            server_path="_slow/mavel/")
        self.assertEqual(captions, [])
        self.assertEqual(result["first"], ["ok", "ok"])
        self.assertEqual(result["second"], ["ok", "ok"])
        self.assertEqual(result["order"], ["first", "second"])
        # The first run finished its package and stopped; the second ran.
        self.assertTrue(os.path.isfile(
            os.path.join(data, "FW_4_00", "static", "app.js")))
        self.assertFalse(os.path.exists(os.path.join(data, "FW_1_03")))
        self.assertEqual(self.list_file(data),
                         line("FIRST", 0) + line("FW_2_00", 20000))

    def test_boxes_of_two_workers_come_in_turn(self):
        drop = self.server.url("_drop/mavel/FW_5_00//html_dd.zip")
        result, captions, _, _ = self.run_page(script(
            'r.both = await Promise.all([',
            '  ask("Nabto.DownUnzip:%s?one"),' % drop,
            '  ask("Nabto.DownUnzip:%s?two")]);' % drop),
            files={"one/keep": "", "two/keep": ""})
        self.assertEqual(result["both"], [["ok", "Failed"], ["ok", "Failed"]])
        self.assertEqual(sorted(captions), ["Error", "Error", "Errore",
                                            "Errore"])

    def test_stop_while_a_failed_download_shows_its_box(self):
        """The worker waits for its box; the page stops the run meanwhile
        and stays answered; the box is closed with real keys; every answer
        comes in order and the application ends with 0."""
        rows = json_list(item("FIRST", 0, 0), item("FW_5_00", 0, 50000),
                         item("FW_2_00", 0, 20000))
        app, data = self.start_app(script(
            'const order = [];',
            'const start = ask(%s)' % request("Nabto.StartDDUpdt", rows) +
            '.then((a) => { order.push("start"); return a; });',
            'await waitForCall("DOWNLOADING FW_5_00");',
            'const stop = ask("Nabto.StopDDUpdt")'
            '.then((a) => { order.push("stop"); return a; });',
            'let versions = 0; let ended = false;',
            'Promise.all([start, stop]).then(() => { ended = true; });',
            'while (!ended) {',
            '  const v = await ask("Nabto.GetVersion");',
            '  if (v[0] === "ok") versions += 1;',
            '  document.title = "versions " + versions;',
            '  await new Promise((go) => setTimeout(go, 100));',
            '}',
            'r.start = await start; r.stop = await stop; r.order = order;'),
            server_path="_drop/mavel/")
        pid = app.process.pid

        def versions():
            for name in harness.window_names(self.xvfb, pid).values():
                if name.startswith("versions "):
                    return int(name.split()[1])
            return -1

        box = harness.wait_for_window(self.xvfb, "Errore", pid=pid)
        # GetVersion goes on being answered while the box is up.
        seen = versions()
        deadline = time.monotonic() + 20
        while versions() < seen + 3:
            self.assertLess(time.monotonic(), deadline,
                            "GetVersion unanswered while the box is up")
            self.assertIn(box, harness.window_names(self.xvfb, pid))
            time.sleep(0.1)
        harness.press_key(self.xvfb, box, "Return")
        second = harness.wait_for_window(self.xvfb, "Error", pid=pid)
        harness.press_key(self.xvfb, second, "Return")
        main = harness.wait_for_window(self.xvfb, "done", pid=pid)
        with open(os.path.join(data, "result.json")) as f:
            result = json.load(f)
        self.assertEqual(result["start"], ["ok", "ok"])
        self.assertEqual(result["stop"], ["ok", "ok"])
        self.assertEqual(result["order"], ["start", "stop"])
        # The failed package is recorded as not installed; the stop kept
        # the next one from being tried.
        self.assertEqual(self.list_file(data),
                         line("FIRST", 0) + line("FW_5_00", 0) +
                         line("FW_2_00", 0))
        self.assertFalse(os.path.exists(os.path.join(data, "FW_2_00")))
        harness.close_and_answer(self.xvfb, pid, main)
        self.assertEqual(app.wait(timeout=30), 0, app.stderr())

    def test_list_requests_while_the_runs_write_error_is_up(self):
        """The run cannot write the list file (a link stands at its name) and
        shows its box; while it is up the page removes a package and saves
        the list. Nothing waits on the box: every request is answered once
        the boxes are closed with real keys, and the program ends with 0."""
        listed = line("FIRST", 0) + line("FW_2_00", 20000)

        def link_the_list(data):
            with open(os.path.join(data, "real_list.txt"), "w") as f:
                f.write(listed)
            os.symlink("real_list.txt",
                       os.path.join(data, "DEVICE_DRIVER_FW_LIST.txt"))

        rows = json_list(item("FIRST", 0, 0), item("FW_2_00", 20000, 20000))
        app, data = self.start_app(script(
            'const start = ask(%s);' % request("Nabto.StartDDUpdt", rows),
            'await new Promise((go) => setTimeout(go, 3000));',
            'document.title = "sending";',
            'const removal = ask("Nabto.RemoveDDFld:FW_2_00");',
            'const save = ask(%s);' % request("Nabto.SaveDDList", rows),
            'r.answers = await Promise.all([start, removal, save]);'),
            prepare=link_the_list)
        pid = app.process.pid
        harness.wait_for_window(self.xvfb, "Error", pid=pid)
        harness.wait_for_window(self.xvfb, "sending", pid=pid)
        closed = 0
        deadline = time.monotonic() + 60
        while "done" not in harness.window_names(self.xvfb, pid).values():
            self.assertLess(time.monotonic(), deadline,
                            "frozen after %d keys to boxes: %s"
                            % (closed, app.stderr()))
            self.assertIsNone(app.process.poll(), app.stderr())
            # Each box is modal to the whole program, so only the newest
            # takes keys: every one is offered the key.
            for wid, name in harness.window_names(self.xvfb, pid).items():
                if name == "Error":
                    harness.press_key(self.xvfb, wid, "Return")
                    closed += 1
            time.sleep(0.2)
        with open(os.path.join(data, "result.json")) as f:
            result = json.load(f)
        declined = ["fail", -1, "The query has been canceled"]
        self.assertEqual(result["answers"],
                         [["ok", "Failed"], declined, declined])
        # One box each: the run's, the removal's and the save's.
        self.assertEqual(app.stderr().count(
            "Error: Unable to write local file"), 3, app.stderr())
        # Refused to write through the link; what it points to is as it was.
        with open(os.path.join(data, "real_list.txt")) as f:
            self.assertEqual(f.read(), listed)
        main = harness.wait_for_window(self.xvfb, "done", pid=pid)
        harness.close_and_answer(self.xvfb, pid, main)
        self.assertEqual(app.wait(timeout=30), 0, app.stderr())

    def test_closing_during_a_trickling_download_ends_the_program(self):
        app, data = self.start_app(script(
            'window.cefQuery({request: "Nabto.DownloadHTML_DD:FW_2_00"});',
            'await waitForCall("DOWNLOADING FW_2_00");',
            'document.title = "downloading";',
            'await new Promise(() => {});'),
            server_path="_trickle/mavel/")
        pid = app.process.pid
        wid = harness.wait_for_window(self.xvfb, "downloading", pid=pid)
        harness.close_and_answer(self.xvfb, pid, wid)
        # A byte every half second would keep the download going for
        # minutes.
        self.assertEqual(app.wait(timeout=15), 0, app.stderr())
        self.assertNotIn("Impossibile", app.stderr())

    def test_failures_show_their_messages(self):
        # The program's own message texts are the same in every language.
        for env in ({}, {"LANGUAGE": "it"}):
            with self.subTest(env=env):
                self.check_failure_messages(env)

    def check_failure_messages(self, env):
        server = self.server
        down_unzip = 'r.%s = await ask("Nabto.DownUnzip:%s?%s");'
        result, captions, data, stderr = self.run_page(script(
            'r.missing = await ask("Nabto.DownloadHTML_DD:FW_7_07");',
            down_unzip % ("chunked",
                          server.url("_chunked/mavel/FW_2_00//html_dd.zip"),
                          "target"),
            down_unzip % ("dropped",
                          server.url("_drop/mavel/FW_5_00//html_dd.zip"),
                          "target"),
            down_unzip % ("wrongCertificate",
                          server.url("mavel/FW_2_00//html_dd.zip",
                                     server.wrong_port), "target"),
            down_unzip % ("noFolder",
                          server.url("mavel/FW_2_00//html_dd.zip"), "none"),
            down_unzip % ("fine", server.url("mavel/FW_2_00//html_dd.zip"),
                          "target"),
            down_unzip % ("outside", server.url("mavel/FW_2_00//html_dd.zip"),
                          "../elsewhere")),
            files={"target/keep": ""}, env=env)
        failed = ["ok", "Failed"]
        self.assertEqual(result["missing"], failed)
        self.assertEqual(result["chunked"], failed)
        self.assertEqual(result["dropped"], failed)
        self.assertEqual(result["wrongCertificate"], failed)
        self.assertEqual(result["noFolder"], failed)
        self.assertEqual(result["fine"], ["ok", "ok"])
        self.assertEqual(result["outside"],
                         ["fail", -1, "The query has been canceled"])
        self.assertEqual(captions, [
            "The Content-Length header was not found", "Error",
            "Errore", "Error",
            "Error",
            "Error"])
        messages = [m for m in stderr.splitlines()
                    if m.split(":")[0] in MESSAGE_CAPTIONS]
        self.assertEqual(messages, [
            "The Content-Length header was not found: HttpQueryInfo failed",
            "Error: Download GUI failed",
            "Errore: Impossibile scaricare il file",
            "Error: Download GUI failed",
            "Error: Download GUI failed",
            "Error: Download GUI failed"])
        self.assertTrue(os.path.isfile(os.path.join(data, "target", "static",
                                                    "index.html")))
        self.assertFalse(os.path.exists(os.path.join(data, "..",
                                                     "elsewhere")))

    def ask_list_with_public_key(self, signed):
        """GetDDList with --update-public-key, the server list signed or
        not; returns the list answer and standard error."""
        name = "signed" if signed else "unsigned"
        folder = os.path.join(self.server.root, name)
        os.makedirs(folder, exist_ok=True)
        shutil.copy(os.path.join(self.server.root, "mavel",
                                 "DEVICE_DRIVER_FW_LIST4.txt"), folder)
        if signed:
            sign_list.sign(self.server.signing_key,
                           os.path.join(folder, "DEVICE_DRIVER_FW_LIST4.txt"))
        result, captions, _, stderr = self.run_page(
            script('r.list = await ask("Nabto.GetDDList");'),
            server_path=name + "/",
            files={"DEVICE_DRIVER_FW_LIST.txt": line("LOCAL", 1)},
            extra_args=["--update-public-key=" + self.server.public_key])
        self.assertEqual(captions, [])
        return result["list"], stderr

    def test_a_public_key_admits_a_signed_list(self):
        answer, _ = self.ask_list_with_public_key(True)
        self.assertIn('"name":"FW_1_02"', answer[1])
        self.assertNotIn("LOCAL", answer[1])

    def test_a_public_key_refuses_an_unsigned_list(self):
        answer, stderr = self.ask_list_with_public_key(False)
        self.assertEqual(answer, ["ok", json_list(item("LOCAL", 1, 1))])
        self.assertIn("DEVICE_DRIVER_FW_LIST4.txt: no signature, the local "
                      "list is shown", stderr)

    def test_no_connection(self):
        if subprocess.run(["unshare", "-n", "true"], capture_output=True,
                          timeout=30).returncode != 0:
            self.skipTest("cannot make a network namespace here (unshare -n "
                          "needs root or user namespaces)")
        folder = tempfile.mkdtemp(prefix="varno-netns-")
        self.addCleanup(shutil.rmtree, folder, True)
        wrapper = os.path.join(folder, "VARNOZuvizuv")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec unshare -n "%s" "$@"\n' % EXECUTABLE)
        os.chmod(wrapper, 0o755)
        result, captions, data, stderr = self.run_page(script(
            'r.list = await ask("Nabto.GetDDList");',
            'r.install = await ask("Nabto.DownloadHTML_DD:FW_2_00");'),
            files={"DEVICE_DRIVER_FW_LIST.txt": line("FW_1_02", 10203)},
            wrapper=wrapper)
        self.assertEqual(result["list"], ["ok", json_list(
            item("FW_1_02", 10203, 10203))])
        self.assertEqual(result["install"], ["ok", "Failed"])
        self.assertEqual(captions, ["Warning", "Warning", "Error"])
        self.assertEqual(result["calls"], [[0, "Creating folder.."]])

    def ask_list_of(self, url, wrapper=None):
        """The page's "Nabto.GetDDList" answer with the server at `url` and
        a local list of one line; prints how long the answer took (the time
        is judged in bench/packages)."""
        body = script('const started = performance.now();',
                      'r.list = await ask("Nabto.GetDDList");',
                      'r.seconds = (performance.now() - started) / 1000;')
        result, captions, _, _ = self.run_page(
            body, files={"DEVICE_DRIVER_FW_LIST.txt": line("FW_1_02", 10203)},
            wrapper=wrapper, server_url=url)
        print("the list answered in %.2f s" % result["seconds"])
        self.assertEqual(result["list"], ["ok", json_list(
            item("FW_1_02", 10203, 10203))])
        self.assertEqual(captions, [])

    def test_a_silent_name_server_gives_the_local_list(self):
        """A name server that never answers, bound over the resolver
        configuration for the program alone."""
        if subprocess.run(["unshare", "--mount", "true"], capture_output=True,
                          timeout=30).returncode != 0:
            self.skipTest("cannot make a mount namespace here")
        folder = tempfile.mkdtemp(prefix="varno-resolver-")
        self.addCleanup(shutil.rmtree, folder, True)
        resolver = os.path.join(folder, "resolv.conf")
        with open(resolver, "w") as f:
            # 192.0.2.0/24 leads nowhere in the test's namespace.
            f.write("nameserver 192.0.2.53\noptions timeout:5 attempts:2\n")
        wrapper = os.path.join(folder, "VARNOZuvizuv")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec unshare --mount --propagation private '
                    'sh -c \'mount --bind "%s" /etc/resolv.conf && exec "%s" '
                    '"$@"\' sh "$@"\n' % (resolver, EXECUTABLE))
        os.chmod(wrapper, 0o755)
        self.ask_list_of("https://update.varnozuvizuv.example/mavel/", wrapper)

    def test_a_refused_connection_gives_the_local_list(self):
        self.ask_list_of("https://127.0.0.1:9/mavel/")

if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
