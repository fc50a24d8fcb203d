#!/usr/bin/env python3
"""End-to-end test of the page in the application's real window: tessiv2 under Xvfb, driven by
WebKitWebDriver, with hotkeys typed as real X key events (XTest). It checks the frame (panes, split
handles, status bar), the hotkey help, the hotkeys, the toolbar against what the back end really
answers, text-only rendering of broker and feed texts, the last symbol kept in local storage across
a restart, and measures how long a large trading-state update takes to apply and render.

The trading and market-data services are not part of this build: their commands answer that they
are not available, which is the error path the toolbar is checked on. Their events are played into
the page through the shell's own event entry point, exactly as the shell hands events to the page.
Every call the page makes is recorded on its way to the back end (the JSON text the back end reads)."""

import json
import math
import os
import sys
import time

from webdriver import Run, app_env, isolated_keyring_available, launcher, x11_press_keys, x11_windows

BUILD_TEXT = TITLE = None  # from --build-text
NEGATIVE = "rgb(255, 68, 85)"
# A trading state of `instruments` instruments and `orders` orders; `n` varies the numbers.
BIG_STATE = """
function bigState(n, instruments, orders) {
  const inst = Array.from({length: instruments}, (_, i) => ({
    id: 'I' + i, symbol: 'S' + i, description: 'Instrument ' + i + ' Corp', type: 'STOCK',
    pricePrecision: 2, quantityPrecision: 0, priceIncrement: 0.01, quantityIncrement: 1,
    additionalFields: {EASY_TO_BORROW: i % 3 ? 'true' : 'false', MARGIN: '0.25'}}));
  const ord = Array.from({length: orders}, (_, i) => ({
    account: 'A1', orderId: 'O' + i, orderCode: 'C' + i, orderChainId: 'CH' + i, version: n,
    instrument: 'S' + (i % instruments), side: i % 2 ? 'SELL' : 'BUY', type: 'LIMIT',
    status: i % 5 ? 'WORKING' : 'COMPLETED', finalStatus: i % 5 === 0, quantity: 100 + i,
    filledQuantity: i % 7, limitPrice: 10 + i / 100 + n / 1000, tif: 'DAY',
    transactionTime: '2026-12-14T15:00:00.000Z', issueTime: '2026-12-14T14:59:00.000Z'}));
  return {
    current_account: 'A1',
    accounts: [{id: 'A1', accountCode: 'D1', paperMoney: true, cashType: 'MARGIN', tradeAssetTypes: ['STOCK'], currency: 'USD'},
               {id: 'A2', accountCode: 'U7', paperMoney: false, cashType: 'MARGIN', tradeAssetTypes: ['STOCK'], currency: 'USD'}],
    metrics: {equity: 100000 + n, availableFunds: 50000, stockBuyingPower: 200000, openPl: n, dayClosedPl: -n},
    positions: Array.from({length: 50}, (_, i) => ({symbol: 'S' + i, quantity: i + 1, cost: 10 * i, costBasis: 10})),
    orders: ord, instruments: inst,
    prices: Object.fromEntries(Array.from({length: 200}, (_, i) => ['S' + i, {bid: 1 + n, ask: 1.01 + n, last: 1, timestamp: 0}])),
    connected: true, status: 'Connected', short_locate_requests: []};
}
"""


def main():
    run = Run("e2e-page", __doc__, options=[
        ("--build-text", {"required": True, "help": "the version text the application shows"})])
    global BUILD_TEXT, TITLE
    BUILD_TEXT = run.options.build_text
    TITLE = "tessiv2 v" + BUILD_TEXT
    with run:
        check = run.check
        isolated = isolated_keyring_available()
        if not isolated:
            print("SKIP saving the broker type: no user namespace, so the credential store is not isolated")
        home = run.temp_dir()
        env = app_env(home)
        program = launcher(home, run.program, isolated)

        s = run.start(program, env)
        first_run(run, s, check, isolated)
        storage = os.path.join(home, "data", "com.orvane.tessiv2", "localstorage")
        check.true("local storage is kept in the per-user data folder of the application",
                   os.path.isdir(storage) and any(n.startswith("tessiv2_localhost")
                                                  for n in os.listdir(storage)), storage)

        run.session.close()
        run.display.close()
        s = run.start(program, env)
        second_run(run, s, check, isolated)
    return run.status()


