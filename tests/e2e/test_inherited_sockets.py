"""Sockets handed in by a service manager: the test plays the manager. It
opens the sockets itself, hands them to the instance as descriptors 3, 4,
... with LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES (listen_fds_exec.py), and
keeps its own copies throughout, as the manager does, so a socket of the
instance is known by its inode.
"""

import os
import signal
import socket
import sys
import threading
import time
from pathlib import Path

import pytest

import conftest
from conftest import cpu_ticks_by_thread
import tcp_helpers
import udp_helpers
from daemon_helpers import Proc, end, relaunched_by, set_subreaper
from signal_helpers import wait_for, wait_until_catching

LAUNCHER = str(Path(__file__).with_name("listen_fds_exec.py"))
LAST_LINE = "所有代理已安全退出\n"


def tcp_listener(host="127.0.0.1", family=socket.AF_INET):
    s = socket.socket(family, socket.SOCK_STREAM)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind((host, 0))
    s.listen(64)
    return s


def udp_socket(host="127.0.0.1"):
    s = socket.socket(udp_helpers.family_of(host), socket.SOCK_DGRAM)
    s.bind((host, 0))
    return s


def address(sock):
    return tcp_helpers.render(sock.getsockname())


def inode(sock):
    return os.fstat(sock.fileno()).st_ino


def socket_inodes(pid):
    """The inodes of the sockets the process holds."""
    found = set()
    for target in Proc(pid).fd_targets().values():
        if target and target.startswith("socket:["):
            found.add(int(target[len("socket:["):-1]))
    return found


def env_with(**extra):
    env = dict(os.environ)
    for key in ("LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES", "NOTIFY_SOCKET"):
        env.pop(key, None)
    env.update(extra)
    return env


@pytest.fixture
def handed(tmp_path, monkeypatch):
    """handed(config, sockets, *args, **variables) starts the instance with
    the sockets as descriptors 3.. (they stay open here too)."""
    started = []
    monkeypatch.setattr(conftest, "BIN", sys.executable)

    def start(config_text, sockets, *args, **variables):
        conf = tmp_path / f"handed-{len(started)}.conf"
        conf.write_text(config_text, encoding="utf-8")
        fds = [s.fileno() for s in sockets]
        env = env_with(LISTEN_TEST_FDS=",".join(map(str, fds)), **variables)
        v = conftest.Vantrel([LAUNCHER, BIN_PATH, "-c", str(conf), *args], cwd=tmp_path, env=env,
                             pass_fds=fds)
        started.append(v)
        return v

    yield start
    for v in started:
        v.stop()


BIN_PATH = conftest.BIN


def config(tcp=(), udp=()):
    body = "".join(f"    LT = {local} -> {target};\n" for local, target in tcp)
    body += "".join(f"    LU = {local} -> {target};\n" for local, target in udp)
    return "global {\n" + body + "}\n"


def shut_down(v):
    wait_until_catching(v.proc)
    v.signal(signal.SIGTERM)
    assert v.wait(timeout=20) == 0
    # Relays still running may write their end lines up to the exit.
    assert LAST_LINE in v.out_lines


@pytest.mark.parametrize("host", ["127.0.0.1", "::1"], ids=["ipv4", "ipv6"])
def test_entries_serve_through_handed_in_sockets_and_the_rest_are_closed(handed, host):
    if ":" in host and not conftest.have_ipv6():
        pytest.skip("no IPv6 loopback")
    family = udp_helpers.family_of(host)
    listener, datagrams = tcp_listener(host, family), udp_socket(host)
    unmatched = tcp_listener(host, family)
    # Not a socket at all: the instance closes it.
    pipe_read, pipe_write = os.pipe()
    with tcp_helpers.Backend(tcp_helpers.echo, family) as backend:
        target = udp_helpers.Target(host, reply=udp_helpers.echo)
        client = udp_helpers.Client(host)
        try:
            # Made before the instance runs: they wait in the backlog and in
            # the socket buffer.
            early = socket.create_connection(listener.getsockname()[:2], timeout=10)
            early.sendall(b"queued before the start")
            client.send(b"datagram before the start", *datagrams.getsockname()[:2])

            v = handed(config(tcp=[(address(listener), backend.text)],
                              udp=[(address(datagrams), target.address)]),
                       [listener, os.fdopen(pipe_read, "rb", buffering=0), unmatched, datagrams])
            # The two start side by side, in no set order.
            starts = {f"代理服务启动: {address(listener)} -> {backend.text}\n",
                      f"UDP 代理启动: {address(datagrams)} -> {target.address}\n"}
            seen = set()
            while seen != starts:
                seen.add(v.wait_line(lambda line: line in starts - seen))

            early.shutdown(socket.SHUT_WR)
            assert tcp_helpers.recv_until_eof(early) == b"queued before the start"
            early.close()
            data, sender = client.receive()
            assert (data, sender[1]) == (b"datagram before the start", datagrams.getsockname()[1])

            # The ones it serves are the sockets handed in; the unmatched
            # one and the pipe are closed once every forwarder has started.
            held = lambda: socket_inodes(v.pid)  # noqa: E731
            assert {inode(listener), inode(datagrams)} <= held()
            wait_for(lambda: inode(unmatched) not in held(), 10, "the unmatched socket closed")
            pipe = f"pipe:[{os.fstat(pipe_write).st_ino}]"
            assert pipe not in Proc(v.pid).fd_targets().values()
            # It bound nothing of its own on the port.
            assert udp_helpers.udp_sockets_on(datagrams.getsockname()[1]) == [inode(datagrams)]
            shut_down(v)
            assert not any("失败" in line for line in v.out_lines), v.out_lines
        finally:
            client.sock.close()
            target.close()
            for s in (listener, datagrams, unmatched):
                s.close()
            os.close(pipe_write)


