#!/usr/bin/env python3
"""Tests of the server side: download.php under PHP's built-in server, on a
folder written by the publish tool."""
import bz2
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(__file__))
from harness import ROOT, default_site, free_port, main, test  # noqa: E402

PHP = os.path.join(ROOT, "server", "download.php")


def limit(name):
    """A limit as download.php sets it, so the tests follow an edit."""
    return int(re.search(r"const %s = (\d+);" % name, open(PHP).read()).group(1))


def form(names=None, packed=None):
    if packed is None:
        packed = bz2.compress("*".join(names).encode("utf-8"))
    return ("files=" + urllib.parse.quote_from_bytes(packed, safe="")).encode()


def post(url, body, timeout=60):
    """Status and body of a POST to download.php."""
    req = urllib.request.Request(url + "download.php", data=body, method="POST")
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def batch(site, names):
    status, answer = post(site.url, form(names))
    assert status == 200, (status, answer[:60])
    return answer


class Folder:
    """download.php alone in a folder with files of chosen sizes, served by
    PHP's built-in server: the limits are about sizes, not contents."""

    def __init__(self, files):
        self.path = tempfile.mkdtemp(prefix="launcher-e2e-php-")
        shutil.copy(PHP, self.path)
        for name, size in files.items():
            os.makedirs(os.path.dirname(os.path.join(self.path, name)), exist_ok=True)
            with open(os.path.join(self.path, name), "wb") as f:
                f.write(os.urandom(size))
        self.port = free_port()
        self.url = "http://127.0.0.1:%d/" % self.port
        self.proc = subprocess.Popen(["php", "-S", "127.0.0.1:%d" % self.port, "-t", self.path],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                urllib.request.urlopen(self.url + "download.php", timeout=1).read()
            except urllib.error.HTTPError:
                return
            except (urllib.error.URLError, ConnectionError):
                time.sleep(0.1)
        raise AssertionError("the PHP server did not start")

    def content(self, name):
        return open(os.path.join(self.path, *name.split("\\")), "rb").read()

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        shutil.rmtree(self.path, ignore_errors=True)


def packed(site, name):
    return open(os.path.join(site.server, *name[:-4].split("\\")) + ".bz2", "rb").read()


@test
def the_manifest_lists_every_client_file_with_its_digest():
    site = default_site()
    raw = open(os.path.join(site.server, "files.xml"), "rb").read()
    assert raw.startswith(b"\xef\xbb\xbf"), "files.xml lacks the UTF-8 byte-order mark"
    root = ET.fromstring(raw[3:])
    paths = {e.get("path") for e in root}
    for base, _, names in os.walk(site.client):
        for name in names:
            rel = os.path.relpath(os.path.join(base, name), site.client).replace("/", "\\")
            assert rel in paths, "%s missing from files.xml" % rel
    import hashlib
    for e in root:
        data = bz2.decompress(packed(site, e.get("path") + ".bz2"))
        assert hashlib.md5(data).hexdigest() == e.get("hash"), e.get("path")
        assert int(e.get("size")) == len(packed(site, e.get("path") + ".bz2")), e.get("path")
        assert len(e.get("timestamp")) == 16


@test
def a_batch_answers_the_streams_in_request_order():
    site = default_site()
    names = ["system\\config.ini.bz2", "lang\\caf\u00e9 menu.txt.bz2", "game.exe.bz2"]
    answer = batch(site, names)
    assert answer == b"".join(packed(site, n) for n in names)


@test
def names_the_folder_lacks_are_answered_with_missing():
    site = default_site()
    for bad in ["nothing.bz2", "System\\config.ini.bz2", "system/nothing.bz2", "caf\u00e9\\x.bz2"]:
        answer = batch(site, ["game.exe.bz2", bad])
        assert answer == ("Missing*" + bad).encode("utf-8"), "%r answered %r" % (bad, answer[:40])


# The launcher closes a batch once its sizes pass 18874368 bytes: three
# files of 9437184 bytes (the largest that travel in batches) make its
# largest answer.
BATCHED_MAX = 9437184


@test
def the_largest_batch_the_launcher_sends_is_served_whole():
    folder = Folder({"a.bz2": BATCHED_MAX, "b.bz2": BATCHED_MAX, "c.bz2": BATCHED_MAX, "small.bz2": 14})
    try:
        names = ["a.bz2", "b.bz2", "c.bz2"]
        status, answer = post(folder.url, form(names))
        assert status == 200, (status, answer[:60])
        assert answer == b"".join(folder.content(n) for n in names), "the answer is not the three files"
    finally:
        folder.stop()


def list_of_bytes(total):
    """A name list of total bytes made of names no longer than a name may
    be, so that only the list's own limit applies to it."""
    name = b"x" * 1020 + b".bz2*"
    return name * (total // len(name)) + b"y" * (total % len(name))


@test
def requests_past_a_limit_are_refused_with_a_short_text():
    names, answer_bytes = limit("MAX_NAMES"), limit("MAX_ANSWER_BYTES")
    body_bytes, list_bytes = limit("MAX_BODY_BYTES"), limit("MAX_LIST_BYTES")
    # Files that fill the answer limit exactly, and one byte more.
    # A name may come once a request, so the name limit takes as many
    # names: a thousand files, reached through a hundred links to their
    # folder (as many files would take long to write).
    files = {"many/%d.bz2" % i: 2 for i in range(1000)}
    many = ["link%d\\%d.bz2" % (i // 1000, i % 1000) for i in range(names)]
    folder = Folder(dict(files, **{"a.bz2": BATCHED_MAX, "b.bz2": BATCHED_MAX, "c.bz2": BATCHED_MAX,
                                   "fill.bz2": answer_bytes - 3 * BATCHED_MAX, "small.bz2": 14, "one.bz2": 1}))
    for i in range((names + 999) // 1000):
        os.symlink("many", os.path.join(folder.path, "link%d" % i))
    try:
        content = folder.content
        cases = [
            # what, body, status, the answer
            ("exactly the answer limit", form(["a.bz2", "b.bz2", "c.bz2", "fill.bz2"]), 200,
             content("a.bz2") + content("b.bz2") + content("c.bz2") + content("fill.bz2")),
            ("one byte past the answer limit", form(["a.bz2", "b.bz2", "c.bz2", "fill.bz2", "one.bz2"]), 413,
             b"Too much data requested"),
            ("exactly the name limit", form(many), 200, b"".join(content(n) for n in many)),
            ("one name past the limit", form(["small.bz2"] * (names + 1)), 413, b"Too many files"),
            ("a million empty names", form(packed=bz2.compress(b"*" * 1000000)), 413, b"Too many files"),
            ("a list that unpacks past its limit", form(packed=bz2.compress(list_of_bytes(200000000))), 413,
             b"File list too long"),
            ("a list one byte past its limit", form(packed=bz2.compress(list_of_bytes(list_bytes + 1))), 413,
             b"File list too long"),
            ("a body past its limit", b"files=" + b"A" * (body_bytes + 1), 413, b"Request too large"),
            ("a body past PHP's post_max_size", b"files=" + b"A" * (9 << 20), 413, b"Request too large"),
            ("not bzip2", b"files=" + b"not bzip2 at all", 400, b"Bad file list"),
            ("a cut bzip2 stream", form(packed=bz2.compress(b"a.bz2*b.bz2")[:-8]), 400, b"Bad file list"),
            ("an empty list", form(packed=bz2.compress(b"")), 400, b"Bad file list"),
            ("no files field", b"other=1", 400, b"No files requested"),
            ("files as an array", b"files[]=1", 400, b"No files requested"),
        ]
        for what, body, status, expected in cases:
            got, answer = post(folder.url, body)
            assert got == status, "%s: status %d, %r" % (what, got, answer[:60])
            assert answer == expected, "%s: %r" % (what, answer[:60])
            # The launcher shows a refusal's first characters in its box.
            assert status == 200 or (len(answer) < 40 and answer.isascii()), what
    finally:
        folder.stop()


def short_refusal(prefix):
    """A refusal that starts with prefix and stays one short line."""
    return lambda answer: answer.startswith(prefix) and len(answer) <= 300 and b"\n" not in answer


def cut_missing(name):
    """A "Missing" answer for a long name: its head, "...", its tail with
    ".bz2", cut between UTF-8 characters, short enough for the launcher."""
    head, tail = name.encode()[:40], name.encode()[-40:]
    return lambda answer: (answer.startswith(b"Missing*" + head) and answer.endswith(tail) and b"..." in answer
                           and len(answer) <= 8 + 256 and answer.decode("utf-8") is not None)


@test
def hostile_names_are_refused_with_a_short_answer_and_never_lead_outside():
    folder = Folder({"a.bz2": 100, "b.bz2": 100, "sub/c.bz2": 100, "big.bz2": BATCHED_MAX})
    outside = tempfile.mkdtemp(prefix="launcher-e2e-outside-")
    secret = b"OUTSIDE-SECRET " * 10
    try:
        for name in ["secret.bz2", "secret.txt"]:
            open(os.path.join(outside, name), "wb").write(secret)
        open(os.path.join(folder.path, ".publish-state"), "wb").write(secret)
        open(os.path.join(folder.path, "files.xml"), "wb").write(secret)
        links = {"php.bz2": "download.php", "state.bz2": ".publish-state", "list.bz2": "files.xml",
                 "outside.bz2": os.path.join(outside, "secret.bz2"), "up.bz2": os.path.join(outside, "secret.txt"),
                 "out": outside, "good.bz2": "a.bz2", "loop.bz2": "loop.bz2"}
        for name, target in links.items():
            os.symlink(target, os.path.join(folder.path, name))
        os.mkdir(os.path.join(folder.path, "dir.bz2"))
        os.mkfifo(os.path.join(folder.path, "fifo.bz2"))
        source = open(PHP, "rb").read()

        def bad(rule, shown):
            return ("Bad file name (%s): %s" % (rule, shown)).encode()

        long_name, wide_name = "x" * 1020 + ".bz2", "\u00e9" * 510 + ".bz2"
        cases = [
            # what, body, status, the answer or a test of it
            ("the same name twice", form(["a.bz2", "b.bz2", "a.bz2"]), 400, bad("named twice", "a.bz2")),
            ("names that differ in case", form(["a.bz2", "A.bz2"]), 400, bad("named twice", "A.bz2")),
            ("names that differ in separator", form(["sub\\c.bz2", "sub/c.bz2"]), 400,
             bad("named twice", "sub/c.bz2")),
            ("one 160-byte body naming a file 99,999 times", form(["a.bz2"] * 99999), 400, bad("named twice", "a.bz2")),
            ("a 9 MiB file a thousand times", form(["big.bz2"] * 1000), 400, bad("named twice", "big.bz2")),
            ("a 1,025-byte name", form(["y" * 1021 + ".bz2"]), 400, short_refusal(b"Bad file name (longer than 1024")),
            ("a name of 8 MiB", form(["y" * (limit("MAX_LIST_BYTES") - 4) + ".bz2"]), 400,
             short_refusal(b"Bad file name (longer than 1024")),
            ("a 1,025-byte name between others", form(["a.bz2", "y" * 1021 + ".bz2", "b.bz2"]), 400,
             short_refusal(b"Bad file name (longer than 1024")),
            # The list unpacks 64 KiB at a time: a name across two of them.
            ("a 1,025-byte name across 64 KiB", form(["p%05d.bz2" % i for i in range(5909)] + ["y" * 1021 + ".bz2"]),
             400, short_refusal(b"Bad file name (longer than 1024")),
            ("a missing 1,024-byte name", form([long_name]), 200, cut_missing(long_name)),
            ("a missing 1,024-byte name between others", form(["a.bz2", long_name, "b.bz2"]), 200,
             cut_missing(long_name)),
            ("a missing name of two-byte characters", form([wide_name]), 200, cut_missing(wide_name)),
            ("an empty name", form(["a.bz2", ""]), 400, bad("empty", "")),
            ("from the root", form(["\\etc\\passwd.bz2"]), 400, bad("an absolute path", "\\etc\\passwd.bz2")),
            ("from the root, with slashes", form(["/etc/passwd.bz2"]), 400, bad("an absolute path", "/etc/passwd.bz2")),
            ("a drive", form(["C:\\windows\\win.ini.bz2"]), 400, bad("a drive or a colon", "C:\\windows\\win.ini.bz2")),
            ("a stream", form(["a.bz2:x.bz2"]), 400, bad("a drive or a colon", "a.bz2:x.bz2")),
            ("a control character", form(["a\x01.bz2"]), 400, bad("a control character", "a?.bz2")),
            ("a line break", form(["a\nb.bz2"]), 400, bad("a control character", "a?b.bz2")),
        ] + [
            ("the character %s" % c, form(["a%s.bz2" % c]), 400, bad('the character "%s"' % c, "a%s.bz2" % c))
            for c in '?"<>|'
        ] + [
            ("an empty part", form(["sub\\\\c.bz2"]), 400, bad("an empty part", "sub\\\\c.bz2")),
            ("a folder alone", form(["sub\\"]), 400, bad("an empty part", "sub\\")),
        ] + [
            ("the part %r" % part, form([name]), 400, bad('a part "." or ".."', name))
            for part, name in [("..", "..\\..\\etc\\passwd.bz2"), ("..", "sub\\..\\..\\x.bz2"),
                               (".", ".\\a.bz2"), (".. ", "sub\\.. \\a.bz2")]
        ] + [
            ("the server's %s" % name, form([name]), 400, bad("not .bz2", name))
            for name in ["download.php", "files.xml", "files.xml.sig", ".publish-state", "a.bz2.php", "A.BZ2"]
        ] + [
            (what, form(["a.bz2", name]), 200, ("Missing*" + name).encode())
            for what, name in [("a link to download.php", "php.bz2"), ("a link to .publish-state", "state.bz2"),
                               ("a link to files.xml", "list.bz2"), ("a link to a .bz2 outside", "outside.bz2"),
                               ("a link to a file outside", "up.bz2"), ("a link to itself", "loop.bz2"),
                               ("a link to a folder outside", "out\\secret.bz2"), ("a folder", "dir.bz2"),
                               ("a pipe", "fifo.bz2")]
        ] + [
            ("a link to a .bz2 inside", form(["good.bz2", "b.bz2"]), 200,
             folder.content("a.bz2") + folder.content("b.bz2")),
        ]
        for what, body, status, expected in cases:
            got, answer = post(folder.url, body)
            assert got == status, "%s: status %d, %r" % (what, got, answer[:80])
            assert (expected(answer) if callable(expected) else answer == expected), "%s: %r" % (what, answer[:80])
            assert b"<?php" not in answer and source[-200:] not in answer and b"OUTSIDE-SECRET" not in answer, what
            assert status == 200 and answer.startswith(folder.content("a.bz2")) or len(answer) <= 300, what
    finally:
        folder.stop()
        shutil.rmtree(outside, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