# -- helpers ---------------------------------------------------------------------------------------

def keys(run, *chords):
    x11_press_keys(run.display.name, *chords)


def text(s, selector):
    return s.execute("const e = document.querySelector(arguments[0]); return e && e.textContent.trim();",
                     selector)


def exists(s, selector):
    return s.execute("return document.querySelector(arguments[0]) !== null;", selector)


def size(s, selector):
    return s.execute("const e = document.querySelector(arguments[0]);"
                     "if (!e) return null; const r = e.getBoundingClientRect();"
                     "return [Math.round(r.width), Math.round(r.height)];", selector)


def sent(s):
    """The calls the page made since the last look."""
    return s.execute("return window.__sent.splice(0);")


def wait_sent(s, count, timeout=10):
    got = []
    deadline = time.monotonic() + timeout
    while len(got) < count and time.monotonic() < deadline:
        got += sent(s)
        if len(got) < count:
            time.sleep(0.1)
    return got


def pointer(s, *steps):
    """Mouse steps: ("move", x, y), ("down",), ("up",) in viewport coordinates."""
    acts = []
    for st in steps:
        if st[0] == "move":
            acts.append({"type": "pointerMove", "duration": 0, "x": int(st[1]), "y": int(st[2]),
                         "origin": "viewport"})
        elif st[0] == "down":
            acts.append({"type": "pointerDown", "button": 0})
        else:
            acts.append({"type": "pointerUp", "button": 0})
    s.call("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse",
                                             "parameters": {"pointerType": "mouse"},
                                             "actions": acts}]})


def handle_centre(s, index):
    return s.execute("const r = document.querySelectorAll('.handle')[arguments[0]]"
                     ".getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];",
                     index)


def shot(run, s, name):
    """A screenshot once the page has painted what the DOM holds (two animation frames later)."""
    s.execute_async("Promise.all(document.getAnimations()"
                    ".filter(a => a.effect.getTiming().iterations !== Infinity).map(a => a.finished))"
                    ".then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(1))));")
    run.screenshot(name)


def dismiss_splash(run, s, check, key="z"):
    s.wait_for("return document.querySelector('.overlay') !== null;")
    keys(run, [key])
    s.wait_for("return document.querySelector('.overlay') === null;", 10)


# -- the first start: frame, hotkeys, toolbar, events, measurement ---------------------------------