def test_unspecified_address_takes_the_dual_stack_socket_a_socket_unit_makes(handed):
    """ListenStream=PORT gives [::]:PORT serving IPv4 too; an entry of
    0.0.0.0:PORT is served through it, and an IPv4 client gets through."""
    if not conftest.have_ipv6():
        pytest.skip("no IPv6")
    listener = tcp_listener("::", socket.AF_INET6)
    port = listener.getsockname()[1]
    with tcp_helpers.Backend(tcp_helpers.echo) as backend:
        try:
            v = handed(config(tcp=[(f"0.0.0.0:{port}", backend.text)]), [listener])
            v.wait_line(f"代理服务启动: 0.0.0.0:{port} -> {backend.text}")
            with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
                c.sendall(b"mapped")
                c.shutdown(socket.SHUT_WR)
                assert tcp_helpers.recv_until_eof(c) == b"mapped"
            assert inode(listener) in socket_inodes(v.pid)
            shut_down(v)
        finally:
            listener.close()


NOT_MEANT = [
    ("another-process", {"LISTEN_TEST_PID": "1"}),
    ("pid-not-a-number", {"LISTEN_TEST_PID": "me"}),
    ("count-zero", {"LISTEN_TEST_COUNT": "0"}),
    ("count-huge", {"LISTEN_TEST_COUNT": "4294967297"}),
    ("count-garbage", {"LISTEN_TEST_COUNT": "1;rm"}),
]


@pytest.mark.parametrize("variables", [v for _, v in NOT_MEANT], ids=[i for i, _ in NOT_MEANT])
def test_variables_not_meant_for_it_leave_the_descriptors_alone(handed, variables):
    """Nothing is taken: the entry binds as without the variables, and fails
    because the socket handed in holds its address; descriptor 3 stays as
    it was."""
    listener = tcp_listener()
    try:
        v = handed(config(tcp=[(address(listener), "127.0.0.1:9")]), [listener], **variables)
        v.wait_line(f"监听 {address(listener)} 失败: ")
        assert Proc(v.pid).fd(3) == f"socket:[{inode(listener)}]"
        shut_down(v)
    finally:
        listener.close()


def test_variables_and_sockets_never_reach_a_relaunched_instance(handed, tmp_path):
    set_subreaper(True)
    listener = tcp_listener()
    child = None
    try:
        first = handed(config(tcp=[(address(listener), "127.0.0.1:9")]), [listener], "-d")
        child = relaunched_by(first)
        # The instance binds for itself, and finds the address held here.
        # Its line and the first process's last one share the console and
        # may come in either order.
        lines = ("新实例已启动，当前进程将退出", f"监听 {address(listener)} 失败: ")
        seen = {next(w for w in lines if line.startswith(w))
                for line in (first.wait_line(lambda l: l.startswith(lines)) for _ in lines)}
        assert seen == set(lines)
        assert first.proc.wait(timeout=10) == 0
        environ = Proc(child).environ()
        assert not [e for e in environ if e.startswith(b"LISTEN_")], environ
        assert inode(listener) not in socket_inodes(child)
    finally:
        if child is not None:
            end(child)
        set_subreaper(False)
        listener.close()


