"""Load for the stress cases, spread over processes so that no process of
the test needs more descriptors than this machine allows one.

Byte-exact TCP: a client sends a header and then its payload; the backend
reads the header (which names the connection and says how much to send
back, and in which order) and answers with its own payload. Each side
hashes what it sent and what it received, and the test matches the four
hashes of every connection: up sent = up received, down sent = down
received. A connection with a record missing on either side is lost.

Orders of the half-closes (the header names one):
  client-first  the client sends all and shuts down its sending side; the
                backend replies only after it has read end of stream.
  target-first  the backend sends all and shuts down first; the client
                sends its payload only after it has read end of stream.
  together      both send at once and each shuts down when done.

The payloads are slices of a random block of the sending process, at
random offsets; the header carries the connection's number, so a stream
delivered to the wrong connection shows as a mismatch.
"""

import errno
import hashlib
import math
import multiprocessing as mp
import os
import queue
import random
import selectors
import socket
import struct
import threading
import time

HEADER = struct.Struct("!4sQBBII")  # magic, id, order, flags, down_len, down_off
MAGIC = b"VST1"
CLIENT_FIRST, TARGET_FIRST, TOGETHER = 0, 1, 2
ORDER_NAMES = {CLIENT_FIRST: "client-first", TARGET_FIRST: "target-first", TOGETHER: "together"}
HOLD = 1  # wait for the round's go before sending the payload
SPREAD = 1 << 20
CHUNK = 256 * 1024

_ctx = mp.get_context("fork")


def log_uniform(rng, max_len):
    """1 .. max_len with every order of magnitude equally likely."""
    return max(1, min(max_len, int(math.exp(rng.uniform(0, math.log(max_len + 1))))))


class Plan:
    __slots__ = ("id", "target", "order", "up_len", "up_off", "down_len", "down_off", "hold")

    def __init__(self, id, target, order, up_len, up_off, down_len, down_off, hold):
        self.id, self.target, self.order = id, target, order
        self.up_len, self.up_off, self.down_len, self.down_off = up_len, up_off, down_len, down_off
        self.hold = hold


def make_plans(rng, first_id, n, targets, max_len, hold):
    """n connections with log-uniform sizes both ways, the extremes (1 byte
    and max_len) among them, random orders and targets."""
    plans = []
    for i in range(n):
        up, down = log_uniform(rng, max_len), log_uniform(rng, max_len)
        if i % 97 == 0:
            up = max_len
        if i % 97 == 1:
            down = max_len
        if i % 89 == 2:
            up, down = 1, 1
        plans.append(Plan(first_id + i, rng.randrange(targets), rng.randrange(3), up,
                          rng.randrange(SPREAD), down, rng.randrange(SPREAD), hold))
    return plans


def _block(max_len, seed):
    return memoryview(random.Random(seed).randbytes(max_len + SPREAD))


class _Side:
    """One end of one connection in a selector loop."""

    def __init__(self, sock, role):
        self.sock = sock
        self.role = role
        self.fd = sock.fileno()
        self.pending = []  # memoryviews to send, in order
        self.sent_hash = hashlib.sha256()
        self.recv_hash = hashlib.sha256()
        self.sent_len = 0
        self.recv_len = 0
        self.shut = False
        self.shut_after = False  # shut down once pending is sent
        self.eof = False
        self.error = None
        self.events = 0

    def record(self, id):
        return {"id": id, "role": self.role, "sent_len": self.sent_len,
                "sent": self.sent_hash.hexdigest(), "recv_len": self.recv_len,
                "recv": self.recv_hash.hexdigest(), "error": self.error}

    def send_some(self):
        while self.pending:
            view = self.pending[0]
            try:
                n = self.sock.send(view[:CHUNK])
            except BlockingIOError:
                return
            self.sent_hash.update(view[:n])
            self.sent_len += n
            if n == len(view):
                self.pending.pop(0)
            else:
                self.pending[0] = view[n:]
                return
        if self.shut_after and not self.shut:
            self.sock.shutdown(socket.SHUT_WR)
            self.shut = True

    def recv_some(self, buf):
        try:
            n = self.sock.recv_into(buf)
        except BlockingIOError:
            return -1
        if n == 0:
            self.eof = True
        else:
            self.recv_hash.update(buf[:n])
            self.recv_len += n
        return n


