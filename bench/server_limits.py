#!/usr/bin/env python3
"""What download.php costs the server for each request it refuses, next to
a legitimate batch of the largest size the launcher sends, measured in the
same run: wall time until the whole answer has arrived, and the peak memory
(VmHWM) of a PHP built-in server started afresh for each request.

usage: bench/server_limits.py [--php FILE] [--runs N]

--php measures another download.php (an older one, to compare).
"""
import argparse
import bz2
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
LARGEST_BATCH = 3  # files of 9437184 bytes: the batch closes after the third


def body(names=None, packed=None):
    if packed is None:
        packed = bz2.compress("*".join(names).encode())
    return b"files=" + urllib.parse.quote_from_bytes(packed, safe="").encode()


def cases():
    """(name, request body, expected status) in the order they run."""
    big = ["big%d.bz2" % i for i in range(LARGEST_BATCH)]
    return [
        ("legit: 1 small file", body(["small.bz2"]), 200),
        ("legit: 18 MiB + one 9 MiB", body(big), 200),
        ("body above the limit", b"files=" + b"A" * (5 << 20), 413),
        ("body above post_max_size", b"files=" + b"A" * (9 << 20), 413),
        ("bomb: 178 bytes -> 200 MB", body(packed=bz2.compress(b"\0" * 200000000)), 413),
        ("1,000,001 names", body(packed=bz2.compress(b"*" * 1000000)), 413),
        ("one 9 MiB file 1,000 times", body(["big0.bz2"] * 1000), 413),
        ("not bzip2", b"files=" + b"x" * 1000, 400),
    ]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def peak_kib(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def one(folder, data):
    """Status, first bytes, seconds and peak KiB of one request to a fresh
    server."""
    port = free_port()
    proc = subprocess.Popen(["php", "-S", "127.0.0.1:%d" % port, "-t", folder],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        url = "http://127.0.0.1:%d/" % port
        for _ in range(100):
            try:
                urllib.request.urlopen(url + "small.bz2", timeout=1).read()
                break
            except (urllib.error.URLError, ConnectionError):
                time.sleep(0.05)
        start = time.perf_counter()
        try:
            with urllib.request.urlopen(urllib.request.Request(url + "download.php", data=data), timeout=120) as r:
                status, answer = r.status, r.read()
        except urllib.error.HTTPError as e:
            status, answer = e.code, e.read()
        seconds = time.perf_counter() - start
        return status, answer, seconds, peak_kib(proc.pid)
    finally:
        proc.terminate()
        proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--php", default=os.path.join(ROOT, "server", "download.php"))
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="launcher-bench-server-")
    try:
        shutil.copy(args.php, os.path.join(folder, "download.php"))
        open(os.path.join(folder, "small.bz2"), "wb").write(bz2.compress(b"small"))
        for i in range(LARGEST_BATCH):
            with open(os.path.join(folder, "big%d.bz2" % i), "wb") as f:
                f.write(os.urandom(9437184))
        idle = one(folder, body(["small.bz2"]))[3]
        print("%-30s %6s  %-26s %9s %11s" % ("request", "status", "answer", "median s", "peak MB"))
        reference = None
        for name, data, expected in cases():
            rows = [one(folder, data) for _ in range(args.runs)]
            status, answer = rows[0][0], rows[0][1]
            seconds = statistics.median(r[2] for r in rows)
            peak = max(r[3] for r in rows)
            reference = reference or seconds
            text = ("%d bytes" % len(answer)) if status == 200 else answer[:26].decode("ascii", "replace")
            flag = "" if status == expected else "   (expected %d)" % expected
            print("%-30s %6d  %-26s %9.3f %8.1f (+%.1f)%s" % (name, status, text, seconds, peak / 1024,
                                                            (peak - idle) / 1024, flag))
        print("peak: the server process's high-water mark; (+): above one small request's (%.1f MB)" % (idle / 1024))
        print("the first row is the reference; php %s" % subprocess.run(
            ["php", "-r", "echo PHP_VERSION;"], capture_output=True, text=True).stdout)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
