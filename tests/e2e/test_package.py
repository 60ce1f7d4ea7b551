"""The Debian package: built once from this build by scripts/package,
checked with Debian's own tools, unpacked into a temporary root and started
from there. Its first run copies the installed sample user interface into an
empty home's data folder; later runs keep what the user put there."""

import filecmp
import gzip
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree

import harness

BUILD_DIR = os.environ["VARNO_BUILD_DIR"]
DESKTOP_ID = "example.varnozuvizuv.VARNOZuvizuv"
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)
# Below usr/share/man: the English page and its translations.
MANUAL_PAGES = ("man1/VARNOZuvizuv.1.gz", "it/man1/VARNOZuvizuv.1.gz")
# Each is made to fail on any complaint about a page: lintian's own check,
# and groff with every warning.
MANUAL_CHECKS = {
    "lintian": ("man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z"),
    "groff": ("sh", "-c", 'zcat "$1" | groff -k -man -Tutf8 -ww -z', "groff"),
}
XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"
OWN_PAGE = ("<!doctype html><html><head><title>own page</title></head>"
            "<body>own</body></html>")


def run(args, timeout=120):
    return subprocess.run(args, capture_output=True, text=True,
                          timeout=timeout)


def png_size(path):
    with open(path, "rb") as f:
        header = f.read(24)
    assert header[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", header[16:24])


class PackageTest(harness.DisplayTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.work = tempfile.mkdtemp(prefix="varno-package-")
        cls.addClassCleanup(shutil.rmtree, cls.work, True)
        built = run([os.path.join(harness.ROOT, "scripts", "package"),
                     "--built", BUILD_DIR, os.path.join(cls.work, "out")],
                    timeout=600)
        if built.returncode != 0:
            raise AssertionError("scripts/package failed:\n" + built.stderr)
        cls.deb = built.stdout.strip()
        cls.root = os.path.join(cls.work, "root")
        unpacked = run(["dpkg-deb", "-x", cls.deb, cls.root])
        if unpacked.returncode != 0:
            raise AssertionError(unpacked.stderr)
        cls.executable = os.path.join(cls.root, "usr", "bin", "VARNOZuvizuv")
        cls.share = os.path.join(cls.root, "usr", "share")

    def home(self):
        home = tempfile.mkdtemp(prefix="varno-home-")
        self.addCleanup(shutil.rmtree, home, True)
        return home

    def start(self, home, *args):
        app = harness.App(self.executable, self.xvfb, home, args=args)
        self.addCleanup(app.kill)
        return app

    def close(self, app, wid):
        harness.close_and_answer(self.xvfb, app.process.pid, wid)
        self.assertEqual(app.wait(), 0, app.stderr())

    def wait_for_page(self, port, url, title, timeout=30):
        deadline = time.monotonic() + timeout
        pages = []
        while time.monotonic() < deadline:
            pages = [(p["url"], p["title"])
                     for p in harness.debug_pages(port)]
            if (url, title) in pages:
                return
            time.sleep(0.2)
        self.fail(f"no page {url} titled {title!r}; saw {pages}")

    def test_name_path_and_dependencies(self):
        self.assertEqual(os.path.dirname(self.deb),
                         os.path.join(self.work, "out"))
        self.assertRegex(os.path.basename(self.deb),
                         r"^varnozuvizuv_\d+\.\d+\.\d+\.\d+-1_[a-z0-9]+\.deb$")
        fields = run(["dpkg-deb", "-f", self.deb, "Package", "Depends"])
        self.assertIn("Package: varnozuvizuv\n", fields.stdout)
        # Computed from the linked libraries, plus the platform plugins and
        # the QML modules of off-screen pages.
        for dependency in ("libc6", "libqt6webenginecore6",
                           "libqt6widgets6", "libcurl4", "qt6-qpa-plugins",
                           "qml6-module-qtwebengine", "qml6-module-qtquick"):
            self.assertRegex(fields.stdout, rf"[ ,]{dependency}[ ,(\n]")

    def test_layout(self):
        for relative in (
                "bin/VARNOZuvizuv",
                f"share/applications/{DESKTOP_ID}.desktop",
                f"share/metainfo/{DESKTOP_ID}.metainfo.xml",
                "share/icons/hicolor/scalable/apps/varnozuvizuv.svg",
                *(f"share/man/{page}" for page in MANUAL_PAGES),
                "share/doc/varnozuvizuv/copyright",
                "share/doc/varnozuvizuv/changelog.Debian.gz",
                "share/varnozuvizuv/ui/index_main.html"):
            self.assertTrue(os.path.isfile(
                os.path.join(self.root, "usr", relative)), relative)
        self.assertTrue(os.access(self.executable, os.X_OK))
        for size in ICON_SIZES:
            path = os.path.join(self.share, "icons", "hicolor",
                                f"{size}x{size}", "apps", "varnozuvizuv.png")
            self.assertEqual(png_size(path), (size, size))
        # The whole sample user interface, unchanged.
        ui = os.path.join(self.share, "varnozuvizuv", "ui")
        comparison = filecmp.dircmp(os.path.join(harness.ROOT, "ui"), ui)
        self.assertEqual((comparison.left_only, comparison.right_only,
                          comparison.diff_files), ([], [], []))
        # The entry starts the installed program with the installed icon.
        with open(os.path.join(self.share, "applications",
                               DESKTOP_ID + ".desktop")) as f:
            entry = f.read()
        self.assertIn("\nExec=VARNOZuvizuv\n", entry)
        self.assertIn("\nIcon=varnozuvizuv\n", entry)

    def test_debian_tools_accept_it(self):
        checks = [
            ["desktop-file-validate",
             os.path.join(self.share, "applications", DESKTOP_ID + ".desktop")],
            ["appstreamcli", "validate", "--no-net",
             os.path.join(self.share, "metainfo",
                          DESKTOP_ID + ".metainfo.xml")],
        ]
        for check in checks:
            with self.subTest(tool=check[0]):
                result = run(check)
                self.assertEqual(result.returncode, 0,
                                 result.stdout + result.stderr)
        result = run(["lintian", "--allow-root", "--tag-display-limit", "0",
                      self.deb], timeout=300)
        errors = [line for line in result.stdout.splitlines()
                  if line.startswith("E: ")]
        self.assertEqual(errors, [], result.stdout + result.stderr)
        self.assertNotIn("exception", result.stderr.lower(), result.stderr)

    def test_every_manual_page_lists_every_switch_and_variable_of_help(self):
        code, out, err = harness.run_without_display(
            self.executable, ["--help"], self.home())
        self.assertEqual(code, 0, err)
        switches = re.findall(r"^  --([a-z][a-z-]*)", out, re.M)
        self.assertGreater(len(switches), 20)
        variables = set(re.findall(r"^  (VARNO_[A-Z_]+)=", out, re.M))
        self.assertGreater(len(variables), 5)
        for page in MANUAL_PAGES:
            with gzip.open(os.path.join(self.share, "man", page), "rt",
                           encoding="utf-8") as f:
                manual = f.read()
            for name in switches:
                with self.subTest(page=page, switch=name):
                    self.assertIn("\\-\\-" + name.replace("-", "\\-"),
                                  manual)
            with self.subTest(page=page, check="variables"):
                self.assertEqual(sorted(name for name in variables
                                        if f"\n.B {name}\n" not in manual),
                                 [])

    def test_manual_pages_format_cleanly_in_their_own_letters(self):
        # As lintian runs man: UTF-8 whatever the test's own locale.
        env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
        for page in MANUAL_PAGES:
            path = os.path.join(self.share, "man", page)
            for name, check in MANUAL_CHECKS.items():
                with self.subTest(page=page, check=name):
                    result = subprocess.run([*check, path], env=env,
                                            capture_output=True, text=True,
                                            timeout=60)
                    self.assertEqual((result.returncode, result.stderr),
                                     (0, ""))
            with self.subTest(page=page, check="letters"):
                with gzip.open(path, "rt", encoding="utf-8") as f:
                    letters = {c for c in f.read()
                               if not c.isascii() and c.isalpha()}
                shown = subprocess.run(["man", "-E", "UTF-8", "-l", "-Tutf8",
                                        path], env=env, capture_output=True,
                                       text=True, timeout=60)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                self.assertLessEqual(letters, set(shown.stdout))
            with self.subTest(page=page, check="whatis"):
                # What apropos and whatis find it by.
                whatis = run(["lexgrog", path])
                self.assertEqual(whatis.returncode, 0, whatis.stdout)
                self.assertRegex(whatis.stdout, r': "VARNOZuvizuv - \w')

    def test_desktop_entry_and_metainfo_say_in_italian_all_they_say(self):
        with open(os.path.join(self.share, "applications",
                               DESKTOP_ID + ".desktop")) as f:
            entry = dict(line.split("=", 1) for line in f.read().splitlines()
                         if "=" in line)
        for key in ("Name", "GenericName", "Comment", "Keywords"):
            if key in entry:
                with self.subTest(key=key):
                    self.assertTrue(entry.get(key + "[it]"))
        root = ElementTree.parse(os.path.join(
            self.share, "metainfo", DESKTOP_ID + ".metainfo.xml")).getroot()
        for parent in root.iter():
            for tag in ("summary", "p", "li", "caption"):
                languages = [child.get(XML_LANG) for child in parent
                             if child.tag == tag]
                with self.subTest(parent=parent.tag, tag=tag):
                    self.assertEqual(languages.count("it"),
                                     languages.count(None))
                    self.assertLessEqual(set(languages), {None, "it"})

    def test_first_run_copies_the_sample_and_later_runs_keep_own_pages(self):
        home = self.home()
        folder = os.path.join(home, ".local", "share", "VARNOZuvizuv")
        start = os.path.join(folder, "index_main.html")
        port = harness.free_port()  # our own network namespace: stays free
        app = self.start(home, f"--remote-debugging-port={port}")
        wid = harness.wait_for_window(self.xvfb, "VARNOZuvizuv",
                                      pid=app.process.pid)
        self.wait_for_page(port, "file://" + start, "VARNOZuvizuv")
        self.assertEqual(harness.window_names(self.xvfb, app.process.pid)
                         .get(wid), "VARNOZuvizuv")
        # Desktops match the window to its entry by this class.
        with open(os.path.join(self.share, "applications",
                               DESKTOP_ID + ".desktop")) as f:
            wm_class = re.search(r"^StartupWMClass=(.*)$", f.read(),
                                 re.M).group(1)
        self.assertEqual(harness.window_class(self.xvfb, wid)[1], wm_class)
        ui = os.path.join(self.share, "varnozuvizuv", "ui")
        for name in os.listdir(ui):
            self.assertTrue(filecmp.cmp(os.path.join(ui, name),
                                        os.path.join(folder, name),
                                        shallow=False), name)
        self.assertEqual([n for n in os.listdir(folder) if n.endswith(".part")],
                         [])
        self.close(app, wid)

        # The user's own pages stay.
        with open(start, "w") as f:
            f.write(OWN_PAGE)
        with open(os.path.join(folder, "sample.css"), "w") as f:
            f.write("/* mine */")
        app = self.start(home)
        wid = harness.wait_for_window(self.xvfb, "own page",
                                      pid=app.process.pid)
        self.close(app, wid)
        with open(start) as f:
            self.assertEqual(f.read(), OWN_PAGE)
        with open(os.path.join(folder, "sample.css")) as f:
            self.assertEqual(f.read(), "/* mine */")

    def test_a_failed_copy_is_shown(self):
        home = self.home()
        # A file where the data folder belongs: nothing can be copied.
        os.makedirs(os.path.join(home, ".local", "share"))
        with open(os.path.join(home, ".local", "share", "VARNOZuvizuv"),
                  "w") as f:
            f.write("in the way")
        app = self.start(home)
        pid = app.process.pid
        line = ("VARNOZuvizuv: The sample user interface could not be copied "
                f"from {self.share}/varnozuvizuv/ui into {home}/.local/share/"
                "VARNOZuvizuv/: ")
        deadline = time.monotonic() + 30
        while line not in app.stderr() and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertIn(line + f"{home}/.local/share/VARNOZuvizuv/: Not a "
                      "directory\n", app.stderr())
        box = harness.wait_for_window(self.xvfb, "VARNOZuvizuv", pid=pid)
        harness.press_key(self.xvfb, box, "Return")
        wid = harness.wait_for_window(self.xvfb, "VARNOZuvizuv: no start page",
                                      pid=pid)
        self.close(app, wid)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
