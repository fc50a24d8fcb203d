#!/usr/bin/env python3
"""End-to-end test of the keyboard in the real window: a key acts on what the window shows, once per
press. tessiv2 runs under Xvfb, driven by WebKitWebDriver, its broker the test DXtrade platform
program and its feed the test relay program, reached through a slow link that hands on what the
application sends seconds late (so stopping a symbol's feed waits that long for the relay's answer
to the close, and a new symbol loads that long). Keys are real X key events (XTest).

- While a newly entered symbol loads (the old feed closing over the slow link), the close, market
  and limit hotkeys pressed with the focus outside the field act on nothing: the trading status line
  says that the new symbol is still loading, no order or close goes out, the account's positions
  stay. Once the new symbol is shown a market hotkey buys it.
- Tab to the account select, then letters and arrow keys typed there: no switch request, no hotkey
  (d, the disconnect key, included); Enter switches to the account shown, once; the select keeps
  the keyboard after it, and a choice with the mouse still switches.
- Enter held in the short-locate window's symbol field (the X server repeating it): one locate
  request, one quoted row.
The broker login is kept in a credential store of the run's own (a user namespace with a fresh
kernel keyring; the test is skipped, exit 77, when none can be made). Screenshots land in the
artifacts folder."""

import sys
import time

from slow_link import SlowLink
from webdriver import (Run, app_env, connect_broker, isolated_keyring_available, launcher, write_config,
                       x11_hold_key, x11_press_keys)

PASSWORD = "e2e-keyboard-3"
# What the application sends to the relay arrives this late: the old feed's close waits that long,
# and the keys pressed right after Enter come well within it, even on a busy machine.
LINK_DELAY = 3.0

# Every keydown as the window hears it: the key, whether it repeats, what had the focus, and whether
# the symbol field was connecting (read-only) at that moment.
KEY_LOG = """
window.__keys = [];
window.addEventListener('keydown', (e) => {
  const i = document.querySelector('.symbol-input');
  const a = document.activeElement;
  window.__keys.push([e.key, e.repeat, a ? a.className.split(' ')[0] : '', i.readOnly]);
}, true);
return 1;"""

# Every text the trading status line shows, in order.
LINE_LOG = """
window.__lines = [];
const seen = () => {
  const e = document.querySelector('.order-bar .status');
  const t = e ? e.textContent : '';
  if (window.__lines[window.__lines.length - 1] !== t) window.__lines.push(t);
};
new MutationObserver(seen).observe(document.body, {subtree: true, childList: true, characterData: true});
return 1;"""

FIELD = ("const i = document.querySelector('.symbol-input');"
         "return [i.placeholder, i.value, i.readOnly || i.disabled];")

TRADING = ("place_order", "close_symbol_position")

# The platform's default bindings, and two market orders.
HOTKEYS = [
    {"key": "Shift+!", "action": "limit_buy", "quantity": 1, "price_offset": None},
    {"key": "Shift+@", "action": "limit_buy", "quantity": 2, "price_offset": None},
    {"key": "Alt+1", "action": "limit_sell", "quantity": 1, "price_offset": 0.05},
    {"key": "Alt+2", "action": "limit_sell", "quantity": 2, "price_offset": 0.05},
    {"key": "Shift+C", "action": "close_half", "quantity": None, "price_offset": None},
    {"key": "Shift+X", "action": "close_position", "quantity": None, "price_offset": None},
    {"key": "Shift+B", "action": "market_buy", "quantity": 5, "price_offset": None},
    {"key": "Shift+S", "action": "market_sell", "quantity": 7, "price_offset": None},
]


def keys(run, *chords):
    x11_press_keys(run.display.name, *chords)


def sent(s):
    """The calls the page made since the last look."""
    return s.execute("return window.__sent.splice(0);")


def named(calls, *commands):
    return [c for c in calls if c[0] in commands]


def typed(s):
    """The keydowns heard since the last look."""
    return s.execute("return window.__keys.splice(0);")


def wait_keys(s, last, timeout=30):
    """Waits until the key `last` has been heard, the last one typed (the window handles keys in order,
    each at once); answers the keydowns heard since the last look."""
    return s.wait_for("const k = window.__keys; return k.length && k[k.length - 1][0] === arguments[0] && k.splice(0);",
                      timeout, last)


def line(s):
    return s.execute("const e = document.querySelector('.order-bar .status'); return e ? e.textContent : '';")


def positions(s):
    return sorted(r[:2] for r in s.rows(".positions-panel tbody tr"))


