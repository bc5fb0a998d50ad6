"""TCP go-betweens for the network benchmarks, each on a free port of
127.0.0.1 in threads of the benchmark's own process, stopped by close():

DelayProxy  holds every piece of data for a while in each direction: a
            link with a round trip of twice that and no limit of bandwidth.
CutProxy    passes HTTP/1.1 answers on one to a connection and ends the
            first few answers of a file part way, as a network that breaks
            off does; it counts what it passed on."""
import queue
import re
import socket
import threading
import time

CHUNK = 1 << 18


def _listener():
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(4096)
    return sock


class _Proxy:
    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.sock = _listener()
        self.port = self.sock.getsockname()[1]
        self.url = "http://127.0.0.1:%d/" % self.port
        self.closed = False
        self.lock = threading.Lock()
        self.open_sockets = set()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self._track(client)
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _upstream(self):
        up = socket.create_connection(("127.0.0.1", self.upstream_port))
        up.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._track(up)
        return up

    def _track(self, sock):
        with self.lock:
            self.open_sockets.add(sock)

    def _drop(self, *socks):
        for sock in socks:
            with self.lock:
                self.open_sockets.discard(sock)
            # shutdown wakes a thread blocked reading it; close alone does not.
            for end in (lambda: sock.shutdown(socket.SHUT_RDWR), sock.close):
                try:
                    end()
                except OSError:
                    pass

    def close(self):
        self.closed = True
        self._drop(self.sock)
        with self.lock:
            socks = list(self.open_sockets)
        self._drop(*socks)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class DelayProxy(_Proxy):
    """Every piece of data reaches the other side `delay` seconds after it
    arrived, in each direction. A new connection's first bytes wait two
    delays more, the round trip that setting up a TCP connection costs."""

    def __init__(self, upstream_port, delay):
        self.delay = delay
        super().__init__(upstream_port)

    def _serve(self, client):
        try:
            up = self._upstream()
        except OSError:
            self._drop(client)
            return
        ends = [2]
        done = threading.Lock()

        def finished():
            with done:
                ends[0] -= 1
                last = ends[0] == 0
            if last:
                self._drop(client, up)

        self._pipe(client, up, 2 * self.delay, finished)
        self._pipe(up, client, 0, finished)

    def _pipe(self, src, dst, hold, finished):
        pending = queue.Queue()

        def read():
            if hold:
                time.sleep(hold)
            while True:
                try:
                    data = src.recv(CHUNK)
                except OSError:
                    data = b""
                pending.put((time.monotonic() + self.delay, data))
                if not data:
                    return

        def write():
            try:
                while True:
                    due, data = pending.get()
                    wait = due - time.monotonic()
                    if wait > 0:
                        time.sleep(wait)
                    if not data:
                        dst.shutdown(socket.SHUT_WR)
                        return
                    dst.sendall(data)
            except OSError:
                # The other side went: so does this connection.
                self._drop(src, dst)
            finally:
                finished()

        threading.Thread(target=read, daemon=True).start()
        threading.Thread(target=write, daemon=True).start()


class CutProxy(_Proxy):
    """One request (a GET, no body) and its answer per connection: the
    server is asked to close after it, so the client sees the close too.
    The k-th answer for a path ending in `suffix` (k < len(cuts)) ends,
    connection closed, once its body has reached cuts[k] × total bytes of
    the file, counted from the start its Range asked for.

    body_bytes counts the body bytes of those answers passed on, as they
    go; log holds (path, range start, status line, body bytes, time of the
    request, time the answer ended) of each answer once it ended, times by
    time.monotonic(). on_bytes(count, action) runs action (once) the moment
    body_bytes reaches count, before another byte is passed on."""

    def __init__(self, upstream_port, suffix=".bz2", cuts=(), total=0):
        self.suffix, self.cuts, self.total = suffix, list(cuts), total
        self.trigger = None
        self.answers = 0
        self.body_bytes = 0
        self.log = []
        super().__init__(upstream_port)

    def on_bytes(self, count, action):
        with self.lock:
            self.trigger = (count, action)

    def reset(self):
        with self.lock:
            self.body_bytes = 0
            self.log = []

    def _serve(self, client):
        up = None
        try:
            head = _read_head(client)
            opened = time.monotonic()
            if head is None:
                return
            head_text = head.decode("latin-1")
            path = head_text.split(" ", 2)[1]
            ranged = re.search(r"(?im)^range:\s*bytes=(\d+)-", head_text)
            start = int(ranged.group(1)) if ranged else 0
            lines = [l for l in head_text.split("\r\n")[:-2] if not l.lower().startswith("connection:")]
            up = self._upstream()
            up.sendall(("\r\n".join(lines) + "\r\nConnection: close\r\n\r\n").encode("latin-1"))
            limit = None
            counted = path.endswith(self.suffix)
            if counted:
                with self.lock:
                    k = self.answers
                    self.answers += 1
                if k < len(self.cuts):
                    limit = max(0, int(self.cuts[k] * self.total) - start)
            answer = _read_head(up, keep_rest=True)
            if answer is None:
                return
            answer_head, body = answer
            client.sendall(answer_head)
            status = answer_head.split(b"\r\n", 1)[0].decode("latin-1")
            passed = 0
            while True:
                if limit is not None and passed + len(body) >= limit:
                    body = body[:limit - passed]
                while body:
                    piece = body
                    trigger = self.trigger if counted else None
                    if trigger:
                        piece = body[:max(0, trigger[0] - self.body_bytes)]
                    client.sendall(piece)
                    body = body[len(piece):]
                    passed += len(piece)
                    if counted:
                        with self.lock:
                            self.body_bytes += len(piece)
                    if trigger and self.body_bytes >= trigger[0]:
                        self.trigger = None
                        trigger[1]()
                if limit is not None and passed >= limit:
                    break
                body = up.recv(CHUNK)
                if not body:
                    break
            with self.lock:
                self.log.append((path, start, status, passed, opened, time.monotonic()))
        except OSError:
            pass
        finally:
            self._drop(*[s for s in (client, up) if s is not None])


def _read_head(sock, keep_rest=False):
    """Bytes up to and with the blank line that ends an HTTP head (and with
    keep_rest, what came after it); None when the peer closed first."""
    data = b""
    while b"\r\n\r\n" not in data:
        piece = sock.recv(CHUNK)
        if not piece:
            return None
        data += piece
    end = data.index(b"\r\n\r\n") + 4
    return (data[:end], data[end:]) if keep_rest else data[:end]
