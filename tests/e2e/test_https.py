#!/usr/bin/env python3
"""End-to-end tests against real servers over https: launcher.exe under
Wine fetching from Debian's nginx (TLS from a test authority, HTTP/2
offered) and from nginx with PHP-FPM running download.php, with the
authority trusted only inside the test's Wine prefix, and only while a
test needs it."""
import filecmp
import os
import random
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from harness import (BUILD, DEFAULT_URL, EXE, PUBLISH, WINE_RUN, Launcher, dismiss, exe_with_settings,  # noqa: E402
                     find_window, main, run, sample_client, test)
from servers import CachingProxy, Nginx, NginxPhpFpm, WineTrust, test_authority  # noqa: E402

BOX = "Unable to download\\.\\.\\."


SETSMITH = os.path.join(BUILD, "setsmith.exe")


def publish(client, *args):
    folder = tempfile.mkdtemp(prefix="launcher-e2e-site-")
    run([PUBLISH, "--quiet", "--no-self"] + list(args) + [client, folder])
    return folder


def new_key():
    """A key pair made now, in a folder of this test run: (private, public)."""
    key = os.path.join(tempfile.mkdtemp(prefix="launcher-e2e-keys-"), "game.key")
    run([PUBLISH, "--new-key", key])
    return key, key + ".pub"


def setsmith_launcher(urls, public_key):
    """A launcher branded as an operator brands one: setsmith.exe with the
    addresses in order (the first the base, the others its mirrors) and
    the public key, in a client folder of its own."""
    folder = tempfile.mkdtemp(prefix="launcher-e2e-")
    exe = os.path.join(folder, "launcher.exe")
    args = [a for url in urls for a in ("--url", url)] + ["--public-key", public_key, "--no-shortcut", "1"]
    # Into a file: Wine's services, started by the first program of a new
    # Wine server, would hold a pipe open for minutes.
    with tempfile.TemporaryFile("w+") as out:
        code = subprocess.run([WINE_RUN, SETSMITH, EXE, exe] + args, stdout=out, stderr=subprocess.STDOUT,
                              stdin=subprocess.DEVNULL).returncode
        out.seek(0)
        assert code == 0 and os.path.exists(exe), "setsmith failed (%d): %s" % (code, out.read()[-600:])
    return exe, folder


def large_only_client():
    """A client whose one file travels alone (its .bz2 is above the batch
    threshold), so a server without PHP can serve all of it."""
    folder = tempfile.mkdtemp(prefix="launcher-e2e-client-")
    os.makedirs(os.path.join(folder, "data"))
    with open(os.path.join(folder, "data", "world.pak"), "wb") as f:
        f.write(random.Random(443).randbytes(9600000))
    return folder


def branded_launcher(url):
    """A launcher for url in a client folder of its own. An https address
    is longer than the built-in one: the shortcut name, never used with
    noShortcut set, gives back the difference so the record keeps its
    length."""
    folder = tempfile.mkdtemp(prefix="launcher-e2e-")
    shortcut = "Vantorra"[:len("Vantorra") - (len(url) - len(DEFAULT_URL))]
    return exe_with_settings(folder, url=url, shortcut=shortcut, no_shortcut=1), folder


def start(exe, folder):
    """A launcher that prints the text of every message box it shows into
    its Wine output, where the tests and their failure messages read it."""
    old = os.environ.get("WINEDEBUG")
    os.environ["WINEDEBUG"] = "-all,+msgbox"
    try:
        return Launcher(exe=exe, folder=folder)
    finally:
        if old is None:
            del os.environ["WINEDEBUG"]
        else:
            os.environ["WINEDEBUG"] = old


def client_files(folder):
    return sorted(os.path.relpath(os.path.join(base, name), folder)
                  for base, _, names in os.walk(folder) for name in names)


def update_mark(folder):
    """The time mark data.dat holds (0 while there is none). A run sets it
    only once every entry is in place and verified; a launcher with a key
    writes the list's version beside it earlier, with the mark it had."""
    try:
        data = open(os.path.join(folder, "data.dat"), "rb").read()
    except FileNotFoundError:
        return 0.0
    return struct.unpack_from("<d", data)[0] if len(data) >= 8 else 0.0


def wait_for_update(launcher, timeout=120):
    """Waits until the run has set the time mark of a whole update."""
    end = time.time() + timeout
    while not update_mark(launcher.folder) > 0:
        if launcher.proc.poll() is not None or find_window(BOX, timeout=0.01):
            raise AssertionError("the update failed (exit %s)%s" % (launcher.proc.poll(), launcher.wine_output()))
        if time.time() > end:
            raise AssertionError("timed out waiting for the update")
        time.sleep(0.25)


