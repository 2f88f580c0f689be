"""Shutdown under load: SIGTERM while thousands of relays move bytes and UDP
exchanges wait for their targets (one target echoes, one never answers, so
that exchanges are pending at the signal).

Pass, at each of two sizes: status 0; the shutdown lines in their order
(the signal line first, after its empty line; each TCP forwarder's closed
line and each UDP forwarder's two lines after it; "所有代理已安全退出"
after all of them, followed only by lines that running relays and
exchanges may still write); every line whole and of a known kind; every
relay's client sees its connection end; and the time from the signal to
the exit within one generous bound at both sizes, which does not grow with
the number of relays (the two times are reported, not compared for speed).
"""

import socket

import loadgen
import stress_lib
from stress_lib import figure, scaled

SIZES = (scaled("shutdown_small", 200, 1000, sanitized=50),
         scaled("shutdown_large", 1000, 4000, sanitized=250))
BOUND = 30 if stress_lib.sanitizer() else 15
AFTER_LAST = {"conn", "end", "copy_fail", "dial_fail", "udp_send_fail", "udp_reply_fail",
              "udp_respond_fail"}
SHUTDOWN_KINDS = {"signal", "closed", "udp_stopping", "udp_stopped", "all_done"}


def shutdown_under_load(forwarder, relays):
    discard = loadgen.DiscardBackend(procs=2)
    echo = loadgen.UdpTarget()
    silent = loadgen.UdpTarget(silent=True)
    loads = []
    try:
        t4, t6 = stress_lib.free_ports(2)
        u1, u2 = stress_lib.free_ports(2, kind=socket.SOCK_DGRAM)
        tcp = [(f"127.0.0.1:{t4}", f"127.0.0.1:{discard.port}"),
               (f"127.0.0.1:{t6}", f"127.0.0.1:{discard.port}")]
        udp = [(f"127.0.0.1:{u1}", f"127.0.0.1:{echo.port}"),
               (f"127.0.0.1:{u2}", f"127.0.0.1:{silent.port}")]
        fwd = forwarder(stress_lib.config(tcp=tcp, udp=udp))
        fwd.wait_started(tcp=2, udp=2)
        base = fwd.fd_kinds().get("socket", 0)
        streams = [loadgen.StreamLoad(("127.0.0.1", t4), relays // 2, procs=2),
                   loadgen.StreamLoad(("127.0.0.1", t6), relays - relays // 2, procs=2)]
        loads += streams
        udp_echo = loadgen.UdpLoad(("127.0.0.1", u1), procs=2, clients=16)
        udp_silent = loadgen.UdpLoad(("127.0.0.1", u2), procs=1, clients=32, wait_reply=False,
                                     rate=500)
        loads += [udp_echo, udp_silent]
        udp_clients = 2 * 16 + 32
        stress_lib.wait_until(
            lambda: fwd.fd_kinds().get("socket", 0) >= base + 2 * relays + udp_clients, 120,
            f"{relays} relays and {udp_clients} UDP clients open in the forwarder")
        # A relay's target socket is open while its connect is in flight,
        # before the relay's line is written: the count of sockets can be
        # reached with the last lines still to come.
        fwd.wait_count("conn", relays, 60)
        assert fwd.count("conn") == relays
        open_sockets = fwd.fd_kinds().get("socket", 0)

        rc, took = fwd.terminate(timeout=120)
        assert rc == 0, fwd.summary()
        ended = [s.finish(timeout=60, until_ended=True) for s in streams]
        udp_totals = [u.finish() for u in (udp_echo, udp_silent)]
        loads = []
        check_shutdown_lines(fwd, tcp, udp)
        # Cut off at the exit, every relay's client saw its connection end.
        assert sum(e["opened"] for e in ended) == relays
        assert sum(e["ended_early"] for e in ended) == relays, ended
        return took, open_sockets, udp_totals
    finally:
        for load in loads:
            load.finish(timeout=30)
        discard.close()
        echo.close()
        silent.close()


def check_shutdown_lines(fwd, tcp, udp):
    lines = sorted(fwd.lines, key=lambda line: line.seq)
    by_seq = {line.seq: line for line in lines}
    assert fwd.count("unknown") == 0, fwd.of_kind("unknown")[:5]
    (sig,) = [line for line in lines if line.kind == "signal"]
    assert by_seq[sig.seq - 1].kind == "blank"
    closed = [line for line in lines if line.kind == "closed"]
    assert sorted(line.groups[0] for line in closed) == sorted(local for local, _ in tcp)
    stopping = [line for line in lines if line.kind == "udp_stopping"]
    stopped = [line for line in lines if line.kind == "udp_stopped"]
    assert len(stopping) == len(stopped) == len(udp)
    for a, b in zip(stopping, stopped):
        assert by_seq[a.seq - 1].kind == "blank" and a.seq < b.seq
    assert fwd.count("blank") == 1 + len(udp)
    (last,) = [line for line in lines if line.kind == "all_done"]
    assert all(sig.seq < line.seq < last.seq for line in closed + stopping + stopped)
    before = [line for line in lines if line.seq < sig.seq and line.kind in SHUTDOWN_KINDS]
    assert not before, before
    after = [line for line in lines if line.seq > last.seq and line.kind not in AFTER_LAST]
    assert not after, after


def test_shutdown_under_load_is_orderly_and_bounded(forwarder):
    results = [shutdown_under_load(forwarder, n) for n in SIZES]
    for n, (took, _, _) in zip(SIZES, results):
        assert took <= BOUND, f"{n} relays: the shutdown took {took:.1f}s"
    (t1, s1, u1), (t2, s2, u2) = results
    figure("shutdown under load", relays=list(SIZES), forwarder_sockets=[s1, s2],
           seconds_to_exit=[round(t1, 2), round(t2, 2)], bound_seconds=BOUND,
           udp_datagrams_sent=[u1[0]["sent"] + u1[1]["sent"], u2[0]["sent"] + u2[1]["sent"]])
