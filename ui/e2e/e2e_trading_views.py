#!/usr/bin/env python3
"""End-to-end test of the trading views in the real window: tessiv2 under Xvfb, driven by
WebKitWebDriver, its feed pointing at a test relay on 127.0.0.1. The depth ladder shows the relay's
book; then scripted "depth-update" and "trade-update" events (sent through the shell's own entry
point) drive the ladder, the statistics bar and time and sales, with the render time of each update
read back from performance marks (reported, not judged); the order ticket sends place_order with the
exact arguments and shows the back end's answer; the positions and orders panels close and cancel
from their rows. Screenshots land in the artifacts folder."""

import statistics
import sys

from webdriver import Run, app_env, write_config

# 200 snapshots of 50 levels a side at 10 a second; each is timed from its dispatch to just after
# the next frame. The first row element is marked to show that rows are kept, not rebuilt.
DEPTH_RUN = """
const snap = (n) => {
  const bids = [], asks = [];
  for (let i = 0; i < 50; i++) {
    bids.push({price: 100 - i / 100 - (n % 7) / 100, total_size: 100 * (i + 1) + n, exchanges: []});
    asks.push({price: 100.01 + i / 100 + (n % 5) / 100, total_size: 150 * (i + 1) + n, exchanges: []});
  }
  return {bids, asks, spread: asks[0].price - bids[0].price, best_bid: bids[0].price,
          best_ask: asks[0].price, update_count: n, pressure: 1.25, pressure_z: 0.84, cum100: 2.5,
          cum20: 0, cum5: -0.4, upticks: 3, downticks: 7, total_volume: 1234567, vwap: 15.456};
};
window.__SHELL_DISPATCH__('depth-update', JSON.stringify(snap(0)));
requestAnimationFrame(() => {
  const first = document.querySelector('.book tbody tr');
  first.__kept = true;
  const times = [];
  let n = 1;
  const step = () => {
    const t0 = performance.now();
    window.__SHELL_DISPATCH__('depth-update', JSON.stringify(snap(n)));
    requestAnimationFrame(() => setTimeout(() => {
      times.push(performance.now() - t0);
      if (++n <= 200) setTimeout(step, 100);
      else done({times, kept: document.querySelector('.book tbody tr').__kept === true,
                 rows: document.querySelectorAll('.book tbody tr').length});
    }, 0));
  };
  step();
});
"""

TRADE_BURST = """
const t0 = performance.now();
for (let i = 0; i < 200; i++)
  window.__SHELL_DISPATCH__('trade-update', JSON.stringify(
    {time: '09:30:' + String(i % 60).padStart(2, '0'), price: i === 199 ? null : 10 + i / 100,
     size: i === 198 ? 2500 : 100, exchange: i === 197 ? '<b>X</b>' : 'NSDQ'}));
requestAnimationFrame(() => setTimeout(() => done({ms: performance.now() - t0,
  rows: document.querySelectorAll('.ts-list tbody tr').length}), 0));
"""


def cells(s, selector):
    return s.execute("return [...document.querySelectorAll(arguments[0])].map(e => e.textContent.trim());",
                     selector)


def sent(s, command, timeout=10):
    return s.wait_for("const c = window.__sent.filter(x => x[0] === arguments[0]);"
                      "return c.length ? c : null;", timeout, command)


def ladder(run, s, check):
    check.equal("connect_symbol answers null", s.invoke("connect_symbol", {"symbol": "MSFT"}), ["ok", None])
    rows = s.wait_for("const r = [...document.querySelectorAll('.book tbody tr')]"
                      ".map(t => [...t.children].map(c => c.textContent));"
                      "return r.length === 2 && r[1][3] === '400' && r;")
    check.equal("the ladder shows the relay's book", rows,
                [["300", "410.25", "410.30", "200"], ["500", "410.20", "410.35", "400"]])
    check.equal("the spread has four decimals", cells(s, ".l2-header .spread"), ["Sprd 0.0500"])
    run.screenshot("e2e-trading-ladder.png")

    # 200 updates 100 ms apart take 20 s at best; a busy machine needs more than the default 30 s.
    s.call("POST", "/timeouts", {"script": 180000})
    got = s.execute_async(DEPTH_RUN)
    times = sorted(got["times"])
    p50 = statistics.median(times)
    p99 = times[int(len(times) * 0.99) - 1]
    print(f"depth-update of 50 levels a side, dispatch to next frame over {len(times)} updates: "
          f"p50 {p50:.1f} ms, p99 {p99:.1f} ms, max {times[-1]:.1f} ms")
    check.equal("50 rows, kept by position across 200 snapshots", (got["rows"], got["kept"]), (50, True))
    check.equal("the statistics bar", s.execute(
        "return [...document.querySelectorAll('.stats .stat')].map(e => { const v = e.querySelector('.value');"
        " return [e.querySelector('.label').textContent, v.textContent,"
        " v.classList.contains('positive') ? '+' : v.classList.contains('negative') ? '-' : ''];});"),
        [["Pressure", "1.25 (z=0.8)", "+"], ["Cum100", "+2.50", "+"], ["Cum20", "+0.00", ""],
         ["Cum5", "-0.40", "-"], ["Ticks", "3↑ 7↓", ""], ["Volume", "1.23M", ""], ["VWAP", "15.46", ""]])
    burst = s.execute_async(TRADE_BURST)
    print(f"burst of 200 trade-update events rendered in {burst['ms']:.1f} ms")
    check.equal("time and sales keeps 200 rows", burst["rows"], 200)
    check.equal("the newest print first, texts as received", s.execute(
        "return [...document.querySelectorAll('.ts-list tbody tr')].slice(0, 3)"
        ".map(t => [...t.children].map(c => c.textContent));"),
        [["09:30:19", "--", "100", "NSDQ"], ["09:30:18", "11.98", "2.5K", "NSDQ"],
         ["09:30:17", "11.97", "100", "<b>X</b>"]])
    check.equal("no markup from the feed", s.execute("return document.querySelectorAll('.ts-list b').length;"), 0)
    run.screenshot("e2e-trading-feed.png")


