#!/usr/bin/env python3
"""End-to-end tests of launcher.exe under Wine on a virtual display."""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
import pecheck  # noqa: E402
from harness import (BUILD, EXE, ROOT, WINE_ARCH, Launcher, art, click, default_site, desktop_folder,  # noqa: E402
                     dismiss, drag, find_window, four_digit_socket, serve_in_thread,
                     exe_with_settings, ink_box, main, patched_exe, rendered_text_width, run, test, wine_path,
                     xdo)

SHOTS = os.environ.get("LAUNCHER_SHOTS", os.path.join(BUILD, "e2e-shots"))
os.makedirs(SHOTS, exist_ok=True)

FONT = "/usr/share/fonts/truetype/crosextra/Caladea-Regular.ttf"

# Places of the design, in window coordinates.
FILE_BAR = (94, 468)
TOTAL_BAR = (94, 500)
CLOSE_BTN = (772, 149)
WEBSITE_BTN = (705, 543)
LBL_STATUS = (94, 515, 542, 17)


def close_to(a, b, tol=3):
    return all(abs(int(p) - int(q)) <= tol for p, q in zip(a, b))


def split_windows(launcher):
    """The background window shows the skin where the foreground window is
    cut away (the header): tell them apart by that."""
    wins = launcher.wait_windows()
    assert len(wins) == 2, "expected two windows, got %d" % len(wins)
    skin = art("skin.png")
    probe = (420, 300)
    shots = [w.capture(os.path.join(SHOTS, "probe-%s.png" % w.id)) for w in wins]
    scores = [close_to(s.rgb(*probe), skin.rgb(*probe), 8) for s in shots]
    assert scores.count(True) == 1, "cannot tell the windows apart: %s" % scores
    bg = wins[scores.index(True)]
    fg = wins[1 - scores.index(True)]
    return bg, fg


@test
def the_executables_are_self_contained_with_their_manifest_and_resources():
    # The shipped 32-bit build always, and the build these tests run when it
    # is the 64-bit twin: checked without running them.
    for build in sorted({os.path.join(ROOT, "build", "win32"), BUILD}):
        problems = pecheck.check_build(build)
        assert not problems, problems
    assert pecheck.PE(os.path.join(ROOT, "build", "win32", "launcher.exe")).magic == 0x10B, "not PE32"


PLANTED_DLL = r"""
#include <windows.h>
/* Leaves "<its own path>.planted" behind in whatever process loads it. */
BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  char path[MAX_PATH + 16];
  DWORD n;
  (void)reserved;
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  n = GetModuleFileNameA(self, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return TRUE;
  lstrcpyA(path + n, ".planted");
  CloseHandle(CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL));
  return TRUE;
}
"""


class ClosingServer:
    """Accepts connections and closes them at once: a TLS client gets as far
    as its first message, then fails."""

    def __init__(self):
        import threading
        self.sock = four_digit_socket()
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            conn.close()

    def stop(self):
        self.sock.close()


@test
def libraries_planted_beside_the_launcher_are_never_loaded():
    # Windows takes a DLL that is not one of its KnownDLLs from the exe's
    # folder first, as Wine does for the DLLs it is told to prefer native.
    # An https address makes the launcher call both libraries it needs
    # beyond those: bcrypt (OpenSSL's random numbers) and crypt32 (the
    # system's certificates). Both must come from the system folder.
    names = ("bcrypt.dll", "crypt32.dll")
    folder = tempfile.mkdtemp(prefix="launcher-e2e-planted-")
    source = os.path.join(tempfile.mkdtemp(prefix="launcher-e2e-"), "planted.c")
    open(source, "w").write(PLANTED_DLL)
    cc = ("i686" if WINE_ARCH == "win32" else "x86_64") + "-w64-mingw32-gcc"
    for name in names:
        run([cc, "-shared", "-O2", "-o", os.path.join(folder, name), source])
    server = ClosingServer()
    # One letter more in the address, one less in the shortcut: the record
    # keeps its length.
    exe = exe_with_settings(folder, url="https://127.0.0.1:%d/" % server.port, shortcut="Vantorr", no_shortcut=1)
    overrides = os.environ.get("WINEDLLOVERRIDES", "mscoree=;mshtml=;winemenubuilder.exe=d")
    env = {"WINEDLLOVERRIDES": "%s;%s=n,b" % (overrides, ",".join(n[:-4] for n in names)), "WINEDEBUG": "+loaddll"}
    launcher = Launcher(exe=exe, folder=folder, env=env)

    def loads(name):
        launcher.log.flush()
        return [line for line in open(launcher.log.name, errors="replace")
                if "Loaded" in line and ("\\" + name).lower() in line.lower()]
    try:
        end = time.time() + 60
        while not all(loads(n) for n in names) and time.time() < end and launcher.proc.poll() is None:
            time.sleep(0.2)
        marks = [n for n in os.listdir(folder) if n.endswith(".planted")]
        assert not marks, "planted libraries were loaded: %s" % marks
        assert server.accepted, "the launcher never connected%s" % launcher.wine_output()
        for name in names:
            seen = loads(name)
            assert seen, "%s was never loaded: the test did not reach it%s" % (name, launcher.wine_output())
            assert all("system32" in line.lower() for line in seen), seen
        # The calls went through: the run goes on to its failure report.
        assert find_window("Unable to download\\.\\.\\.", alive=launcher.proc), \
            "no \"Unable to download...\" box (exit %s)%s" % (launcher.proc.poll(), launcher.wine_output())
    finally:
        launcher.kill()
        server.stop()


