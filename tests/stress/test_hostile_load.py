"""Bounds under hostile load, through the binary.

A burst of new UDP clients toward a silent target, under a lowered
descriptor limit: the client sockets stay within half the limit, the
clients beyond it are refused with the open-failure line, and a TCP
forwarder of the same process relays during the burst and after it.

One client sending steadily to a silent target: the exchanges waiting for a
reply stay bounded, and so does the process's memory; once the target
answers, the client is served.

Out of descriptors with clients connecting: one accept-failure line per
refused connection at most, little CPU, and a new connection relayed once
the limit is raised.

Loopback only; every loop bounded in count and in time.
"""

import math
import os
import resource
import socket
import time

import pytest

import stress_lib
from stress_lib import figure, scaled

BURST_LIMIT = 256
BURST_CLIENTS = 400
BURST_ROUND = 50
STEADY = scaled("steady", 100_000, 150_000, sanitized=20_000)
# The bound on the memory of waiting exchanges, and room for the rest.
WAITING_MEMORY_KB = 64 * 1024
MARGIN_KB = 32 * 1024
CONNECT_ATTEMPTS = 200
# CPU the process may use while refused connections come: before the
# reserve it spun on one core for all of the time. Half a core leaves room
# for a sanitizer's cost per refusal on a busy machine and still tells the
# spin apart.
CPU_SHARE = 0.5


def skip_under_ubsan():
    """UndefinedBehaviorSanitizer's check of a dynamic type needs a free
    descriptor of its own, and halts the process without one."""
    if stress_lib.sanitizer() == "asan":
        pytest.skip("the sanitizer's type check needs a free descriptor of its own")


def silent_target():
    """A UDP socket that never reads: whatever reaches it is dropped."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    return s


def tcp_round_trip(port, data, timeout=10):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        return stress_lib.recv_all(s)


def cpu_seconds(pid):
    """User and system time of the process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def socket_count(fwd):
    return fwd.fd_kinds().get("socket", 0)


def test_new_clients_toward_a_silent_target_leave_tcp_its_descriptors(forwarder):
    echo = stress_lib.EchoServer()
    target = silent_target()
    clients = []
    try:
        tcp_port = stress_lib.free_port()
        udp_port = stress_lib.free_port(kind=socket.SOCK_DGRAM)
        fwd = forwarder(stress_lib.config(
            tcp=[(f"127.0.0.1:{tcp_port}", f"127.0.0.1:{echo.port}")],
            udp=[(f"127.0.0.1:{udp_port}", f"127.0.0.1:{target.getsockname()[1]}")]),
            nofile=BURST_LIMIT)
        fwd.wait_started(tcp=1, udp=1)
        before_relay = socket_count(fwd)
        assert tcp_round_trip(tcp_port, b"before") == b"before"
        fwd.wait_count("end", 1, 10, "the first relay's end")
        # The end line may come before the relay's two sockets are closed.
        stress_lib.wait_until(lambda: socket_count(fwd) <= before_relay, 10,
                              "the first relay's sockets closed")
        idle_sockets = socket_count(fwd)
        bound = BURST_LIMIT // 2

        def handled():
            """New clients the forwarder has dealt with, at least: a socket
            each, a refusal line, or the time-out line of an exchange whose
            socket may since serve a newer client (on a slow machine a round
            can outlast the exchanges' wait, and a reclaimed socket then
            takes a new client without a new socket or a refusal)."""
            return (socket_count(fwd) - idle_sockets + fwd.count("udp_dial_fail") +
                    fwd.count("udp_reply_fail"))

        with stress_lib.Sampler(fwd.pid) as sampler:
            # In rounds that the bound socket's buffer holds, so that the
            # kernel drops none of them before the forwarder receives them.
            for first in range(0, BURST_CLIENTS, BURST_ROUND):
                for i in range(first, min(first + BURST_ROUND, BURST_CLIENTS)):
                    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    clients.append(s)
                    s.bind(("127.0.0.1", 0))
                    s.sendto(b"burst %d" % i, ("127.0.0.1", udp_port))
                sent = len(clients)
                stress_lib.wait_until(lambda: handled() >= sent - stress_lib.udp_drops(udp_port), 30,
                                      "the round's clients")
            received = BURST_CLIENTS - stress_lib.udp_drops(udp_port)
            client_sockets = socket_count(fwd) - idle_sockets
            # Exchanges still wait for their replies: TCP relays all the same.
            assert tcp_round_trip(tcp_port, b"during") == b"during"
            # Every datagram has had its one line once the waits have ended.
            fwd.wait_for(lambda f: f.counts.get("udp_dial_fail", 0) +
                         f.counts.get("udp_reply_fail", 0) >= received, 30,
                         "a line for every datagram")
        assert received >= 2 * bound, f"the kernel dropped {BURST_CLIENTS - received}"
        # The client sockets stop at the bound; every client beyond what they
        # serve is refused with its line, none is served twice or dropped
        # without one. Where the exchanges' wait ran out during the burst,
        # an idle socket served a later client instead of a refusal.
        assert client_sockets == bound
        assert fwd.count("udp_dial_fail") + fwd.count("udp_reply_fail") == received, fwd.summary()
        assert fwd.count("udp_reply_fail") >= bound, fwd.summary()
        wrong = [line.text for line in fwd.of_kind("udp_dial_fail")
                 if not line.text.endswith("too many open files")]
        assert not wrong, wrong[:3]
        assert sampler.peak_fds < BURST_LIMIT
        # After the burst: TCP relays, and so does a new UDP client once an
        # idle socket can make room for it (its reply is not awaited here).
        assert tcp_round_trip(tcp_port, b"after") == b"after"
        rc, _ = fwd.terminate()
        assert rc == 0, fwd.summary()
        figure("new clients toward a silent target", nofile=BURST_LIMIT, clients=BURST_CLIENTS,
               client_sockets=client_sockets, peak_fds=sampler.peak_fds,
               refused=fwd.count("udp_dial_fail"))
    finally:
        for s in clients:
            s.close()
        target.close()
        echo.close()


