"""Helpers for the black-box UDP tests: targets and clients that the tests
run themselves on loopback, waits on the forwarder's output, and an
instance in a network namespace of its own (only loopback inside).

Every wait is for an event with a deadline.
"""

import ctypes
import os
import queue
import select
import selectors
import socket
import struct
import subprocess
import threading
import time

import pytest

import conftest
from conftest import descriptor_links, free_port, have_ipv6, port_below_ephemeral
from signal_helpers import wait_until_catching

START = "UDP 代理启动: {} -> {}\n"
SIGNAL_LINE = "收到终止信号，准备关闭代理服务器...\n"
CLOSING = "收到退出信号，正在关闭 UDP 代理...\n"
CLOSED = "UDP 代理已关闭\n"
LAST = "所有代理已安全退出\n"
NO_REPLY = "UDP 读取目标服务器响应失败: "


def answer_all(requests, sends=5, round_seconds=3.0):
    """Sends each (socket, data, address) until the echo of data comes back
    from address, at most sends times (loopback may drop a datagram); the
    requests left unanswered, as socket -> (data, address)."""
    pending = {s: (data, address) for s, data, address in requests}
    for _ in range(sends):
        if not pending:
            break
        for s, (data, address) in pending.items():
            s.sendto(data, address)
        deadline = time.monotonic() + round_seconds
        with selectors.DefaultSelector() as sel:
            for s in pending:
                sel.register(s, selectors.EVENT_READ)
            while pending and time.monotonic() < deadline:
                for key, _ in sel.select(timeout=0.2):
                    s = key.fileobj
                    data, source = s.recvfrom(65536)
                    assert source == pending[s][1], (source, pending[s])
                    if data == pending[s][0]:
                        del pending[s]
                        sel.unregister(s)
    return pending


def kernel_drops(port):
    """Datagrams the kernel dropped for the IPv4 UDP sockets bound to the
    port, for want of room in their buffers."""
    drops = 0
    with open("/proc/net/udp") as f:
        next(f)
        for row in f:
            fields = row.split()
            if int(fields[1].split(":")[1], 16) == port:
                drops += int(fields[-1])
    return drops


def udp_config(*entries):
    """A configuration with one LU entry per (local, target) pair."""
    lines = "".join(f"    LU = {local} -> {target};\n" for local, target in entries)
    return "global {\n" + lines + "}\n"


def family_of(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def text(host, port):
    """An address text as the configuration writes it."""
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def ipv4_mapped():
    """Whether a dual-stack IPv6 socket carries IPv4 here."""
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            s.bind(("::ffff:127.0.0.1", 0))
        return True
    except OSError:
        return False


def _wildcard_bindable(port):
    """Whether a dual-stack UDP socket can bind the port on every address."""
    with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        try:
            s.bind(("::", port))
        except OSError:
            return False
    return True


def free_udp_port(host="127.0.0.1"):
    """A UDP port that was free a moment ago; for an unspecified host, free
    for IPv4 and IPv6 alike. It comes from below the ephemeral range, as
    conftest.free_port takes its ports: a port the kernel hands out for port
    0 goes out again at once as the local port of a client socket, of this
    test or of one running beside it, and the forwarder's bind then fails
    or finds a stranger on its port."""
    if host not in ("0.0.0.0", "::"):
        return free_port(family_of(host))
    port = port_below_ephemeral(_wildcard_bindable)
    if port is not None:
        return port
    with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 0))
        return s.getsockname()[1]


