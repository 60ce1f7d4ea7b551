"""The first window: data folder, start address, closing, and the refusal
without a usable data folder."""

import os
import shutil
import sys
import unittest

import harness

EXECUTABLE = os.environ["VARNO_EXECUTABLE"]

# Shows the query the page was loaded with in the window title.
SEARCH_PAGE = """<!doctype html><html><head><title>loading</title></head>
<body><script>document.title = "page:" + location.search;</script></body>
</html>"""


class StartupTest(harness.DisplayTestCase):
    def run_and_close(self, name, expected_title, env=None):
        """Returns what the program wrote to standard error."""
        home = harness.make_home({
            f"{name}/index_main.html": SEARCH_PAGE,
        })
        app = harness.App(EXECUTABLE, self.xvfb, home,
                          name=None if name == "VARNOZuvizuv" else name,
                          env=env)
        try:
            wid = harness.wait_for_window(self.xvfb, expected_title,
                                          pid=app.process.pid)
            harness.close_and_answer(self.xvfb, app.process.pid, wid)
            self.assertEqual(app.wait(), 0, app.stderr())
            return app.stderr()
        finally:
            app.kill()
            shutil.rmtree(home, ignore_errors=True)

    def test_start_address_query_by_executable_name(self):
        cases = [
            ("VARNOZuvizuv", r"page:"),
            ("Foo", r"page:\?custom=Foo"),
            ("VARNOCtest", r"page:"),
            ("varnoconnect", r"page:\?custom=varnoconnect"),
        ]
        for name, title in cases:
            with self.subTest(name=name):
                self.run_and_close(name, title)

    def test_the_engine_settings_are_printed_only_when_asked(self):
        quiet = self.run_and_close("VARNOZuvizuv", "page:")
        self.assertNotIn("qt.webenginecontext", quiet)
        # A user's own rules win.
        asked = self.run_and_close(
            "VARNOZuvizuv", "page:",
            env={"QT_LOGGING_RULES": "qt.webenginecontext.info=true"})
        self.assertIn("qt.webenginecontext", asked)

    def test_title_follows_the_page(self):
        home = harness.make_home({
            "VARNOZuvizuv/index_main.html":
                "<!doctype html><html><head><title>first</title></head>"
                "<body><script>setTimeout(() => document.title = 'second',"
                " 1500);</script></body></html>",
        })
        app = harness.App(EXECUTABLE, self.xvfb, home)
        try:
            harness.wait_for_window(self.xvfb, "first", pid=app.process.pid)
            wid = harness.wait_for_window(self.xvfb, "second",
                                          pid=app.process.pid)
            harness.close_and_answer(self.xvfb, app.process.pid, wid)
            self.assertEqual(app.wait(), 0)
        finally:
            app.kill()
            shutil.rmtree(home, ignore_errors=True)

    def test_no_usable_data_folder(self):
        for home in (None, "relative/home"):
            with self.subTest(home=home):
                app = harness.App(EXECUTABLE, self.xvfb, home,
                                  env={"XDG_DATA_HOME": ""})
                try:
                    wid = harness.wait_for_window(self.xvfb, "Errore",
                                                  pid=app.process.pid)
                    harness.press_key(self.xvfb, wid, "Return")
                    self.assertEqual(app.wait(), 1)
                    self.assertIn(
                        "Errore: Problemi di accesso alla cartella APPDATA",
                        app.stderr())
                finally:
                    app.kill()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
