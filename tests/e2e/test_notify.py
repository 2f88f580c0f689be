"""Readiness for a service manager: with NOTIFY_SOCKET set, the instance
tells the socket READY=1 with a status once every forwarder has started or
failed and its line is written, the relays and UDP clients open while it
runs, and STOPPING=1 when the shutdown begins.

The console goes to a regular file, so that what the file holds at the
moment a message arrives is exactly what the instance had written before it
sent that message.
"""

import os
import signal
import socket
import subprocess
import time

import pytest

import tcp_helpers
import udp_helpers
from conftest import BIN, free_port
from notify_helpers import STOPPING, Manager, ready, without_notify_socket
from signal_helpers import SHUTDOWN_OUTPUT, signal_mask, wait_until_catching

SIGNAL_LINE = "\n收到终止信号，准备关闭代理服务器...\n"
LAST_LINE = "所有代理已安全退出\n"


class Run:
    """One instance with its standard output and error in files."""

    def __init__(self, tmp_path, config_text, env):
        conf = tmp_path / "notify.conf"
        conf.write_text(config_text, encoding="utf-8")
        self.out_path = tmp_path / "stdout"
        self.err_path = tmp_path / "stderr"
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([BIN, "-c", str(conf)], cwd=tmp_path, env=env,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err)

    def out(self):
        return self.out_path.read_text(encoding="utf-8")

    def err(self):
        return self.err_path.read_text(encoding="utf-8")

    def catches_sigterm(self):
        return int(signal.SIGTERM) in (signal_mask(self.proc.pid, "SigCgt") or set())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


@pytest.fixture
def runs():
    started = []
    yield started
    for run in started:
        run.stop()


@pytest.fixture
def manager(request):
    m = Manager(getattr(request, "param", "path"))
    yield m
    m.close()


@pytest.fixture
def taken():
    """Loopback ports held by the test: a TCP listener and a bound UDP
    socket, so that a forwarder on either fails to start."""
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.bind(("127.0.0.1", 0))
    tcp.listen()
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    yield tcp.getsockname()[1], udp.getsockname()[1]
    tcp.close()
    udp.close()


def every_kind(taken):
    """One TCP and one UDP entry that start, one of each that cannot."""
    tcp_busy, udp_busy = taken
    tcp_free, udp_free = free_port(), free_port(kind=socket.SOCK_DGRAM)
    config = ("global {\n"
              f"    LT = 127.0.0.1:{tcp_free} -> 127.0.0.1:9;\n"
              f"    LT = 127.0.0.1:{tcp_busy} -> 127.0.0.1:9;\n"
              f"    LU = 127.0.0.1:{udp_free} -> 127.0.0.1:9;\n"
              f"    LU = 127.0.0.1:{udp_busy} -> 127.0.0.1:9;\n"
              "}\n")
    lines = [
        lambda line: line == f"代理服务启动: 127.0.0.1:{tcp_free} -> 127.0.0.1:9",
        lambda line: line.startswith(f"监听 127.0.0.1:{tcp_busy} 失败: "),
        lambda line: line == f"UDP 代理启动: 127.0.0.1:{udp_free} -> 127.0.0.1:9",
        lambda line: line.startswith(f"监听 UDP 127.0.0.1:{udp_busy} 失败: "),
    ]
    return config, lines, ready(2, 2)


def no_entries(taken):
    del taken
    return "", [], ready(0)


@pytest.mark.parametrize("setup,manager", [(every_kind, "path"), (no_entries, "abstract")],
                         ids=["every-kind-some-failing", "no-entries"], indirect=["manager"])
def test_ready_after_every_forwarder_line_and_stopping_after_the_signal_line(
        tmp_path, runs, manager, taken, setup):
    config, expected_lines, expected_ready = setup(taken)
    run = Run(tmp_path, config, manager.env(without_notify_socket()))
    runs.append(run)

    assert manager.receive() == expected_ready
    # Written before READY=1: every forwarder's line, each exactly once, and
    # nothing else. And a stop sent now already gets the orderly shutdown.
    at_ready = run.out()
    lines = at_ready.splitlines()
    assert len(lines) == len(expected_lines), at_ready
    for matches in expected_lines:
        assert sum(1 for line in lines if matches(line)) == 1, at_ready
    assert run.catches_sigterm()

    run.proc.send_signal(signal.SIGTERM)
    assert manager.receive() == STOPPING
    assert run.out().startswith(at_ready + SIGNAL_LINE)

    assert run.proc.wait(timeout=10) == 0
    final = run.out()
    assert final.startswith(at_ready + SIGNAL_LINE) and final.endswith(LAST_LINE), final
    if not expected_lines:
        assert final == SHUTDOWN_OUTPUT
    assert run.err() == ""
    assert manager.queued() == []


def test_unusable_configuration_ends_before_ready(tmp_path, runs, manager):
    """A service manager waiting for READY=1 sees the process end first, so
    the start fails."""
    run = Run(tmp_path, "global {\n    LT = 127.0.0.1:80800 -> 127.0.0.1:9;\n}\n",
              manager.env(without_notify_socket()))
    runs.append(run)
    assert run.proc.wait(timeout=10) == 1
    assert run.err() == "读取配置错误: 本地地址格式错误: 127.0.0.1:80800\n"
    assert run.out() == ""
    assert manager.queued() == []


