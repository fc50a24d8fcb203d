#!/usr/bin/env python3
"""End-to-end tests of the broker link in the real window: tessiv2 under Xvfb, driven by
WebKitWebDriver, against the test DXtrade platform program (told to misbehave through its control
file, every request it gets written to its record file as it arrives) or the test TWS program (told
to misbehave by signals), with the test relay program for a feed where a part enters symbols.
One part per run (--part):

  dxtrade-closed  Connected from the toolbar, the platform ends its push stream without a close
                frame (1006) and refuses to open it again while its REST requests keep working:
                the toolbar says "Connection lost: ...", the status bar "Broker: OFF", the
                positions, orders and metrics are no longer shown, the ticket is no longer offered,
                the close-position key says on the trading status line that it sent nothing,
                and an order asked through the page's bridge (what the ticket's Send calls)
                answers "Not connected" and never reaches the platform. A connect while the push
                stream is refused does not say Connected; once the platform takes it again the
                trader connects as before.
  dxtrade-mute  Connected, the platform goes mute on the push stream (sends nothing, answers no
                ping, keeps its TCP connection open): the loss is found within the push stream's
                keep-alive limit (25 s) and shown the same way.
  dxtrade-mute-connect  Connect pressed; the platform holds the connect's request of today's order
                history and its push stream goes mute right then (nothing sent, no ping answered).
                Within 35 s (and a margin) the window shows "Connection lost: push stream
                silent..." as above; and until 60 s after (past the history request's timeout) no
                "connection-status" connected:true comes after the loss and the window never shows
                the session live again.
  dxtrade-stop  The platform holds the order's pre-check: a market order clicked on the ticket,
                Disconnect pressed while its pre-check is held. The window says "Disconnected",
                the trading status line says the order was not sent, and the platform never gets
                the order, long after the pre-check's own limit. Then ten orders clicked at once,
                all held behind their pre-checks, and Disconnect: "Disconnected" within a few
                seconds, every one of the ten answered "not sent", none at the platform.
  dxtrade-tick  AAPL SELL LMT 1 at 0.00004 on the ticket, Send: a price that would go out as 0 (a
                sell at any price) is refused on the trading status line ("... not sent: price
                0.00004 is below the smallest tick 0.0001"), and so is the same order asked of the
                back end through the page's bridge; neither the order nor its pre-check reaches the
                platform.
  tws-lost      Connected to the test TWS, which then drops its API connections (SIGUSR1): the
                window says "Connection lost: ..." promptly, the panels are no longer shown, and an
                order answers "Not connected".
  tws-deaf      Connected, the test TWS goes deaf (SIGUSR2: the connection kept open, nothing read,
                nothing answered, as a hung TWS): within 35 s (and a margin) the window says
                "Connection lost: TWS not answering: ..." and shows the loss as above.
  tws-deaf-connect  Connect pressed; the test TWS answers the adapter's own positions request and
                goes deaf on the next one, the connect's refresh asking for positions (kept open,
                nothing more read or answered). Timed from that moment: within 35 s (and a margin)
                the window says "Connection lost: TWS not answering: ..." and shows the loss as
                above, the connect button offered again and an order answered "Not connected"; and
                until 100 s after it (well past the requests' give-up times, one after the other)
                no "connection-status" connected:true comes after the loss and the window never
                shows the session live again (every event and every change recorded).
  tws-stalled   Connected, with the test relay feeding the symbols entered; TWS goes deaf, eight
                symbols are entered (the page asks TWS about each one: eight searches wait on it),
                the second account is chosen (its switch waits behind them), then Disconnect:
                "Disconnected" at once, and after the searches' give-up time (the TWS client's
                request timeout) and a margin, no "connection-status" connected:true after the
                Disconnected and nothing of a connected session ever shown again (every event and
                every change of the toolbar, status bar, accounts and metrics is recorded); the
                switch answers that it was not made, an order answers "Not connected".

The DXtrade login is saved in a credential store of the run's own (a user namespace with a fresh
kernel keyring; those parts are skipped, exit 77, when none can be made). Screenshots land in the
artifacts folder."""

import json
import os
import re
import signal
import sys
import threading
import time

from e2e_refusals import PASSWORD, RECORDER, save_login, settled
from webdriver import (Run, app_env, connect_broker, isolated_keyring_available, launcher,
                       write_config, x11_press_keys)

# How long the push stream may be quiet before the adapter takes it as lost (its default keep-alive
# limit), and the time limit of an order's pre-check.
KEEPALIVE_LIMIT_S = 25
PRECHECK_LIMIT_S = 3
# How long a TWS may answer nothing before the adapter takes the link as lost (a check after 10 s
# without a word from it, given 20 s to answer, and a little more), and how long the TWS client waits
# for the answer of a request before it gives up.
TWS_SILENCE_LIMIT_S = 35
TWS_REQUEST_TIMEOUT_S = 30

# Within how long a platform that goes silent is shown lost, whatever the session is doing; how long
# after a platform went silent during the connect the window is watched (well past the order-history
# request's own timeout, 30 s).
DXTRADE_SILENCE_LIMIT_S = 35
DXTRADE_MUTE_CONNECT_WATCH_S = 60

