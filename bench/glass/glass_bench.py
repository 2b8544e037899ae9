#!/usr/bin/env python3
"""Glass to glass: how long after the host's screen changes the controller has painted it.

usage: glass_bench.py [--seconds S] [--rounds N] [--only NAME,...] [--out DIR] <murvex> <murvex-signal> <glass_painter> <glass_reference>
       glass_bench.py --table RESULT.json...

Two real copies on two X servers share a screen through the real murvex-signal (the
end-to-end harness of tests/e2e). glass_painter draws a frame code on the host's screen every
16 ms and logs when each code reached the screen; glass_probe.js, installed into both pages,
stamps each frame as the host page receives and sends it and as the controller page receives,
decodes and paints it, and reads the code back from the painted image. One machine, one clock.

Each case (NAME: 1080p, four, split, taskset; 4k on request) places the copies on its
processors and first runs the reference there: the web view alone (glass_reference, the
program's own web-view set-up, no capture, no React), a sender page writing the host page's
relay text of a real frame every 33 ms through murvex-signal and a receiver page reading it to
an <img> by the fastest sound route, for S/2 seconds. Then the copies run for S seconds (60)
of a screen that changes continuously, and the controller's image gets a local 30 fps stream
of the frames it received, each put on once the one before is decoded and painted: what this
web view paints at best, the ceiling. That is one round; each case runs N rounds (3) in a
row, and the table judges the rounds' medians, each round's figures beside them. Results go
to DIR/<name>.json, a round's to DIR/round-K/<name>.json (DIR: build/bench/glass); the table
puts each case beside its reference and checks the targets.
"""
import argparse
import bisect
import contextlib
import datetime
import json
import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import murvex_e2e as e2e  # noqa: E402
import two_copies_e2e as tc  # noqa: E402

TICK_MS = 16
CEILING_FPS, CEILING_SECONDS = 30, 10
WARM_UP_S = 5
HOST_DUMP_TIMEOUT_S = 60
# name, host screen, code block in screen pixels, processors of the host, of the controller and
# of murvex-signal (None: all). Split stands for two small computers; the server, the network
# between them, gets a processor of neither.
CONFIGS = {
    "1080p": ("1080p, all processors", (1920, 1080), 32, None, None, None),
    "four": ("1080p, both on 0-3", (1920, 1080), 32, {0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}),
    "split": ("1080p, host 0,1, controller 2,3", (1920, 1080), 32, {0, 1}, {2, 3}, {4}),
    "taskset": ("1080p, taskset -c 0,1", (1920, 1080), 32, {0, 1}, {0, 1}, {0, 1}),
    "4k": ("4K", (3840, 2160), 64, None, None, None),
}
DEFAULT_CASES = "1080p,four,split,taskset"
REFERENCE_IDS = ("900001", "900002")  # sender, receiver
REFERENCE_WARM_MS, REFERENCE_TAIL_MS = 3000, 1500  # as glass_reference.html
CLK_TCK = os.sysconf("SC_CLK_TCK")


def now_ms():
    return time.time_ns() / 1e6


@contextlib.contextmanager
def on_cpus(cpus):
    """What is started inside runs on `cpus` (None: on every processor we may use)."""
    saved = os.sched_getaffinity(0)
    if cpus:
        os.sched_setaffinity(0, cpus)
    try:
        yield
    finally:
        os.sched_setaffinity(0, saved)


def cpus_text(cpus):
    return "all" if not cpus else ",".join(map(str, sorted(cpus)))


COMPOSITING = re.compile(r"web view compositing (on|off)[^:]*: (.*)")


def compositing(log_path):
    """'on' or 'off' and why, from the program's own log line."""
    try:
        with open(log_path, errors="replace") as f:
            for line in f:
                m = COMPOSITING.search(line)
                if m:
                    return {"mode": m.group(1), "why": m.group(2).strip()}
    except OSError:
        pass
    return None


def send_to_painted(sends, frames):
    """ms from each painted frame's ws.send to its paint, the send found by fingerprint: the
    latest one with the same fingerprint before the frame became a blob."""
    by_fp = {}
    for s in sends:
        if s[2] is not None:
            by_fp.setdefault(s[2], []).append(s[0])
    for v in by_fp.values():
        v.sort()
    out = []
    for f in frames:
        times = by_fp.get(f[1])
        if not times or f[0] is None:
            continue
        i = bisect.bisect_right(times, f[0]) - 1
        if i >= 0:
            out.append(f[5] - times[i])
    return out


# A frame the receiver has not had this long since it was sent is lost: the relay's p99 is
# well under it even on two shared processors.
LOST_AFTER_MS = 1000