UNUSABLE_NAMES = [
    ("relative", "run/notify"),
    ("lone-at", "@"),
    ("lone-slash", "/"),
    ("missing-directory", "/nonexistent-vantrel-dir/notify"),
    ("nobody-bound", "{tmp}/nobody"),
    ("regular-file", "{tmp}/plain"),
    ("vsock", "vsock:2:9999"),
]


@pytest.mark.parametrize("name", [n for _, n in UNUSABLE_NAMES],
                         ids=[i for i, _ in UNUSABLE_NAMES])
def test_socket_that_cannot_be_reached_changes_nothing(tmp_path, vantrel, name):
    """Nothing about the notification shows on the console, whatever the
    variable names."""
    (tmp_path / "plain").write_text("", encoding="utf-8")
    port = free_port()
    env = dict(without_notify_socket(), NOTIFY_SOCKET=name.format(tmp=tmp_path))
    v = vantrel(f"global {{\n    LT = 127.0.0.1:{port} -> 127.0.0.1:9;\n}}\n", env=env)
    v.wait_line(f"代理服务启动: 127.0.0.1:{port} -> 127.0.0.1:9")
    wait_until_catching(v.proc)
    v.signal(signal.SIGTERM)
    assert v.wait() == 0
    assert v.out_lines == [f"代理服务启动: 127.0.0.1:{port} -> 127.0.0.1:9\n", "\n",
                           "收到终止信号，准备关闭代理服务器...\n",
                           f"监听器 127.0.0.1:{port} 已关闭\n", LAST_LINE]
    assert v.err_lines == []


def receive_until(manager, wanted, timeout=15.0):
    """Messages until one equal to wanted; fails at the deadline."""
    deadline = time.monotonic() + timeout
    seen = []
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"no {wanted!r} within {timeout}s; got {seen!r}")
        message = manager.receive(timeout=left)
        seen.append(message)
        if message == wanted:
            return seen


def test_status_counts_open_relays_and_udp_clients_while_running(tmp_path, runs, manager):
    with tcp_helpers.Backend(tcp_helpers.echo) as backend:
        target = udp_helpers.Target(reply=udp_helpers.echo)
        tcp_port, udp_port = free_port(), free_port(kind=socket.SOCK_DGRAM)
        config = ("global {\n"
                  f"    LT = 127.0.0.1:{tcp_port} -> {backend.text};\n"
                  f"    LU = 127.0.0.1:{udp_port} -> {target.address};\n"
                  "}\n")
        run = Run(tmp_path, config, manager.env(without_notify_socket()))
        runs.append(run)
        clients = []
        try:
            assert manager.receive() == ready(2)
            live = "STATUS=2 个代理已启动；{} 个 TCP 连接，{} 个 UDP 客户端"
            for _ in range(3):
                c = socket.create_connection(("127.0.0.1", tcp_port), timeout=10)
                c.sendall(b"open")
                assert tcp_helpers.recv_exactly(c, 4) == b"open"
                clients.append(c)
            senders = [udp_helpers.Client() for _ in range(2)]
            for s in senders:
                s.send(b"hello", "127.0.0.1", udp_port)
                assert s.receive()[0] == b"hello"
            receive_until(manager, live.format(3, 2))

            for c in clients:
                c.close()
            # Each relay ends once the backend has seen the end of stream.
            seen = receive_until(manager, live.format(0, 2))
            assert all(m.startswith("STATUS=2 个代理已启动；") for m in seen), seen
            for s in senders:
                s.sock.close()
        finally:
            for c in clients:
                c.close()
            target.close()
        run.proc.send_signal(signal.SIGTERM)
        receive_until(manager, STOPPING)
        assert run.proc.wait(timeout=10) == 0
        assert manager.queued() == []


def blocked_in_every_other_thread(pid):
    """The threads of the process, but its main one, whose SigBlk lacks
    SIGINT or SIGTERM, with their names."""
    unblocked = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        if int(tid) == pid:
            continue
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                fields = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
        except (FileNotFoundError, ProcessLookupError):
            continue  # the thread ended meanwhile
        bits = int(fields["SigBlk"], 16)
        if not all(bits >> (int(s) - 1) & 1 for s in (signal.SIGINT, signal.SIGTERM)):
            unblocked.append(fields["Name"])
    return unblocked


def test_only_the_main_thread_takes_the_exit_signals(tmp_path, runs, manager):
    """A thread that leaves SIGTERM unblocked can be handed the signal while
    the main thread is not yet in its wait, and the stop is lost: every
    thread of every kind (loops, lookups, UDP receivers, the status thread)
    blocks them."""
    with tcp_helpers.Backend(tcp_helpers.echo) as backend:
        tcp_port, udp_port = free_port(), free_port(kind=socket.SOCK_DGRAM)
        config = ("global {\n"
                  f"    LT = 127.0.0.1:{tcp_port} -> localhost:{backend.port};\n"
                  f"    LU = 127.0.0.1:{udp_port} -> 127.0.0.1:9;\n"
                  "}\n")
        run = Run(tmp_path, config, manager.env(without_notify_socket()))
        runs.append(run)
        assert manager.receive() == ready(2)
        # A relay to a host name starts a lookup thread.
        with socket.create_connection(("127.0.0.1", tcp_port), timeout=10) as c:
            c.sendall(b"name")
            assert tcp_helpers.recv_exactly(c, 4) == b"name"
        assert len(os.listdir(f"/proc/{run.proc.pid}/task")) > 2
        assert blocked_in_every_other_thread(run.proc.pid) == []
        run.proc.send_signal(signal.SIGTERM)
        receive_until(manager, STOPPING)
        assert run.proc.wait(timeout=10) == 0
