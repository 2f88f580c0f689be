"""A flood of new client addresses under a lowered descriptor limit: every
request is answered, a client that keeps sending keeps its socket toward
the target, and no open failure is printed while an idle client socket can
be reclaimed. With room for the rest of the process, the client sockets stop
at half the limit and a TCP forwarder of the same process goes on accepting
and relaying; with less, the failed opens themselves reclaim sockets. A
second UDP forwarder meanwhile admits and serves new clients of its own.
Bounded in count and in time; a datagram that loopback drops is sent again,
a bounded number of times."""

import resource
import socket
import time

import pytest

import tcp_helpers
from conftest import BIN, free_port, open_descriptors
from udp_helpers import (START, Client, Target, answer_all, closing, echo, event_loops,
                         free_udp_port, listener_and_clients, stop, text, udp_config, wait_lines)

assert closing  # a fixture, used by name

REQUESTS = 5000
BATCH = 50
# Out of descriptors, the requests in flight at once stay below the room.
TIGHT_REQUESTS = 1000
TIGHT_BATCH = 8
LIMIT_FLOOR = 256
ROUND_SECONDS = 3.0
SENDS = 5
OPEN_FAILED = "连接 UDP 目标 "


def sanitized_with_asan():
    with open(BIN, "rb") as f:
        data = f.read()
    return b"__asan_init" in data or b"libasan.so" in data


def flood_source(i):
    """A source address of its own for every request, all on loopback."""
    return f"127.1.{i // 250}.{i % 250 + 1}"


def tcp_round_trip(port, data):
    with tcp_helpers.connect(socket.AF_INET, port) as c:
        c.sendall(data)
        c.shutdown(socket.SHUT_WR)
        return tcp_helpers.recv_until_eof(c)


def flood(v, udp_port, requests, batch, steady, between=None):
    """requests datagrams, each from a new source address, batch of them at
    a time, and after each batch's answers one from the steady client;
    between(first) runs after each batch.

    The steady client's datagram goes once the batch's are answered: its
    socket is then the most recently used, by a whole round trip, when the
    next batch's new clients reclaim the least recently used ones. Sent
    together, four receive threads may take it before some of its batch's
    datagrams, and it may be older than they are by a few microseconds."""
    for first in range(0, requests, batch):
        sockets = []
        try:
            for i in range(first, min(first + batch, requests)):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                sockets.append(s)
                s.bind((flood_source(i), 0))
            to = ("127.0.0.1", udp_port)
            sent = [(s, b"flood %d" % (first + n), to) for n, s in enumerate(sockets)]
            left = answer_all(sent, SENDS, ROUND_SECONDS)
            left.update(answer_all([(steady.sock, b"steady %d" % first, to)], SENDS,
                                   ROUND_SECONDS))
            assert not left, (f"{len(left)} requests of the batch from {first} unanswered; "
                              f"err={v.err_lines!r}")
        finally:
            for s in sockets:
                s.close()
        if between:
            between(first)


def steady_kept_its_socket(target, prefix=b"steady"):
    """The client that sent in every batch was never the least recently used."""
    return len({sender for data, sender in list(target.log) if data.startswith(prefix)}) == 1


def test_client_sockets_stop_at_half_the_limit(vantrel, closing):
    """The half of the limit that the client sockets leave holds all the
    rest (the process's own descriptors, the TCP relays' pipes, two at most
    on each loop): the client sockets stop at their bound, and TCP goes on."""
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
    baseline = open_descriptors(v.pid)
    limit = max(LIMIT_FLOOR, 2 * (baseline + 4 * event_loops() + 32))
    resource.prlimit(v.pid, resource.RLIMIT_NOFILE, (limit, limit))
    steady = closing(Client())

    def tcp_meanwhile(first):
        expected = b"tcp %d" % first
        assert tcp_round_trip(tcp_port, expected) == expected

    flood(v, udp_port, REQUESTS, BATCH, steady, tcp_meanwhile)
    assert not [line for line in v.out_lines if line.startswith(OPEN_FAILED)]
    assert steady_kept_its_socket(target)
    # The client sockets: at most half the limit, and a few closing. The
    # other sockets are the bound one and the TCP listener.
    _, others = listener_and_clients(v.pid, udp_port)
    assert len(others) <= limit // 2 + 8
    assert stop(v) == 0


def test_client_sockets_out_of_descriptors_before_the_bound(vantrel, closing):
    """A limit below twice what the process holds without clients: new
    client sockets fail for lack of descriptors before their bound, and each
    such failure reclaims the least recently used idle one instead."""
    if sanitized_with_asan():
        # UndefinedBehaviorSanitizer checks a dynamic type through a pipe of
        # its own, and with no descriptor left it halts the process.
        pytest.skip("the sanitizer needs a free descriptor of its own")
    target = closing(Target("127.0.0.1", reply=echo, rcvbuf=4 << 20))
    udp_port = free_udp_port()
    udp_local = text("127.0.0.1", udp_port)
    v = vantrel(udp_config((udp_local, target.address)))
    wait_lines(v, START.format(udp_local, target.address))
    baseline = open_descriptors(v.pid)
    room = max(TIGHT_BATCH + 4, baseline // 2)
    limit = baseline + room  # half of it is more than the room
    resource.prlimit(v.pid, resource.RLIMIT_NOFILE, (limit, limit))
    steady = closing(Client())

    flood(v, udp_port, TIGHT_REQUESTS, TIGHT_BATCH, steady)
    assert not [line for line in v.out_lines if line.startswith(OPEN_FAILED)]
    assert steady_kept_its_socket(target)
    _, others = listener_and_clients(v.pid, udp_port)
    assert len(others) <= room
    assert stop(v) == 0


def test_another_forwarder_admits_new_clients_beside_a_flood(vantrel, closing):
    """Two forwarders share the client sockets' bound. While new source
    addresses flood one of them past it, each reclaiming an idle socket,
    the other goes on admitting new clients of its own and serving its
    steady one, which keeps its socket: no admission waits behind another's
    reclaim."""
    flooded = closing(Target("127.0.0.1", reply=echo, rcvbuf=4 << 20))
    other = closing(Target("127.0.0.1", reply=echo))
    ports = [free_udp_port() for _ in range(2)]
    assert ports[0] != ports[1]
    local = [text("127.0.0.1", port) for port in ports]
    v = vantrel(udp_config((local[0], flooded.address), (local[1], other.address)))
    wait_lines(v, START.format(local[0], flooded.address), START.format(local[1], other.address))
    baseline = open_descriptors(v.pid)
    limit = max(LIMIT_FLOOR, 2 * (baseline + 4 * event_loops() + 32))
    resource.prlimit(v.pid, resource.RLIMIT_NOFILE, (limit, limit))
    steady = closing(Client())
    other_steady = closing(Client())

    def other_forwarder_meanwhile(first):
        n = first // BATCH
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as newcomer:
            newcomer.bind((f"127.2.{n // 250}.{n % 250 + 1}", 0))
            to = ("127.0.0.1", ports[1])
            left = answer_all([(newcomer, b"other new %d" % first, to),
                               (other_steady.sock, b"other steady %d" % first, to)], SENDS,
                              ROUND_SECONDS)
        assert not left, f"the other forwarder left {len(left)} unanswered after batch {first}"

    flood(v, ports[0], REQUESTS, BATCH, steady, other_forwarder_meanwhile)
    assert not [line for line in v.out_lines if line.startswith(OPEN_FAILED)]
    assert steady_kept_its_socket(flooded)
    assert steady_kept_its_socket(other, b"other steady")
    assert stop(v) == 0
