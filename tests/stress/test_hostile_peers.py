"""Hostile peers: targets and clients that reset, that stop reading, that
vanish without a word, and that send and close in every order, each case
while another client's relay (the witness: echo transfers checked byte for
byte) goes on through the same forwarder.

Pass, for every case: the forwarder keeps running, writes only lines of
its contract, frees the relay's sockets once the relay is over, and the
witness's transfers all arrive whole; then the case's own criterion below.
The witness's rate during the case is reported beside its rate alone, as a
figure and not a claim.
"""

import contextlib
import hashlib
import itertools
import os
import random
import re
import selectors
import socket
import subprocess
import threading
import time

import pytest

import stress_lib
from stress_lib import figure, scaled

WITNESS_SIZE = scaled("witness_size", 8 << 20, 32 << 20, sanitized=2 << 20)
# Each stalled relay holds up to tens of megabytes in socket buffers of the
# system, which all connections of the machine share: kept few.
STALLED = scaled("stalled", 8, 24, sanitized=4)
PUSH_BUDGET = 256 << 20
BLOCK = random.Random(5).randbytes(1 << 20)


@contextlib.contextmanager
def witnessed(fwd_addr, case, family=socket.AF_INET, netns=None):
    """Runs the body with a witness relay going on; checks the witness and
    reports its rate beside its rate alone."""
    ok, alone = stress_lib.echo_transfer(fwd_addr, WITNESS_SIZE, family, netns=netns)
    assert ok, "the witness fails even alone"
    w = stress_lib.Witness(fwd_addr, WITNESS_SIZE, family, netns=netns)
    box = {}
    yield box
    transfers, whole, rate = w.finish()
    assert transfers >= 1 and whole, f"{case}: the witness relay broke ({w.results[:3]})"
    box.update(witness_transfers=transfers, witness_mib_s=rate,
               witness_alone_mib_s=round(WITNESS_SIZE / 2**20 / alone, 1))


class Listener:
    """A target: a listening socket whose connections go to handler(conn),
    one thread each."""

    def __init__(self, handler, host="127.0.0.1", netns=None):
        ctx = netns.entered() if netns else contextlib.nullcontext()
        with ctx:
            self.sock = socket.socket()
        self.sock.bind((host, 0))
        self.sock.listen(256)
        self.port = self.sock.getsockname()[1]
        self.handler = handler
        self.errors = []
        self.conns = []
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            conn.settimeout(60)
            self.handler(conn)
        except Exception as e:  # noqa: BLE001 - reported to the test
            self.errors.append(repr(e))
        finally:
            conn.close()

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


def lines_of(fwd, client, kind):
    return [line for line in fwd.of_kind(kind) if line.groups and line.groups[0] == client]


def addr_text(sock):
    host, port = sock.getsockname()[:2]
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def read_to_end(sock):
    """All bytes to end of stream, and how the stream ended: "eof" or the
    name of the failure."""
    got = bytearray()
    try:
        while True:
            b = sock.recv(1 << 20)
            if not b:
                return bytes(got), "eof"
            got += b
    except OSError as e:
        return bytes(got), type(e).__name__


def push_forever(sock, stop):
    try:
        while not stop.is_set():
            sock.sendall(BLOCK)
    except OSError:
        pass


RESET_CAUSE = re.compile(r"(read|write) tcp \S+: (connection reset by peer|broken pipe)")


# -- resets ------------------------------------------------------------------

def target_resets_after_a_byte(conn):
    conn.recv(1)
    stress_lib.linger_reset(conn)
    conn.close()


def target_resets_while_client_sends(conn):
    got = 0
    while got < 1 << 16:
        got += len(conn.recv(1 << 16))
    stress_lib.linger_reset(conn)
    conn.close()


def target_greets_then_waits(conn):
    conn.sendall(b"hello")
    conn.recv(1)  # the client resets: end of stream here, never a reset
    conn.close()


def target_sends_forever(conn):
    stop = threading.Event()
    push_forever(conn, stop)
    conn.close()


# (name, target handler, client behaviour, exact failure lines expected or
# None for "at least one, of a reset or a broken pipe")
RESET_CASES = [
    ("target resets after a byte", target_resets_after_a_byte, "byte then read", [("<-", "read")]),
    ("target resets while the client sends", target_resets_while_client_sends, "send forever", None),
    ("client resets after the greeting", target_greets_then_waits, "read greeting then reset",
     [("->", "read")]),
    ("client resets while the target sends", target_sends_forever, "read a little then reset", None),
]