def lost_frames(sends, receiver):
    """(frames sent but never received, frames sent too close to the receiver's dump to tell)."""
    got = {m[1] for m in receiver["messages"]}
    judged_until = receiver["now"] - LOST_AFTER_MS
    missing = [s for s in sends if s[2] is not None and s[2] not in got]
    lost = sum(1 for s in missing if s[1] <= judged_until)
    return lost, len(missing) - lost


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class GlassPainter:
    def __init__(self, binary, xvfb, block, log_path):
        self.log_path = log_path
        self.proc = subprocess.Popen([binary, str(block), "0", "0", str(TICK_MS), log_path],
                                     env=xvfb.env(), stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if line != "ready":
            e2e.stop_process(self.proc)
            raise RuntimeError(f"glass_painter did not start: {line!r}")

    def drawn(self):
        """Counter (as the code carries it) -> when it was on the screen, ms of CLOCK_REALTIME."""
        out = {}
        with open(self.log_path) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 2:
                    out[int(parts[0]) & 0xFFFFF] = int(parts[1]) / 1e6
        return out

    def stop(self):
        e2e.stop_process(self.proc)


# --- processes, from /proc -----------------------------------------------------------------
def our_processes():
    """outer pid -> (pid in our namespace, name, outer parent pid, cpu ticks, RSS in KB)."""
    mine = os.readlink("/proc/self/ns/pid")
    out = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{d}/ns/pid") != mine:
                continue
            with open(f"/proc/{d}/status") as f:
                status = dict(line.split(":", 1) for line in f.read().splitlines() if ":" in line)
            with open(f"/proc/{d}/stat") as f:
                stat = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        out[int(d)] = (int(status["NSpid"].split()[-1]), status["Name"].strip(),
                       int(status["PPid"]), int(stat[11]) + int(stat[12]),
                       int(status.get("VmRSS", "0 kB").split()[0]))
    return out


def label_processes(procs, roots):
    """outer pid -> label, for the processes below each root (label -> pid in our namespace)."""
    by_inner = {v[0]: pid for pid, v in procs.items()}
    labels = {}
    for label, inner in roots.items():
        top = by_inner.get(inner)
        if top is None:
            continue
        todo, seen = [top], set()
        while todo:
            pid = todo.pop()
            if pid in seen:
                continue
            seen.add(pid)
            todo += [p for p, v in procs.items() if v[2] == pid]
            name = procs[pid][1]
            if name in ("unshare", "sh", "WebKitWebDriver"):
                continue
            base = f"{label} {name}" if name != label else label
            n, tag = 2, base
            while tag in labels.values():
                tag, n = f"{base} #{n}", n + 1
            labels[pid] = tag
    return labels


def slope_per_minute(points):
    """Least-squares slope of (seconds, value) points, per minute."""
    if len(points) < 3:
        return None
    xs, ys = [p[0] for p in points], [p[1] for p in points]
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    sxx = sum((x - mx) ** 2 for x in xs)
    return 60 * sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx if sxx else None


# A process's memory is flat when the floor of the run's second half (its lower quartile) is at
# most this much above the first half's: a garbage collector's sawtooth, spikes included, keeps
# its floor, while growth raises it and does not hide in a slope fitted over the teeth. A
# 60 s window of a web process's sawtooth moves its floor by about 10 MB either way.
RSS_FLAT_MB = 10
RSS_FLAT_SHARE = 0.05  # of the first half's floor, when that is more


def rss_flat(growth, first_floor):
    return growth <= max(RSS_FLAT_MB, RSS_FLAT_SHARE * first_floor)


def floor_growth(points):
    """(first half's lower quartile, the second half's minus it) of (seconds, value) points."""
    if len(points) < 8:
        return None, None
    mid = (points[0][0] + points[-1][0]) / 2
    first = [v for s, v in points if s < mid]
    second = [v for s, v in points if s >= mid]
    if len(first) < 4 or len(second) < 4:
        return None, None
    first_floor = percentile(first, 25)
    return first_floor, percentile(second, 25) - first_floor


def percentile(values, p):
    if not values:
        return None
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def median(values):
    return statistics.median(values) if values else None


# --- one configuration ---------------------------------------------------------------------
def probe_source():
    with open(os.path.join(HERE, "glass_probe.js")) as f:
        return f.read()


def install_probe(copy, options):
    r = copy.run_async(probe_source() + """
        window.__glassProbe.install(arguments[0]).then(
          function (v) { done({ok: true}); }, function (e) { done({ok: false, error: String(e)}); });
        """, options)
    if not r.get("ok"):
        raise RuntimeError(f"{copy.name}: the probe did not install: {r}")


def dump(copy, timeout=60):
    return copy.req("POST", copy.s("/execute/sync"),
                    {"script": "return window.__glassProbe.dump();", "args": []}, timeout=timeout)


def page_clock_error(copy, tries=8):
    """How far the page's timeOrigin + now() lies outside a CLOCK_REALTIME bracket of it, ms.

    The bench compares the pages' stamps with the painter's, so they must share one clock.
    """
    best = None
    for _ in range(tries):
        before = now_ms()
        t = copy.run("return performance.timeOrigin + performance.now();")
        after = now_ms()
        err = max(0.0, before - t - 1, t - after)  # the page's clock ticks in whole ms
        if best is None or err < best[0]:
            best = (err, after - before)
    return {"outside_ms": best[0], "bracket_ms": best[1]}


DELIVERY = re.compile(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+)Z.*screen-frame delivery: "
                      r"(\d+) delivered, (\d+) replaced, (\d+) events waiting")


def shell_delivery(log_path, t_start, t_end):
    """The shell's once-a-second debug lines on frame delivery, inside the window."""
    rows = []
    with open(log_path, errors="replace") as f:
        for line in f:
            m = DELIVERY.search(line)
            if not m:
                continue
            t = datetime.datetime.fromisoformat(m.group(1)).replace(
                tzinfo=datetime.timezone.utc).timestamp() * 1000
            if t_start <= t <= t_end:
                rows.append((t, int(m.group(2)), int(m.group(3)), int(m.group(4))))
    if not rows:
        return None
    span_s = max(1.0, (rows[-1][0] - rows[0][0]) / 1000 + 1)
    return {"delivered_per_s": sum(r[1] for r in rows) / span_s,
            "replaced_per_s": sum(r[2] for r in rows) / span_s,
            "waiting_max": max(r[3] for r in rows),
            "waiting_per_min": slope_per_minute([(r[0] / 1000, r[3]) for r in rows])}


def capture_fps_lines(log_path, begin, end):
    """The capture loop's FPS lines written between two offsets of its log."""
    with open(log_path, "rb") as f:
        f.seek(begin)
        text = f.read(end - begin).decode(errors="replace")
    return [int(m.group(1)) for m in re.finditer(r"\] FPS: (\d+)", text)]


class ReferencePage:
    """One glass_reference page; it writes its stamps to `result` and exits after its run."""

    def __init__(self, binary, role, xvfb, seconds, out_dir, ids):
        self.role = role
        self.log_path = os.path.join(out_dir, f"reference-{role}.log")
        self.result = os.path.join(out_dir, f"reference-{role}.json")
        home = os.path.join(out_dir, f"reference-{role}-home")
        os.makedirs(home, exist_ok=True)
        env = xvfb.env(GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1", HOME=home,
                       XDG_CONFIG_HOME=os.path.join(home, "config"),
                       XDG_DATA_HOME=os.path.join(home, "data"),
                       XDG_CACHE_HOME=os.path.join(home, "cache"))
        with open(self.log_path, "w") as log:
            self.proc = subprocess.Popen([binary, HERE, role, str(seconds), self.result, *ids],
                                         env=env, stdout=log, stderr=subprocess.STDOUT)

    def wait(self, timeout):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise TimeoutError(f"the reference {self.role} did not finish within {timeout:.0f} s; "
                               f"see {self.log_path}")
        with open(self.result) as f:
            return json.load(f)

    def stop(self):
        e2e.stop_process(self.proc)


