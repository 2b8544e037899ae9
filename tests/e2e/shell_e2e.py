#!/usr/bin/env python3
"""End-to-end test of the program's window under Xvfb, driven by WebKitWebDriver.

usage: shell_e2e.py <path to murvex> <output dir>

Checks the window (title, size), the ID pill against get_device_id, rejections of the page
bridge, an event round trip and the page's look (a screenshot in <output dir>), and prints
the measured command round trip.
"""
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from murvex_e2e import Copy, Xvfb, free_port  # noqa: E402

FAILURES = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        FAILURES.append(what)


def main():
    binary, out_dir = os.path.abspath(sys.argv[1]), sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    xvfb = Xvfb(1920, 1080)
    env = xvfb.env()
    d = None
    try:
        d = Copy("murvex", None, xvfb, free_port(), out_dir)
        d.open(binary)

        # The page is up once the ID pill shows digits.
        pill = ""
        deadline = time.time() + 30
        while time.time() < deadline:
            pill = d.run("var e = document.querySelector('.connection-id');"
                         "return e ? e.textContent : '';")
            if re.search(r"\d{6}", pill):
                break
            time.sleep(0.1)

        device_id = d.invoke("get_device_id")
        check(device_id["ok"] and re.fullmatch(r"\d{6}", device_id["value"] or "") is not None,
              f"get_device_id answers six digits: {device_id}")
        check(pill == "Your ID" + str(device_id.get("value")),
              f"the ID pill shows the device ID: {pill!r}")
        check(d.run("return document.title;") == "Murvex - Remote Desktop", "the page's title")

        # The window itself: the shell's title and size.
        wins = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Murvex$"], env=env,
                              capture_output=True, text=True).stdout.split()
        check(len(wins) == 1, f"one window titled \"Murvex\": {wins}")
        if wins:
            geo = subprocess.run(["xdotool", "getwindowgeometry", wins[0]], env=env,
                                 capture_output=True, text=True).stdout
            check("Geometry: 1200x800" in geo, f"the window is 1200x800: {geo.strip()}")
        rect = d.req("GET", f"/session/{d.sid}/window/rect")
        check((rect["width"], rect["height"]) == (1200, 800), f"window rect {rect}")

        # The bridge's answers and rejections.
        refused = d.invoke("plugin:dialog|confirm", {"message": "x"})
        check(refused == {"ok": False, "error": "Command plugin:dialog|confirm not allowed by ACL",
                          "type": "string"}, f"confirm is refused by the list: {refused}")
        via_page = d.run_async("window.confirm('sure?').then(function (v) { done(['ok', v]); },"
                               "function (e) { done(['rejected', e]); });")
        check(via_page == ["rejected", "Command plugin:dialog|confirm not allowed by ACL"],
              f"the page's confirm is routed to the dialog plug-in: {via_page}")
        for cmd in ("plugin:fs|read_text_file", "plugin:clipboard-manager|read_image"):
            r = d.invoke(cmd)
            check(r.get("error") == f"Command {cmd} not allowed by ACL", f"{cmd}: {r}")
        unknown = d.invoke("no_such_command")
        check(not unknown["ok"] and unknown["type"] == "string" and
              "no_such_command" in unknown["error"], f"an unknown command is named: {unknown}")
        bad = d.invoke("send_mouse_move", {"x": 1.5, "y": 0})
        check(not bad["ok"] and "`x`" in bad["error"], f"a mistyped argument: {bad}")
        check(d.invoke("plugin:app|name") == {"ok": True, "value": "Murvex"}, "plugin:app|name")
        check(d.invoke("plugin:app|version") == {"ok": True, "value": "0.2.0"},
              "plugin:app|version")
        monitors = d.invoke("get_monitors")
        check(monitors["ok"] and isinstance(monitors["value"], list), f"get_monitors: {monitors}")

        # Clipboard and file plug-ins.
        r = d.invoke("plugin:clipboard-manager|write_text", {"text": "murvex e2e ✓"})
        check(r == {"ok": True, "value": None}, f"write_text: {r}")
        r = d.invoke("plugin:clipboard-manager|read_text")
        check(r == {"ok": True, "value": "murvex e2e ✓"}, f"read_text reads it back: {r}")
        path = os.path.join(os.path.abspath(out_dir), "fs-plugin.bin")
        r = d.invoke("plugin:fs|write", {"path": path, "data": [0, 1, 255]})
        check(r == {"ok": True, "value": None}, f"fs write: {r}")
        r = d.invoke("plugin:fs|read", {"path": path})
        check(r == {"ok": True, "value": [0, 1, 255]}, f"fs read reads it back: {r}")
        r = d.invoke("plugin:fs|write", {"path": path, "data": [256]})
        check(not r["ok"] and open(path, "rb").read() == bytes([0, 1, 255]),
              f"a bad byte is refused and the file is untouched: {r}")
        # A named pipe without a reader would hold a write for good: refused, off the main loop.
        fifo = os.path.join(os.path.abspath(out_dir), "fs-plugin.fifo")
        if os.path.lexists(fifo):
            os.unlink(fifo)
        os.mkfifo(fifo)
        r = d.invoke("plugin:fs|write", {"path": fifo, "data": [1]})
        check(not r["ok"] and r["error"] == f"failed to write {fifo}: not a regular file",
              f"fs write to a named pipe is refused: {r}")
        r = d.invoke("get_device_id")
        check(r["ok"], f"the window answers after it: {r}")

        # The full-screen toggle asks the main thread for the state and hands over the change.
        for _ in range(2):
            r = d.invoke("toggle_fullscreen")
            check(r == {"ok": True, "value": None}, f"toggle_fullscreen answers null: {r}")

        # The file picker: bad options are refused before any dialog opens; a cancelled
        # dialog answers null.
        r = d.invoke("plugin:dialog|open", {"options": {"multiple": "yes"}})
        check(not r["ok"] and "`multiple`" in r["error"], f"open with a bad option: {r}")
        d.run("window.__picked = 'pending';"
              "window.__MURVEX_INTERNALS__.invoke('plugin:dialog|open',"
              " {options: {title: 'Pick', filters: [{name: 'Text', extensions: ['txt']}]}})"
              ".then(function (v) { window.__picked = v; },"
              " function (e) { window.__picked = 'error: ' + e; });")
        picker = []
        deadline = time.time() + 10
        while not picker and time.time() < deadline:
            picker = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Pick$"],
                                    env=env, capture_output=True, text=True).stdout.split()
            time.sleep(0.1)
        check(len(picker) == 1, f"the file picker opens: {picker}")
        picked = "pending"
        if picker:
            subprocess.run(["xdotool", "windowfocus", "--sync", picker[0]], env=env)
            subprocess.run(["xdotool", "key", "Escape"], env=env)
            deadline = time.time() + 10
            while picked == "pending" and time.time() < deadline:
                picked = d.run("return window.__picked;")
                time.sleep(0.1)
        check(picked is None, f"a cancelled picker answers null: {picked!r}")

        # The page's alert opens a native message box.
        def visible():
            return set(subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "murvex"],
                                      env=env, capture_output=True, text=True).stdout.split())
        before = visible()
        d.run("alert('Hello from the page');")
        boxes = set()
        deadline = time.time() + 10
        while not boxes and time.time() < deadline:
            boxes = visible() - before
            time.sleep(0.1)
        check(len(boxes) == 1, f"alert opens a message box: {boxes}")
        for box in boxes:
            subprocess.run(["xdotool", "windowfocus", "--sync", box], env=env)
            subprocess.run(["xdotool", "key", "Return"], env=env)
        deadline = time.time() + 10
        while boxes and (visible() & boxes) and time.time() < deadline:
            time.sleep(0.1)
        check(not (visible() & boxes), "the message box closes with its button")

        # Events: listen, deliver, unlisten.
        echo = d.run_async("""
            var R = window.__MURVEX_INTERNALS__, got = [];
            var h = R.transformCallback(function (e) { got.push(e); });
            R.invoke('plugin:event|listen', {event: 'e2e-echo', target: {kind: 'Any'}, handler: h})
              .then(function (id) {
                return R.invoke('plugin:event|emit', {event: 'e2e-echo', payload: {n: 1}})
                  .then(function () {
                    return R.invoke('plugin:event|unlisten', {event: 'e2e-echo', eventId: id});
                  })
                  .then(function () {
                    return R.invoke('plugin:event|emit', {event: 'e2e-echo', payload: {n: 2}});
                  })
                  .then(function () { setTimeout(function () { done([id, got]); }, 200); });
              }, function (e) { done(['failed', e]); });""")
        check(isinstance(echo[0], int) and
              echo[1] == [{"event": "e2e-echo", "id": echo[0], "payload": {"n": 1}}],
              f"an event reaches its listener once and not after unlisten: {echo}")

        # A call nested past the bound is refused before it is read; the shell goes on.
        deep = d.run_async("""
            var port = window.webkit.messageHandlers.murvex;
            function emit(n) {
              return port.postMessage('["plugin:event|emit",{"event":"e2e-deep","payload":' +
                                      '['.repeat(n) + ']'.repeat(n) + '}]');
            }
            emit(100000).then(function (refused) {
              return emit(100).then(function (fine) {
                return window.__MURVEX_INTERNALS__.invoke('plugin:app|name').then(function (v) {
                  done([refused, fine, v]);
                });
              });
            }, function (e) { done(['failed', String(e)]); });""")
        check(deep == ["0invalid call from the page: nests deeper than 128 levels", "1null",
                       "Murvex"], f"a call nested 100,000 deep is refused: {str(deep)[:300]}")

        print(f"screenshot: {d.screenshot(os.path.join(out_dir, 'murvex-main.png'))}")

        # Measurement, not a check: sequential command round trips from the page.
        # The page's clock is coarse (about 1 ms), so calls are timed in batches of 100.
        rt = d.run_async("""
            var R = window.__MURVEX_INTERNALS__, batches = 20, per = 100, means = [];
            var start = performance.now(), t = start, i = 0;
            function one() {
              if (i === batches * per) {
                done({mean: (performance.now() - start) / i, worst: Math.max.apply(null, means)});
                return;
              }
              R.invoke('get_device_id').then(function () {
                if (++i % per === 0) {
                  var now = performance.now();
                  means.push((now - t) / per);
                  t = now;
                }
                one();
              });
            }
            one();""")
        print(f"measure: get_device_id round trip, 2000 sequential calls: mean {rt['mean']:.3f} ms, "
              f"slowest batch of 100: {rt['worst']:.3f} ms per call")

        # A page of another origin gets no bridge, and its direct calls are refused.
        d.req("POST", f"/session/{d.sid}/url", {"url": "about:blank"})
        check(d.run("return typeof window.__MURVEX_INTERNALS__;") == "undefined",
              "a foreign page has no bridge")
        foreign = d.run_async("""
            var port = window.webkit.messageHandlers.murvex, out = [];
            function ask(cmd) {
              return port.postMessage(JSON.stringify([cmd, {}])).then(function (a) { out.push(a); });
            }
            ask('get_device_id').then(function () { return ask('plugin:app|name'); })
              .then(function () { done(out); }, function (e) { done(['failed', String(e)]); });""")
        check(foreign == ["0command get_device_id refused: the page is not of the application's "
                          "origin", "0Command plugin:app|name not allowed by ACL"],
              f"calls from a foreign page are refused: {foreign}")
    finally:
        if d:
            d.stop()
        xvfb.stop()
    if FAILURES:
        sys.exit(f"{len(FAILURES)} check(s) failed")


if __name__ == "__main__":
    main()
