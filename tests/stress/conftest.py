"""Fixtures of the stress and fault suite: forwarders started through
stress_lib, each ended by its pid at teardown, and the figures of the run
repeated at its end."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import stress_lib  # noqa: E402

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                   "runtime error:", "ERROR: ThreadSanitizer")


@pytest.fixture
def forwarder(tmp_path):
    """forwarder(config_text, nofile=None, netns=None, env_extra=None) starts an instance;
    every instance is killed at teardown if it still runs."""
    started = []

    def start(config_text, nofile=None, netns=None, env_extra=None):
        f = stress_lib.Forwarder(tmp_path, config_text, nofile=nofile, netns=netns,
                                 name=f"vantrel-{len(started)}", env_extra=env_extra)
        started.append(f)
        return f

    yield start
    reports = []
    for f in started:
        ended_by_itself = f.proc.poll()
        f.stop()
        err = "".join(f.err)
        if any(mark in err for mark in SANITIZER_MARKS):
            reports.append(f"pid {f.pid}: sanitizer report:\n{err[-6000:]}")
        elif ended_by_itself is not None and ended_by_itself < 0 and \
                not getattr(f, "signalled", False):
            reports.append(f"pid {f.pid} ended by signal {-ended_by_itself}:\n{err[-6000:]}")
    if reports:
        pytest.fail("\n".join(reports))


def pytest_terminal_summary(terminalreporter):
    if not stress_lib.FIGURES:
        return
    terminalreporter.section("figures")
    for record in stress_lib.FIGURES:
        values = ", ".join(f"{k}={v}" for k, v in record.items()
                           if k not in ("case", "form", "sanitizer", "test"))
        terminalreporter.write_line(f"{record['case']} [{record['form']}, "
                                    f"sanitizer {record['sanitizer']}]: {values}")
