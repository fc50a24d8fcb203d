"""A small end-to-end driver: Xvfb for a display, WebKitWebDriver to drive the program's window,
a few X11 look-ups (title, size hints) through libX11, and the steps every end-to-end script
shares (`Run`). Standard library only.

Everything the driver starts ends with it, however it ends: each child runs in a process group of
its own, ended on the way out (exceptions, SIGTERM, SIGHUP, SIGINT), and a detached watcher ends
those groups and removes the temporary folders when the driver is killed outright."""

import argparse
import base64
import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request


class Failure(Exception):
    pass


# The W3C name of an element reference in WebDriver answers.
ELEMENT = "element-6066-11e4-a52f-4d8ec2a6fd1f"

SPY = """
const h = window.webkit.messageHandlers.__shell_invoke__;
if (!window.__sent) {
  window.__sent = [];
  const post = h.postMessage.bind(h);
  h.postMessage = (text) => {
    const [command, args] = JSON.parse(text);
    window.__sent.push([command, JSON.parse(args)]);
    return post(text);
  };
}
return true;
"""


# ---------------------------------------------------------------------------------------------
# The program's surroundings: configuration, credential store, environment

def isolated_keyring_available():
    """Whether a user namespace can be made: the kernel keyring inside it is a fresh one, so the
    program's credential store never reads or writes the tester's own secrets."""
    try:
        r = subprocess.run(["unshare", "--user", "--map-current-user", "--", "true"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)
        return r.returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def launcher(folder, program, isolated):
    """WebKitWebDriver starts this script without arguments; it starts `program` the same way,
    inside a user namespace of its own (an isolated keyring) when `isolated`."""
    path = os.path.join(folder, "launch-tessiv2")
    prefix = 'unshare --user --map-current-user -- ' if isolated else ''
    with open(path, "w") as f:
        f.write(f'#!/bin/sh\nexec {prefix}"{program}"\n')
    os.chmod(path, 0o755)
    return path


def app_env(home):
    """The environment of a program run kept inside `home`: configuration, data and cache."""
    return {"TESSIV2_AUTOMATION": "1", "HOME": home, "NO_COLOR": "1",
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CACHE_HOME": os.path.join(home, "cache")}


def _toml_value(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    return json.dumps(v)  # numbers as they are, texts as TOML basic strings


def write_config(home, broker=None, l2=None, **sections):
    """Writes the application's configuration file under app_env(home)'s configuration folder
    (mode 0600) and answers its path. `broker` and `l2` are added to the defaults of the tests
    (a DXtrade broker nobody can reach; a level-2 feed over WebSocket at no real relay); further
    sections by name, each a dict of keys."""
    tables = {"broker": {"broker_type": "dxtrade", "base_url": "https://broker.invalid",
                         "gateway_address": "127.0.0.1:4002"},
              "l2": {"depth": 10, "protocol": "ws", "remote": "ws://relay.invalid:9000",
                     "quic_url": "quic://relay.invalid:4433", "luld_enabled": False}}
    tables["broker"].update(broker or {})
    tables["l2"].update(l2 or {})
    tables.update(sections)
    folder = os.path.join(home, "config", "tessiv2")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "config.toml")
    with open(path, "w") as f:
        for name, keys in tables.items():
            f.write(f"[{name}]\n")
            for key, value in keys.items():
                f.write(f"{key} = {_toml_value(value)}\n")
            f.write("\n")
    os.chmod(path, 0o600)
    return path


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------------------------------------
# Child processes and temporary folders

def group_members(pgid):
    """Pids of the live (not zombie) processes of process group `pgid`."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses
        fields = stat[stat.rfind(b")") + 2:].split()
        if len(fields) > 2 and fields[0] != b"Z" and int(fields[2]) == pgid:
            members.append(int(entry))
    return members


def end_group(pgid, grace=10.0):
    """SIGTERM to every process of the group, SIGKILL to what is left after `grace` seconds."""
    for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 5.0)):
        try:
            os.killpg(pgid, sig)
        except (ProcessLookupError, PermissionError):
            return
        deadline = time.monotonic() + wait
        while group_members(pgid) and time.monotonic() < deadline:
            time.sleep(0.05)
        if not group_members(pgid):
            return


# The watcher: detached from the driver (so killing the driver's process tree leaves it alone),
# it reads "+group N", "-group N", "+dir PATH", "-dir PATH" lines and, once the driver's end of the
# pipe closes, ends the groups and removes the folders still listed.
_WATCHER = r"""
import os, shutil, sys
if os.fork():
    os._exit(0)
sys.path.insert(0, sys.argv[1])
import webdriver
groups, dirs = set(), set()
for line in sys.stdin:
    op, _, arg = line.rstrip("\n").partition(" ")
    if op == "+group": groups.add(int(arg))
    elif op == "-group": groups.discard(int(arg))
    elif op == "+dir": dirs.add(arg)
    elif op == "-dir": dirs.discard(arg)
for g in groups:
    webdriver.end_group(g, grace=5.0)
for d in dirs:
    shutil.rmtree(d, ignore_errors=True)
"""


class Cleanup:
    """Keeps the list of process groups and temporary folders to end, here and in the watcher."""

    def __init__(self):
        starter = subprocess.Popen(
            [sys.executable, "-c", _WATCHER, os.path.dirname(os.path.abspath(__file__))],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        # The forked watcher keeps the pipe; the starter itself ends at once.
        self._pipe = starter.stdin
        starter.wait()
        self.groups, self.dirs = [], []

    def _tell(self, line):
        if self._pipe:
            self._pipe.write((line + "\n").encode())
            self._pipe.flush()

    def add_group(self, pgid):
        self.groups.append(pgid)
        self._tell(f"+group {pgid}")

    def end_group(self, pgid, grace=10.0):
        end_group(pgid, grace)
        if pgid in self.groups:
            self.groups.remove(pgid)
            self._tell(f"-group {pgid}")

    def temp_dir(self, prefix):
        path = tempfile.mkdtemp(prefix=prefix)
        self.dirs.append(path)
        self._tell(f"+dir {path}")
        return path

    def close(self):
        """Ends what is still listed, then lets the watcher go."""
        for pgid in list(self.groups):
            self.end_group(pgid)
        for path in self.dirs:
            shutil.rmtree(path, ignore_errors=True)
            self._tell(f"-dir {path}")
        self.dirs = []
        if self._pipe:
            self._pipe.close()
            self._pipe = None


def _raise_exit(signum, _frame):
    raise SystemExit(128 + signum)


# Python runs a signal's handler in the main thread, between two steps of its code, or when a
# blocking call there is interrupted by the signal. A signal that lands just before a blocking call
# starts (or on another thread) interrupts nothing: its handler would wait for the whole call, a
# sleep of minutes or a read with no end. So a thread of the driver's own hears every signal through
# the wakeup pipe and nudges the main thread with _NUDGE until the main thread has run a handler
# since: each nudge interrupts whatever call the main thread is in, and the interpreter then runs
# every pending handler. _NUDGE is ignored by default and by its handler here, so a nudge that
# arrives late changes nothing.
_NUDGE = signal.SIGURG
_nudges_run = 0
_nudger_started = False


def _nudge_seen(_signum, _frame):
    global _nudges_run
    _nudges_run += 1


def _nudge_main(wake_fd, main_thread):
    while True:
        try:
            heard = os.read(wake_fd, 512)
        except OSError:
            return
        if not heard:
            return
        if all(s == _NUDGE for s in heard):
            continue
        # Pending handlers run in signal-number order in one pass, so once a nudge sent after the
        # signal has run, so has the signal's handler (or it raised and unwinds now).
        seen = _nudges_run
        while _nudges_run == seen:
            try:
                signal.pthread_kill(main_thread, _NUDGE)
            except (OSError, ValueError):
                return  # the main thread has ended
            time.sleep(0.02)


def _start_nudger():
    global _nudger_started
    if _nudger_started:
        return
    read_fd, write_fd = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
    os.set_blocking(read_fd, True)
    signal.signal(_NUDGE, _nudge_seen)
    signal.set_wakeup_fd(write_fd, warn_on_full_buffer=False)
    threading.Thread(target=_nudge_main, args=(read_fd, threading.main_thread().ident),
                     name="signal-nudger", daemon=True).start()
    _nudger_started = True


def exit_cleanly_on_signals():
    """SIGTERM and SIGHUP unwind like an exception, so `finally` blocks and `with` exits run; every
    wait of the main thread, however long, ends for them, even for one that was already pending
    when the wait began (and so does SIGINT's KeyboardInterrupt)."""
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, _raise_exit)
    _start_nudger()


# ---------------------------------------------------------------------------------------------
# Test peers

def start_peer(cleanup, args):
    """Starts a test peer program (testkit/) that reports itself on standard output as "key: value"
    lines ended by "ready"; answers the process and those values. The peer runs in a process group
    of its own, listed with `cleanup`."""
    p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True,
                         start_new_session=True)
    cleanup.add_group(p.pid)
    info = {}
    ready = False
    for line in p.stdout:
        line = line.strip()
        if line == "ready":
            ready = True
            break
        key, sep, value = line.partition(": ")
        if sep:
            info[key] = value
    if not ready:
        cleanup.end_group(p.pid)
        p.wait()
        p.stdout.close()
        raise Failure(f"{os.path.basename(args[0])} did not start (exit status {p.returncode})")
    return p, info


def stop_peer(cleanup, p, grace=20):
    """Stops a peer of `start_peer` with SIGINT, as Ctrl+C would, and ends what is left of its group
    after `grace` seconds; answers the last line it wrote ("stopped: SIGINT" when it stopped by
    itself), followed by " (exit status N)" when it ended by itself with another status than 0 (a
    crash on the way out shows there, after its last line)."""
    said = ""
    ended = False
    try:
        p.send_signal(signal.SIGINT)
        said = p.communicate(timeout=grace)[0].strip()
        ended = True
    except subprocess.TimeoutExpired:
        pass
    cleanup.end_group(p.pid, grace=5.0)
    p.wait()
    if p.stdout and not p.stdout.closed:
        p.stdout.close()
    last = said.splitlines()[-1] if said else ""
    if ended and p.returncode != 0:
        last += f" (exit status {p.returncode})"
    return last


# ---------------------------------------------------------------------------------------------
# Xvfb and WebKitWebDriver

class Display:
    """An Xvfb server on the first free display number."""

    def __init__(self, cleanup, width=1920, height=1080):
        self._cleanup = cleanup
        read_fd, write_fd = os.pipe()
        try:
            self.proc = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24",
                 "-nolisten", "tcp", "-noreset"],
                pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=True)
        finally:
            os.close(write_fd)
        cleanup.add_group(self.proc.pid)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            self.close()
            raise Failure("Xvfb did not start")
        self.name = ":" + number

    def close(self):
        self._cleanup.end_group(self.proc.pid)
        self.proc.wait()


