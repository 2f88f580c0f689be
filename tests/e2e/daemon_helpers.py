"""Helpers for the background relaunch tests.

The first process is started by the test; the instance it relaunches is its
child until it exits. The test process makes itself a child subreaper for the
duration of a test, so that the relaunched instance is then handed to it
rather than to init: it can be found among the test's own children, ended by
its pid and reaped with its exit status. Nothing here sleeps to decide an
outcome; every wait polls for an event against a deadline.
"""

import ctypes
import os
import signal
import subprocess
import threading
import time

from signal_helpers import wait_for as poll

PR_SET_CHILD_SUBREAPER = 36
PR_GET_CHILD_SUBREAPER = 37

SUCCESS_LINE = "新实例已启动，当前进程将退出\n"
# The dated failure line, up to the description.
FAILURE_PREFIX = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} 无法启动新实例: "

_libc = ctypes.CDLL(None, use_errno=True)


def set_subreaper(on):
    if _libc.prctl(PR_SET_CHILD_SUBREAPER, 1 if on else 0, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def _read(path, mode="rb"):
    try:
        with open(path, mode) as f:
            return f.read()
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        return None


def _readlink(path):
    try:
        return os.readlink(path)
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        return None


class Proc:
    """What /proc tells about one process."""

    def __init__(self, pid):
        self.pid = pid

    def stat(self):
        """(state, ppid, pgrp, session), or None once it is gone."""
        raw = _read(f"/proc/{self.pid}/stat")
        if raw is None:
            return None
        fields = raw[raw.rindex(b")") + 2:].split()
        return fields[0].decode(), int(fields[1]), int(fields[2]), int(fields[3])

    def alive(self):
        """Present and not a zombie."""
        st = self.stat()
        return st is not None and st[0] not in ("Z", "X")

    def cmdline(self):
        raw = _read(f"/proc/{self.pid}/cmdline")
        return None if raw is None else [a.decode("utf-8", "surrogateescape")
                                         for a in raw.split(b"\0")[:-1]]

    def environ(self):
        raw = _read(f"/proc/{self.pid}/environ")
        return None if raw is None else sorted(raw.split(b"\0")[:-1])

    def cwd(self):
        return _readlink(f"/proc/{self.pid}/cwd")

    def exe(self):
        return _readlink(f"/proc/{self.pid}/exe")

    def fd(self, n):
        return _readlink(f"/proc/{self.pid}/fd/{n}")

    def fd_targets(self):
        try:
            names = os.listdir(f"/proc/{self.pid}/fd")
        except (FileNotFoundError, ProcessLookupError):
            return None
        return {int(n): _readlink(f"/proc/{self.pid}/fd/{n}") for n in names}

    def limit(self, title):
        """(soft, hard) of one line of /proc/PID/limits, as texts."""
        raw = _read(f"/proc/{self.pid}/limits", "r")
        for line in (raw or "").splitlines():
            if line.startswith(title):
                soft, hard = line[len(title):].split()[:2]
                return soft, hard
        return None

    def catches(self, sig):
        raw = _read(f"/proc/{self.pid}/status", "r")
        for line in (raw or "").splitlines():
            if line.startswith("SigCgt:"):
                return bool(int(line.split()[1], 16) & (1 << (sig - 1)))
        return False


def pipe_name(fd):
    """How /proc names the pipe that fd is one end of."""
    return f"pipe:[{os.fstat(fd).st_ino}]"


def our_children(exclude=()):
    """Pids whose parent is this test process, zombies included."""
    me = os.getpid()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) in exclude:
            continue
        st = Proc(int(name)).stat()
        if st is not None and st[1] == me:
            found.append(int(name))
    return found


def reap(pid, timeout):
    """The wait status of a child of ours once it has ended, or None at the
    deadline."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            done, status = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return None
        if done == pid:
            return status
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.01)


def end(pid, timeout=10.0):
    """Ends a process of ours by its pid: SIGTERM, then SIGKILL if it outlives
    the deadline. Gives its wait status."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    status = reap(pid, timeout)
    if status is None:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        status = reap(pid, timeout)
    return status


class First:
    """The process a test starts, with its whole output collected.

    Its standard output and error are pipes that the relaunched instance
    shares; they reach their end only when both processes have closed them.
    """

    def __init__(self, argv, executable, cwd, env=None, pass_fds=(), preexec_fn=None):
        self.proc = subprocess.Popen(
            argv, executable=executable, cwd=cwd, env=env, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=pass_fds,
            start_new_session=True, preexec_fn=preexec_fn)
        self.pid = self.proc.pid
        self.stdin_pipe = pipe_name(self.proc.stdin.fileno())
        self.stdout_pipe = pipe_name(self.proc.stdout.fileno())
        self.stderr_pipe = pipe_name(self.proc.stderr.fileno())
        self._out = bytearray()
        self._err = bytearray()
        self._lock = threading.Lock()
        self._readers = [threading.Thread(target=self._pump, args=(s, b), daemon=True)
                         for s, b in ((self.proc.stdout, self._out), (self.proc.stderr, self._err))]
        for r in self._readers:
            r.start()

    def _pump(self, stream, store):
        for chunk in iter(lambda: stream.read1(65536), b""):
            with self._lock:
                store.extend(chunk)

    def out(self):
        with self._lock:
            return self._out.decode("utf-8", "replace")

    def err(self):
        with self._lock:
            return self._err.decode("utf-8", "replace")

    def wait(self, timeout=10.0):
        return self.proc.wait(timeout=timeout)

    def wait_output_end(self, timeout=10.0):
        """Both pipes at their end: every writer has gone."""
        for r in self._readers:
            r.join(timeout=timeout)
            assert not r.is_alive(), f"output still open; out={self.out()!r} err={self.err()!r}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.proc.stdin.close()


def relaunched_by(first, timeout=10.0):
    """The pid of the process that first started: its child while first
    runs, ours once first has ended."""
    def look():
        me = os.getpid()
        for name in os.listdir("/proc"):
            if not name.isdigit() or int(name) in (first.pid, me):
                continue
            st = Proc(int(name)).stat()
            if st is not None and st[1] in (first.pid, me):
                return int(name)
        return None
    return poll(look, timeout, "the relaunched instance")
