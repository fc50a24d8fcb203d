#!/usr/bin/env python3
"""End-to-end test of refusals in the real window: tessiv2 under Xvfb, driven by WebKitWebDriver,
against the test DXtrade platform program (whose account file closes the market of one instrument,
gives another a slow route, leaves a third unlisted with a borrow attribute and a slow route, and
locks the second account) and the test relay program (a feed of whatever symbol is entered).

As a trader would, and with the timing that hides a refusal:
  - a switch to the locked account is refused: the ticket's status line says "Error: Switch
    failed: ..." and the account select goes back to the account in use;
  - a ticket send on the slow route, then at once a send the platform refuses: the refusal stays on
    the status line when the slower, older send is accepted afterwards, and after its 2 s;
  - the close (X) and Cancel buttons of the rows and the order and close hotkeys (real X key
    events through XTest) on the closed market each show the platform's refusal on that line;
  - the unlisted symbol is entered, then at once another one: its slow borrow answer (ETB) is not
    shown for the other symbol; entered again and left current, its ETB shows;
  - the settings dialog keeps what the user typed or emptied when it reads its settings again on
    opening.
The broker login is saved in a credential store of the run's own (a user namespace with a fresh
kernel keyring; the test is skipped, exit 77, when none can be made). Screenshots land in the
artifacts folder."""

import sys
import time

from webdriver import (Run, app_env, connect_broker, isolated_keyring_available, launcher, write_config,
                       x11_press_keys)

PASSWORD = "e2e-refusals-7"

# Keeps every command the page invokes with its outcome once it has settled ("ok" or "error" and
# the error text), from the exact text that goes out to the back end and the answer that comes back,
# both passed on unchanged. The page's bridge object is frozen, so this listens on its message port.
RECORDER = """
const h = window.webkit.messageHandlers.__shell_invoke__;
if (!window.__calls) {
  window.__calls = [];
  window.__settled = 0;
  const post = h.postMessage.bind(h);
  h.postMessage = (text) => {
    const [command, args] = JSON.parse(text);
    const entry = {command, args: JSON.parse(args), outcome: null, error: null, n: window.__calls.length};
    window.__calls.push(entry);
    const p = post(text);
    p.then((answer) => {
      const r = JSON.parse(answer);
      entry.outcome = r.ok ? 'ok' : 'error';
      if (!r.ok) entry.error = String(r.error);
      entry.settled = window.__settled++;
    }, (e) => { entry.outcome = 'error'; entry.error = String(e); entry.settled = window.__settled++; });
    return p;
  };
}
return true;
"""


LINE = "const e = document.querySelector('.order-bar .status'); return e ? e.textContent : '';"


def settled(s, command, match=None, timeout=60):
    """The last recorded call of `command` (whose arguments hold `match`) once it has settled."""
    return s.wait_for("const c = window.__calls.filter(x => x.command === arguments[0] &&"
                      " Object.entries(arguments[1]).every(([k, v]) => x.args[k] === v));"
                      "const last = c[c.length - 1]; return last && last.outcome && last;",
                      timeout, command, match or {})


def mark_line(s):
    """Marks the status line as it stands, so that a new text (a new element) can be told from it."""
    s.execute("const e = document.querySelector('.order-bar .status'); if (e) e.__seen = true; return 1;")


def new_line(s, timeout=30):
    return s.wait_for("const e = document.querySelector('.order-bar .status');"
                      "return e && !e.__seen && e.textContent !== 'Sending...' && e.textContent;", timeout)


def save_login(s, check, base_url):
    s.click(".config-btn")
    s.wait_for("return !!document.querySelector('.settings-dialog input[name=base_url]') &&"
               " !document.querySelector('.save-btn').disabled;", 10)
    s.type_into("input[name=base_url]", base_url)
    s.type_into("input[name=username]", "trader")
    s.type_into("input[name=password]", PASSWORD)
    s.click(".save-btn")
    check.equal("the broker login is saved", s.wait_for(
        "const t = document.querySelector('.settings-dialog .status'); return t && t.textContent;", 30), "Saved")
    s.click(".close-dialog")
    s.wait_for("return document.querySelector('.settings-dialog') === null;", 10)


def connect(s, check):
    connect_broker(s, check, "dxTrade: Connected")
    s.wait_for("return document.querySelectorAll('.account-select option').length === 2;", 30)


