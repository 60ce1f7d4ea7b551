"""Package pages opened by "Nabto.Open" render off-screen and are drawn by
our own OpenGL window: the page shows, its bridge answers, real X input
reaches it (clicks with their counts, keys, wheel), Shift-drag spins the
drawn image, scale factors map device pixels to page pixels, select lists
stay inside the window, and "show-update-rect" marks the changed area."""

import os
import shutil
import sys
import time
import unittest

import harness
from Xlib import X, display as xdisplay

EXECUTABLE = os.environ["VARNO_EXECUTABLE"]

# Opens the package page as soon as the bridge is there.
MAIN_PAGE = """<!doctype html><html><head><title>main</title></head><body>
<script>
function RefreshAllProdStatus(which) {
  document.title = "refreshed " + which;
}
window.cefQuery({request: "Nabto.Open FW_1_00",
                 onSuccess: () => { document.title = "opened"; },
                 onFailure: (code, text) => {
                   document.title = "failed " + code + " " + text; }});
</script></body></html>"""

# A green page with a field, a log of presses, a select near the bottom and
# room to scroll; its own query shows in the field "version".
PACKAGE_PAGE = """<!doctype html><html><head><title>package</title>
<style>
html, body { margin: 0; background: rgb(0, 160, 80); }
body { height: 4000px; width: 4000px; }
#field { position: fixed; left: 20px; top: 20px; width: 200px;
         height: 24px; }
#pad { position: fixed; left: 300px; top: 20px; width: 200px;
       height: 120px; background: rgb(250, 250, 0); }
#list { position: fixed; left: 20px; bottom: 10px; width: 160px; }
</style></head><body>
<input id="field"><div id="pad"></div>
<div id="grip" style="position: fixed; left: 600px; top: 20px; width: 150px;
  height: 60px; background: rgb(0, 100, 0); -webkit-app-region: drag"></div>
<div id="version" style="position: fixed; left: 20px; top: 60px"></div>
<div style="position: fixed; left: 20px; top: 100px; background: white">
hay <span id="needle">needle</span></div>
<select id="list">
<option>one</option><option>two</option><option>three</option>
<option>four</option><option>five</option><option>six</option>
</select>
<script>
window.left = 0;
window.presses = [];
window.everywhere = [];
document.addEventListener("mousedown", (e) => {
  everywhere.push([e.clientX, e.clientY]);
});
window.points = [];
document.getElementById("pad").addEventListener("mouseleave", () => {
  left++;
});
document.getElementById("pad").addEventListener("mousedown", (e) => {
  presses.push(e.detail);
  points.push([e.clientX, e.clientY]);
});
window.cefQuery({request: "Nabto.GetVersion",
                 onSuccess: (v) => {
                   document.getElementById("version").textContent = v; },
                 onFailure: (c, t) => {
                   document.getElementById("version").textContent =
                       "failed " + c; }});
</script></body></html>"""

POPUP_PAGE = """<!doctype html><html><head><title>popup</title></head>
<body style="margin: 0; background: rgb(250, 250, 0)"></body></html>"""


def cursor_shape(xvfb):
    """Size and hot spot of the pointer's cursor image (XFixes)."""
    connection = xdisplay.Display(xvfb.display)
    try:
        connection.xfixes_query_version()
        image = connection.xfixes_get_cursor_image(connection.screen().root)
        return image.width, image.height, image.xhot, image.yhot
    finally:
        connection.close()


def near(color, wanted, slack=40):
    return all(abs(a - b) <= slack for a, b in zip(color, wanted))


