#!/usr/bin/env python3
"""End-to-end tests of whole updates: launcher.exe under Wine against the
published sample client served by PHP with the real download.php."""
import filecmp
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from harness import (BUILD, GAME, ROOT, Launcher, Site, ThrottledSite, art, click, default_site, dismiss,  # noqa: E402
                     processes_in,
                     exe_with_settings, find_window, free_port, ink_box, main, rendered_text_width, run, test)

FONT = "/usr/share/fonts/truetype/crosextra/Caladea-Regular.ttf"

SHOTS = os.environ.get("LAUNCHER_SHOTS", os.path.join(BUILD, "e2e-shots"))
START = (359, 547)
FULL_CHECK = (634, 518)
FILE_BAR, TOTAL_BAR = (94, 468), (94, 500)


def client_files(folder):
    out = []
    for base, _, names in os.walk(folder):
        for name in names:
            out.append(os.path.relpath(os.path.join(base, name), folder))
    return sorted(out)


def wait_for(condition, timeout, what):
    end = time.time() + timeout
    while time.time() < end:
        if condition():
            return
        time.sleep(0.25)
    raise AssertionError("timed out waiting for " + what)


def foreground(launcher, skin=None):
    """The window of the controls: the one that does not show the skin."""
    wins = launcher.wait_windows()
    skin = skin or art("skin.png")
    for w in wins:
        shot = w.capture(os.path.join(SHOTS, "probe.png"))
        if shot.rgb(420, 300) != skin.rgb(420, 300):
            return w
    raise AssertionError("no foreground window")


def start_enabled(window):
    """Start shows its released strip (enabled), not its disabled picture."""
    shot = window.capture(os.path.join(SHOTS, "start-probe.png"))
    dis = art("start_dis.png")
    differing = sum(1 for y in range(0, dis.height, 4) for x in range(0, dis.width, 4)
                    if dis.rgba(x, y)[3] == 255 and shot.rgb(START[0] + x, START[1] + y) != dis.rgb(x, y))
    return differing > 20


def same_content(client, folder):
    for rel in client_files(client):
        if rel == "launcher.exe":
            continue
        if not os.path.exists(os.path.join(folder, rel)):
            return False
        if not filecmp.cmp(os.path.join(client, rel), os.path.join(folder, rel), shallow=False):
            return False
    return True


@test
def a_fresh_client_is_brought_up_to_date_and_start_runs_the_game():
    site = Site(sample_client_with_large_file(),
                ["--no-self", "--rules", os.path.join(ROOT, "resources", "publish-rules.txt")])
    launcher = Launcher(url=site.url)
    try:
        fg = foreground(launcher)
        wait_for(lambda: start_enabled(fg), 180, "the update to finish")
        assert same_content(site.client, launcher.folder), "client files differ from the published ones"
        dat = os.path.join(launcher.folder, "data.dat")
        assert os.path.getsize(dat) == 8, "no state file"
        shot = fg.capture(os.path.join(SHOTS, "updated.png"))
        fill = art("bar_fill.png")
        for left, top in (FILE_BAR, TOTAL_BAR):
            assert shot.rgb(left + 650, top + 7) == fill.rgb(650, 7), "bar at %d,%d is not full" % (left, top)
        log = open(site.log.name).read()
        assert "GET /data/world.pak.bz2" in log, "the large file was not fetched alone"
        assert "POST /download.php" in log, "no batch request"

        x, y = fg.geometry()[:2]
        click(x + START[0] + 66, y + START[1] + 20)
        code = launcher.wait_exit(60)
        assert code == 0, "launcher exit code %s" % code
        wait_for(lambda: game_window() is not None, 30, "the game window")
        assert processes_in(launcher.folder), "the game runs from the client folder"
        launcher.kill()  # and the game it started
        assert not processes_in(launcher.folder), "the game outlived the test's launcher"
        assert game_window() is None

        # A second start finds everything current: text 7, no file request.
        before = len(site.requests())
        launcher = Launcher(exe=launcher.exe, folder=launcher.folder)
        fg = foreground(launcher)
        wait_for(lambda: start_enabled(fg), 120, "the second run")
        assert shows_status(fg, "All files are up to date, You may start the game"), "text 7 not shown"
        assert site.requests()[before:] == ["GET /files.xml"], site.requests()[before:]
        launcher.kill()

        # A file changed on the server is the only one fetched next time.
        changed = os.path.join(site.client, "data", "textures", "item001.dat")
        open(changed, "wb").write(b"a new texture")
        site.republish(["--no-self", "--rules", os.path.join(ROOT, "resources", "publish-rules.txt")])
        before = len(site.requests())
        launcher = Launcher(exe=launcher.exe, folder=launcher.folder)
        fg = foreground(launcher)
        wait_for(lambda: start_enabled(fg) and open(os.path.join(launcher.folder, "data", "textures",
                                                                 "item001.dat"), "rb").read() == b"a new texture",
                 120, "the changed file")
        assert site.requests()[before:] == ["GET /files.xml", "POST /download.php"], site.requests()[before:]
        assert shows_status(fg, "Download complete, You may start the game"), "text 6 not shown"
    finally:
        launcher.kill()
        site.stop()