def first_run(run, s, check, isolated):
    run.expect_version("v" + BUILD_TEXT)
    run.expect_main_window(TITLE)
    s.record_calls()

    # The hotkey help at start-up, with the back end's default bindings.
    rows = s.wait_for("""
        const cols = [...document.querySelectorAll('.splash .col')].map(c =>
          [...c.querySelectorAll('.row')].map(r => [...r.children].map(x => x.textContent).join(' ')));
        return cols.length === 2 && cols[1].length === 6 && cols;""")
    check.equal("the help lists the app hotkeys", rows[0], [
        "Esc Settings", "Ctrl+w Close window", "c Connect broker", "d Disconnect broker",
        "o Toggle positions/orders", "r Refresh", "b Toggle Depth (L1/L2)", "? Show hotkeys",
        "l Toggle Short Locates"])
    check.equal("the help lists the trading hotkeys", rows[1], [
        "! Limit Buy (1)", "@ Limit Buy (2)", "Alt+1 Limit Sell (1, +0.05)",
        "Alt+2 Limit Sell (2, +0.05)", "Shift+C Close Half", "Shift+X Close Position"])
    shot(run, s, "e2e-page-splash.png")

    # A key under the help only dismisses it: its binding does not fire.
    dismiss_splash(run, s, check, key="o")
    check.equal("the key that dismissed the help did not toggle the orders column",
                exists(s, ".left-panel"), False)

    # The frame.
    for sel in [".toolbar", ".panels", ".right-panel", ".l2-pane", ".ts-pane", ".status-bar"]:
        check.true(f"{sel} is laid out", exists(s, sel))
    width = s.execute("return window.innerWidth;")
    check.equal("the right column takes the whole row", size(s, ".right-panel")[0], width)
    check.equal("the time-and-sales pane is 400 px high", size(s, ".ts-pane")[1], 400)
    check.equal("status bar", s.execute(
        "return [...document.querySelectorAll('.status-bar > span')].map(e => e.textContent.trim());"),
        ["Broker: OFF", "L2: OFF", "", "Esc: Config", "v" + BUILD_TEXT])
    check.equal("connect button names the configured broker",
                s.wait_for("const t = document.querySelector('.connect-btn').textContent.trim();"
                           "return t !== 'Connect Broker' && t;"), "Connect dxTrade")
    check.equal("no call other than the start-up reads", [c for c, _ in sent(s)
                if c not in ("get_config", "get_l2_settings", "get_version", "get_hotkeys",
                          "get_ui_settings")], [])

    # Real keys reach their actions: o shows the positions and orders column.
    keys(run, ["o"])
    s.wait_for("return document.querySelector('.left-panel') !== null;", 10)
    check.equal("right column 380 px wide beside the orders column", size(s, ".right-panel")[0], 380)
    check.equal("positions pane 160 px high", size(s, ".positions-pane")[1], 160)

    split_handles(s, check)
    shot(run, s, "e2e-page-orders.png")

    keys(run, ["o"])
    s.wait_for("return document.querySelector('.left-panel') === null;", 10)
    check.equal("hidden orders column: the right column takes the row", size(s, ".right-panel")[0], width)
    keys(run, ["o"])
    s.wait_for("return document.querySelector('.left-panel') !== null;", 10)
    check.equal("shown again: the last sizes come back",
                (size(s, ".right-panel")[0], size(s, ".positions-pane")[1]), (330, 260))

    keys(run, ["l"])
    check.true("l opens the short-locate window",
               s.wait_for("return document.querySelector('.locate-panel') !== null;", 10))
    keys(run, ["l"])
    check.true("l closes it", s.wait_for("return document.querySelector('.locate-panel') === null;", 10))

    keys(run, ["Escape"])
    check.true("Escape opens the settings dialog",
               s.wait_for("return document.querySelector('.settings-dialog') !== null;", 10))
    keys(run, ["o"])
    time.sleep(0.3)  # a key that must do nothing has no signal to wait for
    check.equal("keys other than Escape do nothing while the dialog is open",
                exists(s, ".left-panel"), True)
    keys(run, ["Escape"])
    check.true("Escape closes it",
               s.wait_for("return document.querySelector('.settings-dialog') === null;", 10))

    keys(run, ["Shift_L", "slash"])
    check.true("? shows the hotkey help again",
               s.wait_for("return document.querySelector('.overlay') !== null;", 10))
    keys(run, ["z"])
    s.wait_for("return document.querySelector('.overlay') === null;", 10)
    sent(s)

    toolbar_error_path(run, s, check)
    events_and_hotkeys(run, s, check)
    measure_state_updates(run, s, check)

    if isolated:
        check.equal("save_config (broker type ibkr)", s.invoke("save_config", {"config": {
            "broker_type": "ibkr", "base_url": "https://broker.invalid/api", "username": "",
            "password": "", "gateway_address": "127.0.0.1:4002", "client_id": 17,
            "account_id": "U1234567", "allow_live": False, "theme": "dark"}}), ["ok", None])

    # Ctrl+w closes the window, also from inside the symbol field.
    s.click(".symbol-input")
    try:
        keys(run, ["Control_L", "w"])
    except Exception as e:
        check.failed.append(f"typing Ctrl+w: {e}")
    windows_gone(run, check, "Ctrl+w in the symbol field closes the window")