def run_reset_client(addr, how, source):
    """Returns the client's address text and how its side saw the end."""
    s = stress_lib.connect(addr, source)
    me = addr_text(s)
    if how == "byte then read":
        s.sendall(b"x")
        data, end = read_to_end(s)
        s.close()
        return me, end, data
    if how == "send forever":
        stop = threading.Event()
        t = threading.Thread(target=push_forever, args=(s, stop), daemon=True)
        t.start()
        data, end = read_to_end(s)
        stop.set()
        t.join(timeout=60)
        s.close()
        return me, end, data
    if how == "read greeting then reset":
        assert s.recv(5) == b"hello"
        stress_lib.linger_reset(s)
        s.close()
        return me, "reset sent", b""
    if how == "read a little then reset":
        got = 0
        while got < 1 << 16:
            got += len(s.recv(1 << 16))
        stress_lib.linger_reset(s)
        s.close()
        return me, "reset sent", b""
    raise ValueError(how)


def test_peers_that_reset(forwarder):
    echo = stress_lib.EchoServer()
    targets = [Listener(handler) for _, handler, _, _ in RESET_CASES]
    try:
        wport, *ports = stress_lib.free_ports(1 + len(RESET_CASES))
        tcp = [(f"127.0.0.1:{wport}", f"127.0.0.1:{echo.port}")]
        tcp += [(f"127.0.0.1:{p}", f"127.0.0.1:{t.port}") for p, t in zip(ports, targets)]
        fwd = forwarder(stress_lib.config(tcp=tcp))
        fwd.wait_started(tcp=len(tcp))
        base = fwd.fd_kinds().get("socket", 0)
        with witnessed(("127.0.0.1", wport), "resets") as box:
            results = {}
            threads = [threading.Thread(
                target=lambda i=i, how=case[2]: results.__setitem__(
                    i, run_reset_client(("127.0.0.1", ports[i]), how, f"127.0.0.{10 + i}")),
                daemon=True)
                for i, case in enumerate(RESET_CASES)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=120)
            assert len(results) == len(RESET_CASES), "a client never saw its relay end"
            fwd.wait_for(lambda f: all(lines_of(f, results[i][0], "end")
                                       for i in range(len(RESET_CASES))), 60, "the end lines")
        for i, (name, _, how, expected) in enumerate(RESET_CASES):
            me, end, data = results[i]
            fails = lines_of(fwd, me, "copy_fail")
            got = sorted((line.groups[1], line.groups[3].split(" ", 1)[0]) for line in fails)
            assert all(RESET_CAUSE.fullmatch(line.groups[3]) for line in fails), (name, fails)
            if expected is not None:
                assert got == sorted(expected), (name, fails)
                # The side that only read sees the end of stream of a
                # half-close, not the reset.
                assert end in ("eof", "reset sent"), (name, end)
            else:
                assert 1 <= len(fails) <= 2 and len({g[0] for g in got}) == len(got), (name, fails)
            assert len(lines_of(fwd, me, "conn")) == 1 and len(lines_of(fwd, me, "end")) == 1
        errors = [e for t in targets for e in t.errors]
        assert not errors, errors
        stress_lib.wait_until(lambda: fwd.fd_kinds().get("socket", 0) <= base, 30, "sockets freed")
        assert fwd.count("unknown") == 0 and fwd.alive()
        figure("hostile peers, resets", cases=len(RESET_CASES),
               failure_lines=fwd.count("copy_fail"), **box)
    finally:
        for t in targets:
            t.close()
        echo.close()


# -- peers that stop reading --------------------------------------------------

class Pusher:
    """Pushes random bytes into a socket until the socket takes no more
    for a while (the stall) or the budget is spent; hashes what it sent."""

    def __init__(self, sock):
        self.sock = sock
        self.sent = 0
        self.hash = hashlib.sha256()
        self.stalled = False
        self.error = None

    def push(self, quiet=2.0):
        try:
            self._push(quiet)
        except OSError as e:
            self.error = repr(e)

    def _push(self, quiet):
        self.sock.setblocking(False)
        sel = selectors.DefaultSelector()
        sel.register(self.sock, selectors.EVENT_WRITE)
        view = memoryview(BLOCK)
        while self.sent < PUSH_BUDGET:
            if not sel.select(timeout=quiet):
                self.stalled = True
                break
            try:
                n = self.sock.send(view[self.sent % len(BLOCK):])
            except BlockingIOError:
                continue
            self.hash.update(view[self.sent % len(BLOCK):][:n])
            self.sent += n
        sel.close()
        self.sock.setblocking(True)


