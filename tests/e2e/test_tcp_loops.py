"""Every event loop accepts on each listener: connections to one listener
are relayed by more than one loop, whether they come one at a time and
stay open or come in a load of short ones. Each loop has an epoll set of
its own, which holds the sockets of the relays it runs; a loop's thread
spends CPU time only on what it accepted."""

import os
import socket
import threading

import pytest

import tcp_helpers as h
from conftest import cpu_ticks_by_thread, free_port

V4 = socket.AF_INET


def cores():
    return len(os.sched_getaffinity(0))


def inodes_to_port(pid, port):
    """The inodes of the process's TCP sockets connected to port."""
    found = set()
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}", encoding="ascii") as f:
            for row in f.read().splitlines()[1:]:
                fields = row.split()
                # The table is the whole namespace's: a connection that has
                # closed and waits out TIME_WAIT has no socket, shown as inode 0.
                inode = int(fields[9])
                if inode != 0 and int(fields[2].rsplit(":", 1)[1], 16) == port:
                    found.add(inode)
    return found


def exchange(port, text):
    with h.connect(V4, port) as c:
        c.sendall(text)
        c.shutdown(socket.SHUT_WR)
        return h.recv_until_eof(c) == text


def test_connections_one_at_a_time_spread_over_the_loops(vantrel):
    if cores() < 2:
        pytest.skip("needs two cores, so two loops")
    with h.Backend(h.echo) as backend:
        local = h.addr_text(V4, free_port(V4))
        v = h.start_forwarder(vantrel, [(local, backend.text)])
        port = int(local.rsplit(":", 1)[1])
        loops = cores()
        held = []
        try:
            # Each one made after the last one was relayed, and kept open:
            # an idle process wakes the same loop first every time, unless the
            # loops take turns by their load.
            for i in range(2 * loops):
                c = h.connect(V4, port)
                text = b"held %d" % i
                c.sendall(text)
                got = b""
                while len(got) < len(text):
                    got += c.recv(len(text) - len(got))
                assert got == text
                held.append(c)
            relayed = inodes_to_port(v.pid, backend.port)
            per_loop = sorted(len(inodes & relayed) for inodes in h.socket_inodes_by_loop(v.pid))
        finally:
            for c in held:
                c.close()
        assert sum(per_loop) == len(held), per_loop
        assert len([n for n in per_loop if n > 0]) >= 2, per_loop
        assert per_loop[-1] - per_loop[0] <= 2, per_loop
        h.shut_down(v)


def test_a_connection_load_is_relayed_by_several_loop_threads(vantrel):
    if cores() < 2:
        pytest.skip("needs two cores, so two loops")
    with h.Backend(h.echo) as backend:
        local = h.addr_text(V4, free_port(V4))
        v = h.start_forwarder(vantrel, [(local, backend.text)])
        port = int(local.rsplit(":", 1)[1])
        before = cpu_ticks_by_thread(v.pid)
        workers, per_worker = 16, 150
        failures = []

        def work(w):
            for i in range(per_worker):
                if not exchange(port, b"load %d %d" % (w, i)):
                    failures.append((w, i))

        threads = [threading.Thread(target=work, args=(w,)) for w in range(workers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        assert not any(t.is_alive() for t in threads), "the load did not end"
        assert not failures, failures[:5]
        after = cpu_ticks_by_thread(v.pid)
        busy = [tid for tid, t in after.items() if t - before.get(tid, 0) >= 1]
        assert len(busy) >= 2, (before, after)
        lines = h.shut_down(v)
    assert sum(1 for line in lines if line.endswith(" 结束\n")) == workers * per_worker