def split_handles(s, check):
    widths = lambda: (size(s, ".right-panel")[0], size(s, ".positions-pane")[1], size(s, ".ts-pane")[1])
    # handles in document order: positions | orders, left | right column, depth | time and sales
    x, y = handle_centre(s, 1)
    pointer(s, ("move", x, y), ("down",), ("move", x + 300, y))
    check.equal("dragging right narrows the right column to its 280 px limit", widths()[0], 280)
    check.true("the handle is active during the drag",
               s.execute("return document.querySelectorAll('.handle')[1].classList.contains('active')"
                         " && document.body.style.cursor === 'col-resize';"))
    pointer(s, ("move", x + 50, y))
    check.equal("coming back inside the range it follows the pointer again", widths()[0], 330)
    pointer(s, ("up",))
    check.equal("released: cursor restored, handle inactive", s.execute(
        "return [document.body.style.cursor, document.querySelectorAll('.handle')[1].className.includes('active')];"),
        ["", False])

    x, y = handle_centre(s, 0)
    pointer(s, ("move", x, y), ("down",), ("move", x, y + 400))
    check.equal("dragging down enlarges the positions pane to its 500 px limit", widths()[1], 500)
    pointer(s, ("move", x, y + 100), ("up",))
    check.equal("and back to 260 px", widths()[1], 260)

    x, y = handle_centre(s, 2)
    pointer(s, ("move", x, y), ("down",), ("move", x, y + 350))
    check.equal("dragging down shrinks time and sales to its 100 px limit", widths()[2], 100)
    pointer(s, ("move", x, y + 200), ("up",))
    check.equal("and back to 200 px", widths()[2], 200)
    x, y = handle_centre(s, 2)
    pointer(s, ("move", x, y), ("down",), ("move", x, y - 200), ("up",))
    check.equal("dragging up enlarges it again", widths()[2], 400)


