"""Fairness of one event loop: the instance runs on a single core, so every
relay shares one loop. Bulk relays whose peers offer more than that core
can copy must not hold the loop: a ping-pong relay on it keeps getting its
answers while they run, and their bytes still arrive exact.

The bulk peers and the backend are processes of their own (this file, run
as a program) on the other cores, so that neither the interpreter's lock
nor the forwarder's core holds them back and the forwarder is the narrowest
point on every bulk path. A bulk sender keeps a large send queue filled
from a file: on loopback the forwarder's own reads then pull the next bytes
in, so a relay's source is never empty when the forwarder looks at it, and
only a loop that takes turns by itself serves anyone else."""

import ctypes
import json
import os
import queue
import random
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

PERIOD = 1_048_583  # a prime above a chunk: chunks never line up with it
CHUNK = 1 << 20
# A loop that takes turns answers a round after about one turn of each
# bulk direction, a few of its 256 KiB slices; a loop that copies each
# relay until its source runs dry makes a round wait until every bulk queue
# (send queue and receive window) has been emptied, hundreds of MiB here.
# Deeper queues widen that gap at the cost of socket memory, which the
# kernel shares among all the tests running side by side.
BULK_STREAMS = 4
SEND_QUEUE = 32 << 20
# A bulk stream counts as flowing once more has left its sender than its
# queue and a receive window of the usual size can hold: the forwarder has
# moved some of it.
FLOWING = 2 * SEND_QUEUE + (32 << 20)
FLOWING_WITHIN = 60.0
ROUNDS = 100
ROUND_SIZE = 64
# Functional bounds, many times what a loop that takes turns needs (well
# under a second for all rounds), well below what the queues above cost a
# loop that does not. Not a speed claim.
ROUND_BOUND = 1.0
ALL_ROUNDS_BOUND = 5.0
# A bulk peer stops by itself at either cap if the test never tells it to.
BULK_CAP_SECONDS = 120.0
BULK_CAP_BYTES = 64 << 30

SO_SNDBUFFORCE = 32


def pattern(seed):
    """The bytes of a bulk stream: a random block repeated, with one chunk
    more at the end so that any chunk of the stream is one slice of it."""
    block = random.Random(seed).randbytes(PERIOD)
    return block + block[:CHUNK]


def die_with_parent():
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def serve_connection(conn):
    """One connection of the backend: the first byte says what it is for."""
    conn.settimeout(BULK_CAP_SECONDS)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    kind = conn.recv(1)
    if kind == b"E":
        while True:
            data = conn.recv(1 << 16)
            if not data:
                break
            conn.sendall(data)
    elif kind == b"B":
        head = b""
        while len(head) < 8:
            more = conn.recv(8 - len(head))
            if not more:
                return
            head += more
        expected = pattern(int.from_bytes(head, "big"))
        buf = bytearray(CHUNK)
        view = memoryview(buf)
        received, bad = 0, None
        while True:
            n = conn.recv_into(buf, CHUNK)
            if n == 0:
                break
            at = received % PERIOD
            if bad is None and not expected.startswith(view[:n], at):
                bad = received + next(i for i in range(n) if buf[i] != expected[at + i])
            received += n
        conn.sendall(json.dumps({"received": received, "bad": bad}).encode())
    conn.shutdown(socket.SHUT_WR)


def run_backend():
    """Listens on loopback and prints its port; a child per connection, so
    that the connections do not share an interpreter. Ends when its
    standard input does; the children end with it."""
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lst.bind(("127.0.0.1", 0))
    lst.listen(128)
    print(lst.getsockname()[1], flush=True)
    while True:
        ready, _, _ = select.select([lst, sys.stdin], [], [])
        if sys.stdin in ready:
            return
        conn, _ = lst.accept()
        if os.fork() == 0:
            status = 0
            try:
                die_with_parent()
                lst.close()
                serve_connection(conn)
            except OSError as e:
                print(f"backend connection: {e!r}", file=sys.stderr)
                status = 1
            except BaseException:
                traceback.print_exc()
                status = 1
            finally:
                os._exit(status)
        conn.close()


