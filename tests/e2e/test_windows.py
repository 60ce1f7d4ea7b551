"""Windows and browser events with real input: placement, close
confirmation, secondary windows, popups with toolbar, error pages, console
records, no context menu, draggable areas."""

import base64
import os
import shutil
import socket
import sys
import tempfile
import time
import unittest
import urllib.parse

import harness

EXECUTABLE = os.environ["VARNO_EXECUTABLE"]

# Shows its name and the page's size in the title; the host's call after a
# window closes shows up there too.
SIZE_SCRIPT = """<script>
function show(extra) {
  document.title = document.body.dataset.name + ":" + innerWidth + "x" +
      innerHeight + (extra || "");
}
function RefreshAllProdStatus(which) { show(" refreshed:" + which); }
addEventListener("load", () => show());
addEventListener("resize", () => show());
</script>"""

MAIN_PAGE = """<!doctype html><html><head><title>loading</title>
<style>body { margin: 0; } a, button, div { position: absolute; }</style>
</head><body data-name="main">
<a id="second" href="second.html" style="left: 20px; top: 20px">second</a>
<button id="popup" style="left: 20px; top: 60px; width: 120px; height: 30px"
  onclick="window.open('popup.html', 'pop', 'width=500,height=300')">
  popup</button>
<div id="drag" style="-webkit-app-region: drag; left: 300px; top: 20px;
  width: 200px; height: 80px; background: #ccc">
  <div style="-webkit-app-region: no-drag; left: 120px; top: 20px;
    width: 60px; height: 40px; background: #c00"></div>
</div>
""" + SIZE_SCRIPT + "</body></html>"

SECOND_PAGE = ("<!doctype html><html><head><title>loading</title></head>"
               "<body data-name='second' style='margin:0'>" + SIZE_SCRIPT +
               "</body></html>")
POPUP_PAGE = SECOND_PAGE.replace("'second'", "'popup'")
THIRD_PAGE = ("<!doctype html><html><head><title>third</title></head>"
              "<body>third</body></html>")

# Three matches to step through, and a field whose page takes Ctrl+F for
# itself.
FIND_PAGE = """<!doctype html><html><head><title>find</title></head><body>
<p>hay <span id="n1">needle</span> hay <span id="n2">needle</span> hay
<span id="n3">needle</span></p><input id="own"
  style="position: absolute; left: 10px; top: 100px; width: 300px">
<script>
const own = document.getElementById("own");
own.addEventListener("keydown", (event) => {
  if (event.ctrlKey && event.key === "f") {
    event.preventDefault();
    document.title = "own find";
  }
});
own.addEventListener("input", () => { document.title = "own:" + own.value; });
</script></body></html>"""

UNLOAD_PAGE = """<!doctype html><html><head><title>guarded</title></head>
<body style="margin:0; height: 100vh"><script>
addEventListener("beforeunload", (event) => {
  event.preventDefault();
  event.returnValue = "stay";
});
</script></body></html>"""


