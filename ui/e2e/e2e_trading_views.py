#!/usr/bin/env python3
"""End-to-end test of the trading views in the real window: tessiv2 under Xvfb, driven by
WebKitWebDriver, its feed pointing at the test relay program on 127.0.0.1, which plays the records
of feed_script.json (company data, limit bands, a book snapshot and its changes, RT volume and
trades). The symbol is entered in the toolbar as a trader would; the depth ladder, spread, band
line, statistics bar, time and sales and company name follow the script, and every "depth-update"
is checked against the statistics its books imply. Then scripted "depth-update" and "trade-update"
events (sent through the shell's own entry point) time the rendering of 50 levels a side and of a
burst of 200 prints, read back from performance marks (reported, not judged); the order ticket
sends place_order with the exact arguments and shows the back end's answer; the positions and
orders panels close and cancel from their rows; the settings dialog saves and reads back its tabs.
Screenshots land in the artifacts folder."""

import json
import math
import os
import select
import signal
import statistics
import sys

from webdriver import Run, app_env, isolated_keyring_available, launcher, write_config

# 200 snapshots of 50 levels a side at 10 a second, of the connected feed's symbol (the page takes no
# other book); each is timed by performance marks from its
# dispatch to just after the next frame. The first row element is marked to show that rows are kept, not rebuilt.
DEPTH_RUN = """
const snap = (n) => {
  const bids = [], asks = [];
  for (let i = 0; i < 50; i++) {
    bids.push({price: 100 - i / 100 - (n % 7) / 100, total_size: 100 * (i + 1) + n, exchanges: []});
    asks.push({price: 100.01 + i / 100 + (n % 5) / 100, total_size: 150 * (i + 1) + n, exchanges: []});
  }
  return {symbol: 'NVDA', bids, asks, spread: asks[0].price - bids[0].price, best_bid: bids[0].price,
          best_ask: asks[0].price, update_count: n, pressure: 1.25, pressure_z: 0.84, cum100: 2.5,
          cum20: 0, cum5: -0.4, upticks: 3, downticks: 7, total_volume: 1234567, vwap: 15.456};
};
window.__SHELL_DISPATCH__('depth-update', JSON.stringify(snap(0)));
requestAnimationFrame(() => {
  const first = document.querySelector('.book tbody tr');
  first.__kept = true;
  performance.clearMeasures('depth-update-frame');
  let n = 1;
  const step = () => {
    const mark = 'depth-update:' + n;
    performance.mark(mark);
    window.__SHELL_DISPATCH__('depth-update', JSON.stringify(snap(n)));
    requestAnimationFrame(() => setTimeout(() => {
      performance.measure('depth-update-frame', mark);
      performance.clearMarks(mark);
      if (++n <= 200) setTimeout(step, 100);
      else done({times: performance.getEntriesByName('depth-update-frame').map((e) => e.duration),
                 kept: document.querySelector('.book tbody tr').__kept === true,
                 rows: document.querySelectorAll('.book tbody tr').length});
    }, 0));
  };
  step();
});
"""

TRADE_BURST = """
performance.mark('trade-burst');
for (let i = 0; i < 200; i++)
  window.__SHELL_DISPATCH__('trade-update', JSON.stringify(
    {time: '09:30:' + String(i % 60).padStart(2, '0'), price: i === 199 ? null : 10 + i / 100,
     size: i === 198 ? 2500 : 100, exchange: i === 197 ? '<b>X</b>' : 'NSDQ'}));
requestAnimationFrame(() => setTimeout(() => done({
  ms: performance.measure('trade-burst-frame', 'trade-burst').duration,
  rows: document.querySelectorAll('.ts-list tbody tr').length}), 0));
"""


def cells(s, selector):
    return s.execute("return [...document.querySelectorAll(arguments[0])].map(e => e.textContent.trim());",
                     selector)


def sent(s, command, timeout=10):
    return s.wait_for("const c = window.__sent.filter(x => x[0] === arguments[0]);"
                      "return c.length ? c : null;", timeout, command)


