"""Real copies of Murvex under Xvfb, driven by WebKitWebDriver, with the real murvex-signal.

The pieces a scenario or a benchmark puts together:
  enter_namespaces(argv)  re-runs the calling script in network and PID namespaces of its own
  Xvfb                    an X server on a free display number
  Painter                 our pattern painter on a screen; expected_samples() says what it shows
  Server                  murvex-signal on the built-in address
  SignalClient            a client of the test's own on that server, from any loopback address
  Copy                    one murvex in a UTS namespace with its own host name, and its
                          WebKitWebDriver session
  Run                     owns every process started, steps with evidence on failure
Python 3 standard library only.
"""
import base64
import contextlib
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import traceback
import urllib.error
import urllib.request

SKIP_CODE = 77
SIGNAL_ADDRESS = ("127.0.0.1", 9090)
_INSIDE = "MURVEX_E2E_INSIDE"


def enter_namespaces(argv):
    """Runs the script again as the first process of new network and PID namespaces.

    In a network namespace of its own the built-in signaling port is always free, so runs
    don't collide with `make run` or with each other; in a PID namespace of its own nothing
    it starts can outlive it. Returns only inside; skips where the machine refuses them.
    """
    if os.environ.get(_INSIDE) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        # As PID 1 nothing stops us by default; make SIGTERM run the clean-up.
        signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))
        return
    probe = subprocess.run(["unshare", "--net", "--uts", "--pid", "--fork", "true"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        print("SKIP: this machine refuses new network/UTS/PID namespaces "
              f"({probe.stderr.strip() or probe.returncode}); the suite needs root", flush=True)
        sys.exit(SKIP_CODE)
    os.environ[_INSIDE] = "1"
    sys.stdout.flush()
    os.execvp("unshare", ["unshare", "--net", "--pid", "--kill-child", sys.executable, *argv])


def wait_for(what, probe, timeout=10.0, interval=0.05):
    """Polls probe() until it returns something true; returns that, or raises naming `what`."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            last = probe()
        except Exception as e:  # a probe may fail while the page changes under it
            last = e
        else:
            if last:
                return last
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out after {timeout:.0f} s waiting for {what} (last: {last!r})")
        time.sleep(interval)


def port_open(port, host="127.0.0.1"):
    try:
        socket.create_connection((host, port), 0.2).close()
        return True
    except OSError:
        return False


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def stop_process(proc, timeout=10):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


# Painting a web view makes the X server allocate and free a window-sized pixmap per frame.
# With glibc's defaults each one is a fresh mapping, faulted in page by page: that was 40 ms
# of the X server's time per 1080p frame, more than everything else it does. Keeping freed
# memory in the heap (threshold raised to its maximum, no trimming) takes it to about 3 ms.
XVFB_MALLOC = "glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=1073741824"


class Xvfb:
    def __init__(self, width, height):
        self.size = (width, height)
        for n in range(200 + os.getpid() % 300, 1000):
            if os.path.exists(f"/tmp/.X{n}-lock") or os.path.exists(f"/tmp/.X11-unix/X{n}"):
                continue
            proc = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", f"{width}x{height}x24",
                                     "-noreset", "-nolisten", "tcp"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    env=dict(os.environ, GLIBC_TUNABLES=XVFB_MALLOC))
            try:
                wait_for(f"Xvfb :{n}", lambda: os.path.exists(f"/tmp/.X11-unix/X{n}")
                         or proc.poll() is not None, timeout=5)
            except TimeoutError:
                pass
            if proc.poll() is None and os.path.exists(f"/tmp/.X11-unix/X{n}"):
                self.proc, self.display = proc, f":{n}"
                return
            stop_process(proc)
        raise RuntimeError("no free X display")

    def env(self, **extra):
        return dict(os.environ, DISPLAY=self.display, **extra)

    def screenshot(self, path):
        subprocess.run(["import", "-window", "root", "-display", self.display, path],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)
        return path

    def stop(self):
        stop_process(self.proc)


def pattern_colour(bx, by):
    """The colour of block (bx, by) as pattern_painter paints it."""
    return (32 + (bx * 53 + by * 11) % 192, 32 + (by * 97 + bx * 29) % 192,
            32 + ((bx + by) * 71) % 192)


class Painter:
    """pattern_painter on a screen: blocks of known colours, the bottom-right one flickering."""

    def __init__(self, binary, xvfb, block=120, tick_ms=20):
        self.xvfb, self.block = xvfb, block
        self.proc = subprocess.Popen([binary, str(block), str(tick_ms)], env=xvfb.env(),
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if line != "ready":
            stop_process(self.proc)
            raise RuntimeError(f"pattern_painter did not start: {line!r}")

    def expected_samples(self, image_size, covered=()):
        """Points of an image of the whole screen scaled to image_size, with their colours.

        One point at the centre of every whole block that no rectangle of `covered`
        (x, y, w, h in screen pixels, e.g. windows) touches; the flickering block is left out.
        """
        sw, sh = self.xvfb.size
        iw, ih = image_size
        b = self.block
        cols, rows = sw // b, sh // b
        last = ((sw - 1) // b, (sh - 1) // b)
        out = []
        for by in range(rows):
            for bx in range(cols):
                x0, y0 = bx * b, by * b
                if (bx, by) == last or any(x0 < x + w and x < x0 + b and y0 < y + h and y < y0 + b
                                           for x, y, w, h in covered):
                    continue
                cx, cy = x0 + b // 2, y0 + b // 2
                out.append((cx * iw // sw, cy * ih // sh, pattern_colour(bx, by)))
        return out

    def stop(self):
        stop_process(self.proc)


class Server:
    """murvex-signal on the built-in address; `args` go on its command line."""

    def __init__(self, binary, log_path, args=()):
        self.binary, self.log_path, self.args = binary, log_path, list(args)
        self.proc = None
        self.offset = 0  # where the running process's part of the log begins
        open(log_path, "w").close()
        self.start()

    def start(self):
        """Starts the server and returns once it listens (it says so in its log)."""
        with open(self.log_path, "a") as log:
            self.offset = offset = log.tell()
            self.proc = subprocess.Popen([self.binary, "--listen", "%s:%d" % SIGNAL_ADDRESS,
                                          *self.args], stdout=log, stderr=subprocess.STDOUT)

        def listening():
            return "listening on" in self.log() or self.proc.poll() is not None
        wait_for("murvex-signal to listen", listening, interval=0.01)
        if self.proc.poll() is not None:
            raise RuntimeError(f"murvex-signal exited with {self.proc.returncode}")

    def log(self):
        """What the running process has logged so far."""
        with open(self.log_path) as f:
            f.seek(self.offset)
            return f.read()

    def stop(self):
        stop_process(self.proc)


class SignalClient:
    """A client of the test's own on the server, from the source address `source`.

    It speaks the signaling protocol by hand, keeps every message it receives, and answers
    the server's pings as a live client does.
    """

    def __init__(self, source, address=SIGNAL_ADDRESS):
        self.sock = socket.create_connection(address, timeout=5, source_address=(source, 0))
        self.sock.settimeout(None)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET / HTTP/1.1\r\nHost: {address[0]}:{address[1]}\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
                          .encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise RuntimeError(f"the server closed the handshake: {head!r}")
            head += chunk
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError(f"the server refused the socket: {head.decode(errors='replace')}")
        self.messages = []
        self.pings = 0
        self.closed = False
        self.cond = threading.Condition()
        self.write_lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def _frame(self, opcode, payload):
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
        else:
            head += bytes([0x80 | 127]) + n.to_bytes(8, "big")
        mask = os.urandom(4)
        with self.write_lock:
            self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def _read(self):
        text = b""
        try:
            while True:
                b0, b1 = self._exact(2)
                n = b1 & 0x7F
                if n == 126:
                    n = int.from_bytes(self._exact(2), "big")
                elif n == 127:
                    n = int.from_bytes(self._exact(8), "big")
                payload = self._exact(n)
                opcode = b0 & 0x0F
                if opcode == 0x9:
                    self._frame(0xA, payload)
                    with self.cond:
                        self.pings += 1
                elif opcode == 0x8:
                    break
                elif opcode in (0x0, 0x1):
                    text += payload
                    if b0 & 0x80:
                        with self.cond:
                            self.messages.append(json.loads(text))
                            self.cond.notify_all()
                        text = b""
        except (EOFError, OSError):
            pass
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def send(self, message):
        self._frame(0x1, json.dumps(message, separators=(",", ":")).encode())

    def received(self):
        """How many messages have come so far: a `since` for wait_message."""
        with self.cond:
            return len(self.messages)

    def wait_message(self, what, test, timeout=10, since=0):
        """The first message received after the first `since` that passes `test`, waiting
        for it if need be."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for m in self.messages[since:]:
                    if test(m):
                        return m
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    raise TimeoutError(f"no {what} within {timeout:.0f} s "
                                       f"(closed: {self.closed}; got: {self.messages[-5:]})")
                self.cond.wait(left)

    def register(self, peer_id):
        """Registers under `peer_id`; answers the server's reply, "registered" or "error"."""
        since = self.received()
        self.send({"type": "register", "peerId": peer_id,
                   "info": {"userAgent": "murvex-e2e", "platform": "test"}})
        return self.wait_message("answer to register",
                                 lambda m: m.get("type") in ("registered", "error"), since=since)

    def lookup(self, peer_id, timeout=10):
        since = self.received()
        self.send({"type": "lookup", "peerId": peer_id})
        return self.wait_message(f"lookup-result for {peer_id}", lambda m: (
            m.get("type") == "lookup-result" and m.get("peerId") == peer_id), timeout, since)

    def stop(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def xpath_literal(text):
    if "'" not in text:
        return f"'{text}'"
    return "concat('" + "', \"'\", '".join(text.split("'")) + "')"


class Copy:
    """One murvex, started by its own WebKitWebDriver; in a UTS namespace named `hostname`
    unless that is None. `env` adds variables to the program's environment."""

    def __init__(self, name, hostname, xvfb, port, out_dir, env=None):
        self.name, self.xvfb, self.port = name, xvfb, port
        self.log_path = os.path.join(out_dir, f"{name}.log")
        self.sid = None
        home = os.path.join(out_dir, f"{name}-home")
        os.makedirs(home, exist_ok=True)
        # Own data and cache folders: two WebKits must not share their stores.
        env = xvfb.env(GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1", HOME=home,
                       XDG_CONFIG_HOME=os.path.join(home, "config"),
                       XDG_DATA_HOME=os.path.join(home, "data"),
                       XDG_CACHE_HOME=os.path.join(home, "cache"), **(env or {}))
        log = open(self.log_path, "w")
        driver = ["WebKitWebDriver", f"--port={port}", "--host=127.0.0.1"]
        if hostname is not None:
            driver = ["unshare", "--uts", "--", "sh", "-c", 'hostname "$0" && exec "$@"',
                      hostname, *driver]
        self.proc = subprocess.Popen(driver, env=env, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        self.base = f"http://127.0.0.1:{port}"
        try:
            wait_for(f"WebKitWebDriver of {name}",
                     lambda: port_open(port) or self.proc.poll() is not None)
        except TimeoutError:
            stop_process(self.proc)
            raise
        if self.proc.poll() is not None:
            raise RuntimeError(f"WebKitWebDriver of {name} exited; see {self.log_path}")

    def open(self, binary):
        """Starts the program in a new session."""
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": []}}}}
        self.sid = self.req("POST", "/session", caps, timeout=180)["sessionId"]
        return self

    # --- WebDriver -------------------------------------------------------------------------
    def req(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        r = urllib.request.Request(self.base + path, data=data, method=method,
                                   headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(r, timeout=timeout) as resp:
                return json.loads(resp.read())["value"]
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{self.name}: {method} {path}: "
                               f"{e.read().decode(errors='replace')[:500]}") from None

    def s(self, path):
        return f"/session/{self.sid}{path}"

    def run(self, script, *args):
        return self.req("POST", self.s("/execute/sync"), {"script": script, "args": list(args)})

    def run_async(self, script, *args):
        """`script` calls done(value) when it has finished."""
        return self.req("POST", self.s("/execute/async"),
                        {"script": "var done = arguments[arguments.length - 1];\n" + script,
                         "args": list(args)})

    def invoke(self, cmd, args=None):
        return self.run_async(
            "window.__MURVEX_INTERNALS__.invoke(arguments[0], arguments[1]).then("
            "function (v) { done({ok: true, value: v}); },"
            "function (e) { done({ok: false, error: e, type: typeof e}); });", cmd, args or {})

    def page_text(self):
        """What the page shows, as a user reads it."""
        return self.run("return document.body ? document.body.innerText : '';")

    def wait_text(self, text, timeout=20):
        return self._wait_page(f"{self.name} to show {text!r}", lambda t: text in t, timeout)

    def wait_no_text(self, text, timeout=20):
        return self._wait_page(f"{self.name} to stop showing {text!r}", lambda t: text not in t,
                               timeout)

    def _wait_page(self, what, test, timeout):
        seen = [""]

        def probe():
            seen[0] = self.page_text()
            return test(seen[0])
        try:
            return wait_for(what, probe, timeout)
        except TimeoutError as e:
            shown = " | ".join(line for line in seen[0].splitlines() if line.strip())
            raise TimeoutError(f"{e}; the page shows: {shown[:600]}") from None

    def find_all(self, xpath):
        found = self.req("POST", self.s("/elements"), {"using": "xpath", "value": xpath})
        return [e[ELEMENT] for e in found]

    def find(self, xpath, timeout=20):
        return wait_for(f"{self.name}: {xpath}", lambda: (self.find_all(xpath) or [None])[0],
                        timeout)

    def button(self, label, timeout=20):
        return self.find(f"//button[normalize-space(.)={xpath_literal(label)}]", timeout)

    def field(self, placeholder, timeout=20):
        return self.find(f"//input[@placeholder={xpath_literal(placeholder)}]", timeout)

    def click(self, element):
        self.req("POST", self.s(f"/element/{element}/click"), {})

    def type(self, element, text):
        self.req("POST", self.s(f"/element/{element}/value"), {"text": text})

    def clear(self, element):
        self.req("POST", self.s(f"/element/{element}/clear"), {})

    def enabled(self, element):
        return self.req("GET", self.s(f"/element/{element}/enabled"))

    def text_of(self, element):
        return self.req("GET", self.s(f"/element/{element}/text"))

    def refresh(self):
        self.req("POST", self.s("/refresh"), {})

    def screenshot(self, path):
        """The program's window as its X server shows it. WebDriver's own screenshot never
        answers when the web view does not composite, as it does under software GL."""
        subprocess.run(["import", "-window", self.window_id(), "-display", self.xvfb.display, path],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=20, check=True)
        return path

    def window_id(self):
        win = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Murvex$"],
                             env=self.xvfb.env(), capture_output=True, text=True).stdout.split()
        if len(win) != 1:
            raise RuntimeError(f"{self.name}: expected one Murvex window, found {win}")
        return win[0]

    def window_rect(self):
        """The program's window on its screen (x, y, w, h), read from the X server."""
        out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", self.window_id()],
                             env=self.xvfb.env(), capture_output=True, text=True).stdout
        g = dict(line.split("=", 1) for line in out.split())
        return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])

    def move_window(self, x, y):
        """Moves the program's window to (x, y) on its screen, which has no window manager."""
        subprocess.run(["xdotool", "windowmove", "--sync", self.window_id(), str(x), str(y)],
                       env=self.xvfb.env(), check=True, timeout=10)

    def image_pixels(self, alt, points):
        """Size of the page's image `alt` and its RGB at each (x, y), read through a canvas."""
        return self.run("""
            var img = document.querySelector('img[alt="' + arguments[0] + '"]');
            if (!img || !img.complete || !img.naturalWidth) return null;
            var c = document.createElement('canvas');
            c.width = img.naturalWidth; c.height = img.naturalHeight;
            var g = c.getContext('2d');
            g.drawImage(img, 0, 0);
            var d = g.getImageData(0, 0, c.width, c.height).data;
            return {width: c.width, height: c.height, src: img.src,
                    pixels: arguments[1].map(function (p) {
                      var i = (p[1] * c.width + p[0]) * 4;
                      return [d[i], d[i + 1], d[i + 2]];
                    })};""", alt, [[x, y] for x, y, _ in points])

    def quit(self):
        """Ends the session, which closes the program."""
        if self.sid:
            sid, self.sid = self.sid, None
            try:
                self.req("DELETE", f"/session/{sid}", timeout=15)
            except Exception:  # the browser may be gone already
                pass

    def stop(self):
        self.quit()
        stop_process(self.proc)


def open_all(copies, binary):
    """Starts the programs of several copies at once; they take seconds each."""
    errors = []

    def one(c):
        try:
            c.open(binary)
        except Exception as e:
            errors.append(e)
    threads = [threading.Thread(target=one, args=(c,)) for c in copies]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def compare_pixels(expected, got, tolerance):
    """The points whose colour differs from the expected one by more than `tolerance`."""
    return [(x, y, want, have) for (x, y, want), have in zip(expected, got)
            if max(abs(a - b) for a, b in zip(want, have)) > tolerance]


class StepFailed(Exception):
    pass


class Run:
    """Everything one run starts, stopped in reverse order at the end, pass or fail."""

    def __init__(self, out_dir):
        self.out_dir = out_dir
        os.makedirs(out_dir, exist_ok=True)
        self.stack = contextlib.ExitStack()
        self.failures = []
        self.screens = {}  # name -> Xvfb, for evidence
        self.logs = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stack.close()
        return False

    def own(self, thing):
        """Registers something with a stop() to be stopped at the end."""
        self.stack.callback(thing.stop)
        return thing

    def xvfb(self, name, width, height):
        x = self.own(Xvfb(width, height))
        self.screens[name] = x
        return x

    def server(self, binary, args=()):
        path = os.path.join(self.out_dir, "murvex-signal.log")
        self.logs.append(path)
        return self.own(Server(binary, path, args))

    def copy(self, name, hostname, xvfb, port, env=None):
        """A WebKitWebDriver for one copy; its open() starts the program."""
        c = self.own(Copy(name, hostname, xvfb, port, self.out_dir, env))
        self.logs.append(c.log_path)
        return c

    def check(self, cond, what):
        print(("ok   " if cond else "FAIL ") + what, flush=True)
        if not cond:
            self.failures.append(what)
        return cond

    @contextlib.contextmanager
    def step(self, name):
        """A step whose failed checks or errors save the screens and name the logs.

        An error (a wait that timed out, a program that died) ends the run: later steps
        build on this one's state.
        """
        print(f"--- {name}", flush=True)
        before = len(self.failures)
        start = time.monotonic()
        error = None
        try:
            yield
        except Exception as e:
            error = e
            self.failures.append(f"{name}: {e}")
            print(f"FAIL {name}: {e}", flush=True)
            traceback.print_exc()
        print(f"     ({time.monotonic() - start:.1f} s)", flush=True)
        if len(self.failures) > before:
            self.save_evidence(name)
        if error is not None:
            raise StepFailed(name) from error

    def save_evidence(self, step):
        tag = "".join(ch if ch.isalnum() else "-" for ch in step.lower()).strip("-")
        for name, x in self.screens.items():
            path = os.path.join(self.out_dir, f"failed-{tag}-{name}.png")
            try:
                x.screenshot(path)
                print(f"     screen of {name}: {path}", flush=True)
            except Exception as e:
                print(f"     no screen of {name}: {e}", flush=True)
        for path in self.logs:
            print(f"     log: {path}", flush=True)
