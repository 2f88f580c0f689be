"""UDP forwarders side by side: each keeps its clients toward its own
target, a forwarder that cannot start leaves the others alone, an
unspecified local host serves both families, and the shutdown writes each
forwarder's two lines between the signal line and the last line."""

import socket

import pytest

from udp_helpers import (CLOSED, CLOSING, LAST, NO_REPLY, SIGNAL_LINE, START, Client, Target,
                         closing, echo, free_udp_port, have_ipv6, ipv4_mapped, start_udp, stop,
                         text, wait_lines)

assert closing  # a fixture, used by name


def test_one_client_two_forwarders_reaches_each_forwarders_target(vantrel, closing):
    targets = [closing(Target("127.0.0.1", reply=lambda d, s, n=n: [b"from target %d" % n]))
               for n in (1, 2)]
    ports = [free_udp_port() for _ in targets]
    v = start_udp(vantrel, *[(text("127.0.0.1", p), t.address) for p, t in zip(ports, targets)])
    client = closing(Client())

    for rnd, which in enumerate([0, 1, 0, 1]):
        payload = b"round %d" % rnd
        client.send(payload, "127.0.0.1", ports[which])
        assert targets[which].next()[0] == payload
        assert client.receive() == (b"from target %d" % (which + 1), ("127.0.0.1", ports[which]))
    assert [d for d, _ in targets[0].log] == [b"round 0", b"round 2"]
    assert [d for d, _ in targets[1].log] == [b"round 1", b"round 3"]
    assert stop(v) == 0


@pytest.mark.parametrize("listen_host", ["0.0.0.0", "::"])
def test_unspecified_host_serves_ipv4_and_ipv6_clients(vantrel, closing, listen_host):
    if not (have_ipv6() and ipv4_mapped()):
        pytest.skip("needs IPv6 loopback with IPv4-mapped addresses")
    target = closing(Target("127.0.0.1", reply=lambda d, s: [b"re:" + d]))
    port = free_udp_port(listen_host)
    v = start_udp(vantrel, (text(listen_host, port), target.address))

    for host in ("127.0.0.1", "::1"):
        client = closing(Client(host))
        client.send(b"from " + host.encode(), host, port)
        assert target.next()[0] == b"from " + host.encode()
        reply, source = client.receive()
        assert reply == b"re:from " + host.encode()
        assert (source[0], source[1]) == (host, port)
    assert stop(v) == 0


def test_bound_port_fails_and_the_others_work(vantrel, closing):
    """No address reuse: a port held by another socket, even one that allows
    reuse, gives the listen failure line; that forwarder prints nothing
    else, and the others start, relay and shut down."""
    holder = closing(Client())
    holder.sock.close()
    holder.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    holder.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    holder.sock.bind(("127.0.0.1", 0))
    taken = holder.sock.getsockname()[1]

    target = closing(Target("127.0.0.1", reply=echo))
    good = [free_udp_port() for _ in range(2)]
    bad_local = text("127.0.0.1", taken)
    entries = [(bad_local, target.address)] + [(text("127.0.0.1", p), target.address) for p in good]
    v = vantrel("global {\n" + "".join(f"  LU = {a} -> {b}\n" for a, b in entries) + "}\n")
    failure = (f"监听 UDP {bad_local} 失败: listen udp 127.0.0.1:{taken}: "
               f"bind: address already in use\n")
    wait_lines(v, failure, *[START.format(a, b) for a, b in entries[1:]])

    client = closing(Client())
    for p in good:
        client.send(b"hi %d" % p, "127.0.0.1", p)
        assert target.next()[0] == b"hi %d" % p
        assert client.receive() == (b"hi %d" % p, ("127.0.0.1", p))
    assert stop(v) == 0
    assert START.format(bad_local, target.address) not in v.out_lines
    assert v.out_lines.count(failure) == 1
    assert v.out_lines.count(CLOSING) == 2 and v.out_lines.count(CLOSED) == 2


def test_shutdown_lines_of_every_forwarder_in_order(vantrel, closing):
    target = closing(Target("127.0.0.1", reply=echo))
    entries = [(text("127.0.0.1", free_udp_port()), target.address) for _ in range(3)]
    v = start_udp(vantrel, *entries)
    # Each forwarder has served a client before the signal.
    client = closing(Client())
    for local, _ in entries:
        p = int(local.rsplit(":", 1)[1])
        client.send(b"x", "127.0.0.1", p)
        assert client.receive()[0] == b"x"
    assert stop(v) == 0

    out = v.out_lines
    starts = out[:3]
    assert sorted(starts) == sorted(START.format(a, b) for a, b in entries)
    rest = out[3:]
    assert rest[:2] == ["\n", SIGNAL_LINE]
    assert rest[-1] == LAST
    middle = rest[2:-1]
    assert sorted(middle) == sorted(["\n", CLOSING, CLOSED] * 3)
    # Each closing line comes right after its empty line, and no forwarder
    # can have closed before some forwarder began closing.
    closing_seen = closed_seen = 0
    for i, line in enumerate(middle):
        if line == CLOSING:
            assert middle[i - 1] == "\n"
            closing_seen += 1
        elif line == CLOSED:
            closed_seen += 1
            assert closed_seen <= closing_seen


def test_forwarder_without_traffic_at_shutdown(vantrel, closing):
    """A forwarder that never saw a client shuts down like the others."""
    target = closing(Target("127.0.0.1"))
    local = text("127.0.0.1", free_udp_port())
    v = start_udp(vantrel, (local, target.address))
    assert stop(v) == 0
    assert v.out_lines == [START.format(local, target.address), "\n", SIGNAL_LINE, "\n", CLOSING,
                           CLOSED, LAST]


def test_exchange_pending_at_shutdown_does_not_hold_it_up(vantrel, closing):
    """Exchanges are not waited for: a client socket still waiting for the
    target is closed and the process ends."""
    target = closing(Target("127.0.0.1"))
    local = text("127.0.0.1", free_udp_port())
    port = int(local.rsplit(":", 1)[1])
    v = start_udp(vantrel, (local, target.address))
    client = closing(Client())
    client.send(b"wait for me", "127.0.0.1", port)
    data, sender = target.next()
    assert data == b"wait for me"
    assert stop(v) == 0
    assert LAST in v.out_lines
    # The exchange may still report its closed socket before the process
    # ends, even after the last line; it reports nothing else.
    closed = (f"{NO_REPLY}read udp 127.0.0.1:{sender[1]}->127.0.0.1:{target.port}: "
              "use of closed network connection\n")
    others = [line for line in v.out_lines
              if line not in (START.format(local, target.address), "\n", SIGNAL_LINE, CLOSING,
                              CLOSED, LAST)]
    assert others in ([], [closed])
    assert client.drain() == []