ORDER_PATH = "/api/orders/single"
HISTORY_PATH = "/api/orders/historyToOrders"
PRECHECK_PATH = "/api/prospectiveMetrics/orders/single"

TOOLBAR_STATUS = "return document.querySelector('.toolbar .status').textContent.trim();"
BROKER_INDICATOR = "return document.querySelector('.status-bar .broker-indicator').textContent.trim();"
# Both places show the loss in the bad colour.
LOSS_MARKED = ("return [document.querySelector('.toolbar .broker-status.error.link-lost') !== null,"
               " document.querySelector('.status-bar .broker-indicator.lost') !== null];")
TRADE_LINE = "const e = document.querySelector('.order-bar .status'); return e ? e.textContent : '';"
HOTKEY_REFUSED = "Error: Close position not sent: the broker is not connected"

# What the window shows of the account while it is not connected: nothing of it should be left.
LIVE_VIEWS = ("return {positions: document.querySelectorAll('.positions-panel tbody tr').length,"
              " orders: document.querySelectorAll('.orders-panel tbody tr').length,"
              " metrics: document.querySelectorAll('.metrics-bar .metric').length,"
              " ticket: document.querySelectorAll('.order-bar .send-btn').length};")
NOTHING_LIVE = {"positions": 0, "orders": 0, "metrics": 0, "ticket": 0}


class Peer:
    """A test peer program whose standard output is read by a thread of its own, so a line it says
    later (what it did on a command) can be waited for."""

    def __init__(self, run, args):
        self.run = run
        self.proc, self.said = run.start_peer(args)
        self.lines = []
        self.times = []  # when each line was read (time.monotonic())
        self._cv = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self._cv:
                self.lines.append(line.rstrip("\n"))
                self.times.append(time.monotonic())
                self._cv.notify_all()

    def seen(self):
        with self._cv:
            return len(self.lines)

    def wait_line(self, test, since, timeout, what, timed=False):
        """The first line after the first `since` ones for which `test(line)` holds, said within
        `timeout` seconds; with `timed`, (line, when it was read)."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for i in range(since, len(self.lines)):
                    if test(self.lines[i]):
                        return (self.lines[i], self.times[i]) if timed else self.lines[i]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RuntimeError(f"{os.path.basename(self.proc.args[0])} did not {what}")
                self._cv.wait(left)

    def stop(self):
        """Stops it as Ctrl+C would: the last line it wrote ("stopped: SIGINT")."""
        try:
            self.proc.send_signal(signal.SIGINT)
            self.proc.wait(timeout=20)
        except Exception:
            pass
        self._reader.join(timeout=5)
        self.run.stop_peer(self.proc)  # ends whatever is left of its group
        with self._cv:
            return self.lines[-1] if self.lines else ""


class Platform(Peer):
    """The test DXtrade platform with its control and record files."""

    def __init__(self, run, folder):
        self.control_path = os.path.join(folder, "control")
        self.record_path = os.path.join(folder, "record.jsonl")
        super().__init__(run, [run.options.platform, "--data", run.options.data, "--password", PASSWORD,
                               "--duration", "15m", "--control", self.control_path, "--record", self.record_path])

    def control(self, line, timeout=20):
        """Appends a control line and waits until the platform has carried it out."""
        since = self.seen()
        with open(self.control_path, "a", encoding="utf-8") as f:
            f.write(line + "\n")
        said = self.wait_line(lambda l: l == "control: " + line or l.startswith("control refused: " + line), since,
                              timeout, f"carry out {line!r}")
        if said != "control: " + line:
            raise RuntimeError(said)

    def record(self):
        """The requests the platform got so far, in the order they arrived."""
        try:
            with open(self.record_path, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.endswith("\n")]
        except FileNotFoundError:
            return []

    def requests(self, path, since_ms=0):
        return [r for r in self.record() if r["path"] == path and r["at_ms"] >= since_ms]


def now_ms():
    return int(time.time() * 1000)


def wait_status(s, test, timeout):
    """Polls the toolbar's broker status until `test(text)` holds; (text, seconds waited)."""
    start = time.monotonic()
    while True:
        text = s.execute(TOOLBAR_STATUS)
        if test(text) or time.monotonic() - start > timeout:
            return text, time.monotonic() - start
        time.sleep(0.1)


def open_panels(s, check, first_position):
    if not s.execute("return document.querySelector('.orders-panel') !== null;"):
        s.press("o")
    s.wait_for("return document.querySelector('.orders-panel') !== null;", 10)
    s.wait_row(".positions-panel tbody tr", [first_position])
    s.wait_for("return document.querySelectorAll('.metrics-bar .metric').length > 0;", 30)
    check.equal("while connected the status bar says Broker: ON", s.execute(BROKER_INDICATOR), "Broker: ON")