class WindowsTest(harness.DisplayTestCase):
    def start(self, main=MAIN_PAGE, env=None):
        home = harness.make_home({
            "VARNOZuvizuv/index_main.html": main,
            "VARNOZuvizuv/second.html": SECOND_PAGE,
            "VARNOZuvizuv/popup.html": POPUP_PAGE,
            "VARNOZuvizuv/third.html": THIRD_PAGE,
        })
        self.addCleanup(shutil.rmtree, home, True)
        app = harness.App(EXECUTABLE, self.xvfb, home, env=env)
        self.addCleanup(app.kill)
        self.folder = os.path.join(home, ".local/share/VARNOZuvizuv")
        return app

    def window(self, app, pattern):
        return harness.wait_for_window(self.xvfb, pattern,
                                       pid=app.process.pid)

    def title(self, app, wid):
        return harness.window_names(self.xvfb, app.process.pid).get(wid)

    def click(self, wid, x, y, *modifiers):
        args = ["mousemove", "--window", str(wid), str(x), str(y)]
        for key in modifiers:
            args += ["keydown", key]
        args += ["click", "1"]
        for key in modifiers:
            args += ["keyup", key]
        harness.xdotool(self.xvfb, *args)

    def test_main_window_placement_and_close_confirmation(self):
        app = self.start()
        wid = self.window(app, r"main:\d+x\d+")
        _, _, width, height = harness.geometry(self.xvfb, wid)
        # Three quarters of the screen, all of it page: no menu, no toolbar.
        self.assertEqual((width, height), (960, 600))
        self.assertEqual(self.title(app, wid), "main:960x600")
        harness.screenshot(self.xvfb, "main_window")

        harness.close_and_answer(self.xvfb, app.process.pid, wid, "Escape")
        time.sleep(1)
        self.assertIsNone(app.process.poll())
        self.assertEqual(self.title(app, wid), "main:960x600")

        harness.close_and_answer(self.xvfb, app.process.pid, wid, "Return")
        self.assertEqual(app.wait(), 0)

    def test_views_kind_has_its_toolbar_on_every_window(self):
        home = harness.make_home({"VARNOZuvizuv/index_main.html": MAIN_PAGE})
        self.addCleanup(shutil.rmtree, home, True)
        app = harness.App(EXECUTABLE, self.xvfb, home,
                          args=["--use-views", "--hide-frame"])
        self.addCleanup(app.kill)
        wid = self.window(app, r"main:\d+x\d+")
        _, _, width, height = harness.geometry(self.xvfb, wid)
        inner_width, inner_height = map(
            int, self.title(app, wid).split(":")[1].split("x"))
        self.assertEqual(inner_width, width)
        self.assertGreaterEqual(height - inner_height, 24)

    def test_unload_handler_can_keep_the_window(self):
        app = self.start(main=UNLOAD_PAGE)
        wid = self.window(app, "guarded")
        # The page's question is only asked after the user touched it.
        self.click(wid, 200, 200)
        box = harness.close_and_answer(self.xvfb, app.process.pid, wid,
                                       "Return")
        question = harness.wait_for_new_window(
            self.xvfb, app.process.pid, {wid, box})
        harness.press_key(self.xvfb, question, "Escape")
        time.sleep(1)
        self.assertIsNone(app.process.poll())
        self.assertEqual(self.title(app, wid), "guarded")

    def test_ctrl_click_opens_a_plain_window_and_closing_it_refreshes(self):
        app = self.start()
        main = self.window(app, r"main:\d+x\d+")
        self.click(main, 30, 28, "ctrl")
        second = self.window(app, r"second:\d+x\d+")
        _, _, width, height = harness.geometry(self.xvfb, second)
        self.assertEqual(self.title(app, second), f"second:{width}x{height}")

        harness.close_and_answer(self.xvfb, app.process.pid, second)
        self.window(app, r"main:960x600 refreshed:-1")
        self.assertIsNone(app.process.poll())

    def gone(self, app, wid, timeout=30):
        deadline = time.monotonic() + timeout
        while wid in harness.window_names(self.xvfb, app.process.pid):
            self.assertLess(time.monotonic(), deadline, "window stays")
            time.sleep(0.1)

    def press(self, wid, keys):
        """Real key presses into the focused page of window `wid`."""
        # No window manager here: raised and focused by hand.
        harness.xdotool(self.xvfb, "windowraise", str(wid))
        harness.xdotool(self.xvfb, "windowfocus", "--sync", str(wid))
        harness.xdotool(self.xvfb, "key", "--clearmodifiers", keys)

    def test_ctrl_q_closes_every_window_after_one_question(self):
        app = self.start()
        main = self.window(app, r"main:\d+x\d+")
        self.click(main, 30, 28, "ctrl")
        second = self.window(app, r"second:\d+x\d+")
        harness.xdotool(self.xvfb, "windowraise", str(main))
        self.click(main, 60, 75)
        self.window(app, r"popup:\d+x\d+")
        known = harness.visible_windows(self.xvfb, app.process.pid)
        self.press(second, "ctrl+q")
        box = harness.wait_for_new_window(self.xvfb, app.process.pid, known)
        # No is no: every window stays.
        harness.press_key(self.xvfb, box, "Escape")
        self.gone(app, box)
        self.assertEqual(len(harness.window_names(self.xvfb,
                                                  app.process.pid)), 3)
        self.press(second, "ctrl+q")
        box = harness.wait_for_new_window(self.xvfb, app.process.pid, known)
        harness.press_key(self.xvfb, box, "Return")
        # One question for all three, and the program ends.
        self.assertEqual(app.wait(timeout=30), 0)

    def test_ctrl_w_asks_as_the_close_button_does(self):
        app = self.start()
        main = self.window(app, r"main:\d+x\d+")
        known = harness.visible_windows(self.xvfb, app.process.pid)
        self.press(main, "ctrl+w")
        box = harness.wait_for_new_window(self.xvfb, app.process.pid, known)
        harness.press_key(self.xvfb, box, "Return")
        self.assertEqual(app.wait(timeout=30), 0)

    def test_the_start_page_comes_back_from_another_window(self):
        app = self.start()
        main = self.window(app, r"main:\d+x\d+")
        self.click(main, 30, 28, "ctrl")
        second = self.window(app, r"second:\d+x\d+")
        harness.close_and_answer(self.xvfb, app.process.pid, main)
        self.gone(app, main)
        self.assertIsNone(app.process.poll())
        self.press(second, "ctrl+shift+h")
        self.window(app, r"main:\d+x\d+")
        # It is now the page told when a window closes.
        harness.close_and_answer(self.xvfb, app.process.pid, second)
        self.window(app, r"main:\d+x\d+ refreshed:-1")

    def test_zoom_keys_and_reload_act_on_the_window(self):
        app = self.start()
        main = self.window(app, r"main:960x600")
        # The page's CSS width shrinks as it is zoomed in.
        self.press(main, "ctrl+plus")
        self.window(app, r"main:873x545")
        self.press(main, "ctrl+0")
        self.window(app, r"main:960x600")
        self.press(main, "ctrl+minus")
        self.window(app, r"main:106[67]x66[67]")
        # A reload starts the page afresh, at the window's zoom.
        self.press(main, "F5")
        self.window(app, r"main:106[67]x66[67]")

    def test_ctrl_f_finds_in_the_page_unless_the_page_takes_it(self):
        port = harness.free_port()
        app = self.start(main=FIND_PAGE, env={
            "QTWEBENGINE_REMOTE_DEBUGGING": "127.0.0.1:%d" % port})
        main = self.window(app, r"find")
        page = harness.DevTools(port, "index_main")
        self.addCleanup(page.close)
        spots = {}
        for name in ("n1", "n2", "n3"):
            box = page.evaluate("(() => { const r = document.getElementById("
                                "'%s').getBoundingClientRect(); return "
                                "[r.left, r.top]; })()" % name)
            spots[name] = (int(box[0]) + 2, int(box[1]) + 2)

        def marks():
            """Which matches the page shows as current (orange) or other
            (yellow), read from the screen."""
            seen = {}
            for name, (x, y) in spots.items():
                r, g, b = harness.pixel(self.xvfb, main, x, y)
                seen[name] = ("current" if r > 200 and 100 < g < 200 else
                              "match" if r > 200 and g > 200 and b < 100 else
                              "none")
            return seen

        def wait_marks(wanted):
            deadline = time.monotonic() + 20
            while marks() != wanted:
                self.assertLess(time.monotonic(), deadline,
                                f"{marks()} is not {wanted}")
                time.sleep(0.1)

        self.press(main, "ctrl+f")
        harness.xdotool(self.xvfb, "type", "--delay", "20", "needle")
        wait_marks({"n1": "current", "n2": "match", "n3": "match"})
        # On to the third and back to the second.
        for keys in ("Return", "Return", "shift+Return"):
            harness.xdotool(self.xvfb, "key", "--clearmodifiers", keys)
        wait_marks({"n1": "match", "n2": "current", "n3": "match"})
        # Escape closes the bar and clears the marks.
        harness.xdotool(self.xvfb, "key", "Escape")
        wait_marks({"n1": "none", "n2": "none", "n3": "none"})
        # Where the page handles Ctrl+F itself, the window leaves it be:
        # the next key still goes to the page's field.
        harness.xdotool(self.xvfb, "mousemove", "--window", str(main),
                        "60", "110", "click", "1")
        self.press(main, "ctrl+f")
        self.window(app, r"own find")
        harness.xdotool(self.xvfb, "type", "x")
        self.window(app, r"own:x")

    def test_a_new_window_lies_wholly_on_its_screen(self):
        small = harness.Xvfb(width=800, height=600)
        self.addCleanup(small.stop)
        home = harness.make_home({
            "VARNOZuvizuv/index_main.html": MAIN_PAGE.replace(
                "'width=500,height=300'",
                "'left=700,top=550,width=500,height=300'"),
            "VARNOZuvizuv/popup.html": POPUP_PAGE,
        })
        self.addCleanup(shutil.rmtree, home, True)
        app = harness.App(EXECUTABLE, small, home)
        self.addCleanup(app.kill)
        main = harness.wait_for_window(small, r"main:\d+x\d+",
                                       pid=app.process.pid)
        harness.xdotool(small, "mousemove", "--window", str(main), "60", "75",
                        "click", "1")
        popup = harness.wait_for_window(small, r"popup:\d+x\d+",
                                        pid=app.process.pid)
        x, y, width, height = harness.geometry(small, popup)
        self.assertGreaterEqual(x, 0)
        self.assertGreaterEqual(y, 0)
        self.assertLessEqual(x + width, 800, (x, y, width, height))
        self.assertLessEqual(y + height, 600, (x, y, width, height))

    def test_popup_has_a_working_toolbar(self):
        app = self.start()
        main = self.window(app, r"main:\d+x\d+")
        self.click(main, 60, 75)
        popup = self.window(app, r"popup:\d+x\d+")
        x, y, width, height = harness.geometry(self.xvfb, popup)
        harness.screenshot(self.xvfb, "popup_window")
        # At the origin, with the requested page size below menu and toolbar.
        self.assertEqual((x, y), (0, 0))
        self.assertEqual(self.title(app, popup), "popup:500x300")
        toolbar_bottom = height - 300
        self.assertGreaterEqual(toolbar_bottom, 24)
        toolbar_y = toolbar_bottom - 12

        # Enter in the address field loads what was typed.
        self.click(popup, 4 * 72 + 40, toolbar_y)
        harness.xdotool(self.xvfb, "key", "ctrl+a")
        harness.xdotool(self.xvfb, "type", "--delay", "5",
                        "file://" + self.folder + "/third.html")
        harness.xdotool(self.xvfb, "key", "Return")
        self.window(app, "third")
        # Back is enabled now and goes back; then Forward.
        self.click(popup, 36, toolbar_y)
        self.window(app, r"popup:500x300")
        self.click(popup, 72 + 36, toolbar_y)
        self.window(app, "third")

    def test_error_page_for_an_unreachable_address(self):
        with socket.socket() as closed:
            closed.bind(("127.0.0.1", 0))
            port = closed.getsockname()[1]
        address = f"http://127.0.0.1:{port}/missing"
        page = ("<!doctype html><html><head><title>main</title></head><body>"
                f"<script>location.href = '{address}';</script></body></html>")
        debug_port = harness.free_port()
        app = self.start(main=page, env={
            "QTWEBENGINE_REMOTE_DEBUGGING": f"127.0.0.1:{debug_port}"})
        self.window(app, "Page failed to load")
        urls = [p["url"] for p in harness.debug_pages(debug_port)]
        data = [u for u in urls if u.startswith("data:text/html;base64,")]
        self.assertEqual(len(data), 1, urls)
        html = base64.b64decode(urllib.parse.unquote(
            data[0].split(",", 1)[1])).decode()
        self.assertEqual(
            html,
            "<html><head><title>Page failed to load</title></head>"
            "<body bgcolor=\"white\"><h3>Page failed to load.</h3>"
            f"URL: <a href=\"{address}\">{address}</a><br/>"
            "Error: ERR_ZUVIZUVION_REFUSED (-102)"
            "<br/>net::ERR_CONNECTION_REFUSED</body></html>")

    def test_spotify_goes_to_the_desktop_and_other_schemes_fail(self):
        # A stand-in for the desktop's opener records what it was given.
        bin_dir = os.path.join(self.enterContext_tmp(), "bin")
        os.makedirs(bin_dir)
        record = os.path.join(bin_dir, "opened")
        opener = os.path.join(bin_dir, "xdg-open")
        with open(opener, "w") as f:
            f.write(f"#!/bin/sh\necho \"$@\" >> {record}\n")
        os.chmod(opener, 0o755)
        # Links the user clicks: the engine hands other schemes out only
        # for a user's gesture.
        page = ("<!doctype html><html><head><title>main</title></head>"
                "<body style='margin: 0'>"
                "<a href='spotify:track:42' style='position: absolute;"
                " left: 10px; top: 10px'>spotify</a>"
                "<a href='nosuchscheme:x' style='position: absolute;"
                " left: 10px; top: 50px'>other</a></body></html>")
        app = self.start(main=page, env={
            "PATH": bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin")})
        wid = self.window(app, "main")
        self.click(wid, 20, 18)
        deadline = time.monotonic() + 10
        # The opener creates the file before it writes the line.
        while (not os.path.exists(record) or not os.path.getsize(record)) \
                and time.monotonic() < deadline:
            time.sleep(0.2)
        with open(record) as f:
            self.assertEqual(f.read(), "spotify:track:42\n")
        self.assertEqual(self.title(app, wid), "main")
        self.click(wid, 20, 58)
        self.window(app, "Page failed to load")

    def enterContext_tmp(self):
        folder = tempfile.mkdtemp(prefix="varno-bin-")
        self.addCleanup(shutil.rmtree, folder, True)
        return folder

    def test_aborted_load_leaves_the_page(self):
        # Accepts connections and never answers, so the load can be stopped.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        self.addCleanup(silent.close)
        port = silent.getsockname()[1]
        page = ("<!doctype html><html><head><title>main</title></head><body>"
                f"<script>location.href = 'http://127.0.0.1:{port}/';"
                "setTimeout(() => { window.stop(); document.title = 'stopped'; },"
                " 700);</script></body></html>")
        app = self.start(main=page)
        wid = self.window(app, "stopped")
        time.sleep(1.5)
        self.assertEqual(self.title(app, wid), "stopped")

    def test_console_messages_become_records(self):
        page = ("<!doctype html><html><head><title>main</title></head><body>"
                "<script>console.log('first'); console.warn('second');"
                "document.title = 'logged';</script></body></html>")
        app = self.start(main=page)
        self.window(app, "logged")
        source = "file://" + self.folder + "/index_main.html"
        log = os.path.join(app.workdir, "console.log")
        expected = "".join(
            f"Message: {m}\r\nSource: {source}\r\nLine: 1\r\n"
            "-----------------------\r\n" for m in ("first", "second"))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with open(log, "rb") as f:
                if f.read().decode() == expected:
                    break
            time.sleep(0.2)
        with open(log, "rb") as f:
            self.assertEqual(f.read().decode(), expected)

    def test_right_click_shows_no_menu(self):
        app = self.start()
        wid = self.window(app, r"main:\d+x\d+")
        before = harness.visible_windows(self.xvfb, app.process.pid)
        harness.xdotool(self.xvfb, "mousemove", "--window", str(wid), "600",
                        "300", "click", "3")
        time.sleep(1)
        self.assertEqual(harness.visible_windows(self.xvfb, app.process.pid),
                         before)

    def test_dragging_a_draggable_area_moves_the_window(self):
        app = self.start()
        wid = self.window(app, r"main:\d+x\d+")
        time.sleep(0.5)

        def drag(x, y):
            start = harness.geometry(self.xvfb, wid)
            harness.xdotool(self.xvfb, "mousemove", "--window", str(wid),
                            str(x), str(y), "mousedown", "1")
            for step in range(1, 6):
                harness.xdotool(self.xvfb, "mousemove_relative", "--",
                                "20", "10")
                time.sleep(0.05)
            harness.xdotool(self.xvfb, "mouseup", "1")
            time.sleep(0.5)
            end = harness.geometry(self.xvfb, wid)
            return end[0] - start[0], end[1] - start[1]

        self.assertEqual(drag(330, 40), (100, 50))
        # The no-drag hole inside the area, and the page outside it.
        self.assertEqual(drag(440, 60), (0, 0))
        self.assertEqual(drag(700, 400), (0, 0))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
