"""Descriptor exhaustion: the forwarder started with a low open-file limit
(prlimit) and driven past it.

TCP pass: flooded with more connections than it has descriptors for, it
keeps running, writes the accept failure line of its contract (each one
exactly "接受连接失败: accept tcp <listener>: accept: too many open files"),
never crashes, and once the flood's connections are gone it relays
byte-exact again, with no further accept failure; then it shuts down with
status 0.

UDP pass: when a new client's socket cannot be opened, each datagram of
that client gives "连接 UDP 目标 <target> 失败: ..." naming the failure, and
nothing is relayed for it, while clients whose sockets exist are still
served; once descriptors are free again, the refused clients' next
datagrams are relayed.
"""

import os
import re
import socket
import time

import pytest

import loadgen
import stress_lib
from stress_lib import figure, scaled

LIMIT = scaled("nofile", 256, 1024, sanitized=256)
# Beyond what the forwarder can hold at LIMIT: two descriptors a relay.
FLOOD = scaled("flood", 400, 1500, sanitized=400)


def skip_under_ubsan():
    """UndefinedBehaviorSanitizer's check of a dynamic type first tests that
    the object's memory can be read, through a pipe of its own; with no
    descriptor left that test fails and the check reports the first virtual
    call on each type as one on an invalid object, and halts the process. No
    run-time option turns that check off, so these cases cannot run there."""
    if stress_lib.sanitizer() == "asan":
        pytest.skip("the sanitizer's type check needs a free descriptor of its own")


def open_flood(addr, n):
    """n connections to addr that send nothing and stay open. The system
    completes them into the listener's backlog whether or not the
    forwarder can take them."""
    socks = []
    for _ in range(n):
        s = socket.socket()
        s.settimeout(10)
        s.connect(addr)
        socks.append(s)
    return socks


# Each event loop of the forwarder (one per core) holds three descriptors of
# its own. The tight limit leaves room for only a few relays beyond those,
# fewer than there are loops: descriptors run out before every loop has had
# a connection.
TIGHT = 3 * len(os.sched_getaffinity(0)) + 24


@pytest.mark.parametrize("nofile", [TIGHT, LIMIT], ids=["tight", "low"])
def test_tcp_accept_fails_without_descriptors_and_recovers(forwarder, nofile):
    skip_under_ubsan()
    echo = stress_lib.EchoServer()
    flood = []
    try:
        port = stress_lib.free_port()
        fwd = forwarder(stress_lib.config(tcp=[(f"127.0.0.1:{port}", f"127.0.0.1:{echo.port}")]),
                        nofile=nofile)
        fwd.wait_started(tcp=1)
        idle = fwd.fd_kinds()
        idle_sockets = idle.get("socket", 0)
        ok, _ = stress_lib.echo_transfer(("127.0.0.1", port), 1 << 16)
        assert ok

        flood = open_flood(("127.0.0.1", port), FLOOD)
        fwd.wait_count("accept_fail", 3, 60, "accept failures once descriptors ran out")
        assert fwd.alive()
        held = fwd.count("conn")

        released = time.monotonic()
        for s in flood:
            s.close()
        flood = []
        # Every relay of the flood ends (clients that waited in the backlog
        # are taken and end at once): the sockets go back to the listener's.
        stress_lib.wait_until(lambda: fwd.fd_kinds().get("socket", 0) <= idle_sockets, 60,
                              "the flood's relays to end")
        # The lines of the failures written so far may still be on their way
        # through the pipe, many thousands of them: count them once the
        # reader has caught up, that is once the count holds still.
        seen = [-1]

        def settled():
            now = fwd.count("accept_fail")
            still = now == seen[0]
            seen[0] = now
            return still

        stress_lib.wait_until(settled, 60, "the failure lines to be read", interval=0.5)
        failures = seen[0]
        ok, _ = stress_lib.echo_transfer(("127.0.0.1", port), 4 << 20, seed=1)
        recovered = time.monotonic() - released
        assert ok, "no byte-exact relay after the descriptors were free again"
        # Nothing was waiting any more, so nothing failed any more.
        assert fwd.count("accept_fail") == failures

        expected = f"接受连接失败: accept tcp 127.0.0.1:{port}: accept: too many open files"
        wrong = [line.text for line in fwd.of_kind("accept_fail") if line.text != expected]
        assert not wrong, wrong[:3]
        # A relay accepted with the last descriptor may fail to open its
        # target connection: the connect failure line, for the same cause.
        dial = re.compile(rf"无法连接到 127\.0\.0\.1:{echo.port}: dial tcp 127\.0\.0\.1:{echo.port}: "
                          r"(socket: )?too many open files")
        wrong = [line.text for line in fwd.of_kind("dial_fail") if not dial.fullmatch(line.text)]
        assert not wrong, wrong[:3]
        assert fwd.count("unknown") == 0 and fwd.count("copy_fail") == 0, fwd.summary()

        rc, took = fwd.terminate()
        assert rc == 0, fwd.summary()
        assert fwd.count("closed") == 1 and fwd.count("all_done") == 1
        figure("descriptor exhaustion, tcp", nofile=nofile, idle_fds=sum(idle.values()),
               flood=FLOOD, relays_held_when_out=held, accept_failure_lines=failures,
               connect_failure_lines=fwd.count("dial_fail"),
               seconds_from_release_to_relay=round(recovered, 2))
    finally:
        for s in flood:
            s.close()
        echo.close()


