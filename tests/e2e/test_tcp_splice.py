"""How the relay moves bytes: a bulk transfer inside the kernel by splice(2)
through pipes, only the small reads that fit the loop's copy buffer passing
through the process, and no pipe kept by a relay that is idle. Read from the
outside: the instance's system calls (strace) and its open descriptors
(/proc)."""

import os
import re
import shutil
import signal
import socket
import subprocess
import time

import pytest

import tcp_helpers as h
from conftest import descriptor_links, free_port

V4 = socket.AF_INET

DATA_CALLS = ("read", "readv", "recvfrom", "recvmsg", "write", "writev", "sendto", "sendmsg")
# A read that fills the loop's copy buffer is spliced from then on.
COPY_BUFFER = 16 * 1024
CALLS = DATA_CALLS + ("splice",)


def traced_calls(path):
    """(call, fd, result) for every finished call in an strace -f log,
    joining calls that other threads interrupted."""
    started = re.compile(r"^(\d+)\s+(\w+)\((\d+)?")
    resumed = re.compile(r"^(\d+)\s+<\.\.\. (\w+) resumed>")
    result = re.compile(r"= (-?\d+)")
    pending = {}
    out = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = resumed.match(line)
            if m:
                tid, call = m.group(1), m.group(2)
                fd = pending.pop((tid, call), None)
            else:
                m = started.match(line)
                if not m or m.group(2) not in CALLS:
                    continue
                tid, call = m.group(1), m.group(2)
                fd = int(m.group(3)) if m.group(3) else None
                if "<unfinished ...>" in line:
                    pending[(tid, call)] = fd
                    continue
            r = result.findall(line)
            if r:
                out.append((call, fd, int(r[-1])))
    return out


def all_traced(pid):
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status", encoding="ascii") as f:
                tracer = next(int(l.split()[1]) for l in f if l.startswith("TracerPid:"))
        except (FileNotFoundError, ProcessLookupError, StopIteration):
            continue
        if tracer == 0:
            return False
    return True


@pytest.mark.skipif(shutil.which("strace") is None or os.geteuid() != 0,
                    reason="needs strace and root to trace the instance")
def test_bulk_moves_by_splice_not_through_the_process(vantrel, tmp_path):
    size = 24 * 1024 * 1024
    up = h.payload(size, seed=31)
    with h.Backend(h.exchange(size, seed=32)) as backend:
        local = h.addr_text(V4, free_port(V4))
        v = h.start_forwarder(vantrel, [(local, backend.text)])
        log = tmp_path / "strace.log"
        tracer = subprocess.Popen(
            ["strace", "-f", "-qq", "-o", str(log), "-e", "trace=" + ",".join(CALLS),
             "-p", str(v.pid)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE)
        try:
            h.wait_for(lambda: tracer.poll() is not None or all_traced(v.pid), 20,
                       "strace attached to every thread")
            assert tracer.poll() is None, tracer.stderr.read()
            with h.connect(V4, int(local.rsplit(":", 1)[1]), timeout=120) as c:
                client = h.render(c.getsockname())
                down = h.send_and_receive(c, up, limit=size, timeout=120)
            record = backend.next_record().wait(120)
            h.seen(v, h.end_line(client), timeout=60)
        finally:
            tracer.send_signal(signal.SIGINT)  # detaches, the instance runs on
            try:
                tracer.wait(timeout=30)
            except subprocess.TimeoutExpired:
                tracer.kill()
                tracer.wait(timeout=10)
        assert h.digest(record.received) == h.digest(up)
        assert h.digest(down) == h.digest(h.payload(size, 32))
        h.shut_down(v)

    calls = traced_calls(log)
    spliced = sum(r for call, _, r in calls if call == "splice" and r > 0)
    copied = [(call, fd, r) for call, fd, r in calls
              if call in ("recvfrom", "recvmsg", "read") and fd not in (1, 2) and r > 8]
    # Most bytes go into a pipe and out of it again, in both directions;
    # only the first read after the source ran dry is copied.
    assert spliced >= 4 * size * 0.9, f"only {spliced} bytes spliced for 2 x {size}"
    assert sum(r for _, _, r in copied) <= 2 * size * 0.1, f"{len(copied)} copies"
    # No copy is larger than the loop's buffer: a bulk read never passes
    # through the process whole.
    assert all(r <= COPY_BUFFER for _, _, r in copied), [c for c in copied if c[2] > COPY_BUFFER]


def descriptor_kinds(pid):
    kinds = {}
    for link in descriptor_links(pid).values():
        kind = link.split(":", 1)[0] if ":" in link else "file"
        kinds[kind] = kinds.get(kind, 0) + 1
    return kinds


def test_idle_relays_hold_only_their_sockets(vantrel):
    loops = len(os.sched_getaffinity(0))
    relays = 2 * loops + 16
    with h.Backend(h.echo) as backend:
        local = h.addr_text(V4, free_port(V4))
        v = h.start_forwarder(vantrel, [(local, backend.text)])
        before = descriptor_kinds(v.pid)
        clients = []
        try:
            for i in range(relays):
                c = h.connect(V4, int(local.rsplit(":", 1)[1]))
                clients.append(c)
                message = f"ping {i}".encode() * 1000
                c.sendall(message)
                assert h.recv_exactly(c, len(message)) == message
            for c in clients:
                h.seen(v, h.connection_line(h.render(c.getsockname()), backend.text))
            # Every relay has moved bytes both ways and now waits.
            after = descriptor_kinds(v.pid)
            assert after.get("socket", 0) - before.get("socket", 0) == 2 * relays, (before, after)
            # Spare pipes are kept per loop, a few at most; a pipe held by
            # each idle relay would outnumber them.
            new_pipes = (after.get("pipe", 0) - before.get("pipe", 0)) // 2
            assert new_pipes < relays, (before, after)
        finally:
            for c in clients:
                c.close()
        h.shut_down(v)
