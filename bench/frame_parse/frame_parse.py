#!/usr/bin/env python3
"""The controller page's cost per received frame, measured in the real web view.

usage: frame_parse.py <murvex> [seconds of streaming, default 10]

Starts murvex under Xvfb (1280x800) through WebKitWebDriver, puts the page's frame reader
(frontend/src/peer/frameReader.ts, transpiled as it stands) and measure.js into the page,
and for a 1080p and a 4K frame reports, per frame, the time from the relay message's text to
the Blob and its object URL, the old way (JSON.parse of envelope and payload, then a copy
into bytes) against the reader; then streams at 30 frames a second, read the old way, by the
reader and by the reader in a worker, and shown in an image either with a new src at once or
only after the previous load, and reports the share of time spent in the frame handler, the web process' main-thread CPU time,
how many frames were painted and how long each took from message to paint.
Run it inside `flock /work/wt/measure.lock`.
"""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import murvex_e2e as e2e  # noqa: E402

SIZES = [("1080p", 1920, 1080), ("4K", 3840, 2160)]
QUALITY = 0.5  # the host's JPEG quality
SHOW = {None: "not shown", "swap": "shown, src at once", "wait": "shown, after the load"}


def reader_script():
    """frameReader.ts as a plain script that sets window.__frameReader."""
    js = subprocess.run(
        ["node", "-e", """
const ts = require('typescript');
const src = require('fs').readFileSync(process.argv[1], 'utf8');
const out = ts.transpileModule(src, { compilerOptions: { target: ts.ScriptTarget.ES2020,
  module: ts.ModuleKind.CommonJS } }).outputText;
process.stdout.write('(function(){var exports={};' + out + ';window.__frameReader=exports;})();');
""", os.path.join(ROOT, "frontend", "src", "peer", "frameReader.ts")],
        cwd=os.path.join(ROOT, "frontend"), capture_output=True, text=True, check=True)
    return js.stdout


def web_processes(display):
    """The WebKitWebProcess pids whose DISPLAY is ours (root reads every process' environ)."""
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if not f.read().startswith("WebKitWebProces"):
                    continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"DISPLAY={display}".encode() in f.read().split(b"\0"):
                    pids.append(pid)
        except OSError:
            continue
    return pids


def main_thread_cpu(pids):
    """CPU seconds used so far by the main thread of each process, summed: scheduling delays
    caused by other load on the machine do not count, unlike a clock inside the page."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/task/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            continue
    return total / os.sysconf("SC_CLK_TCK")


def fmt(s):
    if not s["n"]:
        return "    -       -       -"
    return f"{s['median']:7.1f} {s['p95']:7.1f} {s['mean']:7.2f}"


def cpu_share(s):
    return "    -" if s["mainThreadCpu"] is None else f"{100 * s['mainThreadCpu']:5.1f} %"


def half(s, which):
    h = s[f"showLatency{which}Half"]
    return f"{h['median']:.0f}" if h["n"] else "-"


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    murvex = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) == 3 else 10.0
    e2e.enter_namespaces(sys.argv)
    reader = reader_script()
    with open(os.path.join(HERE, "measure.js")) as f:
        measure = f.read()
    out_dir = tempfile.mkdtemp(prefix="frame-parse-")
    results = {}
    with e2e.Run(out_dir) as run:
        x = run.xvfb("controller", 1280, 800)
        page = run.copy("controller", None, x, e2e.free_port())
        page.open(murvex)
        page.req("POST", page.s("/timeouts"), {"script": 600000})
        e2e.wait_for("the page", lambda: page.run("return document.readyState") == "complete"
                     and page.page_text().strip(), timeout=30)
        page.run(reader + "\nwindow.__frameReaderSource = arguments[0];\n" + measure, reader)
        for name, w, h in SIZES:
            prep = page.run_async(
                "window.__frameBench.prepare(arguments[0], arguments[1], arguments[2], 4)"
                ".then(done, function (e) { done({error: String(e)}); });", w, h, QUALITY)
            if "error" in prep or not prep["same"]:
                sys.exit(f"{name}: the reader does not read the frame as the old way does: {prep}")
            timing = page.run_async("done(window.__frameBench.timeReaders(60));")
            streams = []
            pids = web_processes(x.display)
            for way, show in (("old", None), ("reader", None), ("worker", None),
                              ("old", "swap"), ("reader", "swap"), ("reader", "wait"),
                              ("worker", "wait")):
                cpu = main_thread_cpu(pids)
                print(f"{name}: {way}, {SHOW[show]}", file=sys.stderr, flush=True)
                s = page.req("POST", page.s("/execute/async"), {
                    "script": "var done = arguments[arguments.length - 1];"
                              "window.__frameBench.stream(arguments[0], arguments[1], arguments[2]).then(done);",
                    "args": [way, seconds, show]}, timeout=seconds * 4 + 60)
                s["mainThreadCpu"] = (main_thread_cpu(pids) - cpu) / s["seconds"] if pids else None
                streams.append(s)
            results[name] = {"prepare": prep, "timing": timing, "stream": streams}

    with open(os.path.join(out_dir, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    load = os.getloadavg()
    print(f"load average at the end: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    for name, r in results.items():
        p, t = r["prepare"], r["timing"]
        kb = sum(p["jpegBytes"]) / len(p["jpegBytes"]) / 1024
        mb = sum(p["textChars"]) / len(p["textChars"]) / 1e6
        print(f"\n{name}: JPEG {kb:.0f} KB, relay message {mb:.2f} MB of text")
        print(f"  per frame, ms (median p95 mean; the page's clock counts whole ms), {t['old']['n']} rounds:")
        print(f"    message text to object URL, old way   {fmt(t['old'])}")
        print(f"    message text to object URL, reader    {fmt(t['reader'])}")
        print(f"    of which: envelope JSON.parse         {fmt(t['envelopeParse'])}")
        print(f"              payload JSON.parse          {fmt(t['payloadParse'])}")
        print(f"              payload text reader         {fmt(t['payloadReader'])}")
        print(f"  30 frames/s for {seconds:.0f} s: share of time the page's script thread spent in the frame "
              "handler, CPU time of the web process' main thread (script, layout, paint) per second; ms from message to object URL and, when shown, to paint")
        for s in r["stream"]:
            line = (f"    {s['reader']:6} {SHOW[s['show']]:22}: handler {100 * s['handlerShare']:5.1f} %,"
                    f" main thread CPU {cpu_share(s)},"
                    f" to URL {fmt(s['toUrl'])}")
            if s["show"]:
                line += (f", painted {s['painted']}/{s['frames']}, to paint {fmt(s['showLatency'])}"
                         f" (medians of first/second half {half(s, 'First')}/{half(s, 'Second')})")
            print(line)
    print(f"\nraw results: {os.path.join(out_dir, 'results.json')}")


if __name__ == "__main__":
    main()
