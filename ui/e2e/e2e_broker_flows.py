#!/usr/bin/env python3
"""End-to-end test of the trading flows in the real window against a test DXtrade platform: tessiv2
under Xvfb, driven by WebKitWebDriver, the platform program serving a simulated account on
127.0.0.1 (plain http:// and ws://, which the application allows for this machine only).

The broker login is entered in the settings dialog and saved into a credential store of the run's
own (a user namespace with a fresh kernel keyring; the test is skipped, exit 77, when none can be
made, so the tester's own keyring is never touched). Then, as a trader would: connect from the
toolbar, see the account and its figures, place a limit order from the ticket and see it working in
the orders panel, cancel it there, fill a market order and see the position change, and request,
see quoted and accept a short locate in the locate window, then request and decline another.
After a reload the dialog shows the password only as the back end answers it (empty), saving it
back keeps the stored secret, and a new connect still logs in. Screenshots land in the artifacts folder."""

import sys

from webdriver import Run, app_env, connect_broker, isolated_keyring_available, launcher, write_config

PASSWORD = "e2e-Pass\"word 7"


def dialog_status(s):
    return s.wait_for("const t = document.querySelector('.settings-dialog .status');"
                      "return t && t.textContent;", 30)


def save_login(run, s, check, base_url, config_file):
    s.click(".config-btn")
    s.wait_for("const i = document.querySelector('.settings-dialog input[name=base_url]');"
               "return i && !document.querySelector('.save-btn').disabled;", 10)
    s.type_into("input[name=base_url]", base_url)
    s.type_into("input[name=username]", "trader")
    s.type_into("input[name=password]", PASSWORD)
    check.equal("the password field masks the text",
                s.execute("return document.querySelector('input[name=password]').type;"), "password")
    s.click(".save-btn")
    check.equal("the broker tab saves", dialog_status(s), "Saved")
    status, got = s.invoke("get_config")
    check.equal("get_config answers the login without its password",
                (status, got.get("base_url"), got.get("username"), got.get("password")),
                ("ok", base_url, "trader", ""))
    with open(config_file, encoding="utf-8") as f:
        text = f.read()
    check.true("the password is not in the configuration file", PASSWORD not in text and "trader" not in text)
    run.screenshot("e2e-broker-settings.png")
    s.click(".close-dialog")
    s.wait_for("return document.querySelector('.settings-dialog') === null;", 10)


def account_and_ticket(run, s, check):
    accounts = s.wait_for("const o = [...document.querySelectorAll('.account-select option')];"
                          "return o.length && o.map(e => [e.value, e.textContent.trim()]);", 30)
    check.equal("the account select lists the platform's accounts", [a[0] for a in accounts], ["4711", "4712"])
    metrics = s.wait_for("const m = [...document.querySelectorAll('.metrics-bar .metric')]"
                         ".map(e => e.textContent.trim()); return m.length && m;", 30)
    check.equal("the metrics bar shows the account's figures", metrics[:2], ["Equity100000.00", "BP162501.00"])

    # A limit order below the market stays working.
    s.type_into(".order-bar .sym", "aapl")
    s.click(".order-bar .buy")
    s.type_into(".order-bar .qty", "10")
    s.type_into(".order-bar .price", "150")
    s.click(".order-bar .send-btn")
    check.equal("the ticket says the order was sent",
                s.wait_for("const t = document.querySelector('.order-bar .status');"
                           "return t && t.textContent !== 'Sending...' && t.textContent;", 30), "Sent")
    s.press("o")
    s.wait_for("return document.querySelector('.orders-panel') !== null;", 10)
    row = s.wait_row(".orders-panel tbody tr", ["AAPL", "BUY", "LIMIT", "10", "150.00"])
    check.equal("the order is working, with its Cancel button", (row[6], row[8]), ("WORKING", "Cancel"))
    run.screenshot("e2e-broker-order.png")

    # Cancel it from its row: the platform's report replaces the row's status, the button goes.
    s.execute("const r = [...document.querySelectorAll('.orders-panel tbody tr')]"
              ".find(r => r.children[0].textContent.trim() === 'AAPL' && r.children[4].textContent.trim() === '150.00');"
              "r.querySelector('.cancel-btn').click(); return 1;")
    got = s.wait_for("const r = [...document.querySelectorAll('.orders-panel tbody tr')]"
                     ".map(r => [...r.children].map(c => c.textContent.trim()))"
                     ".find(r => r[0] === 'AAPL' && r[4] === '150.00');"
                     "return r && r[6] !== 'WORKING' && r;", 30)
    check.equal("the cancelled order has no Cancel button", (got[6].startswith("CANCEL"), got[8]), (True, ""))

    # A market order fills at once and changes the position.
    check.equal("MSFT starts short 20", s.wait_row(".positions-panel tbody tr", ["MSFT"])[1], "-20")
    s.type_into(".order-bar .sym", "MSFT")
    s.execute("const sel = document.querySelector('.order-bar select');"
              "sel.value = 'MARKET'; sel.dispatchEvent(new Event('change')); return 1;")
    s.type_into(".order-bar .qty", "5")
    s.click(".order-bar .send-btn")
    check.equal("the filled market order covers 5", s.wait_row(".positions-panel tbody tr", ["MSFT", "-15"])[:2],
                ["MSFT", "-15"])
    run.screenshot("e2e-broker-fill.png")


