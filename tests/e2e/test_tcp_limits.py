"""The forwarder when file descriptors run out: the test lowers the running
instance's own limit on open files (prlimit) so that exactly 0, 1 or 2
descriptors are free, and raises it again afterwards."""

import os
import re
import resource
import socket

import pytest

import tcp_helpers as h
from conftest import free_port

V4 = socket.AF_INET

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="prlimit on another process needs root")


def free_descriptors(pid):
    used = {int(name) for name in os.listdir(f"/proc/{pid}/fd")}
    n = 0
    while True:
        if n not in used:
            yield n
        n += 1


def maps_ubsan(pid):
    with open(f"/proc/{pid}/maps", encoding="ascii", errors="replace") as f:
        return "libubsan" in f.read()


def leave_free(pid, count):
    """Lowers the soft limit so that only the count lowest free descriptors
    can be opened; returns the limits to restore."""
    if maps_ubsan(pid):
        # Its checks of dynamic types probe memory through a pipe of their
        # own, and fail for want of a descriptor: not the forwarder's fault.
        pytest.skip("the UndefinedBehaviorSanitizer runtime needs free descriptors itself")
    old = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    gen = free_descriptors(pid)
    free = [next(gen) for _ in range(count + 1)]
    # Below the limit lie exactly `count` free numbers.
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (free[count], old[1]))
    return old


REFUSED = 3


@needs_root
def test_no_descriptor_left_refuses_each_connection_with_one_line(vantrel):
    """With nothing free, each connection that comes is taken off the
    backlog and closed, with one failure line; nothing else is printed
    while none comes, and once a descriptor is free the next connection is
    relayed."""
    with h.Backend(h.echo) as backend:
        local = h.addr_text(V4, free_port(V4))
        port = int(local.rsplit(":", 1)[1])
        v = h.start_forwarder(vantrel, [(local, backend.text)])
        old = leave_free(v.pid, 0)
        pattern = re.compile(
            f"接受连接失败: accept tcp {re.escape(local)}: (accept4?: )?too many open files\n")
        try:
            for n in range(1, REFUSED + 1):
                with h.connect(V4, port) as c:
                    try:
                        assert h.recv_until_eof(c) == b""
                    except ConnectionResetError:
                        pass
                line = v.wait_line("接受连接失败")
                assert pattern.fullmatch(line), line
                failures = [x for x in v.out_lines if x.startswith("接受连接失败")]
                assert len(failures) == n, failures[:5]
        finally:
            resource.prlimit(v.pid, resource.RLIMIT_NOFILE, old)
        with h.connect(V4, port) as c:
            client = h.render(c.getsockname())
            c.sendall(b"accepted at last")
            c.shutdown(socket.SHUT_WR)
            assert h.recv_until_eof(c) == b"accepted at last"
        h.seen(v, h.end_line(client), timeout=20)
        lines = h.shut_down(v)
    assert h.client_lines(lines, client) == [h.connection_line(client, backend.text),
                                             h.end_line(client)]
    assert len([x for x in lines if x.startswith("接受连接失败")]) == REFUSED
    assert f"监听器 {local} 已关闭\n" in lines


@needs_root
def test_no_descriptor_for_the_target_connection(vantrel):
    with h.Backend(h.echo) as backend:
        local = h.addr_text(V4, free_port(V4))
        v = h.start_forwarder(vantrel, [(local, backend.text)])
        old = leave_free(v.pid, 1)  # the accepted connection takes it
        try:
            with h.connect(V4, int(local.rsplit(":", 1)[1])) as c:
                client = h.render(c.getsockname())
                line = v.wait_line("无法连接到")
                assert line == (f"无法连接到 {backend.text}: dial tcp {backend.text}: "
                                "socket: too many open files\n"), line
                assert h.recv_until_eof(c) == b""
        finally:
            resource.prlimit(v.pid, resource.RLIMIT_NOFILE, old)
        lines = h.shut_down(v)
    backend.assert_untouched()
    assert h.client_lines(lines, client) == []


@needs_root
def test_relay_without_a_pipe_still_copies_every_byte(vantrel):
    """Both connections open, but no pipe for splice can be made: the copy
    goes through the process instead, byte-exact, in both directions."""
    up = h.payload(2 * 1024 * 1024 + 11, seed=21)
    down_size = 3 * 1024 * 1024 + 7
    with h.Backend(h.exchange(down_size, seed=22)) as backend:
        local = h.addr_text(V4, free_port(V4))
        v = h.start_forwarder(vantrel, [(local, backend.text)])
        old = leave_free(v.pid, 2)
        try:
            with h.connect(V4, int(local.rsplit(":", 1)[1])) as c:
                client = h.render(c.getsockname())
                down = h.send_and_receive(c, up, limit=down_size)
            record = backend.next_record().wait()
            h.seen(v, h.end_line(client), timeout=20)
        finally:
            resource.prlimit(v.pid, resource.RLIMIT_NOFILE, old)
        assert h.digest(record.received) == h.digest(up)
        assert h.digest(down) == h.digest(h.payload(down_size, 22))
        lines = h.shut_down(v)
    assert h.client_lines(lines, client) == [h.connection_line(client, backend.text),
                                             h.end_line(client)]
