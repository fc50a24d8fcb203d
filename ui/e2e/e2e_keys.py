#!/usr/bin/env python3
"""End-to-end test of keys and clicks in the real window: one key press or one click, one command.
tessiv2 runs under Xvfb, driven by WebKitWebDriver, its broker the test TWS program and its feed the
test relay program, reached through a slow link that hands on what the application sends a second
late (so stopping a symbol's feed waits that long for the relay's answer to the close, and entering
the next symbol takes as long). Keys are real X key events (XTest).

- The symbol field keeps the keyboard while a symbol connects: keys typed right after Enter (d,
  Shift+C, b) and the next symbol typed in capitals go into the field and fire no hotkey.
- A click on a command button (the ticket's Send, a position's X, an order's Cancel, a locate's
  Accept and Decline, the toolbar's Disconnect) sends its command once: a later Enter or Space sends
  nothing more; an account chosen in the toolbar is not chosen again by a later arrow key.
- A held trading hotkey (its key repeating) sends one order.
Screenshots land in the artifacts folder."""

import sys

from slow_link import SlowLink
from webdriver import (Run, app_env, connect_broker, isolated_keyring_available, launcher, write_config,
                       x11_hold_key, x11_press_keys)

LINK_DELAY = 1.0  # seconds, what the application sends to the relay

# Every keydown as the window hears it: the key, whether it repeats, and whether the symbol field
# had the focus and was busy (a symbol connecting) at that moment.
KEY_LOG = """
window.__keys = [];
window.addEventListener('keydown', (e) => {
  const i = document.querySelector('.symbol-input');
  window.__keys.push([e.key, e.repeat, document.activeElement === i, i.readOnly || i.disabled]);
}, true);
return 1;"""

FIELD = ("const i = document.querySelector('.symbol-input');"
         "return [i.placeholder, i.value, i.readOnly || i.disabled, document.activeElement === i];")

HOTKEY_COMMANDS = {"place_order", "close_symbol_position", "disconnect_broker", "connect_broker", "connect_l1",
                   "refresh", "cancel_order"}


def keys(run, *chords):
    x11_press_keys(run.display.name, *chords)


def sent(s):
    """The calls the page made since the last look."""
    return s.execute("return window.__sent.splice(0);")


def named(calls, *commands):
    return [c for c in calls if c[0] in commands]


def toggle_orders(run, s):
    """Types o and waits for the orders column to change: every key typed before it has been handled
    (the window handles keys in order), so this is how a key that must do nothing is waited for."""
    shown = s.execute("return document.querySelector('.left-panel') !== null;")
    keys(run, ["o"])
    s.wait_for(f"return (document.querySelector('.left-panel') !== null) === {'false' if shown else 'true'};", 10)


def connect(s, check):
    s.wait_for("return document.querySelector('.connect-btn').textContent.trim() === 'Connect IBKR';", 10)
    connect_broker(s, check, "IBKR: Connected")
    s.wait_for("return document.querySelectorAll('.account-select option').length === 2;", 30)


def wait_symbol(s, symbol):
    """Waits for `symbol`'s connect to answer: the field empty and idle, the symbol its placeholder."""
    return s.wait_value(FIELD, [symbol, "", False, True], 60)


def symbol_field(run, s, check):
    s.execute(KEY_LOG)
    s.click(".symbol-input")
    keys(run, ["a"], ["a"], ["p"], ["l"], ["Return"])
    check.equal("the first symbol connects; the field keeps the keyboard", wait_symbol(s, "AAPL"),
                ["AAPL", "", False, True])
    # The feed is connected once the relay's records arrive (its subscription went over the slow link).
    s.wait_for("return document.querySelectorAll('.book tbody tr').length > 0;", 30)
    sent(s)
    s.execute("window.__keys.splice(0); return 1;")

    # The next symbol waits for the old feed's close over the slow link; d, Shift+C and b typed at once.
    keys(run, ["m"], ["s"], ["f"], ["t"], ["Return"], ["d"], ["Shift_L", "c"], ["b"])
    got = wait_symbol(s, "MSFT")
    check.equal("the second symbol connects; the field keeps the keyboard", got, ["MSFT", "", False, True])
    typed = s.execute("return window.__keys;")
    during = [k for k in typed if k[0] in ("d", "C", "b")]
    check.equal("d, Shift+C and b came while the symbol was connecting, into the field",
                during, [["d", False, True, True], ["C", False, True, True], ["b", False, True, True]])
    calls = sent(s)
    check.equal("they fired no hotkey", named(calls, *HOTKEY_COMMANDS), [])
    check.equal("one connect_symbol for the symbol entered", named(calls, "connect_symbol"),
                [["connect_symbol", {"symbol": "MSFT"}]])
    run.screenshot("e2e-keys-symbol.png")

    # The next symbol in capitals: Shift+C and Shift+X are the close hotkeys.
    keys(run, ["Shift_L", "c"], ["Shift_L", "s"], ["Shift_L", "x"], ["Return"])
    check.equal("the next symbol typed in capitals connects", wait_symbol(s, "CSX"), ["CSX", "", False, True])
    calls = sent(s)
    check.equal("Shift+C and Shift+X typed into the field closed nothing", named(calls, *HOTKEY_COMMANDS), [])
    check.equal("connect_symbol for the symbol typed in capitals", named(calls, "connect_symbol"),
                [["connect_symbol", {"symbol": "CSX"}]])
    check.equal("the broker stays connected", s.execute(
        "return document.querySelector('.toolbar .status').textContent.trim();"), "IBKR: Connected")
    s.execute("document.activeElement.blur(); return 1;")


