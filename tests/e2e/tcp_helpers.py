"""Backends, clients and probes for the black-box tests of the TCP forwarder.

A backend is a listening socket on loopback (or in a network namespace the
test made) with a thread per accepted connection running a handler; each
connection leaves a Record behind that the test waits on. Every wait has a
deadline; nothing here sleeps to decide an outcome.
"""

import ctypes
import errno
import hashlib
import os
import queue
import random
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

import conftest
from signal_helpers import wait_for, wait_until_catching

LOOPBACK = {socket.AF_INET: "127.0.0.1", socket.AF_INET6: "::1"}
FAMILY_NAME = {socket.AF_INET: "ipv4", socket.AF_INET6: "ipv6"}

SIGNAL_LINE = "收到终止信号，准备关闭代理服务器...\n"
FINAL_LINE = "所有代理已安全退出\n"

IO_TIMEOUT = 30.0


def render(sockaddr):
    """A socket address as the forwarder prints it."""
    host, port = sockaddr[0], sockaddr[1]
    if host.startswith("::ffff:") and "." in host:
        host = host[len("::ffff:"):]
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def addr_text(family, port):
    return render((LOOPBACK[family], port))


def tcp_config(entries):
    """A configuration holding one LT line per (local, target) pair."""
    body = "".join(f"    LT = {local} -> {target};\n" for local, target in entries)
    return "global {\n" + body + "}\n"


def payload(size, seed):
    return random.Random(seed).randbytes(size)


def digest(data):
    return hashlib.sha256(data).hexdigest()


def recv_until_eof(sock, limit=None):
    """Everything the peer sends up to its end of stream."""
    chunks = []
    total = 0
    while True:
        chunk = sock.recv(1 << 16)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)
        total += len(chunk)
        if limit is not None and total > limit:
            raise AssertionError(f"more than {limit} bytes before end of stream")


def send_and_receive(sock, data, limit=None, timeout=None):
    """Sends data and then the end of stream from a thread of its own while
    this one reads to the peer's end of stream, so that neither direction
    waits for the other to drain; what was read."""
    sender = threading.Thread(
        target=lambda: (sock.sendall(data), sock.shutdown(socket.SHUT_WR)), daemon=True)
    sender.start()
    received = recv_until_eof(sock, limit=limit)
    sender.join(IO_TIMEOUT if timeout is None else timeout)
    return received


def recv_exactly(sock, size):
    chunks = []
    left = size
    while left > 0:
        chunk = sock.recv(min(left, 1 << 16))
        if not chunk:
            raise AssertionError(f"end of stream with {left} of {size} bytes missing")
        chunks.append(chunk)
        left -= len(chunk)
    return b"".join(chunks)


def connect(family, port, timeout=IO_TIMEOUT):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect((LOOPBACK[family], port))
    return s


