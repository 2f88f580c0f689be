"""Exchanges waiting for their replies, as many as a client keeps in flight.

A client far ahead of a target that answers late still gets every reply,
and afterwards each of its requests gets its own; clients that keep
thousands of exchanges waiting on a silent target leave another
forwarder's client served all the while. Loopback only; every load is
bounded in count and in time.
"""

import collections
import socket
import threading
import time

from udp_helpers import (NO_REPLY, Client, Target, closing, free_udp_port, kernel_drops,
                         start_udp, stop, text, wait_for)

assert closing  # a fixture, used by name

BIG_BUFFER = 4 << 20
# Linux's options that pass the system's cap on a socket's buffers (root only).
SO_SNDBUFFORCE, SO_RCVBUFFORCE = 32, 33
# Datagrams sent at once: fewer than a UDP socket's default buffer holds.
ROUND = 64


def big_buffers(sock):
    """Room for a whole burst on a test's own socket: the kernel would drop
    what does not fit, and the test would count a loss of its own."""
    for forced, plain in ((SO_RCVBUFFORCE, socket.SO_RCVBUF), (SO_SNDBUFFORCE, socket.SO_SNDBUF)):
        try:
            sock.setsockopt(socket.SOL_SOCKET, forced, BIG_BUFFER)
        except OSError:
            sock.setsockopt(socket.SOL_SOCKET, plain, BIG_BUFFER)


