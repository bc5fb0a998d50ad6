#!/usr/bin/env python3
"""End-to-end tests of signed file lists: launcher.exe, branded by
setsmith.exe with the operator's public keys, under Wine against a client
published with publish --key and served over plain http by PHP with the
real download.php. Every forged, unsigned, expired or replayed list must be
refused with one box and leave the client folder as it was. (A launcher
without a key updating from an unsigned server is test_update.py's.)"""
import atexit
import base64
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import BUILD, EXE, PUBLISH, WINE_RUN, Launcher, Site, dismiss, find_window, main, run, test  # noqa: E402
from test_update import SHOTS, foreground, start_enabled, wait_for  # noqa: E402

SETSMITH = os.path.join(BUILD, "setsmith.exe")
BOX = "Update refused"
FAILED = "Unable to download\\.\\.\\."
# Wine then prints the text of every message box into the launcher's log.
BOX_TEXTS = {"WINEDEBUG": "-all,+msgbox"}
PAST = "2001-02-03T04:05:06Z"
os.makedirs(SHOTS, exist_ok=True)

# What the tests share: one served folder, one branded launcher, one client
# folder that each test takes from where the one before left it.
_rig = {}


def new_key(folder, name):
    key = os.path.join(folder, name)
    run([PUBLISH, "--new-key", key])
    return key


def sign(server, key):
    """Signs the served files.xml again with key, as publish does: the
    base64 of the Ed25519 signature of its exact bytes and a line end."""
    signature = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key, "-in",
                                os.path.join(server, "files.xml")], check=True, capture_output=True).stdout
    assert len(signature) == 64, len(signature)
    open(os.path.join(server, "files.xml.sig"), "wb").write(base64.b64encode(signature) + b"\n")


def digests(folder):
    """{path: SHA-256} of every file in the folder."""
    out = {}
    for base, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(base, name)
            out[os.path.relpath(path, folder)] = hashlib.sha256(open(path, "rb").read()).hexdigest()
    return out


def version_record(folder):
    """(time mark, list version) of data.dat, or None while it holds no
    whole version record."""
    try:
        data = open(os.path.join(folder, "data.dat"), "rb").read()
    except FileNotFoundError:
        return None
    if len(data) != 24 or data[8:12] != b"LVS1" or struct.unpack_from("<I", data, 20)[0] != zlib.crc32(data[:20]):
        return None
    return struct.unpack_from("<d", data)[0], struct.unpack_from("<Q", data, 12)[0]


def rig():
    """Keys made now (the private ones in a folder of the test's), the
    sample client published signed with the first, and a launcher branded
    with the first and the next public key for the server's address."""
    if not _rig:
        keys = tempfile.mkdtemp(prefix="launcher-e2e-keys-")
        current, following, stranger = (new_key(keys, name) for name in ("current.key", "next.key", "other.key"))
        site = Site(harness.sample_client(), ["--no-self", "--key", current])
        atexit.register(site.stop)
        branded = os.path.join(tempfile.mkdtemp(prefix="launcher-e2e-"), "launcher.exe")
        # Its output goes to a file: Wine's services, started by the first
        # program of a new Wine server, would hold a pipe open for minutes.
        with tempfile.TemporaryFile("w+") as out:
            code = subprocess.run([WINE_RUN, SETSMITH, EXE, branded, "--url", site.url, "--public-key",
                                   current + ".pub", "--public-key", following + ".pub", "--no-shortcut", "1"],
                                  stdout=out, stderr=subprocess.STDOUT).returncode
            out.seek(0)
            assert code == 0 and os.path.exists(branded), out.read()
        _rig.update(site=site, keys=(current, following, stranger), folder=tempfile.mkdtemp(prefix="launcher-e2e-"))
        shutil.copy(branded, os.path.join(_rig["folder"], "launcher.exe"))
    return _rig


def expected(client, folder):
    """The folder's digests once it holds the client: the client's files,
    the launcher and data.dat as they are now in the folder."""
    want = digests(client)
    have = digests(folder)
    for name in ("launcher.exe", "data.dat"):
        want[name] = have.get(name)
    return want


def logged(launcher):
    """What Wine printed so far, the text of each box included."""
    launcher.log.flush()
    return open(launcher.log.name, errors="replace").read()


def fetched(site, asked):
    """The requests PHP logged after the first asked ones, as "GET /path"
    (without its note on a missing file)."""
    return [" ".join(line.split()[:2]) for line in site.requests()[asked:]]


def update(site, folder, version):
    """Runs the launcher until its run ends (the buttons come back, no box
    came up): data.dat then holds that version and a new time mark, and
    the folder holds the client."""
    before = version_record(folder)
    mark = before[0] if before else 0.0
    asked = len(site.requests())
    launcher = Launcher(exe=os.path.join(folder, "launcher.exe"), folder=folder, env=BOX_TEXTS)
    try:
        fg = foreground(launcher)

        def ended():
            for box in (BOX, FAILED):
                if find_window(box, timeout=0.01):
                    raise AssertionError("a box %r came up: %s" % (box, logged(launcher)[-600:]))
            return start_enabled(fg)
        wait_for(ended, 120, "the update to version %d" % version)
    finally:
        launcher.kill()
    record = version_record(folder)
    assert record and record[1] == version and record[0] > mark, "data.dat holds %s, not version %d after %s" % (
        record or open(os.path.join(folder, "data.dat"), "rb").read(), version, mark)
    requests = fetched(site, asked)
    assert requests[:2] == ["GET /files.xml", "GET /files.xml.sig"], "fetched: %s" % requests
    have, want = digests(folder), expected(site.client, folder)
    assert have == want, "the folder does not hold the published client: %s" % sorted(
        set(have.items()) ^ set(want.items()))