@test
def skin_and_controls_show_at_their_design_places():
    launcher = Launcher()
    try:
        bg, fg = split_windows(launcher)
        gb, gf = bg.geometry(), fg.geometry()
        assert gb == gf, "windows not on top of each other: %s %s" % (gb, gf)
        assert gb[2:] == (849, 645), gb
        bgshot = bg.capture(os.path.join(SHOTS, "background.png"))
        fgshot = fg.capture(os.path.join(SHOTS, "foreground.png"))

        skin = art("skin.png")
        for x, y in ((420, 240), (150, 300), (700, 600), (425, 440)):
            a = skin.rgba(x, y)
            if a[3] == 255:
                assert close_to(bgshot.rgb(x, y), a[:3]), "skin at %d,%d: %s vs %s" % (x, y, bgshot.rgb(x, y), a)

        bar = art("bar_bg.png")
        for bx, by in ((1, 7), (200, 5), (500, 9), (660, 3)):
            for left, top in (FILE_BAR, TOTAL_BAR):
                got = fgshot.rgb(left + bx, top + by)
                assert close_to(got, bar.rgb(bx, by)), "bar at %d,%d: %s vs %s" % (bx, by, got, bar.rgb(bx, by))

        assert matches_picture(fgshot, art("close_up.png"), *CLOSE_BTN), "Close is not at its place"

        # The status label's right part holds no text: plain button face.
        lx, ly, lw, lh = LBL_STATUS
        assert close_to(fgshot.rgb(lx + lw - 5, ly + 3), (240, 240, 240)), fgshot.rgb(lx + lw - 5, ly + 3)
    finally:
        launcher.kill()


@test
def dragging_a_label_moves_both_windows_and_a_button_press_does_not():
    launcher = Launcher()
    try:
        bg, fg = split_windows(launcher)
        x0, y0, _, _ = fg.geometry()
        drag(x0 + LBL_STATUS[0] + 300, y0 + LBL_STATUS[1] + 8, -70, -45)
        fx, fy, _, _ = fg.geometry()
        bx, by, _, _ = bg.geometry()
        assert (fx - x0, fy - y0) == (-70, -45), "foreground moved by %s" % ((fx - x0, fy - y0),)
        assert (bx, by) == (fx, fy), "background at %s, foreground at %s" % ((bx, by), (fx, fy))

        # A press on a button clicks instead of dragging: nothing moves.
        drag(fx + WEBSITE_BTN[0] + 9, fy + WEBSITE_BTN[1] + 9, 80, 60)
        assert fg.geometry()[:2] == (fx, fy), "a button press dragged the window"
        assert bg.geometry()[:2] == (fx, fy)

        # Dragging the skin itself (the background window) moves both too.
        drag(fx + 420, fy + 300, 40, 25)
        assert bg.geometry()[:2] == (fx + 40, fy + 25), bg.geometry()
        assert fg.geometry()[:2] == (fx + 40, fy + 25), fg.geometry()
    finally:
        launcher.kill()