def wait_for(condition, timeout=10.0, what="condition", proc=None):
    """Polls condition() until it holds; fails the test at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            extra = f"; out={proc.out_lines!r} err={proc.err_lines!r}" if proc else ""
            raise AssertionError(f"no {what} within {timeout}s{extra}")
        time.sleep(0.01)


def wait_lines(proc, *lines, timeout=10.0):
    """Waits until every given line (with repeats) has been written."""
    def seen():
        out = list(proc.out_lines)
        return all(out.count(line) >= lines.count(line) for line in lines)
    wait_for(seen, timeout, what=f"lines {lines!r}", proc=proc)


def wait_line_with(proc, prefix, count=1, timeout=10.0):
    """Waits for count lines that begin with prefix; returns them."""
    def found():
        hits = [line for line in list(proc.out_lines) if line.startswith(prefix)]
        return hits if len(hits) >= count else None
    return wait_for(found, timeout, what=f"{count} line(s) starting {prefix!r}", proc=proc)


def start_udp(vantrel, *entries, timeout=10.0):
    """Starts an instance with these (local, target) entries and waits for
    the start line of each."""
    v = vantrel(udp_config(*entries))
    wait_lines(v, *[START.format(local, target) for local, target in entries], timeout=timeout)
    return v


def stop(proc, timeout=15.0):
    """SIGTERM once the process has reached its signal wait, then the exit
    status. The forwarders write their start lines from their own loops,
    which may come before the main thread catches SIGTERM; a signal sent in
    between has its default effect."""
    import signal as _signal
    try:
        wait_until_catching(proc.proc)
    except AssertionError as e:
        raise AssertionError(f"{e}; out={proc.out_lines!r} err={proc.err_lines!r}") from None
    proc.signal(_signal.SIGTERM)
    return proc.wait(timeout=timeout)


def socket_count(pid):
    """Open sockets of a process."""
    count = 0
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{name}").startswith("socket:"):
                count += 1
        except OSError:
            pass
    return count


def event_loops():
    """The event loops the binary runs: one per core it may run on, which it
    inherits from the test."""
    return len(os.sched_getaffinity(0))


def sockets_held(pid):
    """The open sockets of a process: socket inode -> descriptors on it."""
    held = {}
    for link in descriptor_links(pid).values():
        if link.startswith("socket:["):
            inode = int(link[len("socket:["):-1])
            held[inode] = held.get(inode, 0) + 1
    return held


NETLINK_SOCK_DIAG = 4
SOCK_DIAG_BY_FAMILY = 20
NLM_F_REQUEST_DUMP = 0x301  # NLM_F_REQUEST | NLM_F_DUMP
NLMSG_ERROR, NLMSG_DONE = 2, 3


def _udp_diag(family, port):
    """(inode, local port) of each UDP socket of the family on this port, as
    sock_diag reports them. The kernel filters by the port while it walks
    its table, a bucket at a time under that bucket's lock, so the few
    answers come in one go and a socket that stays bound is reported once.
    (/proc/net/udp is read a page at a time, each read counting its way
    back in from the start, so that sockets opened and closed meanwhile by
    tests running beside this one make it skip or repeat a row.)"""
    sockid = struct.pack("=HH16s16sI8s", socket.htons(port), 0, b"", b"", 0, b"\xff" * 8)
    request = struct.pack("=BBBBI", family, socket.IPPROTO_UDP, 0, 0, 0xffffffff) + sockid
    header = struct.pack("=IHHII", 16 + len(request), SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST_DUMP,
                         1, 0)
    found = []
    with socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_SOCK_DIAG) as s:
        s.settimeout(10)
        s.sendto(header + request, (0, 0))
        while True:
            data = s.recv(1 << 16)
            offset = 0
            while offset < len(data):
                length, kind = struct.unpack_from("=IH", data, offset)
                if kind == NLMSG_DONE:
                    return found
                if kind == NLMSG_ERROR:
                    error = -struct.unpack_from("=i", data, offset + 16)[0]
                    raise OSError(error, f"sock_diag: {os.strerror(error)}")
                # inet_diag_msg: family, state, timer, retrans, the socket's
                # id (source port first), expires, queues, uid, inode.
                (local,) = struct.unpack_from("!H", data, offset + 16 + 4)
                (inode,) = struct.unpack_from("=I", data, offset + 16 + 4 + 48 + 16)
                found.append((inode, local))
                offset += (length + 3) & ~3


def udp_sockets_on(port):
    """Inodes of the UDP sockets (both families) bound to this local port."""
    inodes = []
    for family in (socket.AF_INET, socket.AF_INET6):
        try:
            answers = _udp_diag(family, port)
        except OSError:
            if family == socket.AF_INET6 and not have_ipv6():
                continue  # no IPv6 here, so no IPv6 socket either
            raise
        inodes += [inode for inode, local in answers if local == port]
    return inodes


def assert_one_socket_per_client(target, clients, client_of):
    """Every one of the clients reached the target, each from one socket of
    the forwarder's that no other client shared. client_of(data) names the
    client that sent a datagram the target logged."""
    senders = {}
    for data, sender in list(target.log):
        senders.setdefault(client_of(data), set()).add(sender)
    assert sorted(senders) == sorted(clients)
    assert all(len(s) == 1 for s in senders.values()), "one socket per client"
    assert len(set().union(*senders.values())) == len(clients)


def listener_and_clients(pid, port):
    """(descriptors on the forwarder's bound socket, descriptors on each
    other socket of the process): the bound socket is found by its port
    among the process's own sockets, since a process beside it may hold the
    same port number on another address."""
    held = sockets_held(pid)
    bound = [inode for inode in udp_sockets_on(port) if inode in held]
    assert len(bound) == 1, f"{len(bound)} sockets of the process bound on port {port}"
    return held.pop(bound[0], 0), sorted(held.values())


class Target:
    """A UDP server the test runs. Each datagram is recorded with its
    sender; reply(data, sender) gives the datagrams sent back (none for a
    silent target). The test may also send from its socket itself."""

    def __init__(self, host="127.0.0.1", reply=None, sock=None, rcvbuf=None):
        self.sock = sock or socket.socket(family_of(host), socket.SOCK_DGRAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        if sock is None:
            self.sock.bind((host, 0))
        self.host = host
        self.port = self.sock.getsockname()[1]
        self.address = text(host, self.port)
        self.reply = reply
        self.received = queue.Queue()
        self.log = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            ready, _, _ = select.select([self.sock], [], [], 0.05)
            if not ready:
                continue
            try:
                data, sender = self.sock.recvfrom(65536)
            except OSError:
                continue
            self.log.append((data, sender))
            self.received.put((data, sender))
            for answer in (self.reply(data, sender) if self.reply else []):
                self.sock.sendto(answer, sender)

    def next(self, timeout=10.0):
        """The next datagram that arrived, with its sender."""
        try:
            return self.received.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"target got nothing within {timeout}s") from None

    def send(self, data, to):
        self.sock.sendto(data, to)

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self.sock.close()


def echo(data, sender):
    return [data]


class Client:
    """A client socket on loopback (or a given socket)."""

    def __init__(self, host="127.0.0.1", sock=None):
        self.sock = sock or socket.socket(family_of(host), socket.SOCK_DGRAM)
        if sock is None:
            self.sock.bind((host, 0))
        self.port = self.sock.getsockname()[1]

    def send(self, data, host, port):
        self.sock.sendto(data, (host, port))

    def receive(self, timeout=10.0):
        """The next datagram and its sender."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recvfrom(65536)
        except socket.timeout:
            raise AssertionError(f"client got nothing within {timeout}s") from None

    def drain(self):
        """Whatever is queued on the socket now, without waiting."""
        out = []
        self.sock.setblocking(False)
        try:
            while True:
                out.append(self.sock.recvfrom(65536))
        except BlockingIOError:
            pass
        finally:
            self.sock.setblocking(True)
        return out

    def close(self):
        self.sock.close()


