"""Runs the real application under Xvfb and drives it with real X input."""

import base64
import json
import os
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
NETNS_RUN = os.path.join(ROOT, "scripts", "netns-run")
SIMULATOR_DIR = os.path.join(ROOT, "tools", "device_simulator")
SIMULATOR = os.path.join(SIMULATOR_DIR, "device_simulator.py")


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


def _private_x_sockets():
    """Gives this namespace a folder of X sockets of its own. Clients that
    find /tmp/.X11-unix/XN use it before the namespace's own abstract
    socket, and an X server of another namespace with the same number may
    have made that file; the X library here is such a client."""
    folder = "/tmp/.X11-unix"
    os.makedirs(folder, mode=0o1777, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs",
                    folder], check=True, timeout=30)


_private_x_sockets()

from Xlib import X, display as xdisplay, protocol  # noqa: E402


def stop_process(process, grace=10):
    """Ends a child: SIGTERM, then SIGKILL when it has not ended within
    `grace` seconds (it may ignore the signal, be stopped, or miss it);
    reaped either way. Its exit code."""
    if process.poll() is None:
        process.terminate()
        try:
            return process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            process.kill()
    return process.wait(timeout=grace)


class Xvfb:
    """A private X server on a free display."""

    def __init__(self, width=1280, height=800):
        read_fd, write_fd = os.pipe()
        self.process = subprocess.Popen(
            # -noreset: an X server resets when its last client goes, and a
            # client connecting meanwhile is dropped or hangs.
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
             f"{width}x{height}x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            # The display number comes at once, or Xvfb is not coming.
            ready, _, _ = select.select([pipe], [], [], 30)
            number = pipe.readline().strip() if ready else ""
        if not number:
            self.process.kill()
            self.process.wait(timeout=10)
            raise RuntimeError("Xvfb did not start within 30 s")
        self.display = ":" + number

    def stop(self):
        stop_process(self.process)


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
            self.process.wait(timeout=30)
        self.stderr_file.close()
        shutil.rmtree(self.workdir, ignore_errors=True)


def xdotool(xvfb, *args, timeout=60):
    """Runs xdotool; a call that hangs fails the test after `timeout`."""
    try:
        result = subprocess.run(["xdotool", *args], capture_output=True,
                                text=True, timeout=timeout,
                                env={**os.environ, "DISPLAY": xvfb.display})
    except subprocess.TimeoutExpired:
        raise AssertionError(f"xdotool {' '.join(args)} hung for {timeout} s")
    return result.stdout


def thread_count(pid):
    """The process's thread count, from /proc; 0 once it has gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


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
        try:
            new = visible_windows(xvfb, pid) - set(known)
        except AssertionError:
            # A search that stalled (seen while windows of a killed run
            # went away) is asked again until the deadline.
            continue
        if new:
            return min(new)
        time.sleep(0.2)
    message = f"no new window for {pid}"
    run = RUNS.get(pid)
    if run is not None:
        message += (f"; exit code {run.process.poll()}; standard error:\n"
                    + run.stderr()[-3000:])
    raise AssertionError(message)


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
        try:
            seen = window_names(xvfb, pid)
        except AssertionError as error:
            seen = {0: str(error)}
            continue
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


def pixel(xvfb, wid, x, y):
    """The (red, green, blue) of one pixel of a window as the screen has
    it."""
    connection = xdisplay.Display(xvfb.display)
    try:
        window = connection.create_resource_object("window", wid)
        image = window.get_image(x, y, 1, 1, X.ZPixmap, 0xFFFFFFFF)
        blue, green, red = image.data[0], image.data[1], image.data[2]
        return red, green, blue
    finally:
        connection.close()


def screenshot(xvfb, name, wid=None):
    """Saves the screen (or one window) as a PNG next to the test output,
    when ImageMagick is there to do it."""
    folder = os.environ.get("VARNO_SCREENSHOTS")
    if not folder or not shutil.which("import"):
        return None
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name + ".png")
    subprocess.run(["import", "-window", str(wid or "root"), path],
                   env={**os.environ, "DISPLAY": xvfb.display},
                   capture_output=True, timeout=60)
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


def window_icon_size(xvfb, wid):
    """(width, height) of the largest icon a window offers through
    _NET_WM_ICON, or None without one."""
    connection = xdisplay.Display(xvfb.display)
    try:
        window = connection.create_resource_object("window", wid)
        prop = window.get_full_property(
            connection.intern_atom("_NET_WM_ICON"), X.AnyPropertyType)
    finally:
        connection.close()
    if prop is None or len(prop.value) < 2:
        return None
    values, sizes, i = list(prop.value), [], 0
    while i + 1 < len(values):
        width, height = values[i], values[i + 1]
        sizes.append((width, height))
        i += 2 + width * height
    return max(sizes)


def listening_tcp_ports():
    """The TCP ports something listens on in this test's network
    namespace."""
    return {port for _, port in listening_tcp()}


def listening_tcp():
    """(address, port) of every listening TCP socket in this test's network
    namespace; IPv4 addresses dotted, IPv6 ones as the kernel's hex."""
    listeners = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except FileNotFoundError:
            continue
        for row in rows:
            fields = row.split()
            if fields[3] != "0A":
                continue
            address, port = fields[1].rsplit(":", 1)
            if len(address) == 8:
                address = socket.inet_ntoa(bytes.fromhex(address)[::-1])
            listeners.add((address, int(port, 16)))
    return listeners


def run_without_display(executable, args, home, timeout=30, env=None):
    """A run with no display in its environment: (exit code, stdout,
    stderr)."""
    result = subprocess.run(
        [executable, *args], capture_output=True, text=True, timeout=timeout,
        env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
             **(env or {})})
    return result.returncode, result.stdout, result.stderr


