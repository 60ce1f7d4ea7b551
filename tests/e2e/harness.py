"""Runs the real application under Xvfb and drives it with real X input."""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
NETNS_RUN = os.path.join(ROOT, "scripts", "netns-run")


def _isolate():
    """Moves this test run into a network namespace of its own before it
    starts anything: the X server, the application, the simulators, the
    servers and our own clients then share it, and nothing reaches the
    machine's network. The wrapper skips the run (exit 77) where no
    namespace can be made."""
    if os.environ.get("VARNO_NETNS"):
        return
    sys.stdout.flush()
    script = os.path.abspath(sys.argv[0])
    os.execv(NETNS_RUN, [NETNS_RUN, sys.executable, script, *sys.argv[1:]])


_isolate()

from Xlib import X, display as xdisplay, protocol  # noqa: E402
from Xlib.support import unix_connect  # noqa: E402


def _namespace_socket(dname, protocol_name, host, number):
    """python-xlib prefers /tmp/.X11-unix/X<n>, a path that every network
    namespace shares: the X servers of concurrent test runs all take the
    same display number (each has its own abstract socket), so a message
    could reach another run's server and close its window. The abstract
    socket, as libxcb (xdotool, the application) uses it, is this run's."""
    connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    connection.connect("\0/tmp/.X11-unix/X%d" % number)
    return connection


unix_connect.get_socket = _namespace_socket


class Xvfb:
    """A private X server on a free display."""

    def __init__(self, width=1280, height=800):
        read_fd, write_fd = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
             f"{width}x{height}x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


# Runs by process id, so that a failed wait can tell what the run said.
RUNS = {}


class App:
    """One run of the application with its own home folder."""

    def __init__(self, executable, xvfb, home, name=None, args=(), env=None):
        self.workdir = tempfile.mkdtemp(prefix="varno-run-")
        self.executable = executable
        if name:
            # A renamed copy: its base name picks the data folder.
            self.executable = os.path.join(self.workdir, name)
            shutil.copy2(executable, self.executable)
        environment = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "DISPLAY": xvfb.display,
            "XDG_RUNTIME_DIR": self.workdir,
            "QT_QPA_PLATFORM": "xcb",
        }
        if home is not None:
            environment["HOME"] = home
        environment.update(env or {})
        self.stderr_path = os.path.join(self.workdir, "stderr.log")
        self.stderr_file = open(self.stderr_path, "w")
        self.process = subprocess.Popen(
            [self.executable, *args], cwd=self.workdir, env=environment,
            stdout=subprocess.DEVNULL, stderr=self.stderr_file)
        self.xvfb = xvfb
        RUNS[self.process.pid] = self

    def stderr(self):
        if not self.stderr_file.closed:
            self.stderr_file.flush()
        with open(self.stderr_path, errors="replace") as f:
            return f.read()

    def wait(self, timeout=30):
        try:
            return self.process.wait(timeout=timeout)
        finally:
            self.stderr_file.close()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.stderr_file.close()
        shutil.rmtree(self.workdir, ignore_errors=True)


def xdotool(xvfb, *args):
    result = subprocess.run(["xdotool", *args], capture_output=True,
                            text=True, env={**os.environ,
                                            "DISPLAY": xvfb.display})
    return result.stdout


def window_names(xvfb, pid=None):
    """Maps visible top-level window ids to their names."""
    args = ["search", "--onlyvisible"]
    if pid is not None:
        args += ["--pid", str(pid)]
    args += ["--name", "."]
    names = {}
    for wid in xdotool(xvfb, *args).split():
        names[int(wid)] = xdotool(xvfb, "getwindowname", wid).rstrip("\n")
    return names


class DisplayTestCase(unittest.TestCase):
    """Tests that share one private X server per class."""

    @classmethod
    def setUpClass(cls):
        cls.xvfb = Xvfb()
        cls.addClassCleanup(cls.xvfb.stop)


def visible_windows(xvfb, pid):
    """Ids of the visible top-level windows of a process, named or not."""
    return {int(w) for w in
            xdotool(xvfb, "search", "--onlyvisible", "--pid", str(pid),
                    "--name", "").split()}


def wait_for_new_window(xvfb, pid, known, timeout=30):
    """The id of a visible window of `pid` that is not in `known`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        new = visible_windows(xvfb, pid) - set(known)
        if new:
            return min(new)
        time.sleep(0.2)
    raise AssertionError(f"no new window for {pid}")


def close_and_answer(xvfb, pid, wid, key="Return"):
    """Closes a window like the user does and answers the confirmation
    (Return: Yes, Escape: No). Returns the confirmation box's id."""
    known = visible_windows(xvfb, pid)
    close_window(xvfb, wid)
    box = wait_for_new_window(xvfb, pid, known)
    press_key(xvfb, box, key)
    return box


def wait_for_window(xvfb, pattern, pid=None, timeout=60):
    """The id of the first visible window whose whole name matches."""
    deadline = time.monotonic() + timeout
    seen = {}
    while time.monotonic() < deadline:
        seen = window_names(xvfb, pid)
        for wid, name in seen.items():
            if re.fullmatch(pattern, name):
                return wid
        time.sleep(0.2)
    message = f"no window named {pattern!r}; saw {seen}"
    run = RUNS.get(pid)
    if run is not None:
        message += (f"; exit code {run.process.poll()}; standard error:\n"
                    + run.stderr()[-3000:])
    raise AssertionError(message)


def close_window(xvfb, wid):
    """Asks the window to close the way a window manager's close button
    does (WM_DELETE_WINDOW)."""
    connection = xdisplay.Display(xvfb.display)
    window = connection.create_resource_object("window", wid)
    protocols = connection.intern_atom("WM_PROTOCOLS")
    delete = connection.intern_atom("WM_DELETE_WINDOW")
    event = protocol.event.ClientMessage(
        window=window, client_type=protocols,
        data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    window.send_event(event, event_mask=X.NoEventMask)
    # A round trip, so the server has taken the event before we hang up.
    connection.sync()
    connection.close()


def press_key(xvfb, wid, key):
    """Focuses the window and types a key through XTEST (real input)."""
    xdotool(xvfb, "windowfocus", "--sync", str(wid))
    xdotool(xvfb, "key", key)


def geometry(xvfb, wid):
    """(x, y, width, height) of a window."""
    values = {}
    for line in xdotool(xvfb, "getwindowgeometry", "--shell",
                        str(wid)).split():
        key, _, value = line.partition("=")
        values[key] = int(value) if value.lstrip("-").isdigit() else value
    return values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def debug_pages(port, timeout=10):
    """The pages the engine's remote debugging lists: [{url, title}, ...]."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with urllib.request.urlopen(
                    f"http://127.0.0.1:{port}/json/list", timeout=2) as r:
                return json.load(r)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


def screenshot(xvfb, name):
    """Saves the screen as a PNG next to the test output, when ImageMagick
    is there to do it."""
    folder = os.environ.get("VARNO_SCREENSHOTS")
    if not folder or not shutil.which("import"):
        return None
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name + ".png")
    subprocess.run(["import", "-window", "root", path],
                   env={**os.environ, "DISPLAY": xvfb.display},
                   capture_output=True)
    return path


def make_home(pages):
    """A home folder whose data folders hold the given pages:
    {"VARNOZuvizuv/index_main.html": "<html>..."}."""
    home = tempfile.mkdtemp(prefix="varno-home-")
    for relative, text in pages.items():
        path = os.path.join(home, ".local", "share", relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
    return home
