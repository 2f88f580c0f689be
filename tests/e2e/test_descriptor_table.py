"""The descriptor table is sized at start for the open-file limit, up to a
bound, so that no descriptor opened later waits for the table to grow.
Read from FDSize in /proc/PID/status of an idle instance, which would
still have the kernel's first 64 slots otherwise."""

import resource
import socket
import subprocess
import sys

import pytest

from conftest import free_port

RESERVED_AT_MOST = 64 * 1024


def table_size(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("FDSize:"):
                return int(line.split()[1])
    raise AssertionError("no FDSize in the status")


def can_raise_to(limit):
    """Whether a child of ours may run under this limit (raising the hard
    limit takes CAP_SYS_RESOURCE, and fs.nr_open caps it)."""
    probe = ("import resource, sys\n"
             f"resource.setrlimit(resource.RLIMIT_NOFILE, ({limit}, {limit}))\n")
    return subprocess.run([sys.executable, "-c", probe], capture_output=True).returncode == 0


def limited_to(limit):
    def apply():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    return apply


@pytest.mark.parametrize("limit, at_least, at_most", [
    (1024, 1024, 2048),
    (20000, 20000, 32768),
    # Far above the bound: the reservation stops there.
    (1 << 20, RESERVED_AT_MOST, RESERVED_AT_MOST),
])
def test_table_holds_the_limit_up_to_the_bound(vantrel, tmp_path, limit, at_least, at_most):
    if not can_raise_to(limit):
        pytest.skip(f"an open-file limit of {limit} is not to be had here")
    port = free_port(socket.AF_INET)
    config = tmp_path / "vantrel.conf"
    config.write_text(f"global {{\n    LT = 127.0.0.1:{port} -> 127.0.0.1:9;\n}}\n")
    v = vantrel(None, "-c", str(config), preexec_fn=limited_to(limit))
    v.wait_line(f"代理服务启动: 127.0.0.1:{port} -> 127.0.0.1:9")
    size = table_size(v.pid)
    assert at_least <= size <= at_most, f"FDSize {size} under a limit of {limit}"
