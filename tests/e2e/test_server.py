#!/usr/bin/env python3
"""Tests of the server side: download.php under PHP's built-in server, on a
folder written by the publish tool."""
import bz2
import os
import sys
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(__file__))
from harness import default_site, main, test  # noqa: E402


def batch(site, names):
    body = "files=" + urllib.parse.quote_from_bytes(bz2.compress("*".join(names).encode("utf-8")), safe="")
    req = urllib.request.Request(site.url + "download.php", data=body.encode(), method="POST")
    with urllib.request.urlopen(req, timeout=30) as r:
        return r.read()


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
def names_outside_the_folder_or_missing_are_answered_with_missing():
    site = default_site()
    for bad in ["..\\..\\etc\\passwd.bz2", "system\\..\\..\\x.bz2", "/etc/passwd.bz2", "C:\\windows\\win.ini.bz2",
                "files.xml", "download.php", "nothing.bz2", "System\\config.ini.bz2", "system\\\\config.ini.bz2"]:
        answer = batch(site, ["game.exe.bz2", bad])
        assert answer == ("Missing*" + bad).encode("utf-8"), "%r answered %r" % (bad, answer[:40])


if __name__ == "__main__":
    sys.exit(main())
