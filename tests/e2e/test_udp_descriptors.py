"""A flood of new client addresses under a lowered descriptor limit: every
request is answered, a TCP forwarder of the same process goes on accepting
and relaying, a client that keeps sending keeps its socket toward the
target, and the process ends up holding no more client sockets than half
its limit. Bounded in count and in time; a datagram that loopback drops is
sent again, a bounded number of times."""

import os
import resource
import selectors
import socket
import time

import tcp_helpers
from conftest import free_port
from udp_helpers import (START, Client, Target, closing, echo, free_udp_port, listener_and_clients,
                         stop, text, wait_lines)

assert closing  # a fixture, used by name

REQUESTS = 5000
BATCH = 50
LIMIT_FLOOR = 256
ROUND_SECONDS = 3.0
SENDS = 5
OPEN_FAILED = "连接 UDP 目标 "


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def flood_source(i):
    """A source address of its own for every request, all on loopback."""
    return f"127.1.{i // 250}.{i % 250 + 1}"


def answer_all(requests, port):
    """Sends each (socket, data) to the forwarder until its echo comes back,
    at most SENDS times; returns the requests left unanswered."""
    pending = dict(requests)
    for _ in range(SENDS):
        if not pending:
            break
        for s, data in pending.items():
            s.sendto(data, ("127.0.0.1", port))
        deadline = time.monotonic() + ROUND_SECONDS
        with selectors.DefaultSelector() as sel:
            for s in pending:
                sel.register(s, selectors.EVENT_READ)
            while pending and time.monotonic() < deadline:
                for key, _ in sel.select(timeout=0.2):
                    s = key.fileobj
                    data, source = s.recvfrom(65536)
                    assert source == ("127.0.0.1", port)
                    if data == pending.get(s):
                        del pending[s]
                        sel.unregister(s)
    return pending


def tcp_round_trip(port, data):
    with tcp_helpers.connect(socket.AF_INET, port) as c:
        c.sendall(data)
        c.shutdown(socket.SHUT_WR)
        return tcp_helpers.recv_until_eof(c)


def test_new_clients_recycle_descriptors_below_the_limit(vantrel, closing):
    target = closing(Target("127.0.0.1", reply=echo, rcvbuf=4 << 20))
    backend = closing(tcp_helpers.Backend(tcp_helpers.echo))
    udp_port = free_udp_port()
    tcp_port = free_port(socket.AF_INET)
    udp_local = text("127.0.0.1", udp_port)
    tcp_local = text("127.0.0.1", tcp_port)
    v = vantrel("global {\n"
                f"    LU = {udp_local} -> {target.address};\n"
                f"    LT = {tcp_local} -> {backend.text};\n"
                "}\n")
    wait_lines(v, START.format(udp_local, target.address),
               f"代理服务启动: {tcp_local} -> {backend.text}\n")

    baseline = descriptors(v.pid)
    limit = max(LIMIT_FLOOR, 2 * baseline + 64)
    resource.prlimit(v.pid, resource.RLIMIT_NOFILE, (limit, limit))
    steady = closing(Client())

    for first in range(0, REQUESTS, BATCH):
        flood = []
        try:
            for i in range(first, min(first + BATCH, REQUESTS)):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                flood.append(s)
                s.bind((flood_source(i), 0))
            requests = [(s, b"flood %d" % (first + n)) for n, s in enumerate(flood)]
            requests.append((steady.sock, b"steady %d" % first))
            left = answer_all(requests, udp_port)
            assert not left, (f"{len(left)} requests of the batch from {first} unanswered; "
                              f"err={v.err_lines!r}")
        finally:
            for s in flood:
                s.close()
        expected = b"tcp %d" % first
        assert tcp_round_trip(tcp_port, expected) == expected

    assert not [line for line in v.out_lines if line.startswith(OPEN_FAILED)]
    # The client that sent in every batch was never the least recently used.
    steady_sources = {sender for data, sender in list(target.log) if data.startswith(b"steady")}
    assert len(steady_sources) == 1
    # The client sockets: at most half the limit, and a few closing. The
    # other sockets are the bound one and the TCP listener; the descriptors
    # that are not sockets (the loops' own, the TCP relays' pipes) count
    # against the limit as well.
    _, others = listener_and_clients(v.pid, udp_port)
    assert len(others) <= limit // 2 + 8
    assert descriptors(v.pid) <= limit
    assert stop(v) == 0
