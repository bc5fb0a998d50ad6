#!/usr/bin/env python3
"""End-to-end test of the operator's builder tool: a launcher branded with
setsmith.exe (under Wine) runs with its new settings, skin and addresses."""
import hashlib
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
import pecheck  # noqa: E402
from harness import (BUILD, EXE, ROOT, WINE_RUN, Image, Launcher, art, default_site, desktop_folder,  # noqa: E402
                     main, run, test)
from test_update import foreground, start_enabled, wait_for  # noqa: E402

SETSMITH = os.path.join(BUILD, "setsmith.exe")
SHOTS = os.environ.get("LAUNCHER_SHOTS", os.path.join(BUILD, "e2e-shots"))


def setsmith(*args, cwd=None):
    return subprocess.run([WINE_RUN, SETSMITH] + list(args), capture_output=True, text=True, cwd=cwd)


def picture(folder, name, width, height, kind="PNG32"):
    """A PNG of that size: PNG32 RGBA, PNG24 RGB, PNG8 palette."""
    path = os.path.join(folder, name)
    # An RGB picture with a transparent colour reads as RGBA: keep it opaque.
    colour = "xc:rgb(200,60,30)" if kind == "PNG24" else "xc:rgba(200,60,30,0.8)"
    run(["convert", "-size", "%dx%d" % (width, height), colour, "%s:%s" % (kind, path)])
    return path


def icon_file(folder, name="custom.ico"):
    """An icon of two images: a 16x16 32-bit bitmap and a 32x32 PNG."""
    bmp = struct.pack("<IiiHHIIiiII", 40, 16, 32, 1, 32, 0, 16 * 16 * 4 + 64, 0, 0, 0, 0)
    bmp += bytes([30, 60, 200, 255]) * 256 + bytes(64)
    png = open(picture(folder, "icon32.png", 32, 32), "rb").read()
    head = struct.pack("<HHH", 0, 1, 2)
    offset = 6 + 32
    head += struct.pack("<BBBBHHII", 16, 16, 0, 0, 1, 32, len(bmp), offset)
    head += struct.pack("<BBBBHHII", 32, 32, 0, 0, 1, 32, len(png), offset + len(bmp))
    path = os.path.join(folder, name)
    open(path, "wb").write(head + bmp + png)
    return path, [(16, 16, bmp), (32, 32, png)]