def reset_close(sock):
    """Closes with an RST instead of a FIN."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def refused_port(family):
    """A socket bound to a loopback port that never listens: a connect to it
    is refused for as long as the socket is held."""
    s = socket.socket(family, socket.SOCK_STREAM)
    s.bind((LOOPBACK[family], 0))
    return s


class Record:
    """What one accepted connection of a backend did."""

    def __init__(self, peer):
        self.peer = peer
        self.accepted_at = time.monotonic()
        self.received = b""
        self.eof = threading.Event()
        self.done = threading.Event()
        self.error = None

    def wait(self, timeout=IO_TIMEOUT):
        if not self.done.wait(timeout):
            raise AssertionError(f"backend connection from {self.peer} not done within {timeout}s")
        if self.error is not None:
            raise AssertionError(f"backend connection from {self.peer} failed: {self.error!r}")
        return self


class Backend:
    """A loopback listener; every accepted connection runs handler(conn, record)
    on a thread of its own and is closed after it."""

    def __init__(self, handler, family=socket.AF_INET, sock=None):
        self.handler = handler
        if sock is None:
            sock = socket.socket(family, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind((LOOPBACK[family], 0))
        sock.listen(128)
        self.sock = sock
        self.family = sock.family
        self.port = sock.getsockname()[1]
        self.text = render(sock.getsockname())
        self.records = queue.Queue()
        self._threads = []
        self._closed = False
        self._acceptor = threading.Thread(target=self._accept_loop, daemon=True)
        self._acceptor.start()

    def _accept_loop(self):
        while True:
            try:
                conn, peer = self.sock.accept()
            except OSError:
                return
            if self._closed:
                conn.close()
                return
            record = Record(peer)
            t = threading.Thread(target=self._serve, args=(conn, record), daemon=True)
            self._threads.append(t)
            self.records.put(record)
            t.start()

    def _serve(self, conn, record):
        conn.settimeout(IO_TIMEOUT)
        try:
            self.handler(conn, record)
        except Exception as e:  # reported through record.wait()
            record.error = e
        finally:
            try:
                conn.close()
            except OSError:
                pass
            record.done.set()

    def next_record(self, timeout=IO_TIMEOUT):
        try:
            return self.records.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no connection reached the backend within {timeout}s") from None

    def assert_untouched(self):
        assert self.records.empty(), "the backend was connected to"

    def close(self):
        self._closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self._acceptor.join(timeout=5)
        for t in self._threads:
            t.join(timeout=5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# Handlers: each one is one kind of target.

def echo(conn, record):
    """Sends back what it reads; half-closes after the client's end."""
    got = 0
    while True:
        chunk = conn.recv(1 << 16)
        if not chunk:
            break
        got += len(chunk)
        conn.sendall(chunk)
    record.count = got
    record.eof.set()
    conn.shutdown(socket.SHUT_WR)


def sink(conn, record):
    """Reads to the end of stream and closes without a byte sent."""
    record.received = recv_until_eof(conn)
    record.eof.set()


def exchange(size, seed):
    """Sends its own payload while it reads the client's, both to the end."""
    def handler(conn, record):
        out = payload(size, seed)
        sender = threading.Thread(target=lambda: (conn.sendall(out), conn.shutdown(socket.SHUT_WR)),
                                  daemon=True)
        sender.start()
        record.received = recv_until_eof(conn)
        record.eof.set()
        sender.join(IO_TIMEOUT)
    return handler


def request_reply(reply_of):
    """Reads the whole request up to the end of stream, then replies."""
    def handler(conn, record):
        record.received = recv_until_eof(conn)
        record.eof.set()
        conn.sendall(reply_of(record.received))
    return handler


def reply_then_half_close(reply):
    """Replies at once and ends its sending side, then reads on to the end."""
    def handler(conn, record):
        conn.sendall(reply)
        conn.shutdown(socket.SHUT_WR)
        record.received = recv_until_eof(conn)
        record.eof.set()
    return handler


def reset_after(size):
    """Reads size bytes, then resets the connection."""
    def handler(conn, record):
        record.received = recv_exactly(conn, size)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    return handler


def hold(release):
    """Keeps the connection open, untouched, until release is set."""
    def handler(conn, record):
        release.wait(IO_TIMEOUT)
    return handler


# The forwarder.

def start_forwarder(vantrel, entries, timeout=10.0):
    """Starts an instance on the entries and waits for every start line."""
    v = vantrel(tcp_config(entries))
    seen_starts(v, entries, timeout)
    return v


def start_in(ns, tmp_path, entries, prefix=()):
    """Starts an instance inside the namespace on the entries and waits for
    every start line; the namespace's fixture stops it (ns.started). prefix
    as NsVantrel's."""
    config = tmp_path / f"ns-{len(ns.started)}.conf"
    config.write_text(tcp_config(entries), encoding="utf-8")
    v = NsVantrel(ns, ["-c", str(config)], cwd=tmp_path, prefix=prefix)
    ns.started.append(v)
    seen_starts(v, entries)
    return v


