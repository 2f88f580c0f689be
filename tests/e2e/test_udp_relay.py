"""UDP relaying over loopback: requests reach the target through a socket of
the client's own, replies come back from the port the client sent to, and
datagrams keep their bytes up to 4096 of them in either direction."""


import pytest

from udp_helpers import (Client, Target, closing, echo, free_udp_port, have_ipv6,
                         listener_and_clients, start_udp, stop, text)

assert closing  # a fixture, used by name

# (listen host, target host) pairs, across the families too.
ROUTES = [("127.0.0.1", "127.0.0.1"), ("::1", "::1"), ("127.0.0.1", "::1"), ("::1", "127.0.0.1")]


def needs_v6(*hosts):
    if any(":" in h for h in hosts) and not have_ipv6():
        pytest.skip("no IPv6 loopback")


@pytest.mark.parametrize("listen_host,target_host", ROUTES)
def test_request_and_reply_from_the_forwarders_port(vantrel, closing, listen_host, target_host):
    needs_v6(listen_host, target_host)
    target = closing(Target(target_host, reply=lambda d, s: [b"re:" + d]))
    port = free_udp_port(listen_host)
    local = text(listen_host, port)
    v = start_udp(vantrel, (local, target.address))
    client = closing(Client(listen_host))

    seen_from = set()
    for n in range(3):
        payload = b"ping-%d" % n
        client.send(payload, listen_host, port)
        data, sender = target.next()
        assert data == payload
        # The target sees the client's own socket, on the target's family.
        assert sender[0] == target_host
        seen_from.add(sender[1])
        reply, source = client.receive()
        assert reply == b"re:" + payload
        assert (source[0], source[1]) == (listen_host, port)
    assert len(seen_from) == 1, "one client, one socket toward the target"
    assert stop(v) == 0


SIZES = [0, 1, 1000, 4095, 4096, 4097, 9000]


def pattern(n, seed):
    return bytes((i * 31 + seed) % 256 for i in range(n))


@pytest.mark.parametrize("size", SIZES)
def test_datagram_sizes_both_ways(vantrel, closing, size):
    """Up to 4096 bytes each way; longer ones are cut to their first 4096;
    zero-length datagrams pass as zero-length ones."""
    target = closing(Target("127.0.0.1", reply=lambda d, s: [pattern(size, 7)]))
    port = free_udp_port()
    v = start_udp(vantrel, (text("127.0.0.1", port), target.address))
    client = closing(Client())

    client.send(pattern(size, 1), "127.0.0.1", port)
    data, _ = target.next()
    assert data == pattern(size, 1)[:4096]
    reply, _ = client.receive()
    assert reply == pattern(size, 7)[:4096]
    assert stop(v) == 0


def test_each_client_its_own_socket(vantrel, closing):
    """Datagrams of one client leave from one port toward the target,
    however many; a second client gets a second port; replies go to the
    client that asked."""
    target = closing(Target("127.0.0.1", reply=echo))
    port = free_udp_port()
    v = start_udp(vantrel, (text("127.0.0.1", port), target.address))
    clients = [closing(Client()) for _ in range(2)]

    ports = {0: set(), 1: set()}
    for rnd in range(3):
        for i, c in enumerate(clients):
            payload = b"client-%d-round-%d" % (i, rnd)
            c.send(payload, "127.0.0.1", port)
            data, sender = target.next()
            assert data == payload
            ports[i].add(sender[1])
            assert c.receive()[0] == payload
    assert len(ports[0]) == 1 and len(ports[1]) == 1
    assert ports[0] != ports[1]
    assert stop(v) == 0


def test_first_datagrams_in_a_burst_open_one_socket_per_client(vantrel, closing):
    """New clients whose first datagrams come back to back still get one
    socket each: the target sees one port per client, and the process holds
    exactly the bound socket (once for each event loop) and one socket per
    client."""
    target = closing(Target("127.0.0.1", reply=echo, rcvbuf=1 << 20))
    port = free_udp_port()
    v = start_udp(vantrel, (text("127.0.0.1", port), target.address))
    assert listener_and_clients(v.pid, port) == (1, [])
    clients = [closing(Client()) for _ in range(20)]
    for rnd in range(5):
        for i, c in enumerate(clients):
            c.send(b"%d:%d" % (i, rnd), "127.0.0.1", port)

    by_client = {}
    for _ in range(100):
        data, sender = target.next()
        by_client.setdefault(int(data.split(b":")[0]), set()).add(sender[1])
    assert sorted(by_client) == list(range(20))
    assert all(len(p) == 1 for p in by_client.values()), by_client
    assert len(set().union(*by_client.values())) == 20
    assert listener_and_clients(v.pid, port) == (1, [1] * 20)
    for i, c in enumerate(clients):
        got = sorted(c.receive()[0] for _ in range(5))
        assert got == sorted(b"%d:%d" % (i, rnd) for rnd in range(5))
    assert stop(v) == 0


def test_host_names_resolve(vantrel, closing):
    target = closing(Target("127.0.0.1", reply=echo))
    port = free_udp_port()
    local, remote = f"localhost:{port}", f"localhost:{target.port}"
    v = start_udp(vantrel, (local, remote))
    client = closing(Client())
    client.send(b"by name", "127.0.0.1", port)
    assert target.next()[0] == b"by name"
    assert client.receive() == (b"by name", ("127.0.0.1", port))
    assert stop(v) == 0