class OffscreenTest(harness.DisplayTestCase):
    def start(self, args=(), env=None, package=PACKAGE_PAGE,
              background=(0, 160, 80)):
        home = harness.make_home({
            "VARNOZuvizuv/index_main.html": MAIN_PAGE,
            "VARNOZuvizuv/FW_1_00/static/index.html": package,
            "VARNOZuvizuv/FW_1_00/static/popup.html": POPUP_PAGE,
        })
        self.addCleanup(shutil.rmtree, home, True)
        port = harness.free_port()
        app = harness.App(EXECUTABLE, self.xvfb, home, args=args, env={
            "QTWEBENGINE_REMOTE_DEBUGGING": "127.0.0.1:%d" % port,
            **(env or {})})
        self.addCleanup(app.kill)
        self.app = app
        main = harness.wait_for_window(self.xvfb, "opened",
                                       pid=app.process.pid)
        wid = harness.wait_for_window(self.xvfb, "package",
                                      pid=app.process.pid)
        page = harness.DevTools(port, "FW_1_00")
        self.addCleanup(page.close)
        page.wait_for("document.readyState === 'complete'")
        harness.xdotool(self.xvfb, "windowraise", str(wid))
        harness.xdotool(self.xvfb, "windowfocus", "--sync", str(wid))
        self.wait_for_pixel(wid, 600, 300, background, slack=50)
        return main, wid, page

    def wait_for_pixel(self, wid, x, y, wanted, timeout=20, slack=40):
        deadline = time.monotonic() + timeout
        seen = None
        while time.monotonic() < deadline:
            seen = harness.pixel(self.xvfb, wid, x, y)
            if near(seen, wanted, slack):
                return seen
            time.sleep(0.2)
        raise AssertionError(f"pixel ({x}, {y}) is {seen}, not {wanted}")

    def test_page_shows_and_its_query_is_answered(self):
        _, wid, page = self.start()
        harness.screenshot(self.xvfb, "offscreen_package", wid)
        version = page.wait_for(
            "document.getElementById('version').textContent")
        self.assertRegex(version, r"\d+\.\d+\.\d+\.\d+$")
        # Drawn by our window: the page's yellow pad where the page has it.
        self.wait_for_pixel(wid, 400, 80, (250, 250, 0))

    def test_click_focuses_a_field_and_keys_type_into_it(self):
        _, wid, page = self.start()
        harness.xdotool(self.xvfb, "mousemove", "--window", str(wid), "60",
                        "32", "click", "1")
        page.wait_for("document.activeElement.id === 'field'")
        harness.xdotool(self.xvfb, "type", "--delay", "60", "a b")
        harness.xdotool(self.xvfb, "key", "shift+x", "BackSpace", "shift+y")
        page.wait_for("document.getElementById('field').value === 'a bY'",
                      what="the typed text")

    def test_click_counts_restart_after_a_move(self):
        _, wid, page = self.start()
        harness.xdotool(self.xvfb, "mousemove", "--window", str(wid), "400",
                        "80", "click", "--repeat", "3", "--delay", "80", "1")
        page.wait_for("presses.length === 3")
        self.assertEqual(page.evaluate("presses"), [1, 2, 3])
        time.sleep(1)
        # Away and back within the double-click time: a new sequence. The
        # pause lets the move away arrive on its own.
        harness.xdotool(self.xvfb, "mousemove", "--window", str(wid), "400",
                        "80", "click", "1", "mousemove", "--window", str(wid),
                        "480", "130", "sleep", "0.1", "mousemove", "--window",
                        str(wid), "400", "80", "click", "1")
        page.wait_for("presses.length === 5")
        self.assertEqual(page.evaluate("presses.slice(3)"), [1, 1])
        self.assertEqual(page.evaluate("points[0]"), [400, 80])

    def test_the_cursor_follows_the_page_unless_changes_are_disabled(self):
        for args, follows in (([], True),
                              (["--mouse-cursor-change-disabled"], False)):
            with self.subTest(args=args):
                _, wid, _ = self.start(args=args)

                def cursor_at(x, y, wait_for_change_from=None):
                    harness.xdotool(self.xvfb, "mousemove", "--window",
                                    str(wid), str(x), str(y))
                    deadline = time.monotonic() + (
                        10 if wait_for_change_from else 1)
                    while True:
                        time.sleep(0.1)
                        shape = cursor_shape(self.xvfb)
                        if shape != wait_for_change_from or \
                                time.monotonic() > deadline:
                            return shape

                arrow = cursor_at(600, 300)
                text = cursor_at(60, 32, arrow if follows else None)
                if follows:
                    self.assertNotEqual(text, arrow)
                    self.assertEqual(cursor_at(600, 300, text), arrow)
                else:
                    self.assertEqual(text, arrow)
                self.app.kill()

    def test_pointer_leaving_the_window_leaves_the_page(self):
        _, wid, page = self.start()
        harness.xdotool(self.xvfb, "mousemove", "--window", str(wid), "400",
                        "80", "sleep", "0.3", "mousemove", "1200", "780")
        page.wait_for("left === 1", what="the pad's mouseleave")

    def test_wheel_scrolls_and_shift_wheel_scrolls_sideways(self):
        _, wid, page = self.start()
        harness.xdotool(self.xvfb, "mousemove", "--window", str(wid), "600",
                        "300", "click", "--repeat", "3", "5")
        page.wait_for("scrollY > 0", what="scrolling down")
        self.assertEqual(page.evaluate("scrollX"), 0)
        harness.xdotool(self.xvfb, "keydown", "shift", "click", "--repeat",
                        "3", "5", "keyup", "shift")
        page.wait_for("scrollX > 0", what="scrolling sideways")

    def test_shift_drag_spins_the_image_until_release(self):
        _, wid, _ = self.start()
        self.wait_for_pixel(wid, 400, 80, (250, 250, 0))
        harness.xdotool(self.xvfb, "mousemove", "--window", str(wid), "400",
                        "300", "keydown", "shift", "mousedown", "1")
        harness.xdotool(self.xvfb, "mousemove", "--window", str(wid), "500",
                        "300", "mousemove", "--window", str(wid), "600",
                        "300")
        time.sleep(0.5)
        spun = harness.pixel(self.xvfb, wid, 400, 80)
        harness.screenshot(self.xvfb, "offscreen_spun", wid)
        harness.xdotool(self.xvfb, "mouseup", "1", "keyup", "shift")
        self.assertFalse(near(spun, (250, 250, 0)), spun)
        self.wait_for_pixel(wid, 400, 80, (250, 250, 0))

    def test_show_update_rect_outlines_the_changed_area(self):
        _, wid, page = self.start(args=["--show-update-rect"])
        page.evaluate("document.getElementById('pad').style.background ="
                      " 'rgb(0, 0, 250)'")
        self.wait_for_pixel(wid, 400, 80, (0, 0, 250))
        # The pad's first changed tile row starts at the tile left of it.
        self.wait_for_pixel(wid, 288, 10, (255, 0, 0), slack=10)
        harness.screenshot(self.xvfb, "offscreen_update_rect", wid)

    def test_transparent_page_shows_the_background_quad(self):
        # Halfway between the quad's red bottom and blue top.
        _, wid, _ = self.start(
            args=["--transparent-painting-enabled"],
            package=PACKAGE_PAGE.replace("background: rgb(0, 160, 80)",
                                         "background: transparent"),
            background=(128, 0, 128))
        self.wait_for_pixel(wid, 400, 80, (250, 250, 0))
        harness.screenshot(self.xvfb, "offscreen_transparent", wid)

    def test_a_page_without_a_background_shows_the_chosen_colour(self):
        self.start(args=["--background-color=blue"],
                   package=PACKAGE_PAGE.replace(
                       "background: rgb(0, 160, 80)", ""),
                   background=(0, 0, 255))

    def test_scale_factor_two_halves_device_points(self):
        _, wid, page = self.start(env={"QT_SCALE_FACTOR": "2"})
        harness.xdotool(self.xvfb, "mousemove", "--window", str(wid), "100",
                        "50", "click", "1")
        page.wait_for("everywhere.length === 1")
        self.assertEqual(page.evaluate("everywhere[0]"), [50, 25])
        self.assertEqual(page.evaluate("devicePixelRatio"), 2)

    def test_select_list_opens_inside_the_window_and_takes_a_click(self):
        _, wid, page = self.start()
        # Moved after it was shown: the list follows the window.
        harness.xdotool(self.xvfb, "windowmove", "--sync", str(wid), "90",
                        "70")
        page.wait_for("screenX === 90 && screenY === 70",
                      what="the page told of its window's move")
        x, y, width, height = harness.geometry(self.xvfb, wid)
        known = harness.visible_windows(self.xvfb, self.app.process.pid)
        # Just above the horizontal scroll bar.
        harness.xdotool(self.xvfb, "mousemove", "--window", str(wid), "60",
                        str(height - 34), "click", "1")
        popup = harness.wait_for_new_window(self.xvfb, self.app.process.pid,
                                            known)
        time.sleep(0.5)
        harness.screenshot(self.xvfb, "offscreen_select")
        px, py, pwidth, pheight = harness.geometry(self.xvfb, popup)
        # Below the select it would leave the window: it is moved up into
        # it, keeping its left edge under the select.
        self.assertGreaterEqual(py, y)
        self.assertLessEqual(py + pheight, y + height)
        self.assertEqual(px, x + 20)
        harness.xdotool(self.xvfb, "mousemove", str(px + pwidth // 2),
                        str(py + pheight * 5 // 12), "click", "1")
        page.wait_for("document.getElementById('list').value === 'three'",
                      what="the item clicked")

    def test_the_window_keys_work_on_package_pages(self):
        """Keys the page leaves alone come back to the window: zoom and
        find in page, as in windowed pages."""
        _, wid, page = self.start()
        width = page.evaluate("innerWidth")
        harness.xdotool(self.xvfb, "key", "--clearmodifiers", "ctrl+plus")
        page.wait_for("innerWidth < %d" % width, what="a zoomed page")
        harness.xdotool(self.xvfb, "key", "--clearmodifiers", "ctrl+0")
        page.wait_for("innerWidth === %d" % width, what="the page at 100 %")
        left, top = page.evaluate(
            "(() => { const r = document.getElementById('needle')"
            ".getBoundingClientRect(); return [r.left, r.top]; })()")
        harness.xdotool(self.xvfb, "key", "--clearmodifiers", "ctrl+f")
        harness.xdotool(self.xvfb, "type", "--delay", "20", "needle")
        # The current match is marked orange, in its place: the bar took
        # room from the page's window without the window being exposed.
        self.wait_for_pixel(wid, int(left) + 2, int(top) + 2, (255, 150, 50),
                            slack=60)

    def test_closing_asks_then_refreshes_the_start_page(self):
        main, wid, _ = self.start()
        harness.close_and_answer(self.xvfb, self.app.process.pid, wid)
        harness.wait_for_window(self.xvfb, r"refreshed -1",
                                pid=self.app.process.pid)
        self.assertNotIn(wid, harness.visible_windows(
            self.xvfb, self.app.process.pid))
        harness.close_and_answer(self.xvfb, self.app.process.pid, main)
        self.assertEqual(self.app.wait(), 0)

    def test_nabto_close_closes_the_package_window(self):
        _, wid, page = self.start()
        page.evaluate("window.cefQuery({request: 'Nabto.Close'}), 1")
        harness.wait_for_window(self.xvfb, r"refreshed -1",
                                pid=self.app.process.pid)
        self.assertNotIn(wid, harness.visible_windows(
            self.xvfb, self.app.process.pid))

    def test_a_popup_of_the_page_is_drawn_in_its_own_window(self):
        _, wid, page = self.start()
        page.evaluate("window.open('popup.html', 'pop',"
                      " 'width=400,height=300'), 1")
        popup = harness.wait_for_window(self.xvfb, "popup",
                                        pid=self.app.process.pid)
        harness.xdotool(self.xvfb, "windowraise", str(popup))
        x, y, width, height = harness.geometry(self.xvfb, popup)
        # Below the popup's own menu and toolbar.
        self.wait_for_pixel(popup, width // 2, height - 40, (250, 250, 0))
        harness.screenshot(self.xvfb, "offscreen_popup", popup)

    def test_dragging_a_draggable_area_moves_the_window(self):
        _, wid, _ = self.start()

        def drag(x, y):
            start = harness.geometry(self.xvfb, wid)
            harness.xdotool(self.xvfb, "mousemove", "--window", str(wid),
                            str(x), str(y), "mousedown", "1")
            for _ in range(5):
                harness.xdotool(self.xvfb, "mousemove_relative", "--",
                                "20", "10")
                time.sleep(0.05)
            harness.xdotool(self.xvfb, "mouseup", "1")
            time.sleep(0.5)
            end = harness.geometry(self.xvfb, wid)
            return end[0] - start[0], end[1] - start[1]

        self.assertEqual(drag(650, 40), (100, 50))
        self.assertEqual(drag(600, 300), (0, 0))

    def test_a_download_is_offered_with_a_save_dialog(self):
        _, wid, page = self.start()
        known = harness.visible_windows(self.xvfb, self.app.process.pid)
        page.evaluate("(() => { const a = document.createElement('a');"
                      " a.href = 'data:text/plain,hello';"
                      " a.download = 'hello.txt';"
                      " document.body.appendChild(a); a.click(); return 1;"
                      " })()")
        dialog = harness.wait_for_new_window(self.xvfb, self.app.process.pid,
                                             known)
        harness.press_key(self.xvfb, dialog, "Escape")
        harness.wait_for_window(self.xvfb, "package", pid=self.app.process.pid)

    def test_console_is_logged_and_failed_loads_get_the_error_page(self):
        _, wid, page = self.start()
        page.evaluate("console.log('from the package page'), 1")
        log = os.path.join(self.app.workdir, "console.log")
        deadline = time.monotonic() + 20
        text = ""
        while "from the package page" not in text:
            self.assertLess(time.monotonic(), deadline, text)
            time.sleep(0.2)
            if os.path.exists(log):
                with open(log, encoding="utf-8", errors="replace", newline="") as f:
                    text = f.read()
        self.assertIn("Message: from the package page\r\nSource: ", text)
        page.evaluate("location.href = 'http://127.0.0.1:%d/' , 1"
                      % harness.free_port())
        harness.wait_for_window(self.xvfb, "Page failed to load",
                                pid=self.app.process.pid)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
