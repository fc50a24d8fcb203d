#!/usr/bin/env python3
"""End-to-end test of the application in its real window: tessiv2 under Xvfb, driven by
WebKitWebDriver, its configuration in a temporary folder and its credential store in a user
namespace of its own (so the tester's real credentials are never read or written).
Exit status 77 (skipped) when no user namespace can be made: the settings round trip then leaves
out the secrets, and says so."""

import argparse
import os
import stat
import subprocess
import sys
import tempfile
import time

from webdriver import Checks, Display, Session, x11_windows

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
    """WebKitWebDriver starts this script without arguments; it starts tessiv2 the same way."""
    path = os.path.join(folder, "launch-tessiv2")
    prefix = 'unshare --user --map-current-user -- ' if isolated else ''
    with open(path, "w") as f:
        f.write(f'#!/bin/sh\nexec {prefix}"{program}"\n')
    os.chmod(path, 0o755)
    return path


def settings_round_trip(s, check, config_file, with_secrets):
    # Listen first, so every "hotkeys-updated" is counted.
    s.execute_async("window.__hotkeyEvents = [];"
                    "window.__SHELL__.listen('hotkeys-updated', p => window.__hotkeyEvents.push(p))"
                    ".then(() => done(true));")
    events = lambda: s.execute("return window.__hotkeyEvents.slice();")

    broker = {"broker_type": "ibkr", "base_url": "https://broker.invalid/api",
              "username": "e2e-user" if with_secrets else "",
              "password": "e2e-Secret\"pw" if with_secrets else "",
              "gateway_address": "127.0.0.1:4002", "client_id": 17, "account_id": "U1234567",
              "allow_live": False, "theme": "dark"}
    check.equal("save_config", s.invoke("save_config", {"config": broker}), ["ok", None])
    check.equal("hotkeys-updated after save_config", events(), [None])
    status, got = s.invoke("get_config")
    want = dict(broker, password="")
    check.equal("get_config reads the broker settings back, password empty", (status, got),
                ("ok", want))

    if not with_secrets:
        # Without an isolated credential store even an empty key could change the real one.
        print("SKIP save_l2_settings / get_l2_settings")
    l2 = {"remote": "relay.invalid:9000", "apiKey": "e2e-api-key" if with_secrets else "",
          "protocol": "quic", "quicUrl": "https://relay.invalid:4433",
          "tunnelQuicUrl": "https://tunnel.invalid:4434", "tunnelIbkrHost": "10.0.0.5:4002",
          "brokerTunnel": True}
    if with_secrets:
        check.equal("save_l2_settings", s.invoke("save_l2_settings", l2), ["ok", None])
        status, got = s.invoke("get_l2_settings")
        check.equal("get_l2_settings reads them back, API key empty", (status, got), ("ok", {
            "remote": l2["remote"], "api_key": "", "protocol": "quic", "quic_url": l2["quicUrl"],
            "tunnel_quic_url": l2["tunnelQuicUrl"], "tunnel_ibkr_host": l2["tunnelIbkrHost"],
            "broker_tunnel": True}))

    orders = {"default_order_type": "market", "default_quantity": 25, "default_tif": "GTC",
              "default_price_offset": 0.05}
    check.equal("save_order_settings", s.invoke("save_order_settings", {"settings": orders}),
                ["ok", None])
    check.equal("get_order_settings reads them back", s.invoke("get_order_settings"), ["ok", orders])

    hotkeys = [{"key": "Shift+B", "action": "limit_buy", "quantity": 3, "price_offset": 0.02},
               {"key": "Shift+X", "action": "close_position", "quantity": None, "price_offset": None},
               # awkward text passes the bridge, the file and the answer intact
               {"key": "Alt+\"q\" \\ </script> \u2028", "action": "market_sell", "quantity": 1.5,
                "price_offset": -0.25}]
    check.equal("save_hotkeys", s.invoke("save_hotkeys", {"hotkeys": hotkeys}), ["ok", None])
    check.equal("hotkeys-updated after save_hotkeys", events(), [None, None])
    check.equal("get_hotkeys reads them back", s.invoke("get_hotkeys"), ["ok", hotkeys])

    check.true("the configuration file exists", os.path.isfile(config_file), config_file)
    if os.path.isfile(config_file):
        mode = stat.S_IMODE(os.stat(config_file).st_mode)
        check.equal("the configuration file has mode 0600", oct(mode), oct(0o600))
        with open(config_file, encoding="utf-8", errors="replace") as f:
            text = f.read()
        if with_secrets:
            check.true("no secret in the configuration file",
                       "e2e-Secret" not in text and "e2e-api-key" not in text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--artifacts", required=True)
    a = ap.parse_args()
    os.makedirs(a.artifacts, exist_ok=True)
    check = Checks()
    isolated = isolated_keyring_available()
    if not isolated:
        print("SKIP the secrets: no user namespace, so the credential store is not isolated")
    home = tempfile.TemporaryDirectory(prefix="tessiv2-e2e-")
    env = {"TESSIV2_AUTOMATION": "1", "HOME": home.name,
           "XDG_CONFIG_HOME": os.path.join(home.name, "config"),
           "XDG_DATA_HOME": os.path.join(home.name, "data"),
           "XDG_CACHE_HOME": os.path.join(home.name, "cache"), "NO_COLOR": "1"}
    config_file = os.path.join(home.name, "config", "tessiv2", "config.toml")
    display = Display()
    session = None
    try:
        session = Session(launcher(home.name, os.path.abspath(a.program), isolated), display, env=env,
                          log_path=os.path.join(a.artifacts, "e2e-app-driver.log"))
        s = session
        version = s.wait_for("const e = document.querySelector('.version'); return e && e.textContent;")
        check.equal("the page shows the version from get_version", version, "v" + BUILD_TEXT)
        deadline = time.time() + 10
        while True:
            wins = x11_windows(display.name)
            if [w["title"] for w in wins] == [TITLE] or time.time() > deadline:
                break
            time.sleep(0.2)
        check.equal("one window titled with the build text", [w["title"] for w in wins], [TITLE])
        if wins:
            w = wins[0]
            check.equal("window opens at 1400x800", (w["width"], w["height"]), (1400, 800))
            check.equal("minimum size hint 1100x600", (w["min_width"], w["min_height"]), (1100, 600))
        s.call("POST", "/window/rect", {"width": 600, "height": 300})
        time.sleep(0.5)
        rect = s.call("GET", "/window/rect")
        check.true("window does not shrink below 1100x600",
                   rect["width"] >= 1100 and rect["height"] >= 600, str(rect))
        s.call("POST", "/window/rect", {"width": 1400, "height": 800})

        check.equal("an unregistered command is refused", s.invoke("get_versions"),
                    ["error", "Command get_versions not found"])
        settings_round_trip(s, check, config_file, isolated)
        s.screenshot(os.path.join(a.artifacts, "e2e-app.png"))

        try:
            s.execute("window.__SHELL__.invoke('close_window', {}); return 1;")
        except Exception:
            pass  # the session may end with the window
        deadline = time.time() + 15
        while x11_windows(display.name) and time.time() < deadline:
            time.sleep(0.2)
        check.equal("close_window closes the window", x11_windows(display.name), [])
    except Exception as e:
        check.failed.append(f"{type(e).__name__}: {e}")
        print(f"FAIL {type(e).__name__}: {e}")
    finally:
        if session:
            session.close()
        display.close()
        home.cleanup()
    if check.failed:
        if session:
            print("--- end of the driver and program output ---\n" + session.log_tail())
        print(f"{len(check.failed)} check(s) failed")
        return 1
    return 0 if isolated else 77


if __name__ == "__main__":
    sys.exit(main())
