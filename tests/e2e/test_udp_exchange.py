"""One exchange per datagram: at most one reply within 2 seconds, replies
that come later or come twice wait in the client's socket for the
client's next datagram, and nothing but the target reaches that socket.

What the client got in all is read once the process has ended: nothing can
be relayed after that, so the count is exact without a wait."""

import time

from udp_helpers import (CLOSED, CLOSING, LAST, NO_REPLY, SIGNAL_LINE, START, Client, Target,
                         closing, free_udp_port, start_udp, stop, text, wait_line_with)

assert closing  # a fixture, used by name


def forwarder_with_target(vantrel, closing, reply=None):
    target = closing(Target("127.0.0.1", reply=reply))
    port = free_udp_port()
    local = text("127.0.0.1", port)
    v = start_udp(vantrel, (local, target.address))
    client = closing(Client())
    return v, target, client, port, local


def timeout_line(sender, target):
    return f"{NO_REPLY}read udp 127.0.0.1:{sender[1]}->127.0.0.1:{target.port}: i/o timeout\n"


def test_silent_target_times_out_and_nothing_reaches_the_client(vantrel, closing):
    v, target, client, port, local = forwarder_with_target(vantrel, closing)
    sent_at = time.monotonic()
    client.send(b"anyone there?", "127.0.0.1", port)
    data, sender = target.next()
    assert data == b"anyone there?"
    wait_line_with(v, timeout_line(sender, target))
    assert time.monotonic() - sent_at >= 1.9, "the deadline is 2 seconds after the send"
    assert stop(v) == 0
    assert client.drain() == []
    # Idle workers wake every second and say nothing; the output is only
    # the start, the time-out and the shutdown.
    assert v.out_lines == [START.format(local, target.address), timeout_line(sender, target),
                           "\n", SIGNAL_LINE, "\n", CLOSING, CLOSED, LAST]


def test_late_reply_goes_out_with_the_next_exchange(vantrel, closing):
    v, target, client, port, _ = forwarder_with_target(vantrel, closing)
    client.send(b"A", "127.0.0.1", port)
    _, sender = target.next()
    wait_line_with(v, timeout_line(sender, target))
    target.send(b"reply to A", sender)  # too late for A's exchange

    client.send(b"B", "127.0.0.1", port)
    assert target.next()[0] == b"B"
    target.send(b"reply to B", sender)  # queued behind the late one
    assert client.receive() == (b"reply to A", ("127.0.0.1", port))

    client.send(b"C", "127.0.0.1", port)
    assert target.next()[0] == b"C"
    assert client.receive() == (b"reply to B", ("127.0.0.1", port))
    assert stop(v) == 0
    assert client.drain() == []
    assert len([line for line in v.out_lines if line.startswith(NO_REPLY)]) == 1


def test_second_reply_waits_for_the_next_request(vantrel, closing):
    v, target, client, port, _ = forwarder_with_target(vantrel, closing)
    client.send(b"A", "127.0.0.1", port)
    _, sender = target.next()
    target.send(b"first", sender)
    target.send(b"second", sender)
    assert client.receive()[0] == b"first"

    # B gets no answer of its own; its exchange relays the queued second.
    client.send(b"B", "127.0.0.1", port)
    assert target.next()[0] == b"B"
    assert client.receive()[0] == b"second"

    # Nothing is left for C: its exchange times out.
    client.send(b"C", "127.0.0.1", port)
    assert target.next()[0] == b"C"
    wait_line_with(v, timeout_line(sender, target))
    assert stop(v) == 0
    assert client.drain() == []
    assert len([line for line in v.out_lines if line.startswith(NO_REPLY)]) == 1


def test_datagram_from_a_foreign_port_is_not_relayed(vantrel, closing):
    v, target, client, port, _ = forwarder_with_target(vantrel, closing)
    client.send(b"A", "127.0.0.1", port)
    _, sender = target.next()
    target.send(b"reply to A", sender)
    assert client.receive()[0] == b"reply to A"

    # Someone else writes to the client's socket toward the target.
    stranger = closing(Client())
    stranger.send(b"foreign", "127.0.0.1", sender[1])

    client.send(b"B", "127.0.0.1", port)
    assert target.next()[0] == b"B"
    target.send(b"reply to B", sender)
    assert client.receive()[0] == b"reply to B"
    assert stop(v) == 0
    assert client.drain() == []


def test_requests_in_flight_each_take_the_next_reply(vantrel, closing):
    """Replies are not matched to requests: each exchange of the client
    relays the next datagram on the client's socket."""
    v, target, client, port, _ = forwarder_with_target(vantrel, closing)
    for name in (b"r1", b"r2", b"r3"):
        client.send(name, "127.0.0.1", port)
    senders = {target.next()[1] for _ in range(3)}
    assert len(senders) == 1
    sender = senders.pop()
    for answer in (b"x", b"y", b"z"):
        target.send(answer, sender)
    assert sorted(client.receive()[0] for _ in range(3)) == [b"x", b"y", b"z"]
    assert stop(v) == 0
    assert client.drain() == []


def test_refused_datagram_fails_its_exchange_with_the_refusal(vantrel, closing):
    """Nothing listens on the target's port: the system's refusal is the
    outcome of the exchange waiting for that datagram's reply, with its
    line, and no time-out follows for it."""
    gone = Target("127.0.0.1")
    target_port = gone.port
    gone.close()
    port = free_udp_port()
    local = text("127.0.0.1", port)
    v = start_udp(vantrel, (local, text("127.0.0.1", target_port)))
    client = closing(Client())
    client.send(b"knock", "127.0.0.1", port)
    wait_line_with(v, NO_REPLY)
    assert stop(v) == 0
    failures = [line for line in v.out_lines if line.startswith(NO_REPLY)]
    assert len(failures) == 1, failures
    assert failures[0].endswith(": connection refused\n"), failures
    assert client.drain() == []