def seen_starts(v, entries, timeout=10.0):
    """Waits for the start line of every (local, target) entry."""
    for local, target in entries:
        seen(v, f"代理服务启动: {local} -> {target}\n", timeout=timeout)


def seen(v, line, timeout=10.0):
    """Waits until the instance has printed the line, in whatever order it
    came among the others (the forwarders start in no defined order)."""
    def printed():
        if line in v.out_lines:
            return True
        if v.proc.poll() is not None:
            raise AssertionError(f"ended without {line!r}; out={v.out_lines!r} err={v.err_lines!r}")
        return False
    try:
        wait_for(printed, timeout, f"the line {line!r}")
    except AssertionError as e:
        raise AssertionError(f"{e}; out={v.out_lines!r} err={v.err_lines!r}") from None


def shut_down(v, timeout=20.0):
    """SIGTERM once the instance has reached its signal wait, then the exit:
    returns the whole standard output. The start lines come from the
    forwarders' loops and may come before the main thread catches SIGTERM;
    a signal sent in between has its default effect."""
    try:
        wait_until_catching(v.proc)
    except AssertionError as e:
        raise AssertionError(f"{e}; out={v.out_lines!r} err={v.err_lines!r}") from None
    v.signal(signal.SIGTERM)
    rc = v.wait(timeout=timeout)
    assert rc == 0, f"exit status {rc}; out={v.out_lines!r} err={v.err_lines!r}"
    return list(v.out_lines)


def client_lines(lines, client):
    """The lines that name the client's rendered address."""
    return [line for line in lines if f" {client} " in line]


def connection_line(client, target):
    return f"连接 {client} -> {target}\n"


def end_line(client):
    return f"连接 {client} 结束\n"


# Reading a process's own sockets back.

_libc = ctypes.CDLL(None, use_errno=True)
SYS_PIDFD_OPEN = 434
SYS_PIDFD_GETFD = 438


def pidfd_supported():
    if os.uname().machine != "x86_64" or os.geteuid() != 0:
        return False
    fd = _libc.syscall(SYS_PIDFD_OPEN, os.getpid(), 0)
    if fd < 0:
        return False
    try:
        dup = _libc.syscall(SYS_PIDFD_GETFD, fd, 0, 0)
        if dup < 0:
            return False
        os.close(dup)
        return True
    finally:
        os.close(fd)


class ForeignSockets:
    """Duplicates of every socket descriptor of another process, as Python
    sockets; closing them leaves the other process's sockets alone."""

    def __init__(self, pid):
        self.sockets = []
        pidfd = _libc.syscall(SYS_PIDFD_OPEN, pid, 0)
        if pidfd < 0:
            raise OSError(ctypes.get_errno(), "pidfd_open")
        try:
            for fd, link in conftest.descriptor_links(pid).items():
                if not link.startswith("socket:"):
                    continue
                dup = _libc.syscall(SYS_PIDFD_GETFD, pidfd, fd, 0)
                if dup < 0:
                    continue
                try:
                    self.sockets.append(socket.socket(fileno=dup))
                except OSError:
                    os.close(dup)
        finally:
            os.close(pidfd)

    def tcp(self):
        return [s for s in self.sockets if s.type == socket.SOCK_STREAM
                and s.family in (socket.AF_INET, socket.AF_INET6)]

    def listener_on(self, port):
        for s in self.tcp():
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN) and s.getsockname()[1] == port:
                return s
        return None

    def connection(self, local=None, peer=None):
        """The connected socket with that local and/or peer address."""
        for s in self.tcp():
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN):
                continue
            try:
                here, there = render(s.getsockname()), render(s.getpeername())
            except OSError:
                continue
            if (local is None or here == local) and (peer is None or there == peer):
                return s
        return None

    def connecting(self):
        """Sockets that are neither listening nor connected: connects in flight."""
        found = []
        for s in self.tcp():
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN):
                continue
            try:
                s.getpeername()
            except OSError as e:
                if e.errno == errno.ENOTCONN:
                    found.append(s)
        return found

    def close(self):
        for s in self.sockets:
            s.close()
        self.sockets = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def connection_settings(s):
    return {
        "SO_PROTOCOL": s.getsockopt(socket.SOL_SOCKET, socket.SO_PROTOCOL),
        "SO_LINGER": struct.unpack("ii", s.getsockopt(socket.SOL_SOCKET, socket.SO_LINGER, 8))[0],
        "TCP_NODELAY": s.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY),
        "SO_KEEPALIVE": s.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE),
        "TCP_KEEPIDLE": s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE),
        "TCP_KEEPINTVL": s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPINTVL),
        "TCP_KEEPCNT": s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPCNT),
    }


