"""Many UDP entries: the threads that receive are bounded by the cores, not
by the entries, and every entry answers. Under a limit on the process's
tasks, an entry that printed its start line answers; one that cannot get
what it needs to receive says so with its failure line.

Loopback only; every datagram is sent a bounded number of times."""

import os
import signal
import socket
import time
import uuid

import pytest

from conftest import BIN
from udp_helpers import Target, answer_all, closing, echo, free_udp_port, text, udp_config

assert closing  # a fixture, used by name

ENTRIES = 1000
SENDS = 4
ROUND_SECONDS = 3.0
START = "UDP 代理启动: "
BIND_FAILED = "监听 UDP "
PIDS_ROOT = "/sys/fs/cgroup/pids"


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def answered(ports):
    """The ports whose datagram, sent from a socket of its own, came back."""
    sockets = {}
    for port in ports:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        sockets[s] = port
    try:
        requests = [(s, b"to %d" % port, ("127.0.0.1", port)) for s, port in sockets.items()]
        left = answer_all(requests, SENDS, ROUND_SECONDS)
        return {port for s, port in sockets.items() if s not in left}
    finally:
        for s in sockets:
            s.close()


def test_a_thousand_entries_share_receive_threads_bounded_by_the_cores(vantrel, closing):
    target = closing(Target("127.0.0.1", reply=echo, rcvbuf=4 << 20))
    ports = [free_udp_port() for _ in range(ENTRIES)]
    v = vantrel(udp_config(*[(text("127.0.0.1", p), target.address) for p in ports]))
    deadline = time.monotonic() + 60
    while sum(line.startswith(START) for line in list(v.out_lines)) < ENTRIES:
        assert time.monotonic() < deadline, f"not every entry started; err={v.err_lines!r}"
        assert v.proc.poll() is None, v.err_lines
        time.sleep(0.05)
    cores = os.cpu_count()
    assert threads(v.pid) <= 4 * cores + 64
    assert answered(ports) == set(ports)
    assert threads(v.pid) <= 4 * cores + 64


@pytest.fixture
def task_limited():
    """task_limited(n): a preexec function that puts the child into a pids
    control group of its own that allows n tasks; removed at teardown."""
    if os.geteuid() != 0 or not os.access(PIDS_ROOT, os.W_OK):
        pytest.skip("needs a writable pids control group hierarchy")
    made = []

    def limit(n):
        path = os.path.join(PIDS_ROOT, f"vantrel-test-{uuid.uuid4().hex[:12]}")
        os.mkdir(path)
        made.append(path)
        with open(os.path.join(path, "pids.max"), "w") as f:
            f.write(str(n))
        procs = os.path.join(path, "cgroup.procs")

        def enter():
            with open(procs, "w") as f:
                f.write(str(os.getpid()))

        return enter

    yield limit
    for path in made:
        # Whatever a failed case left running there was started by this test.
        with open(os.path.join(path, "cgroup.procs")) as f:
            for pid in f.read().split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except ProcessLookupError:
                    pass
        deadline = time.monotonic() + 10
        while True:
            try:
                os.rmdir(path)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)


def test_under_a_task_limit_no_entry_starts_deaf(vantrel, closing, task_limited):
    """With fewer tasks allowed than the process would like, every entry is
    either started and answering, or reported as failed: none is silent."""
    entries = 20
    target = closing(Target("127.0.0.1", reply=echo))
    ports = [free_udp_port() for _ in range(entries)]
    config = udp_config(*[(text("127.0.0.1", p), target.address) for p in ports])
    cores = len(os.sched_getaffinity(0))
    # Room for the main thread and a few others only, then for the loops
    # but hardly any receive thread, then for plenty.
    for allowed in (4, cores + 3, cores + 8, 4 * cores + 64):
        v = vantrel(config, preexec_fn=task_limited(allowed))
        deadline = time.monotonic() + 30
        while True:
            out = list(v.out_lines)
            started = [line for line in out if line.startswith(START)]
            failed = [line for line in out if line.startswith(BIND_FAILED)]
            if len(started) + len(failed) >= entries or v.proc.poll() is not None:
                break
            assert time.monotonic() < deadline, (allowed, out, v.err_lines)
            time.sleep(0.05)
        live = [p for p in ports if any(line.startswith(START + text("127.0.0.1", p) + " ")
                                        for line in started)]
        assert answered(live) == set(live), (allowed, out)
        if v.proc.poll() is None:
            v.signal()
            v.wait(timeout=30)
