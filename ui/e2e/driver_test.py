#!/usr/bin/env python3
"""Tests of the end-to-end driver itself: a window that vanishes while it is looked at is skipped
(the process lives on), and nothing the driver started outlives it, however it ends."""

import ctypes
import os
import signal
import subprocess
import sys
import textwrap
import time
import unittest

import webdriver

HERE = os.path.dirname(os.path.abspath(__file__))


def _alive(pid):
    """True while `pid` runs (a zombie counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rfind(b")") + 2:].split()[0] != b"Z"


def _wait_gone(pids, paths, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not any(_alive(p) for p in pids) and not any(os.path.exists(p) for p in paths):
            return True
        time.sleep(0.05)
    return False


class Client:
    """A second X client that makes named windows."""

    def __init__(self, display_name):
        x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XCreateSimpleWindow.restype = ctypes.c_ulong
        x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + \
            [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
        x.XStoreName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_char_p]
        x.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XDestroyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x = x
        self.dpy = x.XOpenDisplay(display_name.encode())
        assert self.dpy, "cannot open the test display"

    def window(self, title, width, height):
        x = self.x
        w = x.XCreateSimpleWindow(self.dpy, x.XDefaultRootWindow(self.dpy), 0, 0, width, height,
                                  0, 0, 0)
        x.XStoreName(self.dpy, w, title.encode())
        x.XMapWindow(self.dpy, w)
        x.XSync(self.dpy, 0)
        return w

    def destroy(self, w):
        self.x.XDestroyWindow(self.dpy, w)
        self.x.XSync(self.dpy, 0)

    def close(self):
        self.x.XCloseDisplay(self.dpy)


class WindowListing(unittest.TestCase):
    def setUp(self):
        self.cleanup = webdriver.Cleanup()
        self.addCleanup(self.cleanup.close)
        self.display = webdriver.Display(self.cleanup)
        self.addCleanup(self.display.close)
        self.client = Client(self.display.name)
        self.addCleanup(self.client.close)

    def test_lists_named_mapped_windows(self):
        self.client.window("first", 300, 200)
        self.assertEqual(webdriver.x11_windows(self.display.name), [
            {"title": "first", "width": 300, "height": 200, "min_width": 0, "min_height": 0}])

    def test_a_window_that_vanishes_while_listed_is_skipped(self):
        keep = self.client.window("kept", 320, 240)
        gone = self.client.window("gone", 100, 100)
        xl = webdriver._Xlib.get()
        dpy = xl.lib.XOpenDisplay(self.display.name.encode())
        self.addCleanup(xl.lib.XCloseDisplay, dpy)
        # The listing saw both; one is destroyed before its name and attributes are asked for.
        self.assertEqual(webdriver._window_info(xl, dpy, keep)["title"], "kept")
        self.client.destroy(gone)
        self.assertIsNone(webdriver._window_info(xl, dpy, gone))
        self.assertEqual(webdriver._window_info(xl, dpy, keep)["title"], "kept")
        self.assertEqual([w["title"] for w in webdriver.x11_windows(self.display.name)], ["kept"])

    def test_listing_while_windows_come_and_go(self):
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            ws = [self.client.window(f"w{i}", 50, 50) for i in range(5)]
            for w in ws:
                self.client.destroy(w)
            for w in webdriver.x11_windows(self.display.name):
                self.assertTrue(w["title"].startswith("w"))


# A driver that starts a display, WebKitWebDriver and a temporary folder, says their pids and,
# once the test has seen them running, ends in the way the test asks.
_DRIVER = textwrap.dedent("""
    import os, signal, sys, time
    sys.path.insert(0, sys.argv[1])
    import webdriver
    webdriver.exit_cleanly_on_signals()
    cleanup = webdriver.Cleanup()
    display = webdriver.Display(cleanup)
    folder = cleanup.temp_dir("driver-test-")
    import shutil, subprocess
    port = webdriver._free_port()
    # WebKitWebDriver with a second process in its group, as the program under test is
    driver = subprocess.Popen(
        ["sh", "-c", 'sleep 600 >/dev/null 2>&1 & echo $!; exec "$0" --port="$1" >/dev/null 2>&1',
         shutil.which("WebKitWebDriver") or "WebKitWebDriver", str(port)],
        stdout=subprocess.PIPE, text=True, start_new_session=True)
    cleanup.add_group(driver.pid)
    helper = int(driver.stdout.readline())
    print(display.proc.pid, driver.pid, helper, folder, flush=True)
    how = sys.argv[2]
    try:
        sys.stdin.readline()  # the test has seen everything running
        if how == "kill":
            os.kill(os.getpid(), signal.SIGKILL)
        elif how == "term":
            time.sleep(600)
        elif how == "pending":
            # The test's SIGTERM must find this thread already asleep and leave it asleep, as a
            # signal does that lands just before a long call starts: blocked here, it lands on
            # another thread, and its handler is pending while this sleep goes on.
            import threading
            main = threading.get_native_id()
            def tell_when_asleep():
                while True:
                    with open(f"/proc/self/task/{main}/syscall") as f:
                        if f.read().split()[0] == sys.argv[3]:
                            break
                    time.sleep(0.01)
                print("asleep", flush=True)
                time.sleep(600)  # a thread the signal may land on
            threading.Thread(target=tell_when_asleep, daemon=True).start()
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
            time.sleep(600)
        elif how == "error":
            raise RuntimeError("the driver fails")
    finally:
        cleanup.close()