def click_then_keys(run, s, selector, *commands):
    """Clicks the button of `selector` as a mouse would, then types Enter and Space: answers the calls
    of `commands` the page made."""
    sent(s)
    s.click(selector)
    keys(run, ["Return"], ["space"])
    toggle_orders(run, s)
    return named(sent(s), *commands)


def mark(s, rows, first_cell, button):
    """Marks the `button` of the row of `rows` whose first cell is `first_cell`: a selector for it."""
    s.execute("const r = [...document.querySelectorAll(arguments[0])]"
              ".find(r => r.children[0].textContent.trim() === arguments[1]);"
              "document.querySelectorAll('[data-e2e]').forEach(e => e.removeAttribute('data-e2e'));"
              "r.querySelector(arguments[2]).setAttribute('data-e2e', 'target'); return 1;", rows, first_cell, button)
    return "[data-e2e=target]"


def command_buttons(run, s, check):
    s.type_into(".order-bar .sym", "aapl")
    s.type_into(".order-bar .qty", "10")
    s.type_into(".order-bar .price", "150")
    got = click_then_keys(run, s, ".order-bar .send-btn", "place_order")
    check.equal("Send, then Enter and Space: one order", got,
                [["place_order", {"symbol": "AAPL", "side": "BUY", "orderType": "LIMIT", "quantity": 10, "price": 150,
                                  "tif": "DAY"}]])
    s.wait_for("return document.querySelector('.left-panel') !== null;", 10)
    check.equal("the order is working", s.wait_row(".orders-panel tbody tr", ["AAPL", "BUY", "LIMIT", "10"])[6],
                "WORKING")
    check.equal("one order reached TWS", len([r for r in s.rows(".orders-panel tbody tr") if r[0] == "AAPL"]), 1)

    got = click_then_keys(run, s, mark(s, ".orders-panel tbody tr", "AAPL", ".cancel-btn"), "cancel_order")
    check.equal("Cancel, then Enter and Space: one cancel", len(got), 1)
    toggle_orders(run, s)  # shown again
    s.wait_row(".positions-panel tbody tr", ["AAPL", "100"])
    got = click_then_keys(run, s, mark(s, ".positions-panel tbody tr", "AAPL", ".close-btn"),
                          "close_symbol_position")
    check.equal("X, then Enter and Space: one close", got,
                [["close_symbol_position", {"symbol": "AAPL", "fraction": 1, "price": None}]])
    toggle_orders(run, s)
    check.equal("MSFT keeps its position", s.wait_row(".positions-panel tbody tr", ["MSFT"])[:2], ["MSFT", "-20"])
    run.screenshot("e2e-keys-panels.png")
    toggle_orders(run, s)  # out of the way

    # A quoted locate as the back end reports one (TWS has no short locates: the back end refuses the
    # answers, which only shows that each click sent one command).
    s.dispatch("short-locate-update", {"id": "L1", "symbol": "CSX", "requestedQuantity": 100, "status": "QUOTED",
                                        "destination": "D", "createdAt": None,
                                        "quote": {"availableQuantity": 100, "ratePerShare": 0.01, "totalCost": 1,
                                                  "expiresAt": "15:30"}})
    keys(run, ["l"])
    s.wait_for("return document.querySelector('.locate-panel .btn-accept') !== null;", 10)
    for name, command in (("Accept", "accept_short_locate"), ("Decline", "decline_short_locate")):
        got = click_then_keys(run, s, f".locate-panel .btn-{name.lower()}", command)
        toggle_orders(run, s)  # back as it was
        check.equal(f"{name}, then Enter and Space: one {command}", got, [[command, {"locateId": "L1"}]])
    run.screenshot("e2e-keys-locates.png")
    keys(run, ["l"])
    s.wait_for("return document.querySelector('.locate-panel') === null;", 10)


