"""The connect to a target name with addresses of both families, in a network
namespace of the test's own whose hosts file maps the name: the first family
does not answer (or refuses), the other one does."""

import socket
import time

import pytest

import tcp_helpers as h
from conftest import free_port

V4, V6 = socket.AF_INET, socket.AF_INET6
NAME = "dual.test"
FALLBACK_DELAY = 0.3


@pytest.fixture
def netns():
    if not h.netns_usable():
        pytest.skip("needs root and ip(8) for a network namespace")
    try:
        ns = h.NetNs(hosts=f"::1 {NAME}\n127.0.0.1 {NAME}\n")
    except OSError as e:
        pytest.skip(f"no network namespace: {e}")
    started = []
    ns.started = started
    try:
        order = ns.resolve(NAME)
        families = [V6 if ":" in a else V4 for a in order]
        if set(families) != {V4, V6}:
            pytest.skip(f"{NAME} does not resolve to both families in the namespace: {order}")
        ns.first = families[0]
        ns.other = V4 if ns.first == V6 else V6
        yield ns
    finally:
        for v in started:
            v.stop()
        ns.close()


def same_port_pair(first, other):
    """Sockets bound to one port on both loopback addresses."""
    for _ in range(50):
        a = socket.socket(first, socket.SOCK_STREAM)
        a.bind((h.LOOPBACK[first], 0))
        port = a.getsockname()[1]
        b = socket.socket(other, socket.SOCK_STREAM)
        try:
            b.bind((h.LOOPBACK[other], port))
            return a, b, port
        except OSError:
            a.close()
            b.close()
    raise AssertionError("no port free on both families")


def make_silent(sock):
    """Turns a bound socket into a listener that drops every further SYN."""
    sock.listen(0)
    filler = socket.socket(sock.family, socket.SOCK_STREAM)
    filler.settimeout(h.IO_TIMEOUT)
    filler.connect(sock.getsockname()[:2])
    return filler


@pytest.mark.parametrize("first_family", ["silent", "refusing"])
def test_connect_falls_back_to_the_other_family(netns, tmp_path, first_family):
    ns = netns
    first_sock, other_sock, port = ns.call(same_port_pair, ns.first, ns.other)
    held = [first_sock]
    if first_family == "silent":
        held.append(ns.call(make_silent, first_sock))
    backend = h.Backend(h.echo, sock=other_sock)
    try:
        local_port = ns.call(free_port, V4)
        local, target = f"127.0.0.1:{local_port}", f"{NAME}:{port}"
        v = h.start_in(ns, tmp_path, [(local, target)])
        started = time.monotonic()
        c = ns.call(h.connect, V4, local_port)
        with c:
            client = h.render(c.getsockname())
            c.sendall(b"over the other family")
            c.shutdown(socket.SHUT_WR)
            assert h.recv_until_eof(c) == b"over the other family"
        record = backend.next_record().wait()
        assert record.peer[0] == h.LOOPBACK[ns.other]
        waited = record.accepted_at - started
        if first_family == "silent":
            # The other family is tried only once the first has had its time.
            assert waited >= FALLBACK_DELAY - 0.05
        else:
            # A first family that has refused throughout leaves only the
            # other one: it is tried at once, not after the delay.
            assert waited < FALLBACK_DELAY - 0.05
        h.seen(v, h.end_line(client))
        if h.pidfd_supported():
            # The abandoned attempt toward the first family is closed.
            def no_attempt_left():
                with h.ForeignSockets(v.pid) as theirs:
                    return not theirs.connecting()
            h.wait_for(no_attempt_left, 20, "the abandoned connect closed")
        lines = h.shut_down(v)
        assert h.client_lines(lines, client) == [h.connection_line(client, target),
                                                 h.end_line(client)]
    finally:
        backend.close()
        for s in held:
            s.close()


def test_every_family_refusing_reports_the_first_address(netns, tmp_path):
    ns = netns
    first_sock, other_sock, port = ns.call(same_port_pair, ns.first, ns.other)
    with first_sock, other_sock:
        local_port = ns.call(free_port, V4)
        local, target = f"127.0.0.1:{local_port}", f"{NAME}:{port}"
        v = h.start_in(ns, tmp_path, [(local, target)])
        with ns.call(h.connect, V4, local_port) as c:
            first = h.render((h.LOOPBACK[ns.first], port))
            h.seen(v, f"无法连接到 {target}: dial tcp {first}: connect: connection refused\n")
            assert h.recv_until_eof(c) == b""
        lines = h.shut_down(v)
    assert not any(line.startswith("连接 ") for line in lines), lines