def run_reference(key, bins, seconds, out):
    """The web view alone on the case's processors: what the frame's road costs without Murvex."""
    name, size, block, host_cpus, ctl_cpus, server_cpus = CONFIGS[key]
    signal_bin, reference_bin = bins[1], bins[3]
    out_dir = os.path.join(out, key, "reference")
    r = {"load_before": load_average(), "seconds": seconds}
    print(f"=== {name}, reference: load average {r['load_before']}", flush=True)
    try:
        with e2e.Run(out_dir) as run:
            with on_cpus(host_cpus):
                sender_x = run.xvfb("reference sender", 1920, 1080)
            with on_cpus(ctl_cpus):
                receiver_x = run.xvfb("reference receiver", 1920, 1080)
            with on_cpus(server_cpus):
                server = run.server(signal_bin)
            with run.step(f"the reference pages, {seconds} s"):
                with on_cpus(host_cpus):
                    sender = run.own(ReferencePage(reference_bin, "sender", sender_x, seconds,
                                                   out_dir, REFERENCE_IDS))
                with on_cpus(ctl_cpus):
                    receiver = run.own(ReferencePage(reference_bin, "receiver", receiver_x,
                                                     seconds, out_dir, REFERENCE_IDS[::-1]))
                roots = {"reference sender": sender.proc.pid,
                         "reference receiver": receiver.proc.pid,
                         "reference murvex-signal": server.proc.pid}
                samples = sample_processes(lambda: receiver.proc.poll() is not None
                                           and sender.proc.poll() is not None,
                                           seconds + 90)
                got_receiver = receiver.wait(10)
                got_sender = sender.wait(10)
            r["load_during"] = load_average()
            r["compositing"] = {"sender": compositing(sender.log_path),
                                "receiver": compositing(receiver.log_path)}
            for role, got in (("sender", got_sender), ("receiver", got_receiver)):
                if got.get("error"):
                    raise RuntimeError(f"the reference {role}: {got['error']}")
            r.update(analyse_reference(got_sender, got_receiver, seconds))
            r["processes"] = reference_processes(samples, roots, r["window"], r["frames_sent"])
    except (e2e.StepFailed, RuntimeError, OSError, ValueError) as e:
        r["error"] = f"reference: {e}"
    return r


def sample_processes(finished, timeout):
    """[(ms, our_processes())] once a second until finished() or timeout seconds."""
    samples, deadline = [], time.monotonic() + timeout
    while not finished():
        if time.monotonic() > deadline:
            raise TimeoutError(f"the reference did not finish within {timeout:.0f} s")
        samples.append((now_ms(), our_processes()))
        time.sleep(1)
    return samples


def process_costs(first, last, rss, labels, frames, window_s):
    """label -> processor time per frame and memory, as the table prints them."""
    out = {}
    for pid, label in sorted(labels.items(), key=lambda kv: kv[1]):
        if pid not in first or pid not in last:
            continue
        cpu_ms = (last[pid][3] - first[pid][3]) * 1000 / CLK_TCK
        mb = [(s, kb / 1024) for s, kb in rss.get(pid, [])]
        first_floor, floor_rise = floor_growth(mb)
        out[label] = {
            "cpu_ms_per_frame": cpu_ms / max(1, frames),
            "cpu_share": cpu_ms / 1000 / window_s,
            "rss_mb_start": first[pid][4] / 1024, "rss_mb_end": last[pid][4] / 1024,
            "rss_mb_floor_growth": floor_rise,
            "rss_mb_first_floor": first_floor,
            "rss_mb_peak": max((v for _, v in mb), default=0),
            "rss_mb_points": [(round(s, 1), round(v, 1)) for s, v in mb],
        }
    return out


def reference_processes(samples, roots, window, frames):
    """The reference's processes over its measured window, labelled as the copies' are."""
    t_start, t_end = window
    inside = [(t, p) for t, p in samples if t_start <= t <= t_end]
    if len(inside) < 2:
        return {}
    first, last = inside[0][1], inside[-1][1]
    rss = {}
    for t, procs in inside:
        for pid, v in procs.items():
            rss.setdefault(pid, []).append(((t - inside[0][0]) / 1000, v[4]))
    window_s = (inside[-1][0] - inside[0][0]) / 1000
    # Per frame sent in the sampled span, as the copies' costs are per frame the host sent.
    frames = max(1, round(frames * window_s / ((t_end - t_start) / 1000)))
    return process_costs(first, last, rss, label_processes(last, roots), frames, window_s)


def latest_before(times_by_fp, fp, t):
    """The latest of fp's times at or before t, or None: the reference repeats its frames."""
    times = times_by_fp.get(fp)
    if not times or t is None:
        return None
    i = bisect.bisect_right(times, t, key=lambda v: v[0]) - 1
    return times[i] if i >= 0 else None


def by_fingerprint(rows, fp_at, key):
    out = {}
    for row in rows:
        if row[fp_at] is not None:
            out.setdefault(row[fp_at], []).append(key(row))
    for v in out.values():
        v.sort()
    return out


def relay_stages(sends, messages, painted):
    """Each stage's ms from ws.send to paint, for painted frames matched by fingerprint: the
    latest message with the frame's fingerprint before its blob, the latest send before that.

    sends [t0, t1, fp, ...]; messages [t, fp, ...]; painted [t blob, fp, size, t src, t decoded,
    t painted, ...] as the probe dumps them.
    """
    send_by_fp = by_fingerprint(sends, 2, lambda s: (s[1], s[0]))  # sorted by return
    msg_by_fp = by_fingerprint(messages, 1, lambda m: (m[0],))
    stages = {k: [] for k in ("send_call", "relay", "controller_page", "to_blob", "blob_to_src",
                              "decode", "paint")}
    for f in painted:
        msg = latest_before(msg_by_fp, f[1], f[0] if f[0] is not None else f[3])
        snd = latest_before(send_by_fp, f[1], msg[0]) if msg else None
        add_road_stages(stages, f, snd and (snd[1], snd[0]), msg and msg[0])
    return stages