def read_or_none(path):
    """A file's bytes, or None while it is missing (update.bat moves the
    launcher away for a moment)."""
    try:
        return open(path, "rb").read()
    except OSError:
        return None


def shows_status(window, text):
    """The status line holds this text in the embedded face (by its width)."""
    shot = window.capture(os.path.join(SHOTS, "status.png"))
    ink = ink_box(shot, (94, 515, 542, 17))
    want = rendered_text_width(text, FONT, 15, (129, 131, 134))
    return ink is not None and abs((ink[1] - ink[0]) - want) <= 3


_large_client = None


def sample_client_with_large_file():
    global _large_client
    if _large_client is None:
        _large_client = tempfile.mkdtemp(prefix="launcher-e2e-client-")
        run(["python3", os.path.join(ROOT, "tools", "sample_client.py"), _large_client, GAME,
             "--large-mb", "9.6", "--small", "40"])
    return _large_client


def game_window():
    try:
        out = run(["xdotool", "search", "--onlyvisible", "--name", "^Vantorra Online$"]).split()
        return out[0] if out else None
    except subprocess.CalledProcessError:
        return None


@test
def full_check_restores_a_damaged_file():
    site = default_site()
    launcher = Launcher(url=site.url)
    try:
        fg = foreground(launcher)
        wait_for(lambda: start_enabled(fg), 120, "the first update")
        victim = os.path.join(launcher.folder, "system", "config.ini")
        damaged = os.path.join(launcher.folder, "data", "maps", "item000.dat")
        original = open(damaged, "rb").read()
        stamp = os.stat(damaged)
        open(damaged, "wb").write(b"damaged")
        os.utime(damaged, ns=(stamp.st_atime_ns, stamp.st_mtime_ns))
        x, y = fg.geometry()[:2]
        click(x + FULL_CHECK[0] + 60, y + FULL_CHECK[1] + 8)
        wait_for(lambda: open(damaged, "rb").read() == original, 120, "the damaged file to come back")
        wait_for(lambda: start_enabled(fg), 60, "the full check to end")
        assert os.path.exists(victim)
    finally:
        launcher.kill()


@test
def the_launcher_replaces_itself_with_the_published_version():
    url = "http://127.0.0.1:%d/" % free_port()
    client = tempfile.mkdtemp(prefix="launcher-e2e-client-")
    shutil.copy(GAME, os.path.join(client, "game.exe"))
    open(os.path.join(client, "news.txt"), "w").write("version two\n")
    folder = tempfile.mkdtemp(prefix="launcher-e2e-")
    running = exe_with_settings(folder, url=url)
    newer = exe_with_settings(client, url=url)
    with open(newer, "ab") as f:
        f.write(b"-- the next version --")
    wanted = open(newer, "rb").read()
    site = Site(client, [], port=int(url.rsplit(":", 1)[1].strip("/")))
    launcher = Launcher(exe=running, folder=folder)
    try:
        current = os.path.join(folder, "launcher.exe")
        wait_for(lambda: read_or_none(current) == wanted, 120, "launcher.exe to be replaced")
        wait_for(lambda: os.path.exists(os.path.join(folder, "news.txt")), 120,
                 "the new launcher to update the client")
        wait_for(lambda: not os.path.exists(os.path.join(folder, "update.bat")), 30, "update.bat to go")
        assert not os.path.exists(current + ".new")
        # The launcher update.bat started is not the one the test started.
        assert processes_in(folder) and launcher.proc.poll() is not None
        launcher.kill()
        assert not processes_in(folder), "the restarted launcher outlived the test"
    finally:
        launcher.kill()  # with update.bat and the launcher it started
        site.stop()


def part_files(folder):
    return [rel for rel in client_files(folder) if rel.endswith(".~part")]


