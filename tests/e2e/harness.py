"""Small harness for the end-to-end tests: runs the Windows launcher under
Wine on the test display, finds its windows and reads their pixels."""
import os
import shutil
import subprocess
import signal
import tempfile
import time
import uuid

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
WINE_RUN = os.path.join(ROOT, "scripts", "wine-run")
# The Windows build this machine runs (scripts/host-arch): the shipped 32-bit
# one, or its 64-bit twin where the kernel runs no 32-bit programs.
WINE_ARCH = os.environ.get("LAUNCHER_WINE_ARCH") or subprocess.run(
    [os.path.join(ROOT, "scripts", "host-arch")], check=True, capture_output=True, text=True).stdout.strip()
BUILD = os.environ.get("LAUNCHER_WIN_BUILD", os.path.join(ROOT, "build", WINE_ARCH))
EXE = os.path.join(BUILD, "launcher.exe")
ART = os.path.join(ROOT, "resources", "art")
PACKTOOL = os.path.join(ROOT, "build", "native", "packtool")
PUBLISH = os.path.join(ROOT, "build", "native", "publish")
GAME = os.path.join(BUILD, "game.exe")
DEFAULT_URL = "http://127.0.0.1:8470/"


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


TAG = "LAUNCHER_E2E_RUN"
# Wine's own helpers, shared by every program of the prefix: never ours to end.
WINE_SERVICES = ("wineserver", "services.exe", "winedevice.exe", "plugplay.exe", "explorer.exe", "rpcss.exe",
                 "svchost.exe", "conhost.exe")


def tagged_env(token):
    """The environment of a process this test starts: a tag of its own,
    which Wine hands on to every program that process starts."""
    return dict(os.environ, **{TAG: token})


def tagged_processes(token):
    mark = ("%s=%s" % (TAG, token)).encode()
    out = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if mark not in open("/proc/%s/environ" % pid, "rb").read().split(b"\0"):
                continue
            cmdline = open("/proc/%s/cmdline" % pid, "rb").read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if not any(name in cmdline.lower() for name in WINE_SERVICES):
            out.append(int(pid))
    return out


def processes_in(folder):
    """Ids of the Windows programs running from this folder, whoever
    started them: what a test must leave behind is none."""
    mark = ("Z:" + os.path.abspath(folder).replace("/", "\\") + "\\").lower()
    out = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            cmdline = open("/proc/%s/cmdline" % pid, "rb").read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if mark in cmdline.lower():
            out.append(int(pid))
    return out


def kill_tagged(token):
    """Ends the processes that carry this tag, by id, until none is left."""
    for _ in range(20):
        pids = tagged_processes(token)
        if not pids:
            return
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        time.sleep(0.1)


class Image:
    """An RGBA picture read through ImageMagick."""

    def __init__(self, path):
        w, h = run(["identify", "-format", "%w %h", path + "[0]"]).split()
        self.width, self.height = int(w), int(h)
        self.data = subprocess.run(["convert", path + "[0]", "-depth", "8", "rgba:-"],
                                   check=True, capture_output=True).stdout

    def rgba(self, x, y):
        i = 4 * (y * self.width + x)
        return tuple(self.data[i:i + 4])

    def rgb(self, x, y):
        return self.rgba(x, y)[:3]


def art(name):
    return Image(os.path.join(ART, name))


class Window:
    def __init__(self, wid):
        self.id = wid

    def geometry(self):
        out = run(["xwininfo", "-id", self.id])
        val = {}
        for line in out.splitlines():
            line = line.strip()
            for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
                if line.startswith(key + ":"):
                    val[key] = int(line.split(":")[1])
        return (val["Absolute upper-left X"], val["Absolute upper-left Y"], val["Width"], val["Height"])

    def capture(self, path):
        run(["import", "-window", self.id, path])
        return Image(path)


def four_digit_socket():
    """A socket bound to a free port of four digits on 127.0.0.1: the
    launcher's settings record keeps its length when only such a port
    changes in its address."""
    import random
    import socket
    for port in random.sample(range(8000, 10000), 2000):
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
            return s
        except OSError:
            s.close()
    raise AssertionError("no free port")


def free_port():
    s = four_digit_socket()
    port = s.getsockname()[1]
    s.close()
    return port


def settings_record(url=DEFAULT_URL, no_shortcut=0, shortcut="Vantorra"):
    path = os.path.join(tempfile.mkdtemp(prefix="launcher-e2e-"), "settings.bin")
    run([PACKTOOL, "settings", path, "reserved=", "url=" + url, "shortcut=" + shortcut,
         "noShortcut=%d" % no_shortcut, "spare=0", "start=game.exe"])
    return open(path, "rb").read()


def exe_with_settings(folder, name="launcher.exe", base=EXE, **settings):
    """A copy of the launcher whose settings record is replaced by one of the
    same length (port numbers of four digits keep the length)."""
    data = open(base, "rb").read()
    old, new = settings_record(), settings_record(**settings)
    assert len(old) == len(new), "the settings record must keep its length"
    assert data.count(old) == 1, "settings record not found in the executable"
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    open(path, "wb").write(data.replace(old, new))
    return path