def add_road_stages(stages, f, snd, msg):
    """A painted frame f's stages from the ws.send call on. snd (called, returned) and msg
    (onmessage) are ms or None."""
    if snd is not None:
        stages["send_call"].append(snd[1] - snd[0])
        if msg is not None:
            stages["relay"].append(msg - snd[1])
    if msg is not None:
        stages["controller_page"].append(f[3] - msg)
        if f[0] is not None:
            stages["to_blob"].append(f[0] - msg)
    if f[0] is not None:
        stages["blob_to_src"].append(f[3] - f[0])
    if f[4] is not None:
        stages["decode"].append(f[4] - f[3])
        stages["paint"].append(f[5] - f[4])


def analyse_reference(sender, receiver, seconds):
    t_start = receiver["first"] + REFERENCE_WARM_MS
    t_end = t_start + seconds * 1000
    inside = lambda t: t is not None and t_start <= t <= t_end  # noqa: E731
    sends = [s for s in sender["sends"] if inside(s[0])]
    frames = [f for f in receiver["frames"] if f[8] == "live" and inside(f[3])]
    painted = [f for f in frames if f[6]]
    latency = send_to_painted(sender["sends"], painted)
    r = {"sent_per_s": len(sends) / seconds, "painted_per_s": len(painted) / seconds,
         "received_per_s": sum(1 for m in receiver["messages"] if inside(m[0])) / seconds,
         "images_per_s": len(frames) / seconds,
         "send_to_painted_n": len(latency), "probe_errors": receiver["errors"],
         "codes_rejected": sum(1 for f in painted if f[7] == -1),
         "window": (t_start, t_end), "frames_sent": len(sends),
         "stages_median_ms": {k: median(v) for k, v in
                              relay_stages(sender["sends"], receiver["messages"], painted).items()}}
    r["sent_not_received"], r["sent_too_late_to_judge"] = lost_frames(sends, receiver)
    for p in (50, 95):
        r[f"send_to_painted_p{p}"] = percentile(latency, p)
    return r


def run_config(key, bins, seconds, out, bare_host=False):
    """One round of a case: the reference, then the copies. out: this round's folder."""
    name, size, block, host_cpus, ctl_cpus, server_cpus = CONFIGS[key]
    out_dir = os.path.join(out, key)
    murvex, signal_bin, painter_bin = bins[:3]
    result = {"config": name, "key": key, "seconds": seconds,
              "cpus": {"host": cpus_text(host_cpus), "controller": cpus_text(ctl_cpus),
                       "murvex-signal": cpus_text(server_cpus)}}
    # Right before the copies, on the same processors.
    result["reference"] = run_reference(key, bins, max(10, seconds / 2), out)
    result["load_before"] = load_average()
    print(f"=== {name}: load average {result['load_before']}", flush=True)
    try:
        with e2e.Run(out_dir) as run:
            # Each process inherits the processors it is started on.
            with on_cpus(host_cpus):
                host_x = run.xvfb("host", *size)
            with on_cpus(ctl_cpus):
                ctl_x = run.xvfb("controller", 1920, 1080)
            with on_cpus(server_cpus):
                server = run.server(signal_bin)
            with on_cpus(host_cpus):
                host = run.copy("host", "glass-host", host_x, 4444, env={"MURVEX_LOG": "debug"})
            with on_cpus(ctl_cpus):
                ctl = run.copy("controller", "glass-ctl", ctl_x, 4445)
            with run.step("start both copies"):
                e2e.open_all((host, ctl), murvex)
                for c in (host, ctl):
                    c.wait_text("Server connected", 60)
                host_id = tc.device_id(host)
                # The code sits in the screen's top rows; the window moves out of its way.
                host.move_window(0, 2 * block)
                with on_cpus(host_cpus):
                    painter = run.own(GlassPainter(painter_bin, host_x, block,
                                                   os.path.join(out_dir, "painted.log")))
            with run.step("install the probes; the pages reconnect through them"):
                if not bare_host:
                    install_probe(host, {"role": "host"})
                install_probe(ctl, {"role": "controller", "code": {
                    "x": 0, "y": 0, "block": block, "screenWidth": size[0]}})
                server.stop()
                with on_cpus(server_cpus):
                    server.start()
                probed = (ctl,) if bare_host else (host, ctl)
                for c in probed:
                    e2e.wait_for(f"{c.name} to reconnect", lambda c=c: c.run(
                        "return window.__glassProbe.sockets") >= 1, timeout=30)
                for c in (host, ctl):
                    c.wait_text("Server connected", 30)
                time.sleep(0.5)  # registration is the first message on the new socket
                # Before the frames come: a page that falls behind answers late.
                clock_check = {c.name: page_clock_error(c) for c in (host, ctl)}
            with run.step("share the screen"):
                tc.connect(ctl, host_id)
                ctl.wait_text(f"Connected to {host_id}", 30)
                host.wait_text("Incoming connection", 30)
                host.click(host.button("Accept"))
                host.wait_text("● SHARING LIVE", 30)
                e2e.wait_for("the viewer to go live", lambda: tc.LIVE.search(ctl.page_text()),
                             timeout=30)
                time.sleep(WARM_UP_S)
            with run.step(f"measure {seconds} s"):
                roots = {"host": host.proc.pid, "controller": ctl.proc.pid,
                         "murvex-signal": server.proc.pid, "Xvfb host": host_x.proc.pid,
                         "Xvfb controller": ctl_x.proc.pid, "painter": painter.proc.pid}
                t_start = now_ms()
                log_start = os.path.getsize(host.log_path)
                first = our_processes()
                rss = {}  # pid -> [(s, KB)]
                kept = False
                while now_ms() < t_start + seconds * 1000:
                    procs = our_processes()
                    for pid, v in procs.items():
                        rss.setdefault(pid, []).append(((now_ms() - t_start) / 1000, v[4]))
                    if not kept and now_ms() > t_start + (seconds - 3) * 1000:
                        ctl.run("window.__glassProbe.keep = 60;")
                        kept = True
                    time.sleep(2)
                last = our_processes()
                t_end = now_ms()
                log_span = (log_start, os.path.getsize(host.log_path))
                labels = label_processes(last, roots)
                drawn = painter.drawn()
                # No new codes, so no new frames: a page that has fallen behind can catch up.
                painter.stop()
                ctl_dump = dump(ctl)
                host_dump = {"events": [], "sends": [], "samples": [], "errors": [],
                             "missing": True}
                if bare_host:
                    result["host_page"] = "not probed (--bare-host)"
                else:
                    try:
                        host_dump = dump(host, HOST_DUMP_TIMEOUT_S)
                    except (TimeoutError, OSError, RuntimeError) as e:
                        result["host_page"] = (f"the host page did not answer within "
                                               f"{HOST_DUMP_TIMEOUT_S} s: {e}")
            result["load_during"] = load_average()
            with run.step("the ceiling: a local 30 fps stream"):
                host.stop()
                time.sleep(1)
                replay = ctl.run_async(f"window.__glassProbe.replay({CEILING_FPS}, "
                                       f"{CEILING_SECONDS}, done);")
                ceiling_dump = dump(ctl)
            with open(os.path.join(out_dir, "raw.json"), "w") as f:
                json.dump({"host": host_dump, "controller": ctl_dump, "ceiling": ceiling_dump,
                           "replay": replay, "start": t_start, "end": t_end}, f)
            result["clock_check_ms"] = clock_check
            result["compositing"] = {"host": compositing(host.log_path),
                                     "controller": compositing(ctl.log_path)}
            result.update(analyse(t_start, t_end, drawn, host_dump, ctl_dump, ceiling_dump,
                                  replay, first, last, rss, labels, host.log_path, log_span))
            result["failures"] = run.failures
    except e2e.StepFailed as e:
        result["error"] = f"step failed: {e}"
    with open(os.path.join(out, f"{key}.json"), "w") as f:
        json.dump(result, f, indent=1)
    return result