def refused_switch(run, s, check):
    s.execute("const sel = document.querySelector('.account-select'); sel.value = '4712';"
              "sel.dispatchEvent(new Event('change', {bubbles: true})); return 1;")
    call = settled(s, "switch_account", {"accountId": "4712"})
    check.equal("the platform refuses the switch to the locked account", call["outcome"], "error")
    line = s.wait_for("const t = " + "(() => {" + LINE + "})(); return t.startsWith('Error') && t;", 10)
    check.equal("the status line shows the refusal as the back end answers it", line, "Error: " + call["error"])
    check.true("the refusal reads Switch failed: ...", line.startswith("Error: Switch failed: "), line)
    check.equal("the select is back on the account in use", s.execute(
        "const sel = document.querySelector('.account-select');"
        "return [sel.value, sel.options[sel.selectedIndex].textContent.trim()];"), ["4711", "PA-4711 (paper)"])
    check.true("the refusal is shown in the error colour",
               "error" in s.execute("return document.querySelector('.order-bar .status').className;"))
    run.screenshot("e2e-refusals-switch.png")


def slow_send_then_refused(run, s, check):
    """A send on the slow route (accepted after 6 s), then at once one the platform refuses."""
    s.type_into(".order-bar .sym", "slow")
    s.click(".order-bar .buy")
    s.type_into(".order-bar .qty", "1")
    s.type_into(".order-bar .price", "40")
    s.click(".order-bar .send-btn")
    s.type_into(".order-bar .sym", "shut")
    s.type_into(".order-bar .price", "10")
    s.click(".order-bar .send-btn")
    refused = settled(s, "place_order", {"symbol": "SHUT"})
    check.equal("the platform refuses the order in the closed market", refused["outcome"], "error")
    check.equal("the status line shows the newer send's refusal",
                s.wait_value(LINE, "Error: " + refused["error"], 10), "Error: " + refused["error"])
    slow = settled(s, "place_order", {"symbol": "SLOW"})
    check.equal("the slow send is accepted", slow["outcome"], "ok")
    check.true("the slow send was answered after the newer one", slow["settled"] > refused["settled"],
               f"slow {slow['settled']}, refused {refused['settled']}")
    check.equal("the older send's Sent does not replace the refusal", s.execute(LINE), "Error: " + refused["error"])
    time.sleep(2.5)  # past the 2 s after which a Sent is cleared: nothing to wait for but the time
    check.equal("nor does its timer clear it", s.execute(LINE), "Error: " + refused["error"])
    run.screenshot("e2e-refusals-ticket.png")
    return refused["error"]


def row_buttons(run, s, check):
    x11_press_keys(run.display.name, ["o"])
    s.wait_for("return document.querySelector('.orders-panel') !== null;", 10)
    s.wait_row(".positions-panel tbody tr", ["SHUT", "50"])
    s.wait_row(".orders-panel tbody tr", ["SHUT"])
    mark_line(s)
    s.execute("const r = [...document.querySelectorAll('.positions-panel tbody tr')]"
              ".find(r => r.children[0].textContent.trim() === 'SHUT');"
              "r.querySelector('.close-btn').click(); return 1;")
    close = settled(s, "close_symbol_position", {"symbol": "SHUT"})
    check.equal("the platform refuses the close in the closed market", close["outcome"], "error")
    check.equal("the row's X shows the refusal on the status line", new_line(s), "Error: " + close["error"])
    mark_line(s)
    s.execute("const r = [...document.querySelectorAll('.orders-panel tbody tr')]"
              ".find(r => r.children[0].textContent.trim() === 'SHUT');"
              "r.querySelector('.cancel-btn').click(); return 1;")
    cancel = settled(s, "cancel_order")
    check.equal("the platform refuses the cancel in the closed market", cancel["outcome"], "error")
    check.equal("the row's Cancel shows the refusal on the status line", new_line(s), "Error: " + cancel["error"])
    run.screenshot("e2e-refusals-rows.png")
    x11_press_keys(run.display.name, ["o"])
    s.wait_for("return document.querySelector('.orders-panel') === null;", 10)


def enter_symbol(s, symbol):
    s.wait_for("const i = document.querySelector('.symbol-input'); return i && !i.disabled;", 30)
    s.type_into(".symbol-input", symbol + "\ue007")


def wait_feed(s, symbol):
    s.wait_for("const i = document.querySelector('.symbol-input');"
               "return i && !i.disabled && i.placeholder === arguments[0] &&"
               " document.querySelector('.dot.ok') !== null;", 60, symbol)


