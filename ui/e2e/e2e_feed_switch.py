#!/usr/bin/env python3
"""End-to-end test of feed switches in the real window: tessiv2 under Xvfb, driven by
WebKitWebDriver, its level-2 feed pointing at the test relay program on fixed ports of 127.0.0.1
(WebSocket), limit-buy hotkeys (Shift+1) and the depth toggle (b) typed as real X key events. A feed
is shown connected, and its book priced from, only while its link is:
- a switch whose connect fails (the settings saved with the QUIC tunnel protocol and no relay key
  or no tunnel host): the dialog shows the refusal, the window no connected feed and no book, the
  status bar why, and a limit hotkey sends nothing and says so; the depth toggle, refused the same
  way, turns the feed's state dot to the error with the refusal as its title;
- back to WebSocket in the settings (no feed runs, so nothing is reconnected), the symbol entered
  again: the book returns;
- a slow switch (the relay frozen by SIGSTOP, the toggle and a limit hotkey pressed at once): the
  hotkey sends nothing, the book is gone and the dot says connecting while the old connection is
  still closing (its close gives up after 2 s on a frozen relay);
- a level-1 feed whose relay goes away: shown not connected within seconds, connected again when
  the relay is back;
- a relay nobody listens for: the dot says not connected and the status bar says why within
  seconds of entering the symbol; the relay started there, the dot turns connected and the book
  shows.
Screenshots land in the artifacts folder."""

import os
import signal
import sys
import time

from e2e_feed_state import BODY, IDLE, LADDER, NO_BOOK, ORDERS, TRADE_LINE, book_script, free_port
from e2e_refusals import RECORDER
from webdriver import Run, app_env, isolated_keyring_available, launcher, write_config, x11_press_keys

NO_KEY = "API key is required for quic-tunnel mode"
NO_HOST = "Tunnel IBKR Host is required for quic-tunnel mode"
# The feed's state dot: its state ('ok', 'connecting', 'error' or '') and its title.
DOT = ("const d = document.querySelector('.toolbar .dot'); if (!d) return null;"
       "return [['ok', 'connecting', 'error'].find(c => d.classList.contains(c)) || '', d.title];")
# The status bar's warning (the feed's trouble), or null.
WARNING = "const w = document.querySelector('.status-bar .warning'); return w ? w.textContent : null;"
# The warning, once it is not the one marked by MARK_WARNING (a new text, shown after a connect cleared it).
NEW_WARNING = ("const w = document.querySelector('.status-bar .warning');"
               "return w && !w.__seen ? w.textContent : null;")
MARK_WARNING = "const w = document.querySelector('.status-bar .warning'); if (w) w.__seen = true; return 1;"
LEVEL = "const e = document.querySelector('.toolbar .l2-level'); return e ? e.textContent : null;"
# How many reads of the level-2 settings have been answered (RECORDER's calls).
READS = "window.__calls.filter(c => c.command === 'get_l2_settings' && c.outcome).length"
DIALOG_STATUS = "const t = document.querySelector('.settings-dialog .status'); return t && t.textContent;"


