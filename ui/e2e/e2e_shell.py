#!/usr/bin/env python3
"""End-to-end test of the window shell with the embedded page, driven through WebKitWebDriver
under Xvfb. The program is the shell harness (harness.cpp)."""

import argparse
import os
import sys
import time

from webdriver import Checks, Display, Session, x11_windows

AWKWARD = {
    "text": "q\"uote 'single' \\back\\slash </script><script>alert(1)</script> \u2028line\u2029para",
    "nested": [1, 2.5, None, True, {"k": "\\u0000 \n\t"}],
    "emoji": "\U0001F600",
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--artifacts", required=True)
    a = ap.parse_args()
    os.makedirs(a.artifacts, exist_ok=True)
    check = Checks()
    display = Display()
    session = None
    try:
        session = Session(a.program, display, env={"TESSIV2_AUTOMATION": "1"},
                          log_path=os.path.join(a.artifacts, "e2e-shell-driver.log"))
        s = session

        version = s.wait_for("const e = document.querySelector('.version'); return e && e.textContent;")
        check.equal("page shows the version it got from get_version", version, "vharness")

        wins = x11_windows(display.name)
        check.equal("one window, retitled by the start-up hook", [w["title"] for w in wins],
                    ["shell harness"])
        if wins:
            w = wins[0]
            check.equal("window opens at 1400x800", (w["width"], w["height"]), (1400, 800))
            check.equal("minimum size hint 1100x600", (w["min_width"], w["min_height"]), (1100, 600))
        s.call("POST", "/window/rect", {"width": 700, "height": 400})
        time.sleep(0.5)
        rect = s.call("GET", "/window/rect")
        check.true("window does not shrink below 1100x600",
                   rect["width"] >= 1100 and rect["height"] >= 600, str(rect))
        s.call("POST", "/window/rect", {"width": 1400, "height": 800})

        check.equal("the page sees only invoke and listen",
                    s.execute("return Object.keys(window.__SHELL__).sort()"), ["invoke", "listen"])

        # Events arrive intact and before the answer of the call that caused them, also in a burst.
        result = s.execute_async("""
            const payload = arguments[0];
            const got = [];
            window.__SHELL__.listen('echo', p => got.push(p)).then(() => {
              const calls = [];
              for (let i = 0; i < 40; i++) {
                calls.push(window.__SHELL__.invoke('echo_event', {name: 'echo', payload: {i, payload}})
                  .then(answer => ({i, answer, seen: got.some(p => p.i === i)})));
              }
              return Promise.all(calls);
            }).then(rows => done({rows, got}), e => done({error: String(e)}));
        """, AWKWARD)
        rows = result.get("rows", [])
        check.equal("burst answered", (len(rows), result.get("error")), (40, None))
        check.true("every event reached the page before its answer", all(r["seen"] for r in rows))
        check.true("answers carry the payload intact",
                   all(r["answer"] == {"i": r["i"], "payload": AWKWARD} for r in rows))
        # (each answer comes from its own thread, so the events may arrive in any order)
        check.equal("events carry the payload intact, each once",
                    sorted(result.get("got", []), key=lambda p: p["i"]),
                    [{"i": i, "payload": AWKWARD} for i in range(40)])

        for name in ["GET_VERSION", "get_version ", "dropped", "anything"]:
            check.equal(f"{name!r} is refused", s.invoke(name), ["error", f"Command {name} not found"])

        # The page's security policy: no inline script; inline styles work.
        csp = s.execute_async("""
            const seen = [];
            document.addEventListener('securitypolicyviolation', e => seen.push(e.violatedDirective));
            const el = document.createElement('script');
            el.textContent = 'window.__inlineRan = true;';
            document.body.appendChild(el);
            const box = document.createElement('div');
            box.setAttribute('style', 'height: 37px');
            document.body.appendChild(box);
            setTimeout(() => done({ran: window.__inlineRan === true, seen,
                                    height: box.getBoundingClientRect().height}), 300);
        """)
        check.equal("an inline script does not run", csp["ran"], False)
        check.true("the refusal is a script-src violation",
                   any(d.startswith("script-src") for d in csp["seen"]), str(csp["seen"]))
        check.equal("an inline style takes effect", csp["height"], 37)

        # Nothing leaves the app's own pages.
        s.execute("window.open('https://example.com/'); location.href = 'https://example.com/';")
        time.sleep(1)
        check.equal("navigation away is refused", s.call("GET", "/url"), "tessiv2://localhost/index.html")
        check.equal("no second window", len(s.call("GET", "/window/handles")), 1)

        shot = s.screenshot(os.path.join(a.artifacts, "e2e-shell.png"))
        check.true("screenshot kept", os.path.getsize(shot) > 1000)

        # close_window closes the window and the program ends.
        try:
            s.execute("window.__SHELL__.invoke('close_window', {}); return 1;")
        except Exception:
            pass  # the session may end with the window before the script answers
        deadline = time.time() + 15
        while x11_windows(display.name) and time.time() < deadline:
            time.sleep(0.2)
        check.equal("the window is gone after close_window", x11_windows(display.name), [])
    except Exception as e:  # a broken session still reports what it got so far
        check.failed.append(f"{type(e).__name__}: {e}")
        print(f"FAIL {type(e).__name__}: {e}")
    finally:
        if session:
            session.close()
        display.close()
    if check.failed:
        if session:
            print("--- end of the driver and program output ---\n" + session.log_tail())
        print(f"{len(check.failed)} check(s) failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
