"""Fixtures for the black-box tests: run the built binary over real sockets.

Every process a test starts is ended by its pid at teardown. Waits are for
events with deadlines, never sleeps that decide an outcome.
"""

import fcntl
import os
import queue
import random
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest

BIN = os.environ.get("VANTREL_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "release", "src", "vantrel")


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _bindable(host, family, port):
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        with socket.socket(family, kind) as s:
            try:
                s.bind((host, port))
            except OSError:
                return False
    return True


# Ports handed out by this process, and a lock file on which this process
# holds a one-byte record lock at the offset of each of them. Test files run
# side by side in processes of their own; a port that another of them has
# handed out is locked there until that process ends, so that two tests
# never both take a port that was free when each looked. The system drops
# the locks when the process ends; the file is never closed before.
_handed_out = set()
_lock_file = None


def _reserve(port):
    global _lock_file
    if port in _handed_out:
        return False
    if _lock_file is None:
        path = os.path.join(tempfile.gettempdir(), "vantrel-test-ports.lock")
        try:
            _lock_file = os.open(path, os.O_RDWR | os.O_CREAT, 0o666)
        except OSError:
            _lock_file = -1
    if _lock_file >= 0:
        try:
            fcntl.lockf(_lock_file, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, port)
        except OSError:
            return False  # another test process has it
    _handed_out.add(port)
    return True


def port_below_ephemeral(usable):
    """A port from below the system's ephemeral range for which usable(port)
    holds, handed out by no test process before; None when the range is
    too narrow or no port qualifies."""
    low, high = 10000, _ephemeral_low()
    if high - low < 1000:
        return None
    rng = random.SystemRandom()
    for _ in range(200):
        port = rng.randrange(low, high)
        if port in _handed_out or not usable(port):
            continue
        if _reserve(port):
            return port
    return None


def free_port(family=socket.AF_INET, kind=socket.SOCK_STREAM):
    """A port that was free a moment ago on loopback, for TCP and UDP alike,
    for a configuration. It is taken from below the system's ephemeral
    range: a port the kernel hands out for port 0 can be handed out again at
    once to a connection of a test running beside this one, and the
    forwarder's listen on it then fails. No other test process is given the
    same port while this one runs."""
    del kind  # free for both kinds
    host = "127.0.0.1" if family == socket.AF_INET else "::1"
    port = port_below_ephemeral(lambda p: _bindable(host, family, p))
    if port is not None:
        return port
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def cpu_ticks_by_thread(pid, name=None):
    """utime + stime of each thread of the process (of those named name,
    when it is given), in clock ticks, by thread id."""
    ticks = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            if name is not None:
                with open(f"/proc/{pid}/task/{tid}/comm", encoding="ascii") as f:
                    if f.read().strip() != name:
                        continue
            with open(f"/proc/{pid}/task/{tid}/stat", encoding="ascii") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue  # the thread ended meanwhile
        ticks[int(tid)] = int(fields[11]) + int(fields[12])
    return ticks


def open_descriptors(pid):
    """How many descriptors the process has open now."""
    return len(os.listdir(f"/proc/{pid}/fd"))


def descriptor_links(pid):
    """What each open descriptor of the process names: {fd: link text},
    without those that close while they are read."""
    links = {}
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            links[int(name)] = os.readlink(f"/proc/{pid}/fd/{name}")
        except OSError:
            continue
    return links


def have_ipv6():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class Vantrel:
    """One running instance: its output lines arrive in queues as they come.
    launch, a command that ends by executing the rest (ip netns exec,
    taskset), goes in front of the binary; the pid is then the binary's."""

    def __init__(self, args, cwd, env=None, preexec_fn=None, pass_fds=(), launch=()):
        self.proc = subprocess.Popen(
            list(launch) + [BIN] + list(args), cwd=cwd, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, preexec_fn=preexec_fn,
            pass_fds=pass_fds)
        self.pid = self.proc.pid
        self.out_lines = []
        self.err_lines = []
        self._out = queue.Queue()
        self._err = queue.Queue()
        self._readers = [
            threading.Thread(target=self._pump, args=(self.proc.stdout, self._out, self.out_lines),
                             daemon=True),
            threading.Thread(target=self._pump, args=(self.proc.stderr, self._err, self.err_lines),
                             daemon=True),
        ]
        for r in self._readers:
            r.start()

    @staticmethod
    def _pump(stream, q, store):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", "replace")
            store.append(line)
            q.put(line)
        q.put(None)

    def wait_line(self, predicate, timeout=10.0, stream="out"):
        """The first line not yet consumed for which predicate holds (a
        substring or a callable); fails the test at the deadline."""
        q = self._out if stream == "out" else self._err
        if isinstance(predicate, str):
            text = predicate
            predicate = lambda line: text in line  # noqa: E731
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(
                    f"no matching line within {timeout}s; out={self.out_lines!r} err={self.err_lines!r}")
            try:
                line = q.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                q.put(None)
                raise AssertionError(
                    f"stream ended without a matching line; out={self.out_lines!r} err={self.err_lines!r}")
            if predicate(line):
                return line

    def signal(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)

    def wait(self, timeout=10.0):
        rc = self.proc.wait(timeout=timeout)
        for r in self._readers:
            r.join(timeout=timeout)
        return rc

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


@pytest.fixture
def vantrel(tmp_path):
    """vantrel(config_text, *extra_args) starts an instance on that
    configuration; all are ended at teardown."""
    started = []

    def start(config_text=None, *args, cwd=None, env=None, preexec_fn=None):
        cwd = cwd or tmp_path
        argv = list(args)
        if config_text is not None:
            path = tmp_path / f"vantrel-{len(started)}.conf"
            path.write_text(config_text, encoding="utf-8")
            argv = ["-c", str(path)] + argv
        v = Vantrel(argv, cwd=cwd, env=env, preexec_fn=preexec_fn)
        started.append(v)
        return v

    yield start
    for v in started:
        v.stop()


def run_vantrel(args, cwd, timeout=10, env=None, stdin=subprocess.DEVNULL):
    """Runs the binary to its end; returns (status, stdout bytes, stderr bytes)."""
    p = subprocess.run([BIN] + list(args), cwd=cwd, capture_output=True, timeout=timeout,
                       env=env, stdin=stdin)
    return p.returncode, p.stdout, p.stderr


def config_failure(text):
    """The line written for a configuration that cannot be read."""
    return f"读取配置错误: {text}\n"