def _want(sel, side, events):
    if events != side.events:
        if side.events == 0:
            sel.register(side.fd, events, side)
        elif events == 0:
            sel.unregister(side.fd)
        else:
            sel.modify(side.fd, events, side)
        side.events = events


# -- backend --------------------------------------------------------------

def _backend_main(listener, go, headers, records, stop, max_len, seed):
    block = _block(max_len, seed)
    sel = selectors.DefaultSelector()
    listener.setblocking(False)
    sel.register(listener.fileno(), selectors.EVENT_READ, None)
    buf = memoryview(bytearray(CHUNK))
    conns = {}
    done = []
    last_flush = time.monotonic()

    class Conn(_Side):
        def __init__(self, sock):
            super().__init__(sock, "backend")
            self.head = bytearray()
            self.id = None
            self.order = None
            self.hold = False
            self.started = False

    def finish(c):
        _want(sel, c, 0)
        c.sock.close()
        del conns[c.fd]
        if c.id is not None:
            done.append(c.record(c.id))

    def maybe_start(c):
        if c.started or c.id is None:
            return
        if c.hold and not go.is_set():
            return
        if c.order == CLIENT_FIRST and not c.eof:
            return
        c.started = True
        c.pending.append(block[c.down_off:c.down_off + c.down_len])
        c.shut_after = True

    def update(c):
        if c.error is not None or (c.shut and c.eof):
            finish(c)
            return
        _want(sel, c, (0 if c.eof else selectors.EVENT_READ) |
              (selectors.EVENT_WRITE if c.started and not c.shut else 0))

    while True:
        if stop.is_set() and not conns:
            break
        for key, events in sel.select(timeout=0.05):
            if key.data is None:
                while True:
                    try:
                        s, _ = listener.accept()
                    except (BlockingIOError, InterruptedError):
                        break
                    except OSError as e:
                        if e.errno in (errno.EMFILE, errno.ENFILE):
                            break
                        raise
                    s.setblocking(False)
                    c = Conn(s)
                    conns[c.fd] = c
                    update(c)
                continue
            c = key.data
            if c.fd not in conns:
                continue
            try:
                if events & selectors.EVENT_READ:
                    n = c.recv_some(buf)
                    if c.id is None and n > 0:
                        c.head += buf[:min(n, HEADER.size - len(c.head))]
                        if len(c.head) >= HEADER.size:
                            magic, c.id, c.order, flags, c.down_len, c.down_off = \
                                HEADER.unpack(bytes(c.head[:HEADER.size]))
                            if magic != MAGIC:
                                c.error = "bad header"
                                c.id = -1
                            c.hold = bool(flags & HOLD)
                            with headers.get_lock():
                                headers.value += 1
                    elif c.id is None and c.eof:
                        c.error = "end of stream before the header"
                if events & selectors.EVENT_WRITE:
                    c.send_some()
            except OSError as e:
                c.error = f"{type(e).__name__}: {e}"
            maybe_start(c)
            update(c)
        if go.is_set():
            for c in list(conns.values()):
                if not c.started:
                    maybe_start(c)
                    update(c)
        now = time.monotonic()
        if done and (len(done) >= 256 or now - last_flush > 0.05):
            records.put(done)
            done = []
            last_flush = now
    if done:
        records.put(done)
    records.put(None)


