"""Real web servers for the end-to-end tests, run the way an operator runs
them: Debian's nginx (TLS, HTTP/2), nginx as a caching edge in front of
another server, and nginx with PHP-FPM for download.php. Each one gets its
own configuration in a temporary folder that also holds every file it
writes (logs, pid, temporary bodies, cache), listens on 127.0.0.1 on a free
port, and is ended by its process id.

The certificates come from a test authority made when first needed. Its
key is never written anywhere, so a root that a killed run left trusted
signs nothing more; the server's key lives in the authority's temporary
folder, removed at exit. WineTrust makes the authority trusted inside the
test's Wine prefix for a while, and nothing else ever trusts it."""
import atexit
import collections
import datetime
import glob
import hashlib
import ipaddress
import os
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import time

from harness import WINE_RUN, free_port

NGINX = "/usr/sbin/nginx"
# Debian names the program after PHP's version (php-fpm8.2 in bookworm).
PHP_FPM = (sorted(glob.glob("/usr/sbin/php-fpm*")) or ["/usr/sbin/php-fpm"])[-1]
# What an operator sets next to download.php (README, "Limits of
# download.php"): PHP parses no body larger than the script accepts, and
# nginx refuses larger ones before they reach PHP at all.
POST_MAX_SIZE = "4M"
START_SECONDS = 10


class Authority:
    """A certificate authority of this test run and one server certificate
    it signed for 127.0.0.1 and localhost. cert_path is the authority's
    certificate (PEM), der its encoded bytes; server_cert and server_key
    the files nginx reads. close() removes the folder."""

    def __init__(self):
        from cryptography.hazmat.primitives import serialization
        from cryptography.hazmat.primitives.asymmetric import ec

        self.folder = tempfile.mkdtemp(prefix="launcher-e2e-ca-")
        ca_key, key = ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP256R1())
        ca, server = _certificates(ca_key, key)
        self.der = ca.public_bytes(serialization.Encoding.DER)
        self.cert_path = self._write("ca.pem", ca.public_bytes(serialization.Encoding.PEM))
        self.server_cert = self._write("server.pem", server.public_bytes(serialization.Encoding.PEM))
        self.server_key = self._write("server.key", key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()), 0o600)

    def _write(self, name, data, mode=0o644):
        path = os.path.join(self.folder, name)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        return path

    @property
    def thumbprint(self):
        """The SHA-1 of the encoded certificate, as Windows names it."""
        return hashlib.sha1(self.der).hexdigest().upper()

    def client_context(self):
        """A TLS context of this process that trusts the authority alone."""
        return ssl.create_default_context(cafile=self.cert_path)

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _certificates(ca_key, key):
    """The authority's self-signed certificate and the server's, signed by
    it: (authority, server)."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    # A day either side: a clock a little off never makes them not yet or
    # no longer valid while a test runs.
    now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    start, end = now - datetime.timedelta(days=1), now + datetime.timedelta(days=2)

    def name(text):
        return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])

    def build(subject, issuer, public_key):
        return (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(public_key)
                .serial_number(x509.random_serial_number()).not_valid_before(start).not_valid_after(end)
                .add_extension(x509.SubjectKeyIdentifier.from_public_key(public_key), critical=False)
                .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False))

    ca_name = name("Vantorra end-to-end test authority")
    # libcurl takes a root of the Windows store only when its key usage
    # allows signing certificates and its purposes include serving TLS (or
    # name none). Wine reads a certificate without either as allowing all;
    # spelled out, the authority passes on Windows too.
    ca = (build(ca_name, ca_name, ca_key.public_key())
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False, key_encipherment=False,
                                       data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                       crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    server = (build(name("127.0.0.1"), ca_name, key.public_key())
              .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                                                          x509.DNSName("localhost")]), critical=False)
              .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
              .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
              .sign(ca_key, hashes.SHA256()))
    return ca, server


_authority = None


def test_authority():
    """The authority shared by every server of this run."""
    global _authority
    if _authority is None:
        _authority = Authority()
        atexit.register(_authority.close)
    return _authority


class WineTrust:
    """While entered, the authority is a trusted root of the current user in
    the test's Wine prefix, and only there.

    A root of the current user is a key of its own, named by the
    certificate's SHA-1 in upper-case hexadecimal, under
    HKCU\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates; its
    value "Blob" holds the certificate serialized as property entries
    (id, 1, length, bytes), the encoded certificate itself being property 32.
    Wine's crypt32 drops an entry whose key name is not that hash. The
    "ROOT" system store that libcurl reads (CERT_SYSTEM_STORE_CURRENT_USER)
    is that registry store joined with the machine's, which Wine fills from
    the host's certificates."""

    CERT_CERT_PROP_ID = 32

    def __init__(self, authority):
        self.key = "HKCU\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\" + authority.thumbprint
        self.blob = struct.pack("<III", self.CERT_CERT_PROP_ID, 1, len(authority.der)) + authority.der

    def __enter__(self):
        wine_reg("add", self.key, "/v", "Blob", "/t", "REG_BINARY", "/d", self.blob.hex().upper(), "/f")
        return self

    def __exit__(self, *exc):
        wine_reg("delete", self.key, "/f")


