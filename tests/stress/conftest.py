"""Fixtures of the stress and fault suite: forwarders started through
stress_lib, each ended by its pid at teardown, and the figures of the run
repeated at its end."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import stress_lib  # noqa: E402


@pytest.fixture
def forwarder(tmp_path):
    """forwarder(config_text, nofile=None, netns=None) starts an instance;
    every instance is killed at teardown if it still runs."""
    started = []

    def start(config_text, nofile=None, netns=None):
        f = stress_lib.Forwarder(tmp_path, config_text, nofile=nofile, netns=netns,
                                 name=f"vantrel-{len(started)}")
        started.append(f)
        return f

    yield start
    for f in started:
        f.stop()


def pytest_terminal_summary(terminalreporter):
    if not stress_lib.FIGURES:
        return
    terminalreporter.section("figures")
    for record in stress_lib.FIGURES:
        values = ", ".join(f"{k}={v}" for k, v in record.items()
                           if k not in ("case", "form", "sanitizer"))
        terminalreporter.write_line(f"{record['case']} [{record['form']}, "
                                    f"sanitizer {record['sanitizer']}]: {values}")