def silent_listener(family, port=0):
    """A loopback listener whose accept queue is full and never taken from:
    further SYNs to it are dropped without an answer. Returns the listener
    and the connection that fills its queue; keep both while it must stay
    silent."""
    lst = socket.socket(family, socket.SOCK_STREAM)
    lst.bind((LOOPBACK[family], port))
    lst.listen(0)
    filler = socket.socket(family, socket.SOCK_STREAM)
    filler.settimeout(IO_TIMEOUT)
    filler.connect(lst.getsockname()[:2])
    # The queue holds one connection more than the backlog: it is full now.
    return lst, filler


# Network namespaces of the test's own.

CLONE_NEWNET = 0x40000000


def netns_usable():
    return os.geteuid() == 0 and shutil.which("ip") is not None


def netns_with(hosts=None, resolv=None):
    """For a fixture to `yield from`: a NetNs with these files, whose list
    `started` of instances is stopped before the namespace is removed;
    skips the test where no namespace can be made."""
    try:
        ns = NetNs(hosts=hosts, resolv=resolv)
    except OSError as e:
        pytest.skip(f"no network namespace: {e}")
    ns.started = []
    try:
        yield ns
    finally:
        for v in ns.started:
            v.stop()
        ns.close()


class NetNs:
    """A network namespace with loopback up and optional hosts and resolv.conf
    files of its own (bind-mounted by `ip netns exec` only). Sockets made through call()
    belong to it. Removed with everything in it by close()."""

    _count = 0

    def __init__(self, hosts=None, resolv=None):
        NetNs._count += 1
        self.name = f"vt{os.getpid()}n{NetNs._count}"
        self.etc = f"/etc/netns/{self.name}"
        self._jobs = queue.Queue()
        self._thread = None
        r = subprocess.run(["ip", "netns", "add", self.name], capture_output=True, text=True)
        if r.returncode != 0:
            raise OSError(f"ip netns add: {r.stderr.strip()}")
        try:
            subprocess.run(["ip", "-n", self.name, "link", "set", "lo", "up"], check=True,
                           capture_output=True)
            for name, text in (("hosts", hosts), ("resolv.conf", resolv)):
                if text is None:
                    continue
                os.makedirs(self.etc, exist_ok=True)
                with open(os.path.join(self.etc, name), "w", encoding="ascii") as f:
                    f.write(text)
            self._start_thread()
        except BaseException:
            self.close()
            raise

    def _start_thread(self):
        ready = queue.Queue()

        def run():
            try:
                fd = os.open(f"/run/netns/{self.name}", os.O_RDONLY)
                try:
                    if _libc.setns(fd, CLONE_NEWNET) != 0:
                        raise OSError(ctypes.get_errno(), "setns")
                finally:
                    os.close(fd)
            except BaseException as e:
                ready.put(e)
                return
            ready.put(None)
            while True:
                job = self._jobs.get()
                if job is None:
                    return
                fn, args, out = job
                try:
                    out.put((True, fn(*args)))
                except BaseException as e:
                    out.put((False, e))

        self._thread = threading.Thread(target=run, daemon=True)
        self._thread.start()
        failure = ready.get(timeout=10)
        if failure is not None:
            raise failure

    def ip(self, *args):
        """Runs ip(8) on the namespace: ns.ip("addr", "add", ...)."""
        subprocess.run(["ip", "-n", self.name] + list(args), check=True, capture_output=True)

    def write_etc(self, name, text):
        """Rewrites a file of the namespace's /etc in place, so that a running
        instance, which sees it through a bind mount, reads the new text."""
        with open(os.path.join(self.etc, name), "r+", encoding="ascii") as f:
            f.truncate(0)
            f.write(text)

    def call(self, fn, *args):
        """Runs fn inside the namespace; sockets it makes stay there."""
        out = queue.Queue()
        self._jobs.put((fn, args, out))
        ok, value = out.get(timeout=IO_TIMEOUT)
        if not ok:
            raise value
        return value

    def argv(self, argv):
        return ["ip", "netns", "exec", self.name] + list(argv)

    def run(self, argv, timeout=10):
        return subprocess.run(self.argv(argv), capture_output=True, text=True, timeout=timeout)

    def resolve(self, name):
        """The addresses the name resolves to in the namespace, in order."""
        r = self.run([sys.executable, "-c",
                      "import socket,sys\n"
                      "for ai in socket.getaddrinfo(sys.argv[1], 1, type=socket.SOCK_STREAM):\n"
                      "    print(ai[4][0])", name])
        if r.returncode != 0:
            return []
        return r.stdout.split()

    def close(self):
        if self._thread is not None:
            self._jobs.put(None)
            self._thread.join(timeout=5)
            self._thread = None
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)
        shutil.rmtree(self.etc, ignore_errors=True)
        try:
            os.rmdir(os.path.dirname(self.etc))  # only when no other namespace uses it
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class NsVantrel(conftest.Vantrel):
    """An instance started inside a namespace by `ip netns exec`, which
    replaces itself by the program: the pid is the forwarder's."""

    def __init__(self, ns, args, cwd, prefix=()):
        # The prefix, a command that execs the rest (taskset), runs inside.
        super().__init__(args, cwd=cwd, launch=["ip", "netns", "exec", ns.name] + list(prefix))


