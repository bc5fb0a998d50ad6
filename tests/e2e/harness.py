"""Small harness for the end-to-end tests: runs the Windows launcher under
Wine on the test display, finds its windows and reads their pixels."""
import os
import shutil
import subprocess
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
WINE_RUN = os.path.join(ROOT, "scripts", "wine-run")
BUILD = os.environ.get("LAUNCHER_WIN32_BUILD", os.path.join(ROOT, "build", "win32"))
EXE = os.path.join(BUILD, "launcher.exe")
ART = os.path.join(ROOT, "resources", "art")


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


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


class Launcher:
    """One launcher process in a client folder of its own."""

    def __init__(self, exe=EXE, folder=None):
        self.folder = folder or tempfile.mkdtemp(prefix="launcher-e2e-")
        self.exe = os.path.join(self.folder, "launcher.exe")
        if os.path.abspath(exe) != self.exe:
            shutil.copy(exe, self.exe)
        self.proc = subprocess.Popen([WINE_RUN, self.exe], cwd=self.folder,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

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
        raise AssertionError("launcher windows did not appear (exit %s)" % self.proc.poll())

    def wait_exit(self, timeout=30):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        subprocess.run(["pkill", "-f", self.exe], check=False)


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
    prefix = os.environ.get("WINEPREFIX", os.path.join(ROOT, "build", "wine"))
    users = os.path.join(prefix, "drive_c", "users")
    for user in sorted(os.listdir(users)):
        if user != "Public":
            return os.path.join(users, user, "Desktop")
    raise AssertionError("no user folder in the Wine prefix")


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
    print("e2e: %d passed, %d failed" % (passed, failed))
    return 1 if failed else 0
