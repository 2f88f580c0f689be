"""Byte-exact under load: many TCP connections open through the forwarder at
the same moment, each moving a random amount each way (1 byte to 4 MB, every
order of magnitude equally likely, the extremes always among them) in a
random order of half-closes, every byte hashed on both sides.

Pass: every connection arrives whole in both directions (no mismatch, none
lost), all of them were open in the forwarder at once, each relay wrote
exactly its connection line and its end line and nothing failed, and
afterwards the forwarder's descriptors are back to idle and its memory
back near its idle level: what it keeps for reuse is bounded by the peak
of relays at once, and a second round of the same size leaves it no bigger
than the first did.

The forwarder needs two descriptors per relay (plus pipes while bytes are
in flight, which it does without when none are left), and this machine
allows one process about 20,000: the full form's 5,000 relays use 10,000.
"""

import random
import socket
import time

import loadgen
import stress_lib
from stress_lib import figure, scaled

CONNECTIONS = scaled("connections", 400, 5000, sanitized=120)
MAX_LEN = scaled("max_len", 4 << 20, 4 << 20, sanitized=1 << 20)
CLIENT_PROCS = scaled("client_procs", 4, 8, sanitized=2)
BACKEND_PROCS = scaled("backend_procs", 4, 8, sanitized=2)
SEED = int(scaled("seed", 0, 0) or time.time())
ROUND_TIMEOUT = scaled("round_timeout", 240, 900, sanitized=300)


def quiet_sockets(fwd, base, timeout=60):
    """Waits until only the forwarder's idle sockets are open."""
    stress_lib.wait_until(lambda: fwd.fd_kinds().get("socket", 0) <= base, timeout,
                          f"the forwarder's sockets back to {base} ({fwd.fd_kinds()})")


def check_round(res, label):
    assert not res.mismatches, f"{label}: {len(res.mismatches)} mismatches, first {res.mismatches[:5]}"
    assert not res.lost, f"{label}: {len(res.lost)} lost, first {res.lost[:5]}"


def test_concurrent_connections_arrive_whole(forwarder):
    rng = random.Random(SEED)
    pool = loadgen.BackendPool(procs=BACKEND_PROCS, max_len=MAX_LEN)
    try:
        p4 = stress_lib.free_port()
        tcp = [(f"127.0.0.1:{p4}", f"127.0.0.1:{pool.port}")]
        addrs = [(socket.AF_INET, ("127.0.0.1", p4))]
        if stress_lib.have_ipv6():
            p6 = stress_lib.free_port(socket.AF_INET6)
            tcp.append((f"[::1]:{p6}", f"127.0.0.1:{pool.port}"))
            addrs.append((socket.AF_INET6, ("::1", p6)))
        fwd = forwarder(stress_lib.config(tcp=tcp))
        fwd.wait_started(tcp=len(tcp))
        base_sockets = fwd.fd_kinds().get("socket", 0)
        next_id = 1

        # A small round first, so that what the forwarder keeps for later
        # (threads' pools, spare pipes) is there before idle is measured.
        warm = loadgen.make_plans(rng, next_id, 64, len(addrs), MAX_LEN, hold=False)
        next_id += len(warm)
        check_round(loadgen.run_round(pool, addrs, warm, CLIENT_PROCS, ROUND_TIMEOUT, MAX_LEN),
                    "warm-up")
        quiet_sockets(fwd, base_sockets)
        idle_rss = fwd.rss_kb()
        idle_fds = fwd.fd_kinds()

        rounds = []
        for label in ("first", "second"):
            plans = loadgen.make_plans(rng, next_id, CONNECTIONS, len(addrs), MAX_LEN, hold=True)
            next_id += len(plans)
            held = {}

            def all_open():
                held["sockets"] = fwd.fd_kinds().get("socket", 0) - base_sockets
                held["fds"] = fwd.fds()

            started = time.monotonic()
            with stress_lib.Sampler(fwd.pid) as sampler:
                res = loadgen.run_round(pool, addrs, plans, CLIENT_PROCS, ROUND_TIMEOUT, MAX_LEN,
                                        on_all_connected=all_open)
            took = time.monotonic() - started
            check_round(res, label)
            # Every relay held both its sockets at the moment of the go.
            assert held["sockets"] >= 2 * CONNECTIONS, held
            quiet_sockets(fwd, base_sockets)
            after_rss = fwd.rss_kb()
            rounds.append((res, took, sampler, after_rss, held))

        total = 64 + 2 * CONNECTIONS
        fwd.wait_count("end", total, 60)
        assert fwd.count("conn") == total and fwd.count("end") == total
        for kind in ("copy_fail", "dial_fail", "accept_fail", "unknown"):
            assert fwd.count(kind) == 0, fwd.of_kind(kind)[:5]
        # Each relay's end line names a client that had a connection line.
        ended = {line.groups[0] for line in fwd.of_kind("end")}
        assert ended == {line.groups[0] for line in fwd.of_kind("conn")}

        (r1, t1, s1, after1, held1), (r2, t2, s2, after2, held2) = rounds
        figure("byte-exact under load",
               connections_at_once=CONNECTIONS, rounds=2, max_len=MAX_LEN,
               orders=r1.orders, mib_up=round((r1.bytes_up + r2.bytes_up) / 2**20),
               mib_down=round((r1.bytes_down + r2.bytes_down) / 2**20),
               mismatches=len(r1.mismatches) + len(r2.mismatches),
               lost=len(r1.lost) + len(r2.lost),
               relay_sockets_at_go=held1["sockets"], peak_fds=max(s1.peak_fds, s2.peak_fds),
               idle_rss_mib=round(idle_rss / 1024, 1),
               peak_rss_mib=round(max(s1.peak_rss, s2.peak_rss) / 1024, 1),
               after_first_mib=round(after1 / 1024, 1), after_second_mib=round(after2 / 1024, 1),
               seconds=round(t1 + t2, 1), idle_fds=idle_fds, seed=SEED)
        # Spare pipes are kept per event loop (at most 64 each), so what
        # is left of them after the load is bounded by the loops.
        loops = idle_fds.get("eventpoll", 1)
        assert fwd.fd_kinds().get("pipe", 0) <= idle_fds.get("pipe", 0) + 2 * 64 * loops
        if not stress_lib.sanitizer():
            # A sanitizer keeps freed memory in quarantine: no bound there.
            # The forwarder keeps some per-descriptor state and heap for
            # reuse (bounded by the peak of relays at once); a second round
            # of the same size must find it all again and add nothing.
            peak = max(s1.peak_rss, s2.peak_rss)
            assert after1 - idle_rss <= max(8 * 1024, 4 * CONNECTIONS), \
                f"{after1 - idle_rss} KiB kept after {CONNECTIONS} relays"
            assert after2 - after1 <= max(2 * 1024, (peak - idle_rss) // 10), \
                f"the second round left {after2 - after1} KiB more than the first"
    finally:
        pool.close()
