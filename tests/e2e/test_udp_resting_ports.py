"""A reply that its target holds past the exchange's wait, after the socket
it was meant for was reclaimed for a new client: it never reaches the new
client. The instance runs in a network namespace of the test's own, with an
ephemeral range exactly as wide as the client sockets' bound, so that the
reclaimed socket's port is the only one the system can give the next
client socket; every client binds a port outside the range. The new client
is served once the port has rested, and the other clients all along.
Bounded in count and in time."""

import os
import resource
import socket
import time

import pytest

from conftest import open_descriptors
from udp_helpers import (NO_REPLY, START, Target, namespaced, stop, udp_config, wait_for,
                         wait_line_with, wait_lines)

assert namespaced  # a fixture, used by name

LISTEN_PORT, TARGET_PORT = 30000, 30001
CLIENT_PORTS = 20000  # the clients' own ports, below the range
RANGE_LOW = 40000
SLACK = 16  # descriptors above the bound's, for the sockets of a try
OPEN_FAILED = "连接 UDP 目标 "
HELD = b"hold this one"
LATE = b"late, for the first client"
SENDS = 5
ROUND_SECONDS = 3.0
# The port rests this long after its client's last datagram; the late reply
# comes within it.
REST_SECONDS = 4.0
SERVED_SECONDS = 20.0  # the port rests a few seconds; generous for sanitizers


def round_trip(s, data):
    """Sends data to the forwarder until it comes back, at most SENDS times;
    returns every datagram received meanwhile."""
    got = []
    s.settimeout(ROUND_SECONDS)
    for _ in range(SENDS):
        s.sendto(data, ("127.0.0.1", LISTEN_PORT))
        try:
            while data not in got:
                got.append(s.recvfrom(65536)[0])
        except socket.timeout:
            continue
        return got
    raise AssertionError(f"{data!r} not answered in {SENDS} sends; got {got!r}")


def test_a_late_reply_never_reaches_the_next_client_of_its_port(namespaced):
    if os.geteuid() != 0:
        pytest.skip("prlimit on another process needs root")
    local, target = f"127.0.0.1:{LISTEN_PORT}", f"127.0.0.1:{TARGET_PORT}"
    v = namespaced(udp_config((local, target)))
    wait_lines(v, START.format(local, target))

    # The client sockets' bound is half the limit, and the range holds just
    # as many ports: at the bound no port of the range is free.
    bound = open_descriptors(v.pid) + SLACK
    resource.prlimit(v.pid, resource.RLIMIT_NOFILE, (2 * bound, 2 * bound))
    v.run("sh", "-c", f"echo '{RANGE_LOW} {RANGE_LOW + bound - 1}' "
          "> /proc/sys/net/ipv4/ip_local_port_range")

    held = {}

    def reply(data, sender):
        if data == HELD:
            held["to"] = sender
            return []
        return [data]

    server = v.socket(socket.AF_INET)
    server.bind(("127.0.0.1", TARGET_PORT))
    tgt = Target(sock=server, reply=reply)
    clients = []
    try:
        def client():
            s = v.socket(socket.AF_INET)
            s.bind(("127.0.0.1", CLIENT_PORTS + len(clients)))
            clients.append(s)
            return s

        first = client()
        held_at = time.monotonic()
        first.sendto(HELD, ("127.0.0.1", LISTEN_PORT))
        wait_for(lambda: "to" in held, what="the held request at the target", proc=v)
        first_port = held["to"][1]
        assert RANGE_LOW <= first_port < RANGE_LOW + bound
        for n in range(1, bound):
            round_trip(client(), b"fill %d" % n)
        # The first client's exchange gave up, and its socket is idle; once
        # the others have been used again it is the one idle the longest.
        wait_line_with(v, NO_REPLY, timeout=15)
        for n, s in enumerate(clients[1:], 1):
            round_trip(s, b"again %d" % n)

        nxt = client()
        nxt.sendto(b"next 0", ("127.0.0.1", LISTEN_PORT))
        wait_for(lambda: any(d == b"next 0" for d, _ in list(tgt.log))
                 or any(line.startswith(OPEN_FAILED) for line in list(v.out_lines)),
                 what="the next client forwarded or refused", proc=v)
        # Its first datagram took a port other than the held one's, or none.
        assert all(sender[1] != first_port for d, sender in list(tgt.log) if d == b"next 0")
        if time.monotonic() - held_at >= REST_SECONDS:
            pytest.skip("too slow here: the late reply would come after the port's rest")
        server.sendto(LATE, held["to"])

        got = []
        deadline = time.monotonic() + SERVED_SECONDS
        served = False
        n = 0
        while not served and time.monotonic() < deadline:
            n += 1
            data = b"next %d" % n
            nxt.settimeout(0.5)
            nxt.sendto(data, ("127.0.0.1", LISTEN_PORT))
            try:
                while not served:
                    got.append(nxt.recvfrom(65536)[0])
                    served = got[-1] == data
            except socket.timeout:
                pass
        assert LATE not in got, f"the next client got the first one's reply: {got!r}"
        assert served, f"the next client was never served; got {got!r}; out={v.out_lines[-5:]!r}"
        # Whatever the next client was answered was its own.
        assert all(d.startswith(b"next ") for d in got), got
        # The other clients were never held up.
        assert round_trip(clients[1], b"fill again")[-1] == b"fill again"
        assert stop(v) == 0
    finally:
        tgt.close()
        for s in clients:
            s.close()
