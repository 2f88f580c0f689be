"""The service manager's end of the readiness notification: a datagram
socket of the test's own, named to the instance through NOTIFY_SOCKET.

Each message is one datagram. The instance sends it only after writing the
console lines it reports on, and the test reads it with a deadline; whether
nothing was sent is asked only once the instance has ended, when nothing
more can come.
"""

import itertools
import os
import shutil
import socket
import tempfile

_names = itertools.count()

READY_PREFIX = "READY=1\nSTATUS="
STOPPING = "STOPPING=1\nSTATUS=正在关闭代理服务器"


def ready(started, failed=0):
    status = f"{started} 个代理已启动"
    if failed:
        status += f"，{failed} 个启动失败"
    return READY_PREFIX + status


class Manager:
    """kind "path": a socket file in a directory of its own (short enough
    for sun_path); kind "abstract": a name in the abstract namespace, given
    as "@name" as systemd's containers and user managers may give it."""

    def __init__(self, kind):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC)
        self._dir = None
        if kind == "path":
            self._dir = tempfile.mkdtemp(prefix="vantrel-notify-", dir="/tmp")
            self.name = os.path.join(self._dir, "notify")
            self.sock.bind(self.name)
        else:
            abstract = f"vantrel-test-{os.getpid()}-{next(_names)}"
            self.sock.bind("\0" + abstract)
            self.name = "@" + abstract

    def env(self, base=None):
        return dict(base if base is not None else os.environ, NOTIFY_SOCKET=self.name)

    def receive(self, timeout=10.0):
        """The next message; fails the test at the deadline."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(65536).decode("utf-8")
        except socket.timeout:
            raise AssertionError(f"no notification within {timeout}s") from None

    def queued(self):
        """Every message waiting now, without waiting for more."""
        self.sock.setblocking(False)
        messages = []
        while True:
            try:
                messages.append(self.sock.recv(65536).decode("utf-8"))
            except BlockingIOError:
                return messages

    def close(self):
        self.sock.close()
        if self._dir:
            shutil.rmtree(self._dir, ignore_errors=True)


def without_notify_socket(env=None):
    """The environment with no NOTIFY_SOCKET of the test runner's own."""
    env = dict(env if env is not None else os.environ)
    env.pop("NOTIFY_SOCKET", None)
    return env