class Session:
    """A WebDriver session whose browser is `program`, started by WebKitWebDriver without arguments.
    The driver and the program it starts share a process group, ended by `close`."""

    def __init__(self, program, display, cleanup, env=None, log_path=None):
        self.id = None
        self._cleanup = cleanup
        self.port = _free_port()
        driver_env = dict(os.environ)
        driver_env.update(env or {})
        driver_env["DISPLAY"] = display.name
        driver_env.pop("WAYLAND_DISPLAY", None)
        # GTK and WebKit keep allocations until exit by design; leak reports would only be noise.
        driver_env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        # Xvfb has no GPU: WebKit's GPU painting threads would run on a software GL, where one of
        # them was seen to crash the page on a busy machine. Paint on the CPU, as without a GPU.
        driver_env.setdefault("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1")
        self.log_path = log_path
        log = open(log_path, "wb") if log_path else subprocess.DEVNULL
        try:
            self.driver = subprocess.Popen(
                [shutil.which("WebKitWebDriver") or "WebKitWebDriver", f"--port={self.port}"],
                env=driver_env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        finally:
            if log_path:
                log.close()
        cleanup.add_group(self.driver.pid)
        try:
            deadline = time.monotonic() + 30
            while True:
                try:
                    self._request("GET", "/status")
                    break
                except (urllib.error.URLError, ConnectionError):
                    if time.monotonic() > deadline:
                        raise Failure("WebKitWebDriver did not answer") from None
                    time.sleep(0.2)
            caps = {"capabilities": {"alwaysMatch": {
                "webkitgtk:browserOptions": {"binary": program, "args": []}}}}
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

    # -- the page -----------------------------------------------------------------------------

    def element(self, selector):
        """The WebDriver id of the first element matching the CSS `selector`."""
        found = self.call("POST", "/element", {"using": "css selector", "value": selector})
        return found[ELEMENT] if ELEMENT in found else next(iter(found.values()))

    def click(self, selector):
        self.call("POST", f"/element/{self.element(selector)}/click", {})

    def clear(self, selector):
        """Empties the field as a user deleting its text does. WebDriver's clear sends no "input"
        event, so the page would not know the field was edited: a settings read answering later
        would fill it again, and the text typed next would land after the old value. The emptying
        and its "input" event are one step in the page, so no read can answer between them."""
        e = self.element(selector)
        self.call("POST", f"/element/{e}/clear", {})
        self.execute("const e = document.querySelector(arguments[0]); e.value = '';"
                     " e.dispatchEvent(new Event('input', {bubbles: true})); return 1;", selector)
        return e

    def type_into(self, selector, text):
        """Clears the field (`clear`), then types `text` into it as key strokes."""
        e = self.clear(selector)
        self.call("POST", f"/element/{e}/value", {"text": text})

    def dispatch(self, event, payload):
        """An event as the back end would send it, through the shell's own entry point."""
        self.execute("window.__SHELL_DISPATCH__(arguments[0], JSON.stringify(arguments[1])); return 1;",
                     event, payload)

    def record_calls(self):
        """From now on every call the page makes is kept in window.__sent as [command, arguments],
        parsed from the exact JSON text that goes out to the back end, then passed on unchanged."""
        return self.execute(SPY)

    def press(self, key):
        """A key press as the page's key dispatcher hears it (a keydown on the window)."""
        self.execute("window.dispatchEvent(new KeyboardEvent('keydown', {key: arguments[0]})); return 1;", key)

    def rows(self, selector):
        """The trimmed cell texts of every row matching `selector`."""
        return self.execute("return [...document.querySelectorAll(arguments[0])]"
                            ".map(r => [...r.children].map(c => c.textContent.trim()));", selector)

    def wait_row(self, selector, cells, timeout=30):
        """Waits for a row of `selector` whose first cells are `cells`; answers the whole row."""
        return self.wait_for("return [...document.querySelectorAll(arguments[0])]"
                             ".map(r => [...r.children].map(c => c.textContent.trim()))"
                             ".find(r => arguments[1].every((c, i) => r[i] === c)) || null;",
                             timeout, selector, cells)

    def wait_value(self, script, want, timeout=30, *args):
        """Polls `script` until it answers `want` or `timeout` passed; answers the last value, so a
        check of it shows what was there instead."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.execute(script, *args)
            if value == want or time.monotonic() > deadline:
                return value
            time.sleep(0.2)

    def wait_for(self, script, timeout=30, *args):
        deadline = time.monotonic() + timeout
        while True:
            value = self.execute(script, *args)
            if value:
                return value
            if time.monotonic() > deadline:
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
        if not self.log_path:
            return ""
        try:
            with open(self.log_path, "rb") as f:
                return b"".join(f.readlines()[-lines:]).decode(errors="replace")
        except OSError:
            return ""

    def close(self):
        if self.id:
            try:
                self._request("DELETE", f"/session/{self.id}", timeout=20)
            except Exception:
                pass
            self.id = None
        self._cleanup.end_group(self.driver.pid)
        self.driver.wait()


# ---------------------------------------------------------------------------------------------
# X11 look-ups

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


class _XErrorEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("display", ctypes.c_void_p),
                ("resourceid", ctypes.c_ulong), ("serial", ctypes.c_ulong),
                ("error_code", ctypes.c_ubyte), ("request_code", ctypes.c_ubyte),
                ("minor_code", ctypes.c_ubyte)]


_X_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(_XErrorEvent))
_BAD_WINDOW, _BAD_DRAWABLE = 3, 9
_IS_VIEWABLE = 2
_P_MIN_SIZE = 1 << 4


class _Xlib:
    """libX11 with an error handler that records errors instead of ending the process (Xlib's own
    handler exits on any error, e.g. when a window vanishes between the listing and a look-up)."""

    _instance = None

    @classmethod
    def get(cls):
        if cls._instance is None:
            cls._instance = cls()
        return cls._instance

    def __init__(self):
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
        x.XGetWMNormalHints.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                        ctypes.POINTER(_XSizeHints), ctypes.POINTER(ctypes.c_long)]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x.XSetErrorHandler.restype = ctypes.c_void_p
        x.XSetErrorHandler.argtypes = [_X_ERROR_HANDLER]
        self.lib = x
        self.errors = []
        self._handler = _X_ERROR_HANDLER(self._on_error)  # kept: Xlib holds only the pointer
        x.XSetErrorHandler(self._handler)

    def _on_error(self, _dpy, event):
        e = event.contents
        self.errors.append((e.error_code, e.request_code, e.resourceid))
        return 0

    def take_errors(self):
        errors, self.errors = self.errors, []
        return errors


def _window_info(xl, dpy, w):
    """{title, width, height, min_width, min_height} of a mapped window with a name; None for a
    window without a name, not viewable, or gone while it was being looked at."""
    x = xl.lib
    xl.take_errors()
    name = ctypes.c_char_p()
    got_name = x.XFetchName(dpy, w, ctypes.byref(name))
    title = name.value.decode(errors="replace") if got_name and name.value else None
    if got_name and name:
        x.XFree(name)
    attrs = _XWindowAttributes()
    got_attrs = title is not None and x.XGetWindowAttributes(dpy, w, ctypes.byref(attrs))
    hints, supplied = _XSizeHints(), ctypes.c_long()
    if got_attrs and attrs.map_state == _IS_VIEWABLE:
        if not x.XGetWMNormalHints(dpy, w, ctypes.byref(hints), ctypes.byref(supplied)):
            hints.flags = 0
    errors = xl.take_errors()
    if any(code not in (_BAD_WINDOW, _BAD_DRAWABLE) or rid != w for code, _, rid in errors):
        raise Failure(f"X error (code, request, resource) {errors} while looking at window {w:#x}")
    if errors or not got_attrs or attrs.map_state != _IS_VIEWABLE:
        return None  # vanished, or nothing to show
    has_min = bool(hints.flags & _P_MIN_SIZE)
    return {"title": title, "width": attrs.width, "height": attrs.height,
            "min_width": hints.min_width if has_min else 0,
            "min_height": hints.min_height if has_min else 0}


def x11_windows(display_name):
    """Mapped top-level windows with a name: [{title, width, height, min_width, min_height}].
    Windows destroyed while they are listed are left out."""
    xl = _Xlib.get()
    x = xl.lib
    dpy = x.XOpenDisplay(display_name.encode())
    if not dpy:
        raise Failure(f"cannot open display {display_name}")
    try:
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children = ctypes.POINTER(ctypes.c_ulong)()
        count = ctypes.c_uint()
        if not x.XQueryTree(dpy, x.XDefaultRootWindow(dpy), ctypes.byref(root),
                            ctypes.byref(parent), ctypes.byref(children), ctypes.byref(count)):
            raise Failure("XQueryTree failed on the root window")
        try:
            windows = [children[i] for i in range(count.value)]
        finally:
            if children:
                x.XFree(children)
        return [info for info in (_window_info(xl, dpy, w) for w in windows) if info]
    finally:
        x.XCloseDisplay(dpy)


# ---------------------------------------------------------------------------------------------
# Checks and the shared steps

class _XTest:
    """An X connection to type with through the XTest extension: key codes of keysym names, and
    presses and releases as a keyboard makes them."""

    def __init__(self, display_name):
        self._x = _Xlib.get().lib
        self._xt = ctypes.CDLL("libXtst.so.6")
        self._xt.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self._x.XStringToKeysym.restype = ctypes.c_ulong
        self._x.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self._x.XKeysymToKeycode.restype = ctypes.c_ubyte
        self._x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self._x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self._dpy = self._x.XOpenDisplay(display_name.encode())
        if not self._dpy:
            raise Failure(f"cannot open display {display_name}")

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self._x.XCloseDisplay(self._dpy)

    def codes(self, chord):
        out = []
        for name in chord:
            code = self._x.XKeysymToKeycode(self._dpy, self._x.XStringToKeysym(name.encode()))
            if not code:
                raise Failure(f"no key for the keysym {name!r}")
            out.append(code)
        return out

    def press(self, codes):
        for code in codes:
            self._xt.XTestFakeKeyEvent(self._dpy, code, 1, 0)
        self._x.XSync(self._dpy, 0)

    def release(self, codes):
        for code in reversed(codes):
            self._xt.XTestFakeKeyEvent(self._dpy, code, 0, 0)
        self._x.XSync(self._dpy, 0)


def x11_press_keys(display_name, *chords, pause=0.05):
    """Types real key events through the XTest extension, as a keyboard would: each chord is a
    list of keysym names ("Shift_L", "1", "Return") pressed in order and released in reverse.
    The events go to the window that has the X input focus (without a window manager: the one
    under the pointer)."""
    with _XTest(display_name) as keyboard:
        for chord in chords:
            codes = keyboard.codes(chord)
            keyboard.press(codes)
            keyboard.release(codes)
            time.sleep(pause)


def x11_hold_key(display_name, chord, seconds):
    """Holds a chord down for `seconds` as a hand on the keyboard does (keysym names, modifiers first:
    pressed in order, released in reverse); the X server repeats the last key meanwhile, as it
    repeats a held key."""
    with _XTest(display_name) as keyboard:
        codes = keyboard.codes(chord)
        keyboard.press(codes)
        time.sleep(seconds)  # how long the key is held is what makes it repeat
        keyboard.release(codes)


def x11_titles(display_name):
    """UTF-8 titles (_NET_WM_NAME) of the application's main windows: the legacy name that
    x11_windows reads cannot carry the em dash of a symbol's title."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                             ctypes.POINTER(ctypes.c_ulong),
                             ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                             ctypes.POINTER(ctypes.c_uint)]
    x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long,
                                     ctypes.c_long, ctypes.c_int, ctypes.c_ulong,
                                     ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
                                     ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                     ctypes.POINTER(ctypes.c_void_p)]
    x.XFree.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x.XOpenDisplay(display_name.encode())
    if not dpy:
        return []
    try:
        net_wm_name = x.XInternAtom(dpy, b"_NET_WM_NAME", 0)
        utf8 = x.XInternAtom(dpy, b"UTF8_STRING", 0)
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children = ctypes.POINTER(ctypes.c_ulong)()
        count = ctypes.c_uint()
        x.XQueryTree(dpy, x.XDefaultRootWindow(dpy), ctypes.byref(root), ctypes.byref(parent),
                     ctypes.byref(children), ctypes.byref(count))
        found = []
        for i in range(count.value):
            actual, fmt = ctypes.c_ulong(), ctypes.c_int()
            nitems, after = ctypes.c_ulong(), ctypes.c_ulong()
            data = ctypes.c_void_p()
            status = x.XGetWindowProperty(dpy, children[i], net_wm_name, 0, 1024, 0, utf8,
                                          ctypes.byref(actual), ctypes.byref(fmt), ctypes.byref(nitems),
                                          ctypes.byref(after), ctypes.byref(data))
            if status == 0 and data.value and nitems.value:
                title = ctypes.string_at(data.value, nitems.value).decode(errors="replace")
                if "tessiv2 v" in title:  # the main window (not the helper windows of GTK/WebKit)
                    found.append(title)
            if data.value:
                x.XFree(data)
        if children:
            x.XFree(children)
        return found
    finally:
        x.XCloseDisplay(dpy)