class BackendPool:
    """Backend processes sharing one listening socket on `host`."""

    def __init__(self, procs=4, max_len=4 << 20, host="127.0.0.1", family=socket.AF_INET):
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, 0))
        self.listener.listen(4096)
        self.port = self.listener.getsockname()[1]
        self.go = _ctx.Event()
        self.headers = _ctx.Value("q", 0)
        self.records = _ctx.Queue()
        self.stop_event = _ctx.Event()
        self.procs = [_ctx.Process(target=_backend_main,
                                   args=(self.listener, self.go, self.headers, self.records,
                                         self.stop_event, max_len, 1000 + i), daemon=True)
                      for i in range(procs)]
        for p in self.procs:
            p.start()
        self.listener.close()  # the processes hold it
        self.cond = threading.Condition()
        self.by_id = {}
        self.ended = 0
        self._collector = threading.Thread(target=self._collect, daemon=True)
        self._collector.start()

    def _collect(self):
        while self.ended < len(self.procs):
            try:
                batch = self.records.get(timeout=0.5)
            except queue.Empty:
                if not any(p.is_alive() for p in self.procs):
                    break
                continue
            with self.cond:
                if batch is None:
                    self.ended += 1
                else:
                    for r in batch:
                        self.by_id[r["id"]] = r
                self.cond.notify_all()

    def wait_records(self, ids, deadline):
        with self.cond:
            while True:
                missing = [i for i in ids if i not in self.by_id]
                if not missing or time.monotonic() >= deadline:
                    return {i: self.by_id.get(i) for i in ids}
                self.cond.wait(min(0.2, max(0.01, deadline - time.monotonic())))

    def close(self):
        self.stop_event.set()
        self.go.set()
        for p in self.procs:
            p.join(timeout=30)
        for p in self.procs:
            if p.is_alive():
                p.kill()
                p.join(timeout=5)
        self._collector.join(timeout=5)


# -- clients ---------------------------------------------------------------

def _client_main(plans, addrs, go, connected, records, max_len, seed, deadline, max_connecting):
    block = _block(max_len, seed)
    sel = selectors.DefaultSelector()
    buf = memoryview(bytearray(CHUNK))
    waiting = list(reversed(plans))
    conns = {}
    out = []
    connecting = 0

    class Conn(_Side):
        def __init__(self, sock, plan):
            super().__init__(sock, "client")
            self.plan = plan
            self.connected = False
            self.payload_queued = False

    def finish(c):
        _want(sel, c, 0)
        c.sock.close()
        del conns[c.fd]
        out.append(c.record(c.plan.id))

    def maybe_payload(c):
        p = c.plan
        if c.payload_queued or not c.connected:
            return
        if p.hold and not go.is_set():
            return
        if p.order == TARGET_FIRST and not c.eof:
            return
        c.payload_queued = True
        c.pending.append(block[p.up_off:p.up_off + p.up_len])
        c.shut_after = True

    def update(c):
        if c.error is not None or (c.shut and c.eof):
            finish(c)
            return
        if not c.connected:
            _want(sel, c, selectors.EVENT_WRITE)
            return
        _want(sel, c, (0 if c.eof else selectors.EVENT_READ) |
              (selectors.EVENT_WRITE if c.pending or (c.shut_after and not c.shut) else 0))

    while (waiting or conns) and time.monotonic() < deadline:
        while waiting and connecting < max_connecting:
            p = waiting.pop()
            family, addr = addrs[p.target]
            s = socket.socket(family, socket.SOCK_STREAM)
            s.setblocking(False)
            c = Conn(s, p)
            conns[c.fd] = c
            rc = s.connect_ex(addr)
            if rc in (0, errno.EINPROGRESS):
                connecting += 1
            else:
                c.error = f"connect: {os.strerror(rc)}"
            update(c)
        for key, events in sel.select(timeout=0.05):
            c = key.data
            if c.fd not in conns:
                continue
            try:
                if not c.connected:
                    err = c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    connecting -= 1
                    if err:
                        c.error = f"connect: {os.strerror(err)}"
                    else:
                        c.connected = True
                        with connected.get_lock():
                            connected.value += 1
                        p = c.plan
                        c.pending.append(memoryview(HEADER.pack(
                            MAGIC, p.id, p.order, HOLD if p.hold else 0, p.down_len, p.down_off)))
                        c.send_some()
                else:
                    if events & selectors.EVENT_READ:
                        c.recv_some(buf)
                    if events & selectors.EVENT_WRITE:
                        c.send_some()
            except OSError as e:
                c.error = f"{type(e).__name__}: {e}"
            maybe_payload(c)
            update(c)
        if go.is_set():
            for c in list(conns.values()):
                if c.connected and not c.payload_queued:
                    maybe_payload(c)
                    update(c)
    for c in list(conns.values()):
        c.error = c.error or "unfinished at the deadline"
        finish(c)
    for p in waiting:
        out.append({"id": p.id, "role": "client", "error": "never started"})
    records.put(out)