def run_rounds(key, bins, seconds, out, rounds, bare_host=False):
    """The case `rounds` times, reference and copies in turn, judged on the rounds' medians.

    One round's reference and copies see the machine as it is for those minutes; the web
    view's own pace drifts between rounds by more than the targets allow, so a single round
    can pass or miss on the drift alone.
    """
    if rounds == 1:
        return run_config(key, bins, seconds, out, bare_host)
    each = []
    for i in range(rounds):
        print(f"--- {CONFIGS[key][0]}: round {i + 1} of {rounds}", flush=True)
        each.append(run_config(key, bins, seconds, os.path.join(out, f"round-{i + 1}"),
                               bare_host))
    result = combine(each)
    with open(os.path.join(out, f"{key}.json"), "w") as f:
        json.dump(result, f, indent=1)
    return result


def median_of(values):
    """The median of a round's numbers, leaf by leaf through dicts; the first round's other values."""
    first = values[0]
    if isinstance(first, dict):
        keys = [k for k in first if all(isinstance(v, dict) and k in v for v in values)]
        out = dict(first)
        out.update({k: median_of([v[k] for v in values]) for k in keys})
        return out
    if isinstance(first, (int, float)) and not isinstance(first, bool):
        nums = [v for v in values if isinstance(v, (int, float)) and not isinstance(v, bool)]
        return statistics.median(nums)
    if first is None:
        present = [v for v in values if v is not None]
        return median_of(present) if present else None
    return first


def combine(rounds):
    """One result for the table from several rounds of a case: each number the rounds' median,
    each judged row the median of what each round's own reference and copies gave."""
    ok = [r for r in rounds if "error" not in r]
    if not ok:
        return {**rounds[0], "rounds": rounds}
    out = median_of(ok)
    per_round = {}
    for label, get, _, test, _ in ROWS:
        if test is None:
            continue
        got = [value_of(get, r) for r in ok]
        per_round[label] = got
        nums = [v for v in got if v is not None]
        out.setdefault("judged", {})[label] = statistics.median(nums) if nums else None
    out["per_round"] = per_round
    out["rounds"] = rounds
    out["failures"] = [f for r in ok for f in r.get("failures") or []]
    errors = [f"round {i + 1}: {r['error']}" for i, r in enumerate(rounds) if "error" in r]
    if errors:
        out["round_errors"] = errors
    return out


def value_of(get, r):
    try:
        return get(r)
    except (KeyError, TypeError, ZeroDivisionError):
        return None


