#!/usr/bin/env python3
"""End-to-end test of an honest feed state in the real window: tessiv2 under Xvfb, driven by
WebKitWebDriver, its level-2 feed pointing at the test relay program on a fixed port of 127.0.0.1
(WebSocket). The ladder and the limit hotkeys use only the live book of the current symbol's
connected level-2 feed:
- the relay closed: the ladder stops showing the book at once (well before the 5 s reconnect), and
  a limit-buy hotkey (real X key events) sends nothing and says so in the window;
- the relay back with a different book: the ladder shows that book alone, no row of the old one;
- the relay frozen (SIGSTOP, it never closes): within the 30 s idle limit the ladder stops showing
  the book, and a hotkey sends nothing; thawed, the book comes back;
- the level-1 toggle (b): the ladder drops the level-2 book and its spread, and a limit-buy
  hotkey after it sends nothing; back to level 2, the book and the priced hotkey return.
Screenshots land in the artifacts folder."""

import json
import os
import signal
import socket
import sys
import time

from webdriver import Run, app_env, isolated_keyring_available, launcher, write_config, x11_press_keys

IDLE = "Enter a symbol to view L2"
NO_BOOK = "Error: Limit buy not sent: no live L2 book for MSFT"


def book_script(path, bids, ask):
    """A relay script: after the subscription, one snapshot of MSFT (bids of 100 shares each, one ask)."""
    rows = [{"position": i, "side": "bid", "price": p, "size": 100, "exchange": "NSDQ"} for i, p in enumerate(bids)]
    steps = [{"expect": 1},
             {"record": {"type": "snapshot", "symbol": "MSFT", "bids": rows,
                         "asks": [{"position": 0, "side": "ask", "price": ask, "size": 100, "exchange": "NSDQ"}]}}]
    with open(path, "w") as f:
        json.dump(steps, f)
    return [[f"{p:.2f}", f"{ask:.2f}" if i == 0 else ""] for i, p in enumerate(bids)]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


LADDER = ("return [...document.querySelectorAll('.book tbody tr')]"
          ".map(t => [t.children[1].textContent, t.children[2].textContent]);")
BODY = ("const e = document.querySelector('.l2-panel .empty');"
        "return e ? e.textContent : document.querySelectorAll('.book tbody tr').length + ' rows';")
SPREAD = "const e = document.querySelector('.l2-header .spread'); return e ? e.textContent : null;"
# The trading status line, where a limit hotkey says why it sent nothing.
TRADE_LINE = "const e = document.querySelector('.order-bar .status'); return e ? e.textContent : null;"
ORDERS = "return window.__sent.filter(c => c[0] === 'place_order');"


