#!/usr/bin/env python3
"""Tests of the publish tool on its own: the timestamps it gives, what it
writes when, and what a failed run leaves."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(__file__))
from harness import PUBLISH, main, test  # noqa: E402


def day_stamp(unix_seconds):
    """A time as the launcher's timestamps count it: days since 1899-12-30."""
    return unix_seconds / 86400.0 + 25569.0


def stamp_of(hex_text):
    return struct.unpack(">d", bytes.fromhex(hex_text))[0]


def hex_of(stamp):
    return struct.pack(">d", stamp).hex().upper()


def publish(client, server, *extra, check=True):
    r = subprocess.run([PUBLISH, "--quiet", "--no-self"] + list(extra) + [client, server], capture_output=True,
                       text=True)
    if check:
        assert r.returncode == 0, r.stderr
    return r


def manifest(server):
    """path -> (hash, timestamp as a number, timestamp text)."""
    root = ET.fromstring(open(os.path.join(server, "files.xml"), "rb").read()[3:])
    return {e.get("path"): (e.get("hash"), stamp_of(e.get("timestamp")), e.get("timestamp")) for e in root}


def write(folder, rel, data, mtime=None):
    path = os.path.join(folder, *rel.split("/"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, "wb").write(data)
    if mtime is not None:
        os.utime(path, (mtime, mtime))
    return path


def packed_inode(server, rel):
    return os.stat(os.path.join(server, *rel.split("/")) + ".bz2").st_ino


YEAR_2001, YEAR_2100 = 978307200, 4102444800


def fresh_client():
    client = tempfile.mkdtemp(prefix="launcher-e2e-pub-client-")
    server = tempfile.mkdtemp(prefix="launcher-e2e-pub-server-")
    for i in range(6):
        write(client, "data/f%d.dat" % i, b"file %d\n" % i * 50, mtime=YEAR_2001 + i * 86400)
    return client, server


@test
def timestamps_follow_the_bytes_not_the_file_dates():
    client, server = fresh_client()
    write(client, "data/future.dat", b"from a machine with a wrong clock", mtime=YEAR_2100)
    before = day_stamp(time.time())
    publish(client, server)
    first = manifest(server)
    stamps = {v[1] for v in first.values()}
    # A first publish stamps every file with the publish time, whatever its date.
    assert len(stamps) == 1, stamps
    assert before <= stamps.pop() <= day_stamp(time.time()) + 1e-6

    def rewrite_keeping_date(rel, data):
        path = os.path.join(client, *rel.split("/"))
        before = os.stat(path).st_mtime_ns
        write(client, rel, data)
        os.utime(path, ns=(before, before))

    # Each step changes the client and says which entries must get a new
    # timestamp; every other entry keeps its exact one.
    f3 = os.path.join(client, "data", "f3.dat")
    steps = [
        ("a date changed, the bytes not", lambda: os.utime(f3, None), set()),
        ("new bytes with an older date (a restored backup, cp -p)",
         lambda: write(client, "data/f0.dat", b"restored from a backup", mtime=YEAR_2001 - 86400 * 365),
         {"data\\f0.dat"}),
        ("new bytes of the same size and date", lambda: rewrite_keeping_date("data/f1.dat", b"FILE 1\n" * 50),
         {"data\\f1.dat"}),
        ("a new file dated long ago", lambda: write(client, "data/old.dat", b"old", mtime=YEAR_2001 - 86400 * 3650),
         {"data\\old.dat"}),
        ("the future-dated file changed", lambda: write(client, "data/future.dat", b"fixed", mtime=YEAR_2100),
         {"data\\future.dat"}),
        ("nothing changed", lambda: None, set()),
    ]
    previous = first
    for what, change, renewed in steps:
        inodes = {p: packed_inode(server, p.replace("\\", "/")) for p in previous}
        change()
        publish(client, server)
        now = manifest(server)
        newest_before = max(v[1] for v in previous.values())
        for path, (digest, stamp, text) in now.items():
            if path in renewed:
                assert stamp > newest_before, "%s: %s not above every earlier timestamp" % (what, path)
                assert stamp < day_stamp(YEAR_2100), "%s: %s took its file date" % (what, path)
            else:
                assert text == previous[path][2], "%s: %s changed its timestamp" % (what, path)
                # Same bytes, same .bz2: not packed again.
                assert packed_inode(server, path.replace("\\", "/")) == inodes[path], "%s: %s packed" % (what, path)
        previous = now
    assert previous["data\\f3.dat"][2] == first["data\\f3.dat"][2]


@test
def a_timestamp_from_an_earlier_publish_is_always_exceeded():
    client, server = fresh_client()
    publish(client, server)
    # A files.xml written by a tool that took file dates: one entry dated 2100.
    path = os.path.join(server, "files.xml")
    text = open(path, "rb").read()
    old = manifest(server)["data\\f2.dat"][2]
    future = hex_of(day_stamp(YEAR_2100))
    open(path, "wb").write(text.replace(old.encode(), future.encode()))
    write(client, "data/f4.dat", b"changed today")
    publish(client, server)
    now = manifest(server)
    assert now["data\\f2.dat"][2] == future, "an unchanged entry lost its timestamp"
    assert now["data\\f4.dat"][1] > day_stamp(YEAR_2100), "the changed file is not above the future timestamp"

    # The mark stays when the file that raised it is gone.
    os.remove(os.path.join(client, "data", "f2.dat"))
    os.remove(os.path.join(client, "data", "f4.dat"))
    publish(client, server)
    assert not os.path.exists(os.path.join(server, "data", "f2.dat.bz2")), "a gone file's .bz2 stayed"
    write(client, "data/f5.dat", b"changed later")
    publish(client, server)
    assert manifest(server)["data\\f5.dat"][1] > day_stamp(YEAR_2100), "the mark was forgotten"


@test
def a_state_file_of_the_earlier_form_is_read():
    client, server = fresh_client()
    publish(client, server)
    before = manifest(server)
    state = os.path.join(server, ".publish-state")
    lines = open(state).read().splitlines()[1:]
    # The earlier form: no first line, no change time.
    old = []
    for line in lines:
        size, mtime, _ctime, rest = line.split(" ", 3)
        old.append("%s %s %s" % (size, mtime, rest))
    open(state, "w").write("\n".join(old) + "\n")
    inode = packed_inode(server, "data/f0.dat")
    publish(client, server)
    assert manifest(server) == before, "an unchanged client changed files.xml"
    assert packed_inode(server, "data/f0.dat") == inode, "an unchanged file was packed again"


@test
def a_failed_publish_leaves_the_folder_as_it_was():
    client, server = fresh_client()
    publish(client, server)
    files_xml = open(os.path.join(server, "files.xml"), "rb").read()
    bz2_before = open(os.path.join(server, "data", "f0.dat.bz2"), "rb").read()
    write(client, "data/f0.dat", b"a change that must not go out alone")
    # A new folder whose name the server folder already holds as a file:
    # its .bz2 cannot be written.
    write(client, "blocked/x.dat", b"x")
    open(os.path.join(server, "blocked"), "w").write("in the way")
    r = publish(client, server, check=False)
    assert r.returncode == 1, r.returncode
    assert "nothing was changed" in r.stderr, r.stderr
    assert open(os.path.join(server, "files.xml"), "rb").read() == files_xml, "files.xml changed"
    assert open(os.path.join(server, "data", "f0.dat.bz2"), "rb").read() == bz2_before, "a .bz2 was replaced"
    leftovers = [n for _, _, names in os.walk(server) for n in names if n.endswith(".publish-tmp")]
    assert not leftovers, leftovers

    # Temporary files of a run that was killed go at the next run.
    os.remove(os.path.join(server, "blocked"))
    stray = write(server, "data/f1.dat.bz2.publish-tmp", b"half written")
    publish(client, server)
    assert not os.path.exists(stray)
    assert os.path.exists(os.path.join(server, "blocked", "x.dat.bz2"))


@test
def a_rules_file_with_a_wrong_line_is_refused_by_its_line():
    client, server = fresh_client()
    rules = os.path.join(client, "..", os.path.basename(client) + "-rules.txt")
    open(rules, "w").write("# rules\ncritical data/f0.dat\nalways data/*\n")
    r = publish(client, server, "--rules", rules, check=False)
    assert r.returncode == 1 and "rules.txt:3:" in r.stderr, (r.returncode, r.stderr)
    assert not os.path.exists(os.path.join(server, "files.xml"))
    open(rules, "w").write("critical data/f0.dat\nonce data/f? copy.dat\n")
    write(client, "data/f1 copy.dat", b"a name with a space")
    publish(client, server, "--rules", rules)
    root = ET.fromstring(open(os.path.join(server, "files.xml"), "rb").read()[3:])
    kinds = {e.get("path"): (e.tag, e.get("once")) for e in root}
    assert kinds["data\\f0.dat"] == ("critical", None), kinds["data\\f0.dat"]
    assert kinds["data\\f1 copy.dat"] == ("normal", "once"), kinds["data\\f1 copy.dat"]
    assert kinds["data\\f1.dat"] == ("normal", None), kinds["data\\f1.dat"]
    shutil.rmtree(client, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