def analyse(t_start, t_end, drawn, host, ctl, ceiling, replay, first, last, rss, labels, host_log,
            log_span):
    window_s = (t_end - t_start) / 1000
    inside = lambda t: t is not None and t_start <= t <= t_end  # noqa: E731
    r = {"window_s": window_s}

    # The pages' clock against CLOCK_REALTIME: Date.now() whole milliseconds, so +0.5.
    for key, dump in (("host", host), ("controller", ctl)):
        offs = [s[1] + 0.5 for s in dump["samples"]]
        r[f"clock_offset_ms_{key}"] = median(offs)

    events = [e for e in host["events"] if inside(e[0])]
    sends = [s for s in host["sends"] if inside(s[0])]
    if not host.get("missing"):
        r["host_events_per_s"] = len(events) / window_s
        r["host_sent_per_s"] = len(sends) / window_s
    r["capture_fps_lines"] = capture_fps_lines(host_log, *log_span)
    ev_by_fp, send_by_fp, msg_by_fp = {}, {}, {}
    for t, fp in host["events"]:
        ev_by_fp.setdefault(fp, t)
    for t0, t1, fp, _, _ in host["sends"]:
        send_by_fp.setdefault(fp, (t0, t1))
    for t, fp, _ in ctl["messages"]:
        msg_by_fp.setdefault(fp, t)
    messages = [m for m in ctl["messages"] if inside(m[0])]
    r["controller_received_per_s"] = len(messages) / window_s
    r["fingerprints_missing"] = sum(1 for s in sends if s[2] is None)

    # [t blob, fingerprint, size, t src set, t decoded, t painted, painted, code, phase]
    frames = [f for f in ctl["frames"] if f[8] == "live" and inside(f[3])]
    painted = [f for f in frames if f[6]]
    r["controller_images_per_s"] = len(frames) / window_s
    r["painted_per_s"] = len(painted) / window_s
    r["codes_rejected"] = sum(1 for f in painted if f[7] == -1)
    r["codes_unread"] = sum(1 for f in painted if f[7] is None)
    g2g = [f[5] - drawn[f[7]] for f in painted if f[7] is not None and f[7] >= 0 and f[7] in drawn]
    r["g2g_n"] = len(g2g)
    for p in (50, 95, 99):
        r[f"g2g_p{p}"] = percentile(g2g, p)
    r["g2g_max"] = max(g2g) if g2g else None
    latency = send_to_painted(host["sends"], painted)
    r["send_to_painted_n"] = len(latency)
    for p in (50, 95):
        r[f"send_to_painted_p{p}"] = percentile(latency, p)
    sizes = [f[2] for f in frames if f[2]]
    r["jpeg_kb_median"] = median(sizes) / 1024 if sizes else None
    r["message_kb_median"] = median([m[2] for m in messages]) / 1024 if messages else None

    stages = {k: [] for k in ("glass_to_event", "grab_to_event_at_least", "host_page", "send_call", "relay",
                              "controller_page", "to_blob", "blob_to_src", "decode", "paint",
                              "decode_and_paint")}
    for f in painted:
        code_t = drawn.get(f[7]) if f[7] is not None and f[7] >= 0 else None
        fp = f[1]
        ev, snd, msg = ev_by_fp.get(fp), send_by_fp.get(fp), msg_by_fp.get(fp)
        if code_t is not None and ev is not None:
            stages["glass_to_event"].append(ev - code_t)
            # The grab came before the next code was drawn: from then on it is the back end's
            # and the shell's time.
            if f[7] + 1 in drawn:
                stages["grab_to_event_at_least"].append(ev - drawn[f[7] + 1])
        if ev is not None and snd is not None:
            stages["host_page"].append(snd[0] - ev)
        add_road_stages(stages, f, snd, msg)
        stages["decode_and_paint"].append(f[5] - f[3])
    r["stages_median_ms"] = {k: median(v) for k, v in stages.items()}
    r["stages_n"] = {k: len(v) for k, v in stages.items()}
    # Frames lost on the way: sent by the host but never received. The controller's stamps end
    # when it is dumped, while the host still sends; a frame sent just before that is on its way,
    # not lost, so only frames sent LOST_AFTER_MS before the dump count.
    r["sent_not_received"], r["sent_too_late_to_judge"] = lost_frames(sends, ctl)

    # Processor time and memory.
    # Per frame the host sent; the controller's count where the host page could not say.
    frames_sent = max(1, len(messages) if host.get("missing") else len(sends))
    r["processes"] = process_costs(first, last, rss, labels, frames_sent, window_s)

    # What must stay flat.
    # Read after each send, and once a second: a busy page may skip its timer.
    buffered = sorted([(s[0] / 1000, s[2]) for s in host["samples"] if inside(s[0]) and s[2] is not None]
                      + [(s[1] / 1000, s[3]) for s in sends])
    r["buffered_max"] = max((b for _, b in buffered), default=None)
    r["buffered_end"] = buffered[-1][1] if buffered else None
    r["buffered_per_min"] = slope_per_minute(buffered)
    cs = [s for s in ctl["samples"] if inside(s[0])]
    urls = [(s[0] / 1000, s[3]) for s in cs]
    r["object_urls_max"] = max((u for _, u in urls), default=None)
    r["object_urls_end"] = urls[-1][1] if urls else None
    r["object_urls_per_min"] = slope_per_minute(urls)
    r["shell_delivery"] = shell_delivery(host_log, t_start, t_end)

    # The ceiling.
    cf = [f for f in ceiling["frames"] if f[8] == "ceiling"]
    shown = replay.get("shown", 0) if isinstance(replay, dict) else 0
    r["ceiling_shown"] = shown
    r["ceiling_offered"] = replay.get("offered", 0) if isinstance(replay, dict) else 0
    r["ceiling_painted_per_s"] = (sum(1 for f in cf if f[6]) / CEILING_SECONDS
                                  if shown else None)
    if not shown:
        r["ceiling_error"] = replay
    if r["ceiling_painted_per_s"]:
        r["share_of_ceiling"] = r["painted_per_s"] / r["ceiling_painted_per_s"]
    r["probe_errors"] = ctl["errors"]
    for key, dump_ in (("host", host), ("controller", ctl)):
        if dump_.get("cost_ms") is not None:
            r[f"probe_ms_per_frame_{key}"] = dump_["cost_ms"] / max(1, dump_.get("cost_frames", 0))
    return r


# --- the table -----------------------------------------------------------------------------
def fmt(v, digits=1, unit=""):
    if v is None:
        return "n/a"
    if isinstance(v, float):
        return f"{v:.{digits}f}{unit}"
    return f"{v}{unit}"


def ref(r, key):
    return (r.get("reference") or {}).get(key)


def beside(r, stage):
    """A stage's median, Murvex's and the reference's."""
    return (f"{fmt(r['stages_median_ms'].get(stage))} / "
            f"{fmt((ref(r, 'stages_median_ms') or {}).get(stage))}")


def ratio(a, b):
    return a / b if a is not None and b else None


def modes(c, roles):
    c = c or {}
    return ", ".join((c.get(k) or {}).get("mode", "?") for k in roles)


