#!/usr/bin/env python3
"""End-to-end tests of hosting at scale: a client published for a static
host (publish --static --key), served by Debian's nginx over https with
HTTP/2 and the cache headers the README gives operators, behind a caching
nginx edge as a CDN, and by a second nginx as the mirror. launcher.exe,
branded by setsmith.exe with both addresses and the public key, runs under
Wine with the test authority trusted in its prefix.

The tests share one served folder and one branded launcher; each run takes
a fresh client folder. The mirror's test stops the edge, so it comes
last."""
import atexit
import os
import re
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import GAME, ROOT, Launcher, find_window, main, run, test  # noqa: E402
from servers import CachingProxy, Nginx, WineTrust, test_authority  # noqa: E402
from test_https import BOX, assert_holds_client, new_key, publish, setsmith_launcher, update_mark  # noqa: E402

# The origin's lines from the README's "Hosting at scale": objects and
# bundles cached for ever, the list and its signature asked for again every
# time.
CACHE_LINES = """location ~ ^/(objects|bundles)/ {
            add_header Cache-Control "public, max-age=31536000, immutable";
        }
        location = /files.xml     { add_header Cache-Control "no-cache"; open_file_cache off; }
        location = /files.xml.sig { add_header Cache-Control "no-cache"; open_file_cache off; }
        open_file_cache max=10000 inactive=60s;
        open_file_cache_valid 60s;"""
# Wine prints the text of every message box, and every text the labels
# draw, into the launcher's log.
TRACE = {"WINEDEBUG": "-all,+msgbox,+text"}
DONE = "Download complete, You may start the game"
LIST = ["/files.xml", "/files.xml.sig"]

_rig = {}


def rig():
    """The sample client with a large file (fetched alone) and many small
    ones (fetched many at once), published static and signed; nginx serving
    it as the origin and as the mirror, the edge in front of the origin; a
    launcher branded with the edge first and the mirror second."""
    if not _rig:
        client = tempfile.mkdtemp(prefix="launcher-e2e-client-")
        run(["python3", os.path.join(ROOT, "tools", "sample_client.py"), client, GAME, "--large-mb", "10",
             "--small", "40"])
        key, public = new_key()
        site = publish(client, "--static", "--key", key)
        listed = open(os.path.join(site, "files.xml"), encoding="utf-8-sig").read()
        assert 'fetch="get"' in listed, listed[:300]
        objects = sorted({"/" + src for src in re.findall(r' src="([^"]+)"', listed)})
        sizes = [os.path.getsize(os.path.join(site, o[1:])) for o in objects]
        bundled = re.findall(r' src="bundles/[^"]+" offset="', listed)
        assert max(sizes) > 9 * 1024 * 1024 and len(bundled) > 40, "no large file or few small ones: %s" % sizes
        origin = Nginx(site, extra=CACHE_LINES)
        atexit.register(origin.stop)
        edge = CachingProxy(origin)
        atexit.register(edge.stop)
        mirror = Nginx(site, extra=CACHE_LINES)
        atexit.register(mirror.stop)
        assert edge.alpn == mirror.alpn == "h2", (edge.alpn, mirror.alpn)
        exe, _ = setsmith_launcher([edge.url, mirror.url], public)
        _rig.update(client=client, objects=objects, origin=origin, edge=edge, mirror=mirror, exe=exe, key=key, public=public)
    return _rig


def logged(launcher):
    launcher.log.flush()
    return open(launcher.log.name, errors="replace").read()


def statuses(launcher):
    """Every text the window drew that says the run is done."""
    return re.findall(r'L"(%s[^"]*)"' % DONE, logged(launcher))


def fresh_update(r, drawn=None):
    """Runs the branded launcher in a new client folder until the update is
    complete: the folder then holds the client. Returns the status the run
    ended with; drawn, a list, gets the launcher's log."""
    launcher = Launcher(exe=r["exe"], env=TRACE)
    try:
        end = time.time() + 180
        while not (update_mark(launcher.folder) > 0 and statuses(launcher)):
            if launcher.proc.poll() is not None or find_window(BOX, timeout=0.01):
                raise AssertionError("the update failed (exit %s): %s" % (launcher.proc.poll(),
                                                                          logged(launcher)[-600:]))
            if time.time() > end:
                raise AssertionError("timed out waiting for the update: %s" % logged(launcher)[-600:])
            time.sleep(0.25)
        assert_holds_client(launcher.folder, r["client"])
        if drawn is not None:
            drawn.append(logged(launcher))
        return statuses(launcher)[-1]
    finally:
        launcher.kill()


