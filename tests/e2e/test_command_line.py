"""What a user and a package author meet on the command line: --help and
--version without a display, the refusal to start without one, warnings
about misspelt switches, remote debugging, the developer tools on F12, the
program's icon on its windows, and the page shown when there is no start
page to be had."""

import base64
import os
import re
import shutil
import sys
import tempfile
import time
import unittest
import urllib.parse

import harness

EXECUTABLE = os.environ["VARNO_EXECUTABLE"]
OWN_PAGE = ("<!doctype html><html><head><title>own page</title></head>"
            "<body>own</body></html>")


def readme_switches():
    """The switch names of the README's table."""
    with open(os.path.join(harness.ROOT, "README.md")) as f:
        text = f.read()
    section = text.split("\n## Switches", 1)[1].split("\n## ", 1)[0]
    names = set()
    for line in section.splitlines():
        if line.startswith("| `"):
            names |= set(re.findall(r"`([a-z][a-z-]*)", line.split("|")[1]))
    return names


def help_switches(text):
    return set(re.findall(r"^  --([a-z][a-z-]*)", text, re.M))


class CommandLineTest(harness.DisplayTestCase):
    def setUp(self):
        self.home = harness.make_home({"VARNOZuvizuv/index_main.html":
                                       OWN_PAGE})
        self.addCleanup(shutil.rmtree, self.home, True)
        self.empty_home = tempfile.mkdtemp(prefix="varno-empty-")
        self.addCleanup(shutil.rmtree, self.empty_home, True)

    def start(self, *args, home=None):
        app = harness.App(EXECUTABLE, self.xvfb, home or self.home, args=args)
        self.addCleanup(app.kill)
        return app

    def close(self, app, wid):
        harness.close_and_answer(self.xvfb, app.process.pid, wid)
        self.assertEqual(app.wait(), 0, app.stderr())

    def test_help_and_version_need_no_display_and_make_no_folder(self):
        code, out, err = harness.run_without_display(
            EXECUTABLE, ["--help"], self.empty_home)
        self.assertEqual(code, 0, err)
        self.assertTrue(out.startswith("Usage: VARNOZuvizuv "), out)
        self.assertEqual(help_switches(out), readme_switches())
        self.assertIn(f"\nData folder: {self.empty_home}/.local/share/"
                      "VARNOZuvizuv/\n", out)
        for variable in ("VARNO_DISCOVERY_BROADCAST", "VARNO_DISCOVERY_TARGETS",
                         "VARNO_UPDATE_SERVER_URL", "VARNO_UPDATE_CA_FILE",
                         "VARNO_UPDATE_PUBLIC_KEY",
                         "XDG_DATA_HOME", "DISPLAY", "WAYLAND_DISPLAY"):
            self.assertRegex(out, rf"\n  {variable}[ =]")

        code, out, err = harness.run_without_display(
            EXECUTABLE, ["--version"], self.empty_home)
        self.assertEqual(code, 0, err)
        self.assertRegex(out, r"^VARNOZuvizuv \d+\.\d+\.\d+\.\d+\n$")
        self.assertEqual(os.listdir(self.empty_home), [])

    def test_the_language_of_help_and_the_programs_lines(self):
        """The environment as gettext reads it picks the language; the
        switch and its variable override it."""
        cases = [
            ({"LANGUAGE": "it"}, [], "it"),
            ({"LC_ALL": "it_IT.UTF-8", "LANG": "en_US.UTF-8"}, [], "it"),
            ({"LANGUAGE": "de:en", "LANG": "it_IT.UTF-8"}, [], "en"),
            ({"LANGUAGE": "it"}, ["--ui-language=en"], "en"),
            ({"VARNO_UI_LANGUAGE": "it"}, [], "it"),
            ({}, [], "en"),
        ]
        starts = {"it": "Uso: VARNOZuvizuv ", "en": "Usage: VARNOZuvizuv "}
        for env, args, language in cases:
            with self.subTest(env=env, args=args):
                code, out, err = harness.run_without_display(
                    EXECUTABLE, ["--help", *args], self.empty_home, env=env)
                self.assertEqual(code, 0, err)
                self.assertTrue(out.startswith(starts[language]), out)
        code, _, err = harness.run_without_display(
            EXECUTABLE, ["--devtool"], self.empty_home,
            env={"LANGUAGE": "it"})
        self.assertEqual(code, 1)
        self.assertIn("forse intendevi --devtools?", err)
        self.assertIn("nessun display su cui aprire una finestra", err)

    def test_without_a_display_one_line_and_exit_1(self):
        for args in ([], ["--use-views"]):
            with self.subTest(args=args):
                code, out, err = harness.run_without_display(
                    EXECUTABLE, args, self.empty_home)
                self.assertEqual(code, 1)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn("no display", err)
                self.assertEqual(os.listdir(self.empty_home), [])

    def test_misspelt_switches_warn_and_the_program_runs(self):
        app = self.start("--devtool", "--backgroud-color=red", "--disable-gpu")
        wid = harness.wait_for_window(self.xvfb, "own page",
                                      pid=app.process.pid)
        stderr = app.stderr()
        self.assertIn("unknown switch --devtool (handed to the browser "
                      "engine); did you mean --devtools?", stderr)
        self.assertIn("did you mean --background-color?", stderr)
        self.assertNotIn("--disable-gpu", stderr)
        self.close(app, wid)

    def test_remote_debugging_lists_the_start_page_only_when_asked(self):
        app = self.start()
        wid = harness.wait_for_window(self.xvfb, "own page",
                                      pid=app.process.pid)
        self.assertEqual(harness.listening_tcp_ports(), set())
        self.close(app, wid)

        # This network namespace is ours alone: the port stays free.
        port = harness.free_port()
        app = self.start(f"--remote-debugging-port={port}")
        wid = harness.wait_for_window(self.xvfb, "own page",
                                      pid=app.process.pid)
        pages = harness.debug_pages(port)
        start = (f"file://{self.home}/.local/share/VARNOZuvizuv/"
                 "index_main.html")
        self.assertIn((start, "own page"),
                      [(p["url"], p["title"]) for p in pages])
        # Reachable from this machine only.
        self.assertEqual({a for a, p in harness.listening_tcp() if p == port},
                         {"127.0.0.1"})
        self.close(app, wid)

    def test_devtools_on_f12_and_the_icon_on_every_window(self):
        app = self.start("--devtools")
        pid = app.process.pid
        main = harness.wait_for_window(self.xvfb, "own page", pid=pid)
        self.assertIsNotNone(harness.window_icon_size(self.xvfb, main))
        harness.press_key(self.xvfb, main, "F12")
        tools = harness.wait_for_window(self.xvfb, r"DevTools - file://.*",
                                        pid=pid)
        self.assertIsNotNone(harness.window_icon_size(self.xvfb, tools))
        # A second F12 raises the same tools.
        harness.press_key(self.xvfb, main, "F12")
        time.sleep(1)
        named = harness.window_names(self.xvfb, pid).values()
        self.assertEqual(
            len([n for n in named if n.startswith("DevTools")]), 1, named)

        known = harness.visible_windows(self.xvfb, pid)
        harness.close_window(self.xvfb, main)
        box = harness.wait_for_new_window(self.xvfb, pid, known)
        self.assertIsNotNone(harness.window_icon_size(self.xvfb, box))
        harness.press_key(self.xvfb, box, "Return")
        # The tools go with their page, and the program ends.
        self.assertEqual(app.wait(), 0, app.stderr())

    def test_f12_does_nothing_without_the_switch(self):
        app = self.start()
        pid = app.process.pid
        main = harness.wait_for_window(self.xvfb, "own page", pid=pid)
        before = harness.visible_windows(self.xvfb, pid)
        harness.press_key(self.xvfb, main, "F12")
        # Nothing is to appear, so a short fixed wait is the check.
        time.sleep(2)
        self.assertEqual(harness.visible_windows(self.xvfb, pid), before)
        self.close(app, main)

    def test_a_page_saying_where_the_start_page_belongs(self):
        # The build tree has no installed sample user interface beside it.
        port = harness.free_port()
        app = self.start(f"--remote-debugging-port={port}",
                         home=self.empty_home)
        wid = harness.wait_for_window(self.xvfb, "VARNOZuvizuv: no start page",
                                      pid=app.process.pid)
        urls = [p["url"] for p in harness.debug_pages(port)]
        self.assertEqual(len(urls), 1, urls)
        html = base64.b64decode(urllib.parse.unquote(
            urls[0].split(",", 1)[1])).decode()
        start = f"{self.empty_home}/.local/share/VARNOZuvizuv/index_main.html"
        self.assertIn(f"<code>{start}</code>", html)
        self.assertFalse(os.path.exists(start))
        self.close(app, wid)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