def caught_signals(pid):
    """The mask of signals the process has a handler for (SigCgt)."""
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return int(line.split()[1], 16)
    except (FileNotFoundError, ProcessLookupError):
        return None
    return 0


def catches(pid, sig):
    mask = caught_signals(pid)
    return mask is not None and bool(mask & (1 << (sig - 1)))


class ManyClients:
    """n connections through one port, driven by one selector: each sends its
    own payload, ends its side, and reads back to the end of stream."""

    def __init__(self, family, port, n, size, seed=0):
        self.family, self.port, self.n, self.size = family, port, n, size
        self.payloads = [payload(size, seed * 1000003 + i) for i in range(n)]
        self.received = [bytearray() for _ in range(n)]
        self.locals = [None] * n

    def run(self, deadline):
        sel = selectors.DefaultSelector()
        socks = []
        sent = [0] * self.n
        open_count = 0
        try:
            for i in range(self.n):
                s = socket.socket(self.family, socket.SOCK_STREAM)
                s.setblocking(False)
                err = s.connect_ex((LOOPBACK[self.family], self.port))
                if err not in (0, errno.EINPROGRESS):
                    raise OSError(err, f"connect #{i}")
                socks.append(s)
                sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, i)
                open_count += 1
            while open_count > 0:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"{open_count} of {self.n} connections unfinished at the deadline")
                for key, events in sel.select(timeout=min(left, 1.0)):
                    i = key.data
                    s = key.fileobj
                    if events & selectors.EVENT_WRITE:
                        if self.locals[i] is None:
                            err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                            if err:
                                raise OSError(err, f"connect #{i}")
                            self.locals[i] = render(s.getsockname())
                        if sent[i] < self.size:
                            try:
                                sent[i] += s.send(self.payloads[i][sent[i]:sent[i] + (1 << 16)])
                            except BlockingIOError:
                                pass
                        if sent[i] >= self.size:
                            s.shutdown(socket.SHUT_WR)
                            sel.modify(s, selectors.EVENT_READ, i)
                    if events & selectors.EVENT_READ:
                        try:
                            chunk = s.recv(1 << 16)
                        except BlockingIOError:
                            continue
                        if chunk:
                            self.received[i] += chunk
                            if len(self.received[i]) > self.size:
                                raise AssertionError(f"connection #{i} got more than it sent")
                        else:
                            if sent[i] < self.size:
                                raise AssertionError(f"connection #{i} ended before its send")
                            sel.unregister(s)
                            open_count -= 1
        finally:
            sel.close()
            for s in socks:
                s.close()


