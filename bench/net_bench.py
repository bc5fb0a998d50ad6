#!/usr/bin/env python3
"""The network cases of bench/run: the native engine (build/native/
engine_bench) against Debian's nginx, alone or with PHP-FPM running
download.php, each started with its own configuration on 127.0.0.1
(tests/e2e/servers.py) and ended by its process id. Every figure is a
median of RUNS runs next to its reference, measured in the same go, the
reference and the case taking turns.

usage: net_bench.py resume
       net_bench.py static BATCH_SERVER STATIC_SERVER NAMES
       net_bench.py mirror SERVER
       net_bench.py patchday

resume    one RESUME_MB MB entry (default 1024) whose first three answers
          break off at 25, 50 and 75 % of the file: bytes fetched against
          its .bz2, time against an undisturbed run; and a run killed at
          90 %, then started again: what the second run fetched. The engine
          notes where it is every half second and lags the bytes on the
          wire by what the socket buffers and its decoders hold, so a small
          file (a RESUME_MB of tens) makes that figure look worse; the .bz2
          must pass 9 MiB to travel alone
static    the same small files from a static host (publish --static) over
          HTTP/1.1 and over HTTP/2 with TLS, against batches through
          download.php, all at DELAY_MS (default 15) each way; and one
          request per file, one after another, on the first FETCH_EACH
          (default 500) names, scaled to all of them
mirror    one file from a mirror after the first address refused (a closed
          port), against the same from the first address
patchday  PATCHDAY_CLIENTS (default 200) clients at once bringing in the
          sample client, from nginx + PHP-FPM (download.php) and from nginx
          static: the server's CPU seconds per GB served, each client's time
          to finish (median, 95th percentile) and the clients that failed;
          beside them the floor, nginx sending the same bytes as one file
          per client.
          The clients make a first run's requests through the engine's
          transport without decoding (engine_bench fetch-only), so that the
          figures are the server's; PATCHDAY_CLIENT=engine runs whole
          engines instead. PATCHDAY_TLS=1 serves both over TLS (HTTP/2).

Data in BENCH_DIR (default /tmp/launcher-bench)."""
import os
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import servers  # noqa: E402
from harness import free_port  # noqa: E402
from proxies import CutProxy, DelayProxy  # noqa: E402

BENCH = os.path.join(ROOT, "build", "native", "engine_bench")
PUBLISH = os.path.join(ROOT, "build", "native", "publish")
DATA = os.environ.get("BENCH_DIR", "/tmp/launcher-bench")
RUNS = int(os.environ.get("RUNS", "3"))
# Where Debian's libcurl reads the authorities it trusts (CURLINFO_CAINFO).
CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"

_nginx_main = servers._nginx_main


def _busy_nginx_main(folder, body):
    # Hundreds of clients at once, several connections each: more than the
    # end-to-end tests' one worker of 256 connections holds.
    text = _nginx_main(folder, body)
    busy = text.replace("worker_processes 1;", "worker_processes auto;").replace(
        "worker_connections 256;", "worker_connections 8192;")
    assert busy != text, "the nginx configuration changed: update net_bench.py"
    return busy


servers._nginx_main = _busy_nginx_main


# ------------------------------------------------------------------ reporting

def load():
    return "load average %.2f %.2f %.2f" % os.getloadavg()


def figure(name, values, unit="s"):
    m = statistics.median(values)
    print("%-40s median %9.3f %-3s (%s)" % (name, m, unit, " ".join("%.3f" % v for v in values)), flush=True)
    return m


def ratio(name, value, goal=None):
    mark = ""
    if goal is not None:
        mark = "goal <= %.2f  %s" % (goal, "met" if value <= goal else "MISSED")
    print("%-40s %9.3f        %s" % (name, value, mark), flush=True)


