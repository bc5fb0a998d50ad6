#!/usr/bin/env python3
"""End-to-end test of the operator's builder tool: a launcher branded with
setsmith.exe (under Wine) runs with its new settings, skin and addresses."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from harness import (BUILD, EXE, ROOT, WINE_RUN, Image, Launcher, art, default_site, desktop_folder,  # noqa: E402
                     main, run, test)
from test_update import foreground, start_enabled, wait_for  # noqa: E402

SETSMITH = os.path.join(BUILD, "setsmith.exe")
SHOTS = os.environ.get("LAUNCHER_SHOTS", os.path.join(BUILD, "e2e-shots"))


@test
def a_branded_launcher_runs_with_its_new_settings_and_skin():
    site = default_site()
    folder = tempfile.mkdtemp(prefix="launcher-e2e-")
    skin = os.path.join(folder, "skin.png")
    run(["convert", os.path.join(ROOT, "resources", "art", "skin.png"),
         "-modulate", "100,100,150", "PNG32:" + skin])
    link = os.path.join(desktop_folder(), "Branded Game.lnk")
    if os.path.exists(link):
        os.remove(link)
    run([WINE_RUN, SETSMITH, EXE, os.path.join(folder, "launcher.exe"), "--url", site.url,
         "--shortcut", "Branded Game", "--image", "-1=" + skin, "--website", "https://example.org/"], cwd=folder)
    branded = Image(skin)
    os.remove(skin)
    launcher = Launcher(exe=os.path.join(folder, "launcher.exe"), folder=folder)
    try:
        wins = launcher.wait_windows()
        shots = [w.capture(os.path.join(SHOTS, "branded-%s.png" % w.id)) for w in wins]
        original = art("skin.png").rgb(420, 240)
        assert all(s.rgb(420, 240) != original for s in shots), "the skin was not replaced"
        fg = foreground(launcher, branded)
        wait_for(lambda: start_enabled(fg), 120, "the branded launcher's update")
        assert os.path.exists(link), "no \"Branded Game\" shortcut"
        assert os.path.exists(os.path.join(folder, "game.exe")), "the branded launcher did not update its folder"
    finally:
        launcher.kill()


@test
def setsmith_refuses_an_address_without_the_final_slash():
    folder = tempfile.mkdtemp(prefix="launcher-e2e-")
    import subprocess
    r = subprocess.run([WINE_RUN, SETSMITH, EXE, os.path.join(folder, "x.exe"), "--url", "http://example.org"],
                       capture_output=True, text=True)
    assert r.returncode == 1, r.returncode
    assert "must end with" in r.stderr, r.stderr
    assert not os.path.exists(os.path.join(folder, "x.exe"))


if __name__ == "__main__":
    sys.exit(main())