def shows_link_lost(run, s, check, what, reason_start, timeout, shot):
    """The window shows the broker link lost with a reason starting `reason_start`, within
    `timeout` seconds; answers the seconds it took."""
    text, took = wait_status(s, lambda t: t.startswith("Connection lost"), timeout)
    check.true(f"{what}: the toolbar says the connection was lost (within {timeout} s)",
               text.startswith("Connection lost: " + reason_start), f"{text!r} after {took:.1f} s")
    print(f"info {what}: shown after {took:.1f} s: {text!r}")
    check.equal(f"{what}: the status bar says Broker: OFF", s.wait_value(BROKER_INDICATOR, "Broker: OFF", 10),
                "Broker: OFF")
    check.equal(f"{what}: the toolbar's status and the status bar show the loss in the bad colour",
                s.execute(LOSS_MARKED), [True, True])
    check.equal(f"{what}: no position, order, metric or ticket is shown as live",
                s.wait_value(LIVE_VIEWS, NOTHING_LIVE, 10), NOTHING_LIVE)
    check.equal(f"{what}: the connect button offers to connect again", s.wait_for(
        "const b = document.querySelector('.connect-btn'); return !b.disabled && b.textContent.trim();", 10)
        .startswith("Connect"), True)
    # The close-position key (Shift+X, typed on the keyboard) sends nothing without a broker, and
    # the trading status line says so.
    s.execute("if (document.activeElement) document.activeElement.blur(); return 1;")
    x11_press_keys(run.display.name, ["Shift_L", "x"])
    check.equal(f"{what}: the close-position key says it sent nothing",
                s.wait_value(TRADE_LINE, HOTKEY_REFUSED, 10), HOTKEY_REFUSED)
    run.screenshot(shot)
    return took


def order_refused(s, check, what, platform=None):
    """An order asked through the page's own bridge (what the ticket's Send calls) is refused, and
    never reaches the platform."""
    since = now_ms()
    got = s.invoke("place_order", {"symbol": "MSFT", "side": "BUY", "orderType": "MARKET", "quantity": 1,
                                   "price": None, "tif": "DAY"})
    check.equal(f"{what}: an order answers Not connected", got, ["error", "Not connected"])
    if platform is not None:
        time.sleep(1.0)  # a request that went out anyway would be on the record by now
        check.equal(f"{what}: the order never reached the platform", platform.requests(ORDER_PATH, since), [])


# ---------------------------------------------------------------------------------------------

def dxtrade_closed(run, s, check, platform):
    connect_broker(s, check, "dxTrade: Connected")
    open_panels(s, check, "AAPL")
    run.screenshot("e2e-link-dxtrade-connected.png")

    # The platform ends the push stream without a close frame and will not open it again; its REST
    # requests keep working.
    platform.control("push-refuse on")
    platform.control("push-close 1006")
    shows_link_lost(run, s, check, "push stream closed", "push stream closed by the platform (1006)", 30,
                    "e2e-link-dxtrade-closed.png")
    order_refused(s, check, "after the push stream closed", platform)

    # A connect while the platform refuses the push stream fails; once it takes it again, the
    # trader connects as before.
    s.click(".connect-btn")
    text, _ = wait_status(s, lambda t: t not in ("Connecting...", "") and not t.startswith("Connection lost"), 90)
    check.true("a connect while the push stream is refused does not say Connected", "Connected" not in text, text)
    platform.control("push-refuse off")
    s.wait_for("return !document.querySelector('.connect-btn').disabled;", 90)
    connect_broker(s, check, "dxTrade: Connected")
    open_panels(s, check, "AAPL")


def dxtrade_mute(run, s, check, platform):
    """The platform goes mute on the push stream: no close, no reset, no answer to pings."""
    connect_broker(s, check, "dxTrade: Connected")
    open_panels(s, check, "AAPL")
    started = time.monotonic()
    platform.control("push-mute on")
    limit = KEEPALIVE_LIMIT_S + 35  # the keep-alive limit, and a wide margin for a busy machine
    text, _ = wait_status(s, lambda t: t.startswith("Connection lost"), limit)
    took = time.monotonic() - started
    check.true(f"mute push stream: the toolbar says the connection was lost within {limit} s",
               text.startswith("Connection lost: push stream silent"), f"{text!r} after {took:.1f} s")
    print(f"info mute push stream: the loss was shown {took:.1f} s after the platform went mute: {text!r}")
    shows_link_lost(run, s, check, "mute push stream", "push stream silent", 10, "e2e-link-dxtrade-mute.png")
    order_refused(s, check, "after the mute push stream", platform)
    platform.control("push-mute off")


