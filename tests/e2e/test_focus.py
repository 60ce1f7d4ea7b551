"""Space outside an editable field does not reach the page; inside one it
types."""

import os
import shutil
import sys
import time
import unittest

import harness

EXECUTABLE = os.environ["VARNO_EXECUTABLE"]

PAGE = """<!doctype html><html><head><title>ready</title>
<style>body { height: 6000px; margin: 0; }
input { position: fixed; left: 20px; top: 20px; width: 200px; }
#blank { position: fixed; left: 20px; top: 200px; width: 200px;
         height: 100px; }</style></head>
<body><input id="field"><div id="blank"></div><script>
const field = document.getElementById("field");
function show() { document.title = "state:" + scrollY + "|" + field.value; }
addEventListener("scroll", show);
field.addEventListener("input", show);
</script></body></html>"""


class FocusTest(unittest.TestCase):
    def test_space_scrolls_nothing_outside_fields_and_types_inside(self):
        xvfb = harness.Xvfb()
        self.addCleanup(xvfb.stop)
        home = harness.make_home({"VARNOZuvizuv/index_main.html": PAGE})
        self.addCleanup(shutil.rmtree, home, True)
        app = harness.App(EXECUTABLE, xvfb, home)
        self.addCleanup(app.kill)
        wid = harness.wait_for_window(xvfb, "ready", pid=app.process.pid)
        harness.xdotool(xvfb, "windowfocus", "--sync", str(wid))

        harness.xdotool(xvfb, "mousemove", "--window", str(wid), "60", "240",
                        "click", "1")
        harness.xdotool(xvfb, "key", "space", "space")
        # PageDown shows that the page could scroll had space got through.
        time.sleep(0.8)
        self.assertEqual(harness.window_names(xvfb, app.process.pid)[wid],
                         "ready")

        harness.xdotool(xvfb, "mousemove", "--window", str(wid), "60", "30",
                        "click", "1")
        harness.xdotool(xvfb, "type", "--delay", "60", "a b")
        harness.wait_for_window(xvfb, r"state:0\|a b", pid=app.process.pid)

        harness.xdotool(xvfb, "mousemove", "--window", str(wid), "60", "240",
                        "click", "1")
        time.sleep(0.3)
        harness.xdotool(xvfb, "key", "space")
        time.sleep(0.5)
        harness.xdotool(xvfb, "key", "Next")
        harness.wait_for_window(xvfb, r"state:[1-9][0-9]*\|a b",
                                pid=app.process.pid)
        harness.close_and_answer(xvfb, app.process.pid, wid)
        self.assertEqual(app.wait(), 0)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
