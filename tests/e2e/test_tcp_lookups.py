"""Host name lookups of many relays at once, in a network namespace of the
test's own with a name server of the test's own on its loopback. One that
never answers: the lookups pile up, the process does not grow a thread for
each of them, and every relay still ends with its failure line once its
lookup gives up. One that answers a name late: the relays that wait on it
share its query, and a name from the hosts file is relayed meanwhile."""

import os
import resource
import shutil
import select
import socket
import struct
import threading
import time

import pytest

import tcp_helpers as h
from conftest import free_port, open_descriptors

V4 = socket.AF_INET
NAME = "never.answers.test"
TARGET = f"{NAME}:9"
# A name missing from the hosts file goes to the name server, which gives
# each query one second.
RESOLV = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"
CONNECTIONS = 500
# At most this many lookups run at once; the rest wait for one to end.
LOOKUP_THREADS = 32
# The main thread and anything else the process may keep beside its loops
# and its lookups.
SPARE_THREADS = 8
# 500 lookups of one or two seconds, 32 at a time: some 16 to 40 seconds.
ALL_FAILED_WITHIN = 120.0


class SilentNameServer:
    """A UDP socket on port 53 of the namespace's loopback that takes every
    query and answers none; it counts the queries for NAME."""

    def __init__(self, ns):
        def bind():
            s = socket.socket(V4, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            s.bind(("127.0.0.1", 53))
            return s
        self.sock = ns.call(bind)
        self.sock.settimeout(0.2)
        self.queries = 0
        self.others = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                query = self.sock.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            if question_name(query) == NAME:
                self.queries += 1
            else:
                self.others += 1

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self.sock.close()


def question_name(query):
    """The name asked for in a DNS query, or None if it has none."""
    labels, at = [], 12
    try:
        while query[at]:
            size = query[at]
            labels.append(query[at + 1:at + 1 + size].decode("ascii"))
            at += 1 + size
    except (IndexError, UnicodeDecodeError):
        return None
    return ".".join(labels)


class ThreadWatch:
    """Reads the process's thread count over and over until stopped; keeps
    the highest seen."""

    def __init__(self, pid):
        self.pid = pid
        self.highest = 0
        self.samples = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                with open(f"/proc/{self.pid}/status", encoding="ascii") as f:
                    for line in f:
                        if line.startswith("Threads:"):
                            self.highest = max(self.highest, int(line.split()[1]))
                            self.samples += 1
                            break
            except OSError:
                return
            self._stop.wait(0.002)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=5)


@pytest.fixture
def netns():
    if not h.netns_usable():
        pytest.skip("needs root and ip(8) for a network namespace")
    if shutil.which("taskset") is None:
        pytest.skip("needs taskset to fix the instance's cores")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    needed = 2 * CONNECTIONS + 256  # the clients here, the instance's side there
    if hard != resource.RLIM_INFINITY and hard < needed:
        pytest.skip(f"the hard limit on open files ({hard}) is below {needed}")
    if soft != resource.RLIM_INFINITY and soft < needed:
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))
    yield from h.netns_with(hosts="127.0.0.1 localhost\n", resolv=RESOLV)


def failure_lines(v):
    return [line for line in v.out_lines if line.startswith("无法连接到 ")]


def open_clients(port):
    """CONNECTIONS connections to the port, all open at once, made within
    the time the namespace's thread is given for a call."""
    made = []
    deadline = time.monotonic() + h.IO_TIMEOUT - 5
    try:
        for _ in range(CONNECTIONS):
            s = socket.socket(V4, socket.SOCK_STREAM)
            made.append(s)
            s.settimeout(max(deadline - time.monotonic(), 0.001))
            s.connect(("127.0.0.1", port))
    except BaseException:
        for s in made:
            s.close()
        raise
    return made


