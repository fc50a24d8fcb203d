#!/usr/bin/env python3
"""End-to-end test of the market-data feed in the real window: tessiv2 under Xvfb, driven by
WebKitWebDriver, its configuration pointing at a test relay on 127.0.0.1 (plain WebSocket). The
page's bridge invokes "connect_symbol" as the symbol entry does, and a "depth-update" must reach
the page; the window title then carries the symbol. The credential store runs in a user
namespace of its own when one can be made (otherwise the relay key lookup only reads)."""

import subprocess
import sys

from webdriver import Run, app_env, isolated_keyring_available, launcher, wait_title, write_config

BUILD_TEXT = "0.1.1154 (5815e764)"
TITLE = "tessiv2 v" + BUILD_TEXT


def main():
    run = Run("e2e-market", __doc__, options=[("--relay", {"required": True})])
    with run:
        check = run.check
        relay = subprocess.Popen([run.options.relay], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            relay_url = relay.stdout.readline().strip()
            home = run.temp_dir()
            write_config(home, l2={"remote": relay_url})
            s = run.start(launcher(home, run.program, isolated_keyring_available()), env=app_env(home))
            display = run.display.name
            s.wait_for("return !!(window.__SHELL__ && document.readyState === 'complete');")
            check.equal("the window starts with the plain title", wait_title(display, TITLE), [TITLE])
            # Listen first, then enter the symbol as the toolbar does.
            s.execute_async(
                "window.__market = {status: [], depth: []};"
                "Promise.all(["
                " window.__SHELL__.listen('l2-connection-status', p => window.__market.status.push(p)),"
                " window.__SHELL__.listen('depth-update', p => window.__market.depth.push(p))"
                "]).then(() => done(true));")
            check.equal("connect_symbol answers null", s.invoke("connect_symbol", {"symbol": " msft "}),
                        ["ok", None])
            status = s.wait_for("return window.__market.status.length && window.__market.status[0];")
            check.equal("l2-connection-status reaches the page", status,
                        {"connected": True, "symbol": "MSFT", "protocol": "ws", "level": "l2"})
            depth = s.wait_for(
                "const d = window.__market.depth.filter(p => p.update_count === 4);"
                "return d.length ? d[0] : null;")
            check.equal("depth-update carries the book's best levels",
                        (depth["best_bid"], depth["best_ask"], [l["price"] for l in depth["bids"]],
                         [l["total_size"] for l in depth["asks"]]),
                        (410.25, 410.3, [410.25, 410.2], [200, 400]))
            want = "MSFT \u2014 " + TITLE
            check.equal("the title carries the symbol", wait_title(display, want), [want])
            run.screenshot("e2e-market.png")
            check.equal("disconnect_l2 answers null", s.invoke("disconnect_l2"), ["ok", None])
            check.equal("the title is plain again", wait_title(display, TITLE), [TITLE])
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
