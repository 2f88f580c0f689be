"""A console nobody reads: standard output on a pipe that the test holds
and does not read (a paused terminal, a stalled journal). Established TCP
relays and UDP clients go on being served; new connections are served
until the lines waiting reach their bound, and then wait in the backlog,
not in memory; once the pipe is read, every line is there, whole and in
each connection's order, and the waiting connections are served.

Loopback only; the connections are bounded in count and in time."""

import fcntl
import os
import signal
import socket
import subprocess
import threading
import time

import tcp_helpers
from conftest import BIN, free_port
from udp_helpers import Client, Target, closing, echo, free_udp_port, text

assert closing  # a fixture, used by name

RELAYS = 8
# Enough short connections to fill the pipe and the lines' bound (about
# 256 KiB, some 80 bytes a connection) several times over.
MOST_SHORT = 12000
SHORT_TIMEOUT = 2.0
PIPE_SIZE = 4096
WAITING = 3


def round_trip(sock, data, timeout=5.0):
    sock.settimeout(timeout)
    sock.sendall(data)
    return tcp_helpers.recv_exactly(sock, len(data))


class StalledConsole:
    """The instance, its standard output on a small pipe read only when
    asked to."""

    def __init__(self, config_path):
        self.read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, PIPE_SIZE)
        self.proc = subprocess.Popen([BIN, "-c", str(config_path)], stdin=subprocess.DEVNULL,
                                     stdout=write_end, stderr=subprocess.DEVNULL)
        os.close(write_end)
        self.data = b""
        self._reader = None

    def read_until(self, text_wanted, timeout=10.0):
        """Reads (while the test still reads) until text_wanted was printed."""
        deadline = time.monotonic() + timeout
        wanted = text_wanted.encode()
        os.set_blocking(self.read_end, False)
        while wanted not in self.data:
            assert time.monotonic() < deadline, f"no {text_wanted!r}: {self.data!r}"
            try:
                chunk = os.read(self.read_end, 65536)
            except BlockingIOError:
                time.sleep(0.01)
                continue
            assert chunk, "the instance ended"
            self.data += chunk

    def drain(self):
        """From now on the pipe is read to its end."""
        os.set_blocking(self.read_end, True)

        def pump():
            while True:
                chunk = os.read(self.read_end, 1 << 20)
                if not chunk:
                    return
                self.data += chunk

        self._reader = threading.Thread(target=pump, daemon=True)
        self._reader.start()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        rc = self.proc.wait(timeout=30)
        self._reader.join(timeout=10)
        return rc

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        os.close(self.read_end)


def short_connection(port, i):
    """One short relayed connection; False when it is not served in time."""
    with socket.create_connection(("127.0.0.1", port), timeout=SHORT_TIMEOUT) as s:
        data = b"short %d" % i
        try:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            return tcp_helpers.recv_until_eof(s) == data
        except socket.timeout:
            return False


def patient_echo(conn, record):
    """The backend's echo without its idle time-out: the established relays
    sit idle for as long as the flood of short connections takes, which on
    a loaded machine can pass the backend's usual time-out."""
    conn.settimeout(None)
    tcp_helpers.echo(conn, record)


def test_a_console_nobody_reads_stops_only_the_lines(tmp_path, closing):
    backend = tcp_helpers.Backend(patient_echo)
    target = closing(Target("127.0.0.1", reply=echo))
    tcp_port = free_port(socket.AF_INET)
    udp_port = free_udp_port()
    tcp_local, udp_local = text("127.0.0.1", tcp_port), text("127.0.0.1", udp_port)
    config = tmp_path / "vantrel.conf"
    config.write_text("global {\n"
                      f"    LT = {tcp_local} -> {backend.text};\n"
                      f"    LU = {udp_local} -> {target.address};\n"
                      "}\n", encoding="utf-8")
    v = StalledConsole(config)
    relays, waiting = [], []
    try:
        v.read_until(f"代理服务启动: {tcp_local} -> {backend.text}\n")
        v.read_until(f"UDP 代理启动: {udp_local} -> {target.address}\n")
        for i in range(RELAYS):
            s = socket.create_connection(("127.0.0.1", tcp_port), timeout=5)
            relays.append(s)
            assert round_trip(s, b"hello %d" % i) == b"hello %d" % i

        # Nobody reads the console from here on.
        served = 0
        for i in range(MOST_SHORT):
            if not short_connection(tcp_port, i):
                break
            served += 1
        assert served < MOST_SHORT, "the lines waiting for the console have no bound"
        # More connections wait in the backlog, unserved, costing no line.
        for i in range(WAITING):
            s = socket.create_connection(("127.0.0.1", tcp_port), timeout=5)
            waiting.append(s)
            s.sendall(b"waiting %d" % i)
            s.shutdown(socket.SHUT_WR)

        # Every established relay and the UDP forwarder still answer.
        for i, s in enumerate(relays):
            assert round_trip(s, b"ping %d" % i) == b"ping %d" % i
        client = closing(Client())
        for i in range(20):
            client.send(b"udp %d" % i, "127.0.0.1", udp_port)
            data, _ = client.receive(timeout=5)
            assert data == b"udp %d" % i

        # The console is read again: the waiting connections are served.
        v.drain()
        for i, s in enumerate(waiting):
            s.settimeout(10)
            assert tcp_helpers.recv_until_eof(s) == b"waiting %d" % i
        for s in relays + waiting:
            s.close()
        # Relays still open at the exit are cut off without their end line.
        connections = RELAYS + served + 1 + WAITING  # the one that waited while counting too
        deadline = time.monotonic() + 10
        while v.data.count(" 结束\n".encode()) < connections and time.monotonic() < deadline:
            time.sleep(0.02)
        assert v.stop() == 0
    finally:
        for s in relays + waiting:
            s.close()
        v.kill()
        backend.close()

    # Every line whole and none lost: a start and an end line for each
    # connection, the start first, and the last line of the shutdown.
    lines = v.data.decode("utf-8").split("\n")
    assert lines[-1] == "" and lines[-2] == "所有代理已安全退出"
    starts = [line for line in lines
              if line.startswith("连接 ") and line.endswith(f" -> {backend.text}")]
    ends = [line for line in lines if line.startswith("连接 ") and line.endswith(" 结束")]
    assert len(starts) == connections, (len(starts), connections)
    assert len(ends) == connections
    order = {}
    for line in lines:
        if line.startswith("连接 "):
            client_text = line.split(" ")[1]
            order.setdefault(client_text, []).append(line.endswith(" 结束"))
    # A port may serve several connections in turn: each one's lines alternate.
    assert all(kinds == [False, True] * (len(kinds) // 2) for kinds in order.values())