# The statistics every "depth-update" must carry, from the books the back end sent before it and with
# it: book pressure (bid size over ask size) and its z-score against the last 20 pressures (from the
# fifth on), the bid/ask imbalance summed over the last 5, 20 and 100 snapshots, and the up and down
# moves among the last 20 moves of the best bid.
def expected_stats(payloads):
    pressures, imbalances, ticks, last_bid, out = [], [], [], None, []
    for p in payloads:
        b = sum(level["total_size"] for level in p["bids"])
        a = sum(level["total_size"] for level in p["asks"])
        pressure = b / a if a > 0 else 1.0
        pressures = (pressures + [pressure])[-20:]
        z = None
        if len(pressures) >= 5:
            mean = sum(pressures) / len(pressures)
            deviation = math.sqrt(sum((v - mean) ** 2 for v in pressures) / len(pressures))
            z = (pressure - mean) / deviation if deviation > 1e-9 else 0.0
        if a + b > 0:
            imbalances = (imbalances + [(b - a) / (b + a)])[-100:]
        if p["best_bid"] is not None:
            if last_bid is not None and abs(p["best_bid"] - last_bid) > 0.00001:
                ticks = (ticks + [1 if p["best_bid"] > last_bid else -1])[-20:]
            last_bid = p["best_bid"]
        out.append({"pressure": pressure, "pressure_z": z, "cum5": sum(imbalances[-5:]),
                    "cum20": sum(imbalances[-20:]), "cum100": sum(imbalances),
                    "upticks": ticks.count(1), "downticks": ticks.count(-1)})
    return out


def close_enough(got, want):
    return all((got[k] is None and want[k] is None) or
               (got[k] is not None and want[k] is not None and abs(got[k] - want[k]) < 1e-9) for k in want)


def size_text(v):
    if not v:
        return "--"
    if v >= 1_000_000:
        return f"{v / 1_000_000:.2f}M"
    return f"{v / 1_000:.1f}K" if v >= 1_000 else str(round(v))


# The book the feed script leaves (rows are kept by position, levels are shown by price): bids 120.10
# (the ARCA 200 left of the level's two rows once the first moved up to 120.12 and went), 120.05 and
# 120.00; asks 120.14 (a new row, the best price) and 120.15 (120.20 deleted).
FINAL_LADDER = [["200", "120.10", "120.14", "2.5K"], ["500", "120.05", "120.15", "200"], ["1.5K", "120.00", "", ""]]


# The best bid and ask of each book state of feed_script.json but the last, with the name of the
# relay's gate that the change after it waits for.
BOOK_STATES = [((120.10, 120.15), "best bid up to 120.12"), ((120.12, 120.15), "ask 120.14 added"),
               ((120.12, 120.14), "volume, prints, best bid back to 120.10"),
               ((120.10, 120.14), "ask 120.20 removed")]


def open_gate(relay, limit=30):
    """Opens the relay's next closed gate (SIGUSR1); answers the name it says it opened."""
    relay.send_signal(signal.SIGUSR1)
    if not select.select([relay.stdout], [], [], limit)[0]:
        return None
    line = relay.stdout.readline().strip()
    return line.removeprefix("opened: ") if line.startswith("opened: ") else line


def scripted_feed(run, s, check, relay):
    """The test relay plays feed_script.json, each change held until the page has the book before
    it: entering the symbol in the toolbar connects it, and the ladder, spread, band line,
    statistics bar, time and sales and company name follow the script."""
    s.execute("window.__depth = []; window.__SHELL__.listen('depth-update', (p) => window.__depth.push(p));"
              "return 1;")
    s.type_into(".symbol-input", "nvda\ue007")
    # Each book state must reach the page as an update of its own (the statistics count the moves
    # of the best bid between updates), so the relay holds each change until the page has the
    # state before it, however slow the machine.
    for before, gate in BOOK_STATES:
        seen = s.wait_value("return window.__depth.some(p => Math.abs(p.best_bid - arguments[0]) < 1e-9 &&"
                            " Math.abs(p.best_ask - arguments[1]) < 1e-9);", True, 60, *before)
        check.true(f"the page got the book with best bid and ask {before}", seen)
        check.equal(f"the relay goes on: {gate}", open_gate(relay), gate)
    ladder = s.wait_value("return [...document.querySelectorAll('.book tbody tr')]"
                          ".map(t => [...t.children].map(c => c.textContent));", FINAL_LADDER, 60)
    check.equal("the ladder shows the scripted book, levels aggregated by price", ladder, FINAL_LADDER)
    check.equal("the spread of the best levels, four decimals", cells(s, ".l2-header .spread"), ["Sprd 0.0400"])
    check.equal("the limit-band line", cells(s, ".l2-panel .luld span"), ["LU 131.50", "LD 107.25"])
    check.equal("the company name from the feed", cells(s, ".toolbar .company-name"), ["NVIDIA CORP"])
    trades = s.wait_for("const r = [...document.querySelectorAll('.ts-list tbody tr')]"
                        ".map(t => [...t.children].map(c => c.textContent)); return r.length === 3 && r;", 30)
    check.equal("time and sales lists the scripted prints, newest first", trades,
                [["09:30:03", "120.12", "1.20M", "EDGX"], ["09:30:02", "120.14", "2.5K", "ARCA"],
                 ["09:30:01", "120.13", "100", "NSDQ"]])

    payloads = s.execute("return window.__depth;")
    print(f"{len(payloads)} depth-update event(s) for the 5 scripted book states")
    want = expected_stats(payloads)
    bad = [i for i, (p, w) in enumerate(zip(payloads, want)) if not close_enough(p, w)]
    check.equal("every depth-update carries the statistics its books imply", bad, [])
    last, stats = payloads[-1], want[-1]
    check.equal("the last update: best levels, spread, volume and VWAP of the script",
                (last["best_bid"], last["best_ask"], round(last["spread"], 6), last["total_volume"], last["vwap"]),
                (120.10, 120.14, 0.04, 1234567, 120.0456))
    pressure = f"{stats['pressure']:.2f} " + (f"(z={stats['pressure_z']:.1f})" if stats["pressure_z"] is not None
                                                else "")
    sign = lambda v: "+" if v > 0 else "-" if v < 0 else ""  # noqa: E731
    check.equal("the statistics bar shows the last update's figures", s.execute(
        "return [...document.querySelectorAll('.stats .stat')].map(e => { const v = e.querySelector('.value');"
        " return [e.querySelector('.label').textContent, v.textContent,"
        " v.classList.contains('positive') ? '+' : v.classList.contains('negative') ? '-' : ''];});"),
        [["Pressure", pressure, sign(stats["pressure"] - 1)],
         ["Cum100", f"{stats['cum100']:+.2f}", sign(stats["cum100"])],
         ["Cum20", f"{stats['cum20']:+.2f}", sign(stats["cum20"])],
         ["Cum5", f"{stats['cum5']:+.2f}", sign(stats["cum5"])],
         ["Ticks", f"{stats['upticks']}↑ {stats['downticks']}↓", ""],
         ["Volume", size_text(1234567), ""], ["VWAP", "120.05", ""]])
    check.equal("the best bid went up once and down once", (stats["upticks"], stats["downticks"]), (1, 1))
    run.screenshot("e2e-trading-ladder.png")


