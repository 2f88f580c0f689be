"""A forwarder spread over event loops: one bound socket that each of its
loops holds a descriptor of, client sockets on each of them, replies from
the bound port whichever loop sends them, and a shutdown that closes all of
it, so that the port is free once the process has ended."""

import errno
import select
import socket
import time

import pytest

from udp_helpers import (CLOSED, CLOSING, LAST, NO_REPLY, SIGNAL_LINE, START, Client, Target,
                         assert_one_socket_per_client, closing, echo, family_of, free_udp_port,
                         have_ipv6, listener_and_clients, start_udp, stop, text, wait_for)

assert closing  # a fixture, used by name

CLIENTS = 32
IN_FLIGHT = 4  # datagrams each client sends back to back
ROUNDS = 5
ROUND_SECONDS = 3.0
HOSTS = ["127.0.0.1", "::1"]


def need(host):
    if ":" in host and not have_ipv6():
        pytest.skip("no IPv6 loopback")


def bind_fails(host, port):
    """The errno of binding the port, or 0 when the bind succeeds."""
    with socket.socket(family_of(host), socket.SOCK_DGRAM) as s:
        try:
            s.bind((host, port))
        except OSError as e:
            return e.errno
    return 0


@pytest.mark.parametrize("host", HOSTS)
def test_clients_at_once_with_several_in_flight_are_all_served(vantrel, closing, host):
    """Every client gets every one of its replies, from the bound port,
    through one socket of its own; the bound socket stays one socket."""
    need(host)
    target = closing(Target(host, reply=echo, rcvbuf=4 << 20))
    port = free_udp_port(host)
    v = start_udp(vantrel, (text(host, port), target.address))
    clients = [closing(Client(host)) for _ in range(CLIENTS)]
    expected = {i: {b"%d/%d" % (i, k) for k in range(IN_FLIGHT)} for i in range(CLIENTS)}
    got = {i: set() for i in range(CLIENTS)}
    by_fd = {c.sock.fileno(): i for i, c in enumerate(clients)}

    for _ in range(ROUNDS):
        # A datagram lost under the burst is sent again in the next round.
        waiting = [i for i in range(CLIENTS) if got[i] != expected[i]]
        if not waiting:
            break
        for i in waiting:
            for payload in sorted(expected[i] - got[i]):
                clients[i].send(payload, host, port)
        deadline = time.monotonic() + ROUND_SECONDS
        for i in waiting:
            clients[i].sock.settimeout(0)
        while any(got[i] != expected[i] for i in waiting) and time.monotonic() < deadline:
            ready, _, _ = select.select([clients[i].sock for i in waiting], [], [], 0.2)
            for s in ready:
                try:
                    data, source = s.recvfrom(65536)
                except BlockingIOError:
                    continue
                i = by_fd[s.fileno()]
                assert data in expected[i], "a reply reached another client"
                assert (source[0], source[1]) == (host, port)
                got[i].add(data)

    assert got == expected
    assert_one_socket_per_client(target, range(CLIENTS), lambda data: int(data.split(b"/")[0]))
    assert listener_and_clients(v.pid, port) == (1, [1] * CLIENTS)
    assert stop(v) == 0


@pytest.mark.parametrize("host", HOSTS)
def test_shutdown_with_exchanges_pending_on_every_loop_frees_the_port(vantrel, closing, host):
    """Clients spread over the loops each leave an exchange waiting for a
    silent target; the shutdown ends them all (as closed, not timed out),
    writes its lines in order, and leaves the port free."""
    need(host)
    target = closing(Target(host))
    port = free_udp_port(host)
    local = text(host, port)
    v = start_udp(vantrel, (local, target.address))
    clients = [closing(Client(host)) for _ in range(CLIENTS)]
    for i, c in enumerate(clients):
        c.send(b"pending %d" % i, host, port)
    seen = set()

    def all_arrived():
        while not target.received.empty():
            seen.add(target.received.get()[0])
        return len(seen) == CLIENTS
    wait_for(all_arrived, what="every client's datagram at the target", proc=v)
    assert bind_fails(host, port) == errno.EADDRINUSE
    assert listener_and_clients(v.pid, port) == (1, [1] * CLIENTS)

    assert stop(v) == 0
    assert bind_fails(host, port) == 0
    out = v.out_lines
    assert out[:3] == [START.format(local, target.address), "\n", SIGNAL_LINE]
    ordered = [line for line in out if line in ("\n", CLOSING, CLOSED, LAST)]
    assert ordered == ["\n", "\n", CLOSING, CLOSED, LAST]
    others = [line for line in out[3:] if line not in ("\n", CLOSING, CLOSED, LAST)]
    for line in others:
        assert line.startswith(NO_REPLY) and line.endswith(": use of closed network connection\n"), line
    assert len(others) <= CLIENTS
    for c in clients:
        assert c.drain() == []