def toolbar_error_path(run, s, check):
    # Every text the toolbar shows on the way, recorded as it changes.
    s.execute("""
        window.__seen = [];
        window.__dots = [];  // the feed's state dot, [state, title] at each change
        const tb = document.querySelector('.toolbar');
        const rec = () => {
          const b = tb.querySelector('.connect-btn'), st = tb.querySelector('.status');
          window.__seen.push([b.textContent.trim(), b.disabled, st.textContent.trim()]);
          const d = tb.querySelector('.dot');
          const dot = d && [['ok', 'connecting', 'error'].find(c => d.classList.contains(c)) || '', d.title];
          if (JSON.stringify(dot) !== JSON.stringify(window.__dots[window.__dots.length - 1] ?? null))
            window.__dots.push(dot);
        };
        new MutationObserver(rec).observe(tb, {subtree: true, childList: true, characterData: true, attributes: true});
        return 1;""")
    s.click(".connect-btn")
    # The built-in settings name no broker address, so the real back end refuses the connect.
    want = "Error: Connection failed: config error: DXtrade base URL must start with https://"
    got = s.wait_for("const t = document.querySelector('.toolbar .status').textContent.trim();"
                     "return t.startsWith('Error') && t;", 10)
    check.true("a refused connect shows the back end's text after Error: ", got.startswith(want), got)
    check.true("and only once", not got.startswith("Error: Error"), got)
    seen = s.execute("return window.__seen;")
    check.true("while pending the button reads ... and is disabled, the status Connecting...",
               ["...", True, "Connecting..."] in seen, str(seen))
    check.equal("the status is in the error colour", s.execute(
        "const e = document.querySelector('.toolbar .status');"
        "return [e.classList.contains('error'), getComputedStyle(e).color];"), [True, NEGATIVE])
    check.equal("the button offers the connect again", text(s, ".connect-btn"), "Connect dxTrade")
    check.equal("the button sent connect_broker without arguments", sent(s), [["connect_broker", {}]])

    # The connect hotkey, typed while the button has the focus.
    s.execute("window.__seen = []; return 1;")
    keys(run, ["c"])
    got = wait_sent(s, 1)
    check.equal("c invokes connect_broker", got, [["connect_broker", {}]])
    s.wait_for("return window.__seen.some(r => r[2] === 'Connecting...') && "
               "document.querySelector('.toolbar .status').textContent.trim().startsWith('Error');", 10)
    check.true("the hotkey's refusal is shown the same way", text(s, ".toolbar .status").startswith(want),
               text(s, ".toolbar .status"))

    # The symbol field: real keys typed into it fire no hotkey (l would open the locate window).
    s.click(".symbol-input")
    keys(run, ["space"], ["a"], ["a"], ["p"], ["l"], ["space"], ["Return"])
    got = wait_sent(s, 1)
    check.equal("Enter sends connect_symbol with the trimmed upper-cased symbol", got,
                [["connect_symbol", {"symbol": "AAPL"}]])
    # The feed connects to the built-in relay address, which it cannot reach (and keeps retrying):
    # the dot says connected, then not connected, and the status bar says why.
    dots = s.wait_for("const d = window.__dots; return d.length && d[d.length - 1][1] === 'Disconnected' && d;", 10)
    check.equal("the feed's state dot turns to connected, then to not connected",
                [d for d in dots if d and d[0] == "ok"][:1] + dots[-1:],
                [["ok", "QUIC: L2 Connected"], ["", "Disconnected"]])
    why = s.wait_for("const w = document.querySelector('.status-bar .warning'); return w && w.textContent;", 10)
    check.true("and the status bar says why",
               why.startswith("L2 QUIC connection error for AAPL: DNS resolution failed for 'relay.invalid': "), why)
    check.equal("the field is emptied once the symbol connected, and enabled again", s.execute(
        "const i = document.querySelector('.symbol-input'); return [i.value, i.disabled];"),
        ["", False])
    check.equal("keys typed into the field fired no hotkey", exists(s, ".locate-panel"), False)
    keys(run, ["Escape"])
    check.true("Escape works in the field too",
               s.wait_for("return document.querySelector('.settings-dialog') !== null;", 10))
    keys(run, ["Escape"])
    s.wait_for("return document.querySelector('.settings-dialog') === null;", 10)
    keys(run, ["a"], ["Return"])  # the field still has the focus
    # (the dialog opened above read its settings meanwhile)
    got, deadline = [], time.monotonic() + 10
    while not any(c[0] == "connect_symbol" for c in got) and time.monotonic() < deadline:
        got += sent(s)
        time.sleep(0.1)
    check.equal("typing again sends the new symbol", [c for c in got if c[0] == "connect_symbol"],
                [["connect_symbol", {"symbol": "A"}]])
    s.execute("document.activeElement.blur(); return 1;")
    shot(run, s, "e2e-page-refused.png")