def test_restart_between_two_instances_refuses_no_connection(handed):
    """The manager's restart, emulated: while a client connects in a loop,
    the first instance stops and a second starts on the same sockets. Every
    connection made in between waits in the backlog and is served by the
    second; none is refused. One that the first was relaying when it ended
    may be cut, as every relay is at the exit."""
    listener = tcp_listener()
    stop = threading.Event()
    tally = {"served": 0, "refused": 0, "cut": 0, "served_after": 0}
    second_up = threading.Event()

    def client_loop(port):
        deadline = time.monotonic() + 60
        for n in range(20000):
            if stop.is_set() or time.monotonic() > deadline:
                return
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=15) as c:
                    c.sendall(b"x%d" % n)
                    c.shutdown(socket.SHUT_WR)
                    got = tcp_helpers.recv_until_eof(c)
                if got == b"x%d" % n:
                    tally["served"] += 1
                    if second_up.is_set():
                        tally["served_after"] += 1
                else:
                    tally["cut"] += 1
            except ConnectionRefusedError:
                tally["refused"] += 1
            except OSError:
                tally["cut"] += 1

    with tcp_helpers.Backend(tcp_helpers.echo) as backend:
        entry = config(tcp=[(address(listener), backend.text)])
        start_line = f"代理服务启动: {address(listener)} -> {backend.text}"
        loop = None
        try:
            first = handed(entry, [listener])
            first.wait_line(start_line)
            loop = threading.Thread(target=client_loop, args=(listener.getsockname()[1],))
            loop.start()
            wait_for(lambda: tally["served"] >= 20, 20, "connections through the first")
            shut_down(first)
            gap_start = tally["served"] + tally["cut"]
            second = handed(entry, [listener])
            second.wait_line(start_line)
            second_up.set()
            wait_for(lambda: tally["served_after"] >= 20, 30, "connections through the second")
            assert tally["served"] + tally["cut"] > gap_start
            stop.set()
            loop.join(timeout=30)
            assert not loop.is_alive()
            shut_down(second)
            assert tally["refused"] == 0, tally
            # At most the few being relayed as the first one exited.
            assert tally["cut"] <= 5, tally
        finally:
            stop.set()
            if loop is not None:
                loop.join(timeout=30)
            listener.close()


RESTART_REQUESTS = 100
IDLE_SECONDS = 2.0
# A second's worth of ticks of one core is about 100; a worker spinning on
# a socket left shut would take that much or more, a worker blocked in its
# receive takes none but at its receive time-out.
IDLE_TICKS = 20


def test_a_second_instance_on_the_udp_socket_the_first_left_answers_and_idles(handed):
    """The manager's restart of a UDP entry: the first instance serves and
    stops; the second, on the same socket, answers every datagram, and its
    receive workers wait instead of spinning."""
    datagrams = udp_socket()
    target = udp_helpers.Target("127.0.0.1", reply=udp_helpers.echo)
    client = udp_helpers.Client("127.0.0.1")
    to = datagrams.getsockname()[:2]
    entry = config(udp=[(address(datagrams), target.address)])
    start_line = f"UDP 代理启动: {address(datagrams)} -> {target.address}\n"

    def answered(requests):
        """Requests sent one at a time; the count echoed back in turn."""
        count = 0
        for n in range(requests):
            request = b"r%d" % n
            client.send(request, *to)
            client.sock.settimeout(5)
            try:
                # A late echo of an earlier request is passed over.
                while client.sock.recvfrom(65536)[0] != request:
                    pass
                count += 1
            except TimeoutError:
                continue
        return count

    try:
        first = handed(entry, [datagrams])
        first.wait_line(start_line)
        assert answered(10) == 10
        shut_down(first)

        second = handed(entry, [datagrams])
        second.wait_line(start_line)
        assert answered(RESTART_REQUESTS) == RESTART_REQUESTS
        workers = lambda: cpu_ticks_by_thread(second.pid, "udp-receive")  # noqa: E731
        wait_for(lambda: len(workers()) >= 1, 10, "the receive workers")
        before = cpu_ticks_by_thread(second.pid)
        time.sleep(IDLE_SECONDS)  # a span to measure over, not a wait for an event
        after = cpu_ticks_by_thread(second.pid)
        spent = sum(ticks - before.get(tid, 0) for tid, ticks in after.items())
        assert spent <= IDLE_TICKS, (before, after)
        shut_down(second)
        assert not any("失败" in line for line in first.out_lines + second.out_lines)
    finally:
        client.sock.close()
        target.close()
        datagrams.close()
