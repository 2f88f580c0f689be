"""Shared pieces of the stress and fault suite.

Sizes: every case reads its sizes through `scaled`, so that one environment
variable chooses the form: the short form (the default, run by ctest) or
STRESS_SCALE=full (run by `make stress`). A size can also be set alone with
STRESS_<NAME>. Under a sanitizer build the short form shrinks further.

Figures: each case reports what it measured through `figure`, which prints
one line and, when STRESS_FIGURES names a file, appends the values there as
one JSON object per line (docs/reliability.md is made from that file).

The forwarder runs as a child process whose every output line is sorted
into a kind as it arrives; a line of no known kind is kept as "unknown", so
a test can tell that no two lines were ever mixed.
"""

import contextlib
import ctypes
import importlib.util
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time

_HERE = os.path.dirname(os.path.abspath(__file__))


def _load_e2e_conftest():
    path = os.path.join(_HERE, "..", "e2e", "conftest.py")
    found = importlib.util.spec_from_file_location("e2e_conftest", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


_e2e = _load_e2e_conftest()
BIN = os.path.abspath(_e2e.BIN)
free_port = _e2e.free_port
have_ipv6 = _e2e.have_ipv6


def free_ports(n, family=socket.AF_INET, kind=socket.SOCK_STREAM, host=None):
    """n different ports that were free a moment ago: all are held at once
    while they are chosen, so that none comes twice."""
    host = host or ("127.0.0.1" if family == socket.AF_INET else "::1")
    if host in ("127.0.0.1", "::1"):
        # Below the ephemeral range, as free_port chooses them.
        ports = set()
        while len(ports) < n:
            ports.add(free_port(family, kind))
        return list(ports)
    held = []
    try:
        for _ in range(n):
            s = socket.socket(family, kind)
            s.bind((host, 0))
            held.append(s)
        return [s.getsockname()[1] for s in held]
    finally:
        for s in held:
            s.close()


# The witness relays of the hostile cases come from their own loopback
# address, so that a forwarder line naming a client names one of the case's
# clients or the witness, never both (the system may give two connections
# to different ports the same local port).
WITNESS_SOURCE = "127.0.0.2"

FULL = os.environ.get("STRESS_SCALE", "short") == "full"
FORM = "full" if FULL else "short"

_sanitizer = None


def sanitizer():
    """"asan", "tsan" or None: how the binary under test was built."""
    global _sanitizer
    if _sanitizer is None:
        with open(BIN, "rb") as f:
            data = f.read()
        if b"__tsan_init" in data or b"libtsan.so" in data:
            _sanitizer = "tsan"
        elif b"__asan_init" in data or b"libasan.so" in data:
            _sanitizer = "asan"
        else:
            _sanitizer = ""
    return _sanitizer or None


def scaled(name, short, full, sanitized=None):
    """The size `name` for this run: STRESS_<NAME> if set, else the full or
    the short value; under a sanitizer the short value becomes `sanitized`
    (a quarter of it unless given)."""
    env = os.environ.get("STRESS_" + name.upper())
    if env:
        return type(short)(env)
    if FULL:
        return full
    if sanitizer():
        if sanitized is not None:
            return sanitized
        return max(1, short // 4) if isinstance(short, int) else short / 4
    return short


# -- figures ---------------------------------------------------------------

FIGURES = []


def figure(case, **values):
    """Reports the figures of one case: a printed line, and a JSON line in
    the file STRESS_FIGURES names."""
    record = {"case": case, "form": FORM, "sanitizer": sanitizer() or "none"}
    current = os.environ.get("PYTEST_CURRENT_TEST", "")
    if current:
        record["test"] = current.rsplit(" ", 1)[0].split("::", 1)[-1]
    record.update(values)
    FIGURES.append(record)
    text = ", ".join(f"{k}={v}" for k, v in values.items())
    print(f"FIGURE {case} [{FORM}]: {text}", flush=True)
    path = os.environ.get("STRESS_FIGURES")
    if path:
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(record, ensure_ascii=False) + "\n")


# -- waiting ---------------------------------------------------------------

def wait_until(predicate, timeout, what, interval=0.02):
    """Polls predicate until it holds; fails the test at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"{what}: not within {timeout}s")
        time.sleep(interval)


# -- the process under test ------------------------------------------------

# Every line the forwarder writes, by kind. Order matters where one pattern
# would also match the line of another kind.
LINE_KINDS = [
    ("blank", r""),
    ("tcp_start", r"代理服务启动: (\S+) -> (\S+)"),
    ("listen_fail", r"监听 (\S+) 失败: (.+)"),
    ("accept_fail", r"接受连接失败: (.+)"),
    ("closed", r"监听器 (\S+) 已关闭"),
    ("dial_fail", r"无法连接到 (\S+): (.+)"),
    ("udp_dial_fail", r"连接 UDP 目标 (\S+) 失败: (.+)"),
    ("conn", r"连接 (\S+) -> (\S+)"),
    ("end", r"连接 (\S+) 结束"),
    ("copy_fail", r"数据转发 (\S+) (->|<-) (\S+) 失败: (.+)"),
    ("signal", r"收到终止信号，准备关闭代理服务器\.\.\."),
    ("all_done", r"所有代理已安全退出"),
    ("udp_start", r"UDP 代理启动: (\S+) -> (\S+)"),
    ("udp_listen_fail", r"监听 UDP (\S+) 失败: (.+)"),
    ("udp_stopping", r"收到退出信号，正在关闭 UDP 代理\.\.\."),
    ("udp_stopped", r"UDP 代理已关闭"),
    ("udp_read_fail", r"UDP 读取数据失败: (.+)"),
    ("udp_send_fail", r"UDP 数据转发失败 (\S+) -> (\S+): (.+)"),
    ("udp_reply_fail", r"UDP 读取目标服务器响应失败: (.+)"),
    ("udp_respond_fail", r"UDP 发送响应失败: (.+)"),
]
_COMPILED = [(kind, re.compile(pattern + r"\Z")) for kind, pattern in LINE_KINDS]

# Kinds that a loop may write line after line (an accept failing for want
# of descriptors): only the first ones are kept, the rest only counted.
FLOOD_KINDS = {"accept_fail", "udp_dial_fail", "dial_fail"}
FLOOD_KEEP = 2000


def classify(text):
    for kind, pattern in _COMPILED:
        m = pattern.match(text)
        if m:
            return kind, m.groups()
    return "unknown", ()


class Line:
    __slots__ = ("seq", "kind", "groups", "text")

    def __init__(self, seq, kind, groups, text):
        self.seq, self.kind, self.groups, self.text = seq, kind, groups, text

    def __repr__(self):
        return f"Line({self.seq}, {self.kind}, {self.text!r})"


def _join_netns(name):
    fd = os.open(f"/run/netns/{name}", os.O_RDONLY)
    try:
        if _libc().setns(fd, CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            raise OSError(err, os.strerror(err))
    finally:
        os.close(fd)


class Forwarder:
    """One running instance. Lines are counted per kind as they arrive and
    kept (all of them, except beyond FLOOD_KEEP of a flooding kind)."""

    def __init__(self, tmp_path, config_text, nofile=None, netns=None, name="vantrel",
                 env_extra=None):
        self.conf = os.path.join(str(tmp_path), f"{name}.conf")
        with open(self.conf, "w", encoding="utf-8") as f:
            f.write(config_text)
        argv = [BIN, "-c", self.conf]
        if nofile is not None:
            argv = [shutil.which("prlimit") or "prlimit", f"--nofile={nofile}:{nofile}", "--"] + argv
        preexec = (lambda: _join_netns(netns)) if netns else None
        env = dict(os.environ)
        # A sanitizer report must fail the case: the process ends with a
        # status of its own instead of carrying on.
        env.setdefault("ASAN_OPTIONS", "abort_on_error=1:detect_leaks=0")
        env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
        env.setdefault("TSAN_OPTIONS", "halt_on_error=1")
        env.update(env_extra or {})
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, preexec_fn=preexec)
        self.pid = self.proc.pid
        self.cond = threading.Condition()
        self.counts = {}
        self.lines = []
        self.err = []
        self.seq = 0
        self.out_ended = False
        self._threads = [threading.Thread(target=self._pump_out, daemon=True),
                         threading.Thread(target=self._pump_err, daemon=True)]
        for t in self._threads:
            t.start()

    def _pump_out(self):
        kept = {}
        for raw in iter(self.proc.stdout.readline, b""):
            text = raw.decode("utf-8", "replace")
            if text.endswith("\n"):
                text = text[:-1]
            else:
                text = text + "\x00<no newline>"
            kind, groups = classify(text)
            with self.cond:
                self.seq += 1
                self.counts[kind] = self.counts.get(kind, 0) + 1
                n = kept.get(kind, 0)
                if kind not in FLOOD_KINDS or n < FLOOD_KEEP:
                    kept[kind] = n + 1
                    self.lines.append(Line(self.seq, kind, groups, text))
                self.cond.notify_all()
        with self.cond:
            self.out_ended = True
            self.cond.notify_all()

    def _pump_err(self):
        for raw in iter(self.proc.stderr.readline, b""):
            with self.cond:
                if len(self.err) < 1000:
                    self.err.append(raw.decode("utf-8", "replace"))
                self.cond.notify_all()

    def count(self, kind):
        with self.cond:
            return self.counts.get(kind, 0)

    def of_kind(self, kind):
        with self.cond:
            return [line for line in self.lines if line.kind == kind]

    def summary(self, limit=30):
        with self.cond:
            tail = [line.text for line in self.lines[-limit:]]
            return f"counts={self.counts} last lines={tail} stderr={self.err[-20:]}"

    def wait_for(self, predicate, timeout, what):
        """Waits until predicate(self) holds, with the lines' lock held
        while it is tested; fails the test at the deadline or when the
        process has ended without it."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                if predicate(self):
                    return
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                if self.out_ended:
                    raise AssertionError(f"{what}: the process ended first; {self._summary_locked()}")
                self.cond.wait(min(left, 0.5))
        raise AssertionError(f"{what}: not within {timeout}s; {self.summary()}")

    def _summary_locked(self):
        tail = [line.text for line in self.lines[-30:]]
        return f"counts={self.counts} last lines={tail} stderr={self.err[-20:]}"

    def wait_count(self, kind, n, timeout, what=None):
        self.wait_for(lambda f: f.counts.get(kind, 0) >= n, timeout, what or f"{n} {kind} lines")

    def wait_started(self, tcp=0, udp=0, timeout=20):
        self.wait_for(lambda f: f.counts.get("tcp_start", 0) >= tcp and
                      f.counts.get("udp_start", 0) >= udp, timeout, "start lines")

    def alive(self):
        return self.proc.poll() is None

    def terminate(self, sig=signal.SIGTERM, timeout=30):
        """Sends sig once the process catches it and waits for the end;
        returns the status and how long the process took from the signal to
        its end. The start lines come from the forwarders' loops and may
        come before the main thread catches the signal; a signal sent in
        between has its default effect."""
        if sig in (signal.SIGINT, signal.SIGTERM):
            wait_until(lambda: catches(self.pid, sig) or not self.alive(), 30, "the signal wait")
        started = time.monotonic()
        self.proc.send_signal(sig)
        rc = self.proc.wait(timeout=timeout)
        took = time.monotonic() - started
        for t in self._threads:
            t.join(timeout=timeout)
        return rc, took

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)
        for t in self._threads:
            t.join(timeout=10)

    # -- what the kernel says about it --
    def rss_kb(self):
        return rss_kb(self.pid)

    def fds(self):
        return fd_count(self.pid)

    def fd_kinds(self):
        return fd_kinds(self.pid)