def run_bulk(port, seed):
    """Sends its pattern as fast as it can until a line arrives on standard
    input, then ends its side and prints what the backend says it got."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    host, client_port = s.getsockname()[:2]
    print(json.dumps({"client": f"{host}:{client_port}"}), flush=True)
    s.sendall(b"B" + seed.to_bytes(8, "big"))
    try:
        s.setsockopt(socket.SOL_SOCKET, SO_SNDBUFFORCE, SEND_QUEUE)
    except PermissionError:
        # Only as deep as the system allows: a weaker load, the same bound.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SEND_QUEUE)
    source = tempfile.TemporaryFile()
    source.write(pattern(seed))
    source.flush()
    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.readline(), stop.set()), daemon=True).start()
    # Short waits on a full queue, so that a stop is seen in time even
    # while the forwarder does not read this stream.
    s.setblocking(False)
    sent, flowing = 0, False
    deadline = time.monotonic() + BULK_CAP_SECONDS
    while not stop.is_set() and sent < BULK_CAP_BYTES and time.monotonic() < deadline:
        try:
            sent += os.sendfile(s.fileno(), source.fileno(), sent % PERIOD, CHUNK)
        except BlockingIOError:
            select.select([], [s], [], 0.2)
            continue
        if not flowing and sent >= FLOWING:
            flowing = True
            print(json.dumps({"flowing": True}), flush=True)
    s.setblocking(True)
    s.settimeout(30)
    s.shutdown(socket.SHUT_WR)
    reply = b""
    while True:
        more = s.recv(4096)
        if not more:
            break
        reply += more
    print(json.dumps({"sent": sent, "stopped": stop.is_set(),
                      "verdict": json.loads(reply) if reply else None}), flush=True)


if __name__ == "__main__":
    try:
        if sys.argv[1] == "backend":
            run_backend()
        else:
            run_bulk(int(sys.argv[2]), int(sys.argv[3]))
    except OSError as e:
        # One line, not a trace: after a failure the teardown cuts peers off.
        print(f"{sys.argv[1]} peer: {e!r}", file=sys.stderr)
        sys.exit(1)
    sys.exit(0)


import pytest  # noqa: E402

import conftest  # noqa: E402
import tcp_helpers as h  # noqa: E402
from conftest import free_port  # noqa: E402

V4 = socket.AF_INET


class Peer:
    """A process of this file's own, on the given cores; its output lines
    arrive in a queue."""

    def __init__(self, cores, *args):
        self.proc = subprocess.Popen(
            ["taskset", "-c", cores, sys.executable, os.path.abspath(__file__)] + list(args),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def line(self, deadline, what):
        try:
            line = self.lines.get(timeout=max(deadline - time.monotonic(), 0.001))
        except queue.Empty:
            raise AssertionError(f"{what}: nothing in the time allowed") from None
        if line is None:
            self.lines.put(None)
            raise AssertionError(f"{what}: the peer ended with status {self.proc.wait()}")
        return line

    def json(self, deadline, what):
        return json.loads(self.line(deadline, what))

    def tell_stop(self):
        try:
            self.proc.stdin.write("stop\n")
            self.proc.stdin.flush()
        except OSError:
            pass  # it has ended: reading its result says how

    def stop(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)


class PinnedVantrel(conftest.Vantrel):
    """An instance started through taskset, which execs it: the pid is the
    forwarder's."""

    def __init__(self, cores, args, cwd):
        saved = conftest.BIN
        conftest.BIN = "taskset"
        try:
            super().__init__(["-c", cores, os.path.abspath(saved)] + list(args), cwd=cwd)
        finally:
            conftest.BIN = saved


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.fixture
def cores():
    """One core of this test's own for the forwarder (copies of the test
    side by side mostly take different ones), the others for its peers."""
    if shutil.which("taskset") is None:
        pytest.skip("needs taskset to run the instance on one core")
    mine = sorted(os.sched_getaffinity(0))
    if len(mine) < 3:
        # On one core beside the forwarder's, the peers would queue for it
        # and their own waits would count against the bound.
        pytest.skip("needs two cores for the peers besides the forwarder's")
    forwarder = mine[os.getpid() % len(mine)]
    return str(forwarder), ",".join(str(c) for c in mine if c != forwarder)