def test_one_client_toward_a_silent_target_holds_bounded_memory(forwarder):
    target = silent_target()
    client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        client.bind(("127.0.0.1", 0))
        udp_port = stress_lib.free_port(kind=socket.SOCK_DGRAM)
        fwd = forwarder(stress_lib.config(
            udp=[(f"127.0.0.1:{udp_port}", f"127.0.0.1:{target.getsockname()[1]}")]))
        fwd.wait_started(udp=1)
        rss_before = fwd.rss_kb()
        addr = ("127.0.0.1", udp_port)
        started = time.monotonic()
        with stress_lib.Sampler(fwd.pid) as sampler:
            for i in range(STEADY):
                client.sendto(b"steady %d" % i, addr)
            took = time.monotonic() - started
            fwd.wait_for(lambda f: f.counts.get("udp_reply_fail", 0) > 0, 30, "the first lines")
        growth = sampler.peak_rss - rss_before
        if stress_lib.sanitizer() is None:
            assert growth <= WAITING_MEMORY_KB + MARGIN_KB, f"RSS grew {growth} KiB"

        # The target answers now; what queued while it was silent is dropped.
        target.setblocking(False)
        try:
            while True:
                target.recv(65536)
        except BlockingIOError:
            pass
        target.setblocking(True)
        target.settimeout(0.2)
        client.settimeout(0.2)
        served = False
        deadline = time.monotonic() + 20
        while not served and time.monotonic() < deadline:
            client.sendto(b"probe", addr)
            try:
                while True:
                    data, sender = target.recvfrom(65536)
                    target.sendto(data, sender)
            except socket.timeout:
                pass
            try:
                while not served:
                    served = client.recv(65536) == b"probe"
            except socket.timeout:
                pass
        assert served, fwd.summary()
        sent = STEADY + 1
        lines = fwd.count("udp_reply_fail") + fwd.count("udp_send_fail")
        assert lines <= sent + 200, fwd.summary()  # one line a datagram at most (probes included)
        assert fwd.count("unknown") == 0, fwd.summary()
        rc, _ = fwd.terminate()
        assert rc == 0, fwd.summary()
        figure("one client toward a silent target", datagrams=STEADY, seconds=round(took, 2),
               rss_growth_kb=growth, lines=lines)
    finally:
        client.close()
        target.close()