def main():
    run = Run("e2e-feed-state", __doc__, options=[("--relay", {"required": True})])
    with run:
        check = run.check
        folder = run.temp_dir()
        book_a = book_script(os.path.join(folder, "a.json"), [10.00, 9.99, 9.98, 9.97, 9.96], 10.01)
        book_b = book_script(os.path.join(folder, "b.json"), [20.00, 19.99], 20.01)
        port = free_port()

        def relay(script):
            return run.start_peer([run.options.relay, "--ws", f"127.0.0.1:{port}", "--script", script,
                                   "--rate", "0", "--duration", "10m"])

        peer, said = relay(os.path.join(folder, "a.json"))
        home = run.temp_dir()
        write_config(home, l2={"remote": said["ws-url"]})
        s = run.open_page(launcher(home, run.program, isolated_keyring_available()), env=app_env(home))
        s.record_calls()

        def keys(*chords):
            x11_press_keys(run.display.name, *chords)

        def limit_buy():
            """The default limit-buy hotkey (Shift+1) as real key events; answers the orders sent since."""
            s.execute("window.__sent.splice(0); return 1;")
            keys(["Shift_L", "1"])
            time.sleep(0.5)  # a press that sends nothing has no completion to wait on
            return s.execute(ORDERS)

        try:
            # A broker connection as the back end reports it, so that the order hotkeys act.
            s.dispatch("connection-status", {"connected": True, "account": "A1", "status": "Connected"})
            s.type_into(".symbol-input", "msft\ue007")
            s.execute("document.activeElement.blur(); return 1;")  # keys typed into a field never act
            check.equal("the first relay's book", s.wait_value(LADDER, book_a, 30), book_a)
            sent = limit_buy()
            check.equal("a limit buy on the live book goes in at its best bid",
                        [(c[1]["side"], c[1]["orderType"], c[1].get("price")) for c in sent], [("BUY", "LIMIT", 10.0)])

            # The relay closed: told at once, long before the reconnect 5 s later.
            closed_at = time.monotonic()
            check.equal("the first relay stops", run.stop_peer(peer), "stopped: SIGINT")
            check.equal("the ladder stops showing the lost book at once", s.wait_value(BODY, IDLE, 4), IDLE)
            check.true("within the reconnect pause", time.monotonic() - closed_at < 5.0,
                       f"{time.monotonic() - closed_at:.1f} s")
            check.equal("no spread of the lost book", s.execute(SPREAD), None)
            check.equal("a limit hotkey without a live book sends nothing", limit_buy(), [])
            check.equal("and says so in the window", s.wait_value(TRADE_LINE, NO_BOOK, 5), NO_BOOK)
            run.screenshot("e2e-feed-state-closed.png")

            # Back with a different book: that book alone.
            peer, _ = relay(os.path.join(folder, "b.json"))
            check.equal("the relay back: its book alone, no row of the old one", s.wait_value(LADDER, book_b, 30),
                        book_b)
            run.screenshot("e2e-feed-state-back.png")

            # Frozen: never closes, never answers.
            os.kill(peer.pid, signal.SIGSTOP)
            frozen_at = time.monotonic()
            try:
                check.equal("a frozen relay: the ladder stops showing its book within the idle limit",
                            s.wait_value(BODY, IDLE, 40), IDLE)
                waited = time.monotonic() - frozen_at
                print(f"frozen relay found after {waited:.1f} s")
                check.true("found within the 30 s idle limit (and the check's polling)", waited < 33.0,
                           f"{waited:.1f} s")
                check.equal("a limit hotkey on the frozen feed sends nothing", limit_buy(), [])
                run.screenshot("e2e-feed-state-frozen.png")
            finally:
                os.kill(peer.pid, signal.SIGCONT)
            check.equal("thawed: the book comes back", s.wait_value(LADDER, book_b, 60), book_b)
            # An order priced from it replaces the trading line's last refusal with its own answer.
            check.equal("thawed: a limit buy prices from it", [c[1].get("price") for c in limit_buy()], [20.0])
            check.true("the trading line no longer says no book", s.execute(TRADE_LINE) != NO_BOOK,
                       str(s.execute(TRADE_LINE)))

            # The level-1 toggle and a hotkey after it.
            check.equal("the spread of the live book", s.execute(SPREAD), "Sprd 0.0100")
            keys(["b"])
            # (null, not false, until the toolbar says L1: false would pass for the 0 rows wanted)
            check.equal("level 1: the level-2 book is gone from the ladder",
                        s.wait_value("return document.querySelector('.l2-level')?.textContent === 'L1' ? "
                                     "document.querySelectorAll('.book tbody tr').length : null;", 0, 15), 0)
            check.equal("and so is its spread", s.execute(SPREAD), None)
            check.equal("a limit hotkey after the toggle sends nothing", limit_buy(), [])
            check.equal("and says so", s.wait_value(TRADE_LINE, NO_BOOK, 5), NO_BOOK)
            run.screenshot("e2e-feed-state-level1.png")
            keys(["b"])
            check.equal("back to level 2: the book", s.wait_value(LADDER, book_b, 30), book_b)
            sent = limit_buy()
            check.equal("and the hotkey prices from it again", [c[1].get("price") for c in sent], [20.0])
            run.close_window()
        finally:
            check.equal("the test relay stops cleanly", run.stop_peer(peer), "stopped: SIGINT")
    return run.status()


if __name__ == "__main__":
    sys.exit(main())