def catches(pid, sig):
    """Whether the process has a handler for sig (SigCgt)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) >> (int(sig) - 1) & 1)
    except (FileNotFoundError, ProcessLookupError):
        pass
    return False


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def udp_drops(port):
    """Datagrams the kernel dropped for the IPv4 UDP sockets bound to the
    port (the last column of /proc/net/udp)."""
    drops = 0
    with open("/proc/net/udp") as f:
        next(f)
        for row in f:
            fields = row.split()
            if int(fields[1].split(":")[1], 16) == port:
                drops += int(fields[-1])
    return drops


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def fd_kinds(pid):
    """Open descriptors by kind: socket, pipe, and the rest by name."""
    kinds = {}
    base = f"/proc/{pid}/fd"
    for name in os.listdir(base):
        try:
            link = os.readlink(os.path.join(base, name))
        except FileNotFoundError:
            continue
        kind = link.split(":", 1)[0] if ":" in link else "file"
        if kind == "anon_inode":
            kind = link.split(":", 1)[1].strip("[]")
        kinds[kind] = kinds.get(kind, 0) + 1
    return kinds


class Sampler:
    """Samples a process's RSS and descriptor count in the background and
    keeps the peaks."""

    def __init__(self, pid, interval=0.05):
        self.pid, self.interval = pid, interval
        self.peak_rss = 0
        self.peak_fds = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            try:
                self.peak_rss = max(self.peak_rss, rss_kb(self.pid))
                self.peak_fds = max(self.peak_fds, fd_count(self.pid))
            except (FileNotFoundError, ProcessLookupError):
                return
            self._stop.wait(self.interval)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=5)


def config(tcp=(), udp=()):
    """A configuration text from (local, target) pairs."""
    lines = ["global {"]
    lines += [f"    LT = {local} -> {target}" for local, target in tcp]
    lines += [f"    LU = {local} -> {target}" for local, target in udp]
    lines.append("}")
    return "\n".join(lines) + "\n"


# -- network namespaces ----------------------------------------------------

CLONE_NEWNET = 0x40000000
_libc_handle = None


def _libc():
    global _libc_handle
    if _libc_handle is None:
        _libc_handle = ctypes.CDLL(None, use_errno=True)
    return _libc_handle


def netns_unavailable():
    """Why network namespaces cannot be made here, or None."""
    if os.geteuid() != 0:
        return "not root"
    if shutil.which("ip") is None:
        return "no ip command"
    return None


class NetNs:
    """A network namespace this test made; deleted again at close."""

    def __init__(self, tag):
        self.name = f"vst-{tag}-{os.getpid()}"
        subprocess.run(["ip", "netns", "add", self.name], check=True, capture_output=True)
        self.ip("link", "set", "lo", "up")

    def ip(self, *args, check=True):
        return subprocess.run(["ip", "-n", self.name] + list(args), check=check,
                              capture_output=True, text=True)

    @contextlib.contextmanager
    def entered(self):
        """Sockets made inside belong to the namespace. Only the calling
        thread enters it, and leaves again at the end."""
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        try:
            _join_netns(self.name)
            try:
                yield
            finally:
                if _libc().setns(own, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back")
        finally:
            os.close(own)

    def close(self):
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)


def veth_between(a, b, a_addr, b_addr, tag):
    """Joins namespaces a and b by a veth pair with the /24 addresses
    given; returns the names of the two ends. The neighbours are entered
    by hand, so that a silent peer never turns into an address-resolution
    failure: its packets are simply dropped."""
    end_a, end_b = f"va{tag}{os.getpid() % 100000}", f"vb{tag}{os.getpid() % 100000}"
    subprocess.run(["ip", "link", "add", end_a, "netns", a.name, "type", "veth", "peer", "name",
                    end_b, "netns", b.name], check=True, capture_output=True)
    a.ip("addr", "add", f"{a_addr}/24", "dev", end_a)
    b.ip("addr", "add", f"{b_addr}/24", "dev", end_b)
    a.ip("link", "set", end_a, "up")
    b.ip("link", "set", end_b, "up")
    mac_a = a.ip("-o", "link", "show", end_a).stdout.split("link/ether ")[1].split()[0]
    mac_b = b.ip("-o", "link", "show", end_b).stdout.split("link/ether ")[1].split()[0]
    a.ip("neigh", "replace", b_addr, "lladdr", mac_b, "dev", end_a, "nud", "permanent")
    b.ip("neigh", "replace", a_addr, "lladdr", mac_a, "dev", end_b, "nud", "permanent")
    return end_a, end_b


# -- small socket helpers --------------------------------------------------

def recv_all(sock, limit=1 << 30):
    """Reads to end of stream; returns the bytes."""
    chunks = []
    total = 0
    while total < limit:
        b = sock.recv(1 << 20)
        if not b:
            break
        chunks.append(b)
        total += len(b)
    return b"".join(chunks)


def connect(addr, source=None, timeout=60):
    """A TCP connection to addr over IPv4 loopback, from the source
    address given (a loopback address of its own keeps the client's
    address unique among the forwarder's lines)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    if source:
        s.bind((source, 0))
    s.connect(addr)
    return s


def linger_reset(sock):
    """Makes the next close send a reset instead of a FIN."""
    import struct
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


# -- peers in the test process ---------------------------------------------

class EchoServer:
    """A TCP echo backend on a thread of its own: every connection gets its
    bytes back and, after its end of stream, a half-close of its own."""

    def __init__(self, host="127.0.0.1", family=socket.AF_INET, netns=None):
        import selectors
        self._selectors = selectors
        ctx = netns.entered() if netns else contextlib.nullcontext()
        with ctx:
            self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, 0))
        self.listener.listen(1024)
        self.listener.setblocking(False)
        self.port = self.listener.getsockname()[1]
        self.accepted = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        sel = self._selectors.DefaultSelector()
        READ, WRITE = self._selectors.EVENT_READ, self._selectors.EVENT_WRITE
        sel.register(self.listener, READ, None)
        state = {}  # sock -> [pending bytearray, eof]
        while not self._stop.is_set():
            for key, events in sel.select(timeout=0.05):
                if key.data is None:
                    try:
                        s, _ = self.listener.accept()
                    except (BlockingIOError, InterruptedError):
                        continue
                    s.setblocking(False)
                    self.accepted += 1
                    state[s] = [bytearray(), False]
                    sel.register(s, READ, s)
                    continue
                s = key.data
                pending, eof = state[s]
                try:
                    if events & READ and len(pending) < (4 << 20):
                        b = s.recv(1 << 18)
                        if b:
                            pending += b
                        else:
                            state[s][1] = eof = True
                    if pending:
                        n = s.send(pending)
                        del pending[:n]
                except BlockingIOError:
                    pass
                except OSError:
                    sel.unregister(s)
                    s.close()
                    del state[s]
                    continue
                if eof and not pending:
                    try:
                        s.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                    sel.unregister(s)
                    s.close()
                    del state[s]
                    continue
                want = (READ if not eof and len(pending) < (4 << 20) else 0) | (WRITE if pending else 0)
                sel.modify(s, want or WRITE, s)
        for s in state:
            s.close()
        self.listener.close()

    def close(self):
        self._stop.set()
        self._thread.join(timeout=10)


