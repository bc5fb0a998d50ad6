#!/usr/bin/env python3
"""One whole update by the real launcher.exe under Wine, for bench/run.

usage: wine_update.py SERVER_DIR [LAUNCHER_EXE] RESULT_FILE

Serves SERVER_DIR with PHP's built-in server (on a four-digit port, so the
launcher's settings record keeps its length), copies the launcher (the build
this machine runs, or LAUNCHER_EXE) with that address into a fresh client
folder, starts it on the display in $DISPLAY, and appends to RESULT_FILE the seconds from its start until data.dat exists
(the run's last write after a successful download), and the launcher's peak
memory in KiB. The launcher and the server are then ended by their ids."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import WINE_RUN, exe_with_settings, four_digit_socket, kill_tagged, tagged_env, tagged_processes  # noqa: E402


def peak_kib(token):
    """The largest VmHWM among the Windows programs of this run: the Wine
    process that runs launcher.exe."""
    best = 0
    for pid in tagged_processes(token):
        try:
            for line in open("/proc/%d/status" % pid):
                if line.startswith("VmHWM:"):
                    best = max(best, int(line.split()[1]))
        except OSError:
            pass
    return best


def main():
    server_dir, result = sys.argv[1], sys.argv[-1]
    base = sys.argv[2] if len(sys.argv) == 4 else None
    sock = four_digit_socket()
    port = sock.getsockname()[1]
    sock.close()
    url = "http://127.0.0.1:%d/" % port
    php = subprocess.Popen(["php", "-S", "127.0.0.1:%d" % port, "-t", server_dir],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    folder = tempfile.mkdtemp(prefix="launcher-bench-wine-")
    token = "bench%d" % os.getpid()
    launcher = None
    try:
        import urllib.request
        for _ in range(100):
            try:
                urllib.request.urlopen(url + "files.xml", timeout=1).read()
                break
            except Exception:
                time.sleep(0.1)
        exe = exe_with_settings(folder, url=url, **({"base": base} if base else {}))
        dat = os.path.join(folder, "data.dat")
        start = time.monotonic()
        launcher = subprocess.Popen([WINE_RUN, exe], cwd=folder, env=tagged_env(token),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        peak = 0
        polls = 0
        while not os.path.exists(dat):
            if launcher.poll() is not None:
                sys.exit("the launcher ended before data.dat was written")
            if time.monotonic() - start > 1800:
                sys.exit("no data.dat after 30 minutes")
            polls += 1
            if polls % 25 == 0:
                peak = max(peak, peak_kib(token))
            time.sleep(0.02)
        seconds = time.monotonic() - start
        peak = max(peak, peak_kib(token))
        with open(result, "a") as out:
            out.write("%f %d\n" % (seconds, peak))
    finally:
        if launcher is not None:
            launcher.kill()
            launcher.wait()
        kill_tagged(token)
        php.terminate()
        php.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
