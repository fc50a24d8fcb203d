#!/usr/bin/env python3
"""End-to-end test of the trading flows in the real window against a test TWS: tessiv2 under Xvfb,
driven by WebKitWebDriver, its broker set to Interactive Brokers at the address of the test TWS
program, which serves a simulated account on 127.0.0.1 (orders answered as TWS does: a limit order
stays open until it is cancelled, a market order fills at once and changes the position).

As a trader would: connect from the toolbar, see the accounts, the account's figures and its
positions, send a limit order from the ticket (the exact place_order arguments are checked as they
leave the page) and see it working in the orders panel, cancel it from its row, fill a market order
and see the position change, and close a position from its row. The short-locate window offers no
destination (TWS has no short locates). Screenshots land in the artifacts folder.

No broker login is entered, so no secret is written; the program still runs in a user namespace of
its own when one can be made, so it never even reads the tester's own keyring."""

import sys

from webdriver import Run, app_env, connect_broker, isolated_keyring_available, launcher, write_config

ORDER_ROWS = ".orders-panel tbody tr"
POSITION_ROWS = ".positions-panel tbody tr"

# The row of a table by its first cells, as a script expression: r is the row's cell texts.
FIND_ROW = ("[...document.querySelectorAll(arguments[0])]"
            ".map(r => [...r.children].map(c => c.textContent.trim()))"
            ".find(r => arguments[1].every((c, i) => r[i] === c))")


def connect(s, check):
    check.equal("the connect button names the broker", s.wait_for(
        "const b = document.querySelector('.connect-btn'); return b && b.textContent.trim() !== 'Connect Broker'"
        " && b.textContent.trim();", 10), "Connect IBKR")
    connect_broker(s, check, "IBKR: Connected")


def account(run, s, check):
    accounts = s.wait_for("const o = [...document.querySelectorAll('.account-select option')];"
                          "return o.length && o.map(e => e.value);", 30)
    check.equal("the account select lists the managed accounts", accounts, ["DU301", "DU302"])
    check.equal("the first account is the current one",
                s.execute("return document.querySelector('.account-select').value;"), "DU301")
    metrics = s.wait_for("const m = [...document.querySelectorAll('.metrics-bar .metric')]"
                         ".map(e => e.textContent.trim()); return m.length && m;", 30)
    check.equal("the metrics bar shows the account summary's figures", metrics[:2],
                ["Equity99500.00", "BP325002.00"])
    s.press("o")
    s.wait_for("return document.querySelector('.orders-panel') !== null;", 10)
    check.equal("AAPL is listed long 100 at its average cost",
                s.wait_row(POSITION_ROWS, ["AAPL"]), ["AAPL", "100", "18550.00", "185.50", "X"])
    check.equal("MSFT is listed short 20", s.wait_row(POSITION_ROWS, ["MSFT"])[:2], ["MSFT", "-20"])
    run.screenshot("e2e-tws-account.png")


def limit_order(run, s, check):
    s.type_into(".order-bar .sym", " aapl ")
    s.click(".order-bar .buy")
    s.type_into(".order-bar .qty", "10")
    s.type_into(".order-bar .price", "150")
    s.execute("window.__sent.splice(0); return 1;")
    s.click(".order-bar .send-btn")
    check.equal("the ticket sends place_order with the exact arguments",
                s.wait_for("const c = window.__sent.filter(x => x[0] === 'place_order'); return c.length && c;", 10),
                [["place_order", {"symbol": "AAPL", "side": "BUY", "orderType": "LIMIT", "quantity": 10, "price": 150,
                                  "tif": "DAY"}]])
    check.equal("the ticket says the order was sent",
                s.wait_for("const t = document.querySelector('.order-bar .status');"
                           "return t && t.textContent !== 'Sending...' && t.textContent;", 30), "Sent")
    row = s.wait_row(ORDER_ROWS, ["AAPL", "BUY", "LIMIT", "10", "150.00"])
    check.equal("the order is working, nothing filled, with its Cancel button", (row[5], row[6], row[8]),
                ("0", "WORKING", "Cancel"))
    run.screenshot("e2e-tws-order.png")

    s.execute("const r = [...document.querySelectorAll(arguments[0])].find(r => "
              "r.children[0].textContent.trim() === 'AAPL' && r.children[6].textContent.trim() === 'WORKING');"
              "r.querySelector('.cancel-btn').click(); return 1;", ORDER_ROWS)
    got = s.wait_for(f"const r = {FIND_ROW}; return r && r[6] !== 'WORKING' && r;", 30, ORDER_ROWS,
                     ["AAPL", "BUY", "LIMIT", "10", "150.00"])
    # TWS orders carry no final flag (only their status), so the row keeps its Cancel button.
    check.equal("TWS cancels it: the row says so", got[6], "CANCELLED")
    check.equal("no AAPL order is left working", [r[6] for r in s.rows(ORDER_ROWS) if r[0] == "AAPL"], ["CANCELLED"])