def window_class(xvfb, wid):
    """The (instance, class) pair of a window's WM_CLASS."""
    connection = xdisplay.Display(xvfb.display)
    try:
        return connection.create_resource_object("window", wid).get_wm_class()
    finally:
        connection.close()


class DevTools:
    """Reads a page's state through the engine's remote debugging (one
    WebSocket on 127.0.0.1, QTWEBENGINE_REMOTE_DEBUGGING); input to the page
    still goes through X."""

    def __init__(self, port, url_part, timeout=30):
        deadline = time.monotonic() + timeout
        pages = []
        while True:
            pages = [p for p in debug_pages(port, timeout)
                     if p.get("type") == "page" and url_part in p["url"]
                     and p.get("webSocketDebuggerUrl")]
            if pages:
                break
            if time.monotonic() > deadline:
                raise AssertionError(f"no page with {url_part!r} to debug")
            time.sleep(0.2)
        path = "/" + pages[0]["webSocketDebuggerUrl"].split("/", 3)[3]
        self.url = pages[0]["url"]
        self.socket = socket.create_connection(("127.0.0.1", port),
                                               timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.socket.sendall((
            f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            "Upgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n"
        ).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.socket.recv(1)
            if not chunk:
                raise AssertionError("remote debugging closed the handshake")
            head += chunk
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise AssertionError(f"no WebSocket: {head!r}")
        self.next_id = 0

    def close(self):
        self.socket.close()

    def _send(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        header = bytes([0x81])
        if len(payload) < 126:
            header += bytes([0x80 | len(payload)])
        elif len(payload) < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", len(payload))
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", len(payload))
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.socket.sendall(header + mask + masked)

    def _read_exactly(self, count):
        data = b""
        while len(data) < count:
            chunk = self.socket.recv(count - len(data))
            if not chunk:
                raise AssertionError("remote debugging closed the connection")
            data += chunk
        return data

    def _receive(self):
        message = b""
        while True:
            first, second = self._read_exactly(2)
            length = second & 0x7F
            if length == 126:
                (length,) = struct.unpack(">H", self._read_exactly(2))
            elif length == 127:
                (length,) = struct.unpack(">Q", self._read_exactly(8))
            payload = self._read_exactly(length)
            opcode = first & 0x0F
            if opcode in (0, 1, 2):
                message += payload
                if first & 0x80:
                    return json.loads(message)
            elif opcode == 8:
                raise AssertionError("remote debugging closed the connection")

    def evaluate(self, expression):
        """The JSON value of a script expression in the page (promises are
        awaited)."""
        self.next_id += 1
        self._send(json.dumps({"id": self.next_id, "method": "Runtime.evaluate",
                               "params": {"expression": expression,
                                          "returnByValue": True,
                                          "awaitPromise": True}}))
        while True:
            reply = self._receive()
            if reply.get("id") == self.next_id:
                break
        result = reply.get("result", {})
        if "exceptionDetails" in result or "error" in reply:
            raise AssertionError(f"{expression!r} failed: {reply}")
        return result["result"].get("value")

    def wait_for(self, expression, timeout=30, what=None):
        """The first truthy value of the expression, polled until the
        deadline."""
        deadline = time.monotonic() + timeout
        value = None
        while time.monotonic() < deadline:
            # Until the page has loaded, its elements may be missing.
            try:
                value = self.evaluate(expression)
            except AssertionError as error:
                value = error
            if value and not isinstance(value, AssertionError):
                return value
            time.sleep(0.2)
        raise AssertionError(f"{what or expression}: still {value!r} after "
                             f"{timeout} s")

    def text(self, selector):
        return self.evaluate(
            f"(document.querySelector({json.dumps(selector)}) || {{}})"
            ".innerText || ''")

    def click(self, xvfb, wid, selector):
        """Clicks the middle of an element with the X pointer, after
        scrolling it into view."""
        where = self.evaluate(
            f"(() => {{ const e = document.querySelector({json.dumps(selector)});"
            " if (!e) return null; e.scrollIntoView({block: 'center'});"
            " const r = e.getBoundingClientRect();"
            " return [(r.left + r.width / 2) * devicePixelRatio,"
            " (r.top + r.height / 2) * devicePixelRatio]; })()")
        if where is None:
            raise AssertionError(f"nothing matches {selector!r}")
        # On top first, as a person brings a window forward to click it.
        xdotool(xvfb, "windowraise", str(wid))
        xdotool(xvfb, "windowfocus", "--sync", str(wid))
        xdotool(xvfb, "mousemove", "--window", str(wid), str(int(where[0])),
                str(int(where[1])), "click", "1")