ALL = None
SPLIT_AND_ALL = ("1080p", "split")
# Pace is judged where a user's copies would run: one machine's processors, or two small
# machines. Both copies on two processors is measured, not judged: the host's capture and
# encoding, which the reference has none of, take the controller's processors there.
PACED = ("1080p", "four", "split", "4k")
# label, getter, target text, test, the cases it holds for (ALL: every case)
ROWS = [
    ("processors: host / controller / murvex-signal", lambda r: " / ".join(r["cpus"].values()), "", None, ALL),
    ("compositing: host, controller", lambda r: modes(r.get("compositing"), ("host", "controller")), "", None, ALL),
    ("reference compositing: sender, receiver", lambda r: modes(ref(r, "compositing"), ("sender", "receiver")), "", None, ALL),
    ("reference frames sent /s", lambda r: ref(r, "sent_per_s"), "", None, ALL),
    ("reference painted /s", lambda r: ref(r, "painted_per_s"), "", None, ALL),
    ("reference send -> painted p50 ms", lambda r: ref(r, "send_to_painted_p50"), "", None, ALL),
    ("reference send -> painted p95 ms", lambda r: ref(r, "send_to_painted_p95"), "", None, ALL),
    ("send -> painted p50 ms", lambda r: r.get("send_to_painted_p50"), "", None, ALL),
    ("send -> painted p95 ms", lambda r: r.get("send_to_painted_p95"), "", None, ALL),
    ("send -> painted p50 / reference", lambda r: ratio(r.get("send_to_painted_p50"), ref(r, "send_to_painted_p50")), "<= 1.15, not taskset", lambda v: v <= 1.15, PACED),
    ("send -> painted p95 / reference", lambda r: ratio(r.get("send_to_painted_p95"), ref(r, "send_to_painted_p95")), "<= 1.25, not taskset", lambda v: v <= 1.25, PACED),
    ("host frames sent /s", lambda r: r.get("host_sent_per_s"), ">= 29.5", lambda v: v >= 29.5, SPLIT_AND_ALL),
    ("host frames into the page /s", lambda r: r.get("host_events_per_s"), "", None, ALL),
    ("host frames captured /s", lambda r: r["shell_delivery"]["delivered_per_s"] + r["shell_delivery"]["replaced_per_s"], "", None, ALL),
    ("  capture loop's FPS lines", lambda r: " ".join(map(str, r.get("capture_fps_lines", []))) or None, "", None, ALL),
    ("controller messages /s", lambda r: r.get("controller_received_per_s"), "", None, ALL),
    ("controller images set /s", lambda r: r.get("controller_images_per_s"), "", None, ALL),
    ("controller painted /s", lambda r: r.get("painted_per_s"), "", None, ALL),
    ("painted / reference painted", lambda r: r.get("painted_per_s") and ref(r, "painted_per_s") and 100 * r["painted_per_s"] / ref(r, "painted_per_s"), ">= 95 %, not taskset", lambda v: v >= 95, PACED),
    ("ceiling: offered of 30 /s", lambda r: r.get("ceiling_offered", 0) / CEILING_SECONDS, "", None, ALL),
    ("ceiling: images set /s", lambda r: r.get("ceiling_shown", 0) / CEILING_SECONDS, "", None, ALL),
    ("ceiling: painted of 30 /s", lambda r: r.get("ceiling_painted_per_s"), "", None, ALL),
    ("painted / ceiling", lambda r: r.get("share_of_ceiling") and 100 * r["share_of_ceiling"], ">= 95 %, not taskset", lambda v: v >= 95, PACED),
    ("reference painted / ceiling (the web view alone)", lambda r: ref(r, "painted_per_s") and r.get("ceiling_painted_per_s") and 100 * ref(r, "painted_per_s") / r["ceiling_painted_per_s"], "", None, ALL),
    ("reference painted / reference sent", lambda r: ref(r, "painted_per_s") and ref(r, "sent_per_s") and 100 * ref(r, "painted_per_s") / ref(r, "sent_per_s"), "", None, ALL),
    ("painted / host sent", lambda r: r.get("painted_per_s") and r.get("host_sent_per_s") and 100 * r["painted_per_s"] / r["host_sent_per_s"], "", None, ALL),
    ("glass-to-glass p50 ms", lambda r: r.get("g2g_p50"), "<= 120 split", lambda v: v <= 120, ("split",)),
    ("glass-to-glass p95 ms", lambda r: r.get("g2g_p95"), "<= 160 split", lambda v: v <= 160, ("split",)),
    ("glass-to-glass p99 ms", lambda r: r.get("g2g_p99"), "", None, ALL),
    ("glass-to-glass max ms", lambda r: r.get("g2g_max"), "", None, ALL),
    ("  frames measured", lambda r: r.get("g2g_n"), "", None, ALL),
    ("  codes rejected (misread)", lambda r: r.get("codes_rejected"), "0", lambda v: v == 0, ALL),
    ("stage: glass -> host page event ms", lambda r: r["stages_median_ms"]["glass_to_event"], "", None, ALL),
    ("  of which grab -> event, at least ms", lambda r: r["stages_median_ms"]["grab_to_event_at_least"], "", None, ALL),
    ("stage: host page (event -> ws.send called) ms", lambda r: r["stages_median_ms"]["host_page"], "", None, ALL),
    ("stage, Murvex / reference: the ws.send call ms", lambda r: beside(r, "send_call"), "", None, ALL),
    ("stage, Murvex / reference: relay (ws.send returned -> onmessage) ms", lambda r: beside(r, "relay"), "", None, ALL),
    ("stage, Murvex / reference: receiving page (onmessage -> src) ms", lambda r: beside(r, "controller_page"), "", None, ALL),
    ("  of which onmessage -> blob ms", lambda r: beside(r, "to_blob"), "", None, ALL),
    ("  of which blob -> src (off-page decode, waiting) ms", lambda r: beside(r, "blob_to_src"), "", None, ALL),
    ("stage, Murvex / reference: decode after src ms", lambda r: beside(r, "decode"), "", None, ALL),
    ("stage, Murvex / reference: paint (decoded -> rAF) ms", lambda r: beside(r, "paint"), "", None, ALL),
    ("JPEG KB (median)", lambda r: r.get("jpeg_kb_median"), "", None, ALL),
    ("relay message KB (median)", lambda r: r.get("message_kb_median"), "", None, ALL),
    ("frames sent, never received", lambda r: r.get("sent_not_received"), "0", lambda v: v == 0, ALL),
    (f"  sent in the last {LOST_AFTER_MS} ms before the dump, not yet received", lambda r: r.get("sent_too_late_to_judge"), "", None, ALL),
    ("reference frames sent, never received", lambda r: ref(r, "sent_not_received"), "", None, ALL),
    ("host ws bufferedAmount max B", lambda r: r.get("buffered_max"), "flat", None, ALL),
    ("host ws bufferedAmount slope B/min", lambda r: r.get("buffered_per_min"), "~0", None, ALL),
    ("controller object URLs max", lambda r: r.get("object_urls_max"), "<= 3", lambda v: v <= 3, ALL),
    ("probe's own ms/frame (host, controller)", lambda r: f"{fmt(r.get('probe_ms_per_frame_host'), 2)}, {fmt(r.get('probe_ms_per_frame_controller'), 2)}", "", None, ALL),
    ("host page answered", lambda r: r.get("host_page", "yes")[:40], "", None, ALL),
    ("shell: frames into WebKit /s", lambda r: r["shell_delivery"]["delivered_per_s"], "", None, ALL),
    ("shell: frames replaced by newer /s", lambda r: r["shell_delivery"]["replaced_per_s"], "", None, ALL),
    ("shell: events waiting, max", lambda r: r["shell_delivery"]["waiting_max"], "flat", None, ALL),
]