def drain(sock):
    h = hashlib.sha256()
    n = 0
    while True:
        b = sock.recv(1 << 20)
        if not b:
            return n, h.hexdigest()
        h.update(b)
        n += len(b)


def test_peers_that_stop_reading(forwarder):
    """Pass: each pusher stalls long before its budget (the forwarder
    buffers nothing beyond the pipe of a splice), the forwarder's memory
    grows by little, and once the readers read again every pushed byte
    arrives, in order."""
    echo = stress_lib.EchoServer()
    sink_conns = []
    accepted = threading.Condition()

    def keep(conn):  # a target that never reads until the drain
        with accepted:
            sink_conns.append(conn)
            accepted.notify_all()
        with accepted:
            if not accepted.wait_for(lambda: conn not in sink_conns, timeout=900):
                raise AssertionError("the sink was never released")

    sink = Listener(keep)
    source_conns = []

    def push_then_wait(conn):  # a target that pushes into a client that never reads
        p = Pusher(conn)
        with accepted:
            source_conns.append(p)
            accepted.notify_all()
        p.push()
        with accepted:
            accepted.notify_all()  # stalled, or spent
            if not accepted.wait_for(lambda: p not in source_conns, timeout=900):
                raise AssertionError("the source was never released")

    source = Listener(push_then_wait)
    clients = []
    try:
        wport, sport, dport = stress_lib.free_ports(3)
        fwd = forwarder(stress_lib.config(tcp=[
            (f"127.0.0.1:{wport}", f"127.0.0.1:{echo.port}"),
            (f"127.0.0.1:{sport}", f"127.0.0.1:{sink.port}"),
            (f"127.0.0.1:{dport}", f"127.0.0.1:{source.port}")]))
        fwd.wait_started(tcp=3)
        base = fwd.fd_kinds().get("socket", 0)
        before = fwd.rss_kb()
        with witnessed(("127.0.0.1", wport), "stop reading") as box:
            up = [Pusher(socket.create_connection(("127.0.0.1", sport), timeout=60))
                  for _ in range(STALLED)]
            down = [socket.create_connection(("127.0.0.1", dport), timeout=60)
                    for _ in range(STALLED)]
            clients = [p.sock for p in up] + down
            threads = [threading.Thread(target=p.push, daemon=True) for p in up]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=300)
            pushing = [p.sent for p, t in zip(up, threads) if t.is_alive()]
            assert not pushing, f"still pushing after 300 s, having sent {pushing}"
            with accepted:
                assert accepted.wait_for(lambda: len(sink_conns) == STALLED and
                                         len(source_conns) == STALLED and
                                         all(p.stalled or p.sent >= PUSH_BUDGET
                                             for p in source_conns), timeout=300)
            stalled_rss = fwd.rss_kb()
            pipes = fwd.fd_kinds().get("pipe", 0)
        pushed = [p.sent for p in up] + [p.sent for p in source_conns]
        assert not [p.error for p in up + source_conns if p.error], \
            [p.error for p in up + source_conns]
        assert all(p.stalled for p in up + source_conns), \
            f"a peer that stopped reading did not stop the pushing: pushed {max(pushed)} bytes"
        if not stress_lib.sanitizer():
            assert stalled_rss - before <= 16 * 1024, (before, stalled_rss)

        # The readers read again: every byte pushed arrives, in order.
        for p in up:
            p.sock.shutdown(socket.SHUT_WR)
        with accepted:
            conns = list(sink_conns)
        results = []
        for conn in conns:
            results.append(drain(conn))
        sent = sorted((p.sent, p.hash.hexdigest()) for p in up)
        assert sorted(results) == sent, "bytes lost or changed on the way to a target that read late"
        with accepted:
            for p in source_conns:
                p.sock.shutdown(socket.SHUT_WR)
        got = sorted(drain(s) for s in down)
        assert got == sorted((p.sent, p.hash.hexdigest()) for p in source_conns), \
            "bytes lost or changed on the way to a client that read late"
        with accepted:
            sink_conns.clear()
            source_conns.clear()
            accepted.notify_all()
        for s in clients:
            s.close()
        fwd.wait_count("end", 2 * STALLED, 60)
        stress_lib.wait_until(lambda: fwd.fd_kinds().get("socket", 0) <= base, 30, "sockets freed")
        assert fwd.count("copy_fail") == 0 and fwd.count("unknown") == 0, fwd.summary()
        figure("hostile peers, stop reading", stalled_relays=2 * STALLED,
               most_pushed_mib=round(max(pushed) / 2**20, 1),
               least_pushed_mib=round(min(pushed) / 2**20, 1), budget_mib=PUSH_BUDGET >> 20,
               rss_growth_mib=round((stalled_rss - before) / 1024, 1),
               pipe_fds_while_stalled=pipes, **box)
    finally:
        for s in clients:
            s.close()
        with accepted:
            sink_conns.clear()
            source_conns.clear()
            accepted.notify_all()
        sink.close()
        source.close()
        echo.close()