def in_turns(run, jobs):
    """Runs the jobs, each run starting with the next one, so that a change
    of the machine's load weighs on all of them alike."""
    k = run % len(jobs)
    for job in jobs[k:] + jobs[:k]:
        job()


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


# ------------------------------------------------------------------ engine runs

def trusting(authority, cmd):
    """cmd run where libcurl's bundle of authorities is the test authority
    alone: a mount namespace of its own, in which the test certificate is
    mounted over the bundle's path. The machine's store stays as it is, and
    no other process sees the change; libcurl reads no variable that could
    name another bundle (CURL_CA_BUNDLE is its command-line tool's)."""
    prefix = ["unshare", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        prefix.append("--map-root-user")
    return prefix + ["sh", "-c", 'mount --bind "$0" "$1" && shift && exec "$@"',
                     authority.cert_path, CA_BUNDLE] + cmd


def fresh(name):
    folder = os.path.join(DATA, name)
    subprocess.run(["rm", "-rf", folder], check=True)
    return folder


def update(url, folder, *extra, authority=None):
    """One whole run into folder: (seconds, its error output). A failing
    run ends the benchmark."""
    cmd = [BENCH, "update", url, folder] + list(extra)
    if authority:
        cmd = trusting(authority, cmd)
    start = time.monotonic()
    done = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seconds = time.monotonic() - start
    if done.returncode != 0:
        sys.exit("net_bench: %s failed: %s" % (" ".join(cmd), done.stderr.strip()[-800:]))
    return seconds


def publish(client, server, *options):
    subprocess.run([PUBLISH, "--quiet", "--no-self"] + list(options) + [client, server], check=True,
                   stdout=subprocess.DEVNULL)


def game_data(path, mb):
    """Game data compresses somewhat: random blocks mixed with text (as
    bench/run writes it)."""
    with open(path, "wb") as f:
        for i in range(mb * 4):
            f.write(os.urandom(131072) + (b"vantorra %08d\n" % i) * 8192)


# ------------------------------------------------------------------ resume

def resume_data(mb):
    client, server = os.path.join(DATA, "resume-client"), os.path.join(DATA, "resume-server")
    mark = os.path.join(client, ".done-%d" % mb)
    if not os.path.exists(mark):
        subprocess.run(["rm", "-rf", client, server], check=True)
        os.makedirs(client)
        game_data(os.path.join(client, "world.pak"), mb)
        publish(client, server)
        open(mark, "w").close()
    return server


def waits_between(log):
    """Seconds between one answer's end and the next request: the engine's
    pauses before trying again."""
    return sum(max(0.0, b[4] - a[5]) for a, b in zip(log, log[1:]))


def killed_then_again(web, folder, size):
    """A run killed (SIGKILL) once 90 % of the .bz2 has passed, then a new
    one in the same folder: the bytes the second one fetched."""
    with CutProxy(web.port) as proxy:
        run = subprocess.Popen([BENCH, "update", proxy.url, folder], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        killed_at = int(0.9 * size)
        proxy.on_bytes(killed_at, lambda: os.kill(run.pid, signal.SIGKILL))
        if run.wait() != -signal.SIGKILL:
            sys.exit("net_bench: the run ended before 90 %% (exit %s)" % run.returncode)
        left = sorted(os.listdir(folder))
        proxy.reset()
        update(proxy.url, folder)
        starts = [entry[1] for entry in proxy.log if entry[0].endswith(".bz2")]
        return killed_at, proxy.body_bytes, left, starts


def case_resume():
    mb = int(os.environ.get("RESUME_MB", "1024"))
    server = resume_data(mb)
    size = os.path.getsize(os.path.join(server, "world.pak.bz2"))
    if size <= 9 << 20:
        sys.exit("net_bench: a .bz2 of %d bytes travels in a batch, not alone: raise RESUME_MB" % size)
    print("resume: %d MB entry, .bz2 %.1f MB; %s" % (mb, size / 1e6, load()), flush=True)
    plain, cut, cut_bytes, cut_idle, again = [], [], [], [], []
    with servers.Nginx(server, tls=False) as web:
        def undisturbed():
            with CutProxy(web.port) as proxy:
                plain.append(update(proxy.url, fresh("resume-run")))

        def cut_three_times():
            with CutProxy(web.port, cuts=(0.25, 0.5, 0.75), total=size) as proxy:
                cut.append(update(proxy.url, fresh("resume-run")))
                cut_bytes.append(proxy.body_bytes)
                log = [entry for entry in proxy.log if entry[0].endswith(".bz2")]
                cut_idle.append(waits_between(log))
            print("  answers: " + ", ".join("from %.2f%% %d bytes" % (100.0 * e[1] / size, e[3]) for e in log))

        def killed():
            killed_at, second, left, starts = killed_then_again(web, fresh("resume-run"), size)
            again.append(second)
            print("  killed at %.1f%%, left %s; the next run asked from %s and fetched %.1f%%" % (
                100.0 * killed_at / size, " ".join(left), " ".join("%.1f%%" % (100.0 * s / size) for s in starts),
                100.0 * second / size), flush=True)

        for run in range(RUNS):
            in_turns(run, [undisturbed, cut_three_times, killed])
    t_plain = figure("resume undisturbed", plain)
    t_cut = figure("resume cut 3 times", cut)
    idle = figure("  of which waiting to try again", cut_idle)
    ratio("bytes fetched / .bz2 (cut 3 times)", statistics.median(cut_bytes) / size, 1.1)
    ratio("time cut 3 times / undisturbed", t_cut / t_plain, 1.15)
    ratio("  the same, waits between answers out", (t_cut - idle) / t_plain)
    ratio("bytes of the run after a kill / .bz2", statistics.median(again) / size, 0.15)
    print("resume: done; " + load())
    subprocess.run(["rm", "-rf", os.path.join(DATA, "resume-run")])


# ------------------------------------------------------------------ static

def protocols(server):
    seen = {}
    for r in server.requests():
        seen[r.protocol] = seen.get(r.protocol, 0) + 1
    return ", ".join("%s %d" % kv for kv in sorted(seen.items()))


def case_static(batch_server, static_server, names_file):
    delay = float(os.environ.get("DELAY_MS", "15")) / 1000.0
    each_count = int(os.environ.get("FETCH_EACH", "500"))
    names = open(names_file).read().split()
    each_names = os.path.join(DATA, "static-each.names")
    with open(each_names, "w") as f:
        f.write("\n".join(names[:each_count]) + "\n")
    print("static: %d files, %.0f ms each way; %s" % (len(names), delay * 1000, load()), flush=True)
    batch, h1, h2, each = [], [], [], []
    with servers.NginxPhpFpm(batch_server, tls=False) as php, \
            servers.Nginx(static_server, tls=False) as plain, \
            servers.Nginx(static_server, tls=True, http2=True) as tls, \
            DelayProxy(php.port, delay) as to_php, DelayProxy(plain.port, delay) as to_plain, \
            DelayProxy(tls.port, delay) as to_tls:
        if tls.alpn != "h2":
            sys.exit("net_bench: nginx offers no HTTP/2 (%s)" % tls.alpn)
        tls_url = "https://127.0.0.1:%d/" % to_tls.port
        def fetch_each():
            start = time.monotonic()
            subprocess.run([BENCH, "fetch-each", to_php.url, each_names], check=True, stdout=subprocess.DEVNULL)
            each.append((time.monotonic() - start) * len(names) / min(each_count, len(names)))

        for run in range(RUNS):
            in_turns(run, [lambda: batch.append(update(to_php.url, fresh("static-run"))),
                           lambda: h1.append(update(to_plain.url, fresh("static-run"))),
                           lambda: h2.append(update(tls_url, fresh("static-run"), authority=tls.authority)),
                           fetch_each])
        print("  protocols: download.php %s; static %s; static over TLS %s" % (
            protocols(php), protocols(plain), protocols(tls)))
    t_batch = figure("batched through download.php", batch)
    t_h1 = figure("static, HTTP/1.1", h1)
    t_h2 = figure("static, HTTP/2 over TLS", h2)
    t_each = figure("one request per file (scaled)", each)
    ratio("static HTTP/1.1 / batched", t_h1 / t_batch, 2.0)
    ratio("static HTTP/2 / batched", t_h2 / t_batch, 2.0)
    ratio("one request per file / batched", t_each / t_batch)
    print("static: done; " + load())
    subprocess.run(["rm", "-rf", os.path.join(DATA, "static-run")])


# ------------------------------------------------------------------ mirror

def case_mirror(server):
    print("mirror: %s; %s" % (server, load()), flush=True)
    first, mirror = [], []
    with servers.Nginx(server, tls=False) as web:
        refused = "http://127.0.0.1:%d/" % free_port()
        for run in range(RUNS):
            in_turns(run, [lambda: first.append(update(web.url, fresh("mirror-run"))),
                           lambda: mirror.append(update(refused, fresh("mirror-run"), "--mirror", web.url))])
    t_first = figure("from the first address", first)
    t_mirror = figure("from a mirror, the first refusing", mirror)
    ratio("mirror after a refusal / first address", t_mirror / t_first, 1.05)
    print("mirror: done; " + load())
    subprocess.run(["rm", "-rf", os.path.join(DATA, "mirror-run")])


# ------------------------------------------------------------------ patch day

def cpu_seconds(server):
    """CPU time of the server's processes so far: each one's own, and that
    of its children that ended (counted into the parent as it reaps)."""
    ticks = 0
    for proc in server.procs:
        for pid in [proc.pid] + servers.children_of(proc.pid):
            try:
                fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            ticks += sum(int(v) for v in fields[11:15])  # utime stime cutime cstime
    return ticks / os.sysconf("SC_CLK_TCK")


def patchday_data():
    """The sample client published for download.php and for a static host,
    and the floor: one file of the same size, so that each client's bytes
    come in one answer."""
    client = os.path.join(DATA, "patchday-client")
    php, static = os.path.join(DATA, "patchday-php"), os.path.join(DATA, "patchday-static")
    floor_client, floor = os.path.join(DATA, "patchday-floor-client"), os.path.join(DATA, "patchday-floor")
    if not os.path.exists(os.path.join(client, ".done")):
        subprocess.run(["rm", "-rf", client, php, static, floor_client, floor], check=True)
        os.makedirs(DATA, exist_ok=True)
        game = os.path.join(DATA, "patchday-game.exe")  # a stand-in for the game program
        with open(game, "wb") as f:
            f.write(os.urandom(65536))
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "sample_client.py"), client, game],
                       check=True)
        publish(client, php)
        publish(client, static, "--static")
        os.makedirs(floor_client)
        with open(os.path.join(floor_client, "all.bin"), "wb") as f:
            f.write(os.urandom(served_bytes(static)))  # incompressible: its .bz2 is as large
        publish(floor_client, floor, "--static")
        open(os.path.join(client, ".done"), "w").close()
    return php, static, floor