def ticket_and_panels(run, s, check):
    # A connected broker as the back end reports it (the broker adapters are reached through their own
    # tests); the back end itself answers the commands, refusing them while nothing is connected.
    s.dispatch("connection-status", {"connected": True, "account": "A1", "status": "Connected"})
    s.dispatch("state-update", {"state": {
        "current_account": "A1", "accounts": [], "connected": True, "status": "Connected",
        "metrics": {"equity": 100000, "stockBuyingPower": None, "availableFunds": 5000, "openPl": -12.5,
                    "dayClosedPl": 0},
        "positions": [{"symbol": "MSFT", "quantity": -150, "cost": 61500, "costBasis": 410}],
        "orders": [{"instrument": "MSFT", "side": "BUY", "type": "LIMIT", "quantity": 100, "limitPrice": 410.1,
                    "filledQuantity": 0, "status": "WORKING", "issueTime": "2026-12-14T15:00:00Z",
                    "finalStatus": False, "orderChainId": "CH1"},
                   {"instrument": "MSFT", "side": "SELL", "type": "MARKET", "quantity": 5, "status": "COMPLETED",
                    "finalStatus": True, "orderChainId": "CH0"}],
        "instruments": [], "prices": {}, "short_locate_requests": []}})
    check.equal("the metrics bar", cells(s, ".metrics-bar .metric"),
                ["Equity100000.00", "BP5000.00", "Open P&L-12.50", "Day RPL+0.00"])
    s.type_into(".order-bar .sym", " msft ")
    s.click(".order-bar .sell")
    s.execute("const sel = document.querySelector('.order-bar select');"
              "sel.value = 'MARKET'; sel.dispatchEvent(new Event('change')); return 1;")
    s.type_into(".order-bar .qty", "100")
    s.execute("const sel = document.querySelectorAll('.order-bar select')[1];"
              "sel.value = 'GTC'; sel.dispatchEvent(new Event('change')); return 1;")
    s.execute("window.__sent.splice(0); return 1;")
    s.click(".order-bar .send-btn")
    check.equal("Send invokes place_order with the exact arguments", sent(s, "place_order"),
                [["place_order", {"symbol": "MSFT", "side": "SELL", "orderType": "MARKET", "quantity": 100,
                                  "price": None, "tif": "GTC"}]])
    status = s.wait_for("const t = document.querySelector('.order-bar .status');"
                        "return t && t.textContent.startsWith('Error: ') && t.textContent;")
    check.true("the back end's refusal is shown after Error: ", status.startswith("Error: "), status)
    run.screenshot("e2e-trading-ticket.png")

    s.execute("window.__sent.splice(0); return 1;")
    s.execute("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'o'})); return 1;")
    s.wait_for("return document.querySelector('.left-panel') !== null;", 10)
    check.equal("the positions table", s.execute(
        "return [...document.querySelectorAll('.positions-panel tbody td')].map(c => [c.textContent.trim(), c.className.includes('negative')]);"),
        [["MSFT", False], ["-150", True], ["61500.00", False], ["410.00", False], ["X", False]])
    check.equal("only the working order has Cancel", s.execute(
        "return [...document.querySelectorAll('.orders-panel tbody tr')].map(r => [...r.children].map(c => c.textContent.trim()));"),
        [["MSFT", "BUY", "LIMIT", "100", "410.10", "0", "WORKING", "2026-12-14T15:00:00Z", "Cancel"],
         ["MSFT", "SELL", "MARKET", "5", "--", "--", "COMPLETED", "--", ""]])
    s.click(".positions-panel .close-btn")
    s.click(".orders-panel .cancel-btn")
    check.equal("X closes the whole position at market", sent(s, "close_symbol_position"),
                [["close_symbol_position", {"symbol": "MSFT", "fraction": 1, "price": None}]])
    check.equal("Cancel cancels the order's chain", sent(s, "cancel_order"),
                [["cancel_order", {"orderChainId": "CH1"}]])
    run.screenshot("e2e-trading-panels.png")


