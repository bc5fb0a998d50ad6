#!/usr/bin/env python3
"""Tests of the publish tool on its own: the timestamps it gives, what it
writes when, and what a failed run leaves."""
import base64
import bz2
import calendar
import hashlib
import os
import shutil
import stat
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
def a_state_file_of_an_earlier_form_is_read():
    # The current form: "publish-state 3 MARK VERSION", then lines of
    # "size mtime ctime md5 sha256 packedsize path". The second form has no
    # version and no sha256; the first no first line and no change time.
    def first_form(header, fields):
        return None, "%s %s %s %s %s" % (fields[0], fields[1], fields[3], fields[5], fields[6])

    def second_form(header, fields):
        return "publish-state 2 " + header.split()[2], " ".join(fields[:4] + fields[5:])

    for name, earlier in (("first", first_form), ("second", second_form)):
        client, server = fresh_client()
        publish(client, server)
        before = open(os.path.join(server, "files.xml"), "rb").read()
        state = os.path.join(server, ".publish-state")
        current = open(state).read()
        header, *lines = current.splitlines()
        assert header.startswith("publish-state 3 "), header
        old = []
        for line in lines:
            head, body = earlier(header, line.split(" ", 6))
            old.append(body)
        open(state, "w").write("\n".join(([head] if head else []) + old) + "\n")
        inode = packed_inode(server, "data/f0.dat")
        publish(client, server)
        assert open(os.path.join(server, "files.xml"), "rb").read() == before, \
            "%s form: an unchanged client changed files.xml" % name
        assert packed_inode(server, "data/f0.dat") == inode, "%s form: an unchanged file was packed again" % name
        # Read once more, the files are recorded in the current form again.
        assert open(state).read() == current, "%s form: the state was not brought up to date" % name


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