def test_lookups_that_never_end_take_a_bounded_number_of_threads(netns, tmp_path):
    ns = netns
    # A few cores, so that the number of event loops is small and known.
    cores = sorted(os.sched_getaffinity(0))[:2]
    loops = len(cores)
    most_threads = LOOKUP_THREADS + loops + SPARE_THREADS
    server = SilentNameServer(ns)
    clients = []
    watch = None
    try:
        local_port = ns.call(free_port, V4)
        local = f"127.0.0.1:{local_port}"
        config = tmp_path / "lookups.conf"
        config.write_text(h.tcp_config([(local, TARGET)]), encoding="utf-8")
        v = h.NsVantrel(ns, ["-c", str(config)], cwd=tmp_path,
                        prefix=["taskset", "-c", ",".join(str(c) for c in cores)])
        ns.started.append(v)
        h.seen(v, f"代理服务启动: {local} -> {TARGET}\n")
        watch = ThreadWatch(v.pid)

        clients.extend(ns.call(lambda: open_clients(local_port)))
        # The highest count below is only worth something if it was read
        # while lookups were still waiting.
        assert len(failure_lines(v)) < CONNECTIONS, \
            "every lookup ended before the clients were all open"

        deadline = time.monotonic() + ALL_FAILED_WITHIN
        while len(failure_lines(v)) < CONNECTIONS:
            assert watch.highest <= most_threads, (
                f"{watch.highest} threads with {len(failure_lines(v))} of {CONNECTIONS} "
                f"lookups ended; at most {most_threads} expected")
            assert v.proc.poll() is None, f"ended: out={v.out_lines!r} err={v.err_lines!r}"
            assert time.monotonic() < deadline, (
                f"{len(failure_lines(v))} of {CONNECTIONS} failure lines within "
                f"{ALL_FAILED_WITHIN}s")
            time.sleep(0.05)
        watch.stop()
        assert watch.highest <= most_threads, \
            f"{watch.highest} threads at the most; at most {most_threads} expected"
        print(f"{watch.highest} threads at the most ({watch.samples} samples), "
              f"{server.queries} queries")

        prefix = f"无法连接到 {TARGET}: lookup {NAME}: "
        for line in failure_lines(v):
            assert line.startswith(prefix) and len(line) > len(prefix) + 1, line

        # Each client is closed unread: an end of stream, or a reset.
        ends = time.monotonic() + 30
        for i, c in enumerate(clients):
            c.settimeout(max(ends - time.monotonic(), 0.001))
            try:
                assert c.recv(1) == b"", f"client #{i} was sent bytes"
            except ConnectionResetError:
                pass
            except socket.timeout:
                raise AssertionError(f"client #{i} still open after its failure lines") from None
        # The lookups asked the name server (none failed without trying), and
        # those that waited at once shared a query: far fewer queries than
        # lookups, even if the clients took several of the server's time-outs
        # to open.
        assert 1 <= server.queries < CONNECTIONS, f"{server.queries} queries for {NAME}"

        lines = h.shut_down(v)
        assert len([line for line in lines if line.startswith("无法连接到 ")]) == CONNECTIONS
        assert not [line for line in lines if line.startswith("连接 ")], lines
    finally:
        if watch is not None:
            watch.stop()
        for c in clients:
            c.close()
        server.close()



# A name the name server answers, but only after SLOW_DELAY seconds; the
# resolver is told to wait well past that.
SLOW_NAME = "slow.answers.test"
SLOW_DELAY = 3.0
SLOW_RESOLV = "nameserver 127.0.0.1\noptions timeout:15 attempts:1\n"
SLOW_ADDRESS = "127.0.0.1"
# How long the localhost client waits at the most, for a failure that shows
# how late it came rather than a time-out.
QUICK_MOST = 120.0


class LateNameServer:
    """A UDP name server on port 53 of the namespace's loopback: SLOW_NAME has
    the address SLOW_ADDRESS (and no IPv6 one), told SLOW_DELAY seconds after
    each query; every other name does not exist, told at once. Counts the
    queries by name."""

    def __init__(self, ns):
        def bind():
            s = socket.socket(V4, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            s.bind(("127.0.0.1", 53))
            return s
        self.sock = ns.call(bind)
        self.sock.setblocking(False)
        self.queries = {}
        self._due = []  # (when, answer, to), in the order the queries came
        self._stop_r, self._stop_w = socket.socketpair()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while True:
            wait = None
            if self._due:
                wait = max(self._due[0][0] - time.monotonic(), 0.0)
            ready, _, _ = select.select([self.sock, self._stop_r], [], [], wait)
            if self._stop_r in ready:
                return
            if self.sock in ready:
                try:
                    query, peer = self.sock.recvfrom(4096)
                except (BlockingIOError, InterruptedError):
                    query = None
                except OSError:
                    return
                if query:
                    self._take(query, peer)
            while self._due and self._due[0][0] <= time.monotonic():
                _, answer, peer = self._due.pop(0)
                try:
                    self.sock.sendto(answer, peer)
                except OSError:
                    pass

    def _take(self, query, peer):
        name = question_name(query)
        if name is None:
            return
        self.queries[name] = self.queries.get(name, 0) + 1
        if name.lower() == SLOW_NAME:
            self._due.append((time.monotonic() + SLOW_DELAY, answer(query, SLOW_ADDRESS), peer))
        else:
            self._due.insert(0, (0.0, answer(query, None), peer))

    def close(self):
        self._stop_w.send(b"x")
        self._thread.join(timeout=5)
        self.sock.close()
        self._stop_r.close()
        self._stop_w.close()


def answer(query, address):
    """The reply to a query: for an A question, the address (NXDOMAIN when
    None); for any other, no record."""
    at = 12
    while query[at]:
        at += 1 + query[at]
    qtype = struct.unpack("!H", query[at + 1:at + 3])[0]
    question = query[12:at + 5]
    records = []
    if address is not None and qtype == 1:
        records.append(b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(address))
    flags = 0x8080 | (struct.unpack("!H", query[2:4])[0] & 0x0100) | (3 if address is None else 0)
    header = query[:2] + struct.pack("!HHHHH", flags, 1, len(records), 0, 0)
    return header + question + b"".join(records)


@pytest.fixture
def late_netns():
    if not h.netns_usable():
        pytest.skip("needs root and ip(8) for a network namespace")
    if shutil.which("taskset") is None:
        pytest.skip("needs taskset to fix the instance's cores")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    needed = 2 * CONNECTIONS + 256
    if hard != resource.RLIM_INFINITY and hard < needed:
        pytest.skip(f"the hard limit on open files ({hard}) is below {needed}")
    if soft != resource.RLIM_INFINITY and soft < needed:
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))
    yield from h.netns_with(hosts="127.0.0.1 localhost\n", resolv=SLOW_RESOLV)