def events_and_hotkeys(run, s, check):
    evil = '<img src=x onerror="window.__xss=1">Evil & Co'
    state = {"current_account": "A2", "connected": True, "status": "Connected",
             "accounts": [{"id": "A1", "accountCode": "D1", "paperMoney": True},
                          {"id": "A2", "accountCode": None, "paperMoney": False}],
             "instruments": [{"symbol": "AAPL", "additionalFields": {"EASY_TO_BORROW": "true"}}],
             "metrics": None, "positions": [], "orders": [], "prices": {}, "short_locate_requests": []}
    s.dispatch("connection-status", {"connected": True, "account": "A2", "status": "IBKR: <b>Connected</b>"})
    s.dispatch("l2-connection-status", {"connected": True, "symbol": "AAPL", "protocol": "ws", "level": "l2"})
    s.dispatch("state-update", {"state": state})
    s.dispatch("depth-update", {"bids": [], "asks": [], "spread": 0.1, "best_bid": 10, "best_ask": 10.1,
                                 "update_count": 42, "symbol": "AAPL"})
    s.dispatch("company-info", {"long_name": evil, "industry": None, "category": None})
    s.dispatch("depth-status", "<script>window.__xss=2</script>depth limited")
    check.equal("the toolbar follows the events", s.execute("""
        const q = (s) => document.querySelector(s);
        return [q('.connect-btn').textContent.trim(), q('.connect-btn').classList.contains('connected'),
                [...q('.account-select').options].map(o => o.textContent), q('.account-select').selectedIndex,
                q('.toolbar .status').textContent.trim(), q('.toolbar .status').className.includes('ok'),
                q('.dot').className.includes('ok'), q('.dot').title, q('.l2-proto').textContent,
                q('.l2-level').textContent, q('.l2-level').classList.contains('depth'),
                q('.borrow-badge').textContent, q('.borrow-badge').classList.contains('etb'),
                q('.symbol-input').placeholder];"""),
        ["Disconnect", True, ["D1 (paper)", "A2"], 1, "IBKR: <b>Connected</b>", True, True,
         "WS: L2 Connected", "WS", "L2", True, "ETB", True, "AAPL"])
    check.equal("broker and feed texts are shown as text, never as markup", s.execute("""
        return [document.querySelector('.company-name').textContent, document.querySelector('.warning').textContent,
                document.querySelectorAll('img, b, script:not([src])').length, window.__xss === undefined];"""),
        [evil, "<script>window.__xss=2</script>depth limited", 0, True])
    check.equal("the status bar follows the events", s.execute(
        "return [...document.querySelectorAll('.status-bar > span')].map(e => e.textContent.trim());"),
        ["Broker: ON", "L2", "42 updates", "<script>window.__xss=2</script>depth limited", "",
         "Esc: Config", "v" + BUILD_TEXT])
    check.equal("the connected symbol is kept in local storage",
                s.execute("return localStorage.getItem('tessiv2-last-symbol');"), "AAPL")
    shot(run, s, "e2e-page-connected.png")

    # Trading hotkeys typed as real keys.
    sent(s)
    keys(run, ["Shift_L", "1"], ["Alt_L", "1"], ["Shift_L", "c"], ["Shift_L", "x"], ["b"], ["r"])
    got = wait_sent(s, 6)
    order = lambda side, qty, price: ["place_order", {"symbol": "AAPL", "side": side, "orderType": "LIMIT",
                                                      "quantity": qty, "price": price, "tif": "DAY"}]
    check.equal("hotkeys send their commands", [c for c, _ in got],
                ["place_order", "place_order", "close_symbol_position", "close_symbol_position",
                 "connect_l1", "refresh"])
    if len(got) == 6:
        check.equal("Shift+1 buys 1 at the best bid", got[0], order("BUY", 1, 10))
        check.true("Alt+1 sells 1 at the best ask + 0.05",
                   got[1][1].get("side") == "SELL" and math.isclose(got[1][1].get("price", 0), 10.15)
                   and got[1][1].get("quantity") == 1, str(got[1]))
        check.equal("Shift+C closes half, Shift+X the whole position", [got[2][1], got[3][1]],
                    [{"symbol": "AAPL", "fraction": 0.5, "price": None},
                     {"symbol": "AAPL", "fraction": 1, "price": None}])
        check.equal("b switches an L2 feed to L1", got[4], ["connect_l1", {"symbol": "AAPL"}])
    # The level-1 feed the b key asked for: no live book any more.
    s.dispatch("l2-connection-status", {"connected": True, "symbol": "AAPL", "protocol": "ws", "level": "l1"})
    keys(run, ["Shift_L", "2"], ["r"])
    check.equal("a limit hotkey without a live book sends nothing", [c for c, _ in wait_sent(s, 1)], ["refresh"])
    check.equal("and says so on the trading status line", text(s, ".order-bar .status"),
                "Error: Limit buy not sent: no live L2 book for AAPL")
    check.equal("refusals of hotkey commands are not shown in the window",
                text(s, ".toolbar .status"), "IBKR: <b>Connected</b>")

    s.dispatch("connection-status", {"connected": False, "account": None, "status": "Disconnected"})
    s.dispatch("l2-connection-status", {"connected": False, "symbol": "AAPL", "protocol": None, "level": None})
    check.equal("a disconnect leaves the toolbar and status bar off", s.execute("""
        return [document.querySelector('.connect-btn').textContent.trim(),
                document.querySelector('.account-select') === null,
                [...document.querySelectorAll('.status-bar .indicator')].map(e => e.textContent.trim())];"""),
        ["Connect dxTrade", True, ["Broker: OFF", "L2: OFF"]])