def sha256_of(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()


def listing(folder):
    """Every name under folder with what it is: a file's size and digest,
    a link's target, a folder's mode."""
    out = {}
    for top, dirs, names in os.walk(folder):
        for name in dirs + names:
            path = os.path.join(top, name)
            rel = os.path.relpath(path, folder)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("folder", st.st_mode)
            else:
                out[rel] = ("file", st.st_size, st.st_mode, sha256_of(path))
    return out


def entries(server):
    root = ET.fromstring(open(os.path.join(server, "files.xml"), "rb").read()[3:])
    return root, {e.get("path"): e for e in root}


@test
def every_entry_carries_length_and_sha256_of_its_plain_bytes():
    client, server = fresh_client()
    write(client, "launcher.exe", b"MZ the launcher itself")
    write(client, "empty.dat", b"")
    big = bytes(range(256)) * 9000  # more than one read buffer
    write(client, "data/big.bin", big)
    r = subprocess.run([PUBLISH, "--quiet", client, server], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    root, by_path = entries(server)
    assert root[0].tag == "self" and root[0].get("path") == "launcher.exe", root[0].attrib
    assert len(by_path) == 9, sorted(by_path)
    for path, e in by_path.items():
        source = os.path.join(client, *path.split("\\"))
        assert e.get("length") == str(os.path.getsize(source)), (path, e.attrib)
        assert e.get("sha256") == sha256_of(source), (path, e.attrib)
        assert e.get("hash") == hashlib.md5(open(source, "rb").read()).hexdigest(), (path, e.attrib)
        packed = open(os.path.join(server, *path.split("\\")) + ".bz2", "rb").read()
        assert e.get("size") == str(len(packed)) and bz2.decompress(packed) == open(source, "rb").read(), path

    # Unchanged files keep their digests without being read again; a
    # changed one gets the digests of its new bytes.
    inode = packed_inode(server, "data/f0.dat")
    write(client, "data/f1.dat", b"new bytes")
    r = subprocess.run([PUBLISH, "--quiet", client, server], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    _, again = entries(server)
    assert again["data\\f0.dat"].attrib == by_path["data\\f0.dat"].attrib
    assert packed_inode(server, "data/f0.dat") == inode
    assert again["data\\f1.dat"].get("sha256") == hashlib.sha256(b"new bytes").hexdigest()
    assert again["data\\f1.dat"].get("length") == "9"


def new_key(folder, name="signing.key"):
    key = os.path.join(folder, name)
    r = subprocess.run([PUBLISH, "--new-key", key], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return key


def verify(server, public_key, data=None):
    """Whether files.xml.sig is a valid signature of files.xml (or of data),
    as openssl checks it."""
    sig_text = open(os.path.join(server, "files.xml.sig"), "rb").read()
    assert sig_text.endswith(b"\n") and sig_text.count(b"\n") == 1, sig_text
    signature = base64.b64decode(sig_text[:-1], validate=True)
    assert len(signature) == 64, len(signature)
    folder = tempfile.mkdtemp(prefix="launcher-e2e-pub-verify-")
    open(os.path.join(folder, "sig.bin"), "wb").write(signature)
    message = os.path.join(server, "files.xml")
    if data is not None:
        message = os.path.join(folder, "files.xml")
        open(message, "wb").write(data)
    r = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", public_key, "-rawin", "-in", message,
                        "-sigfile", os.path.join(folder, "sig.bin")], capture_output=True, text=True)
    return r.returncode == 0


def expiry(root):
    return calendar.timegm(time.strptime(root.get("expires"), "%Y-%m-%dT%H:%M:%SZ"))


@test
def new_key_writes_a_private_key_only_its_owner_reads_and_never_overwrites():
    folder = tempfile.mkdtemp(prefix="launcher-e2e-pub-keys-")
    os.chmod(folder, 0o755)
    old_umask = os.umask(0)  # even so, the key is never world-readable
    try:
        key = new_key(folder)
    finally:
        os.umask(old_umask)
    assert stat.S_IMODE(os.stat(key).st_mode) == 0o600, oct(os.stat(key).st_mode)
    # (The marker is spelt in two pieces: no key's marker is ever committed.)
    assert open(key).read().startswith("-----BEGIN PRIVATE" + " KEY-----\n")
    assert open(key + ".pub").read().startswith("-----BEGIN PUBLIC KEY-----\n")
    text = subprocess.run(["openssl", "pkey", "-pubin", "-in", key + ".pub", "-text", "-noout"], check=True,
                          capture_output=True, text=True).stdout
    assert "ED25519" in text, text
    # Neither half of an existing pair is replaced, and a refused pair
    # leaves no half behind.
    open(os.path.join(folder, "next.key.pub"), "w").write("an older public key\n")
    for target in (key, os.path.join(folder, "next.key")):
        before = listing(folder)
        r = subprocess.run([PUBLISH, "--new-key", target], capture_output=True, text=True)
        assert r.returncode == 1 and "exists" in r.stderr, (target, r.returncode, r.stderr)
        assert listing(folder) == before, target
    r = subprocess.run([PUBLISH, "--new-key", key, "client", "server"], capture_output=True, text=True)
    assert r.returncode == 2, r.returncode


@test
def a_signed_list_carries_a_rising_version_an_expiry_and_a_signature():
    client, server = fresh_client()
    keys = tempfile.mkdtemp(prefix="launcher-e2e-pub-keys-")
    key = new_key(keys)
    start = time.time()
    publish(client, server, "--key", key)
    root, _ = entries(server)
    assert root.get("version") == "1", root.attrib
    assert start + 30 * 86400 - 5 <= expiry(root) <= time.time() + 30 * 86400 + 5, root.get("expires")
    assert verify(server, key + ".pub")
    data = open(os.path.join(server, "files.xml"), "rb").read()
    assert not verify(server, key + ".pub", data.replace(b'version="1"', b'version="9"')), "a changed list passed"

    # Each signed publish goes one up, also when nothing changed; an
    # unsigned one in between does not count.
    publish(client, server, "--key", key, "--expires", "3")
    root, _ = entries(server)
    assert root.get("version") == "2", root.attrib
    assert abs(expiry(root) - (time.time() + 3 * 86400)) < 10, root.get("expires")
    assert verify(server, key + ".pub")
    publish(client, server)
    root, _ = entries(server)
    assert root.get("version") is None and root.get("expires") is None, root.attrib
    assert not os.path.exists(os.path.join(server, "files.xml.sig")), "the stale signature stayed"
    publish(client, server, "--key", key)
    assert entries(server)[0].get("version") == "3"

    # A list that went higher than the state knows (a state lost, a list
    # restored) still goes up from its own version.
    text = open(os.path.join(server, "files.xml"), "rb").read().replace(b'version="3"', b'version="41"')
    open(os.path.join(server, "files.xml"), "wb").write(text)
    publish(client, server, "--key", key)
    assert entries(server)[0].get("version") == "42"
    os.remove(os.path.join(server, ".publish-state"))
    publish(client, server, "--key", key)
    assert entries(server)[0].get("version") == "43"
    assert verify(server, key + ".pub")
    # A version no count of publishes reaches (a damaged or forged list)
    # is not counted on from.
    text = open(os.path.join(server, "files.xml"), "rb").read().replace(b'version="43"', b'version="%d"' % 2 ** 63)
    open(os.path.join(server, "files.xml"), "wb").write(text)
    before = listing(server)
    r = publish(client, server, "--key", key, check=False)
    assert r.returncode == 1 and "out of range" in r.stderr, (r.returncode, r.stderr)
    assert listing(server) == before

    for days in ("0", "-1", "x", "36501"):
        r = publish(client, server, "--key", key, "--expires", days, check=False)
        assert r.returncode == 2 and "--expires" in r.stderr, (days, r.returncode, r.stderr)
    r = publish(client, server, "--expires", "5", check=False)
    assert r.returncode == 2 and "--key" in r.stderr, r.stderr


@test
def a_key_that_is_not_private_or_not_a_signing_key_writes_nothing():
    client, server = fresh_client()
    publish(client, server)
    keys = tempfile.mkdtemp(prefix="launcher-e2e-pub-keys-")
    key = new_key(keys)
    shared = os.path.join(keys, "shared.key")
    shutil.copy(key, shared)
    os.chmod(shared, 0o640)
    rsa = os.path.join(keys, "rsa.key")
    subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", rsa],
                   check=True, capture_output=True)
    os.chmod(rsa, 0o600)
    garbage = os.path.join(keys, "garbage.key")
    open(garbage, "w").write("not a key\n")
    os.chmod(garbage, 0o600)
    inside = os.path.join(client, "signing.key")
    shutil.copy(key, inside)
    os.chmod(inside, 0o600)
    cases = [
        ("readable by its group", shared, "chmod 600"),
        ("the public half", key + ".pub", "accessible by others"),  # mode 0644
        ("another kind of key", rsa, "not an Ed25519 key"),
        ("not a key", garbage, "no private key"),
        ("missing", os.path.join(keys, "missing.key"), "cannot read"),
        ("inside the client folder", inside, "client folder"),
    ]
    before = listing(server)
    for what, path, message in cases:
        r = publish(client, server, "--key", path, check=False)
        assert r.returncode == 1, (what, r.returncode, r.stderr)
        assert message in r.stderr and path in r.stderr, (what, r.stderr)
        assert listing(server) == before, "%s: the server folder changed" % what
    os.chmod(key + ".pub", 0o600)
    r = publish(client, server, "--key", key + ".pub", check=False)
    assert r.returncode == 1 and "not its .pub" in r.stderr, r.stderr
    assert listing(server) == before


def link(client, rel, target):
    path = os.path.join(client, *rel.split("/"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.symlink(target, path)


@test
def what_the_launcher_would_refuse_is_refused_before_anything_is_written():
    outside = tempfile.mkdtemp(prefix="launcher-e2e-pub-outside-")
    write(outside, "secret.txt", b"not for the players")
    # (what, how the client is changed, extra arguments, [(file named, rule named)])
    cases = [
        ("a file link out", lambda c: link(c, "data/secret.txt", os.path.join(outside, "secret.txt")), [],
         [("data\\secret.txt", "out of the client folder")]),
        ("a folder link out", lambda c: link(c, "extra", outside), [], [("extra", "out of the client folder")]),
        ("a relative link out", lambda c: link(c, "data/up", "../../" + os.path.basename(outside)), [],
         [("data\\up", "out of the client folder")]),
        ("a folder link that loops", lambda c: link(c, "data/again", ".."), [], [("data\\again", "loop")]),
        ("a device name", lambda c: write(c, "aux.txt", b"x"), [], [("aux.txt", 'the device name "aux.txt"')]),
        ("a wildcard", lambda c: write(c, "data/a*b.dat", b"x"), [], [("data\\a*b.dat", 'the character "*"')]),
        ("a colon", lambda c: write(c, "col:on.txt", b"x"), [], [("col:on.txt", 'the character ":"')]),
        ("a download's suffix", lambda c: write(c, "x.~part", b"x"), [], [("x.~part", 'the suffix ".~part"')]),
        ("a name that is not UTF-8", lambda c: write(c, "caf\udce9.txt", b"x"), [], [("caf", "not UTF-8")]),
        ("case twins", lambda c: write(c, "data/F0.dat", b"x"), [],
         [("data\\f0.dat", "data\\F0.dat"), ("letter case", "letter case")]),
        ("a file and a folder that differ in case", lambda c: write(c, "Data", b"x"), [],
         [("data\\f0.dat", "Data"), ("letter case", "letter case")]),
        ("a self name update.bat cannot carry", lambda c: write(c, "run&go.exe", b"MZ"), ["--launcher", "run&go.exe"],
         [("run&go.exe", 'the character "&"')]),
        ("a hidden wildcard, with --include-dot", lambda c: write(c, ".cache/b?.dat", b"x"), ["--include-dot"],
         [(".cache\\b?.dat", 'the character "?"')]),
        ("many at once", lambda c: [write(c, "bad/%02d*.dat" % i, b"x") for i in range(25)], [],
         [("bad\\00*.dat", "*"), ("bad\\19*.dat", "*"), ("and 5 more", ""), ("25 files refused", "")]),
    ]
    for what, change, extra, named in cases:
        client, server = fresh_client()
        publish(client, server)
        before = listing(server)
        change(client)
        self_args = [] if "--launcher" in extra else ["--no-self"]
        r = subprocess.run([PUBLISH, "--quiet"] + self_args + extra + [client, server], capture_output=True)
        err = r.stderr.decode("utf-8", "replace")
        assert r.returncode == 1, (what, r.returncode, err)
        for name, rule in named:
            lines = [line for line in err.splitlines() if name in line and rule in line]
            assert lines, "%s: no line names %s and %s in: %s" % (what, name, rule, err)
        assert "nothing was written" in err, (what, err)
        assert len([line for line in err.splitlines() if line.startswith("publish: refused ")]) <= 20, what
        assert listing(server) == before, "%s: the server folder changed" % what
        assert "secret" not in "".join(listing(server)), what
    # A server folder that did not exist is not made for a refused list.
    client = fresh_client()[0]
    write(client, "aux.txt", b"x")
    server = os.path.join(tempfile.mkdtemp(prefix="launcher-e2e-pub-server-"), "new")
    assert publish(client, server, check=False).returncode == 1
    assert not os.path.exists(server)


@test
def links_inside_dot_files_and_exclude_rules_choose_what_is_published():
    client, server = fresh_client()
    write(client, "shared/common.dat", b"shared bytes")
    link(client, "data/common.dat", "../shared/common.dat")
    link(client, "alias", "shared")
    write(client, ".env", b"SECRET=1")
    write(client, ".git/config", b"[core]")
    write(client, "data/.DS_Store", b"finder")
    write(client, "logs/today.log", b"log")
    write(client, "data/f0.dat.bak", b"backup")
    rules = os.path.join(tempfile.mkdtemp(prefix="launcher-e2e-pub-rules-"), "rules.txt")
    open(rules, "w").write("critical data/common.dat\nexclude logs\nexclude *.bak\n")
    r = publish(client, server, "--rules", rules)
    _, by_path = entries(server)
    assert sorted(by_path) == sorted(["data\\f%d.dat" % i for i in range(6)] +
                                     ["shared\\common.dat", "data\\common.dat", "alias\\common.dat"]), sorted(by_path)
    assert by_path["data\\common.dat"].tag == "critical"
    assert by_path["data\\common.dat"].get("sha256") == hashlib.sha256(b"shared bytes").hexdigest()
    assert "left out 3 dot-files" in r.stdout and "--include-dot" in r.stdout, r.stdout
    assert "left out 2 files and folders by exclude rules" in r.stdout, r.stdout
    published = set(listing(server))
    for name in (".env.bz2", "logs", "data/f0.dat.bak.bz2", ".git"):
        assert name not in published, name

    publish(client, server, "--rules", rules, "--include-dot")
    _, by_path = entries(server)
    for path in (".env", ".git\\config", "data\\.DS_Store"):
        assert path in by_path, path
    # Left out again, they leave the server folder too.
    publish(client, server, "--rules", rules)
    assert ".env" not in entries(server)[1]
    assert not os.path.exists(os.path.join(server, ".env.bz2"))


def objects(server):
    """The objects and bundles of a static folder, as "objects/h0/<sha256>.bz2"
    and "bundles/h0/<sha256>.bz2"."""
    return {rel for rel in listing(server)
            if rel.split(os.sep)[0] in ("objects", "bundles") and rel.endswith(".bz2")}


def object_source(digest):
    return "objects/%s/%s.bz2" % (digest[:2], digest)


def stream_of(server, e):
    """An entry's .bz2 stream: its object, or its part of a bundle."""
    data = open(os.path.join(server, *e.get("src").split("/")), "rb").read()
    if e.get("offset") is None:
        return data
    offset = int(e.get("offset"))
    return data[offset:offset + int(e.get("size"))]


@test
def a_static_folder_holds_objects_and_bundles_named_by_digest_and_a_signed_list_of_them():
    client, server = fresh_client()
    write(client, "launcher.exe", b"MZ the launcher itself")
    write(client, "copy/f0.dat", open(os.path.join(client, "data", "f0.dat"), "rb").read())
    large = os.urandom(100000)  # its .bz2 is too large for a bundle
    write(client, "data/large.dat", large)
    write(client, "copy/large.dat", large)
    keys = tempfile.mkdtemp(prefix="launcher-e2e-pub-keys-")
    key = new_key(keys)
    r = subprocess.run([PUBLISH, "--quiet", "--static", "--key", key, client, server], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    root, by_path = entries(server)
    assert root.get("fetch") == "get" and root.get("version") == "1", root.attrib
    assert root[0].tag == "self" and root[0].get("src") and root[0].get("offset") is None, root[0].attrib
    assert not os.path.exists(os.path.join(server, "download.php"))
    for path, e in by_path.items():
        data = open(os.path.join(client, *path.split("\\")), "rb").read()
        digest = hashlib.sha256(data).hexdigest()
        assert e.get("sha256") == digest, (path, e.attrib)
        stream = stream_of(server, e)
        assert bz2.decompress(stream) == data and e.get("size") == str(len(stream)), path
        assert not os.path.exists(os.path.join(server, *path.split("\\")) + ".bz2"), path
        # The launcher and the large files by objects; the rest in bundles.
        assert (e.get("offset") is None) == ("large" in path or path == "launcher.exe"), (path, e.attrib)
        if e.get("offset") is None:
            assert e.get("src") == object_source(digest), (path, e.attrib)
        else:
            # A bundle is named by the digest of its own bytes.
            bundle = open(os.path.join(server, *e.get("src").split("/")), "rb").read()
            assert e.get("src") == "bundles/%s/%s.bz2" % (hashlib.sha256(bundle).hexdigest()[:2],
                                                          hashlib.sha256(bundle).hexdigest()), e.attrib
    # The small files lie in one bundle, back to back; two files with the
    # same bytes share one stream, or one object.
    small = sorted((int(e.get("offset")), int(e.get("size"))) for e in by_path.values() if e.get("offset"))
    assert len({e.get("src") for e in by_path.values() if e.get("offset")}) == 1
    assert all(a + n == b for (a, n), (b, _) in zip(small, small[1:]) if a != b), small
    for name in ("f0.dat", "large.dat"):
        copy, data = by_path["copy\\" + name], by_path["data\\" + name]
        assert (copy.get("src"), copy.get("offset")) == (data.get("src"), data.get("offset")), name
    assert objects(server) == {e.get("src").replace("/", os.sep) for e in list(by_path.values()) + [root[0]]}
    assert verify(server, key + ".pub")
    leftovers = [n for n in listing(server) if n.endswith(".publish-tmp") or "new-" in n]
    assert not leftovers, leftovers


@test
def objects_and_bundles_stay_while_a_list_names_them_and_one_publish_after():
    client, server = fresh_client()
    write(client, "data/large.dat", os.urandom(100000))
    publish(client, server, "--static")
    first = entries(server)[1]
    bundle = first["data\\f0.dat"].get("src")
    inodes = {rel: os.stat(os.path.join(server, rel)).st_ino for rel in objects(server)}

    # A changed file goes to a new bundle; the others keep their place in
    # the old one while they fill at least half of it.
    write(client, "data/f1.dat", b"changed bytes")
    os.remove(os.path.join(client, "data", "f2.dat"))
    publish(client, server, "--static")
    second = entries(server)[1]
    changed = second["data\\f1.dat"]
    assert changed.get("src").startswith("bundles/") and changed.get("src") != bundle, changed.attrib
    assert bz2.decompress(stream_of(server, changed)) == b"changed bytes"
    for rel, inode in inodes.items():
        assert os.stat(os.path.join(server, rel)).st_ino == inode, rel
    for path, e in second.items():
        if path != "data\\f1.dat":
            assert (e.get("src"), e.get("offset")) == (first[path].get("src"), first[path].get("offset")), path

    # Less than half of it still used: its files move to a new bundle; the
    # old one stays one publish more, for players who fetched the list
    # before. Then only what this list or the previous one names.
    for i in (3, 4):
        write(client, "data/f%d.dat" % i, b"changed as well %d" % i)
    publish(client, server, "--static")
    third = entries(server)[1]
    assert all(e.get("src") != bundle for e in third.values()), "a bundle less than half used was kept"
    for path in ("data\\f0.dat", "data\\f5.dat", "data\\f3.dat"):
        data = open(os.path.join(client, *path.split("\\")), "rb").read()
        assert bz2.decompress(stream_of(server, third[path])) == data, path
    named = {e.get("src") for e in list(second.values()) + list(third.values())}
    assert objects(server) == {src.replace("/", os.sep) for src in named}, sorted(objects(server))
    publish(client, server, "--static")
    assert not os.path.exists(os.path.join(server, *bundle.split("/"))), "a bundle no list names stayed"

    # Bytes that come back keep the object that holds them.
    large = third["data\\large.dat"].get("src")
    inode = os.stat(os.path.join(server, *large.split("/"))).st_ino
    original = open(os.path.join(client, "data", "large.dat"), "rb").read()
    write(client, "data/large.dat", b"other bytes" * 20000)
    publish(client, server, "--static")
    write(client, "data/large.dat", original)
    publish(client, server, "--static")
    assert entries(server)[1]["data\\large.dat"].get("src") == large
    assert os.stat(os.path.join(server, *large.split("/"))).st_ino == inode, "an existing object was rewritten"


@test
def a_folder_switches_between_the_php_and_the_static_form():
    client, server = fresh_client()
    # A client folder may be called objects too, with a name that looks
    # like an object's once the PHP form adds .bz2: it is no object.
    lookalike = os.path.join("objects", "ab", "ab" + "c" * 62)
    write(client, lookalike.replace(os.sep, "/"), b"a file of the client")
    keys = tempfile.mkdtemp(prefix="launcher-e2e-pub-keys-")
    key = new_key(keys)

    def php_form():
        names = set(listing(server))
        assert "download.php" in names and os.path.join("data", "f0.dat.bz2") in names, sorted(names)
        assert root.get("fetch") is None and all(e.get("src") is None for e in root), root.attrib

    def static_form():
        names = set(listing(server))
        assert "download.php" not in names and os.path.join("data", "f0.dat.bz2") not in names, sorted(names)
        assert lookalike + ".bz2" not in names, sorted(names)
        assert root.get("fetch") == "get" and all(e.get("src") for e in root), root.attrib

    steps = [([], php_form), (["--static"], static_form), (["--static"], static_form), ([], php_form),
             (["--static"], static_form)]
    for number, (args, form) in enumerate(steps):
        before = entries(server)[1] if os.path.exists(os.path.join(server, "files.xml")) else {}
        publish(client, server, "--key", key, *args)
        root, by_path = entries(server)
        form()
        assert verify(server, key + ".pub"), number
        # Timestamps follow the bytes, whatever the form.
        for path, e in before.items():
            assert by_path[path].get("timestamp") == e.get("timestamp"), (number, path)
        if form is php_form:
            assert objects(server) == {lookalike + ".bz2"}, (number, objects(server))
        else:
            previous = {e.get("src") for e in before.values() if e.get("src")}
            named = {e.get("src") for e in by_path.values()} | previous
            assert objects(server) == {src.replace("/", os.sep) for src in named}, (number, sorted(objects(server)))


if __name__ == "__main__":
    sys.exit(main())
