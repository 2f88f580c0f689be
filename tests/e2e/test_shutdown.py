"""The signal wait and the orderly shutdown of an instance with no entries."""

import os
import signal
import subprocess

import pytest

from conftest import BIN
from signal_helpers import SHUTDOWN_OUTPUT, output, signal_mask, wait_until_catching


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_signal_gives_the_two_lines_and_status_0(vantrel, sig):
    v = vantrel("")
    wait_until_catching(v.proc)
    v.signal(sig)
    assert v.wait() == 0
    assert output(v) == (SHUTDOWN_OUTPUT, "")


@pytest.mark.parametrize("signals", [
    [signal.SIGTERM, signal.SIGTERM],
    [signal.SIGINT, signal.SIGTERM],
    [signal.SIGTERM, signal.SIGINT, signal.SIGTERM, signal.SIGINT],
])
def test_signals_in_quick_succession_give_one_shutdown(vantrel, signals):
    v = vantrel("")
    wait_until_catching(v.proc)
    for sig in signals:
        os.kill(v.pid, sig)
    assert v.wait() == 0
    assert output(v) == (SHUTDOWN_OUTPUT, "")


def test_sighup_keeps_its_default_effect(vantrel):
    v = vantrel("")
    wait_until_catching(v.proc)
    assert signal.SIGHUP not in signal_mask(v.pid, "SigCgt")
    v.signal(signal.SIGHUP)
    assert v.wait() == -signal.SIGHUP
    assert output(v) == ("", "")


class Started:
    """An instance on an empty configuration, started by hand with the given
    signals ignored and the given standard output; ended at exit."""

    def __init__(self, tmp_path, ignored, stdout=subprocess.PIPE):
        conf = tmp_path / "empty.conf"
        conf.write_text("")

        def ignore():
            for s in ignored:
                signal.signal(s, signal.SIG_IGN)

        self.proc = subprocess.Popen([BIN, "-c", str(conf)], cwd=tmp_path,
                                     stdin=subprocess.DEVNULL, stdout=stdout,
                                     stderr=subprocess.PIPE, preexec_fn=ignore)

    def __enter__(self):
        return self.proc

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate(timeout=10)


def test_inherited_ignored_sighup_stays_ignored(tmp_path):
    with Started(tmp_path, [signal.SIGHUP]) as proc:
        wait_until_catching(proc)
        assert signal.SIGHUP in signal_mask(proc.pid, "SigIgn")
        proc.send_signal(signal.SIGHUP)
        # The orderly shutdown that follows shows that SIGHUP changed nothing.
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=10)
        assert (proc.returncode, out.decode(), err) == (0, SHUTDOWN_OUTPUT, b"")


def test_inherited_ignored_sigint_is_caught_once_running(tmp_path):
    with Started(tmp_path, [signal.SIGINT]) as proc:
        wait_until_catching(proc)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=10)
        assert (proc.returncode, out.decode(), err) == (0, SHUTDOWN_OUTPUT, b"")


def test_broken_pipe_on_standard_output_ends_the_process_by_sigpipe(tmp_path):
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        started = Started(tmp_path, [], stdout=write_end)
    finally:
        os.close(write_end)
    with started as proc:
        wait_until_catching(proc)
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=10)
        assert (proc.returncode, err) == (-signal.SIGPIPE, b"")