def new_requests(server, before):
    return server.requests()[before:]


def assert_fetched_each_once(requests, objects):
    """The list, its signature and every object, each asked for once by a
    GET answered over HTTP/2 (whole, a bundle by the range of its streams),
    and nothing else."""
    got = sorted((r.method, r.uri, r.status, r.protocol) for r in requests)
    want = sorted(("GET", uri, "206" if uri.startswith("/bundles/") else "200", "HTTP/2.0") for uri in LIST + objects)
    assert got == want, "asked: %s" % sorted(set(got) ^ set(want))


@test
def a_cdn_edge_serves_a_static_signed_client_and_then_from_its_cache():
    r = rig()
    origin, edge, objects = r["origin"], r["edge"], r["objects"]
    with WineTrust(test_authority()):
        status = fresh_update(r)
        assert status == DONE, "the first address served, yet the status says: %r" % status
        assert_fetched_each_once(edge.requests(), objects)
        # The edge fetched each object from the origin once, slice by slice.
        pulled = origin.requests()
        assert all(p.method == "GET" for p in pulled), pulled
        slices = [(p.uri, p.range) for p in pulled if p.uri.startswith(("/objects/", "/bundles/"))]
        assert len(slices) == len(set(slices)) and {u for u, _ in slices} == set(objects), sorted(slices)

        # A second player through the same edge: every object from its
        # cache, only the list and its signature from the origin again.
        seen_edge, seen_origin = len(edge.requests()), len(origin.requests())
        assert fresh_update(r) == DONE
        again = new_requests(edge, seen_edge)
        assert_fetched_each_once(again, objects)
        missed = [(a.uri, a.cache) for a in again if a.uri.startswith(("/objects/", "/bundles/")) and a.cache != "HIT"]
        assert not missed, "not from the cache: %s" % missed
        asked = sorted(p.uri for p in new_requests(origin, seen_origin))
        assert asked == LIST, "the origin was asked for %s" % asked


@test
def a_host_that_ends_its_http2_connections_every_few_requests_still_serves_the_client():
    # nginx ends an HTTP/2 connection (GOAWAY) after keepalive_requests
    # streams; through a go-between that holds data for a moment, as a real
    # link does, streams asked for many at once break under it. Each break
    # brought files, so the rest are asked for again at once, on a new
    # connection, and no try is counted.
    r = rig()
    client = tempfile.mkdtemp(prefix="launcher-e2e-client-")
    run(["python3", os.path.join(ROOT, "tools", "sample_client.py"), client, GAME, "--large-mb", "1",
         "--small", "600"])
    site = publish(client, "--static", "--key", r["key"])
    short = Nginx(site, extra="keepalive_requests 5;")
    sys.path.insert(0, os.path.join(ROOT, "bench"))
    from proxies import DelayProxy
    link = DelayProxy(short.port, 0.002)
    try:
        assert short.alpn == "h2", short.alpn
        exe, _ = setsmith_launcher(["https://127.0.0.1:%d/" % link.port], r["public"])
        drawn = []
        with WineTrust(test_authority()):
            status = fresh_update(dict(r, exe=exe, client=client), drawn)
        assert status == DONE, status
        assert "Connection problem" not in drawn[0], re.findall(r'L"(Connection problem[^"]*)"', drawn[0])
    finally:
        link.close()
        short.stop()


@test
def the_mirror_serves_when_the_edge_is_down_and_the_status_says_so():
    r = rig()
    mirror = r["mirror"]
    r["edge"].stop()  # its port is closed: connections are refused
    seen = len(mirror.requests())
    with WineTrust(test_authority()):
        status = fresh_update(r)
    assert status == "%s (from the mirror %s)" % (DONE, mirror.url), status
    assert_fetched_each_once(new_requests(mirror, seen), r["objects"])


if __name__ == "__main__":
    # Alone, only this file's tests run.
    harness.TESTS[:] = [t for t in harness.TESTS if t.__module__ == "__main__"]
    sys.exit(main())
