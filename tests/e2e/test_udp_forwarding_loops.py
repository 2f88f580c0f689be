"""Entries whose target is a forwarder of the same process: one toward
itself, and two toward each other. One datagram goes round once: the
forwarder that gets it back from one of the process's own client sockets
drops it with one line and opens no socket for it, and a client of another
entry is answered all the while. Bounded in count and in time."""

import time

import pytest

from udp_helpers import (NO_REPLY, START, Client, Target, closing, echo, free_udp_port,
                         have_ipv6, ipv4_mapped, socket_count, stop, text, udp_config,
                         wait_for, wait_line_with, wait_lines)

assert closing  # a fixture, used by name

LOOP = "UDP 转发回环，丢弃来自 "
OPEN_FAILED = "连接 UDP 目标 "
PINGS = 100
PING_SECONDS = 5.0
WATCH_SECONDS = 2.0  # how long the loop must stay quiet after its line

# (name, how the entries listen, the host their targets name, how many
# entries point round the loop). A dual-stack listener sees the IPv4 client
# socket's address as IPv4-mapped, and must still know it for its own.
LOOPS = [
    ("toward-itself", "127.0.0.1", "127.0.0.1", 1),
    ("toward-itself-v6", "::1", "::1", 1),
    ("dual-stack-toward-itself", "0.0.0.0", "127.0.0.1", 1),
    ("toward-each-other", "127.0.0.1", "127.0.0.1", 2),
]


def need(listen, target):
    if ":" in target and not have_ipv6():
        pytest.skip("no IPv6 loopback")
    if listen == "0.0.0.0" and not ipv4_mapped():
        pytest.skip("no IPv4-mapped addresses on a dual-stack socket")


def ping_all(client, port, count):
    """count datagrams one at a time to the forwarder on port, each answered
    before the next goes; a datagram that loopback drops is sent again, a
    bounded number of times. Returns how many were answered."""
    answered = 0
    for i in range(count):
        data = b"ping %d" % i
        for _ in range(3):
            client.send(data, "127.0.0.1", port)
            deadline = time.monotonic() + PING_SECONDS
            got = None
            while got != data and time.monotonic() < deadline:
                try:
                    got, _ = client.receive(timeout=max(0.01, deadline - time.monotonic()))
                except AssertionError:
                    break
            if got == data:
                answered += 1
                break
    return answered


@pytest.mark.parametrize("name,listen,target,entries", LOOPS, ids=[c[0] for c in LOOPS])
def test_a_datagram_goes_round_once(vantrel, closing, name, listen, target, entries):
    need(listen, target)
    ports = [free_udp_port(listen) for _ in range(entries)]
    # Each entry points at the next one, the last at the first.
    loop = [(text(listen, ports[i]), text(target, ports[(i + 1) % entries]))
            for i in range(entries)]
    backend = closing(Target("127.0.0.1", reply=echo))
    other = (text("127.0.0.1", free_udp_port()), backend.address)
    v = vantrel(udp_config(*loop, other))
    wait_lines(v, *[START.format(local, to) for local, to in loop + [other]])
    other_port = int(other[0].rsplit(":", 1)[1])
    steady = closing(Client())
    assert ping_all(steady, other_port, 1) == 1
    sockets_before = socket_count(v.pid)

    near = "::1" if ":" in listen else "127.0.0.1"
    starter = closing(Client(near))
    starter.send(b"round and round", near, ports[0])
    wait_line_with(v, LOOP)
    watched_from = time.monotonic()
    answered = ping_all(steady, other_port, PINGS)
    # The loop had its chance to go round meanwhile, for a couple of seconds.
    wait_for(lambda: time.monotonic() - watched_from >= WATCH_SECONDS, timeout=WATCH_SECONDS + 5)

    out = list(v.out_lines)
    assert answered == PINGS, f"{answered} of {PINGS} answered; out={out[-20:]!r}"
    loop_lines = [line for line in out if line.startswith(LOOP)]
    assert len(loop_lines) == 1, f"{len(loop_lines)} loop lines; last: {loop_lines[-3:]!r}"
    assert "::ffff:" not in loop_lines[0]  # rendered as the client tables key it
    assert not [line for line in out if line.startswith(OPEN_FAILED)]
    # The start lines, the one loop line, and at most the starter's own
    # time-out: nothing keeps going round.
    assert len(out) <= len(loop) + 1 + 2, out[-20:]
    # One socket for the starter's first hop; none for the dropped one.
    assert socket_count(v.pid) <= sockets_before + 1
    wait_line_with(v, NO_REPLY)  # the starter's exchange found no reply
    assert stop(v) == 0