def wait_title(display_name, want, timeout=10):
    """Polls the main windows' titles until they are [want] or `timeout` passed; answers the last
    titles read (X has no change signal the driver could wait on without a client of its own)."""
    deadline = time.monotonic() + timeout
    while True:
        got = x11_titles(display_name)
        if got == [want] or time.monotonic() > deadline:
            return got
        time.sleep(0.2)


def connect_broker(s, check, want):
    """Clicks the toolbar's connect button and waits until the connect has settled (the button
    enabled again, the status neither empty nor a step on the way): the status must read `want`."""
    s.click(".connect-btn")
    got = s.wait_for("const b = document.querySelector('.connect-btn');"
                     "const t = document.querySelector('.toolbar .status').textContent.trim();"
                     "return !b.disabled && t !== '' && t !== 'Disconnected' && t !== 'Connecting...' && t;", 90)
    check.equal("the toolbar shows the broker connected", got, want)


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


class Run:
    """One end-to-end script: reads --program and --artifacts, starts the display and the session,
    holds the checks, and offers the steps every script shares. Use as a context manager: an
    exception inside is reported as a failed check, and everything started is ended on the way
    out. `status()` prints the summary and gives the exit status."""

    def __init__(self, name, description=None, options=()):
        """`options`: more (flag, argparse keywords) pairs; their values are in `self.options`."""
        ap = argparse.ArgumentParser(description=description)
        ap.add_argument("--program", required=True)
        ap.add_argument("--artifacts", required=True)
        for flag, keywords in options:
            ap.add_argument(flag, **keywords)
        a = ap.parse_args()
        self.options = a
        self.name = name
        self.program = os.path.abspath(a.program)
        self.artifacts = a.artifacts
        os.makedirs(self.artifacts, exist_ok=True)
        self.check = Checks()
        self.display = None
        self.session = None
        self._log_tail = ""
        exit_cleanly_on_signals()
        self._cleanup = Cleanup()

    def __enter__(self):
        return self

    def __exit__(self, kind, value, _tb):
        failed = kind is not None and issubclass(kind, Exception)
        if failed:  # a broken session still reports what it got so far
            self.check.failed.append(f"{kind.__name__}: {value}")
            print(f"FAIL {kind.__name__}: {value}")
        try:
            if self.session:
                self.session.close()
                self._log_tail = self.session.log_tail()
            if self.display:
                self.display.close()
        finally:
            self._cleanup.close()
        return failed

    def temp_dir(self, prefix="tessiv2-e2e-"):
        """A temporary folder removed when the run ends, even when the driver is killed."""
        return self._cleanup.temp_dir(prefix)

    def start(self, program=None, env=None):
        """Starts the display and the session with `program` (default: --program)."""
        self.display = Display(self._cleanup)
        self.session = Session(program or self.program, self.display, self._cleanup, env=env,
                               log_path=os.path.join(self.artifacts, f"{self.name}-driver.log"))
        return self.session

    def open_page(self, program=None, env=None):
        """`start`, then waits for the page to be up and puts its hotkey help away."""
        s = self.start(program, env)
        s.wait_for("return !!(window.__SHELL__ && document.readyState === 'complete');")
        s.wait_for("return document.querySelector('.overlay') !== null;")
        s.press("z")
        s.wait_for("return document.querySelector('.overlay') === null;", 10)
        return s

    def start_peer(self, args):
        """`start_peer` with the run's own cleanup: the peer ends with the run however it ends."""
        return start_peer(self._cleanup, args)

    def stop_peer(self, p):
        return stop_peer(self._cleanup, p)

    def status(self, passed=0):
        """Prints the summary; the exit status is 1 when a check failed, else `passed`."""
        if self.check.failed:
            if self._log_tail:
                print("--- end of the driver and program output ---\n" + self._log_tail)
            print(f"{len(self.check.failed)} check(s) failed")
            return 1
        return passed

    # -- shared steps ------------------------------------------------------------------------

    def expect_version(self, text):
        """The page shows `text` as the version it got from get_version."""
        got = self.session.wait_for(
            "const e = document.querySelector('.version'); return e && e.textContent;")
        self.check.equal("the page shows the version from get_version", got, text)

    def windows(self, settle=10.0, want=None):
        """The listed windows; with `want`, polls up to `settle` seconds for those titles."""
        deadline = time.monotonic() + settle
        while True:
            wins = x11_windows(self.display.name)
            if want is None or [w["title"] for w in wins] == want or time.monotonic() > deadline:
                return wins
            time.sleep(0.2)

    def expect_main_window(self, title):
        """One window titled `title`, opened at 1400x800, that cannot shrink below 1100x600."""
        wins = self.windows(want=[title])
        self.check.equal("one window with the expected title", [w["title"] for w in wins], [title])
        if wins:
            w = wins[0]
            self.check.equal("window opens at 1400x800", (w["width"], w["height"]), (1400, 800))
            self.check.equal("minimum size hint 1100x600", (w["min_width"], w["min_height"]),
                             (1100, 600))
        s = self.session
        s.call("POST", "/window/rect", {"width": 600, "height": 300})
        time.sleep(0.5)  # the resize request has no completion signal the driver can wait on
        rect = s.call("GET", "/window/rect")
        self.check.true("window does not shrink below 1100x600",
                        rect["width"] >= 1100 and rect["height"] >= 600, str(rect))
        s.call("POST", "/window/rect", {"width": 1400, "height": 800})

    def expect_refused(self, command):
        """An unregistered command is refused with the shell's own text."""
        self.check.equal(f"{command!r} is refused", self.session.invoke(command),
                         ["error", f"Command {command} not found"])

    def screenshot(self, file_name):
        shot = self.session.screenshot(os.path.join(self.artifacts, file_name))
        self.check.true("screenshot kept", os.path.getsize(shot) > 1000)
        return shot

    def close_window(self):
        """close_window closes the window (and the program ends)."""
        try:
            self.session.execute("window.__SHELL__.invoke('close_window', {}); return 1;")
        except Exception:
            pass  # the session may end with the window before the script answers
        deadline = time.monotonic() + 15
        while x11_windows(self.display.name) and time.monotonic() < deadline:
            time.sleep(0.2)
        self.check.equal("the window is gone after close_window", x11_windows(self.display.name),
                         [])