@test
def close_button_ends_the_process_with_code_zero():
    launcher = Launcher()
    try:
        _, fg = split_windows(launcher)
        x, y, _, _ = fg.geometry()
        click(x + CLOSE_BTN[0] + 7, y + CLOSE_BTN[1] + 7)
        code = launcher.wait_exit(30)
        assert code == 0, "exit code %s" % code
    finally:
        launcher.kill()


@test
def a_damaged_image_pack_exits_with_code_one_and_no_window():
    pack = open(os.path.join(BUILD, "res", "pack.bin"), "rb").read()
    data = bytearray(open(EXE, "rb").read())
    at = data.find(pack)
    assert at >= 0, "pack not found in the executable"
    data[at + len(pack) // 2] ^= 0x01
    folder = tempfile.mkdtemp(prefix="launcher-e2e-")
    damaged = os.path.join(folder, "damaged.exe")
    open(damaged, "wb").write(bytes(data))
    launcher = Launcher(exe=damaged, folder=folder)
    try:
        seen = False
        end = time.time() + 60
        while launcher.proc.poll() is None and time.time() < end:
            seen = seen or bool(launcher.windows())
            time.sleep(0.1)
        assert launcher.proc.poll() == 1, "exit code %s" % launcher.proc.poll()
        assert not seen, "a window was shown"
    finally:
        launcher.kill()


def matches_picture(shot, picture, left, top, tol=3, shape=None, skip=lambda x, y: False):
    """Every opaque pixel of the picture shows at (left, top) in the shot.
    The window's shape comes from the pictures at start-up: with `shape`,
    only pixels opaque in that picture too can show."""
    bad = 0
    for y in range(picture.height):
        for x in range(picture.width):
            p = picture.rgba(x, y)
            inside = (shape is None or shape.rgba(x, y)[3] != 0) and not skip(x, y)
            if p[3] == 255 and inside and not close_to(shot.rgb(left + x, top + y), p[:3], tol):
                bad += 1
    return bad == 0


@test
def labels_use_the_embedded_face_and_the_first_languages_texts():
    launcher = Launcher()
    try:
        _, fg = split_windows(launcher)
        shot = fg.capture(os.path.join(SHOTS, "texts.png"))
        grey, gold = (129, 131, 134), (184, 173, 140)
        for text, box, colour in (("Downloading updates list", LBL_STATUS, grey),
                                  ("File Progress", (94, 451, 120, 17), gold),
                                  ("Total Progress", (94, 483, 120, 17), gold)):
            ink = ink_box(shot, box)
            assert ink, "no text in %s" % (box,)
            want = rendered_text_width(text, FONT, 15, colour)
            got = ink[1] - ink[0]
            assert abs(got - want) <= 3, "%r is %d pixels wide, %d in the embedded face" % (text, got, want)
        assert matches_picture(shot, art("start_dis.png"), 359, 547), "Start is not in its disabled picture"
        # The status label, created later, covers Full check's first two columns.
        assert matches_picture(shot, art("check_dis.png"), 634, 518, skip=lambda x, y: x < 2), \
            "Full check is not in its disabled picture"
    finally:
        launcher.kill()


@test
def hovering_and_pressing_a_link_button_changes_its_picture():
    launcher = Launcher()
    try:
        _, fg = split_windows(launcher)
        x, y, _, _ = fg.geometry()
        bx, by = WEBSITE_BTN
        up = fg.capture(os.path.join(SHOTS, "website-up.png"))
        assert matches_picture(up, art("website_up.png"), bx, by), "released picture"
        xdo("mousemove", x + bx + 9, y + by + 9)
        time.sleep(0.8)
        over = fg.capture(os.path.join(SHOTS, "website-over.png"))
        shape = art("website_up.png")
        assert matches_picture(over, art("website_over.png"), bx, by, shape=shape), "picture under the mouse"
        xdo("mousedown", 1)
        time.sleep(0.8)
        down = fg.capture(os.path.join(SHOTS, "website-down.png"))
        assert matches_picture(down, art("website_down.png"), bx, by, shape=shape), "pressed picture"
        # Leave before releasing: no click, so nothing is opened.
        xdo("mousemove", x + 420, y + 560)
        time.sleep(0.3)
        xdo("mouseup", 1)
    finally:
        launcher.kill()


def read_link(name="Vantorra.lnk"):
    path = os.path.join(desktop_folder(), name)
    return open(path, "rb").read() if os.path.exists(path) else None


def utf16(text):
    return text.encode("utf-16-le")


@test
def the_desktop_shortcut_points_at_the_launcher():
    link = os.path.join(desktop_folder(), "Vantorra.lnk")
    if os.path.exists(link):
        os.remove(link)
    launcher = Launcher()
    try:
        split_windows(launcher)
        data = read_link()
        assert data is not None, "no shortcut on the desktop"
        folder = wine_path(launcher.folder) + "\\"
        assert utf16("Play Vantorra") in data, "description missing"
        assert utf16(folder) in data, "working folder %s missing" % folder
        assert utf16(folder + "launcher.exe") in data or (folder + "launcher.exe").encode() in data, "target missing"
    finally:
        launcher.kill()


@test
def no_shortcut_is_written_when_the_settings_say_so():
    folder = tempfile.mkdtemp(prefix="launcher-e2e-")
    exe = exe_with_settings(folder, no_shortcut=1, url=default_site().url)
    link = os.path.join(desktop_folder(), "Vantorra.lnk")
    if os.path.exists(link):
        os.remove(link)
    launcher = Launcher(exe=exe, folder=folder)
    try:
        split_windows(launcher)
        assert not os.path.exists(link), "a shortcut was written"
    finally:
        launcher.kill()


@test
def a_missing_font_resource_is_reported_and_exits_with_code_one():
    exe, folder = patched_exe([(utf16("CAMBRIA"), utf16("CAMBRIX"))], "launcher.exe")
    launcher = Launcher(exe=exe, folder=folder)
    try:
        assert find_window("FindResource", alive=launcher.proc), "no FindResource box (exit %s)" % launcher.proc.poll()
        dismiss("FindResource")
        code = launcher.wait_exit(30)
        assert code == 1, "exit code %s" % code
    finally:
        launcher.kill()


class HoldingServer:
    """Serves a manifest of one file with a deep path, then answers the
    batch request with the first bytes of its stream and holds the rest:
    the status line keeps showing that path."""

    PATH = "data\\world\\regions\\northern_mountains\\high_passes\\winter_storms\\terrain_north_07.pak"

    def __init__(self):
        import bz2
        import hashlib
        import http.server
        import threading
        plain = os.urandom(300000)
        packed = bz2.compress(plain)
        manifest = ('\ufeff<files><normal path="%s" hash="%s" size="%d" timestamp="40E6A48645C66C48"/></files>'
                    % (self.PATH, hashlib.md5(plain).hexdigest(), len(packed))).encode("utf-8")
        self.release = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", str(len(manifest)))
                self.end_headers()
                self.wfile.write(manifest)

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                self.send_response(200)
                self.send_header("Content-Length", str(len(packed)))
                self.end_headers()
                self.wfile.write(packed[:2000])
                self.wfile.flush()
                outer.release.wait(120)

        self.httpd, self.url = serve_in_thread(Handler)

    def stop(self):
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()


@test
def a_long_path_in_the_status_line_stays_on_one_line_with_its_file_name():
    server = HoldingServer()
    launcher = Launcher(url=server.url)
    try:
        _, fg = split_windows(launcher)
        lx, ly, lw, lh = LBL_STATUS
        # "Downloading" alone is what a second, cut-off line leaves visible.
        word = rendered_text_width("Downloading", FONT, 15, (129, 131, 134))
        end = time.time() + 60
        ink = None
        while time.time() < end:
            shot = fg.capture(os.path.join(SHOTS, "long-path.png"))
            ink = ink_box(shot, LBL_STATUS)
            if ink and ink[1] - ink[0] > word + 100:
                break
            time.sleep(0.3)
        assert ink and ink[1] - ink[0] > word + 100, "the path is not on the status line: %s" % (ink,)
        # Shortened to fit: it reaches the label's right part and stops inside it.
        assert lw - 40 <= ink[1] < lw, "the line ends at %d of %d" % (ink[1], lw)
        assert ink[0] <= 3, "the line does not start at the label's left: %d" % ink[0]
    finally:
        launcher.kill()
        server.stop()


if __name__ == "__main__":
    sys.exit(main())
