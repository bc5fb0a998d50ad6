#!/usr/bin/env python3
"""End-to-end test of the operator's builder tool: a launcher branded with
setsmith.exe (under Wine) runs with its new settings, skin and addresses,
and carries the public keys and mirror addresses it was given."""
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
SETTINGS_ID = 64832
# The test rigs serve over plain http without signing their file lists.
UNSIGNED = "--allow-unsigned-http"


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


def settings_key():
    """The launcher's scrambling table: 512 bytes of a xorshift generator."""
    key, s = bytearray(), 0x6A09E667
    for _ in range(512):
        s ^= (s << 13) & 0xFFFFFFFF
        s ^= s >> 17
        s ^= (s << 5) & 0xFFFFFFFF
        key.append(s >> 24)
    return bytes(key)


def read_settings(exe):
    """The settings record of an executable as the launcher reads it: the
    six fields and the extension's {name: [words]}."""
    data = pecheck.PE(exe).resources()[pecheck.RT_RCDATA][SETTINGS_ID]
    key = settings_key()
    plain = bytes(b ^ key[i & 511] for i, b in enumerate(data))

    def field(at):
        n = struct.unpack_from("<H", plain, at)[0]
        assert at + 2 + 2 * n <= len(plain), "a field runs past the end of the record"
        return plain[at + 2:at + 2 + 2 * n].decode("utf-16-le"), at + 2 + 2 * n

    fields, at = [], 0
    for _ in range(6):
        text, at = field(at)
        fields.append(text)
    extension = {}
    if plain[at:at + 4] == b"LXT1":
        at += 4
        while at < len(plain):
            text, at = field(at)
            name, _, value = text.partition("=")
            extension[name] = value.split(" ")
    else:
        assert at == len(plain), "bytes after the sixth field without the mark"
    return fields, extension


def key_pair(folder, name, algorithm="ed25519"):
    """A key pair made now (the private key stays in the test's folder):
    the .key and .pub paths and the raw public key in hex."""
    private, public = os.path.join(folder, name + ".key"), os.path.join(folder, name + ".pub")
    run(["openssl", "genpkey", "-algorithm", algorithm, "-out", private])
    run(["openssl", "pkey", "-in", private, "-pubout", "-out", public])
    der = subprocess.run(["openssl", "pkey", "-pubin", "-in", public, "-outform", "DER"],
                         check=True, capture_output=True).stdout
    return private, public, der[-32:].hex()