def dxtrade_mute_connect(run, s, check, platform):
    """The platform goes silent right as the connect's refresh asks for today's order history: that
    request is held and the push stream goes mute. The loss must be shown as promptly as any other
    time."""
    s.execute(LINK_LOG)
    platform.control("stall " + HISTORY_PATH)
    since = now_ms()
    s.click(".connect-btn")
    deadline = time.monotonic() + 90
    while not platform.requests(HISTORY_PATH, since) and time.monotonic() < deadline:
        time.sleep(0.02)
    platform.control("push-mute on")
    asked = platform.requests(HISTORY_PATH, since)
    check.equal("the connect's refresh asked for the order history once (held at the platform)", len(asked), 1)
    # Timed from the history request's arrival, a little before the push stream went mute.
    silent_at = time.monotonic() - (now_ms() - (asked[0]["at_ms"] if asked else now_ms())) / 1000
    print(f"info the platform went silent on the connect's refresh; the toolbar says {s.execute(TOOLBAR_STATUS)!r}")
    limit = DXTRADE_SILENCE_LIMIT_S + 15  # and a margin for a busy machine
    text, _ = wait_status(s, lambda t: t.startswith("Connection lost"), limit - (time.monotonic() - silent_at))
    took = time.monotonic() - silent_at
    check.true(f"platform silent during the connect: the toolbar says the connection was lost within {limit} s",
               text.startswith("Connection lost: push stream silent"),
               f"{text!r} after {took:.1f} s, {s.execute('return window.__link.now();')} shown")
    print(f"info platform silent during the connect: {took:.1f} s after it went silent the toolbar says {text!r}")
    shows_link_lost(run, s, check, "platform silent during the connect", "push stream silent", 60,
                    "e2e-link-dxtrade-mute-connect.png")
    order_refused(s, check, "after the platform went silent during the connect", platform)
    stays_lost(s, check, "platform silent during the connect", silent_at, silent_at + DXTRADE_MUTE_CONNECT_WATCH_S)
    order_refused(s, check, f"{DXTRADE_MUTE_CONNECT_WATCH_S} s after the platform went silent during the connect",
                  platform)
    platform.control("release")
    platform.control("push-mute off")


def ticket_market(s, symbol, quantity):
    s.type_into(".order-bar .sym", symbol)
    s.execute("const sel = document.querySelector('.order-bar select');"
              "sel.value = 'MARKET'; sel.dispatchEvent(new Event('change')); return 1;")
    s.type_into(".order-bar .qty", str(quantity))


