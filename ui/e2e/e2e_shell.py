#!/usr/bin/env python3
"""End-to-end test of the window shell with the embedded page, driven through WebKitWebDriver
under Xvfb. The program is the shell harness (harness.cpp)."""

import sys
import time

from webdriver import Run

AWKWARD = {
    "text": "q\"uote 'single' \\back\\slash </script><script>alert(1)</script> \u2028line\u2029para",
    "nested": [1, 2.5, None, True, {"k": "\\u0000 \n\t"}],
    "emoji": "\U0001F600",
}


def main():
    with Run("e2e-shell", __doc__) as run:
        s = run.start(env={"TESSIV2_AUTOMATION": "1"})
        run.expect_version("vharness")
        run.expect_main_window("shell harness")  # retitled by the start-up hook

        check = run.check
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

        # Calls answered on threads of their own, each racing the main thread that delivers the
        # answer: WebKit's side of every call is let go on the main thread, and the window lives on.
        answered = s.execute_async("""
            const calls = [];
            for (let i = 0; i < 500; i++) calls.push(window.__SHELL__.invoke('answer_later', {}));
            Promise.all(calls).then(a => done(a.filter(x => x === null).length), e => done(String(e)));
        """)
        check.equal("500 calls answered from worker threads", answered, 500)
        run.expect_version("vharness")

        for name in ["GET_VERSION", "get_version ", "dropped", "anything"]:
            run.expect_refused(name)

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

        run.screenshot("e2e-shell.png")
        run.close_window()
    return run.status()


if __name__ == "__main__":
    sys.exit(main())