def roomy_target(reply=None):
    """A Target whose buffer holds whatever a round of a test sends."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    big_buffers(sock)
    sock.bind(("127.0.0.1", 0))
    return Target("127.0.0.1", reply=reply, sock=sock)


class DelayedTarget:
    """Echoes each datagram back to its sender a fixed time after it came,
    however many wait: one thread takes them in, one sends them back when
    they are due."""

    def __init__(self, delay):
        self.delay = delay
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        big_buffers(self.sock)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.05)
        self.port = self.sock.getsockname()[1]
        self.address = text("127.0.0.1", self.port)
        self.received = 0
        self._due = collections.deque()
        self._ready = threading.Condition()
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._take, daemon=True),
                         threading.Thread(target=self._answer, daemon=True)]
        for t in self._threads:
            t.start()

    def _take(self):
        while not self._stop.is_set():
            try:
                data, sender = self.sock.recvfrom(65536)
            except (socket.timeout, OSError):
                continue
            with self._ready:
                self._due.append((time.monotonic() + self.delay, data, sender))
                self.received += 1
                self._ready.notify()

    def _answer(self):
        while not self._stop.is_set():
            with self._ready:
                if not self._due:
                    self._ready.wait(0.05)
                    continue
                due, data, sender = self._due[0]
                left = due - time.monotonic()
                if left > 0:
                    self._ready.wait(left)
                    continue
                self._due.popleft()
            self.sock.sendto(data, sender)

    def close(self):
        self._stop.set()
        with self._ready:
            self._ready.notify_all()
        for t in self._threads:
            t.join(timeout=5)
        self.sock.close()


def test_a_client_far_ahead_of_a_slow_target_gets_every_reply(vantrel, closing):
    """1,000 requests outstanding on one client socket (as a DNS load
    generator keeps them), each answered 0.3 s late: every reply comes back
    once, no exchange gives up on its reply, and the requests sent one at a
    time afterwards get their own replies, not older ones."""
    requests = 1000
    target = closing(DelayedTarget(0.3))
    port = free_udp_port()
    local = text("127.0.0.1", port)
    v = start_udp(vantrel, (local, target.address))
    client = closing(Client())
    big_buffers(client.sock)
    # In rounds the forwarder's bound socket holds, so that the kernel drops
    # none of them; all of them are out long before the first reply is due.
    for first in range(0, requests, ROUND):
        last = min(first + ROUND, requests)
        for i in range(first, last):
            client.send(b"q%d" % i, "127.0.0.1", port)
        wait_for(lambda: target.received >= last, 30, f"the target to take q{first}..q{last - 1}",
                 v)
    replies = collections.Counter(client.receive(timeout=30)[0] for _ in range(requests))
    assert replies == collections.Counter(b"q%d" % i for i in range(requests))
    for i in range(3):
        client.send(b"late%d" % i, "127.0.0.1", port)
        assert client.receive(timeout=30)[0] == b"late%d" % i
    assert stop(v) == 0
    failed = [line for line in v.out_lines if line.startswith(NO_REPLY)]
    assert failed == [], failed[:3]
    assert client.drain() == []


def test_clients_flooding_a_silent_target_leave_another_forwarder_served(vantrel, closing):
    """40 sockets keep 256 exchanges each waiting on a silent target, and
    each sends one more every second, so that none of them times out;
    meanwhile, during the burst's deadline and well past it, a client of
    another forwarder gets each of its 50 replies from its echo target. Once the
    trickle stops, every hostile exchange ends with its line."""
    sockets, burst, trickle_every, most_rounds = 40, 256, 1.0, 60
    silent = closing(roomy_target())
    answering = closing(Target("127.0.0.1", reply=lambda data, sender: [data]))
    hostile_port, port = free_udp_port(), free_udp_port()
    hostile_local, local = text("127.0.0.1", hostile_port), text("127.0.0.1", port)
    v = start_udp(vantrel, (hostile_local, silent.address), (local, answering.address))

    hostile = [closing(Client()) for _ in range(sockets)]
    bursting = [0]  # sockets whose burst is out, which the trickle keeps waiting
    stopping = threading.Event()
    trickled = []

    def trickle():
        for r in range(most_rounds):
            if stopping.wait(trickle_every):
                return
            # Read once: the burst may reach another socket meanwhile, and a
            # round counts only the sockets it sent to.
            count = bursting[0]
            for n, s in enumerate(hostile[:count]):
                s.send(b"t%d.%d" % (n, r), "127.0.0.1", hostile_port)
            trickled.append(count)

    trickler = threading.Thread(target=trickle, daemon=True)
    trickler.start()
    victim = closing(Client())
    try:
        sent = 0
        # In rounds the forwarder's bound socket holds, so that the kernel
        # drops none of them.
        for n, s in enumerate(hostile):
            for first in range(0, burst, ROUND):
                for i in range(first, first + ROUND):
                    s.send(b"h%d.%d" % (n, i), "127.0.0.1", hostile_port)
                sent += ROUND
                wait_for(lambda: len(silent.log) >= sent, 30, f"the silent target to take {sent}",
                         v)
            bursting[0] = n + 1
        # Half of the victim's requests while the burst is fresh, half once
        # two rounds of the trickle have taken it past its deadline.
        for i in range(50):
            if i == 25:
                rounds = len(trickled)
                wait_for(lambda: len(trickled) >= rounds + 2, 30, "two rounds of the trickle", v)
            request = b"v%d" % i
            victim.send(request, "127.0.0.1", port)
            assert victim.receive(timeout=10)[0] == request, f"reply {i} of 50"
        assert trickler.is_alive()
        waited = [line for line in v.out_lines if line.startswith(NO_REPLY)]
        assert waited == [], "the hostile exchanges were still waiting"
    finally:
        stopping.set()
        trickler.join(timeout=10)
    hostile_sent = sent + sum(trickled)
    wait_for(lambda: len(silent.log) >= hostile_sent, 30, "the trickle at the target", v)
    wait_for(lambda: sum(line.startswith(NO_REPLY) for line in list(v.out_lines)) >= hostile_sent,
             60, f"{hostile_sent} exchanges to end", v)
    assert stop(v) == 0
    failed = [line for line in v.out_lines if line.startswith(NO_REPLY)]
    assert len(failed) == hostile_sent
    assert all(line.endswith("i/o timeout\n") for line in failed), failed[:3]
    assert victim.drain() == []


def test_a_client_past_its_bound_of_waiting_exchanges_sends_no_more(vantrel, closing):
    """A client keeps more exchanges waiting on a target that does not
    answer it than one client may: the datagrams past the bound are not
    sent, each with the send-failure line, so none leaves a reply behind
    for a later exchange. Another client of the same forwarder is served
    meanwhile, and once the waits have timed out the first client is too."""
    most, past = 65536, 1000
    target = closing(roomy_target(
        reply=lambda data, sender: [data] if data.startswith(b"ok") else []))
    port = free_udp_port()
    v = start_udp(vantrel, (text("127.0.0.1", port), target.address))
    greedy, other = closing(Client()), closing(Client())
    big_buffers(greedy.sock)

    def refused():
        return sum(line.startswith("UDP 数据转发失败 ") for line in list(v.out_lines))

    # In rounds, each taken by the target, refused or dropped by the kernel
    # before the next goes, until the bound has refused `past` of them.
    sent = 0
    while refused() < past:
        assert sent < 2 * (most + past), "the bound never refused"
        for i in range(sent, sent + ROUND):
            greedy.send(b"g%d" % i, "127.0.0.1", port)
        sent += ROUND
        wait_for(lambda: len(target.log) + refused() + kernel_drops(port) >= sent, 60,
                 f"g{sent - ROUND}..g{sent - 1}", v)
    # Racing receivers may each let one more out at the bound.
    taken = len(target.log)
    assert most <= taken <= most + 8, taken
    other.send(b"ok other", "127.0.0.1", port)
    assert other.receive(timeout=10)[0] == b"ok other"

    wait_for(lambda: sum(line.startswith(NO_REPLY) for line in list(v.out_lines)) >= taken, 60,
             f"{taken} exchanges to time out", v)
    greedy.send(b"ok again", "127.0.0.1", port)
    assert greedy.receive(timeout=10)[0] == b"ok again"
    assert stop(v) == 0
    lines = list(v.out_lines)
    refusals = [line for line in lines if line.startswith("UDP 数据转发失败 ")]
    assert len(refusals) == sent - taken - kernel_drops(port)
    assert all(line.endswith(": too many exchanges waiting for a reply\n")
               for line in refusals), refusals[:3]
    assert sum(line.startswith(NO_REPLY) for line in lines) == taken
    assert greedy.drain() == []