def click_times(s, selector, n):
    """`n` real clicks on the element, one after the other in one action sequence of the driver
    (each a press and a release of the mouse's first button at its centre)."""
    x, y = s.execute("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                     "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];", selector)
    steps = [{"type": "pointerMove", "origin": "viewport", "x": x, "y": y, "duration": 0}]
    for _ in range(n):
        steps += [{"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]
    s.call("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                             "actions": steps}]})
    s.call("DELETE", "/actions")


def press_disconnect(s, check, what, timeout):
    """Presses Disconnect in the toolbar; the window must say "Disconnected" within `timeout`
    seconds. Answers the time of the press (ms since the epoch)."""
    check.equal(f"{what}: the toolbar's button reads Disconnect",
                s.execute("return document.querySelector('.connect-btn').textContent.trim();"), "Disconnect")
    pressed = now_ms()
    s.click(".connect-btn")
    text, took = wait_status(s, lambda t: t == "Disconnected", timeout)
    took = (now_ms() - pressed) / 1000
    check.equal(f"{what}: the window says Disconnected within {timeout} s", text, "Disconnected")
    print(f"info {what}: Disconnected shown {took:.1f} s after the press")
    return pressed


def nothing_after_disconnect(check, platform, what, pressed, orders_since):
    """Waits until the pre-check's own limit and a wide margin have passed since the Disconnect
    press, then: no order request at the platform since the orders were clicked."""
    left = pressed / 1000 + PRECHECK_LIMIT_S + 7 - time.time()
    if left > 0:
        time.sleep(left)  # what is checked is that nothing comes later: only time can show it
    got = [(r["at_ms"] - pressed) / 1000 for r in platform.requests(ORDER_PATH, orders_since)]
    check.equal(f"{what}: no order reached the platform (seconds after the Disconnect press: {got})", len(got), 0)


def dxtrade_stop(run, s, check, platform):
    connect_broker(s, check, "dxTrade: Connected")
    s.wait_for("return document.querySelectorAll('.metrics-bar .metric').length > 0;", 30)
    platform.control("stall " + PRECHECK_PATH)

    held_one(run, s, check, platform)
    held_ten(run, s, check, platform)
    platform.control("release")


def held_one(run, s, check, platform):
    """One market order, held behind its pre-check when Disconnect is pressed."""
    ticket_market(s, "MSFT", 1)
    clicked = now_ms()
    s.click(".order-bar .send-btn")
    deadline = time.monotonic() + 30
    while not platform.requests(PRECHECK_PATH, clicked) and time.monotonic() < deadline:
        time.sleep(0.05)
    check.equal("the order's pre-check reached the platform (and is held there)",
                len(platform.requests(PRECHECK_PATH, clicked)), 1)
    time.sleep(1.0)  # the trader presses Disconnect a moment later, while the pre-check is held
    check.equal("no order went out before Disconnect was pressed", platform.requests(ORDER_PATH, clicked), [])
    pressed = press_disconnect(s, check, "one order held", 15)
    call = settled(s, "place_order", {"symbol": "MSFT"}, timeout=60)
    check.equal("the held order answers that it was not sent", (call["outcome"], "not sent" in (call["error"] or "")),
                ("error", True))
    print(f"info the held order answered {(now_ms() - pressed) / 1000:.1f} s after the press: {call['error']!r}")
    nothing_after_disconnect(check, platform, "one order held", pressed, clicked)
    line = s.wait_value(TRADE_LINE, "Error: " + str(call["error"]), 10)
    check.equal("the trading status line shows the order was not sent", line, "Error: " + str(call["error"]))
    run.screenshot("e2e-link-dxtrade-not-sent.png")


def held_ten(run, s, check, platform):
    """Ten orders clicked at once, each held behind its pre-check, then Disconnect."""
    connect_broker(s, check, "dxTrade: Connected")
    s.wait_for("return document.querySelectorAll('.metrics-bar .metric').length > 0;", 30)
    ticket_market(s, "MSFT", 1)
    before = s.execute("return window.__calls.filter(x => x.command === 'place_order').length;")
    clicked = now_ms()
    click_times(s, ".order-bar .send-btn", 10)
    sent = s.wait_for("const n = window.__calls.filter(x => x.command === 'place_order').length - arguments[0];"
                      "return n >= 10 && n;", 10, before)
    check.equal("ten clicks on Send ask for ten orders", sent, 10)
    deadline = time.monotonic() + 30
    while not platform.requests(PRECHECK_PATH, clicked) and time.monotonic() < deadline:
        time.sleep(0.05)
    held = len(platform.requests(PRECHECK_PATH, clicked))
    check.true("the orders' pre-checks reached the platform (and are held there)", held >= 1, str(held))
    check.equal("no order went out before Disconnect was pressed", platform.requests(ORDER_PATH, clicked), [])
    waiting = s.execute("return window.__calls.filter(x => x.command === 'place_order').slice(arguments[0])"
                        ".filter(x => !x.outcome).length;", before)
    check.equal("all ten are still waiting for their answer", waiting, 10)
    print(f"info ten orders waiting, {held} of their pre-checks held at the platform, when Disconnect is pressed")
    pressed = press_disconnect(s, check, "ten orders held", 15)
    calls = s.wait_for("const c = window.__calls.filter(x => x.command === 'place_order').slice(arguments[0]);"
                       "return c.every(x => x.outcome) && c;", 60, before)
    print(f"info the ten orders answered {(now_ms() - pressed) / 1000:.1f} s after the press")
    outcomes = sorted({(c["outcome"], "not sent" in (c["error"] or "")) for c in calls})
    check.equal("each of the ten answers that it was not sent", (len(calls), outcomes), (10, [("error", True)]))
    nothing_after_disconnect(check, platform, "ten orders held", pressed, clicked)
    check.true("the trading status line shows an order not sent",
               "not sent" in s.wait_value(TRADE_LINE, "Error: " + str(calls[-1]["error"]), 10), s.execute(TRADE_LINE))
    run.screenshot("e2e-link-dxtrade-ten-not-sent.png")


def dxtrade_part(run, check, part):
    folder = run.temp_dir()
    platform = Platform(run, folder)
    try:
        home = run.temp_dir()
        write_config(home)
        s = run.open_page(launcher(home, run.program, True), env=app_env(home))
        check.true("the page's calls can be recorded", s.execute(RECORDER))
        save_login(s, check, platform.said["base-url"])
        part(run, s, check, platform)
        run.close_window()
    finally:
        check.equal("the test DXtrade platform stops cleanly", platform.stop(), "stopped: SIGINT")


def dxtrade_tick(run, s, check, platform):
    """A limit price below half the smallest tick (0.0001) would go out as 0, which sells at any price."""
    connect_broker(s, check, "dxTrade: Connected")
    s.wait_for("return document.querySelectorAll('.metrics-bar .metric').length > 0;", 30)
    refusal = r"^Error: .*not sent: price 0\.00004 is below the smallest tick 0\.0001$"

    # As the trader does it: AAPL SELL LMT 1 at 0.00004 on the ticket, Send.
    since = now_ms()
    s.type_into(".order-bar .sym", "AAPL")
    s.click(".order-bar .sell")
    s.execute("const sel = document.querySelector('.order-bar select');"
              "sel.value = 'LIMIT'; sel.dispatchEvent(new Event('change')); return 1;")
    s.type_into(".order-bar .qty", "1")
    s.type_into(".order-bar .price", "0.00004")
    s.click(".order-bar .send-btn")
    line = s.wait_for("const e = document.querySelector('.order-bar .status');"
                      "return e && e.textContent !== 'Sending...' && e.textContent;", 30)
    check.true("the ticket's order at 0.00004 is refused on the trading status line", re.match(refusal, line),
               repr(line))
    print(f"info the trading status line says: {line!r}")
    run.screenshot("e2e-link-dxtrade-tick.png")
    nothing_of_order(check, platform, "the ticket's order at 0.00004", since)

    # The same order asked of the back end itself, through the page's bridge (what the ticket's Send
    # and the hotkeys call).
    since = now_ms()
    got = s.invoke("place_order", {"symbol": "AAPL", "side": "SELL", "orderType": "LIMIT", "quantity": 1,
                                   "price": 0.00004, "tif": "DAY"})
    check.true("the back end refuses an order at 0.00004", got[0] == "error" and re.match(refusal, "Error: " + got[1]),
               repr(got))
    nothing_of_order(check, platform, "the order at 0.00004 asked of the back end", since)


def nothing_of_order(check, platform, what, since):
    """Neither the order nor its pre-check reached the platform since `since` (ms since the epoch)."""
    time.sleep(1.0)  # a request that went out anyway would be on the record by now
    got = [(r["path"], r.get("body")) for r in platform.record()
           if r["path"] in (ORDER_PATH, PRECHECK_PATH) and r["at_ms"] >= since]
    check.equal(f"{what}: nothing of it reached the platform", got, [])


class Tws(Peer):
    """The test TWS program, told to misbehave by signals (or by `args` at its start)."""

    def __init__(self, run, args=()):
        super().__init__(run, [run.options.tws, "--data", run.options.data, "--duration", "10m", *args])

    def misbehave(self, sig, word):
        """Sends `sig` and answers how many connections it acted on, as it says ("<word>: <n>")."""
        since = self.seen()
        os.kill(self.proc.pid, sig)
        said = self.wait_line(lambda line: line.startswith(word + ": "), since, 20, f"say {word!r}")
        return int(said.split(": ", 1)[1])


def tws_part(run, check, part):
    """The application connected to the test TWS (and fed by the test relay with --relay), its
    account shown, then `part`; a part listed in TWS_CONNECTING is given the window before the
    connect, against a test TWS started with its arguments."""
    connecting = part in TWS_CONNECTING
    tws = Tws(run, TWS_CONNECTING.get(part, ()))
    relay = run.start_peer([run.options.relay, "--rate", "5", "--duration", "10m"]) if run.options.relay else None
    try:
        home = run.temp_dir()
        write_config(home, broker={"broker_type": "ibkr", "gateway_address": tws.said["address"], "client_id": 7},
                     l2={"remote": relay[1]["ws-url"]} if relay else None)
        program = launcher(home, run.program, True) if isolated_keyring_available() else None
        s = run.open_page(program, env=app_env(home))
        check.true("the page's calls can be recorded", s.execute(RECORDER))
        if not connecting:
            connect_broker(s, check, "IBKR: Connected")
            open_panels(s, check, "AAPL")
        part(run, s, check, tws)
        run.close_window()
    finally:
        if relay:
            check.equal("the test relay stops cleanly", run.stop_peer(relay[0]), "stopped: SIGINT")
        check.equal("the test TWS stops cleanly", tws.stop(), "stopped: SIGINT")


def tws_lost(run, s, check, tws):
    run.screenshot("e2e-link-tws-connected.png")
    check.equal("TWS ends the application's API session", tws.misbehave(signal.SIGUSR1, "dropped"), 1)
    shows_link_lost(run, s, check, "TWS connection dropped", "", 30, "e2e-link-tws-lost.png")
    order_refused(s, check, "after the TWS connection dropped")


def go_deaf(check, tws):
    """The test TWS stops reading and answering the application's connection, which it keeps open
    (as a hung TWS does). Answers when (time.monotonic())."""
    check.equal("the application's connection to TWS goes deaf", tws.misbehave(signal.SIGUSR2, "deaf"), 1)
    return time.monotonic()


def tws_deaf(run, s, check, tws):
    """Nothing else done: the window must find out by itself that TWS answers nothing."""
    deaf_at = go_deaf(check, tws)
    limit = TWS_SILENCE_LIMIT_S + 15  # and a margin for a busy machine
    text, _ = wait_status(s, lambda t: t.startswith("Connection lost"), limit)
    took = time.monotonic() - deaf_at
    check.true(f"deaf TWS: the toolbar says the connection was lost within {limit} s",
               text.startswith("Connection lost: TWS not answering: "),
               f"{text!r} after {took:.1f} s, {s.execute(LIVE_VIEWS)} still shown")
    print(f"info deaf TWS: the loss was shown {took:.1f} s after TWS went deaf: {text!r}")
    shows_link_lost(run, s, check, "deaf TWS", "TWS not answering: ", 10, "e2e-link-tws-deaf.png")
    order_refused(s, check, "after TWS went deaf")


# Every "connection-status" event the page gets, and every change of what the window shows of the
# broker link (toolbar status, status bar, connect button, account select, metrics), each with its
# time (ms since the epoch).
LINK_LOG = """
if (!window.__link) {
  window.__link = {events: [], shown: []};
  window.__SHELL__.listen('connection-status', (p) => window.__link.events.push([Date.now(), p]));
  const text = (sel) => { const e = document.querySelector(sel); return e ? e.textContent.trim() : null; };
  window.__link.now = () => ({status: text('.toolbar .status'), indicator: text('.status-bar .broker-indicator'),
                              button: text('.connect-btn'), accounts: document.querySelectorAll('.account-select').length,
                              metrics: document.querySelectorAll('.metrics-bar .metric').length});
  const look = () => {
    const now = window.__link.now();
    const shown = window.__link.shown;
    if (!shown.length || JSON.stringify(shown[shown.length - 1][1]) !== JSON.stringify(now)) shown.push([Date.now(), now]);
  };
  new MutationObserver(look).observe(document.body, {subtree: true, childList: true, characterData: true});
  look();
}
return 1;"""

DISCONNECTED_SHOWN = {"status": "Disconnected", "indicator": "Broker: OFF", "button": "Connect IBKR", "accounts": 0,
                      "metrics": 0}

# Symbols TWS has no contract of in the account file (none is in the application's cache): each one's
# search goes to TWS.
STALLED_SYMBOLS = ["IBM", "INTC", "ORCL", "CSCO", "NVDA", "QCOM", "ADBE", "CRM"]

SYMBOL_FIELD = ("const i = document.querySelector('.symbol-input');"
                "return [i.placeholder, i.value, i.readOnly || i.disabled];")


def calls_of(s, *commands):
    return s.execute("return window.__calls.filter(x => arguments[0].includes(x.command));", list(commands))


def tws_stalled(run, s, check, tws):
    """Searches stalled on a deaf TWS, an account switch queued behind them, then Disconnect: nothing
    of the ended session may show it live again when the stalled calls give up."""
    s.execute(LINK_LOG)
    s.wait_for("return document.querySelectorAll('.account-select option').length === 2;", 30)
    deaf_at = go_deaf(check, tws)

    # Eight symbols entered: once each one's feed is connected the page asks TWS about it.
    s.click(".symbol-input")
    for symbol in STALLED_SYMBOLS:
        x11_press_keys(run.display.name, *[[c] for c in symbol.lower()], ["Return"])
        check.equal(f"{symbol} is entered and its feed connects", s.wait_value(SYMBOL_FIELD, [symbol, "", False], 60),
                    [symbol, "", False])
    entered_at = time.monotonic()
    searches = s.wait_for("const c = window.__calls.filter(x => x.command === 'search_symbol');"
                          "return c.length >= 8 && c;", 10)
    check.equal("one search for each symbol entered", [c["args"]["query"] for c in searches], STALLED_SYMBOLS)
    s.execute("document.activeElement.blur(); return 1;")

    # The second account chosen in the toolbar: its switch waits behind the stalled searches.
    s.click(".account-select option[value=DU302]")
    switch = s.wait_for("const c = window.__calls.filter(x => x.command === 'switch_account'); return c.length && c;",
                        10)
    check.equal("one switch to DU302", [c["args"] for c in switch], [{"accountId": "DU302"}])
    time.sleep(1.0)  # a live TWS answers a search at once; these stay unanswered
    waiting = [c["command"] for c in calls_of(s, "search_symbol", "switch_account") if not c["outcome"]]
    check.equal("the eight searches and the switch are waiting for TWS", waiting, ["search_symbol"] * 8 + ["switch_account"])
    print(f"info Disconnect pressed {time.monotonic() - deaf_at:.1f} s after TWS went deaf")
    pressed = press_disconnect(s, check, "searches stalled", 10)

    # The stalled calls give up after the TWS client's request timeout; then the queued switch runs.
    # Whatever they do then must not show the ended session live: wait until all have answered and
    # a margin after it, and past the request timeout of the last search in any case.
    settled = s.wait_value("return window.__calls.filter(x => ['search_symbol', 'switch_account'].includes(x.command))"
                           ".every(x => x.outcome);", True, TWS_REQUEST_TIMEOUT_S + 60)
    check.true("the stalled searches and the switch have answered", settled)
    left = max(5.0, entered_at + TWS_REQUEST_TIMEOUT_S + 10 - time.monotonic())
    time.sleep(left)  # what is checked is that nothing comes later: only time can show it
    print(f"info looked {(now_ms() - pressed) / 1000:.1f} s after the Disconnect press")

    link = s.execute("return {events: window.__link.events, shown: window.__link.shown};")
    events = [[(at - pressed) / 1000, p] for at, p in link["events"] if at >= pressed]
    first = next((i for i, (_, p) in enumerate(events) if p.get("status") == "Disconnected"), None)
    check.true("the page got connection-status Disconnected for the press", first is not None, str(events))
    later = [e for e in events[first or 0:] if e[1].get("connected")]
    check.equal("no connection-status connected:true came after Disconnected (seconds after the press, event)",
                later, [])
    shown = [[(at - pressed) / 1000, now] for at, now in link["shown"] if at >= pressed]
    first = next((i for i, (_, now) in enumerate(shown) if now["status"] == "Disconnected"), 0)
    check.equal("from Disconnected on the window never showed anything else (seconds after the press, shown)",
                [e for e in shown[first:] if e[1] != DISCONNECTED_SHOWN], [])
    check.equal("the window still shows Disconnected, Broker: OFF, the connect button, no account figures",
                s.execute("return window.__link.now();"), DISCONNECTED_SHOWN)
    check.equal("no position, order, metric or ticket is shown", s.execute(LIVE_VIEWS), NOTHING_LIVE)
    switched = calls_of(s, "switch_account")[-1]
    check.equal("the switch queued behind the searches was not made", switched["outcome"], "error")
    print(f"info the switch answered {switched['outcome']}: {switched['error']!r}")
    run.screenshot("e2e-link-tws-stalled.png")
    order_refused(s, check, "after Disconnect with the searches stalled")


# The message id of TWS's positions request.
POSITIONS_REQUEST = 61
# How long after TWS went deaf during the connect the window is watched: well past the time the
# connect's fetches, waiting out their request timeouts one after the other, and a keep-alive after
# them took to show the loss (about 90 s).
DEAF_CONNECT_WATCH_S = 100


def loss_of(events):
    """The index of the first "connection-status" event of a lost link in `events` ([at, payload])."""
    return next((i for i, (_, p) in enumerate(events)
                 if not p.get("connected") and str(p.get("status")).startswith("Connection lost")), None)


def stays_lost(s, check, what, since, until):
    """Waits until `until` (time.monotonic()), then checks on the window's record (LINK_LOG, set up
    before the connect) that from the loss on no "connection-status" connected:true came and nothing
    of the session was shown live again. Times are printed in seconds after `since`."""
    lost_shown = s.execute("return window.__link.now();")
    check.true(f"{what}: the window shows the loss in full (no account select, no metrics, the connect "
               "button)", lost_shown["status"].startswith("Connection lost") and lost_shown["indicator"] ==
               "Broker: OFF" and lost_shown["accounts"] == 0 and lost_shown["metrics"] == 0 and
               lost_shown["button"].startswith("Connect"), str(lost_shown))
    time.sleep(max(5.0, until - time.monotonic()))  # that nothing comes later only time can show
    print(f"info {what}: looked {time.monotonic() - since:.1f} s after")
    link = s.execute("return {events: window.__link.events, shown: window.__link.shown};")
    origin = now_ms() - (time.monotonic() - since) * 1000  # `since` in ms since the epoch
    events = [[round((at - origin) / 1000, 1), p] for at, p in link["events"]]
    print(f"info {what}: connection-status events (seconds after, payload): {events}")
    lost = loss_of(events)
    check.true(f"{what}: the page got a connection-status of the lost link", lost is not None, str(events))
    check.equal(f"{what}: no connection-status connected:true came after the loss (seconds after, event)",
                [e for e in events[lost or 0:] if e[1].get("connected")], [])
    shown = [[round((at - origin) / 1000, 1), now] for at, now in link["shown"]]
    first = next((i for i, (_, now) in enumerate(shown) if str(now["status"]).startswith("Connection lost")),
                 len(shown))
    check.equal(f"{what}: from the loss on the toolbar never said Connected again (seconds after, shown)",
                [e for e in shown[first:] if "Connected" in str(e[1]["status"])], [])
    settled_at = next((i for i, (_, now) in enumerate(shown) if now == lost_shown), 0)
    check.equal(f"{what}: once the loss was shown in full the window showed nothing else (seconds after, shown)",
                [e for e in shown[settled_at:] if e[1] != lost_shown], [])
    check.equal(f"{what}: no position, order, metric or ticket is shown", s.execute(LIVE_VIEWS), NOTHING_LIVE)


def tws_deaf_connect(run, s, check, tws):
    """TWS goes deaf on the connect's refresh: the loss must be shown as promptly as any other time."""
    s.execute(LINK_LOG)
    since = tws.seen()
    s.click(".connect-btn")
    _, deaf_at = tws.wait_line(lambda line: line.startswith("deaf: "), since, 90,
                               "go deaf on the second positions request", timed=True)
    print(f"info TWS went deaf on the connect's refresh; the toolbar says {s.execute(TOOLBAR_STATUS)!r}")
    limit = TWS_SILENCE_LIMIT_S + 15  # and a margin for a busy machine
    text, _ = wait_status(s, lambda t: t.startswith("Connection lost"), limit - (time.monotonic() - deaf_at))
    took = time.monotonic() - deaf_at
    check.true(f"TWS deaf during the connect: the toolbar says the connection was lost within {limit} s",
               text.startswith("Connection lost: TWS not answering: "),
               f"{text!r} after {took:.1f} s, {s.execute('return window.__link.now();')} shown")
    print(f"info TWS deaf during the connect: {took:.1f} s after TWS went deaf the toolbar says {text!r}")
    shows_link_lost(run, s, check, "TWS deaf during the connect", "TWS not answering: ", 60,
                    "e2e-link-tws-deaf-connect.png")
    order_refused(s, check, "after TWS went deaf during the connect")
    stays_lost(s, check, "TWS deaf during the connect", deaf_at, deaf_at + DEAF_CONNECT_WATCH_S)
    order_refused(s, check, f"{DEAF_CONNECT_WATCH_S} s after TWS went deaf during the connect")


# The TWS parts that connect themselves, with the test TWS's arguments.
TWS_CONNECTING = {tws_deaf_connect: ["--deaf-on", f"{POSITIONS_REQUEST}:2"]}

PARTS = {"dxtrade-closed": dxtrade_closed, "dxtrade-mute": dxtrade_mute, "dxtrade-mute-connect": dxtrade_mute_connect,
         "dxtrade-stop": dxtrade_stop,
         "dxtrade-tick": dxtrade_tick, "tws-lost": tws_lost, "tws-deaf": tws_deaf, "tws-stalled": tws_stalled, "tws-deaf-connect": tws_deaf_connect}


def main():
    part = sys.argv[sys.argv.index("--part") + 1] if "--part" in sys.argv[:-1] else "part"
    run = Run("e2e-broker-link-" + part, __doc__,
              options=[("--part", {"required": True, "choices": list(PARTS)}),
                       ("--platform", {}), ("--tws", {}), ("--relay", {}), ("--data", {"required": True})])
    part = run.options.part
    if part.startswith("dxtrade") and not isolated_keyring_available():
        print("SKIP: no user namespace, so the broker login could not be kept away from the real keyring")
        return 77
    with run:
        (dxtrade_part if part.startswith("dxtrade") else tws_part)(run, run.check, PARTS[part])
    return run.status()


if __name__ == "__main__":
    sys.exit(main())