@pytest.fixture
def closing():
    """closing(obj) registers a Target or Client to be closed at teardown."""
    held = []

    def register(obj):
        held.append(obj)
        return obj

    yield register
    for obj in reversed(held):
        obj.close()


# A forwarder in a network namespace of its own.

CLONE_NEWNET = 0x40000000


def can_make_namespace():
    if os.geteuid() != 0:
        return False
    try:
        return subprocess.run(["unshare", "-n", "true"], timeout=10).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


class NamespacedVantrel(conftest.Vantrel):
    """The binary in a new network namespace with loopback up."""

    def __init__(self, config_path):
        # unshare and sh exec, so the pid is the binary's.
        script = 'ip link set lo up && exec "$0" "$@"'
        super().__init__(["-c", str(config_path)], cwd=None,
                         launch=["unshare", "-n", "--", "sh", "-c", script])

    def wait(self, timeout=15.0):
        return super().wait(timeout)

    def socket(self, family, kind=socket.SOCK_DGRAM):
        """A socket inside this instance's namespace: made on a thread that
        enters the namespace, usable from any thread afterwards."""
        made = {}

        def enter():
            libc = ctypes.CDLL(None, use_errno=True)
            fd = os.open(f"/proc/{self.pid}/ns/net", os.O_RDONLY)
            try:
                if libc.setns(fd, CLONE_NEWNET) != 0:
                    made["error"] = OSError(ctypes.get_errno(), "setns")
                    return
                made["socket"] = socket.socket(family, kind)
            finally:
                os.close(fd)

        t = threading.Thread(target=enter)
        t.start()
        t.join(timeout=10)
        if "error" in made:
            raise made["error"]
        return made["socket"]

    def run(self, *argv):
        """A command inside the namespace, to its end."""
        return subprocess.run(["nsenter", "-t", str(self.pid), "-n", "--"] + list(argv),
                              capture_output=True, timeout=10, check=True)


@pytest.fixture
def namespaced(tmp_path):
    """namespaced(config_text) starts an instance in a network namespace of
    its own; skips when no namespace can be made. Ended at teardown."""
    if not can_make_namespace():
        pytest.skip("cannot make a network namespace here")
    started = []

    def start(config_text):
        path = tmp_path / f"vantrel-ns-{len(started)}.conf"
        path.write_text(config_text, encoding="utf-8")
        v = NamespacedVantrel(path)
        started.append(v)
        return v

    yield start
    for v in started:
        v.stop()