def pack_pictures(exe):
    """The image pack of an executable: {id: PNG bytes}, as the launcher
    finds them (the entry nearest the end of the body wins)."""
    resource = pecheck.PE(exe).resources()[pecheck.RT_RCDATA][1]
    body, digest = resource[:-20], resource[-20:]
    key = (digest * (len(body) // 20 + 1))[:len(body)]
    plain = (int.from_bytes(body, "little") ^ int.from_bytes(key, "little")).to_bytes(len(body), "little")
    assert hashlib.sha1(plain).digest() == digest, "the pack's digest does not match"
    entries, at = [], len(plain) - 12
    while True:
        pid, _, offset = struct.unpack_from("<iII", plain, at)
        entries.append((pid, offset))
        if offset == 0:
            break
        at -= 12
    starts = sorted(o for _, o in entries) + [at]
    out = {}
    for pid, offset in entries:
        end = starts[starts.index(offset) + 1]
        out.setdefault(pid, plain[offset:end])
    return out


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


@test
def setsmith_refuses_what_the_launcher_cannot_show_and_writes_nothing():
    folder = tempfile.mkdtemp(prefix="launcher-e2e-brand-")
    out = os.path.join(folder, "out.exe")
    not_an_icon = picture(folder, "not-an-icon.ico", 32, 32)
    cut_icon, _ = icon_file(folder, "cut.ico")
    data = open(cut_icon, "rb").read()
    open(cut_icon, "wb").write(data[:len(data) - 10])
    cases = [
        # arguments, what the message must hold
        (["--image", "-1=" + picture(folder, "small-skin.png", 800, 600)], ["small-skin.png", "849x645", "RGBA"]),
        (["--image", "-1=" + picture(folder, "rgb-skin.png", 849, 645, "PNG24")], ["rgb-skin.png", "RGBA"]),
        (["--image", "55=" + picture(folder, "narrow.png", 100, 40)], ["narrow.png", "100x40", "132x40"]),
        (["--image", "54=" + picture(folder, "59.png", 132, 2360)], ["59.png", "132x2400"]),
        (["--image", "154=" + picture(folder, "palette.png", 132, 2400, "PNG8")],
         ["palette.png", "RGB or RGBA", "second language"]),
        (["--image", "53=" + picture(folder, "dis-strip.png", 132, 2400)], ["dis-strip.png", "132x40"]),
        (["--image", "51=" + picture(folder, "tall.png", 121, 17)], ["tall.png", "121x16"]),
        (["--image", "abc=" + picture(folder, "a.png", 132, 40)], ["number", "abc"]),
        (["--image", "55x=" + picture(folder, "b.png", 132, 40)], ["number", "55x"]),
        (["--image", "56=" + picture(folder, "c.png", 132, 40)], ["c.png", "56", "no picture id"]),
        (["--image", "55=" + os.path.join(folder, "absent.png")], ["absent.png", "cannot read"]),
        (["--icon", not_an_icon], ["not-an-icon.ico", "not an icon"]),
        (["--icon", cut_icon], ["cut.ico", "outside the file"]),
        # a good picture does not carry a bad one through
        (["--image", "55=" + picture(folder, "good.png", 132, 40),
          "--image", "52=" + picture(folder, "bad.png", 120, 16)], ["bad.png", "121x16"]),
    ]
    for args, words in cases:
        r = setsmith(EXE, out, *args)
        assert r.returncode == 1, "%s: exit code %d, %s" % (args, r.returncode, r.stderr)
        for word in words:
            assert word in r.stderr, "%s: %r not in %r" % (args, word, r.stderr)
        assert not os.path.exists(out), "%s: an output was written" % (args,)
        assert not [n for n in os.listdir(folder) if n.endswith(".setsmith-tmp")], "a temporary file stayed"


@test
def a_branded_launcher_carries_the_icon_and_pictures_it_was_given():
    folder = tempfile.mkdtemp(prefix="launcher-e2e-brand-")
    out = os.path.join(folder, "out.exe")
    ico, images = icon_file(folder)
    strip = picture(folder, "strip.png", 132, 2400, "PNG24")
    check = picture(folder, "check.png", 121, 16)
    r = setsmith(EXE, out, "--icon", ico, "--image", "54=" + strip, "--image", "151=" + check,
                 "--shortcut", "Branded")
    assert r.returncode == 0, r.stderr
    for words in (["icon", "custom.ico", "16x16, 32x32"], ["picture 54", "strip.png", "132x2400"],
                  ["picture 151", "second language"], ["shortcut name", "Vantorra -> Branded"]):
        assert all(w in r.stdout for w in words), "%s not in %r" % (words, r.stdout)
    assert "server address" not in r.stdout, "an unchanged setting reported as changed"

    pe = pecheck.PE(out)
    problems = []
    pecheck.check_launcher(pe, pecheck.MACHINES[pe.machine][0], problems)
    assert problems == ["launcher.exe: the icon has no 48x48 image"], "the branded exe lost resources: %s" % problems
    name, group = pe.icon_group()
    assert name == 1, name
    assert group == images, "the icon group is not the icon given"
    assert len(pe.resources()[pecheck.RT_ICON]) == len(images), "images of the old icon stayed"
    pictures = pack_pictures(out)
    assert pictures[54] == open(strip, "rb").read() and pictures[151] == open(check, "rb").read()
    assert pictures[-1] == pack_pictures(EXE)[-1], "a picture not given changed"

    # Branding the branded one again keeps one icon.
    again = os.path.join(folder, "again.exe")
    r = setsmith(out, again, "--icon", os.path.join(ROOT, "resources", "art", "launcher.ico"))
    assert r.returncode == 0, r.stderr
    assert len(pecheck.PE(again).resources()[pecheck.RT_ICON]) == len(pecheck.PE(EXE).icon_group()[1])


@test
def the_launcher_carries_its_own_icon():
    ico = open(os.path.join(ROOT, "resources", "art", "launcher.ico"), "rb").read()
    count = struct.unpack_from("<H", ico, 4)[0]
    expected = []
    for k in range(count):
        w, h, _, _, _, _, size, offset = struct.unpack_from("<BBBBHHII", ico, 6 + 16 * k)
        expected.append((w or 256, h or 256, ico[offset:offset + size]))
    for exe in (EXE, os.path.join(ROOT, "build", "win32", "launcher.exe")):
        name, group = pecheck.PE(exe).icon_group()
        assert (name, group) == (1, expected), "%s does not carry resources/art/launcher.ico" % exe


if __name__ == "__main__":
    sys.exit(main())