# -- send and close in every order --------------------------------------------

SMALL, LARGE = 100_000, 1_000_000


def end_side(sock, how):
    if how == "shutdown":
        sock.shutdown(socket.SHUT_WR)
    else:
        sock.close()


def act(sock, role, case, data):
    """One party of a case: the first sends and ends, then (after a
    shutdown) reads what the second sent; the second reads to the end of
    what the first sent, then sends and ends. Without a first, both send,
    shut down and read at once."""
    first, _, first_end, _, second_end = case
    out = {"send_ok": True}
    if first is None:
        t = threading.Thread(target=lambda: (sock.sendall(data), sock.shutdown(socket.SHUT_WR)),
                             daemon=True)
        t.start()
        out["got"], out["end"] = read_to_end(sock)
        t.join(timeout=60)
        return out
    if role == first:
        sock.sendall(data)
        end_side(sock, first_end)
        if first_end == "shutdown":
            out["got"], out["end"] = read_to_end(sock)
        return out
    out["got"], out["end"] = read_to_end(sock)
    try:
        sock.sendall(data)
        end_side(sock, second_end)
    except OSError as e:
        out["send_ok"] = type(e).__name__
    return out


def payloads(case, index):
    first, first_sends, _, second_sends, _ = case
    rng = random.Random(index)
    if first is None:
        return rng.randbytes(LARGE), rng.randbytes(LARGE)
    a, b = rng.randbytes(first_sends), rng.randbytes(second_sends)
    return (a, b) if first == "client" else (b, a)  # (client's, target's)


ORDER_CASES = list(itertools.product(("client", "target"), (0, SMALL), ("shutdown", "close"),
                                     (0, LARGE), ("shutdown", "close"))) + \
    [(None, LARGE, "shutdown", LARGE, "shutdown")]


def case_name(case):
    first, fs, fe, ss, se = case
    if first is None:
        return "both send and shut down at once"
    second = "target" if first == "client" else "client"
    return f"{first} sends {fs} and {fe}s, then {second} sends {ss} and {se}s"