def ladder_timing(run, s, check):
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


def timing_script(path, symbol="NVDA", updates=200, levels=50, trades=200):
    """A relay script of a book of `levels` rows a side, then `updates` changes of every row 100 ms
    apart (one 50-level snapshot each tick of the back end), then a burst of `trades` prints. Answers
    the last ladder row and the newest print the page must show at the end."""
    def row(n, side, i):
        price = 100 - i / 100 - (n % 7) / 100 if side == "bid" else 100.01 + i / 100 + (n % 5) / 100
        return {"type": "depth", "symbol": symbol, "position": i, "operation": 0 if n == 0 else 1, "side": side,
                "price": round(price, 2), "size": (100 if side == "bid" else 150) * (i + 1) + n, "exchange": "NSDQ"}
    steps = [{"expect": 1}]
    for n in range(updates + 1):
        steps += [{"record": row(n, side, i)} for i in range(levels) for side in ("bid", "ask")]
        steps.append({"pause_ms": 100})
    steps += [{"record": {"type": "trade", "symbol": symbol, "time": f"10:00:{i % 60:02d}", "price": 100 + i / 100,
                          "size": 100 + i, "exchange": "NSDQ"}} for i in range(trades)]
    with open(path, "w") as f:
        json.dump(steps, f)
    last_bid, last_ask = row(updates, "bid", levels - 1), row(updates, "ask", levels - 1)
    return ([size_text(last_bid["size"]), f"{last_bid['price']:.2f}", f"{last_ask['price']:.2f}",
             size_text(last_ask["size"])], ["10:00:" + f"{(trades - 1) % 60:02d}", f"{100 + (trades - 1) / 100:.2f}",
                                           str(100 + trades - 1), "NSDQ"])


def percentile(values, q):
    ordered = sorted(values)
    return ordered[max(0, math.ceil(len(ordered) * q) - 1)]