class RoundResult:
    def __init__(self):
        self.connections = 0
        self.bytes_up = 0
        self.bytes_down = 0
        self.mismatches = []
        self.lost = []
        self.orders = {}

    def merge(self, other):
        self.connections += other.connections
        self.bytes_up += other.bytes_up
        self.bytes_down += other.bytes_down
        self.mismatches += other.mismatches
        self.lost += other.lost
        for k, v in other.orders.items():
            self.orders[k] = self.orders.get(k, 0) + v


def run_round(pool, addrs, plans, client_procs=4, timeout=120, max_len=4 << 20,
              on_all_connected=None, max_connecting=128):
    """Runs the connections of `plans` (all with hold, or all without) and
    checks every hash; on_all_connected, for held plans, runs once every
    backend has read every header, before the go."""
    deadline = time.monotonic() + timeout
    held = any(p.hold for p in plans)
    if held:
        pool.go.clear()
        with pool.headers.get_lock():
            pool.headers.value = 0
    connected = _ctx.Value("q", 0)
    results = _ctx.Queue()
    shares = [plans[i::client_procs] for i in range(client_procs)]
    procs = [_ctx.Process(target=_client_main,
                          args=(share, addrs, pool.go, connected, results, max_len,
                                7000 + i + plans[0].id, deadline, max_connecting), daemon=True)
             for i, share in enumerate(shares) if share]
    for p in procs:
        p.start()
    if held:
        try:
            while pool.headers.value < len(plans):
                if time.monotonic() >= deadline:
                    raise AssertionError(
                        f"only {pool.headers.value} of {len(plans)} connections reached the "
                        f"backend before the go ({connected.value} connected)")
                if not any(p.is_alive() for p in procs):
                    break
                time.sleep(0.02)
            if on_all_connected is not None:
                on_all_connected()
        finally:
            pool.go.set()
    client_records = {}
    for _ in procs:
        left = max(1.0, deadline - time.monotonic() + 10)
        for r in results.get(timeout=left):
            client_records[r["id"]] = r
    for p in procs:
        p.join(timeout=10)
    backend_records = pool.wait_records([p.id for p in plans], deadline + 10)

    res = RoundResult()
    res.connections = len(plans)
    for p in plans:
        name = ORDER_NAMES[p.order]
        res.orders[name] = res.orders.get(name, 0) + 1
        c, b = client_records.get(p.id), backend_records.get(p.id)
        if c is None or b is None or c.get("error") or b.get("error"):
            res.lost.append((p.id, ORDER_NAMES[p.order], p.up_len, p.down_len,
                             c and c.get("error"), b and b.get("error")))
            continue
        res.bytes_up += c["sent_len"]
        res.bytes_down += b["sent_len"]
        if (c["sent_len"], c["sent"]) != (b["recv_len"], b["recv"]) or \
                (b["sent_len"], b["sent"]) != (c["recv_len"], c["recv"]) or \
                c["sent_len"] != HEADER.size + p.up_len or b["sent_len"] != p.down_len:
            res.mismatches.append((p.id, ORDER_NAMES[p.order], p.up_len, p.down_len,
                                   c["sent_len"], b["recv_len"], b["sent_len"], c["recv_len"]))
    return res


# -- UDP ----------------------------------------------------------------

def _udp_echo_main(sock, stop, silent):
    sock.settimeout(0.2)
    while not stop.is_set():
        try:
            data, addr = sock.recvfrom(65536)
        except socket.timeout:
            continue
        if not silent:
            sock.sendto(data, addr)