def test_send_and_close_in_every_order(forwarder):
    """Pass, for every order: the party that reads after the other has
    ended gets exactly the bytes sent before that end and then end of
    stream; the first party, when it only shut down its sending side,
    gets the second's bytes whole; no failure line unless the first closed
    entirely and the second then sent to it (at most one line, for writing
    toward the closed one); and every relay ends."""
    echo = stress_lib.EchoServer()
    results = {}
    targets = []
    for i, case in enumerate(ORDER_CASES):
        def handler(conn, i=i, case=case):
            results[("target", i)] = act(conn, "target", case, payloads(case, i)[1])
        targets.append(Listener(handler))
    try:
        wport, *ports = stress_lib.free_ports(1 + len(ORDER_CASES))
        tcp = [(f"127.0.0.1:{wport}", f"127.0.0.1:{echo.port}")]
        tcp += [(f"127.0.0.1:{p}", f"127.0.0.1:{t.port}") for p, t in zip(ports, targets)]
        fwd = forwarder(stress_lib.config(tcp=tcp))
        fwd.wait_started(tcp=len(tcp))
        base = fwd.fd_kinds().get("socket", 0)
        clients = {}

        def client(i, case):
            s = stress_lib.connect(("127.0.0.1", ports[i]), f"127.0.0.{10 + i}")
            clients[i] = addr_text(s)
            results[("client", i)] = act(s, "client", case, payloads(case, i)[0])
            s.close()

        with witnessed(("127.0.0.1", wport), "orders") as box:
            threads = [threading.Thread(target=client, args=(i, c), daemon=True)
                       for i, c in enumerate(ORDER_CASES)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=120)
            fwd.wait_for(lambda f: all(lines_of(f, clients.get(i), "end")
                                       for i in range(len(ORDER_CASES))), 60, "every relay's end")
        errors = [e for t in targets for e in t.errors]
        assert not errors, errors
        for i, case in enumerate(ORDER_CASES):
            name = case_name(case)
            first, _, first_end, _, _ = case
            mine, theirs = payloads(case, i)
            c, t = results[("client", i)], results[("target", i)]
            fails = lines_of(fwd, clients[i], "copy_fail")
            if first is None:
                assert (c["got"], c["end"]) == (theirs, "eof"), name
                assert (t["got"], t["end"]) == (mine, "eof"), name
                assert not fails, (name, fails)
                continue
            first_r, second_r = (c, t) if first == "client" else (t, c)
            first_data, second_data = (mine, theirs) if first == "client" else (theirs, mine)
            assert (second_r["got"], second_r["end"]) == (first_data, "eof"), name
            if first_end == "shutdown":
                assert second_r["send_ok"] is True, (name, second_r)
                assert (first_r["got"], first_r["end"]) == (second_data, "eof"), name
                assert not fails, (name, fails)
            else:
                toward_first = "<-" if first == "client" else "->"
                assert len(fails) <= 1, (name, fails)
                for line in fails:
                    assert line.groups[1] == toward_first and second_data, (name, line)
                    assert RESET_CAUSE.fullmatch(line.groups[3]) and \
                        line.groups[3].startswith("write"), (name, line)
            assert len(lines_of(fwd, clients[i], "end")) == 1, name
        stress_lib.wait_until(lambda: fwd.fd_kinds().get("socket", 0) <= base, 30, "sockets freed")
        assert fwd.count("unknown") == 0 and fwd.alive()
        figure("hostile peers, send and close orders", orders=len(ORDER_CASES),
               failure_lines=fwd.count("copy_fail"), **box)
    finally:
        for t in targets:
            t.close()
        echo.close()


# -- peers that vanish ----------------------------------------------------------

@pytest.fixture
def namespaces():
    """Two network namespaces joined by a veth pair: the forwarder's side
    (10.231.0.1) and the peers' side (10.231.0.2), whose link can be cut
    so that its peers' packets are silently dropped."""
    why = stress_lib.netns_unavailable()
    if why:
        pytest.skip(why)
    made = []
    try:
        made.append(stress_lib.NetNs("f"))
        made.append(stress_lib.NetNs("p"))
        ends = stress_lib.veth_between(made[0], made[1], "10.231.0.1", "10.231.0.2", "h")
    except (subprocess.CalledProcessError, OSError) as e:
        for ns in made:
            ns.close()
        pytest.skip(f"cannot make network namespaces here: {getattr(e, 'stderr', e)}")
    yield made[0], made[1], ends[1]
    for ns in made:
        ns.close()


def free_ports_in(ns, host, n):
    with ns.entered():
        return stress_lib.free_ports(n, host=host)


def vanish_setup(forwarder, namespaces):
    fns, pns, peer_link = namespaces
    echo = stress_lib.EchoServer(netns=fns)

    def echo_and_stay(conn):
        while True:
            b = conn.recv(1 << 16)
            if not b:
                return
            conn.sendall(b)

    target = Listener(echo_and_stay, host="10.231.0.2", netns=pns)
    ports = dict(zip(("witness", "far_target"), free_ports_in(fns, "127.0.0.1", 2)))
    ports["near"] = free_ports_in(fns, "10.231.0.1", 1)[0]
    fwd = forwarder(stress_lib.config(tcp=[
        (f"127.0.0.1:{ports['witness']}", f"127.0.0.1:{echo.port}"),
        (f"127.0.0.1:{ports['far_target']}", f"10.231.0.2:{target.port}"),
        (f"10.231.0.1:{ports['near']}", f"127.0.0.1:{echo.port}")]), netns=fns.name)
    fwd.wait_started(tcp=3)
    return fwd, echo, target, ports