def echo_transfer(addr, size, family=socket.AF_INET, timeout=60, netns=None, seed=0,
                  source=None):
    """Sends `size` random bytes through addr to an echo backend while
    reading the echo; returns (ok, seconds). ok means every byte came
    back, in order, followed by end of stream."""
    import hashlib
    import random
    data = random.Random(seed).randbytes(min(size, 1 << 22))
    ctx = netns.entered() if netns else contextlib.nullcontext()
    with ctx:
        s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(timeout)
    if source:
        s.bind((source, 0))
    started = time.monotonic()
    s.connect(addr)
    sent_hash = hashlib.sha256()
    failure = []

    def send():
        try:
            left = size
            while left:
                chunk = data[:left]
                s.sendall(chunk)
                sent_hash.update(chunk)
                left -= len(chunk)
            s.shutdown(socket.SHUT_WR)
        except OSError as e:
            failure.append(e)

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    got = hashlib.sha256()
    received = 0
    try:
        while True:
            b = s.recv(1 << 20)
            if not b:
                break
            got.update(b)
            received += len(b)
    except OSError as e:
        failure.append(e)
    sender.join(timeout=timeout)
    s.close()
    took = time.monotonic() - started
    ok = not failure and received == size and got.digest() == sent_hash.digest()
    return ok, took


class Witness:
    """Another client's relay that keeps working while a case runs: echo
    transfers of `size` bytes one after another through addr, until
    stopped (at most `limit` of them)."""

    def __init__(self, addr, size, family=socket.AF_INET, netns=None, limit=1000):
        self.addr, self.size, self.family, self.netns, self.limit = addr, size, family, netns, limit
        self.results = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        for i in range(self.limit):
            if self._stop.is_set():
                break
            try:
                source = WITNESS_SOURCE if self.family == socket.AF_INET else None
                self.results.append(echo_transfer(self.addr, self.size, self.family,
                                                  netns=self.netns, seed=i, source=source))
            except OSError as e:
                self.results.append((False, repr(e)))

    def finish(self, timeout=120):
        """Stops after the transfer in progress; returns (transfers, all
        whole, MiB/s over them)."""
        self._stop.set()
        self._thread.join(timeout=timeout)
        assert not self._thread.is_alive(), "the witness relay did not finish"
        ok = all(r[0] for r in self.results)
        seconds = sum(r[1] for r in self.results if isinstance(r[1], float))
        rate = len(self.results) * self.size / 2**20 / seconds if seconds else 0
        return len(self.results), ok, round(rate, 1)