def test_a_slow_name_does_not_hold_up_another(late_netns, tmp_path):
    ns = late_netns
    cores = sorted(os.sched_getaffinity(0))[:2]
    server = LateNameServer(ns)
    echo = ns.call(h.SelectorEcho)
    clients = []
    try:
        echo_port = int(echo.text.rsplit(":", 1)[1])
        slow_port, quick_port = ns.call(free_port, V4), ns.call(free_port, V4)
        slow_local, quick_local = f"127.0.0.1:{slow_port}", f"127.0.0.1:{quick_port}"
        slow_target, quick_target = f"{SLOW_NAME}:{echo_port}", f"localhost:{echo_port}"
        config = tmp_path / "late.conf"
        config.write_text(h.tcp_config([(slow_local, slow_target), (quick_local, quick_target)]),
                          encoding="utf-8")
        v = h.NsVantrel(ns, ["-c", str(config)], cwd=tmp_path,
                        prefix=["taskset", "-c", ",".join(str(c) for c in cores)])
        ns.started.append(v)
        h.seen(v, f"代理服务启动: {slow_local} -> {slow_target}\n")
        h.seen(v, f"代理服务启动: {quick_local} -> {quick_target}\n")
        idle_fds = open_descriptors(v.pid)

        def slow_relayed():
            return [line for line in v.out_lines
                    if line.startswith("连接 ") and line.endswith(f" -> {slow_target}\n")]

        clients.extend(ns.call(lambda: open_clients(slow_port)))
        # Every slow client accepted, so each has its lookup under way.
        h.wait_for(lambda: open_descriptors(v.pid) >= idle_fds + CONNECTIONS, 30,
                   f"{CONNECTIONS} accepted connections")
        assert not slow_relayed(), "the slow name was answered before the test went on"

        # Made in the namespace, used from here: its wait may outlast the
        # namespace thread's bound on a call where lookups hold it up.
        quick = ns.call(socket.socket, V4, socket.SOCK_STREAM)
        with quick:
            quick.settimeout(QUICK_MOST)
            started = time.monotonic()
            quick.connect(("127.0.0.1", quick_port))
            quick.sendall(b"ping")
            quick.shutdown(socket.SHUT_WR)
            got = h.recv_until_eof(quick)
            took = time.monotonic() - started
        slow_so_far = len(slow_relayed())
        print(f"localhost relayed in {took:.3f}s behind {CONNECTIONS} lookups of {SLOW_NAME}")
        assert got == b"ping"
        # It went through while the slow name was still being looked up,
        # and not after it: neither waited for the other.
        assert slow_so_far == 0, f"{slow_so_far} slow connections relayed before localhost"
        assert took < SLOW_DELAY, f"localhost relayed after {took:.3f}s"

        # The slow name's connections are all relayed once it is answered,
        # through the shared query (the lookups that came after it ended,
        # if any, asked again).
        deadline = time.monotonic() + 120
        while len(slow_relayed()) < CONNECTIONS:
            assert v.proc.poll() is None, f"ended: out={v.out_lines!r} err={v.err_lines!r}"
            assert not [line for line in v.out_lines if line.startswith("无法连接到 ")], \
                v.out_lines
            assert time.monotonic() < deadline, \
                f"{len(slow_relayed())} of {CONNECTIONS} slow connections relayed"
            time.sleep(0.05)

        def echo_each():
            for i, c in enumerate(clients):
                c.settimeout(h.IO_TIMEOUT)
                c.sendall(b"s%d" % i)
                c.shutdown(socket.SHUT_WR)
                assert h.recv_until_eof(c) == b"s%d" % i, f"slow client #{i}"

        ns.call(echo_each)
        asked = server.queries.get(SLOW_NAME, 0)
        print(f"{asked} queries for {SLOW_NAME}")
        assert 1 <= asked < CONNECTIONS // 5, f"{asked} queries for {CONNECTIONS} lookups"
        h.shut_down(v)
    finally:
        for c in clients:
            c.close()
        ns.call(echo.close)
        server.close()