def connect_in(ns, addr):
    with ns.entered():
        s = socket.socket()
    s.settimeout(60)
    s.connect(addr)
    return s


def ping(s):
    s.sendall(b"ping")
    got = b""
    while len(got) < 4:
        got += s.recv(4 - len(got))
    assert got == b"ping"


def test_peers_that_vanish_silently(forwarder, namespaces):
    """Pass: after the peers' link is cut (their packets dropped, nothing
    said), the forwarder keeps relaying for others byte-exact, the stuck
    relays hold their sockets and nothing more (a client pushing toward the
    vanished target stalls; the forwarder's memory stays put), and no relay
    of a vanished peer is ended by a guess: there is no idle time-out."""
    fns, pns, peer_link = namespaces
    fwd, echo, target, ports = vanish_setup(forwarder, namespaces)
    try:
        toward_far = connect_in(fns, ("127.0.0.1", ports["far_target"]))
        ping(toward_far)
        pusher = Pusher(connect_in(fns, ("127.0.0.1", ports["far_target"])))
        from_far = connect_in(pns, ("10.231.0.1", ports["near"]))
        ping(from_far)
        fwd.wait_count("conn", 3, 20)
        before = fwd.rss_kb()
        pns.ip("link", "set", peer_link, "down")
        with witnessed(("127.0.0.1", ports["witness"]), "vanish", netns=fns) as box:
            pusher.push()
            assert pusher.stalled and pusher.sent < PUSH_BUDGET
        stuck = [addr_text(s) for s in (toward_far, pusher.sock, from_far)]
        assert fwd.alive() and fwd.count("copy_fail") == 0, fwd.summary()
        assert not any(lines_of(fwd, c, "end") for c in stuck), fwd.summary()
        if not stress_lib.sanitizer():
            assert fwd.rss_kb() - before <= 16 * 1024
        figure("hostile peers, vanished peers", stuck_relays=3,
               pushed_before_stall_mib=round(pusher.sent / 2**20, 1),
               rss_growth_mib=round((fwd.rss_kb() - before) / 1024, 1), **box)
        for s in (toward_far, pusher.sock, from_far):
            s.close()
    finally:
        target.close()
        echo.close()


KEEPALIVE_BOUND = 30 + 9 * 15 + 75  # idle, nine probes 15 s apart, and room


@pytest.mark.skipif(not (stress_lib.FULL or os.environ.get("STRESS_KEEPALIVE")),
                    reason="takes three minutes: full form only (or STRESS_KEEPALIVE=1)")
def test_vanished_idle_peers_are_found_by_keep_alive(forwarder, namespaces):
    """Pass: an idle relay whose target vanished, and one whose client
    vanished, each end once keep-alive gives up (30 s idle, then nine
    unanswered probes 15 s apart): the copy reading from the vanished peer
    fails with a time-out, the healthy side reads end of stream, and the
    end line follows."""
    fns, pns, peer_link = namespaces
    fwd, echo, target, ports = vanish_setup(forwarder, namespaces)
    try:
        toward_far = connect_in(fns, ("127.0.0.1", ports["far_target"]))
        ping(toward_far)
        from_far = connect_in(pns, ("10.231.0.1", ports["near"]))
        ping(from_far)
        near_client, far_client = addr_text(toward_far), addr_text(from_far)
        fwd.wait_count("conn", 2, 20)
        cut = time.monotonic()
        pns.ip("link", "set", peer_link, "down")
        toward_far.settimeout(KEEPALIVE_BOUND)
        data, end = read_to_end(toward_far)
        assert (data, end) == (b"", "eof")
        toward_far.close()
        fwd.wait_for(lambda f: lines_of(f, near_client, "end") and lines_of(f, far_client, "end"),
                     KEEPALIVE_BOUND, "both relays to end")
        took = time.monotonic() - cut
        timed_out = re.compile(r"read tcp \S+: connection timed out")
        (a,) = lines_of(fwd, near_client, "copy_fail")
        assert a.groups[1] == "<-" and timed_out.fullmatch(a.groups[3]), a
        (b,) = lines_of(fwd, far_client, "copy_fail")
        assert b.groups[1] == "->" and timed_out.fullmatch(b.groups[3]), b
        figure("hostile peers, keep-alive", relays=2, seconds_to_end=round(took))
        from_far.close()
    finally:
        target.close()
        echo.close()