def feed_timing(run, s, check):
    """The render time of what really arrives: a second test relay plays a timing script, the settings
    dialog switches the feed to it (Save on the Broker tab, which reconnects the feed), and the page
    marks every "depth-update" and "trade-update" from its arrival to just after the next frame."""
    script = os.path.join(run.temp_dir(), "timing-script.json")
    last_row, newest_print = timing_script(script)
    relay, said = run.start_peer([run.options.relay, "--script", script, "--rate", "0", "--duration", "10m"])
    try:
        s.execute("globalThis.__tessivPerf = true; performance.clearMeasures(); performance.clearMarks(); return 1;")
        s.click(".config-btn")
        s.click(".tabs .tab:nth-child(1)")  # the dialog opens on the tab it was left on
        s.wait_for("const i = document.querySelector('.settings-dialog input[name=remote]');"
                   "return i && !document.querySelector('.save-btn').disabled;", 10)
        s.type_into(".settings-dialog input[name=remote]", said["ws-url"])
        s.click(".save-btn")
        check.equal("the broker tab saves and the feed reconnects to the new relay", s.wait_for(
            "const t = document.querySelector('.settings-dialog .status'); return t && t.textContent;", 60), "Saved")
        status, l2 = s.invoke("get_l2_settings")
        check.equal("the level-2 settings read back", (status, l2.get("remote")), ("ok", said["ws-url"]))
        s.click(".close-dialog")
        s.wait_for("return document.querySelector('.settings-dialog') === null;", 10)
        # 201 book states at 10 a second and the burst: about 20 s, more on a busy machine.
        got = s.wait_value("const r = [...document.querySelectorAll('.book tbody tr')];"
                           "const t = document.querySelector('.ts-list tbody tr');"
                           "return [r.length, r.length && [...r[r.length - 1].children].map(c => c.textContent),"
                           " document.querySelectorAll('.ts-list tbody tr').length,"
                           " t && [...t.children].map(c => c.textContent)];",
                           [50, last_row, 200, newest_print], 180)
        check.equal("the ladder and time and sales end on the timing script's last book and print", got,
                    [50, last_row, 200, newest_print])
        # The last prints' frame measures land with the next frame: wait for all of them.
        check.equal("every print of the burst reached the page", s.wait_value(
            "return performance.getEntriesByName('trade-update-frame').length;", 200, 30), 200)
        check.equal("time and sales holds the burst's 200 prints, newest first, none lost", s.execute(
            "return [...document.querySelectorAll('.ts-list tbody tr')].map(t => t.children[2].textContent);"),
            [str(100 + i) for i in reversed(range(200))])
        figures = s.execute(
            "const d = (n) => performance.getEntriesByName(n).map((e) => [e.startTime, e.duration]);"
            "return {dom: d('depth-update'), frame: d('depth-update-frame'), trades: d('trade-update-frame')};")
        frame = [d for _, d in figures["frame"]]
        dom = [d for _, d in figures["dom"]]
        trades = figures["trades"][-200:]
        burst = max(start + d for start, d in trades) - min(start for start, _ in trades) if trades else 0
        print(f"relay depth-update of 50 levels a side, arrival to next frame over {len(frame)} updates: "
              f"p50 {statistics.median(frame):.1f} ms, p99 {percentile(frame, 0.99):.1f} ms, max {max(frame):.1f} ms; "
              f"arrival to DOM p50 {statistics.median(dom):.1f} ms, p99 {percentile(dom, 0.99):.1f} ms")
        print(f"relay burst of {len(trades)} trade-update events: first arrival to the last one's next frame "
              f"{burst:.1f} ms")
        check.true("most of the 201 book states reached the page as their own update", len(frame) >= 150,
                   str(len(frame)))
        with open(os.path.join(run.artifacts, "e2e-trading-feed-timing.json"), "w") as f:
            json.dump({"depth_frame_ms": frame, "depth_dom_ms": dom, "trade_burst_ms": burst}, f)
        run.screenshot("e2e-trading-feed-timing.png")
    finally:
        check.equal("the test relay stops cleanly", run.stop_peer(relay), "stopped: SIGINT")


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
                ["NVDA", "100", "No destinations", True])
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
    run = Run("e2e-trading-views", __doc__, options=[("--relay", {"required": True}), ("--script", {"required": True})])
    with run:
        check = run.check
        relay, said = run.start_peer([run.options.relay, "--script", run.options.script, "--rate", "0",
                                      "--duration", "10m"])
        try:
            relay_url = said["ws-url"]
            home = run.temp_dir()
            write_config(home, l2={"remote": relay_url, "luld_enabled": True, "depth": 50})
            # Saving the Broker tab writes the credential store: only into one of the run's own.
            isolated = isolated_keyring_available()
            s = run.open_page(launcher(home, run.program, True) if isolated else None, env=app_env(home))
            s.record_calls()
            scripted_feed(run, s, check, relay)
            ladder_timing(run, s, check)
            ticket_and_panels(run, s, check)
            settings_and_locates(run, s, check, relay_url)
            if isolated:
                feed_timing(run, s, check)
            else:
                print("SKIP the render time of the relay's feed: no user namespace for a credential store of the "
                      "run's own, which saving the Broker tab writes")
            run.close_window()
        finally:
            check.equal("the test relay stops cleanly", run.stop_peer(relay), "stopped: SIGINT")
    return run.status()


if __name__ == "__main__":
    sys.exit(main())
