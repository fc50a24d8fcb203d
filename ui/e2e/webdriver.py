"""A small end-to-end driver: Xvfb for a display, WebKitWebDriver to drive the program's window,
and a few X11 look-ups (title, size hints) through libX11. Standard library only."""

import base64
import ctypes
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request


class Failure(Exception):
    pass


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Display:
    """An Xvfb server on the first free display number."""

    def __init__(self, width=1920, height=1080):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            self.proc.kill()
            raise Failure("Xvfb did not start")
        self.name = ":" + number

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Session:
    """A WebDriver session whose browser is `program`, started by WebKitWebDriver without arguments."""

    def __init__(self, program, display, env=None, log_path=None):
        self.id = None
        self.port = _free_port()
        driver_env = dict(os.environ)
        driver_env.update(env or {})
        driver_env["DISPLAY"] = display.name
        driver_env.pop("WAYLAND_DISPLAY", None)
        # GTK and WebKit keep allocations until exit by design; leak reports would only be noise.
        driver_env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        self.log = open(log_path, "wb") if log_path else subprocess.DEVNULL
        self.driver = subprocess.Popen(
            [shutil.which("WebKitWebDriver") or "WebKitWebDriver", f"--port={self.port}"],
            env=driver_env, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 30
        while True:
            try:
                self._request("GET", "/status")
                break
            except (urllib.error.URLError, ConnectionError):
                if time.time() > deadline:
                    self.close()
                    raise Failure("WebKitWebDriver did not answer")
                time.sleep(0.2)
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": program, "args": []}}}}
        self.id = None
        try:
            answer = self._request("POST", "/session", caps, timeout=120)
            self.id = answer["value"]["sessionId"]
        except BaseException:
            self.close()  # never leave the driver behind
            raise

    def _request(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as f:
                return json.load(f)
        except urllib.error.HTTPError as e:
            body = e.read().decode(errors="replace")
            raise Failure(f"{method} {path}: HTTP {e.code}: {body}") from None

    def call(self, method, path, body=None, timeout=60):
        return self._request(method, f"/session/{self.id}{path}", body, timeout)["value"]

    def execute(self, script, *args):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        """`script` ends by calling done(value); `done` is the last argument."""
        wrapped = "const done = arguments[arguments.length - 1];\n" + script
        return self.call("POST", "/execute/async", {"script": wrapped, "args": list(args)})

    def invoke(self, command, args=None):
        """Calls a command through the page's bridge: ("ok", answer) or ("error", text)."""
        return self.execute_async(
            "window.__SHELL__.invoke(arguments[0], arguments[1])"
            ".then(v => done(['ok', v]), e => done(['error', String(e)]));",
            command, args if args is not None else {})

    def wait_for(self, script, timeout=30, *args):
        deadline = time.time() + timeout
        while True:
            value = self.execute(script, *args)
            if value:
                return value
            if time.time() > deadline:
                raise Failure(f"timed out waiting for: {script}")
            time.sleep(0.2)

    def screenshot(self, path):
        data = base64.b64decode(self.call("GET", "/screenshot"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def log_tail(self, lines=25):
        """The last lines the driver and the program wrote (when a log file was given)."""
        try:
            with open(self.log.name, "rb") as f:
                return b"".join(f.readlines()[-lines:]).decode(errors="replace")
        except (AttributeError, OSError):
            return ""

    def close(self):
        if self.id:
            try:
                self._request("DELETE", f"/session/{self.id}", timeout=20)
            except Exception:
                pass
        self.driver.terminate()
        try:
            self.driver.wait(10)
        except subprocess.TimeoutExpired:
            self.driver.kill()


class _XSizeHints(ctypes.Structure):
    _fields_ = [("flags", ctypes.c_long), ("x", ctypes.c_int), ("y", ctypes.c_int),
                ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("min_width", ctypes.c_int), ("min_height", ctypes.c_int),
                ("max_width", ctypes.c_int), ("max_height", ctypes.c_int),
                ("width_inc", ctypes.c_int), ("height_inc", ctypes.c_int),
                ("min_aspect_x", ctypes.c_int), ("min_aspect_y", ctypes.c_int),
                ("max_aspect_x", ctypes.c_int), ("max_aspect_y", ctypes.c_int),
                ("base_width", ctypes.c_int), ("base_height", ctypes.c_int),
                ("win_gravity", ctypes.c_int)]


class _XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("border_width", ctypes.c_int), ("depth", ctypes.c_int),
                ("visual", ctypes.c_void_p), ("root", ctypes.c_ulong), ("class_", ctypes.c_int),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


def x11_windows(display_name):
    """Mapped top-level windows with a name: [{title, width, height, min_width, min_height}]."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                             ctypes.POINTER(ctypes.c_ulong),
                             ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                             ctypes.POINTER(ctypes.c_uint)]
    x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
    x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                       ctypes.POINTER(_XWindowAttributes)]
    x.XGetWMNormalHints.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_XSizeHints),
                                    ctypes.POINTER(ctypes.c_long)]
    x.XFree.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x.XOpenDisplay(display_name.encode())
    if not dpy:
        raise Failure(f"cannot open display {display_name}")
    try:
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children = ctypes.POINTER(ctypes.c_ulong)()
        count = ctypes.c_uint()
        x.XQueryTree(dpy, x.XDefaultRootWindow(dpy), ctypes.byref(root), ctypes.byref(parent),
                     ctypes.byref(children), ctypes.byref(count))
        found = []
        for i in range(count.value):
            w = children[i]
            name = ctypes.c_char_p()
            if not x.XFetchName(dpy, w, ctypes.byref(name)) or not name.value:
                continue
            title = name.value.decode(errors="replace")
            x.XFree(name)
            attrs = _XWindowAttributes()
            x.XGetWindowAttributes(dpy, w, ctypes.byref(attrs))
            if attrs.map_state != 2:  # IsViewable
                continue
            hints, supplied = _XSizeHints(), ctypes.c_long()
            x.XGetWMNormalHints(dpy, w, ctypes.byref(hints), ctypes.byref(supplied))
            has_min = bool(hints.flags & (1 << 4))  # PMinSize
            found.append({"title": title, "width": attrs.width, "height": attrs.height,
                          "min_width": hints.min_width if has_min else 0,
                          "min_height": hints.min_height if has_min else 0})
        if children:
            x.XFree(children)
        return found
    finally:
        x.XCloseDisplay(dpy)


def _short(value, limit=400):
    text = repr(value)
    return text if len(text) <= limit else text[:limit] + "..."


class Checks:
    """Collects failed checks so one run reports all of them."""

    def __init__(self):
        self.failed = []

    def equal(self, what, got, want):
        if got != want:
            text = f"{what}: got {_short(got)}, want {_short(want)}"
            self.failed.append(text)
            print("FAIL " + text)
        else:
            print(f"ok   {what}")

    def true(self, what, cond, detail=""):
        self.equal(what + (f" ({detail})" if detail and not cond else ""), bool(cond), True)
