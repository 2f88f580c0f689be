"""The ports the forwarder connects from, in a network namespace of the
test's own with a small ephemeral range: the instance runs on two cores,
so two event loops, and each loop connects from its own half of the
range; a loop whose half has no port left connects from the whole range."""

import os
import shutil
import socket
import struct

import pytest

import tcp_helpers as h

V4 = socket.AF_INET
LOW, HIGH = 40000, 40511  # two halves of 256 ports
HALVES = ((40000, 40255), (40256, 40511))
LISTEN_PORT, BACKEND_PORT = 30000, 30001
IP_LOCAL_PORT_RANGE = 51


def kernel_narrows_ports():
    with socket.socket(V4, socket.SOCK_STREAM) as s:
        try:
            s.setsockopt(socket.IPPROTO_IP, IP_LOCAL_PORT_RANGE, struct.pack("I", LOW | HIGH << 16))
        except OSError:
            return False
    return True


@pytest.fixture
def netns():
    if not h.netns_usable():
        pytest.skip("needs root and ip(8) for a network namespace")
    if shutil.which("taskset") is None:
        pytest.skip("needs taskset to run the instance on two cores")
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 2:
        pytest.skip("needs two cores")
    try:
        ns = h.NetNs()
    except OSError as e:
        pytest.skip(f"no network namespace: {e}")
    ns.cores = cores[:2]
    ns.started = []
    ns.held = []
    try:
        r = ns.run(["sh", "-c", f"echo '{LOW} {HIGH}' > /proc/sys/net/ipv4/ip_local_port_range"])
        assert r.returncode == 0, r.stderr
        yield ns
    finally:
        for v in ns.started:
            v.stop()
        for s in ns.held:
            s.close()
        ns.close()


def start_on_two_cores(ns, tmp_path):
    entry = (f"127.0.0.1:{LISTEN_PORT}", f"127.0.0.1:{BACKEND_PORT}")
    cores = ",".join(str(c) for c in ns.cores)
    return h.start_in(ns, tmp_path, [entry], prefix=["taskset", "-c", cores])


def backend_in(ns):
    def listening():
        s = socket.socket(V4, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", BACKEND_PORT))
        return s
    return h.Backend(h.echo, sock=ns.call(listening))


def client_from(port):
    """A client connection from a fixed port outside the range, so that the
    clients take none of the ports the forwarder connects from."""
    s = socket.socket(V4, socket.SOCK_STREAM)
    s.settimeout(h.IO_TIMEOUT)
    s.bind(("127.0.0.1", port))
    s.connect(("127.0.0.1", LISTEN_PORT))
    return s


def exchange(c, text):
    c.sendall(text)
    c.shutdown(socket.SHUT_WR)
    assert h.recv_until_eof(c) == text


def half_of(port):
    return next(i for i, (low, high) in enumerate(HALVES) if low <= port <= high)


def socket_ports(pid):
    """(local port, remote port) of each TCP socket of the process's
    namespace, by the socket's inode."""
    ports = {}
    for table in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{table}", encoding="ascii") as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            local, remote, inode = fields[1], fields[2], int(fields[9])
            ports[inode] = (int(local.rsplit(":", 1)[1], 16), int(remote.rsplit(":", 1)[1], 16))
    return ports


def held_connection(port, text):
    c = client_from(port)
    c.sendall(text)
    got = b""
    while len(got) < len(text):
        chunk = c.recv(len(text) - len(got))
        assert chunk, "closed early"
        got += chunk
    return c


def test_each_loop_connects_from_its_own_half_of_the_range(netns, tmp_path):
    if not kernel_narrows_ports():
        pytest.skip("the kernel cannot narrow a socket's ports (before Linux 6.3)")
    ns = netns
    backend = backend_in(ns)
    try:
        v = start_on_two_cores(ns, tmp_path)
        pid = v.proc.pid
        # Whichever loop a connection wakes takes it; connections made side by
        # side while the others are held open end up on both loops sooner or
        # later. Each loop's relays are the target connections in its epoll set.
        halves_by_loop = []
        clients = []
        try:
            for i in range(64):
                clients.append(ns.call(held_connection, 50000 + i, b"connection %d" % i))
                ports = socket_ports(pid)
                halves_by_loop = []
                for inodes in h.socket_inodes_by_loop(pid):
                    mine = [ports[n][0] for n in inodes
                            if n in ports and ports[n][1] == BACKEND_PORT]
                    if mine:
                        halves_by_loop.append(sorted({half_of(p) for p in mine}))
                if len(halves_by_loop) == 2 and i >= 7:
                    break
        finally:
            for c in clients:
                c.close()
        assert all(len(halves) == 1 for halves in halves_by_loop), halves_by_loop
        assert len(halves_by_loop) == 2, f"one loop took all {len(clients)} connections"
        assert halves_by_loop[0] != halves_by_loop[1], halves_by_loop
        h.shut_down(v)
    finally:
        backend.close()


def test_a_loop_whose_half_is_used_up_connects_from_the_whole_range(netns, tmp_path):
    ns = netns
    free = range(HIGH - 15, HIGH + 1)  # 16 ports, all in the second half

    def block_the_rest():
        held = []
        for port in range(LOW, free[0]):
            s = socket.socket(V4, socket.SOCK_STREAM)
            s.bind(("127.0.0.5", port))  # a bound port is one no connect may take
            held.append(s)
        return held

    ns.held.extend(ns.call(block_the_rest))
    backend = backend_in(ns)
    try:
        v = start_on_two_cores(ns, tmp_path)
        clients = [ns.call(client_from, 50000 + i) for i in range(12)]
        try:
            # All open at once, half of them on the loop whose half is blocked.
            for i, c in enumerate(clients):
                exchange(c, b"held connection %d" % i)
            names = [h.render(c.getsockname()) for c in clients]
        finally:
            for c in clients:
                c.close()
        ports = sorted(backend.next_record().wait().peer[1] for _ in clients)
        assert all(p in free for p in ports), ports
        for name in names:
            h.seen(v, h.end_line(name), timeout=20)
        lines = h.shut_down(v)
        assert not [line for line in lines if line.startswith("无法连接到")], lines
    finally:
        backend.close()