class UdpTarget:
    """A UDP target in a process of its own: echoes every datagram, or, if
    silent, drops them all."""

    def __init__(self, silent=False, host="127.0.0.1", family=socket.AF_INET):
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.bind((host, 0))
        self.port = self.sock.getsockname()[1]
        self.stop_event = _ctx.Event()
        self.proc = _ctx.Process(target=_udp_echo_main, args=(self.sock, self.stop_event, silent),
                                 daemon=True)
        self.proc.start()
        self.sock.close()

    def close(self):
        self.stop_event.set()
        self.proc.join(timeout=10)
        if self.proc.is_alive():
            self.proc.kill()
            self.proc.join(timeout=5)


def _udp_clients_main(addr, family, clients, stop, deadline, result, wait_reply, new_interval,
                      rate):
    """Clients taking turns: each sends a numbered datagram and, if
    wait_reply, waits up to 3 s for it to come back whole (a late reply
    to an earlier datagram is counted apart and skipped). Every
    new_interval seconds one client is replaced by a new one (a new
    address for the forwarder's client table). With a rate, sending is
    paced to that many datagrams a second."""
    rng = random.Random(os.getpid())
    socks = []

    def fresh():
        s = socket.socket(family, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1" if family == socket.AF_INET else "::1", 0))
        s.settimeout(3.0)
        return s

    socks = [fresh() for _ in range(clients)]
    addresses = set()  # the ports that reached the forwarder
    sent = answered = wrong = late = 0
    n = 0
    started = last_new = time.monotonic()
    while not stop.is_set() and time.monotonic() < deadline:
        if new_interval and time.monotonic() - last_new >= new_interval:
            last_new += new_interval
            i = rng.randrange(len(socks))
            socks[i].close()
            socks[i] = fresh()
        for s in socks:
            if stop.is_set():
                break
            n += 1
            payload = struct.pack("!Q", n) + rng.randbytes(rng.randrange(0, 1400))
            try:
                s.sendto(payload, addr)
            except OSError:
                continue
            sent += 1
            addresses.add(s.getsockname()[1])
            while wait_reply:
                try:
                    data = s.recv(65536)
                except socket.timeout:
                    break
                if data == payload:
                    answered += 1
                    break
                if len(data) >= 8 and struct.unpack("!Q", data[:8])[0] < n:
                    late += 1
                    continue
                wrong += 1
                break
            if rate:
                ahead = sent / rate - (time.monotonic() - started)
                if ahead > 0:
                    time.sleep(ahead)
    for s in socks:
        s.close()
    result.put({"sent": sent, "answered": answered, "wrong": wrong, "late": late,
                "addresses": len(addresses)})


class UdpLoad:
    """Processes of UDP clients sending to addr until stopped."""

    def __init__(self, addr, family=socket.AF_INET, procs=2, clients=8, seconds=60,
                 wait_reply=True, new_interval=0, rate=0):
        self.stop_event = _ctx.Event()
        self.result = _ctx.Queue()
        deadline = time.monotonic() + seconds
        self.procs = [_ctx.Process(target=_udp_clients_main,
                                   args=(addr, family, clients, self.stop_event, deadline,
                                         self.result, wait_reply, new_interval, rate),
                                   daemon=True)
                      for _ in range(procs)]
        for p in self.procs:
            p.start()

    def finish(self, timeout=30):
        self.stop_event.set()
        total = {"sent": 0, "answered": 0, "wrong": 0, "late": 0, "addresses": 0}
        for _ in self.procs:
            r = self.result.get(timeout=timeout)
            for k in total:
                total[k] += r[k]
        self.stop_event.set()
        for p in self.procs:
            p.join(timeout=10)
        return total


# -- streams that keep relays busy ---------------------------------------

def _stream_clients_main(addr, family, n, stop, opened, result, deadline, rate):
    """n connections, each sending to a discarding backend until stopped or
    the connection ends; all of them together at most `rate` bytes a
    second, so that the relays are busy without taking the machine."""
    sel = selectors.DefaultSelector()
    data = memoryview(random.Random(n).randbytes(64 * 1024))
    socks = []
    for _ in range(n):
        s = socket.socket(family, socket.SOCK_STREAM)
        s.settimeout(30)
        try:
            s.connect(addr)
        except OSError:
            s.close()
            continue
        s.setblocking(False)
        socks.append(s)
        sel.register(s.fileno(), selectors.EVENT_WRITE, s)
        with opened.get_lock():
            opened.value += 1
    sent = 0
    ended = 0
    live = len(socks)
    started = time.monotonic()
    while live and not stop.is_set() and time.monotonic() < deadline:
        ahead = sent / rate - (time.monotonic() - started)
        if ahead > 0:
            # Paced: the wait still notices connections that end.
            for key, _ in sel.select(timeout=min(ahead, 0.05)):
                pass
        for key, _ in sel.select(timeout=0.05):
            s = key.data
            try:
                sent += s.send(data[:4096])
            except BlockingIOError:
                pass
            except OSError:
                sel.unregister(s.fileno())
                live -= 1
                ended += 1
    # Whatever the forwarder did, every connection must end: once it is
    # gone, its sockets are closed by the system.
    for s in socks:
        s.close()
    result.put({"opened": len(socks), "sent": sent, "ended_early": ended})


def _discard_main(listener, stop):
    sel = selectors.DefaultSelector()
    listener.setblocking(False)
    sel.register(listener.fileno(), selectors.EVENT_READ, None)
    buf = bytearray(CHUNK)
    while not stop.is_set():
        for key, _ in sel.select(timeout=0.05):
            if key.data is None:
                while True:
                    try:
                        s, _ = listener.accept()
                    except (BlockingIOError, InterruptedError):
                        break
                    s.setblocking(False)
                    sel.register(s.fileno(), selectors.EVENT_READ, s)
                continue
            s = key.data
            try:
                n = s.recv_into(buf)
            except BlockingIOError:
                continue
            except OSError:
                n = 0
            if n == 0:
                sel.unregister(s.fileno())
                s.close()


class DiscardBackend:
    """A TCP backend in processes of its own that reads and drops
    everything."""

    def __init__(self, procs=2, host="127.0.0.1", family=socket.AF_INET):
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.bind((host, 0))
        self.listener.listen(4096)
        self.port = self.listener.getsockname()[1]
        self.stop_event = _ctx.Event()
        self.procs = [_ctx.Process(target=_discard_main, args=(self.listener, self.stop_event),
                                   daemon=True) for _ in range(procs)]
        for p in self.procs:
            p.start()
        self.listener.close()

    def close(self):
        self.stop_event.set()
        for p in self.procs:
            p.join(timeout=10)
            if p.is_alive():
                p.kill()
                p.join(timeout=5)


class StreamLoad:
    """Processes holding busy relays open through the forwarder."""

    def __init__(self, addr, n, procs=4, family=socket.AF_INET, seconds=120, rate=32 << 20):
        self.stop_event = _ctx.Event()
        self.opened = _ctx.Value("q", 0)
        self.result = _ctx.Queue()
        self.n = n
        deadline = time.monotonic() + seconds
        shares = [n // procs + (1 if i < n % procs else 0) for i in range(procs)]
        self.procs = [_ctx.Process(target=_stream_clients_main,
                                   args=(addr, family, k, self.stop_event, self.opened,
                                         self.result, deadline, rate), daemon=True)
                      for k in shares if k]
        for p in self.procs:
            p.start()

    def finish(self, timeout=60, until_ended=False):
        """Totals of the processes; with until_ended, they are first given
        up to timeout for every connection to end by itself."""
        if not until_ended:
            self.stop_event.set()
        total = {"opened": 0, "sent": 0, "ended_early": 0}
        for _ in self.procs:
            r = self.result.get(timeout=timeout)
            for k in total:
                total[k] += r[k]
        self.stop_event.set()
        for p in self.procs:
            p.join(timeout=10)
        return total