def market_order(run, s, check):
    s.type_into(".order-bar .sym", "MSFT")
    s.execute("const sel = document.querySelector('.order-bar select');"
              "sel.value = 'MARKET'; sel.dispatchEvent(new Event('change')); return 1;")
    s.type_into(".order-bar .qty", "5")
    s.execute("window.__sent.splice(0); return 1;")
    s.click(".order-bar .send-btn")
    check.equal("a market order goes without a price, whatever the hidden price field holds",
                s.wait_for("const c = window.__sent.filter(x => x[0] === 'place_order'); return c.length && c;", 10),
                [["place_order", {"symbol": "MSFT", "side": "BUY", "orderType": "MARKET", "quantity": 5, "price": None,
                                  "tif": "DAY"}]])
    row = s.wait_for(f"const r = {FIND_ROW}; return r && r[6] === 'FILLED' && r;", 30, ORDER_ROWS,
                     ["MSFT", "BUY", "MARKET", "5"])
    check.equal("the market order is filled in full", row[5], "5")
    check.equal("the fill covers 5 of the short position", s.wait_row(POSITION_ROWS, ["MSFT", "-15"])[:2],
                ["MSFT", "-15"])
    run.screenshot("e2e-tws-fill.png")


def close_position(run, s, check):
    s.execute("window.__sent.splice(0); return 1;")
    s.execute("const r = [...document.querySelectorAll(arguments[0])]"
              ".find(r => r.children[0].textContent.trim() === 'AAPL');"
              "r.querySelector('.close-btn').click(); return 1;", POSITION_ROWS)
    check.equal("X asks the back end to close the whole position",
                s.wait_for("const c = window.__sent.filter(x => x[0] === 'close_symbol_position');"
                           "return c.length && c;", 10),
                [["close_symbol_position", {"symbol": "AAPL", "fraction": 1, "price": None}]])
    row = s.wait_for(f"const r = {FIND_ROW}; return r && r[6] === 'FILLED' && r;", 30, ORDER_ROWS,
                     ["AAPL", "SELL", "MARKET", "100"])
    check.equal("the closing order sells the 100 at market and fills", row[:7],
                ["AAPL", "SELL", "MARKET", "100", "--", "100", "FILLED"])
    got = s.wait_for("const r = [...document.querySelectorAll(arguments[0])]"
                     ".map(r => [...r.children].map(c => c.textContent.trim()));"
                     "const a = r.find(x => x[0] === 'AAPL'); return (!a || a[1] === '0') && [a || null, r];",
                     30, POSITION_ROWS)
    check.true("the AAPL position is closed (gone, or listed at 0)", got[0] is None or got[0][1] == "0", str(got))
    check.equal("MSFT is left as it was", [r[:2] for r in got[1] if r[0] == "MSFT"], [["MSFT", "-15"]])
    run.screenshot("e2e-tws-closed.png")


def no_locates(run, s, check):
    s.press("o")  # the panels out of the way
    s.press("l")
    got = s.wait_for("const p = document.querySelector('.locate-panel');"
                     "return p && [p.querySelector('.input-dest').textContent.trim(),"
                     " p.querySelector('.btn-request').disabled];", 10)
    check.equal("the locate window offers no destination with TWS", got, ["No destinations", True])
    s.press("l")
    s.wait_for("return document.querySelector('.locate-panel') === null;", 10)


def main():
    run = Run("e2e-tws-flows", __doc__, options=[("--tws", {"required": True}), ("--data", {"required": True})])
    with run:
        check = run.check
        tws, said = run.start_peer([run.options.tws, "--data", run.options.data, "--duration", "10m"])
        try:
            check.equal("the test TWS names its first account", said.get("account"), "DU301")
            home = run.temp_dir()
            write_config(home, broker={"broker_type": "ibkr", "gateway_address": said["address"], "client_id": 7})
            program = launcher(home, run.program, True) if isolated_keyring_available() else None
            s = run.open_page(program, env=app_env(home))
            s.record_calls()
            connect(s, check)
            account(run, s, check)
            limit_order(run, s, check)
            market_order(run, s, check)
            close_position(run, s, check)
            no_locates(run, s, check)
            run.close_window()
        finally:
            check.equal("the test TWS stops cleanly", run.stop_peer(tws), "stopped: SIGINT")
    return run.status()


if __name__ == "__main__":
    sys.exit(main())