class SelectorEcho:
    """An echo target for many connections at once, on one thread."""

    def __init__(self, family=socket.AF_INET):
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.bind((LOOPBACK[family], 0))
        self.sock.listen(4096)
        self.sock.setblocking(False)
        self.text = render(self.sock.getsockname())
        self.accepted = 0
        self.error = None
        self._stop_r, self._stop_w = socket.socketpair()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        sel = selectors.DefaultSelector()
        sel.register(self.sock, selectors.EVENT_READ, None)
        sel.register(self._stop_r, selectors.EVENT_READ, "stop")
        # Per connection: the bytes still to send back, and whether the
        # client has ended its side.
        state = {}
        try:
            while True:
                for key, events in sel.select(timeout=1.0):
                    if key.data == "stop":
                        return
                    if key.data is None:
                        try:
                            conn, _ = self.sock.accept()
                        except BlockingIOError:
                            continue
                        conn.setblocking(False)
                        self.accepted += 1
                        state[conn] = [bytearray(), False]
                        sel.register(conn, selectors.EVENT_READ, "conn")
                        continue
                    conn = key.fileobj
                    out, ended = state[conn]
                    if events & selectors.EVENT_READ and not ended:
                        try:
                            chunk = conn.recv(1 << 16)
                        except BlockingIOError:
                            chunk = None
                        if chunk == b"":
                            ended = state[conn][1] = True
                        elif chunk:
                            out.extend(chunk)
                    if out:
                        try:
                            del out[:conn.send(out)]
                        except BlockingIOError:
                            pass
                    if ended and not out:
                        sel.unregister(conn)
                        del state[conn]
                        conn.shutdown(socket.SHUT_WR)
                        conn.close()
                        continue
                    mask = (0 if ended else selectors.EVENT_READ) | \
                        (selectors.EVENT_WRITE if out else 0)
                    if sel.get_key(conn).events != mask:
                        sel.modify(conn, mask, "conn")
        except Exception as e:
            self.error = e
        finally:
            for conn in list(state):
                conn.close()
            sel.close()

    def close(self):
        self._stop_w.send(b"x")
        self._thread.join(timeout=10)
        self.sock.close()
        self._stop_r.close()
        self._stop_w.close()


def socket_inodes_by_loop(pid):
    """The socket inodes in each epoll set of the process: one set per
    event loop, each holding the sockets that loop waits on."""
    sets = []
    fd_dir = f"/proc/{pid}/fd"
    for fd in os.listdir(fd_dir):
        try:
            if os.readlink(f"{fd_dir}/{fd}") != "anon_inode:[eventpoll]":
                continue
            with open(f"/proc/{pid}/fdinfo/{fd}", encoding="ascii") as f:
                watched = [int(line.split()[1]) for line in f if line.startswith("tfd:")]
        except OSError:
            continue
        inodes = set()
        for tfd in watched:
            try:
                link = os.readlink(f"{fd_dir}/{tfd}")
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(int(link[len("socket:["):-1]))
        sets.append(inodes)
    return sets