def served_bytes(server_dir):
    """What a first run fetches: the list and every stream once."""
    total = 0
    for folder, _, files in os.walk(server_dir):
        total += sum(os.path.getsize(os.path.join(folder, f)) for f in files
                     if f.endswith(".bz2") or f == "files.xml")
    return total


def crowd(url, count, engines, authority):
    """count clients at once: (seconds of each, failures, bytes they
    fetched, first failure's output)."""
    runs = []
    for i in range(count):
        cmd = [BENCH, "update", url, fresh("patchday-run/%d" % i)] if engines else [BENCH, "fetch-only", url]
        if authority:
            cmd = trusting(authority, cmd)
        runs.append((time.monotonic(), subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                                        text=True)))
    seconds, failures, fetched, first_error = [], 0, 0, ""
    ended = {}
    while len(ended) < count:
        for i, (start, proc) in enumerate(runs):
            if i not in ended and proc.poll() is not None:
                ended[i] = time.monotonic() - start
        time.sleep(0.01)
    for i, (_, proc) in enumerate(runs):
        out, err = proc.communicate()
        seconds.append(ended[i])
        if proc.returncode != 0:
            failures += 1
            first_error = first_error or err.strip()[-600:]
        elif not engines:
            fetched += int(out.split()[1])
    return seconds, failures, fetched, first_error