def settings_and_locates(run, s, check, relay_url):
    s.execute("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); return 1;")
    got = s.wait_for("const i = document.querySelector('.settings-dialog input[name=remote]');"
                     "return i && i.value !== '' && [i.value, document.querySelector('.save-btn').disabled];", 10)
    check.equal("the dialog shows the stored level-2 settings, Save enabled", got, [relay_url, False])
    s.click(".tabs .tab:nth-child(2)")
    s.wait_for("const i = document.querySelector('input[name=default_quantity]'); return i && !document.querySelector('.save-btn').disabled;", 10)
    s.type_into("input[name=default_quantity]", "25")
    s.click(".tabs .tab:nth-child(3)")
    s.wait_for("return !document.querySelector('.save-btn').disabled;", 10)
    s.click(".hk-add")
    s.type_into(".hk-row:last-of-type .hk-key", "Shift+5")
    s.click(".save-btn")
    check.equal("the hotkeys tab saves", s.wait_for(
        "const t = document.querySelector('.settings-dialog .status'); return t && t.textContent;", 10), "Saved")
    s.click(".tabs .tab:nth-child(2)")
    s.click(".save-btn")
    s.wait_for("const t = document.querySelector('.settings-dialog .status'); return t && t.textContent === 'Saved';", 10)
    order = s.invoke("get_order_settings")
    check.equal("the order defaults read back", (order[0], order[1]["default_quantity"]), ("ok", 25))
    hot = s.invoke("get_hotkeys")
    check.true("the new hotkey reads back normalised",
               hot[0] == "ok" and {"key": "%", "action": "limit_buy"}.items() <= hot[1][-1].items(), str(hot))
    run.screenshot("e2e-trading-settings.png")
    s.click(".close-dialog")
    s.wait_for("return document.querySelector('.settings-dialog') === null;", 10)

    s.execute("window.__sent.splice(0); window.dispatchEvent(new KeyboardEvent('keydown', {key: 'l'})); return 1;")
    got = s.wait_for("const p = document.querySelector('.locate-panel');"
                     "return p && [p.querySelector('.input-sym').value, p.querySelector('.input-qty').value,"
                     " p.querySelector('.input-dest').textContent.trim(), p.querySelector('.btn-request').disabled];", 10)
    check.equal("the locate window opens with the feed's symbol and no destinations", got,
                ["MSFT", "100", "No destinations", True])
    check.equal("it asks for the destinations", sent(s, "get_short_locate_destinations"),
                [["get_short_locate_destinations", {}]])
    s.dispatch("short-locate-update", {"id": "L1", "symbol": "MSFT", "requestedQuantity": 1000, "status": "QUOTED",
                                        "destination": "D", "createdAt": None,
                                        "quote": {"availableQuantity": 1000, "ratePerShare": 0.0125,
                                                  "totalCost": 12.5, "expiresAt": "15:30"}})
    s.click(".btn-accept")
    check.equal("accept sends the request's id", sent(s, "accept_short_locate"),
                [["accept_short_locate", {"locateId": "L1"}]])
    check.equal("the quote line", cells(s, ".quote-detail"), ["Avail: 1000 | Cost: $12.50 | Expires: 15:30"])
    run.screenshot("e2e-trading-locates.png")


def main():
    run = Run("e2e-trading-views", __doc__, options=[("--relay", {"required": True})])
    import subprocess
    with run:
        check = run.check
        relay = subprocess.Popen([run.options.relay], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            relay_url = relay.stdout.readline().strip()
            home = run.temp_dir()
            write_config(home, l2={"remote": relay_url})
            s = run.start(env=app_env(home))
            s.wait_for("return !!(window.__SHELL__ && document.readyState === 'complete');")
            s.record_calls()
            s.wait_for("return document.querySelector('.overlay') !== null;")
            s.execute("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'z'})); return 1;")
            s.wait_for("return document.querySelector('.overlay') === null;", 10)
            ladder(run, s, check)
            ticket_and_panels(run, s, check)
            settings_and_locates(run, s, check, relay_url)
            run.close_window()
        finally:
            relay.stdin.close()
            try:
                relay.wait(timeout=20)
            except subprocess.TimeoutExpired:
                relay.kill()
    return run.status()


if __name__ == "__main__":
    sys.exit(main())
