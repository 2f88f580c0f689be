"""Soak: mixed TCP and UDP load for SOAK_SECONDS, and the forwarder's memory
and descriptors at the start and at the end.

The load: rounds of byte-exact TCP connections (random sizes and orders,
as in the load case) over IPv4 and IPv6 listeners, long-lived busy relays,
UDP clients that live through the whole soak, and UDP clients that come
new during it (each a new entry of the client table, whose socket stays
until the shutdown).

Pass: no TCP connection lost or changed; no UDP reply wrong; no failure
line of any kind; at the end, with the load stopped, the forwarder has
exactly one socket more per new UDP client address than at the start and
otherwise the same descriptors (spare pipes within their bound), and its
memory has grown by no more than the table of those clients accounts for.

A second case: a burst of datagrams to a silent target leaves thousands
of exchanges waiting at once; once they have all timed out, the memory
must be given back.
"""

import os
import random
import socket
import time

import pytest

import loadgen
import stress_lib
from stress_lib import figure, scaled

SOAK = float(os.environ.get("SOAK_SECONDS") or scaled("soak_seconds", 20.0, 600.0,
                                                      sanitized=15.0))
ROUND = scaled("soak_round", 100, 200, sanitized=30)
MAX_LEN = scaled("soak_max_len", 1 << 20, 1 << 20, sanitized=256 << 10)
NEW_UDP = scaled("soak_new_udp_clients", 100, 2000, sanitized=50)
STREAMS = scaled("soak_streams", 20, 100, sanitized=10)
# Rounds start at most this often: a steady load, not the most the machine
# can carry.
ROUND_EVERY = 0.5
FIXED_UDP = 2 * 8
# What one client table entry may cost: its key, its socket and the
# socket's state in the event loop.
PER_UDP_CLIENT_KIB = 4


def test_soak_keeps_memory_and_descriptors_flat(forwarder):
    rng = random.Random(int(time.time()))
    pool = loadgen.BackendPool(procs=4, max_len=MAX_LEN)
    discard = loadgen.DiscardBackend(procs=2)
    echo = loadgen.UdpTarget()
    loads = []
    try:
        t4, t6, ts = stress_lib.free_ports(3)
        u4 = stress_lib.free_port(kind=socket.SOCK_DGRAM)
        tcp = [(f"127.0.0.1:{t4}", f"127.0.0.1:{pool.port}"),
               (f"127.0.0.1:{ts}", f"127.0.0.1:{discard.port}")]
        addrs = [(socket.AF_INET, ("127.0.0.1", t4))]
        udp = [(f"127.0.0.1:{u4}", f"127.0.0.1:{echo.port}")]
        if stress_lib.have_ipv6():
            tcp.append((f"[::1]:{t6}", f"127.0.0.1:{pool.port}"))
            addrs.append((socket.AF_INET6, ("::1", t6)))
        fwd = forwarder(stress_lib.config(tcp=tcp, udp=udp))
        fwd.wait_started(tcp=len(tcp), udp=1)
        base = fwd.fd_kinds().get("socket", 0)
        next_id = 1
        total = loadgen.RoundResult()

        def tcp_round():
            nonlocal next_id
            plans = loadgen.make_plans(rng, next_id, ROUND, len(addrs), MAX_LEN, hold=False)
            next_id += ROUND
            res = loadgen.run_round(pool, addrs, plans, client_procs=2, timeout=300,
                                    max_len=MAX_LEN)
            assert not res.mismatches and not res.lost, (res.mismatches[:3], res.lost[:3])
            total.merge(res)

        # Warm-up: the same load as the soak's, so that what the forwarder
        # keeps for reuse is there before the start is measured.
        fixed = loadgen.UdpLoad(("127.0.0.1", u4), procs=2, clients=FIXED_UDP // 2,
                                seconds=SOAK + 600, rate=200)
        loads.append(fixed)
        warm_streams = loadgen.StreamLoad(("127.0.0.1", ts), STREAMS, procs=1, rate=4 << 20)
        tcp_round()
        warm_streams.finish()

        def quiet(extra_udp):
            stress_lib.wait_until(
                lambda: fwd.fd_kinds().get("socket", 0) == base + FIXED_UDP + extra_udp, 60,
                f"only the listeners and {FIXED_UDP + extra_udp} UDP client sockets open "
                f"({fwd.fd_kinds()})")

        quiet(0)
        start_rss, start_fds = fwd.rss_kb(), fwd.fd_kinds()
        started = time.monotonic()

        newcomers = loadgen.UdpLoad(("127.0.0.1", u4), procs=1, clients=2,
                                    seconds=SOAK + 600, new_interval=SOAK / NEW_UDP, rate=100)
        loads.append(newcomers)
        streams = loadgen.StreamLoad(("127.0.0.1", ts), STREAMS, procs=1, rate=4 << 20,
                                     seconds=SOAK + 600)
        loads.append(streams)
        rounds = 0
        with stress_lib.Sampler(fwd.pid, interval=0.5) as sampler:
            while time.monotonic() - started < SOAK:
                tcp_round()
                rounds += 1
                pause = started + rounds * ROUND_EVERY - time.monotonic()
                if pause > 0:
                    time.sleep(min(pause, max(0.0, started + SOAK - time.monotonic())))
            streamed = streams.finish()
            new_udp = newcomers.finish()
            fixed_udp = fixed.finish()
        loads = []
        soaked = time.monotonic() - started

        quiet(new_udp["addresses"])
        end_rss, end_fds = fwd.rss_kb(), fwd.fd_kinds()
        for kind in ("copy_fail", "dial_fail", "accept_fail", "udp_read_fail", "udp_send_fail",
                     "udp_reply_fail", "udp_respond_fail", "udp_dial_fail", "unknown"):
            assert fwd.count(kind) == 0, (kind, fwd.of_kind(kind)[:3])
        assert fixed_udp["wrong"] == 0 and new_udp["wrong"] == 0, (fixed_udp, new_udp)
        assert fixed_udp["answered"] > 0 and new_udp["answered"] > 0, (fixed_udp, new_udp)
        assert streamed["opened"] == STREAMS and streamed["ended_early"] == 0, streamed

        socket_growth = end_fds.get("socket", 0) - start_fds.get("socket", 0)
        assert socket_growth == new_udp["addresses"], (start_fds, end_fds, new_udp)
        for kind in set(start_fds) | set(end_fds):
            if kind not in ("socket", "pipe"):
                assert end_fds.get(kind) == start_fds.get(kind), (kind, start_fds, end_fds)
        loops = start_fds.get("eventpoll", 1)
        assert end_fds.get("pipe", 0) <= start_fds.get("pipe", 0) + 2 * 64 * loops
        figure("soak", seconds=round(soaked), tcp_rounds=rounds, tcp_connections=total.connections,
               mib_up=round(total.bytes_up / 2**20), mib_down=round(total.bytes_down / 2**20),
               mismatches=len(total.mismatches), lost=len(total.lost),
               streams=STREAMS, udp_sent=fixed_udp["sent"] + new_udp["sent"],
               udp_answered=fixed_udp["answered"] + new_udp["answered"],
               udp_late=fixed_udp["late"] + new_udp["late"],
               new_udp_clients=new_udp["addresses"],
               rss_start_mib=round(start_rss / 1024, 1), rss_end_mib=round(end_rss / 1024, 1),
               rss_peak_mib=round(sampler.peak_rss / 1024, 1), peak_fds=sampler.peak_fds,
               fds_start=sum(start_fds.values()), fds_end=sum(end_fds.values()),
               sockets_start=start_fds.get("socket", 0), sockets_end=end_fds.get("socket", 0))
        if not stress_lib.sanitizer():
            allowed = new_udp["addresses"] * PER_UDP_CLIENT_KIB + 4 * 1024
            assert end_rss - start_rss <= allowed, \
                f"memory grew by {end_rss - start_rss} KiB, more than {allowed} KiB"
    finally:
        for load in loads:
            load.finish(timeout=30)
        pool.close()
        discard.close()
        echo.close()