def wine_reg(*args):
    # Into a file, not a pipe: the Wine services this may start hold on to
    # their inherited output for as long as they run.
    with tempfile.TemporaryFile() as out:
        code = subprocess.run([WINE_RUN, "reg"] + list(args), stdout=out, stderr=subprocess.STDOUT,
                              stdin=subprocess.DEVNULL, timeout=60).returncode
        out.seek(0)
        if code != 0:
            raise AssertionError("wine reg %s failed (%d): %s" % (args[0], code,
                                                                  out.read().decode(errors="replace")[-400:]))
        return out.read().decode(errors="replace")


# ------------------------------------------------------------------ processes

def children_of(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = open("/proc/%s/stat" % entry).read()
        except OSError:
            continue
        # The command name may hold spaces and parentheses: the fields that
        # follow start after its last ")".
        if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            out.append(int(entry))
    return out


def end_process(proc, sig=signal.SIGTERM, timeout=5):
    """Ends a server's main process with its own stop signal, and, should it
    not go in time, kills it and the workers it would leave, by their ids."""
    if proc.poll() is not None:
        return
    proc.send_signal(sig)
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        workers = children_of(proc.pid)
        proc.kill()
        proc.wait()
        for pid in workers:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


Request = collections.namedtuple("Request", "method uri status protocol cache range")


class _Server:
    """What the servers share: a temporary folder, started processes ended
    in reverse order, context-manager use."""

    def __init__(self, prefix):
        self.folder = tempfile.mkdtemp(prefix=prefix)
        self.procs = []

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def _spawn(self, cmd, log):
        out = open(self.path(log), "ab")
        proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        out.close()
        self.procs.append(proc)
        return proc

    def _log(self, name):
        try:
            return open(self.path(name), errors="replace").read()
        except OSError:
            return ""

    def _failed(self, what, logs):
        text = ["%s: %s" % (log, self._log(log).strip()[-1500:]) for log in logs]
        self.stop()
        raise AssertionError("%s did not start; %s" % (what, "; ".join(text)))

    def stop(self):
        while self.procs:
            proc = self.procs.pop()
            # nginx stops at once on TERM; PHP-FPM's master ends its pool
            # on TERM too.
            end_process(proc)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


# ------------------------------------------------------------------ nginx

def _nginx_main(folder, body):
    """An nginx configuration with every path inside the folder."""
    user = ""
    if os.geteuid() == 0:
        # Workers would run as nobody, who cannot read a test's folders.
        import grp
        import pwd
        user = "user %s %s;" % (pwd.getpwuid(0).pw_name, grp.getgrgid(0).gr_name)
    tmp = os.path.join(folder, "tmp")
    return """%(user)s
daemon off;
master_process on;
worker_processes 1;
pid "%(folder)s/nginx.pid";
lock_file "%(folder)s/nginx.lock";
error_log "%(folder)s/error.log" info;
events { worker_connections 256; }
http {
    default_type application/octet-stream;
    types { text/xml xml; application/x-bzip2 bz2; text/plain txt; }
    log_format e2e '$request_method $request_uri $status $server_protocol $upstream_cache_status $http_range';
    access_log "%(folder)s/access.log" e2e;
    client_body_temp_path "%(tmp)s/body";
    proxy_temp_path "%(tmp)s/proxy";
    fastcgi_temp_path "%(tmp)s/fastcgi";
    uwsgi_temp_path "%(tmp)s/uwsgi";
    scgi_temp_path "%(tmp)s/scgi";
    sendfile on;
%(body)s
}
""" % {"user": user, "folder": folder, "tmp": tmp, "body": body}


class Nginx(_Server):
    """nginx serving the folder root statically (with ranges and ETags, as
    it does for files on disk) on 127.0.0.1:port, over TLS with a
    certificate of the test authority and with HTTP/2 offered, or plain
    HTTP. url is the base address, ending with "/". extra holds lines for
    the server block, as an operator adds them (locations, headers)."""

    prefix = "launcher-e2e-nginx-"

    def __init__(self, root, tls=True, http2=True, authority=None, extra=""):
        super().__init__(self.prefix)
        self.root = root and os.path.abspath(root)
        self.extra = extra
        self.tls, self.http2 = tls, http2
        self.authority = authority or (test_authority() if tls else None)
        self.conf = self.path("nginx.conf")
        self.alpn = None
        try:
            self._before_nginx()
            # Another program may take the free port before nginx binds it
            # (other tests run beside these): then a new port.
            for attempt in range(3):
                self.port = free_port()
                self.url = "%s://127.0.0.1:%d/" % ("https" if tls else "http", self.port)
                with open(self.conf, "w") as f:
                    f.write(_nginx_main(self.folder, self._http_block()))
                if self._start_nginx():
                    return
                if attempt == 2 or "Address already in use" not in self._log("nginx.out"):
                    self._failed("nginx", ["nginx.out", "error.log"])
        except BaseException:
            self.stop()
            raise

    def _before_nginx(self):
        pass

    def _http_block(self):
        """The server block; subclasses add to it."""
        return self._server_block('root "%s";\n        location / { }\n        %s' % (self.root, self.extra))

    def _server_block(self, inside):
        listen = "listen 127.0.0.1:%d%s%s;" % (self.port, " ssl" if self.tls else "",
                                               " http2" if self.tls and self.http2 else "")
        tls = ""
        if self.tls:
            tls = 'ssl_certificate "%s";\n        ssl_certificate_key "%s";' % (
                self.authority.server_cert, self.authority.server_key)
        return """    server {
        %s
        server_name 127.0.0.1 localhost;
        %s
        %s
    }""" % (listen, tls, inside)

    def _start_nginx(self):
        """Whether nginx came up; if not, its process has ended."""
        os.makedirs(self.path("tmp"), exist_ok=True)
        proc = self._spawn([NGINX, "-p", self.folder + "/", "-c", self.conf, "-e", self.path("error.log")],
                           "nginx.out")
        end = time.time() + START_SECONDS
        # nginx writes its pid file once it holds its port: before that,
        # what answers there may be some other program.
        while time.time() < end and proc.poll() is None:
            if os.path.exists(self.path("nginx.pid")) and self._answers():
                return True
            time.sleep(0.05)
        self.procs.remove(proc)
        end_process(proc)
        return False

    def _answers(self):
        try:
            sock = socket.create_connection(("127.0.0.1", self.port), timeout=1)
        except OSError:
            return False
        with sock:
            if not self.tls:
                return True
            ctx = self.authority.client_context()
            ctx.set_alpn_protocols(["h2", "http/1.1"])
            try:
                with ctx.wrap_socket(sock, server_hostname="127.0.0.1") as tls:
                    # What a client offering both gets: h2 when HTTP/2 is on.
                    self.alpn = tls.selected_alpn_protocol()
                    return True
            except (OSError, ssl.SSLError):
                return False

    def requests(self):
        """Every request logged so far."""
        lines = self._log("access.log").splitlines()
        return [Request(*line.split(" ", 5)) for line in lines if line.count(" ") >= 5]


class CachingProxy(Nginx):
    """A second nginx in front of upstream (a server object or its base
    address), as a CDN edge: TLS to the client, files and byte ranges
    fetched from upstream in slices of 1 MiB and kept in a cache in its
    folder, answers of 200 and 206 cached. Every answer says how the cache
    served it (X-Cache-Status), as requests() does in its cache field. POSTs
    go through uncached."""

    prefix = "launcher-e2e-edge-"

    def __init__(self, upstream, authority=None):
        self.upstream = getattr(upstream, "url", upstream).rstrip("/")
        super().__init__(None, tls=True, http2=True, authority=authority)

    def _http_block(self):
        verify = ""
        if self.upstream.startswith("https:"):
            # The upstream's certificate names 127.0.0.1 as an address, and
            # nginx checks a peer's DNS names only: it asks for localhost.
            verify = """proxy_ssl_verify on;
            proxy_ssl_trusted_certificate "%s";
            proxy_ssl_name localhost;
            proxy_ssl_server_name on;""" % self.authority.cert_path
        return """    proxy_cache_path "%(folder)s/cache" levels=1:2 keys_zone=edge:1m max_size=1g inactive=1h use_temp_path=off;
""" % {"folder": self.folder} + self._server_block("""location / {
            slice 1m;
            proxy_cache edge;
            proxy_cache_key $uri$is_args$args$slice_range;
            proxy_set_header Range $slice_range;
            proxy_cache_valid 200 206 1h;
            proxy_http_version 1.1;
            proxy_pass %(up)s;
            %(verify)s
            add_header X-Cache-Status $upstream_cache_status always;
        }
        location ~ \\.php$ {
            client_max_body_size %(body)s;
            proxy_http_version 1.1;
            proxy_pass %(up)s;
            %(verify)s
        }""" % {"up": self.upstream, "verify": verify, "body": POST_MAX_SIZE.lower()})


class NginxPhpFpm(Nginx):
    """nginx and PHP-FPM as an operator deploys the server folder: the .php
    scripts (download.php) through FastCGI to a pool of PHP-FPM on a unix
    socket in the folder, everything else statically. PHP runs as the
    current user with its state (temporary files, logs) in the folder."""

    prefix = "launcher-e2e-php-"

    def _before_nginx(self):
        self.socket = self.path("php-fpm.sock")
        conf = self.path("php-fpm.conf")
        with open(conf, "w") as f:
            f.write(self._fpm_config())
        os.makedirs(self.path("php-tmp"))
        cmd = [PHP_FPM, "--nodaemonize", "--fpm-config", conf, "--prefix", self.folder]
        if os.geteuid() == 0:
            cmd.append("--allow-to-run-as-root")
        proc = self._spawn(cmd, "php-fpm.out")
        end = time.time() + START_SECONDS
        while not os.path.exists(self.socket):
            if proc.poll() is not None or time.time() > end:
                self._failed("PHP-FPM", ["php-fpm.out", "php-fpm.log"])
            time.sleep(0.05)

    def _fpm_config(self):
        user = "user = root\ngroup = root\n" if os.geteuid() == 0 else ""
        return """[global]
pid = %(folder)s/php-fpm.pid
error_log = %(folder)s/php-fpm.log
daemonize = no

[launcher]
%(user)slisten = %(sock)s
listen.mode = 0600
pm = static
pm.max_children = 4
catch_workers_output = yes
php_admin_value[post_max_size] = %(post)s
php_admin_value[sys_temp_dir] = %(folder)s/php-tmp
php_admin_value[upload_tmp_dir] = %(folder)s/php-tmp
php_admin_value[error_log] = %(folder)s/php-errors.log
php_admin_flag[log_errors] = on
php_admin_flag[display_errors] = off
""" % {"folder": self.folder, "sock": self.socket, "user": user, "post": POST_MAX_SIZE}

    def _http_block(self):
        return self._server_block("""root "%s";
        client_max_body_size %s;
        location / { }
        location ~ \\.php$ {
            try_files $uri =404;
            include /etc/nginx/fastcgi_params;
            fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;
            fastcgi_pass unix:%s;
        }""" % (self.root, POST_MAX_SIZE.lower(), self.socket))

    def php_errors(self):
        return self._log("php-errors.log")