def refused(site, folder, *phrases):
    """Runs the launcher against what is served now: one "Update refused"
    box naming the list's address and saying phrases, the buttons back
    after it, only the list and its signature fetched (twice at most), and
    the folder exactly as it was."""
    before = digests(folder)
    asked = len(site.requests())
    launcher = Launcher(exe=os.path.join(folder, "launcher.exe"), folder=folder, env=BOX_TEXTS)
    try:
        assert find_window(BOX, alive=launcher.proc), "no %r box%s" % (BOX, launcher.wine_output())
        text = logged(launcher)
        for phrase in (site.url + "files.xml",) + phrases + ("Nothing was installed or started.",):
            assert phrase in text, "the box does not say %r: %s" % (phrase, text[-600:])
        dismiss(BOX)
        fg = foreground(launcher)
        wait_for(lambda: start_enabled(fg), 30, "the buttons to come back")
        assert FAILED.replace("\\", "") not in text, text[-600:]
        assert text.count("Nothing was installed") == 1, "more than one box: " + text[-600:]
    finally:
        launcher.kill()
    requests = fetched(site, asked)
    # Both are fetched once more when they disagree (a publish may have
    # replaced one between the two): nothing else, at most twice.
    pair = ["GET /files.xml", "GET /files.xml.sig"]
    assert requests in (pair, pair + pair), "fetched: %s" % requests
    after = digests(folder)
    assert not [name for name in after if name.endswith(".~part")], "a partial file was left: %s" % sorted(after)
    assert after == before, "the folder changed: %s" % sorted(set(after.items()) ^ set(before.items()))


def read(path):
    return open(path, "rb").read()


def write(path, data):
    # A new inode: PHP's server must not hand out a mix of old and new bytes.
    tmp = path + ".new"
    open(tmp, "wb").write(data)
    os.replace(tmp, path)


@test
def a_signed_list_installs_and_forged_unsigned_or_expired_lists_change_nothing():
    r = rig()
    site, folder = r["site"], r["folder"]
    current, _, stranger = r["keys"]
    first_list = tempfile.mkdtemp(prefix="launcher-e2e-site-v1-")
    shutil.copytree(site.server, first_list, dirs_exist_ok=True)
    update(site, folder, 1)
    r["first_list"] = first_list

    # Version 2 changes a file and adds one: any list taken by mistake
    # would change the folder.
    open(os.path.join(site.client, "data", "textures", "item001.dat"), "wb").write(b"a new texture")
    os.makedirs(os.path.join(site.client, "data", "patch"))
    open(os.path.join(site.client, "data", "patch", "notes.txt"), "wb").write(b"version 2\n")
    site.republish(["--no-self", "--key", current])
    xml, sig = os.path.join(site.server, "files.xml"), os.path.join(site.server, "files.xml.sig")
    good_list, good_sig = read(xml), read(sig)
    assert b'<files version="2" ' in good_list, good_list[:200]

    def flip_the_version():
        data = bytearray(good_list)
        at = data.index(b'<files version="') + len(b'<files version="')
        data[at] ^= 1  # "2" becomes "3": still a well-formed, newer list
        write(xml, bytes(data))

    def expire():
        start = good_list.index(b'expires="') + len(b'expires="')
        end = good_list.index(b'"', start)
        write(xml, good_list[:start] + PAST.encode() + good_list[end:])
        sign(site.server, current)

    bad_signature = "is not signed by the game's operator"
    attacks = [
        ("a byte of the list changed after signing", flip_the_version, [bad_signature]),
        ("no signature", lambda: os.remove(sig), ["has no signature", site.url + "files.xml.sig could not be fetched"]),
        ("signed by a key the launcher does not carry", lambda: sign(site.server, stranger), [bad_signature]),
        ("an expired list signed by the operator's key", expire, ["expired on 2001-02-03 04:05 UTC"]),
    ]
    failures = []
    for what, attack, phrases in attacks:
        attack()
        try:
            refused(site, folder, *phrases)
        except AssertionError as e:
            failures.append("%s: %s" % (what, e))
        finally:
            write(xml, good_list)
            write(sig, good_sig)
    assert not failures, "; ".join(failures)


@test
def the_next_key_is_taken_and_an_older_list_is_not_installed_again():
    r = rig()
    assert "first_list" in r, "needs the client folder of the test before"
    site, folder = r["site"], r["folder"]
    _, following, _ = r["keys"]
    # The operator moves to the next key, which the launcher already
    # carries: version 3, signed by it, installs version 2's files.
    site.republish(["--no-self", "--key", following])
    assert b'<files version="3" ' in read(os.path.join(site.server, "files.xml"))
    update(site, folder, 3)
    assert read(os.path.join(folder, "data", "patch", "notes.txt")) == b"version 2\n"

    # Version 1, still valid and signed by the current key, served again
    # with every file it names.
    shutil.copytree(r["first_list"], site.server, dirs_exist_ok=True)
    refused(site, folder, "is older (version 1)", "already installed (version 3)")


if __name__ == "__main__":
    # Alone, only this file's tests run (test_update registers its own).
    harness.TESTS[:] = [t for t in harness.TESTS if t.__module__ == "__main__"]
    sys.exit(main())