def assert_holds_client(folder, client):
    """The folder holds the client's files, byte for byte, beside the
    launcher and its state file, and nothing else."""
    want = client_files(client)
    assert client_files(folder) == sorted(want + ["data.dat", "launcher.exe"]), client_files(folder)
    differ = [rel for rel in want
              if not filecmp.cmp(os.path.join(client, rel), os.path.join(folder, rel), shallow=False)]
    assert not differ, "differ from the published client: %s" % differ


def assert_spoke_http2(server):
    """The launcher's libcurl chose HTTP/2 for every request, as a server
    that offers it over TLS gets it."""
    protocols = [(r.uri, r.protocol) for r in server.requests()]
    assert all(p == "HTTP/2.0" for _, p in protocols), protocols


def update_whole_client(exe, folder, client):
    """One run of the launcher that must bring the whole client."""
    launcher = start(exe, folder)
    try:
        wait_for_update(launcher)
        assert_holds_client(folder, client)
    finally:
        launcher.kill()


@test
def an_https_server_is_refused_until_its_authority_is_trusted():
    client = large_only_client()
    with Nginx(publish(client), tls=True, http2=True) as server:
        assert server.alpn == "h2", "the server does not offer HTTP/2 (%s)" % server.alpn
        exe, folder = branded_launcher(server.url)
        launcher_bytes = open(exe, "rb").read()
        launcher = start(exe, folder)
        try:
            assert find_window(BOX, alive=launcher.proc), "no \"Unable to download...\" box" + launcher.wine_output()
            shown = launcher.wine_output()
            assert server.url + "files.xml" in shown and "certificate" in shown, "the box says: " + shown
            dismiss(BOX)
            assert server.requests() == [], "a request passed an unverified server: %s" % server.requests()
            assert client_files(folder) == ["launcher.exe"], client_files(folder)
            assert open(exe, "rb").read() == launcher_bytes
        finally:
            launcher.kill()

        with WineTrust(test_authority()):
            update_whole_client(exe, folder, client)
        requests = [(r.method, r.uri, r.status) for r in server.requests()]
        assert requests == [("GET", "/files.xml", "200"), ("GET", "/data/world.pak.bz2", "200")], requests
        assert_spoke_http2(server)


@test
def nginx_with_php_fpm_over_https_serves_the_whole_client_in_batches():
    """As an operator deploys download.php: the folder published signed,
    the launcher branded by setsmith with the public key."""
    client = sample_client()
    key, public = new_key()
    with NginxPhpFpm(publish(client, "--key", key)) as server, WineTrust(test_authority()):
        exe, folder = setsmith_launcher([server.url], public)
        update_whole_client(exe, folder, client)
        requests = [(r.method, r.uri, r.status) for r in server.requests()]
        assert requests[:2] == [("GET", "/files.xml", "200"), ("GET", "/files.xml.sig", "200")], requests
        assert ("POST", "/download.php", "200") in requests, requests
        assert all(r[2] == "200" for r in requests), requests
        assert_spoke_http2(server)
        assert not server.php_errors(), server.php_errors()


@test
def the_caching_edge_keeps_whole_files_and_ranges():
    """The edge in front of a server answers a range and the whole file
    with the origin's bytes, the second time from its cache."""
    root = tempfile.mkdtemp(prefix="launcher-e2e-site-")
    data = random.Random(206).randbytes(2500000)
    open(os.path.join(root, "world.pak.bz2"), "wb").write(data)
    context = test_authority().client_context()

    def get(url, first=None, last=None):
        headers = {} if first is None else {"Range": "bytes=%d-%d" % (first, last)}
        with urllib.request.urlopen(urllib.request.Request(url, headers=headers), context=context,
                                    timeout=10) as r:
            return r.status, r.headers.get("X-Cache-Status"), r.read()

    with Nginx(root) as origin, CachingProxy(origin) as edge:
        url = edge.url + "world.pak.bz2"
        # Across the boundary of two slices.
        assert get(url, 1048000, 1049000) == (206, "MISS", data[1048000:1049001])
        assert get(url, 1048000, 1049000) == (206, "HIT", data[1048000:1049001])
        status, _, body = get(url)
        assert (status, body == data) == (200, True)
        status, cache, _ = get(url)
        assert (status, cache) == (200, "HIT")
        # The origin saw each slice once.
        assert len(origin.requests()) == 3, origin.requests()


if __name__ == "__main__":
    sys.exit(main())
