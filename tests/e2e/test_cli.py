"""The command line: help, option errors and what the options select."""

import os
import signal
import subprocess

import pytest

from conftest import BIN, config_failure, run_vantrel
from signal_helpers import usage


@pytest.mark.parametrize("args", [
    ["-h"], ["-help"], ["--help"], ["--h"], ["-h=x"], ["-help="],
    # Options before the request are parsed, but nothing is read.
    ["-c", "missing.conf", "-h"], ["-d", "--help"],
])
def test_help_writes_only_the_usage(tmp_path, args):
    status, out, err = run_vantrel(args, cwd=tmp_path)
    assert (status, out, err.decode()) == (0, b"", usage(BIN))


@pytest.mark.parametrize("args,message", [
    (["-x"], "flag provided but not defined: -x"),
    (["--cfg=a.conf"], "flag provided but not defined: -cfg"),
    (["-c", "a.conf", "-y"], "flag provided but not defined: -y"),
    (["-d=maybe"], 'invalid boolean value "maybe" for -d: parse error'),
    (["-d=", "-x"], 'invalid boolean value "" for -d: parse error'),
    (["--d=\t\"是\"\x01"], 'invalid boolean value "\\t\\"是\\"\\x01" for -d: parse error'),
    (["-c"], "flag needs an argument: -c"),
    (["-d", "--c"], "flag needs an argument: -c"),
    (["---c"], "bad flag syntax: ---c"),
    (["-=x"], "bad flag syntax: -=x"),
])
def test_option_error_writes_message_and_usage(tmp_path, args, message):
    status, out, err = run_vantrel(args, cwd=tmp_path)
    assert (status, out, err.decode()) == (2, b"", message + "\n" + usage(BIN))


def test_usage_names_argument_zero_unchanged(tmp_path):
    for program in ["vantrel-custom", "./a b/vantrel"]:
        p = subprocess.run([program, "-h"], executable=BIN, cwd=tmp_path, capture_output=True,
                           stdin=subprocess.DEVNULL, timeout=10)
        assert (p.returncode, p.stdout, p.stderr.decode()) == (0, b"", usage(program))
        p = subprocess.run([program, "-nope"], executable=BIN, cwd=tmp_path, capture_output=True,
                           stdin=subprocess.DEVNULL, timeout=10)
        assert p.returncode == 2
        assert p.stderr.decode() == "flag provided but not defined: -nope\n" + usage(program)


# Each configuration file holds a bad entry of its own, so that the failure
# names the file that was read.
@pytest.mark.parametrize("args,read", [
    ([], "vantrel.conf"),
    (["extra", "-c", "other.conf"], "vantrel.conf"),
    (["-", "-c", "other.conf"], "vantrel.conf"),
    (["--", "-c", "other.conf"], "vantrel.conf"),
    (["--", "-x"], "vantrel.conf"),
    (["-d=false"], "vantrel.conf"),
    (["-d=1", "-d=F"], "vantrel.conf"),
    (["-c", "other.conf"], "other.conf"),
    (["--c=other.conf", "extra"], "other.conf"),
    (["-c", "vantrel.conf", "-c", "other.conf"], "other.conf"),
    (["-c=other.conf", "--c", "vantrel.conf"], "vantrel.conf"),
])
def test_options_select_the_configuration(tmp_path, args, read):
    (tmp_path / "vantrel.conf").write_text("global {\n  LT = from-default\n}\n")
    (tmp_path / "other.conf").write_text("global {\n  LU = from-other\n}\n")
    expected = {"vantrel.conf": "LT 配置格式错误: from-default",
                "other.conf": "LU 配置格式错误: from-other"}[read]
    status, out, err = run_vantrel(args, cwd=tmp_path)
    assert (status, out, err.decode()) == (1, b"", config_failure(expected))


def test_value_of_c_may_look_like_an_option(tmp_path):
    # "-d" is the path here, and background mode stays off: the same
    # process reports the missing file.
    status, out, err = run_vantrel(["-c", "-d"], cwd=tmp_path)
    assert (status, out, err.decode()) == (
        1, b"", config_failure("open -d: no such file or directory"))
    (tmp_path / "-x").write_text("global {\n LT = x\n")
    status, out, err = run_vantrel(["-c", "-x"], cwd=tmp_path)
    assert (status, out, err.decode()) == (1, b"", config_failure("LT 配置格式错误: x"))


def test_missing_default_configuration(tmp_path):
    status, out, err = run_vantrel([], cwd=tmp_path)
    assert (status, out, err.decode()) == (
        1, b"", config_failure("open vantrel.conf: no such file or directory"))


def test_broken_pipe_on_standard_error_ends_the_process_by_sigpipe(tmp_path):
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        p = subprocess.run([BIN, "-h"], cwd=tmp_path, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=write_end, timeout=10)
    finally:
        os.close(write_end)
    assert p.returncode == -signal.SIGPIPE