class Site:
    """A published client served by PHP's built-in server on 127.0.0.1 with
    the real download.php."""

    def __init__(self, client, extra_args=(), port=None):
        self.client = client
        self.server = tempfile.mkdtemp(prefix="launcher-e2e-site-")
        run([PUBLISH, "--quiet"] + list(extra_args) + [client, self.server])
        self.port = port or free_port()
        self.url = "http://127.0.0.1:%d/" % self.port
        self.log = open(os.path.join(self.server, "..", os.path.basename(self.server) + ".log"), "w")
        self.proc = subprocess.Popen(["php", "-S", "127.0.0.1:%d" % self.port, "-t", self.server],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(100):
            try:
                import urllib.request
                urllib.request.urlopen(self.url + "files.xml", timeout=1).read()
                return
            except Exception:
                time.sleep(0.1)
        raise AssertionError("the PHP server did not start")

    def republish(self, extra_args=()):
        run([PUBLISH, "--quiet"] + list(extra_args) + [self.client, self.server])

    def requests(self):
        """The requests PHP logged so far, as "GET /files.xml" lines."""
        self.log.flush()
        out = []
        for line in open(self.log.name, errors="replace"):
            if "]: " in line and ("GET " in line or "POST " in line):
                out.append(line.split("]: ", 1)[1].strip())
        return out

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


_site = None
_stall = None


class StallingServer:
    """Accepts connections and never answers: a run stays in its manifest
    fetch, so the window holds still for pictures and clicks."""

    def __init__(self):
        import threading
        self.sock = four_digit_socket()
        self.sock.listen(64)
        port = self.sock.getsockname()[1]
        self.url = "http://127.0.0.1:%d/" % port
        self.held = []
        threading.Thread(target=self._hold, daemon=True).start()

    def _hold(self):
        while True:
            try:
                conn, _ = self.sock.accept()
                self.held.append(conn)
            except OSError:
                return


def stalling_url():
    global _stall
    if _stall is None:
        _stall = StallingServer()
    return _stall.url


class ThrottledSite:
    """A published folder served statically (GET only) on 127.0.0.1 at a
    crawl, so that a test can act while a large file is on its way."""

    def __init__(self, server_dir, bytes_per_second=200000):
        import http.server
        rate = bytes_per_second

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a, **kw):
                super().__init__(*a, directory=server_dir, **kw)

            def copyfile(self, source, outputfile):
                try:
                    while True:
                        piece = source.read(rate // 10)
                        if not piece:
                            return
                        outputfile.write(piece)
                        time.sleep(0.1)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client went away, as the tests make it

            def log_message(self, *args):
                pass

        self.httpd, self.url = serve_in_thread(Handler)

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def serve_in_thread(handler):
    """An HTTP server on a free port of four digits on 127.0.0.1, answering
    from a thread of this process: (server, its address)."""
    import http.server
    import threading
    sock = four_digit_socket()
    port = sock.getsockname()[1]
    sock.close()
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd, "http://127.0.0.1:%d/" % port


def sample_client():
    folder = tempfile.mkdtemp(prefix="launcher-e2e-client-")
    run(["python3", os.path.join(ROOT, "tools", "sample_client.py"), folder, GAME, "--large-mb", "0.5",
         "--small", "25"])
    return folder


def default_site():
    """The sample client without a self entry, shared by the tests."""
    global _site
    if _site is None:
        _site = Site(sample_client(), ["--no-self"])
    return _site


class Launcher:
    """One launcher process in a client folder of its own. Unless told
    otherwise its update run waits for a server that never answers, so the
    window stays as start-up left it."""

    def __init__(self, exe=None, folder=None, url=None, cwd=None, env=None):
        self.folder = folder or tempfile.mkdtemp(prefix="launcher-e2e-")
        self.exe = os.path.join(self.folder, "launcher.exe")
        if exe is None:
            exe_with_settings(self.folder, url=url or stalling_url())
        elif os.path.abspath(exe) != self.exe:
            shutil.copy(exe, self.exe)
        self.token = uuid.uuid4().hex
        # What Wine prints (a crash, a missing DLL) is kept for the failure
        # message, outside the client folder.
        self.log = tempfile.NamedTemporaryFile(prefix="launcher-e2e-wine-", suffix=".log", delete=False)
        self.proc = subprocess.Popen([WINE_RUN, self.exe], cwd=cwd or self.folder,
                                     env=dict(tagged_env(self.token), **(env or {})),
                                     stdout=self.log, stderr=subprocess.STDOUT)

    def windows(self):
        try:
            ids = run(["xdotool", "search", "--onlyvisible", "--name", "^Vantorra$"]).split()
        except subprocess.CalledProcessError:
            ids = []
        return [Window(i) for i in ids]

    def wait_windows(self, count=2, timeout=60):
        end = time.time() + timeout
        while time.time() < end:
            wins = self.windows()
            if len(wins) >= count:
                time.sleep(1.0)  # let the first paint land
                return self.windows()
            if self.proc.poll() is not None:
                break
            time.sleep(0.2)
        raise AssertionError("launcher windows did not appear (exit %s) %s" % (self.proc.poll(), self.wine_output()))

    def wine_output(self):
        self.log.flush()
        text = open(self.log.name, errors="replace").read().strip()
        return ("; Wine said: " + text[-400:]) if text else ""

    def wait_exit(self, timeout=30):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        """Ends this launcher and everything it started (the game, update.bat
        and the launcher that one starts), by their process ids."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        kill_tagged(self.token)


def ink_box(image, box, background=(240, 240, 240), threshold=40):
    """Columns and rows of a rectangle that hold text, that is pixels away
    from the background colour: (first column, last column, first row,
    last row), or None."""
    x0, y0, w, h = box

    def ink(p):
        return max(abs(a - b) for a, b in zip(p, background)) >= threshold
    dark = [(x, y) for y in range(h) for x in range(w) if ink(image.rgb(x0 + x, y0 + y))]
    if not dark:
        return None
    xs = [p[0] for p in dark]
    ys = [p[1] for p in dark]
    return (min(xs), max(xs), min(ys), max(ys))


def rendered_text_width(text, font, pixels, colour, background=(240, 240, 240)):
    """Ink width of a text set in a font file at an em size in pixels, in
    the colours of the label, measured the way ink_box measures a label."""
    path = os.path.join(tempfile.mkdtemp(prefix="launcher-e2e-"), "text.png")
    run(["convert", "-background", "rgb%s" % (background,), "-fill", "rgb%s" % (colour,), "-font", font,
         "-density", "72", "-pointsize", str(pixels), "label:" + text, path])
    img = Image(path)
    box = ink_box(img, (0, 0, img.width, img.height), background)
    return box[1] - box[0]


def patched_exe(replacements, name="patched.exe"):
    """A copy of launcher.exe with byte strings replaced (each must occur
    exactly once), in a folder of its own."""
    data = open(EXE, "rb").read()
    for old, new in replacements:
        assert len(old) == len(new), "replacement changes the size"
        assert data.count(old) == 1, "%r occurs %d times" % (old[:20], data.count(old))
        data = data.replace(old, new)
    folder = tempfile.mkdtemp(prefix="launcher-e2e-")
    path = os.path.join(folder, name)
    open(path, "wb").write(data)
    return path, folder


def wine_path(unix_path):
    return "Z:" + unix_path.replace("/", "\\")


def desktop_folder():
    prefix = os.environ.get("WINEPREFIX", os.path.join(ROOT, "build", "wine64" if WINE_ARCH == "win64" else "wine"))
    users = os.path.join(prefix, "drive_c", "users")
    for user in sorted(os.listdir(users)):
        if user != "Public":
            return os.path.join(users, user, "Desktop")
    raise AssertionError("no user folder in the Wine prefix")


def find_window(title, timeout=60, alive=None):
    """The id of a visible window with exactly this title, or None."""
    end = time.time() + timeout
    while time.time() < end:
        try:
            return run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title]).split()[0]
        except subprocess.CalledProcessError:
            if alive is not None and alive.poll() is not None:
                return None
            time.sleep(0.2)
    return None


def dismiss(title, timeout=20):
    """Presses Return until the message box with that title has gone."""
    end = time.time() + timeout
    while time.time() < end:
        box = find_window(title, timeout=0.5)
        if box is None:
            return
        # Without a window manager nothing moves the keyboard focus to a new
        # box: give it the focus, then press its default button.
        subprocess.run(["xdotool", "windowfocus", box], check=False, capture_output=True)
        time.sleep(0.2)
        xdo("key", "Return")
        time.sleep(0.7)
    raise AssertionError("the box %r did not close" % title)


def xdo(*args):
    run(["xdotool"] + [str(a) for a in args])


def drag(x, y, dx, dy, steps=10):
    xdo("mousemove", x, y)
    time.sleep(0.2)
    xdo("mousedown", 1)
    time.sleep(0.3)
    for i in range(1, steps + 1):
        xdo("mousemove", x + dx * i // steps, y + dy * i // steps)
        time.sleep(0.05)
    time.sleep(0.3)
    xdo("mouseup", 1)
    time.sleep(0.8)


def click(x, y):
    xdo("mousemove", x, y)
    time.sleep(0.3)
    xdo("click", 1)


TESTS = []


def test(fn):
    TESTS.append(fn)
    return fn


def main():
    passed = failed = 0
    for fn in TESTS:
        name = fn.__name__
        start = time.time()
        try:
            fn()
            passed += 1
            print("PASS %s (%.1fs)" % (name, time.time() - start), flush=True)
        except Exception as e:  # report and go on with the next test
            failed += 1
            print("FAIL %s: %s" % (name, e), flush=True)
    if _site:
        _site.stop()
    print("e2e: %d passed, %d failed" % (passed, failed))
    return 1 if failed else 0
