"""A real systemd for the package tests: this machine's own root, booted
by systemd-nspawn as a container, on an overlay whose writable layer is a
tmpfs of the test's, with a private network (loopback only). Whatever the
test installs or changes there is gone when the container is. Used only
where systemd-nspawn is installed and the test runs as root; the caller
skips otherwise.
"""

import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

BOOT_TIMEOUT = 90.0


def available():
    return os.geteuid() == 0 and shutil.which("systemd-nspawn") is not None \
        and shutil.which("nsenter") is not None


def _children(pid):
    found = []
    for task in Path(f"/proc/{pid}/task").glob("*/children"):
        try:
            found += [int(c) for c in task.read_text().split()]
        except OSError:
            pass
    return found


def _init_below(pid):
    """The descendant of pid that is process 1 of its own namespace."""
    todo = _children(pid)
    while todo:
        child = todo.pop()
        try:
            status = Path(f"/proc/{child}/status").read_text()
        except OSError:
            continue
        nspid = next((line.split()[1:] for line in status.splitlines()
                      if line.startswith("NSpid:")), [])
        if len(nspid) > 1 and nspid[-1] == "1":
            return child
        todo += _children(child)
    return None


class Container:
    def __init__(self, workdir):
        self.workdir = Path(workdir)
        self.layer = self.workdir / "layer"
        self.root = self.layer / "root"
        self.proc = None
        self.leader = None
        self.leader_fd = None
        self.mounted = []
        self.layer.mkdir()
        self._mount(["-t", "tmpfs", "-o", "size=2g", "tmpfs", self.layer])
        for d in ("upper", "work", "root"):
            (self.layer / d).mkdir()
        self._mount(["-t", "overlay", "overlay", "-o",
                     f"lowerdir=/,upperdir={self.layer}/upper,workdir={self.layer}/work",
                     self.root])
        self.log = open(self.workdir / "console.log", "wb")
        try:
            self._boot()
        except BaseException:
            self.close()
            raise

    def _boot(self):
        self.proc = subprocess.Popen(
            ["systemd-nspawn", "-D", str(self.root), "--register=no", "--keep-unit",
             "--private-network", "--console=passive", f"--machine=vantrel-test-{os.getpid()}",
             "-b"], stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + BOOT_TIMEOUT
        state = None
        while state not in ("running", "degraded"):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"the container did not boot ({state}):\n{self.console()}")
            time.sleep(0.1)
            if self.leader is None:
                self.leader = _init_below(self.proc.pid)
                if self.leader is None:
                    continue
                # Held, so that the close below signals this process and
                # no other that took its pid later.
                self.leader_fd = os.pidfd_open(self.leader)
            # "offline" until its manager answers on the bus, then
            # "starting" until the boot is done.
            state = self.run(["systemctl", "is-system-running", "--wait"], ok=False,
                             timeout=BOOT_TIMEOUT).stdout.strip()

    def _mount(self, args):
        subprocess.run(["mount", *map(str, args)], check=True, capture_output=True)
        self.mounted.append(Path(args[-1]))

    def console(self):
        self.log.flush()
        return (self.workdir / "console.log").read_text(errors="replace")[-4000:]

    def run(self, cmd, ok=True, timeout=120, input=None):
        """A command inside the container, as root."""
        p = subprocess.run(["nsenter", "-t", str(self.leader), "-a", *map(str, cmd)],
                           capture_output=True, text=True, timeout=timeout, input=input,
                           stdin=None if input is not None else subprocess.DEVNULL)
        if ok:
            assert p.returncode == 0, f"{cmd} gave {p.returncode}\n{p.stdout}\n{p.stderr}"
        return p

    def put(self, source, name):
        """A file of the host, copied to /root/NAME inside."""
        shutil.copy(source, self.root / "root" / name)
        return f"/root/{name}"

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            # nspawn passes SIGTERM on as the container's orderly poweroff.
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=30)
        # nspawn can be gone while the container's init still runs (seen
        # after a poweroff it did not wait out): killing that process 1
        # ends every process of the container, which nobody else would.
        if self.leader_fd is not None:
            try:
                signal.pidfd_send_signal(self.leader_fd, signal.SIGKILL)
            except ProcessLookupError:
                pass
            deadline = time.monotonic() + 30
            while Path(f"/proc/{self.leader}").exists() and time.monotonic() < deadline:
                time.sleep(0.05)
            os.close(self.leader_fd)
        self.log.close()
        for point in reversed(self.mounted):
            subprocess.run(["umount", "-l", str(point)], capture_output=True)