def brand(source, out, *args):
    """Brands and returns (exit code, stdout, stderr, keys, [base address
    and mirrors]) of the result; the keys and addresses are None when
    nothing was written."""
    if os.path.exists(out):
        os.remove(out)
    r = setsmith(source, out, *args)
    if not os.path.exists(out):
        return r.returncode, r.stdout, r.stderr, None, None
    fields, extension = read_settings(out)
    return r.returncode, r.stdout, r.stderr, extension.get("keys", []), [fields[1]] + extension.get("urls", [])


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
    run([WINE_RUN, SETSMITH, EXE, os.path.join(folder, "launcher.exe"), "--url", site.url, UNSIGNED,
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
                 "--shortcut", "Branded", UNSIGNED)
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
    r = setsmith(out, again, "--icon", os.path.join(ROOT, "resources", "art", "launcher.ico"), UNSIGNED)
    assert r.returncode == 0, r.stderr
    assert len(pecheck.PE(again).resources()[pecheck.RT_ICON]) == len(pecheck.PE(EXE).icon_group()[1])


@test
def setsmith_embeds_the_public_keys_it_is_given():
    folder = tempfile.mkdtemp(prefix="launcher-e2e-keys-")
    _, a, a_hex = key_pair(folder, "a")
    _, b, b_hex = key_pair(folder, "b")
    _, c, c_hex = key_pair(folder, "c")
    https = ["--url", "https://example.org/game/"]
    two = os.path.join(folder, "two.exe")
    assert brand(EXE, two, "--public-key", a, "--public-key", b)[0] == 0
    cases = [
        # source, arguments, the keys the result carries
        (EXE, ["--public-key", a], [a_hex]),
        (EXE, ["--public-key", a, "--public-key", b], [a_hex, b_hex]),
        (EXE, ["--public-key", a, "--public-key", a], [a_hex]),
        (EXE, ["--public-key", b, "--public-key", a, "--public-key", b], [b_hex, a_hex]),
        (EXE, https, []),
        (two, ["--shortcut", "Kept"], [a_hex, b_hex]),
        (two, ["--public-key", c], [c_hex]),
        (two, ["--no-public-key"] + https, []),
        (two, ["--no-public-key", UNSIGNED], []),
    ]
    out = os.path.join(folder, "out.exe")
    for source, args, keys in cases:
        code, stdout, stderr, got, _ = brand(source, out, *args)
        assert code == 0, "%s: exit code %d, %s" % (args, code, stderr)
        assert got == keys, "%s: keys %s, not %s" % (args, got, keys)
        # A change of keys is shown, each key by its first 16 digits.
        changed = keys != read_settings(source)[1].get("keys", [])
        assert ("public keys" in stdout) == changed, "%s: %r" % (args, stdout)
        assert all(key[:16] in stdout for key in keys if changed), "%s: a key is not shown in %r" % (args, stdout)


@test
def setsmith_refuses_a_key_file_that_is_not_an_ed25519_public_key():
    folder = tempfile.mkdtemp(prefix="launcher-e2e-keys-")
    private, a, _ = key_pair(folder, "a")
    _, b, _ = key_pair(folder, "b")
    _, c, _ = key_pair(folder, "c")
    _, rsa, _ = key_pair(folder, "rsa", "rsa")
    garbage = os.path.join(folder, "garbage.pub")
    open(garbage, "w").write("-----BEGIN PUBLIC KEY-----\nbm90IGEga2V5\n-----END PUBLIC KEY-----\n")
    noise = os.path.join(folder, "noise.pub")
    open(noise, "wb").write(os.urandom(600))
    both = os.path.join(folder, "both.pem")
    open(both, "w").write(open(a).read() + open(private).read())
    out = os.path.join(folder, "out.exe")
    cases = [
        # arguments, what the message must hold
        (["--public-key", a, "--public-key", b, "--public-key", c], ["3 different public keys", "at most 2"]),
        (["--public-key", private], ["a.key", "private key", "only the .pub"]),
        (["--public-key", a, "--public-key", both], ["both.pem", "private key", "only the .pub"]),
        (["--public-key", rsa], ["rsa.pub", "RSA", "Ed25519"]),
        (["--public-key", garbage], ["garbage.pub", "not a public key"]),
        (["--public-key", os.path.join(folder, "absent.pub")], ["absent.pub", "cannot read"]),
        (["--public-key", noise], ["noise.pub", "not a public key"]),
        (["--public-key", os.path.join(ROOT, "resources", "art", "launcher.ico")], ["launcher.ico", "larger than"]),
    ]
    for args, words in cases:
        code, _, stderr, _, _ = brand(EXE, out, *args)
        assert code == 1, "%s: exit code %d, %s" % (args, code, stderr)
        for word in words:
            assert word in stderr, "%s: %r not in %r" % (args, word, stderr)
        assert not os.path.exists(out), "%s: an output was written" % (args,)
    r = setsmith(EXE, out, "--public-key", a, "--no-public-key")
    assert r.returncode == 2 and "exclude" in r.stderr and not os.path.exists(out), (r.returncode, r.stderr)


@test
def setsmith_writes_the_mirror_addresses_in_order():
    folder = tempfile.mkdtemp(prefix="launcher-e2e-urls-")
    _, key, _ = key_pair(folder, "a")
    mirrors = os.path.join(folder, "mirrors.exe")
    first, second, third = "https://example.org/game/", "HTTPS://mirror.example.net/x/", "http://10.0.0.2:8080/g/"
    code, stdout, stderr, _, urls = brand(EXE, mirrors, "--public-key", key, "--url", first, "--url", second,
                                          "--url", third)
    assert code == 0, stderr
    assert urls == [first, second, third], urls
    assert "mirror addresses: (empty) -> %s %s" % (second, third) in stdout, stdout
    cases = [
        # arguments, the base address and mirrors of the result
        (["--shortcut", "Kept"], [first, second, third]),
        (["--url", third, "--url", first], [third, first]),
        (["--url", second], [second]),
    ]
    out = os.path.join(folder, "out.exe")
    for args, expected in cases:
        code, _, stderr, keys, urls = brand(mirrors, out, *args)
        assert code == 0, "%s: exit code %d, %s" % (args, code, stderr)
        assert urls == expected, "%s: addresses %s, not %s" % (args, urls, expected)
        assert len(keys) == 1, "%s: the key went" % (args,)


@test
def setsmith_refuses_unsafe_addresses_and_unsigned_http():
    folder = tempfile.mkdtemp(prefix="launcher-e2e-urls-")
    _, key, _ = key_pair(folder, "a")
    out = os.path.join(folder, "out.exe")
    unsigned = ["network attacker", "--public-key", "https"]
    cases = [
        # arguments, exit code, what stderr must hold
        (["--url", "https://user:secret@example.org/"], 1, ["user:secret@example.org", "password"]),
        (["--url", "https://example.org/", "--url", "http://op@mirror.example/", "--public-key", key], 1,
         ["op@mirror.example", "password"]),
        (["--url", "ftp://example.org/"], 1, ["ftp://example.org/", "http:// or https://"]),
        (["--url", "https://example.org/a b/"], 1, ["a b/", "space"]),
        (["--url", "https://example.org/a\tb/"], 1, ["control character"]),
        (["--url", "https:///"], 1, ["names no server"]),
        (["--url", "https://example.org/", "--url", "https://example.net"], 1, ["example.net", "must end with"]),
        # plain http without a key: given, kept from the source, or a mirror
        (["--url", "http://example.org/"], 1, ["http://example.org/"] + unsigned),
        (["--shortcut", "Other"], 1, ["http://127.0.0.1:8470/"] + unsigned),
        (["--url", "https://example.org/", "--url", "http://mirror.example/"], 1, ["http://mirror.example/"] + unsigned),
        (["--url", "http://example.org/", UNSIGNED], 0, ["warning", "unsafe"]),
        (["--url", "http://example.org/", "--public-key", key], 0, []),
        (["--url", "https://example.org/"], 0, []),
        (["--url", "https://example.org/", "--url", "HTTPS://mirror.example/", "--no-public-key"], 0, []),
    ]
    for args, expected, words in cases:
        code, _, stderr, _, _ = brand(EXE, out, *args)
        assert code == expected, "%s: exit code %d, %s" % (args, code, stderr)
        for word in words:
            assert word in stderr, "%s: %r not in %r" % (args, word, stderr)
        assert os.path.exists(out) == (expected == 0), "%s: output written: %s" % (args, os.path.exists(out))
        if expected == 0 and not words:
            assert "warning" not in stderr, "%s: %r" % (args, stderr)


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
