"""Helpers for the command-line, configuration and shutdown tests.

An instance with no entries writes nothing until its signal comes, so the
tests learn that it has reached its signal wait from the kernel: the moment
SIGINT and SIGTERM show as caught in /proc/PID/status. Waits poll for that
event against a deadline; none decides an outcome by sleeping.
"""

import signal
import time

SHUTDOWN_OUTPUT = "\n收到终止信号，准备关闭代理服务器...\n所有代理已安全退出\n"


def usage(program):
    return (f"Usage of {program}:\n"
            "  -c string\n"
            "    \t指定配置文件 (default \"vantrel.conf\")\n"
            "  -d\t守护进程模式\n")


def signal_mask(pid, field):
    """The set of signals in field (SigCgt, SigIgn, ...) of the process, or
    None once the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    bits = int(line.split()[1], 16)
                    return {s for s in range(1, 65) if bits >> (s - 1) & 1}
    except (FileNotFoundError, ProcessLookupError):
        return None
    return None


def wait_for(predicate, timeout, what):
    """The first true value of predicate(), polled with a growing pause
    until the deadline; fails the test when the deadline passes first."""
    deadline = time.monotonic() + timeout
    delay = 0.001
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"{what}: not within {timeout}s")
        time.sleep(delay)
        delay = min(delay * 2, 0.05)


def wait_until_catching(proc, signals=(signal.SIGINT, signal.SIGTERM), timeout=10.0):
    """Returns once the process (a Popen) catches every one of signals;
    fails the test if it ends or the deadline passes first."""
    def catching():
        if proc.poll() is not None:
            raise AssertionError(f"ended with {proc.returncode} before its signal wait")
        caught = signal_mask(proc.pid, "SigCgt") or set()
        return all(int(s) in caught for s in signals)
    wait_for(catching, timeout, f"catching {signals}")


def output(v):
    return "".join(v.out_lines), "".join(v.err_lines)