def main():
    run = Run("e2e-feed-switch", __doc__, options=[("--relay", {"required": True})])
    with run:
        check = run.check
        folder = run.temp_dir()
        book_a = book_script(os.path.join(folder, "a.json"), [10.00, 9.99, 9.98], 10.01)
        book_b = book_script(os.path.join(folder, "b.json"), [20.00, 19.99], 20.01)
        port, far_port = free_port(), free_port()
        peers = []

        def relay(at, script):
            p, said = run.start_peer([run.options.relay, "--ws", f"127.0.0.1:{at}", "--script",
                                      os.path.join(folder, script), "--rate", "0", "--duration", "10m"])
            peers.append(p)
            return p, said

        def stop(p):
            peers.remove(p)
            return run.stop_peer(p)

        peer, said = relay(port, "a.json")
        far_url = said["ws-url"].replace(f":{port}/", f":{far_port}/")
        home = run.temp_dir()
        isolated = isolated_keyring_available()
        write_config(home, l2={"remote": said["ws-url"]})
        s = run.open_page(launcher(home, run.program, isolated), env=app_env(home))
        s.record_calls()
        check.true("the page's calls and their answers can be recorded", s.execute(RECORDER))

        def keys(*chords):
            x11_press_keys(run.display.name, *chords)

        def limit_buy():
            """The default limit-buy hotkey (Shift+1) as real key events; answers the orders sent since."""
            s.execute("document.activeElement && document.activeElement.blur(); window.__sent.splice(0); return 1;")
            keys(["Shift_L", "1"])
            time.sleep(0.5)  # a press that sends nothing has no completion to wait on
            return s.execute(ORDERS)

        def shown(script, timeout):
            """Polls `script` until it answers something; answers the last value (None when nothing came)."""
            deadline = time.monotonic() + timeout
            while not (value := s.execute(script)) and time.monotonic() < deadline:
                time.sleep(0.2)
            return value

        def frozen(p):
            """Waits until every thread of the process `p` has stopped."""
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                states = []
                for task in os.listdir(f"/proc/{p.pid}/task"):
                    with open(f"/proc/{p.pid}/task/{task}/stat") as f:
                        states.append(f.read().rsplit(")", 1)[1].split()[0])
                if all(st == "T" for st in states):
                    return
                time.sleep(0.01)
            raise RuntimeError("the relay did not stop")

        def enter_symbol():
            s.wait_for("const i = document.querySelector('.symbol-input'); return i && !i.readOnly;", 30)
            s.type_into(".symbol-input", "msft\ue007")
            s.execute("document.activeElement.blur(); return 1;")  # keys typed into a field never act

        def save_settings(fields, shot):
            """Opens the settings, sets the level-2 fields (name: value; a select by its value), saves;
            answers the dialog's status line once the save has answered, and closes the dialog."""
            reads = s.execute(f"return {READS};")
            s.click(".config-btn")
            # The dialog reads its settings again on opening: the fields are set once that read has
            # answered (a choice made while it is on its way can be put back by it).
            s.wait_for(f"return {READS} > arguments[0] && !document.querySelector('.save-btn').disabled;",
                       10, reads)
            for name, value in fields:
                if name == "protocol":
                    s.execute("const e = document.querySelector('select[name=protocol]'); e.focus();"
                              "e.value = arguments[0]; e.dispatchEvent(new Event('input', {bubbles: true}));"
                              "e.dispatchEvent(new Event('change', {bubbles: true})); return 1;", value)
                    # (the fields of the chosen protocol are shown once the page has drawn the choice)
                    s.wait_for("return !!document.querySelector(arguments[0]);", 10,
                               "input[name=tunnel_ibkr_host]" if value == "quic-tunnel" else "input[name=remote]")
                    continue
                if value:
                    s.type_into(f"input[name={name}]", value)
                else:
                    s.clear(f"input[name={name}]")
            s.click(".save-btn")
            status = s.wait_for(DIALOG_STATUS, 60)
            run.screenshot(f"e2e-feed-switch-{shot}.png")
            s.click(".close-dialog")
            s.wait_for("return document.querySelector('.settings-dialog') === null;", 10)
            return status

        try:
            # A broker connection as the back end reports it, so that the order hotkeys act.
            s.dispatch("connection-status", {"connected": True, "account": "A1", "status": "Connected"})
            enter_symbol()
            check.equal("the relay's book", s.wait_value(LADDER, book_a, 30), book_a)
            check.equal("a limit buy on the live book goes in at its best bid",
                        [(c[1]["side"], c[1]["orderType"], c[1].get("price")) for c in limit_buy()],
                        [("BUY", "LIMIT", 10.0)])

            # A switch whose connect fails: the QUIC tunnel without a key (or without a host).
            status = save_settings([("protocol", "quic-tunnel"), ("tunnel_ibkr_host", "")], "tunnel-saved")
            refusals = [NO_KEY] if isolated else [NO_KEY, NO_HOST]
            why = status[len("Error: "):] if status.startswith("Error: ") else status
            check.true("the dialog shows the back end's refusal of the tunnel", why in refusals, status)
            check.equal("the window shows no connected feed, and the dot says why not in its title",
                        s.wait_value(DOT, ["", "Disconnected"], 5), ["", "Disconnected"])
            check.equal("the ladder shows no book", s.execute(BODY), IDLE)
            check.equal("the status bar says why", s.wait_value(WARNING, why, 5), why)
            check.equal("a limit hotkey after the failed switch sends nothing", limit_buy(), [])
            check.equal("and says so", s.wait_value(TRADE_LINE, NO_BOOK, 5), NO_BOOK)
            run.screenshot("e2e-feed-switch-failed.png")

            s.execute("window.__sent.splice(0); return 1;")
            keys(["b"])
            check.equal("the depth toggle is refused the same way: the dot turns to the error, titled with it",
                        s.wait_value(DOT, ["error", "Error: " + why], 30), ["error", "Error: " + why])
            toggled = [c for c in s.execute("return window.__sent;") if c[0].startswith("connect")]
            print(f"the toggle sent {toggled}")
            check.equal("the ladder still shows no book", s.execute(BODY), IDLE)
            check.equal("a limit hotkey after the refused toggle sends nothing", limit_buy(), [])
            check.equal("and says so", s.wait_value(TRADE_LINE, NO_BOOK, 5), NO_BOOK)
            run.screenshot("e2e-feed-switch-refused-toggle.png")

            # Back to WebSocket: no feed runs, so the save reconnects nothing; the symbol again.
            check.equal("WebSocket saved again", save_settings([("protocol", "ws")], "ws-saved"), "Saved")
            check.equal("the save reconnected nothing: the dot still shows the refusal", s.execute(DOT),
                        ["error", "Error: " + why])
            enter_symbol()
            check.equal("the symbol entered again: the book returns", s.wait_value(LADDER, book_a, 30), book_a)
            check.equal("the dot says connected", s.wait_value(DOT, ["ok", "WS: L2 Connected"], 5),
                        ["ok", "WS: L2 Connected"])
            check.equal("the status bar no longer says why the last connect failed", s.execute(WARNING), None)

            # A slow switch: the relay frozen (the old connection's close is never answered).
            os.kill(peer.pid, signal.SIGSTOP)
            try:
                frozen(peer)
                # The hotkey right after the toggle, before the old connection's close (2 s with the
                # relay frozen) has ended: the old feed's book must be gone with the toggle. The
                # refresh key after it says when the page has handled the two (keys are handled in
                # order, each at once), so no pause eats into those 2 s.
                s.execute("document.activeElement && document.activeElement.blur(); window.__sent.splice(0); return 1;")
                pressed = time.monotonic()
                keys(["b"], ["Shift_L", "1"], ["r"])
                s.wait_for("return window.__sent.some(c => c[0] === 'refresh');", 10)
                sent = s.execute(ORDERS)
                rows = s.execute("return document.querySelectorAll('.book tbody tr').length;")
                connecting = ["connecting", "Connecting..."]
                told = s.wait_value(DOT, connecting, 1)
                checked_after = time.monotonic() - pressed
                print(f"slow switch: hotkey, ladder and dot checked {checked_after:.2f} s after the toggle")
                check.equal("a slow switch: a limit hotkey pressed right after the toggle sends nothing", sent, [])
                check.equal("the ladder shows no book", rows, 0)
                check.equal("the dot no longer says connected, but connecting", told, connecting)
                check.true("all seen while the old connection was still closing", checked_after < 2.0,
                           f"{checked_after:.2f} s")
                check.equal("the trading line says why nothing was sent", s.wait_value(TRADE_LINE, NO_BOOK, 5),
                            NO_BOOK)
                run.screenshot("e2e-feed-switch-slow.png")
            finally:
                os.kill(peer.pid, signal.SIGCONT)
            check.equal("thawed: the level-1 feed is shown connected",
                        [s.wait_value(LEVEL, "L1", 60), s.wait_value(DOT, ["ok", "WS: L1 Connected"], 30)],
                        ["L1", ["ok", "WS: L1 Connected"]])

            # The level-1 feed's relay goes away, then comes back.
            stopped = time.monotonic()
            check.equal("the relay stops", stop(peer), "stopped: SIGINT")
            check.equal("a level-1 feed whose relay went away is shown not connected",
                        s.wait_value(DOT, ["", "Disconnected"], 15), ["", "Disconnected"])
            lost_after = time.monotonic() - stopped
            print(f"level-1 feed shown lost after {lost_after:.2f} s")
            check.true("within seconds", lost_after < 5.0, f"{lost_after:.2f} s")
            closed = "L2 WS connection closed by the relay"
            gone_why = shown(WARNING, 10)
            print(f"level-1 feed lost: {gone_why!r}")
            check.true("the status bar says why",
                       gone_why == closed or str(gone_why).startswith("L2 WS connect failed ("), str(gone_why))
            run.screenshot("e2e-feed-switch-level1-lost.png")
            peer, _ = relay(port, "a.json")
            check.equal("the relay back: the level-1 feed is shown connected again",
                        s.wait_value(DOT, ["ok", "WS: L1 Connected"], 30), ["ok", "WS: L1 Connected"])
            check.equal("as level 1, without a warning", [s.execute(LEVEL), s.execute(WARNING)], ["L1", None])

            # A relay nobody listens for: the settings point the feed there, the symbol is entered.
            refused = (f"L2 WS connect failed ({far_url}): TCP connect to 127.0.0.1:{far_port}: "
                       "Connection refused")
            check.equal("the unreachable relay saved", save_settings([("remote", far_url)], "far-saved"), "Saved")
            # The save moved the running feed there: shown as the symbol's connect below shows it.
            check.equal("the feed moved by the save is shown not connected, and why",
                        [s.wait_value(DOT, ["", "Disconnected"], 15), s.wait_value(WARNING, refused, 5)],
                        [["", "Disconnected"], refused])
            s.execute(MARK_WARNING)
            entered = time.monotonic()
            enter_symbol()
            check.equal("an unreachable relay: the status bar says why anew (the connect cleared it)",
                        s.wait_value(NEW_WARNING, refused, 15), refused)
            told_after = time.monotonic() - entered
            check.equal("and the dot says not connected", s.wait_value(DOT, ["", "Disconnected"], 5),
                        ["", "Disconnected"])
            print(f"unreachable relay told after {told_after:.2f} s")
            check.true("within seconds of entering the symbol", told_after < 5.0, f"{told_after:.2f} s")
            check.equal("no book", s.execute(BODY), IDLE)
            check.equal("a limit hotkey sends nothing", limit_buy(), [])
            run.screenshot("e2e-feed-switch-unreachable.png")
            far, _ = relay(far_port, "b.json")
            started = time.monotonic()
            check.equal("the relay started there: the dot turns connected",
                        s.wait_value(DOT, ["ok", "WS: L2 Connected"], 30), ["ok", "WS: L2 Connected"])
            check.equal("its book shows", s.wait_value(LADDER, book_b, 15), book_b)
            print(f"relay found after {time.monotonic() - started:.2f} s")
            check.equal("the warning is gone", s.execute(WARNING), None)
            check.equal("a limit buy prices from it", [c[1].get("price") for c in limit_buy()], [20.0])
            run.screenshot("e2e-feed-switch-reached.png")
            run.close_window()
        finally:
            for p in list(peers):
                check.equal("the test relay stops cleanly", stop(p), "stopped: SIGINT")
    return run.status()


if __name__ == "__main__":
    sys.exit(main())