def setup(run, s, check, base_url):
    broker = {"broker_type": "dxtrade", "base_url": base_url, "username": "trader", "password": PASSWORD,
              "gateway_address": "127.0.0.1:4002", "client_id": 1, "account_id": "", "allow_live": False,
              "theme": "dark"}
    check.equal("the broker login is saved", s.invoke("save_config", {"config": broker}), ["ok", None])
    check.equal("the hotkeys are saved", s.invoke("save_hotkeys", {"hotkeys": HOTKEYS}), ["ok", None])
    # The help reads the bindings again (and so makes them live); any key puts it away.
    s.press("?")
    s.wait_for("return [...document.querySelectorAll('.overlay .action')]"
               ".some(e => e.textContent.trim() === 'Market Buy (5)');", 10)
    s.press("z")
    s.wait_for("return document.querySelector('.overlay') === null;", 10)
    connect_broker(s, check, "dxTrade: Connected")
    s.wait_for("return document.querySelectorAll('.account-select option').length === 2;", 30)
    s.record_calls()
    s.execute(KEY_LOG)
    s.execute(LINE_LOG)
    s.press("o")  # the positions and orders
    check.equal("the account holds AAPL 100 and MSFT -20", s.wait_value(
        "return [...document.querySelectorAll('.positions-panel tbody tr')]"
        ".map(r => [r.children[0].textContent.trim(), r.children[1].textContent.trim()]).sort();",
        [["AAPL", "100"], ["MSFT", "-20"]], 30), [["AAPL", "100"], ["MSFT", "-20"]])


def symbol_change(run, s, check):
    s.click(".symbol-input")
    keys(run, ["a"], ["a"], ["p"], ["l"], ["Return"])
    check.equal("AAPL connects", s.wait_value(FIELD, ["AAPL", "", False], 60), ["AAPL", "", False])
    s.wait_for("return document.querySelectorAll('.book tbody tr').length > 0;", 60)  # its book is live
    sent(s)
    typed(s)

    # MSFT entered; at once the trader clicks the ladder and presses Shift+X (close position),
    # Shift+B (market buy), Shift+S (market sell) and Shift+1 (limit buy) while MSFT still loads.
    keys(run, ["m"], ["s"], ["f"], ["t"], ["Return"])
    s.click(".l2-panel")
    keys(run, ["Shift_L", "x"], ["Shift_L", "b"], ["Shift_L", "s"], ["Shift_L", "1"])
    heard = [k for k in wait_keys(s, "!") if k[0] in ("X", "B", "S", "!")]
    check.equal("the four hotkeys came while MSFT was loading, outside the field", heard,
                [["X", False, "", True], ["B", False, "", True], ["S", False, "", True], ["!", False, "", True]])
    check.equal("MSFT connects", s.wait_value(FIELD, ["MSFT", "", False], 60), ["MSFT", "", False])
    calls = sent(s)
    check.equal("no order and no close went out", named(calls, *TRADING), [])
    check.equal("one connect_symbol for MSFT", named(calls, "connect_symbol"), [["connect_symbol", {"symbol": "MSFT"}]])
    lines = [t for t in s.execute("return window.__lines;") if t]
    check.equal("each refusal was shown on the trading status line, naming MSFT", lines, [
        "Error: Close position not sent: MSFT is still loading",
        "Error: Market buy not sent: MSFT is still loading",
        "Error: Market sell not sent: MSFT is still loading",
        "Error: Limit buy not sent: MSFT is still loading"])
    check.equal("the last one stays", line(s), "Error: Limit buy not sent: MSFT is still loading")
    run.screenshot("e2e-keyboard-symbol.png")
    time.sleep(1.0)  # a late order would have changed the positions by now; nothing to wait for
    check.equal("the platform's positions are as they were", positions(s), [["AAPL", "100"], ["MSFT", "-20"]])
    check.equal("no order is listed", [r for r in s.rows(".orders-panel tbody tr") if r[0] in ("AAPL", "MSFT")], [])

    # MSFT shown: the market-buy hotkey buys MSFT.
    keys(run, ["Shift_L", "b"])
    wait_keys(s, "B")
    check.equal("Shift+B now buys 5 MSFT", named(sent(s), *TRADING),
                [["place_order", {"symbol": "MSFT", "side": "BUY", "orderType": "MARKET", "quantity": 5, "tif": "DAY"}]])
    check.equal("the platform fills it", s.wait_row(".positions-panel tbody tr", ["MSFT", "-15"])[:2], ["MSFT", "-15"])
    check.equal("AAPL keeps its position", s.wait_row(".positions-panel tbody tr", ["AAPL"])[:2], ["AAPL", "100"])


def select_state(s):
    return s.execute("const sel = document.querySelector('.account-select');"
                     "return [sel.value, document.activeElement === sel,"
                     " document.querySelector('.connect-btn').textContent.trim()];")