@test
def a_run_killed_half_way_leaves_the_old_file_and_the_next_run_mends_it():
    client = tempfile.mkdtemp(prefix="launcher-e2e-client-")
    run(["python3", os.path.join(ROOT, "tools", "sample_client.py"), client, GAME, "--large-mb", "9.6",
         "--small", "5"])
    site = Site(client, ["--no-self"])
    launcher = Launcher(url=site.url)
    slow = None
    try:
        pak = os.path.join(launcher.folder, "data", "world.pak")
        wait_for(lambda: same_content(client, launcher.folder), 180, "the first update")
        wait_for(lambda: start_enabled(foreground(launcher)), 60, "the first run to end")
        launcher.kill()
        old = open(pak, "rb").read()
        # A new version of the large file, fetched slowly enough to be cut off.
        open(os.path.join(client, "data", "world.pak"), "wb").write(os.urandom(len(old)))
        site.republish(["--no-self"])
        slow = ThrottledSite(site.server)
        exe = exe_with_settings(tempfile.mkdtemp(prefix="launcher-e2e-"), url=slow.url)
        shutil.copy(exe, launcher.exe)
        launcher = Launcher(exe=launcher.exe, folder=launcher.folder)
        wait_for(lambda: part_files(launcher.folder), 120, "the download to begin")
        time.sleep(2)
        launcher.kill()
        time.sleep(2)  # the Wine server closes the killed process's files
        assert open(pak, "rb").read() == old, "the killed run left world.pak neither old nor new"
        # What arrived of the large file stays for the next run to go on
        # from (never more than the new file), and the record of where it
        # stopped; nothing else.
        left = sorted(part_files(launcher.folder))
        assert set(left) <= {"data/world.pak.~part", "resume.~part.~part"}, "temporaries left behind: %s" % left
        if "data/world.pak.~part" in left:
            kept = os.path.getsize(os.path.join(launcher.folder, "data", "world.pak.~part"))
            assert kept <= len(old), "a kept temporary of %d bytes for a file of %d" % (kept, len(old))

        # Started again, against a sound server, it brings the new version.
        shutil.copy(exe_with_settings(tempfile.mkdtemp(prefix="launcher-e2e-"), url=site.url), launcher.exe)
        launcher = Launcher(exe=launcher.exe, folder=launcher.folder)
        wait_for(lambda: open(pak, "rb").read() == open(os.path.join(client, "data", "world.pak"), "rb").read(),
                 180, "the new world.pak")
        wait_for(lambda: start_enabled(foreground(launcher)), 60, "the run to end")
        assert not part_files(launcher.folder)
    finally:
        launcher.kill()
        site.stop()
        if slow:
            slow.stop()


@test
def started_from_another_folder_it_updates_the_folder_it_sits_in():
    site = default_site()
    elsewhere = tempfile.mkdtemp(prefix="launcher-e2e-cwd-")
    launcher = Launcher(url=site.url, cwd=elsewhere)
    try:
        wait_for(lambda: os.path.exists(os.path.join(launcher.folder, "data.dat")), 120, "the update")
        assert same_content(site.client, launcher.folder), "the launcher's folder was not brought up to date"
        assert os.listdir(elsewhere) == [], "wrote into the working folder: %s" % os.listdir(elsewhere)
    finally:
        launcher.kill()


@test
def changes_reach_an_updated_client_whatever_the_file_dates():
    year_2001, year_2100 = 978307200, 4102444800
    client = tempfile.mkdtemp(prefix="launcher-e2e-client-")
    shutil.copy(GAME, os.path.join(client, "game.exe"))

    def write(rel, data, mtime=None, same_date=False):
        path = os.path.join(client, *rel.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        before = os.stat(path).st_mtime_ns if same_date else None
        open(path, "wb").write(data)
        if mtime is not None:
            os.utime(path, (mtime, mtime))
        if before is not None:
            os.utime(path, ns=(before, before))

    for name in ("a", "b", "c"):
        write("data/%s.dat" % name, ("first %s\n" % name).encode() * 100)
    # Published from a machine whose clock ran ahead.
    write("data/future.dat", b"dated 2100", mtime=year_2100)
    site = Site(client, ["--no-self"])
    folder = tempfile.mkdtemp(prefix="launcher-e2e-")
    exe = exe_with_settings(folder, url=site.url)
    launcher = None
    try:
        def update(what):
            nonlocal launcher
            before = len(site.requests())
            launcher = Launcher(exe=exe, folder=folder)
            fg = foreground(launcher)
            wait_for(lambda: start_enabled(fg) and same_content(client, folder), 120, what)
            launcher.kill()
            return site.requests()[before:]

        update("the first update")
        steps = [
            ("new bytes with an older date", lambda: write("data/a.dat", b"restored from a backup", year_2001)),
            ("new bytes dated now, after a file dated 2100", lambda: write("data/b.dat", b"changed today")),
            ("new bytes of the same size and date", lambda: write("data/c.dat", b"FIRST C\n" * 100, same_date=True)),
        ]
        for what, change in steps:
            change()
            site.republish(["--no-self"])
            requests = update(what)
            assert requests == ["GET /files.xml", "POST /download.php"], "%s: %s" % (what, requests)
    finally:
        if launcher:
            launcher.kill()
        site.stop()


@test
def without_a_server_the_failure_is_shown_and_the_buttons_come_back():
    launcher = Launcher(url="http://127.0.0.1:%d/" % free_port())
    try:
        assert find_window("Unable to download\\.\\.\\.", alive=launcher.proc), "no \"Unable to download...\" box"
        dismiss("Unable to download\\.\\.\\.")
        fg = foreground(launcher)
        wait_for(lambda: start_enabled(fg), 30, "the buttons to be enabled")
        assert shows_status(fg, "Could not update files"), "text 3 not shown"
    finally:
        launcher.kill()


if __name__ == "__main__":
    sys.exit(main())