BURST = scaled("udp_burst", 10000, 20000, sanitized=2000)


def test_memory_returns_after_a_burst_of_udp_exchanges(forwarder):
    """Pass: BURST datagrams to a silent target, sent faster than their
    exchanges time out, and within 10 s of every exchange writing its
    time-out line the forwarder's memory is back within 8 MiB of its idle
    level (it gives the heap back once the socket has been quiet a while)."""
    if stress_lib.sanitizer():
        pytest.skip("a sanitizer keeps freed memory in quarantine")
    silent = loadgen.UdpTarget(silent=True)
    try:
        port = stress_lib.free_port(kind=socket.SOCK_DGRAM)
        fwd = forwarder(stress_lib.config(udp=[(f"127.0.0.1:{port}",
                                                f"127.0.0.1:{silent.port}")]))
        fwd.wait_started(udp=1)
        client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        with client:
            client.sendto(b"first", ("127.0.0.1", port))
            fwd.wait_count("udp_reply_fail", 1, 30)
            idle = fwd.rss_kb()
            started = time.monotonic()
            for i in range(BURST):
                client.sendto(b"%d" % i + b"." * 1000, ("127.0.0.1", port))
                # Paced well below what the forwarder takes, so that none is
                # dropped before it is received.
                ahead = (i + 1) / 5000 - (time.monotonic() - started)
                if ahead > 0:
                    time.sleep(ahead)
            peak = fwd.rss_kb()
            # Beyond the bound on waiting exchanges the line comes at once;
            # a datagram that the kernel dropped before the forwarder could
            # receive it (a busy machine) has none.
            fwd.wait_for(lambda f: f.counts.get("udp_reply_fail", 0) >=
                         1 + BURST - stress_lib.udp_drops(port), 60, "every exchange's line")
        after = fwd.rss_kb()
        deadline = time.monotonic() + 10
        while after - idle > 8 * 1024 and time.monotonic() < deadline:
            time.sleep(0.2)
            after = fwd.rss_kb()
        figure("udp burst to a silent target", exchanges=BURST,
               idle_rss_mib=round(idle / 1024, 1), peak_rss_mib=round(peak / 1024, 1),
               after_rss_mib=round(after / 1024, 1))
        assert after - idle <= 8 * 1024, f"{(after - idle) // 1024} MiB kept after the burst"
    finally:
        silent.close()