def judged(value, test, applies):
    """The cell: the value, and FAIL or ok where the target holds for this case."""
    text = fmt(value)
    if test is None or not applies:
        return text
    if value is None:
        return text + " (n/a)"
    return text + (" ok" if test(value) else " FAIL")


def print_table(results):
    results = [r for r in results if "error" not in r] + [r for r in results if "error" in r]
    head = ["measure"] + [r["config"] for r in results] + ["target"]
    rows = [head, ["rounds (each cell: their median)"] +
            [str(len(r.get("rounds") or [r])) for r in results] + [""]]
    failed = []
    for label, get, target, test, cases in ROWS:
        row = [label]
        for r in results:
            if "error" in r:
                row.append("error")
                continue
            applies = cases is ALL or r["key"] in cases
            medians = r.get("judged", {})
            v = medians[label] if label in medians else value_of(get, r)
            cell = judged(v, test, applies)
            if cell.endswith("FAIL") or cell.endswith("(n/a)"):
                failed.append(f"{r['config']}: {label}")
            row.append(cell)
        rows.append(row + [target])
        if test is not None and any(label in r.get("per_round", {}) for r in results):
            rows.append(["  each round"] + [" ".join(fmt(v) for v in r.get("per_round", {}).get(label, []))
                                             or "-" for r in results] + [""])
    # Every process's processor time per frame and memory.
    # The reference's beside them, over its own (shorter) window and not judged: what the web
    # view alone costs for the same frames.
    for judge, procs_of in ((True, lambda r: r.get("processes", {})),
                            (False, lambda r: ref(r, "processes") or {})):
        names = sorted({p for r in results for p in procs_of(r)})
        for p in names:
            row = [f"cpu ms/frame (% core): {p}"]
            row2 = [f"RSS MB start>end (peak), floor 2nd-1st half: {p}"]
            row3 = ["  each round's floor 2nd-1st half"]
            for r in results:
                row3.append(" ".join(fmt((procs_of(x).get(p) or {}).get("rss_mb_floor_growth"))
                                     for x in r.get("rounds", []) if "error" not in x) or "-")
                v = procs_of(r).get(p)
                row.append(f"{v['cpu_ms_per_frame']:.1f} ({100 * v['cpu_share']:.0f}%)" if v else "-")
                growth = v.get("rss_mb_floor_growth") if v else None
                if not v:
                    row2.append("-")
                    continue
                flat = not judge or growth is None or rss_flat(growth, v.get("rss_mb_first_floor") or 0)
                if not flat:
                    failed.append(f"{r['config']}: memory of {p}")
                row2.append(f"{v['rss_mb_start']:.0f}>{v['rss_mb_end']:.0f} (peak {v.get('rss_mb_peak', 0):.0f}),"
                            f" {fmt(growth, 1)}{'' if flat else ' FAIL'}")
            target = f"<= {RSS_FLAT_MB} MB or {100 * RSS_FLAT_SHARE:.0f} %" if judge else ""
            rows += [row + [""], row2 + [target]]
            if judge and any(r.get("rounds") for r in results):
                rows.append(row3 + [""])
    rows.append(["load average before / during"] +
                [f"{r.get('load_before')} / {r.get('load_during', '?')}" for r in results] + [""])
    rows.append(["reference: load average before / during"] +
                [f"{ref(r, 'load_before')} / {ref(r, 'load_during')}" for r in results] + [""])
    rows.append(["page clock - CLOCK_REALTIME ms (host, ctl)"] +
                [f"{fmt(r.get('clock_offset_ms_host'), 2)}, {fmt(r.get('clock_offset_ms_controller'), 2)}"
                 for r in results] + [""])
    rows.append(["page clock outside a realtime bracket ms"] +
                [", ".join(fmt(v["outside_ms"], 2) for v in r.get("clock_check_ms", {}).values())
                 or "n/a" for r in results] + ["0"])
    widths = [max(len(str(row[i])) for row in rows) for i in range(len(head))]
    for i, row in enumerate(rows):
        print("  ".join(str(c).ljust(w) for c, w in zip(row, widths)).rstrip())
        if i == 0:
            print("  ".join("-" * w for w in widths))
    for r in results:
        c = r.get("compositing") or {}
        rc = ref(r, "compositing") or {}
        why = "; ".join(f"{k}: {(v or {}).get('why', 'no log line')}" for k, v in {**c, **{f"reference {k}": v for k, v in rc.items()}}.items())
        print(f"{r['config']}: compositing {why}")
        if "error" in r or r.get("failures") or ref(r, "error"):
            print(f"{r['config']}: {r.get('error', '')} {r.get('failures', '')} {ref(r, 'error') or ''}")
        for e in r.get("round_errors", []):
            print(f"{r['config']}: {e}")
    print("targets missed: " + ("; ".join(failed) if failed else "none"))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--rounds", type=int, default=3,
                    help="rounds of each case, reference and copies in turn (3)")
    ap.add_argument("--only", default=DEFAULT_CASES)
    ap.add_argument("--out", default=os.path.join(HERE, "..", "..", "build", "bench", "glass"))
    ap.add_argument("--table", nargs="+", metavar="RESULT.json")
    ap.add_argument("--bare-host", action="store_true",
                    help="no probe in the host page: what the probe itself costs there")
    ap.add_argument("bins", nargs="*")
    a = ap.parse_args()
    if a.table:
        results = []
        for p in a.table:
            with open(p) as f:
                results.append(json.load(f))
        print_table(results)
        return
    if len(a.bins) != 4:
        ap.error("give <murvex> <murvex-signal> <glass_painter> <glass_reference>")
    keys = [k for k in a.only.split(",") if k]
    if any(k not in CONFIGS for k in keys):
        ap.error(f"--only takes {', '.join(CONFIGS)}")
    e2e.enter_namespaces(sys.argv)
    bins = [os.path.abspath(p) for p in a.bins]
    out = os.path.abspath(a.out)
    os.makedirs(out, exist_ok=True)
    results = [run_rounds(k, bins, a.seconds, out, a.rounds, a.bare_host) for k in keys]
    print_table(results)
    if any("error" in r or r.get("round_errors") for r in results):
        sys.exit(1)


if __name__ == "__main__":
    main()
