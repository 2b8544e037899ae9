#!/usr/bin/env python3
"""Two real copies of Murvex share a screen through the real murvex-signal, driven as a user.

usage: two_copies_e2e.py <murvex> <murvex-signal> <pattern_painter> <output dir>

The host runs on a 1920x1080 screen painted with a known pattern, the controller on a screen
of its own; each copy has its own host name, hence its own device ID. The scenarios run in
one chain on the same programs; screenshots of every mode and, on failure, of both screens
are written to <output dir>, next to the programs' logs.
"""
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import murvex_e2e as e2e  # noqa: E402

TAB = "\ue004"
ENTER = "\ue007"
SELECT_ALL_DELETE = "\ue009a\ue000\ue003"  # Ctrl+A, release, Backspace
JPEG_TOLERANCE = 24  # per channel, at the centre of a flat 120-pixel block
LIVE = re.compile(r"Live: (\d+)x(\d+) \((\d+\.\d) KB\)")
STATS_SECONDS = 1  # the server logs its relay figures this often
# Reads at least this much in a round of the server's figures only while frames come.
FRAME_TRAFFIC_MB = 0.1
HOLDER_ADDRESS = "127.0.0.2"  # "another machine" on the loopback
REASON_ID_IN_USE = "this device ID is in use by another connection"


def device_id(copy):
    # The caption is upper-cased by the style sheet, and innerText shows it so.
    m = e2e.wait_for(f"{copy.name}'s ID pill", lambda: re.search(
        r"your id\s*(\d{6})", copy.page_text(), re.I), timeout=30)
    return m.group(1)


def frames_sent(copy):
    m = re.search(r"Frames Sent: (\d+)", copy.page_text())
    return int(m.group(1)) if m else None


def look_up(copy, peer_id):
    """Types an ID into the connect form and leaves the field, which looks it up."""
    f = copy.field("Enter remote ID")
    # The field is disabled until the page is registered; keys sent before then go to
    # whatever element has the focus.
    e2e.wait_for("the field to be enabled", lambda: copy.enabled(f), timeout=30, interval=0.2)
    copy.type(f, SELECT_ALL_DELETE)
    copy.type(f, peer_id + TAB)


def connect(copy, peer_id):
    f = copy.field("Enter remote ID")
    copy.type(f, SELECT_ALL_DELETE)
    copy.type(f, peer_id + ENTER)


def stats_rounds(log):
    """The server's relay figures in `log`: (frames relayed, MB read) per whole round."""
    rounds, relayed, read = [], 0, 0.0
    for line in log.splitlines():
        m = re.search(r"stats: thread \d+: (\d+) relayed.* read (\d+\.\d) MB", line)
        if m:
            relayed += int(m.group(1))
            read += float(m.group(2))
        elif re.search(r"stats: \d+ spare read buffers", line):
            rounds.append((relayed, round(read, 1)))
            relayed, read = 0, 0.0
    return rounds


def next_rounds(server, count):
    """The next `count` whole rounds of the server's figures, waiting for them."""
    mark = len(server.log())

    def whole():
        # The first round logged after the mark may have begun before it.
        rounds = stats_rounds(server.log()[mark:])
        return rounds[1:count + 1] if len(rounds) > count else None
    return e2e.wait_for(f"{count} rounds of the server's figures", whole,
                        timeout=STATS_SECONDS * (count + 2) + 5, interval=0.2)


def eventually(what, probe, timeout, interval=0.1):
    """True once probe() holds within `timeout`; False, with a line, when it never does."""
    try:
        e2e.wait_for(what, probe, timeout=timeout, interval=interval)
        return True
    except TimeoutError as e:
        print(f"     {e}", flush=True)
        return False


