"""Host name lookups of many relays at once, in a network namespace of the
test's own whose only name server takes every query and never answers: the
lookups pile up, the process does not grow a thread for each of them, and
every relay still ends with its failure line once its lookup gives up."""

import os
import resource
import shutil
import socket
import threading
import time

import pytest

import tcp_helpers as h
from conftest import free_port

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

        def open_clients():
            made = []
            # Within the time the namespace's thread is given for a call.
            deadline = time.monotonic() + h.IO_TIMEOUT - 5
            try:
                for _ in range(CONNECTIONS):
                    s = socket.socket(V4, socket.SOCK_STREAM)
                    made.append(s)
                    s.settimeout(max(deadline - time.monotonic(), 0.001))
                    s.connect(("127.0.0.1", local_port))
            except BaseException:
                for s in made:
                    s.close()
                raise
            return made

        clients.extend(ns.call(open_clients))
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
        # Every lookup asked the name server: none failed without trying.
        assert server.queries >= CONNECTIONS, f"{server.queries} queries for {NAME}"

        lines = h.shut_down(v)
        assert len([line for line in lines if line.startswith("无法连接到 ")]) == CONNECTIONS
        assert not [line for line in lines if line.startswith("连接 ")], lines
    finally:
        if watch is not None:
            watch.stop()
        for c in clients:
            c.close()
        server.close()