def test_out_of_descriptors_each_refused_connection_costs_one_line(forwarder):
    skip_under_ubsan()
    echo = stress_lib.EchoServer()
    held = []
    try:
        port = stress_lib.free_port()
        loops = len(os.sched_getaffinity(0))
        limit = 3 * loops + 40
        fwd = forwarder(stress_lib.config(tcp=[(f"127.0.0.1:{port}", f"127.0.0.1:{echo.port}")]))
        fwd.wait_started(tcp=1)
        out_from = time.monotonic()
        # The soft limit only, so that it can be raised again.
        _, hard = resource.prlimit(fwd.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(fwd.pid, resource.RLIMIT_NOFILE, (limit, hard))
        # Relays held open until the process runs out of descriptors.
        for _ in range(limit):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            held.append(s)
            if fwd.count("accept_fail") or fwd.count("dial_fail"):
                break
        fwd.wait_for(lambda f: f.counts.get("accept_fail", 0) + f.counts.get("dial_fail", 0) > 0,
                     30, "descriptors to run out")
        attempts = len(held)
        # Each refused connection gets one line: accepted with the reserve and
        # closed, or, when a relay's end has just freed a descriptor,
        # accepted and its target connection failed for want of one more.
        def refusals(f):
            return f.counts.get("accept_fail", 0) + f.counts.get("dial_fail", 0)

        fwd.wait_for(lambda f: refusals(f) + f.counts.get("conn", 0) >= attempts, 30,
                     "a line for every held connection")
        # A relay whose target connection failed prints its line before it
        # closes the client's descriptor, so descriptors may come free after
        # the lines: held connections are added until none is left.
        for _ in range(limit):
            if len(os.listdir(f"/proc/{fwd.pid}/fd")) >= limit:
                break
            held.append(socket.create_connection(("127.0.0.1", port), timeout=10))
            attempts += 1
            fwd.wait_for(lambda f: refusals(f) + f.counts.get("conn", 0) >= attempts, 30,
                         "a line for every held connection")
        before = refusals(fwd)

        cpu_before = cpu_seconds(fwd.pid)
        started = time.monotonic()
        for _ in range(CONNECT_ATTEMPTS):
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.settimeout(10)
                try:
                    refused = s.recv(1) == b""  # closed without a byte
                except ConnectionResetError:
                    refused = True
                assert refused
            attempts += 1
        took = time.monotonic() - started
        cpu = cpu_seconds(fwd.pid) - cpu_before
        fwd.wait_for(lambda f: refusals(f) - before >= CONNECT_ATTEMPTS, 30,
                     "a line per refused connection")
        lines = fwd.count("accept_fail")
        counted_at = time.monotonic()
        # Every loop keeps a reserve of its own. When another loop takes the
        # descriptor that one gave up, the pending connection can be neither
        # served nor refused, and that loop tries it again after 100 ms with
        # a line of its own: at most ten such lines a second per loop, where
        # a busy loop would print hundreds of thousands.
        retries = loops * math.ceil((time.monotonic() - out_from) / 0.1)
        assert lines <= attempts + retries, fwd.summary()
        assert cpu <= CPU_SHARE * took + 0.2, f"{cpu:.2f} s of CPU in {took:.2f} s"

        # The limit raised: a new connection is relayed, the held ones too.
        resource.prlimit(fwd.pid, resource.RLIMIT_NOFILE, (min(4 * limit, hard), hard))
        raised_at = time.monotonic()
        assert tcp_round_trip(port, b"after the limit") == b"after the limit"
        # A retry already due may still print its line between the count
        # above and the raise, one per loop at most for each 100 ms of that
        # window; none comes after it.
        late = loops * (math.ceil((raised_at - counted_at) / 0.1) + 1)
        assert fwd.count("accept_fail") - lines <= late, fwd.summary()
        assert fwd.alive()
        for s in held:
            s.close()
        held = []
        rc, _ = fwd.terminate()
        assert rc == 0, fwd.summary()
        figure("out of descriptors, connections refused", nofile=limit,
               attempts=attempts, accept_failure_lines=lines, cpu_seconds=round(cpu, 2),
               seconds=round(took, 2))
    finally:
        for s in held:
            s.close()
        echo.close()