class Scenarios:
    def __init__(self, run, murvex, signal_bin, painter_bin):
        self.run, self.murvex, self.signal_bin, self.painter_bin = run, murvex, signal_bin, painter_bin
        self.out = run.out_dir

    def shot(self, copy, name):
        path = copy.screenshot(os.path.join(self.out, f"{name}.png"))
        print(f"     screenshot: {path}", flush=True)

    def check_picture(self, viewer, painter, host, image_size):
        """The viewer's image shows the host's pattern where no window covers it."""
        covered = [host.window_rect()]
        samples = painter.expected_samples(image_size, covered)
        best = None

        def matches():
            nonlocal best
            got = viewer.image_pixels("Remote Screen", samples)
            if not got:
                return False
            bad = e2e.compare_pixels(samples, got["pixels"], JPEG_TOLERANCE)
            if best is None or len(bad) < len(best[1]):
                best = (got, bad)
            return (got["width"], got["height"]) == image_size and not bad
        try:
            e2e.wait_for("the viewer's image to show the pattern", matches, timeout=30)
        except TimeoutError:
            got, bad = best if best else ({}, [])
            self.run.check(False, f"the viewer's image ({got.get('width')}x{got.get('height')}) "
                           f"matches the host's pattern: {len(bad)} of {len(samples)} points "
                           f"differ, e.g. {bad[:3]}")
            return
        self.run.check(True, f"the viewer's image matches the host's pattern at {len(samples)} "
                       f"points within {JPEG_TOLERANCE}")

    def all(self):
        run, check = self.run, self.run.check
        host_x = run.xvfb("host", 1920, 1080)
        ctl_x = run.xvfb("controller", 1920, 1080)
        painter = run.own(e2e.Painter(self.painter_bin, host_x))
        host = run.copy("host", "murvex-e2e-host", host_x, 4444)
        ctl = run.copy("controller", "murvex-e2e-ctl", ctl_x, 4445)

        with run.step("9. no server at start"):
            e2e.open_all((host, ctl), self.murvex)
            for c in (host, ctl):
                c.wait_text("Server disconnected", 30)
                c.wait_text("Failed to connect to signaling server")
                check(not c.enabled(c.field("Enter remote ID")), f"{c.name}: the field is disabled")
                check(not c.enabled(c.button("Connect")), f"{c.name}: Connect is disabled")
            self.shot(ctl, "no-server")

        with run.step("1. both copies register"):
            server = run.server(self.signal_bin, ["--stats-seconds", str(STATS_SECONDS)])
            for c in (host, ctl):
                c.refresh()
            for c in (host, ctl):
                c.wait_text("Server connected", 30)
            host_id, ctl_id = device_id(host), device_id(ctl)
            check(host_id != ctl_id, f"the two copies have distinct IDs: {host_id}, {ctl_id}")
            self.shot(ctl, "idle")

        with run.step("2. lookups from the connect form"):
            look_up(ctl, "000001" if host_id != "000001" else "000002")
            ctl.wait_text("Peer not found")
            look_up(ctl, f"  {host_id}  ")
            ctl.wait_no_text("Peer not found")
            check("Peer is offline" not in ctl.page_text(), "the host's ID looks up as online")

        with run.step("6. a declined request"):
            connect(ctl, host_id)
            ctl.wait_text(f"Connected to {host_id}")
            host.wait_text("Incoming connection")
            check(f"{ctl_id} wants to view your screen." in host.page_text(),
                  "the prompt names the controller")
            host.click(host.button("Decline"))
            host.wait_no_text("Incoming connection")
            text = host.page_text()
            check("Ready to connect" in text and "● SHARING LIVE" not in text,
                  "the host stays idle after declining")
            ctl.wait_text("Not connected")
            ctl.click(ctl.button("Disconnect"))
            ctl.wait_text("Server connected", 30)

        with run.step("3. connect"):
            connect(ctl, f" {host_id} ")
            ctl.wait_text(f"Connected to {host_id}")
            for tab in ("Screen Sharing", "File Transfer", "Clipboard"):
                ctl.button(tab)
            host.wait_text("Incoming connection")
            check(f"{ctl_id} wants to view your screen." in host.page_text(),
                  "the prompt names the controller")
            self.shot(host, "accept-prompt")

        with run.step("4. accept: the screen is shared"):
            host.click(host.button("Accept"))
            host.wait_text("● SHARING LIVE")
            first = e2e.wait_for("frames to be sent", lambda: frames_sent(host), timeout=30)
            t0 = time.monotonic()
            m = e2e.wait_for("the viewer to go live", lambda: LIVE.search(ctl.page_text()),
                             timeout=30)
            check((m.group(1), m.group(2)) == ("1920", "1080") and float(m.group(3)) > 0,
                  f"the controller shows {m.group(0)!r}")
            self.check_picture(ctl, painter, host, (1920, 1080))
            time.sleep(max(0.0, 2.0 - (time.monotonic() - t0)))
            later = frames_sent(host)
            fps = (later - first) / (time.monotonic() - t0)
            check(later > first, f"Frames Sent rises: {first} -> {later} ({fps:.1f} per second)")
            self.shot(host, "host-mode")
            self.shot(ctl, "controller-screen")

        with run.step("5. files and clipboard"):
            self.files_and_clipboard(ctl, ctl_x)

        with run.step("7. Stop Sharing"):
            ctl.click(ctl.button("Screen Sharing"))
            e2e.wait_for("the viewer to go live again", lambda: LIVE.search(ctl.page_text()))
            host.click(host.button("Stop Sharing"))
            host.wait_text("Server connected", 30)
            check("Ready to connect" in host.page_text(), "the host is idle again")
            check(device_id(host) == host_id, "the host keeps its ID")
            ctl.wait_text("Not connected")
            src = 'var i = document.querySelector(\'img[alt="Remote Screen"]\'); return i && i.src;'
            before = ctl.run(src)
            time.sleep(0.5)
            after = ctl.run(src)
            check(before is not None and before == after,
                  f"the controller keeps its last image: {before} -> {after}")
            check(LIVE.search(ctl.page_text()) is not None, "and its last status line")
            self.shot(ctl, "controller-after-stop")

        with run.step("8. the server restarts"):
            ctl.click(ctl.button("Disconnect"))
            ctl.wait_text("Server connected", 30)
            t0 = time.monotonic()
            server.stop()
            server.start()
            check(time.monotonic() - t0 < 1.0,
                  f"the server was back within {time.monotonic() - t0:.2f} s")
            # Both pages reconnect on their own schedule; look each other up until found.
            for a, b_id in ((ctl, host_id), (host, ctl_id)):
                def online():
                    look_up(a, "000001" if b_id != "000001" else "000002")
                    a.wait_text("Peer not found", 8)
                    look_up(a, b_id)
                    a.wait_no_text("Peer not found", 6)
                    return "Peer is offline" not in a.page_text()
                e2e.wait_for(f"{a.name} to find {b_id} online", online, timeout=45, interval=0.5)
                check(True, f"{a.name} finds {b_id} online after the restart")

        with run.step("11. the controller disconnects during a share"):
            self.disconnect_during_share(host, ctl, host_id, ctl_id)

        with run.step("12. the server restarts during a share"):
            self.restart_during_share(server, host, ctl, host_id, ctl_id)

        with run.step("2. a copy that has quit"):
            host.quit()

            # A look-up that reaches the server before the quit copy's socket has closed still
            # finds it online (a slow teardown, as under the sanitizers); a user looks again.
            def offline():
                look_up(ctl, host_id)
                return ctl.wait_text("Peer is offline", 5)
            e2e.wait_for("the controller to find the quit copy offline", offline, timeout=40)

        with run.step("13. a device ID held by a live client elsewhere"):
            self.id_held_elsewhere(host, ctl, host_id, ctl_id)

        with run.step("10. a 4K host"):
            x4k = run.xvfb("host-4k", 3840, 2160)
            painter4k = run.own(e2e.Painter(self.painter_bin, x4k, block=240))
            big = run.copy("host-4k", "murvex-e2e-host4k", x4k, 4446).open(self.murvex)
            big.wait_text("Server connected", 30)
            big_id = device_id(big)
            connect(ctl, big_id)
            ctl.wait_text(f"Connected to {big_id}")
            big.click(big.button("Accept"))
            m = e2e.wait_for("the viewer to go live", lambda: LIVE.search(ctl.page_text()),
                             timeout=30)
            check((m.group(1), m.group(2)) == ("1920", "1080"),
                  f"a 3840x2160 screen arrives as {m.group(0)!r}")
            self.check_picture(ctl, painter4k, big, (1920, 1080))
            self.shot(ctl, "controller-screen-4k")

    def share(self, host, ctl, host_id, ctl_id):
        """The controller connects, the host accepts, and frames reach the controller."""
        connect(ctl, host_id)
        ctl.wait_text(f"Connected to {host_id}")
        host.wait_text("Incoming connection")
        host.click(host.button("Accept"))
        host.wait_text(f"Connected to {ctl_id}")
        host.wait_text("● SHARING LIVE")
        e2e.wait_for("the viewer to go live", lambda: LIVE.search(ctl.page_text()), timeout=30)

    def disconnect_during_share(self, host, ctl, host_id, ctl_id):
        check = self.run.check
        self.share(host, ctl, host_id, ctl_id)
        first = frames_sent(host)
        e2e.wait_for("Frames Sent to rise", lambda: frames_sent(host) > first, timeout=10)
        ctl.click(ctl.button("Disconnect"))
        t0 = time.monotonic()
        ctl.wait_text("Server connected", 30)
        check(eventually("the host's header to read Not connected",
                         lambda: "Not connected" in host.page_text(), 2.0),
              "the host's header reads Not connected within 2 s")
        time.sleep(max(0.0, t0 + 2.0 - time.monotonic()))
        at_2s = frames_sent(host)
        time.sleep(1.5)
        at_3s5 = frames_sent(host)
        check(at_2s == at_3s5, f"the host's Frames Sent stops rising within 2 s of the "
              f"controller's Disconnect: {at_2s} at 2 s, {at_3s5} at 3.5 s")
        text = host.page_text()
        check("● SHARING LIVE" in text and "Connected to " not in text,
              "the host stays in its sharing view, not connected")
        self.shot(host, "host-after-controller-disconnect")

    def restart_during_share(self, server, host, ctl, host_id, ctl_id):
        run, check = self.run, self.run.check
        self.share(host, ctl, host_id, ctl_id)
        (relayed, read), = next_rounds(server, 1)
        check(relayed > 0 and read >= FRAME_TRAFFIC_MB,
              f"during the share the server relays frames: {relayed} in a round, {read} MB read")
        t0 = time.monotonic()
        server.stop()
        stopped = time.monotonic() - t0
        server.start()
        print(f"     the server was back within {time.monotonic() - t0:.2f} s "
              f"(stopped in {stopped:.2f} s)", flush=True)
        probe = run.own(e2e.SignalClient(HOLDER_ADDRESS))
        check(probe.register("e2e-probe").get("type") == "registered", "the probe registers")

        # Five attempts 1, 2, 4, 8 and 16 s apart: the schedule ends 31 s after the close.
        # Two lookups every half second stay within the server's request rate.
        def both_online():
            return all(probe.lookup(i, timeout=2).get("online") for i in (host_id, ctl_id))
        online = eventually("both copies to register again", both_online, 31, interval=0.5)
        check(online, f"both copies are registered again {time.monotonic() - t0:.1f} s "
              "after the restart")
        for c, other in ((host, ctl_id), (ctl, host_id)):
            check(eventually(f"{c.name}'s header to read Not connected",
                             lambda: "Not connected" in c.page_text(), 5),
                  f"{c.name}'s header reads Not connected, not Connected to {other}")
        sent = frames_sent(host)
        rounds = next_rounds(server, 3)
        later = frames_sent(host)
        check(all(r == (0, 0.0) for r in rounds),
              f"the host sends no frame into the old session: the restarted server relays "
              f"and reads nothing in {len(rounds)} rounds of {STATS_SECONDS} s: {rounds}")
        check(sent == later, f"and the host's Frames Sent stands still: {sent} -> {later}")
        self.shot(host, "host-after-restart")
        self.shot(ctl, "controller-after-restart")
        probe.stop()
        ctl.click(ctl.button("Disconnect"))
        ctl.wait_text("Server connected", 30)

    def id_held_elsewhere(self, host, ctl, host_id, ctl_id):
        """The host, quit, starts again while a live client on another address holds its ID."""
        run, check = self.run, self.run.check
        holder = run.own(e2e.SignalClient(HOLDER_ADDRESS))
        check(holder.register(host_id).get("type") == "registered",
              f"a client on {HOLDER_ADDRESS} registers {host_id}")
        host.open(self.murvex)
        host.wait_text("Failed to connect to signaling server", 30)
        # The reason may come a render after the status line.
        failed = eventually("the window to say why",
                            lambda: REASON_ID_IN_USE in host.page_text(), 5)
        text = host.page_text()
        check(device_id(host) == host_id, f"the copy has the held ID {host_id}")
        check(failed, f"the window says why: {[l for l in text.splitlines() if 'Failed' in l]}")
        check("Server disconnected" in text and "Server connected" not in text,
              "and reads Server disconnected")
        check(not host.enabled(host.field("Enter remote ID")), "the field is disabled")
        check(not host.enabled(host.button("Connect")), "Connect is disabled")
        check(holder.pings > 0, "the server asked the holder whether it is alive")
        # The page's text is there before its first paint in a window this new: two frames
        # later the screen shows it.
        host.run_async("requestAnimationFrame(function () {"
                       " requestAnimationFrame(function () { done(true); }); });")
        path = host.xvfb.screenshot(os.path.join(self.out, "id-held-elsewhere.png"))
        print(f"     screenshot: {path}", flush=True)

        since = holder.received()
        connect(ctl, host_id)
        ctl.wait_text(f"Connected to {host_id}")
        request = holder.wait_message("the connection request", lambda m: m.get("type") ==
                                      "connection-request", since=since)
        check(request.get("from") == ctl_id,
              f"the controller's connect reaches the holder: {request}")
        time.sleep(0.5)
        check("Incoming connection" not in host.page_text(), "and not the window")
        self.shot(ctl, "controller-connected-to-holder")
        self.long_file_list(ctl, holder, host_id, request["sessionId"])
        ctl.click(ctl.button("Disconnect"))
        ctl.wait_text("Server connected", 30)
        host.quit()
        holder.stop()

    def long_file_list(self, ctl, peer, peer_id, session_id):
        """More announced files than the window holds: the list scrolls inside the panel, so
        the last entry can be brought into view."""
        run, check = self.run, self.run.check
        ctl.click(ctl.button("File Transfer"))
        ctl.wait_text("Drag and drop files here to send")
        count = 30
        for i in range(count):
            peer.send({"type": "relay", "from": peer_id, "sessionId": session_id,
                       "payload": json.dumps({"type": "file-start", "name": f"listed-{i}.bin",
                                              "size": 1000 * i})})
        ctl.wait_text(f"listed-{count - 1}.bin")
        ctl.run("var l = document.querySelector('.file-list'); l.scrollTop = l.scrollHeight;")
        ctl.run_async("requestAnimationFrame(function () { done(true); });")
        last = ctl.run("var e = [...document.querySelectorAll('.file-item')].pop();"
                       " var r = e.getBoundingClientRect(); return [r.top, r.bottom, window.innerHeight];")
        check(last[1] <= last[2] and last[0] >= 0,
              f"the last of {count} entries scrolls into the window: {last}")
        self.shot(ctl, "controller-long-file-list")
        ctl.click(ctl.button("Screen Sharing"))

    def files_and_clipboard(self, ctl, ctl_x):
        run, check = self.run, self.run.check
        ctl.click(ctl.button("File Transfer"))
        ctl.wait_text("Drag and drop files here to send")
        path = os.path.join(self.out, "e2e-upload.bin")
        with open(path, "wb") as f:
            f.write(bytes(range(256)) * 6)  # 1536 bytes: "1.5 KB"

        def windows():
            return set(subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "murvex"],
                                      env=ctl_x.env(), capture_output=True, text=True).stdout.split())
        before = windows()
        ctl.click(ctl.button("Send Files"))
        dialog = e2e.wait_for("the file dialog", lambda: windows() - before)
        x = ctl_x.env()
        win = sorted(dialog)[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", win], env=x, check=True)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+l"], env=x, check=True)
        subprocess.run(["xdotool", "type", "--delay", "5", path], env=x, check=True)

        # The location field's completion may take the first Enter.
        def chosen():
            if not windows() & dialog:
                return True
            # The dialog may close between the look and the key: then the key goes nowhere.
            subprocess.run(["xdotool", "key", "--window", win, "Return"], env=x,
                           stderr=subprocess.DEVNULL)
            return False
        e2e.wait_for("the file dialog to take the path", chosen, timeout=30, interval=0.5)
        ctl.wait_text("e2e-upload.bin")
        check("1.5 KB • 0%" in ctl.page_text(), "the file is listed with its size")
        check(ctl.find_all("//*[normalize-space(.)='e2e-upload.bin']/ancestor::*[.//*[@role='img']]"
                           "[1]//*[@role='img' and @aria-label='Upload']"),
              "the entry is marked as an upload")
        self.shot(ctl, "controller-files")

        ctl.click(ctl.button("Clipboard"))
        ctl.wait_text("Local Clipboard")
        text = "murvex clipboard ✓ 4711"
        run.own(XclipOwner(ctl_x, text))
        ctl.click(ctl.button("Send to Remote"))
        ctl.wait_text(text)
        # The back end's clipboard event is what brings a remote text into the panel.
        remote = "remote text ✓ 0815"
        r = ctl.invoke("plugin:event|emit", {"event": "clipboard-update", "payload": remote})
        check(r.get("ok"), f"clipboard-update emitted: {r}")
        ctl.wait_text(remote)
        ctl.click(ctl.button("Copy to Local"))
        got = e2e.wait_for("the X clipboard to hold the remote text", lambda: xclip_read(ctl_x)
                           == remote, timeout=20)
        check(got, "Copy to Local writes the remote text to the X clipboard")
        self.shot(ctl, "controller-clipboard")


class XclipOwner:
    """xclip holding `text` as the CLIPBOARD selection until stopped or replaced."""

    def __init__(self, xvfb, text):
        self.proc = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-i"],
                                     env=xvfb.env(), stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.proc.stdin.write(text.encode())
        self.proc.stdin.close()
        e2e.wait_for("xclip to own the clipboard", lambda: xclip_read(xvfb) == text)

    def stop(self):
        e2e.stop_process(self.proc)


def xclip_read(xvfb):
    r = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=xvfb.env(),
                       capture_output=True, timeout=5)
    return r.stdout.decode(errors="replace") if r.returncode == 0 else None


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    e2e.enter_namespaces(sys.argv)
    murvex, signal_bin, painter_bin = (os.path.abspath(p) for p in sys.argv[1:4])
    start = time.monotonic()
    with e2e.Run(sys.argv[4]) as run:
        try:
            Scenarios(run, murvex, signal_bin, painter_bin).all()
        except e2e.StepFailed:
            pass
    print(f"two copies end to end: {time.monotonic() - start:.1f} s", flush=True)
    if run.failures:
        sys.exit(f"{len(run.failures)} check(s) failed")


if __name__ == "__main__":
    main()