""")


# Test peers as the testkit programs behave: "key: value" lines, "ready", "stopped: ..." on SIGINT.
_PEER = """
import os, signal, sys, time
how = sys.argv[1]
print("base-url: http://127.0.0.1:1/x", flush=True)
if how == "fails":
    sys.exit(2)
if how == "deaf":
    signal.signal(signal.SIGINT, signal.SIG_IGN)
elif how == "crashes":
    signal.signal(signal.SIGINT, lambda *_: (print("stopped: SIGINT", flush=True), os.abort()))
else:
    signal.signal(signal.SIGINT, lambda *_: (print("stopped: SIGINT", flush=True), sys.exit(0)))
print("ready", flush=True)
while True:
    time.sleep(1)
"""


class Peers(unittest.TestCase):
    def test_start_and_stop(self):
        # (how the peer behaves, what start answers, what stop answers)
        for how, started, stopped in [
            ("polite", {"base-url": "http://127.0.0.1:1/x"}, "stopped: SIGINT"),
            ("deaf", {"base-url": "http://127.0.0.1:1/x"}, ""),
            ("crashes", {"base-url": "http://127.0.0.1:1/x"}, "stopped: SIGINT (exit status -6)"),
            ("fails", webdriver.Failure, None),
        ]:
            with self.subTest(how=how):
                cleanup = webdriver.Cleanup()
                try:
                    args = [sys.executable, "-c", _PEER, how]
                    if started is webdriver.Failure:
                        with self.assertRaisesRegex(webdriver.Failure, "exit status 2"):
                            webdriver.start_peer(cleanup, args)
                        self.assertEqual(cleanup.groups, [])
                        continue
                    p, info = webdriver.start_peer(cleanup, args)
                    self.assertEqual(info, started)
                    self.assertEqual(webdriver.stop_peer(cleanup, p, grace=2), stopped)
                    self.assertFalse(_alive(p.pid))
                    self.assertEqual(cleanup.groups, [])
                finally:
                    cleanup.close()


# The number of the system call a sleep of Python's waits in, where it is known.
_NANOSLEEP = {"x86_64": 230, "aarch64": 115}.get(os.uname().machine)


class DriverEnds(unittest.TestCase):
    def run_driver(self, how):
        args = [sys.executable, "-c", _DRIVER, HERE, how]
        if how == "pending":
            args.append(str(_NANOSLEEP))
        proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        try:
            line = proc.stdout.readline().split()
            self.assertEqual(len(line), 4, "the driver did not start")
            pids, folder = [int(p) for p in line[:3]], line[3]
            self.assertTrue(all(_alive(p) for p in pids) and os.path.isdir(folder))
            proc.stdin.write("go\n")
            proc.stdin.flush()
            if how == "pending":
                self.assertEqual(proc.stdout.readline(), "asleep\n")
            if how in ("term", "pending"):
                proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(60)
            except subprocess.TimeoutExpired:
                self.fail("the driver was still running 60 s after it was told to end")
        finally:
            if proc.poll() is None:  # what it started goes with it (its watcher)
                proc.kill()
                proc.wait()
            proc.stdin.close()
            proc.stdout.close()
        self.assertTrue(_wait_gone(pids, [folder]),
                        f"left behind: {[p for p in pids if _alive(p)]} "
                        f"{folder if os.path.exists(folder) else ''}")
        return proc.returncode

    def test_killed_driver_leaves_nothing(self):
        self.assertEqual(self.run_driver("kill"), -signal.SIGKILL)

    def test_terminated_driver_leaves_nothing(self):
        self.assertEqual(self.run_driver("term"), 128 + signal.SIGTERM)

    @unittest.skipIf(_NANOSLEEP is None, "the sleep's system call is not known on this machine")
    def test_a_signal_already_pending_when_a_long_wait_begins_ends_the_driver(self):
        self.assertEqual(self.run_driver("pending"), 128 + signal.SIGTERM)

    def test_failing_driver_leaves_nothing(self):
        self.assertEqual(self.run_driver("error"), 1)


if __name__ == "__main__":
    unittest.main()
