#!/usr/bin/env python3
"""What download.php costs the server for each request it refuses, next to
a legitimate batch of the largest size the launcher sends, measured in the
same run: the server's CPU time per request (read from /proc before and
after), wall time until the whole answer has arrived, and the peak memory
(VmHWM) of a PHP built-in server started afresh for each kind of request.
A hostile request must cost under 50 ms of CPU; a row past that is marked.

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
HOSTILE_CPU = 0.050  # seconds of server CPU a hostile request may cost
MAX_NAMES = 100000  # names download.php takes in one request
MANY_FILES = 1000


def body(names=None, packed=None):
    if packed is None:
        packed = bz2.compress("*".join(names).encode())
    return b"files=" + urllib.parse.quote_from_bytes(packed, safe="").encode()


def cases():
    """(name, request body, expected status, kind) in the order they run.
    Kinds: "legit", what the launcher sends; "limit", a list unpacked up to
    its limit, whose cost that limit bounds; "hostile", which must cost
    under HOSTILE_CPU."""
    big = ["big%d.bz2" % i for i in range(LARGEST_BATCH)]
    # The most names a request may carry, each a file (MANY_FILES files
    # reached through links to their folder).
    many = ["link%d\\%d.bz2" % divmod(i, MANY_FILES) for i in range(MAX_NAMES)]
    # As many distinct names as a list may hold, as long as fills it, each
    # well formed, the first one missing: the list is unpacked whole before
    # any name is looked at.
    distinct = ["game data\\maps and models\\a file of the published client, number %07d.bz2" % i
                for i in range(MAX_NAMES)]
    kib_names = (b"x" * 1020 + b".bz2*") * 200000
    return [
        ("legit: 1 small file", body(["small.bz2"]), 200, "legit"),
        ("legit: 18 MiB + one 9 MiB", body(big), 200, "legit"),
        ("legit: 100,000 names", body(many), 200, "legit"),
        ("8 MiB of names, 1st missing", body(distinct), 200, "limit"),
        ("body above the limit", b"files=" + b"A" * (5 << 20), 413, "hostile"),
        ("body above post_max_size", b"files=" + b"A" * (9 << 20), 413, "hostile"),
        ("bomb: 178 bytes -> 200 MB", body(packed=bz2.compress(b"\0" * 200000000)), 400, "hostile"),
        ("bomb: 1 KiB names -> 205 MB", body(packed=bz2.compress(kib_names)), 413, "limit"),
        ("1,000,001 names", body(packed=bz2.compress(b"*" * 1000000)), 413, "hostile"),
        ("one 9 MiB file 1,000 times", body(["big0.bz2"] * 1000), 400, "hostile"),
        ("small.bz2 99,999 times", body(["small.bz2"] * 99999), 400, "hostile"),
        ("one name of 8 MiB", body(["x" * (8388608 - 4) + ".bz2"]), 400, "hostile"),
        ("a 1,025-byte name", body(["x" * 1021 + ".bz2"]), 400, "hostile"),
        ("link x.bz2 -> download.php", body(["small.bz2", "x.bz2"]), 200, "hostile"),
        ("not bzip2", b"files=" + b"x" * 1000, 400, "hostile"),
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


def cpu_seconds(pid):
    """CPU time the process has used: from schedstat in nanoseconds where
    the kernel keeps it, else from stat in clock ticks."""
    try:
        return int(open("/proc/%d/schedstat" % pid).read().split()[0]) / 1e9
    except (OSError, ValueError, IndexError):
        fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def post(url, data):
    try:
        with urllib.request.urlopen(urllib.request.Request(url + "download.php", data=data), timeout=120) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def measure(folder, data, runs):
    """Status, answer, median seconds, CPU seconds per request and peak KiB
    of runs requests to a fresh server, after one request that warms it."""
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
        post(url, body(["small.bz2"]))
        times = []
        cpu = cpu_seconds(proc.pid)
        for _ in range(runs):
            start = time.perf_counter()
            status, answer = post(url, data)
            times.append(time.perf_counter() - start)
        cpu = (cpu_seconds(proc.pid) - cpu) / runs
        return status, answer, statistics.median(times), cpu, peak_kib(proc.pid)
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
        os.symlink("download.php", os.path.join(folder, "x.bz2"))
        os.mkdir(os.path.join(folder, "many"))
        for i in range(MANY_FILES):
            open(os.path.join(folder, "many", "%d.bz2" % i), "wb").write(b"%d" % i)
        for i in range(MAX_NAMES // MANY_FILES):
            os.symlink("many", os.path.join(folder, "link%d" % i))
        for i in range(LARGEST_BATCH):
            with open(os.path.join(folder, "big%d.bz2" % i), "wb") as f:
                f.write(os.urandom(9437184))
        idle = measure(folder, body(["small.bz2"]), 1)[4]
        print("%-30s %6s  %-26s %9s %8s %6s %11s" % ("request", "status", "answer", "median s", "CPU ms", "ratio",
                                                     "peak MB"))
        reference = None
        for name, data, expected, kind in cases():
            status, answer, seconds, cpu, peak = measure(folder, data, args.runs)
            reference = reference or cpu
            text = ("%d bytes" % len(answer)) if status == 200 and not answer.startswith(b"Missing*") \
                else "%s (%d B)" % (answer[:16].decode("ascii", "replace"), len(answer))
            flags = "" if status == expected else "   (expected %d)" % expected
            if kind == "hostile" and cpu > HOSTILE_CPU:
                flags += "   (over %d ms)" % (HOSTILE_CPU * 1000)
            if b"<?php" in answer:
                flags += "   (the PHP source)"
            print("%-30s %6d  %-26s %9.3f %8.1f %6.1f %8.1f (+%.1f)%s" % (
                name, status, text, seconds, cpu * 1000, cpu / reference, peak / 1024, (peak - idle) / 1024, flags))
        print("CPU: the server process's time per request, over %d requests; ratio: against the first row;" % args.runs)
        print("every row but the legit ones and the lists unpacked up to their limit must stay under %d ms"
              % (HOSTILE_CPU * 1000))
        print("peak: the server process's high-water mark; (+): above one small request's (%.1f MB)" % (idle / 1024))
        print("the first row is the reference; php %s" % subprocess.run(
            ["php", "-r", "echo PHP_VERSION;"], capture_output=True, text=True).stdout)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