def held_key(run, s, check):
    """Shift+1 (a limit buy of 1) held down: its key repeats, one order goes out."""
    # A limit buy is priced from the live book: CSX's first rows come about two seconds after its
    # connect answered (its subscription goes over the slow link).
    s.wait_for("return document.querySelectorAll('.book tbody tr').length > 0;", 30)
    sent(s)
    s.execute("window.__keys.splice(0); return 1;")
    x11_hold_key(run.display.name, ["Shift_L", "1"], 2.0)
    toggle_orders(run, s)
    typed = [k[1] for k in s.execute("return window.__keys;") if k[0] == "!"]
    print(f"the held key: {len(typed)} keydown(s), {typed.count(True)} of them repeats")
    check.true("the held key reached the window as a press and its repeats",
               typed[:1] == [False] and len(typed) > 1 and all(typed[1:]), str(typed))
    check.equal("one order for the held key", [c[1].get("quantity") for c in named(sent(s), "place_order")], [1])
    toggle_orders(run, s)


def account_select(run, s, check):
    """An account chosen in the toolbar's select, then an arrow key: one switch."""
    sent(s)
    s.execute("window.__keys.splice(0); return 1;")
    s.click(".account-select option[value=DU302]")
    keys(run, ["Up"])
    # The select keeps the keyboard (keys typed into it never fire hotkeys): the key is waited for
    # there, then the keyboard leaves it.
    s.wait_for("return window.__keys.some(k => k[0] === 'ArrowUp');", 10)
    s.execute("document.activeElement.blur(); return 1;")
    toggle_orders(run, s)
    check.equal("choosing an account, then Up: one switch", named(sent(s), "switch_account"),
                [["switch_account", {"accountId": "DU302"}]])
    check.equal("the chosen account is the current one", s.wait_value(
        "return document.querySelector('.account-select').value;", "DU302", 30), "DU302")
    toggle_orders(run, s)


def disconnect_button(run, s, check):
    got = click_then_keys(run, s, ".connect-btn", "connect_broker", "disconnect_broker")
    s.wait_for("return document.querySelector('.toolbar .status').textContent.trim() === 'Disconnected';", 30)
    check.equal("Disconnect, then Enter and Space: one disconnect, no connect", got, [["disconnect_broker", {}]])
    check.equal("the button offers the connect", s.execute(
        "return document.querySelector('.connect-btn').textContent.trim();"), "Connect IBKR")


def main():
    run = Run("e2e-keys", __doc__, options=[("--tws", {"required": True}), ("--data", {"required": True}),
                                             ("--relay", {"required": True})])
    with run:
        check = run.check
        tws, tws_said = run.start_peer([run.options.tws, "--data", run.options.data, "--duration", "10m"])
        relay, relay_said = run.start_peer([run.options.relay, "--rate", "5", "--duration", "10m"])
        link = SlowLink(int(relay_said["ws-url"].split(":")[2].split("/")[0]), LINK_DELAY)
        try:
            home = run.temp_dir()
            write_config(home, broker={"broker_type": "ibkr", "gateway_address": tws_said["address"], "client_id": 7},
                         l2={"remote": link.url(relay_said["ws-url"])})
            program = launcher(home, run.program, True) if isolated_keyring_available() else None
            s = run.open_page(program, env=app_env(home))
            s.record_calls()
            connect(s, check)
            symbol_field(run, s, check)
            command_buttons(run, s, check)
            held_key(run, s, check)
            account_select(run, s, check)
            disconnect_button(run, s, check)
            run.close_window()
        finally:
            link.close()
            check.equal("the test relay stops cleanly", run.stop_peer(relay), "stopped: SIGINT")
            check.equal("the test TWS stops cleanly", run.stop_peer(tws), "stopped: SIGINT")
    return run.status()


if __name__ == "__main__":
    sys.exit(main())