def test_ping_pong_keeps_its_turns_beside_bulk_relays(cores, tmp_path):
    forwarder_core, peer_cores = cores
    backend, bulks, started, pp = None, [], [], None
    try:
        backend = Peer(peer_cores, "backend")
        port = int(backend.line(time.monotonic() + 20, "the backend's port"))
        local_port = free_port(V4)
        local, target = f"127.0.0.1:{local_port}", f"127.0.0.1:{port}"
        config = tmp_path / "fairness.conf"
        config.write_text(h.tcp_config([(local, target)]), encoding="utf-8")
        v = PinnedVantrel(forwarder_core, ["-c", str(config)], cwd=tmp_path)
        started.append(v)
        h.seen(v, f"代理服务启动: {local} -> {target}\n")

        pp = h.connect(V4, local_port)
        pp.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        pinger = h.render(pp.getsockname())
        pp.sendall(b"E" + b"warm")
        assert h.recv_exactly(pp, 4) == b"warm"

        bulks.extend(Peer(peer_cores, "bulk", str(local_port), str(1000 + i))
                     for i in range(BULK_STREAMS))
        deadline = time.monotonic() + FLOWING_WITHIN
        clients = [b.json(deadline, f"bulk stream #{i} connecting")["client"]
                   for i, b in enumerate(bulks)]
        for i, b in enumerate(bulks):
            assert b.json(deadline, f"bulk stream #{i} flowing") == {"flowing": True}

        cpu_before = cpu_seconds(v.pid)
        began = time.monotonic()
        ends = began + ALL_ROUNDS_BOUND
        rounds = []
        for i in range(ROUNDS):
            msg = h.payload(ROUND_SIZE, seed=i)
            t0 = time.monotonic()
            pp.settimeout(max(ends - t0, 0.001))
            try:
                pp.sendall(msg)
                got = h.recv_exactly(pp, ROUND_SIZE)
            except socket.timeout:
                raise AssertionError(
                    f"round {i + 1} of {ROUNDS} unanswered {ALL_ROUNDS_BOUND}s after the "
                    f"first began; the rounds before took {rounds}") from None
            rounds.append(round(time.monotonic() - t0, 4))
            assert got == msg, f"round {i + 1} came back changed"
        took = time.monotonic() - began
        busy = cpu_seconds(v.pid) - cpu_before
        print(f"{ROUNDS} rounds in {took:.3f}s, the longest {max(rounds)}s, the median "
              f"{sorted(rounds)[ROUNDS // 2]}s; forwarder busy {busy:.2f}s of them")
        assert max(rounds) < ROUND_BOUND, f"a round took {max(rounds)}s: {rounds}"

        for b in bulks:
            b.tell_stop()
        deadline = time.monotonic() + 60
        for i, b in enumerate(bulks):
            result = b.json(deadline, f"bulk stream #{i} result")
            assert result["stopped"], f"bulk stream #{i} reached its cap before the rounds ended"
            assert result["verdict"] == {"received": result["sent"], "bad": None}, \
                f"bulk stream #{i}: sent {result['sent']}, the backend says {result['verdict']}"

        pp.settimeout(h.IO_TIMEOUT)
        pp.shutdown(socket.SHUT_WR)
        assert h.recv_until_eof(pp) == b""
        pp.close()
        for c in clients + [pinger]:
            h.seen(v, h.end_line(c), timeout=30)
        lines = h.shut_down(v)
        for c in clients + [pinger]:
            assert h.client_lines(lines, c) == [h.connection_line(c, target), h.end_line(c)]
        assert not [line for line in lines if "失败" in line or "无法" in line], lines
    finally:
        if pp is not None:
            pp.close()
        for p in bulks:
            p.stop()
        for v in started:
            v.stop()
        if backend is not None:
            backend.stop()


# A loop counts as kept busy by the bulk relay once its thread has been on a
# CPU for this share of a sample: its loop then spends at least as much of
# its time at work, which any placement by recent work must tell apart from
# loops that sleep.
BUSY_SHARE = 0.5
BUSY_SAMPLE = 1.0
BUSY_WITHIN = 60.0