def udp_client():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    return s


def exchange(fwd, s, addr, payload, failures_before, timeout=10):
    """Sends payload from s; returns "reply" when it comes back whole, or
    "refused" when the forwarder writes one more client-socket failure."""
    s.sendto(payload, addr)
    s.settimeout(0.02)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            data = s.recv(65536)
            assert data == payload, (data[:40], payload[:40])
            return "reply"
        except socket.timeout:
            pass
        if fwd.count("udp_dial_fail") > failures_before:
            return "refused"
    raise AssertionError(f"neither a reply nor a failure line within {timeout}s; {fwd.summary()}")


def test_udp_client_sockets_are_reclaimed_when_descriptors_run_short(forwarder):
    skip_under_ubsan()
    echo_tcp = stress_lib.EchoServer()
    echo_udp = loadgen.UdpTarget()
    held = []
    clients = []
    try:
        tcp_port = stress_lib.free_port()
        udp_port = stress_lib.free_port(kind=socket.SOCK_DGRAM)
        target = f"127.0.0.1:{echo_udp.port}"
        fwd = forwarder(stress_lib.config(
            tcp=[(f"127.0.0.1:{tcp_port}", f"127.0.0.1:{echo_tcp.port}")],
            udp=[(f"127.0.0.1:{udp_port}", target)]), nofile=LIMIT)
        fwd.wait_started(tcp=1, udp=1)
        addr = ("127.0.0.1", udp_port)
        old = udp_client()
        assert exchange(fwd, old, addr, b"old 0", 0) == "reply"

        # Relays held open meanwhile: TCP shares the descriptor limit.
        for _ in range(6):
            s = socket.create_connection(("127.0.0.1", tcp_port), timeout=10)
            s.sendall(b"x")
            assert s.recv(1) == b"x"
            held.append(s)

        # More new clients than the limit leaves descriptors for: the
        # sockets of clients gone quiet make room, so every one is served.
        served = 0
        for i in range(2 * LIMIT):
            s = udp_client()
            clients.append(s)
            assert exchange(fwd, s, addr, b"new %d" % i, fwd.count("udp_dial_fail")) == "reply", i
            served += 1
            if len(clients) > 16:
                clients.pop(0).close()  # the test's own descriptors stay few
            assert fwd.fds() <= LIMIT
        # The first client's socket was reclaimed long ago: it gets a new one.
        assert exchange(fwd, old, addr, b"old 1", fwd.count("udp_dial_fail")) == "reply"
        # TCP still accepts and relays beside it.
        for s in held:
            s.sendall(b"y")
            assert s.recv(1) == b"y"
        with socket.create_connection(("127.0.0.1", tcp_port), timeout=10) as s:
            s.sendall(b"z")
            assert s.recv(1) == b"z"
        assert fwd.alive()
        assert fwd.count("udp_dial_fail") == 0, fwd.summary()
        assert fwd.count("unknown") == 0 and fwd.count("udp_reply_fail") == 0, fwd.summary()

        for s in held:
            s.close()
        held = []
        rc, _ = fwd.terminate()
        assert rc == 0, fwd.summary()
        assert fwd.count("udp_stopped") == 1 and fwd.count("all_done") == 1
        figure("descriptor pressure, udp", nofile=LIMIT, clients_served=served + 1,
               failure_lines=fwd.count("udp_dial_fail"))
    finally:
        for s in held + clients:
            s.close()
        echo_tcp.close()
        echo_udp.close()