def measure_state_updates(run, s, check):
    """A state update of 5,000 instruments and 1,000 orders, 20 times: from its arrival in the page
    store to its DOM changes in place, and to just after the next frame (performance marks)."""
    s.dispatch("connection-status", {"connected": True, "account": "A1", "status": "Connected"})
    s.call("POST", "/timeouts", {"script": 180000})
    result = s.execute_async(BIG_STATE + """
        window.__tessivPerf = true;
        performance.clearMeasures();
        const texts = Array.from({length: 20}, (_, n) => JSON.stringify({state: bigState(n, 5000, 1000)}));
        const totals = [];
        const count = (name) => performance.getEntriesByName(name).length;
        const settle = (name, n) => new Promise((resolve) => {
          const poll = () => (count(name) >= n ? resolve() : setTimeout(poll, 1));
          poll();
        });
        (async () => {
          for (let i = 0; i < texts.length; i++) {
            const t0 = performance.now();
            window.__SHELL_DISPATCH__('state-update', texts[i]);
            await settle('state-update', i + 1);
            const m = performance.getEntriesByName('state-update')[i];
            totals.push(m.startTime + m.duration - t0);
            await settle('state-update-frame', i + 1);
          }
          window.__tessivPerf = false;
          done({bytes: texts[0].length,
                render: performance.getEntriesByName('state-update').map(e => e.duration),
                frame: performance.getEntriesByName('state-update-frame').map(e => e.duration),
                with_parse: totals,
                options: document.querySelector('.account-select').options.length});
        })().catch(e => done({error: String(e)}));""")
    check.equal("20 state updates measured", (len(result.get("render", [])), result.get("error")), (20, None))
    check.equal("each update was rendered (the account choice lists both accounts)", result.get("options"), 2)

    def p95(xs):
        xs = sorted(xs)
        return xs[max(0, math.ceil(0.95 * len(xs)) - 1)] if xs else None

    figures = {k: {"p95_ms": round(p95(result.get(k, [])) or 0, 2),
                   "max_ms": round(max(result.get(k, [0])), 2),
                   "median_ms": round(sorted(result.get(k, [0]))[len(result.get(k, [0])) // 2], 2)}
               for k in ("render", "frame", "with_parse")}
    figures["payload_bytes"] = result.get("bytes")
    figures["date"] = time.strftime("%Y-%m-%d %H:%M:%S %Z")
    print("state-update of 5,000 instruments and 1,000 orders:", json.dumps(figures))
    with open(os.path.join(run.artifacts, "e2e-page-state-update.json"), "w") as f:
        json.dump(figures, f, indent=2)
    s.dispatch("connection-status", {"connected": False, "account": None, "status": "Disconnected"})


# -- the second start: what was kept ------------------------------------------------------------------

def second_run(run, s, check, isolated):
    run.expect_version("v" + BUILD_TEXT)
    check.equal("the last symbol survives a restart of the application",
                s.execute("return localStorage.getItem('tessiv2-last-symbol');"), "AAPL")
    if isolated:
        check.equal("the connect button names the saved broker type",
                    s.wait_for("const t = document.querySelector('.connect-btn').textContent.trim();"
                               "return t !== 'Connect Broker' && t;"), "Connect IBKR")
    s.record_calls()
    dismiss_splash(run, s, check)
    keys(run, ["c"])
    check.equal("the connect hotkey after a restart", wait_sent(s, 1), [["connect_broker", {}]])
    s.wait_for("return document.querySelector('.toolbar .status').textContent.startsWith('Error');", 10)
    shot(run, s, "e2e-page-restarted.png")
    keys(run, ["Control_L", "w"])
    windows_gone(run, check, "Ctrl+w closes the window")


def windows_gone(run, check, what):
    deadline = time.monotonic() + 15
    while x11_windows(run.display.name) and time.monotonic() < deadline:
        time.sleep(0.2)
    check.equal(what, x11_windows(run.display.name), [])


if __name__ == "__main__":
    sys.exit(main())