def case_patchday():
    count = int(os.environ.get("PATCHDAY_CLIENTS", "200"))
    engines = os.environ.get("PATCHDAY_CLIENT", "fetch-only") == "engine"
    tls = os.environ.get("PATCHDAY_TLS", "0") == "1"
    php_dir, static_dir, floor_dir = patchday_data()
    print("patchday: %d clients (%s), %s; %s" % (count, "whole engines" if engines else "fetch-only",
                                                 "https, HTTP/2" if tls else "http", load()), flush=True)
    # The floor: what nginx spends moving the same bytes as one file per
    # client. Over loopback the sender pays for much of the receiving too,
    # a cost both forms share that a network card would mostly take.
    forms = [("download.php", servers.NginxPhpFpm, php_dir), ("static", servers.Nginx, static_dir),
             ("floor", servers.Nginx, floor_dir)]
    results = {form: [] for form, _, _ in forms}
    failed = 0
    for _ in range(RUNS):
        for form, kind, folder in forms:
            with kind(folder, tls=tls, http2=tls) as web:
                authority = web.authority if tls else None
                before = cpu_seconds(web)
                seconds, failures, fetched, error = crowd(web.url, count, engines and form != "floor", authority)
                cpu = cpu_seconds(web) - before
            if engines and form != "floor":
                fetched = served_bytes(folder) * (count - failures)
            if form != "floor":
                failed += failures
            if error:
                print("  %s: %d failed; first: %s" % (form, failures, error))
            results[form].append((cpu / (fetched / 1e9), statistics.median(seconds), percentile(seconds, 95)))
            print("  %-12s %.2f GB, server CPU %.2f s, clients' median %.2f s, 95th %.2f s, %d failed; %s" % (
                form, fetched / 1e9, cpu, statistics.median(seconds), percentile(seconds, 95), failures, load()),
                flush=True)
    per_gb = {}
    for form, rows in results.items():
        per_gb[form] = figure("%s server CPU s per GB" % form, [r[0] for r in rows], "s")
        if form != "floor":
            figure("%s time to finish, median" % form, [r[1] for r in rows])
            figure("%s time to finish, 95th pct" % form, [r[2] for r in rows])
    ratio("static / download.php, CPU per GB", per_gb["static"] / per_gb["download.php"], 0.2)
    ratio("  the same, above the floor", (per_gb["static"] - per_gb["floor"]) /
          (per_gb["download.php"] - per_gb["floor"]))
    print("%-40s %9d        goal 0  %s" % ("clients failed", failed, "met" if failed == 0 else "MISSED"))
    print("patchday: done; " + load())
    subprocess.run(["rm", "-rf", os.path.join(DATA, "patchday-run")])


def main():
    case = sys.argv[1] if len(sys.argv) > 1 else ""
    os.makedirs(DATA, exist_ok=True)
    if case == "resume" and len(sys.argv) == 2:
        case_resume()
    elif case == "static" and len(sys.argv) == 5:
        case_static(*sys.argv[2:])
    elif case == "mirror" and len(sys.argv) == 3:
        case_mirror(sys.argv[2])
    elif case == "patchday" and len(sys.argv) == 2:
        case_patchday()
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