def hotkeys(run, s, check):
    enter_symbol(s, "shut")
    wait_feed(s, "SHUT")
    s.wait_for("return document.querySelector('.book tbody tr') !== null;", 30)  # depth: a priced limit order
    s.execute("document.activeElement && document.activeElement.blur(); return 1;")
    for chord, command, what in [(["Shift_L", "1"], "place_order", "Shift+1 (Limit Buy)"),
                                 (["Shift_L", "x"], "close_symbol_position", "Shift+X (Close Position)"),
                                 (["Shift_L", "c"], "close_symbol_position", "Shift+C (Close Half)")]:
        mark_line(s)
        before = s.execute("return window.__calls.length;")
        x11_press_keys(run.display.name, chord)
        call = s.wait_for("const c = window.__calls.slice(arguments[0]).filter(x => x.command === arguments[1]);"
                          "return c.length && c[0].outcome && c[0];", 30, before, command)
        check.equal(f"the platform refuses the hotkey {what}", call["outcome"], "error")
        check.equal(f"{what}'s refusal is shown on the status line", new_line(s), "Error: " + call["error"])
    run.screenshot("e2e-refusals-hotkeys.png")


def late_borrow(run, s, check):
    # GME is found through the platform's slow route only: its ETB answer comes 6 s later.
    enter_symbol(s, "gme")
    wait_feed(s, "GME")
    enter_symbol(s, "aapl")
    wait_feed(s, "AAPL")
    asked = settled(s, "search_symbol", {"query": "GME"})
    check.equal("the late borrow answer for GME says ETB", asked["outcome"], "ok")
    aapl = settled(s, "connect_symbol", {"symbol": "AAPL"})
    check.true("GME's borrow answer came after AAPL was entered", asked["settled"] > aapl["settled"],
               f"search {asked['settled']}, connect {aapl['settled']}")
    settled(s, "search_symbol", {"query": "AAPL"})
    check.equal("no badge is shown for AAPL", s.execute(
        "const b = document.querySelector('.borrow-badge'); return b ? b.textContent : null;"), None)
    run.screenshot("e2e-refusals-borrow.png")

    # Left current, GME gets its badge.
    before = s.execute("return window.__calls.length;")  # the search follows the connect at once
    enter_symbol(s, "gme")
    wait_feed(s, "GME")
    s.wait_for("const c = window.__calls.slice(arguments[0]).filter(x => x.command === 'search_symbol');"
               "return c.length && c[0].outcome;", 60, before)
    check.equal("the current symbol's borrow answer shows ETB", s.wait_for(
        "const b = document.querySelector('.borrow-badge'); return b && b.textContent;", 10), "ETB")


def typed_settings_kept(s, check):
    s.click(".config-btn")
    s.wait_for("return !document.querySelector('.save-btn').disabled;", 10)
    s.type_into("input[name=account_id]", "typed-7")
    s.clear("input[name=base_url]")  # emptied, nothing typed: an edit all the same
    s.click(".close-dialog")
    s.wait_for("return document.querySelector('.settings-dialog') === null;", 10)
    before = s.execute("return window.__calls.filter(x => x.command === 'get_config').length;")
    s.click(".config-btn")
    s.wait_for("return window.__calls.filter(x => x.command === 'get_config' && x.outcome).length > arguments[0];",
               10, before)
    s.wait_for("return window.__calls.filter(x => x.command === 'get_l2_settings' && x.outcome).length > 1;", 10)
    check.equal("a read on opening keeps the typed and the emptied field and fills the others", s.execute(
        "return [document.querySelector('input[name=account_id]').value,"
        " document.querySelector('input[name=base_url]').value,"
        " document.querySelector('input[name=username]').value];"), ["typed-7", "", "trader"])
    s.click(".close-dialog")


def main():
    run = Run("e2e-refusals", __doc__, options=[("--platform", {"required": True}), ("--relay", {"required": True}),
                                                 ("--data", {"required": True})])
    if not isolated_keyring_available():
        print("SKIP: no user namespace, so the broker login could not be kept away from the real keyring")
        return 77
    with run:
        check = run.check
        platform, said = run.start_peer([run.options.platform, "--data", run.options.data, "--password", PASSWORD,
                                         "--duration", "10m"])
        relay, relay_said = run.start_peer([run.options.relay, "--rate", "20", "--duration", "10m"])
        try:
            home = run.temp_dir()
            write_config(home, l2={"remote": relay_said["ws-url"]})
            s = run.open_page(launcher(home, run.program, True), env=app_env(home))
            check.true("the page's calls can be recorded", s.execute(RECORDER))
            save_login(s, check, said["base-url"])
            connect(s, check)
            refused_switch(run, s, check)
            slow_send_then_refused(run, s, check)
            row_buttons(run, s, check)
            hotkeys(run, s, check)
            late_borrow(run, s, check)
            typed_settings_kept(s, check)
            run.close_window()
        finally:
            check.equal("the test relay stops cleanly", run.stop_peer(relay), "stopped: SIGINT")
            check.equal("the test DXtrade platform stops cleanly", run.stop_peer(platform), "stopped: SIGINT")
    return run.status()


if __name__ == "__main__":
    sys.exit(main())