def short_locate(run, s, check):
    s.press("o")  # the panels out of the way
    s.press("l")
    s.wait_for("return document.querySelector('.locate-panel') !== null;", 10)
    dest = s.wait_for("const o = [...document.querySelectorAll('.locate-panel .input-dest option')]"
                      ".map(e => e.value); return o.length && o[0] !== '' && o;", 30)
    check.true("the platform's destinations are offered", len(dest) >= 1, str(dest))
    s.type_into(".locate-panel .input-sym", "tsla")
    s.type_into(".locate-panel .input-qty", "300")
    s.click(".locate-panel .btn-request")
    row = s.wait_row(".locate-panel .table-row", ["TSLA", "300", "QUOTED"])
    check.equal("the quote arrives for the request", row[:3], ["TSLA", "300", "QUOTED"])
    check.true("the quote line names the cost",
               "Cost: $" in (s.execute("const d = document.querySelector('.locate-panel .quote-detail');"
                                       "return d && d.textContent;") or ""))
    run.screenshot("e2e-broker-locate-quoted.png")
    s.click(".locate-panel .btn-accept")
    row = s.wait_for("const r = [...document.querySelectorAll('.locate-panel .table-row')]"
                     ".map(r => [...r.children].map(c => c.textContent.trim()))"
                     ".find(r => r[0] === 'TSLA' && r[2] !== 'QUOTED'); return r || null;", 30)
    check.equal("accepting it is confirmed by the platform", (row[2], row[4]), ("ACCEPTED", "-"))
    run.screenshot("e2e-broker-locate-accepted.png")

    # A second request, declined: the platform reports the request declined and the row says so,
    # without buttons; the accepted one stays as it was.
    s.type_into(".locate-panel .input-sym", "aapl")
    s.type_into(".locate-panel .input-qty", "200")
    s.click(".locate-panel .btn-request")
    row = s.wait_for("const r = [...document.querySelectorAll('.locate-panel .table-row')]"
                     ".map(r => [...r.children].map(c => c.textContent.trim()));"
                     "return r.length === 2 && r[0][0] === 'AAPL' && r[0][2] === 'QUOTED' && r[0];", 30)
    check.equal("the new request is quoted at the top of the list", row[:3], ["AAPL", "200", "QUOTED"])
    s.execute("const r = [...document.querySelectorAll('.locate-panel .table-row')]"
              ".find(r => r.children[0].textContent.trim() === 'AAPL');"
              "r.querySelector('.btn-decline').click(); return 1;")
    got = s.wait_for("const r = [...document.querySelectorAll('.locate-panel .table-row')]"
                     ".map(r => [r.children[2].className, ...[...r.children].map(c => c.textContent.trim())]);"
                     "return r.length === 2 && r[0][3] !== 'QUOTED' && r;", 30)
    check.equal("declining it is confirmed by the platform, in the failure colour and without buttons",
                (got[0][1:4], got[0][5], "status-failed" in got[0][0].split()), (["AAPL", "200", "DECLINED"], "-", True))
    check.equal("the accepted request is left as it was", got[1][1:4], ["TSLA", "300", "ACCEPTED"])
    check.equal("no quote line is left", s.execute("return document.querySelectorAll('.locate-panel .quote-detail').length;"),
                0)
    run.screenshot("e2e-broker-locate-declined.png")
    s.press("l")  # the locate window closes again
    s.wait_for("return document.querySelector('.locate-panel') === null;", 10)


def secret_kept(run, s, check):
    """After a reload the dialog knows the password only as the back end answers it; saving that
    answer back keeps the stored secret: a new connect still logs in."""
    s.click(".connect-btn")  # disconnect
    s.wait_for("return document.querySelector('.toolbar .status').textContent.trim() === 'Disconnected';", 30)
    s.call("POST", "/refresh", {})
    s.wait_for("return !!(window.__SHELL__ && document.readyState === 'complete');")
    s.wait_for("return document.querySelector('.overlay') !== null;")
    s.press("z")
    s.wait_for("return document.querySelector('.overlay') === null;", 10)
    s.click(".config-btn")
    got = s.wait_for("const u = document.querySelector('.settings-dialog input[name=username]');"
                     "return u && u.value !== '' && [u.value, document.querySelector('input[name=password]').value];",
                     10)
    check.equal("after a reload the dialog shows the user name and no password", got, ["trader", ""])
    s.click(".save-btn")
    check.equal("saving the answered settings back succeeds", dialog_status(s), "Saved")
    s.click(".close-dialog")
    s.wait_for("return document.querySelector('.settings-dialog') === null;", 10)
    connect_broker(s, check, "dxTrade: Connected")


def main():
    run = Run("e2e-broker-flows", __doc__, options=[("--platform", {"required": True}),
                                                     ("--data", {"required": True})])
    if not isolated_keyring_available():
        print("SKIP: no user namespace, so the broker login could not be kept away from the real keyring")
        return 77
    with run:
        check = run.check
        platform, said = run.start_peer([run.options.platform, "--data", run.options.data, "--password", PASSWORD,
                                         "--duration", "10m"])
        base_url = said["base-url"]
        try:
            home = run.temp_dir()
            config_file = write_config(home)
            s = run.open_page(launcher(home, run.program, True), env=app_env(home))
            save_login(run, s, check, base_url, config_file)
            connect_broker(s, check, "dxTrade: Connected")
            account_and_ticket(run, s, check)
            short_locate(run, s, check)
            secret_kept(run, s, check)
            run.close_window()
        finally:
            check.equal("the test DXtrade platform stops cleanly", run.stop_peer(platform), "stopped: SIGINT")
    return run.status()


if __name__ == "__main__":
    sys.exit(main())
