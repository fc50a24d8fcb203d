#!/usr/bin/env python3
"""End-to-end test of the market-data feed in the real window: tessiv2 under Xvfb, driven by
WebKitWebDriver, its configuration pointing at a test relay on 127.0.0.1 (plain WebSocket). The
page's bridge invokes "connect_symbol" as the symbol entry does, and a "depth-update" must reach
the page; the window title then carries the symbol. The credential store runs in a user
namespace of its own when one can be made (otherwise the relay key lookup only reads)."""

import argparse
import ctypes
import json
import os
import subprocess
import sys
import tempfile
import time

from webdriver import Checks, Cleanup, Display, Session

BUILD_TEXT = "0.1.1154 (5815e764)"
TITLE = "tessiv2 v" + BUILD_TEXT


def isolated_keyring_available():
    try:
        r = subprocess.run(["unshare", "--user", "--map-current-user", "--", "true"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)
        return r.returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def launcher(folder, program, isolated):
    path = os.path.join(folder, "launch-tessiv2")
    prefix = 'unshare --user --map-current-user -- ' if isolated else ''
    with open(path, "w") as f:
        f.write(f'#!/bin/sh\nexec {prefix}"{program}"\n')
    os.chmod(path, 0o755)
    return path


def write_config(config_home, relay_url):
    folder = os.path.join(config_home, "tessiv2")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "config.toml")
    with open(path, "w") as f:
        f.write('[broker]\nbroker_type = "dxtrade"\nbase_url = "https://broker.invalid"\n'
                'gateway_address = "127.0.0.1:4002"\n\n'
                '[l2]\ndepth = 10\nprotocol = "ws"\n'
                f'remote = {json.dumps(relay_url)}\n'
                'quic_url = "quic://relay.invalid:4433"\nluld_enabled = false\n')
    os.chmod(path, 0o600)


def titles(display):
    """UTF-8 titles (_NET_WM_NAME) of the application's top-level windows: the legacy name that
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
    dpy = x.XOpenDisplay(display.name.encode())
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


def wait_title(display, want, timeout=10):
    deadline = time.time() + timeout
    while True:
        got = titles(display)
        if got == [want] or time.time() > deadline:
            return got
        time.sleep(0.2)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--relay", required=True)
    ap.add_argument("--artifacts", required=True)
    a = ap.parse_args()
    os.makedirs(a.artifacts, exist_ok=True)
    check = Checks()
    relay = subprocess.Popen([a.relay], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    relay_url = relay.stdout.readline().strip()
    home = tempfile.TemporaryDirectory(prefix="tessiv2-e2e-market-")
    config_home = os.path.join(home.name, "config")
    write_config(config_home, relay_url)
    env = {"TESSIV2_AUTOMATION": "1", "HOME": home.name, "XDG_CONFIG_HOME": config_home,
           "XDG_DATA_HOME": os.path.join(home.name, "data"),
           "XDG_CACHE_HOME": os.path.join(home.name, "cache"), "NO_COLOR": "1"}
    cleanup = Cleanup()
    display = Display(cleanup)
    session = None
    try:
        session = Session(launcher(home.name, os.path.abspath(a.program), isolated_keyring_available()),
                          display, cleanup, env=env,
                          log_path=os.path.join(a.artifacts, "e2e-market-driver.log"))
        s = session
        s.wait_for("return !!(window.__SHELL__ && document.readyState === 'complete');")
        check.equal("the window starts with the plain title", wait_title(display, TITLE), [TITLE])
        # Listen first, then enter the symbol as the toolbar does.
        s.execute_async(
            "window.__market = {status: [], depth: []};"
            "Promise.all(["
            " window.__SHELL__.listen('l2-connection-status', p => window.__market.status.push(p)),"
            " window.__SHELL__.listen('depth-update', p => window.__market.depth.push(p))"
            "]).then(() => done(true));")
        check.equal("connect_symbol answers null", s.invoke("connect_symbol", {"symbol": " msft "}),
                    ["ok", None])
        status = s.wait_for("return window.__market.status.length && window.__market.status[0];")
        check.equal("l2-connection-status reaches the page", status,
                    {"connected": True, "symbol": "MSFT", "protocol": "ws", "level": "l2"})
        depth = s.wait_for(
            "const d = window.__market.depth.filter(p => p.update_count === 4);"
            "return d.length ? d[0] : null;")
        check.equal("depth-update carries the book's best levels",
                    (depth["best_bid"], depth["best_ask"], [l["price"] for l in depth["bids"]],
                     [l["total_size"] for l in depth["asks"]]),
                    (410.25, 410.3, [410.25, 410.2], [200, 400]))
        want = "MSFT \u2014 " + TITLE
        check.equal("the title carries the symbol", wait_title(display, want), [want])
        s.screenshot(os.path.join(a.artifacts, "e2e-market.png"))
        check.equal("disconnect_l2 answers null", s.invoke("disconnect_l2"), ["ok", None])
        check.equal("the title is plain again", wait_title(display, TITLE), [TITLE])
        try:
            s.execute("window.__SHELL__.invoke('close_window', {}); return 1;")
        except Exception:
            pass
    except Exception as e:
        check.failed.append(f"{type(e).__name__}: {e}")
        print(f"FAIL {type(e).__name__}: {e}")
    finally:
        if session:
            session.close()
        display.close()
        cleanup.close()
        relay.stdin.close()
        try:
            relay.wait(timeout=20)
        except subprocess.TimeoutExpired:
            relay.kill()
        home.cleanup()
    if check.failed:
        if session:
            print("--- end of the driver and program output ---\n" + session.log_tail())
        print(f"{len(check.failed)} check(s) failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