def busiest_thread_share(pid):
    """The largest share of a CPU that one thread of the process took over
    a sample: what the loop of a running bulk relay shows."""
    before = conftest.cpu_ticks_by_thread(pid)
    began = time.monotonic()
    # A sampling window for a precondition, not a decision about the outcome.
    time.sleep(BUSY_SAMPLE)
    after = conftest.cpu_ticks_by_thread(pid)
    took = time.monotonic() - began
    ticks = max((t - before.get(tid, 0) for tid, t in after.items()), default=0)
    return ticks / os.sysconf("SC_CLK_TCK") / took


def test_new_relays_keep_off_the_loop_of_a_busy_relay(tmp_path):
    """With one bulk relay running, connections that come one at a time
    after it all go to the other loops, however many relays those already
    run: by relay count alone the bulk relay's loop would take its share
    once every other loop ran one relay. The connections are idle, so the
    other loops stay asleep between them."""
    from test_tcp_loops import inodes_to_port  # noqa: E402 (a sibling test module)

    mine = sorted(os.sched_getaffinity(0))
    if len(mine) < 2:
        pytest.skip("needs two cores, so two loops")
    all_cores = ",".join(str(c) for c in mine)
    backend, bulk, v, held = None, None, None, []
    try:
        backend = Peer(all_cores, "backend")
        port = int(backend.line(time.monotonic() + 20, "the backend's port"))
        local_port = free_port(V4)
        local, target = f"127.0.0.1:{local_port}", f"127.0.0.1:{port}"
        config = tmp_path / "placement.conf"
        config.write_text(h.tcp_config([(local, target)]), encoding="utf-8")
        # One loop per core of ours.
        v = conftest.Vantrel(["-c", str(config)], cwd=tmp_path)
        h.seen(v, f"代理服务启动: {local} -> {target}\n")

        bulk = Peer(all_cores, "bulk", str(local_port), "4242")
        deadline = time.monotonic() + FLOWING_WITHIN
        bulk_client = bulk.json(deadline, "the bulk stream connecting")["client"]
        assert bulk.json(deadline, "the bulk stream flowing") == {"flowing": True}
        bulk_inodes = inodes_to_port(v.pid, port)
        assert len(bulk_inodes) == 1, bulk_inodes
        loops = h.socket_inodes_by_loop(v.pid)
        bulk_loop = next(i for i, inodes in enumerate(loops) if bulk_inodes & inodes)

        ends = time.monotonic() + BUSY_WITHIN
        while busiest_thread_share(v.pid) < BUSY_SHARE:
            if time.monotonic() > ends:
                pytest.skip("the machine never let the bulk relay keep its loop busy")

        # Twice as many as there are other loops: counted by relays alone,
        # the bulk relay's loop would take about one in every loop's worth.
        count = 2 * (len(mine) - 1)
        for i in range(count):
            c = h.connect(V4, local_port)
            held.append(c)
            c.sendall(b"E" + b"idle %d" % i)
            assert h.recv_exactly(c, len(b"idle %d" % i)) == b"idle %d" % i
        relayed = inodes_to_port(v.pid, port) - bulk_inodes
        assert len(relayed) == count, relayed
        per_loop = [len(inodes & relayed) for inodes in h.socket_inodes_by_loop(v.pid)]
        assert per_loop[bulk_loop] == 0, (
            f"the bulk relay's loop #{bulk_loop} took idle relays: {per_loop}")
        assert sum(per_loop) == count, per_loop

        bulk.tell_stop()
        result = bulk.json(time.monotonic() + 60, "the bulk stream's result")
        assert result["verdict"] == {"received": result["sent"], "bad": None}, result
        for c in held:
            c.close()
        held = []
        h.seen(v, h.end_line(bulk_client), timeout=30)
        lines = h.shut_down(v)
        assert not [line for line in lines if "失败" in line or "无法" in line], lines
        v = None
    finally:
        for c in held:
            c.close()
        if bulk is not None:
            bulk.stop()
        if v is not None:
            v.stop()
        if backend is not None:
            backend.stop()
