#!/usr/bin/env python3
"""End-to-end test of the application in its real window: tessiv2 under Xvfb, driven by
WebKitWebDriver, its configuration in a temporary folder and its credential store in a user
namespace of its own (so the tester's real credentials are never read or written).
Exit status 77 (skipped) when no user namespace can be made: the settings round trip then leaves
out the secrets, and says so."""

import os
import stat
import sys

from webdriver import Run, app_env, isolated_keyring_available, launcher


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
    run = Run("e2e-app", __doc__, options=[
        ("--build-text", {"required": True, "help": "the version text the application shows"})])
    build_text = run.options.build_text
    isolated = isolated_keyring_available()
    if not isolated:
        print("SKIP the secrets: no user namespace, so the credential store is not isolated")
    with run:
        home = run.temp_dir()
        env = app_env(home)
        config_file = os.path.join(home, "config", "tessiv2", "config.toml")
        s = run.start(launcher(home, run.program, isolated), env=env)
        run.expect_version("v" + build_text)
        run.expect_main_window("tessiv2 v" + build_text)
        run.expect_refused("get_versions")
        settings_round_trip(s, run.check, config_file, isolated)
        run.screenshot("e2e-app.png")
        run.close_window()
    return run.status(passed=0 if isolated else 77)


if __name__ == "__main__":
    sys.exit(main())