def account_keys(run, s, check):
    sent(s)
    s.execute("document.querySelector('.connect-btn').focus(); return 1;")
    typed(s)
    keys(run, ["Tab"])
    wait_keys(s, "Tab")
    check.equal("Tab reaches the account select", select_state(s), ["4711", True, "Disconnect"])

    # p would choose PA-4712 by the engine's type-ahead; d is the disconnect key, o and r hotkeys too.
    keys(run, ["p"], ["d"], ["Down"], ["Up"], ["Down"], ["o"], ["r"])
    heard = wait_keys(s, "r")
    check.equal("every key went to the select", [[k[0], k[2]] for k in heard],
                [[k, "account-select"] for k in ("p", "d", "ArrowDown", "ArrowUp", "ArrowDown", "o", "r")])
    time.sleep(1.0)  # a switch, a disconnect or a refresh would be under way by now
    check.equal("letters and arrows sent nothing", sent(s), [])
    check.equal("the select shows 4712, the keyboard in it, the broker connected (the button offers the disconnect)", select_state(s),
                ["4712", True, "Disconnect"])
    run.screenshot("e2e-keyboard-account-moved.png")

    keys(run, ["Return"])
    wait_keys(s, "Enter")
    check.equal("Enter switches to the account shown, once", sent(s), [["switch_account", {"accountId": "4712"}]])
    s.wait_for("return document.querySelector('.metrics-bar .metric .value').textContent.trim() === '25000.00';", 30)
    check.equal("the select keeps the keyboard", select_state(s), ["4712", True, "Disconnect"])
    keys(run, ["d"], ["Return"])
    wait_keys(s, "Enter")
    time.sleep(1.0)
    check.equal("d and Enter after it: no disconnect, no switch back", sent(s), [])
    check.equal("the select shows the account in use when the keyboard leaves", (
        s.execute("document.activeElement.blur(); return 1;"), select_state(s)[:2]), (1, ["4712", False]))

    s.click(".account-select option[value='4711']")
    s.wait_for("return document.querySelector('.metrics-bar .metric .value').textContent.trim() === '100000.00';", 30)
    check.equal("an option chosen with the mouse switches, once", named(sent(s), "switch_account"),
                [["switch_account", {"accountId": "4711"}]])
    s.execute("document.activeElement.blur(); return 1;")


def held_enter(run, s, check):
    s.press("l")
    s.wait_for("const o = document.querySelector('.locate-panel .input-dest option');"
               "return o && o.value !== '';", 30)
    # The field holds the feed's symbol, MSFT.
    s.wait_value("return document.querySelector('.locate-panel .input-sym').value;", "MSFT", 10)
    s.click(".locate-panel .input-sym")
    sent(s)
    typed(s)
    x11_hold_key(run.display.name, ["Return"], 1.5)
    s.wait_row(".locate-panel .table-row", ["MSFT", "100", "QUOTED"], 30)
    enters = [k[1] for k in typed(s) if k[0] == "Enter"]
    print(f"the held Enter: {len(enters)} keydown(s), {enters.count(True)} of them repeats")
    check.true("the held Enter reached the field as a press and its repeats",
               enters[:1] == [False] and len(enters) > 1 and all(enters[1:]), str(enters))
    time.sleep(1.0)  # the rows of further requests would be listed by now
    check.equal("one locate request for the held Enter", named(sent(s), "request_short_locate"),
                [["request_short_locate", {"symbol": "MSFT", "quantity": 100, "destination": s.execute(
                    "return document.querySelector('.locate-panel .input-dest').value;")}]])
    check.equal("one quoted row", len(s.rows(".locate-panel .table-row")), 1)
    run.screenshot("e2e-keyboard-locate.png")
    keys(run, ["Return"])
    s.wait_for("return document.querySelectorAll('.locate-panel .table-row').length === 2;", 30)
    check.equal("the next press sends the next request", len(named(sent(s), "request_short_locate")), 1)


def main():
    run = Run("e2e-keyboard", __doc__, options=[("--platform", {"required": True}), ("--relay", {"required": True}),
                                                 ("--data", {"required": True})])
    if not isolated_keyring_available():
        print("SKIP: no user namespace, so the broker login could not be kept away from the real keyring")
        return 77
    with run:
        check = run.check
        platform, said = run.start_peer([run.options.platform, "--data", run.options.data, "--password", PASSWORD,
                                         "--duration", "10m"])
        relay, relay_said = run.start_peer([run.options.relay, "--rate", "5", "--duration", "10m"])
        link = SlowLink(int(relay_said["ws-url"].split(":")[2].split("/")[0]), LINK_DELAY)
        try:
            home = run.temp_dir()
            write_config(home, l2={"remote": link.url(relay_said["ws-url"])})
            s = run.open_page(launcher(home, run.program, True), env=app_env(home))
            setup(run, s, check, said["base-url"])
            symbol_change(run, s, check)
            account_keys(run, s, check)
            held_enter(run, s, check)
            run.close_window()
        finally:
            link.close()
            check.equal("the test relay stops cleanly", run.stop_peer(relay), "stopped: SIGINT")
            check.equal("the test DXtrade platform stops cleanly", run.stop_peer(platform), "stopped: SIGINT")
    return run.status()


if __name__ == "__main__":
    sys.exit(main())
