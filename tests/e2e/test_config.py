"""Configuration failures end the process before anything starts; entries
the reader skips start nothing."""

import os
import signal
import socket
import subprocess

import pytest

from conftest import BIN, config_failure, free_port, run_vantrel
from signal_helpers import SHUTDOWN_OUTPUT, output, wait_until_catching


def test_missing_file(tmp_path):
    path = tmp_path / "none.conf"
    status, out, err = run_vantrel(["-c", str(path)], cwd=tmp_path)
    assert (status, out, err.decode()) == (
        1, b"", config_failure(f"open {path}: no such file or directory"))


def test_relative_path_is_named_as_given(tmp_path):
    status, out, err = run_vantrel(["-c", "sub/../none.conf"], cwd=tmp_path)
    assert (status, out, err.decode()) == (
        1, b"", config_failure("open sub/../none.conf: no such file or directory"))


def test_directory(tmp_path):
    status, out, err = run_vantrel(["-c", str(tmp_path) + "/"], cwd=tmp_path)
    assert (status, out, err.decode()) == (
        1, b"", config_failure(f"read {tmp_path}/: is a directory"))


def test_unreadable_file(tmp_path):
    path = tmp_path / "locked.conf"
    path.write_text("global {\n}\n")
    path.chmod(0)
    # Root reads every file, so as root the binary runs as nobody.
    demote = (lambda: os.setuid(65534)) if os.geteuid() == 0 else None
    try:
        p = subprocess.run([BIN, "-c", str(path)], cwd="/", capture_output=True, timeout=10,
                           stdin=subprocess.DEVNULL, preexec_fn=demote)
    except PermissionError:
        pytest.skip("nobody may not run the binary here")
    assert (p.returncode, p.stdout, p.stderr.decode()) == (
        1, b"", config_failure(f"open {path}: permission denied"))


@pytest.mark.parametrize("text,failure", [
    ("global {\n  LT = 127.0.0.1:9\n}\n", "LT 配置格式错误: 127.0.0.1:9"),
    ("global {\n  LU =   ;\n}\n", "LU 配置格式错误: "),
    ("global {\r\n  LT = 0.0.0.0:0 -> 127.0.0.1:80;\r\n}\r\n", "本地地址格式错误: 0.0.0.0:0"),
    ("global {\n  LU = [::1]:53 -> [::1]53\n}\n", "目标地址格式错误: [::1]53"),
    ("global {\n  LT = a:1 -> b:2 -> c:3\n}\n", "目标地址格式错误: b:2 -> c:3"),
    ("global {\n  LT = my_host:80 -> b:0\n}\n", "本地地址格式错误: my_host:80"),
    ("global {\n  LU = a:1 -> b:2;;\n}\n", "目标地址格式错误: b:2;"),
    ("global\u3000{\n\tLT\u3000=\u3000x\u3000;\u3000\n", "LT 配置格式错误: x"),
    # The first failure is the one reported.
    ("global {\n  LT = first\n  LU = second\n}\n", "LT 配置格式错误: first"),
])
def test_bad_entry(tmp_path, text, failure):
    path = tmp_path / "bad.conf"
    path.write_bytes(text.encode())
    status, out, err = run_vantrel(["-c", str(path)], cwd=tmp_path)
    assert (status, out, err.decode()) == (1, b"", config_failure(failure))


def test_line_over_65535_bytes(tmp_path):
    path = tmp_path / "long.conf"
    path.write_bytes(b"global {\n#" + b"x" * 65535 + b"\nLT = bad\n")
    status, out, err = run_vantrel(["-c", str(path)], cwd=tmp_path)
    text = err.decode()
    assert (status, out) == (1, b"")
    assert text.startswith("读取配置错误: ") and "too long" in text
    assert text.endswith("\n") and text.count("\n") == 1


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def test_entries_before_the_failure_are_not_started(tmp_path):
    tcp_port = free_port()
    udp_port = free_port(kind=socket.SOCK_DGRAM)
    target = free_port()
    path = tmp_path / "bad.conf"
    path.write_text("global {\n"
                    f"  LT = 127.0.0.1:{tcp_port} -> 127.0.0.1:{target}\n"
                    f"  LU = 127.0.0.1:{udp_port} -> 127.0.0.1:{target}\n"
                    f"  LT = 127.0.0.1:{target} -> 127.0.0.1:0\n"
                    "}\n")
    status, out, err = run_vantrel(["-c", str(path)], cwd=tmp_path)
    assert (status, out, err.decode()) == (1, b"", config_failure("目标地址格式错误: 127.0.0.1:0"))
    assert not listening(tcp_port)
    # Nobody took the UDP port either: it can still be bound.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", udp_port))


# Files whose entries the reader skips, or that hold none: the process starts
# no forwarder, writes nothing until the signal and then only its shutdown.
@pytest.mark.parametrize("data", [
    b"",
    b"// comments only\n# global {\n  # LT = bad\n",
    b"\xef\xbb\xbfglobal {\n  LT = bad\n}\n",
    b"global{\n  LT = bad\n}\n",
    b"Global {\n  LT = bad\n}\nGLOBAL {\n  LU = bad\n}\n",
    b"global {\n  lt = bad\n  Lt = bad\n  LX = bad\n  LT bad\n}\n",
    b"global { // main\n  LT = bad\n}\n",
    b"LT = bad\nother {\n  LU = bad\n}\n",
    b"global {\n  inner {\n  }\n  LT = bad\n}\n",
    b"global {\r  LT = bad\r}\r",
    b"global {\n#" + b"x" * 65534 + b"\n}\n",
    b"\n\n   \n\t\n",
])
def test_skipped_entries_start_nothing(vantrel, tmp_path, data):
    path = tmp_path / "skipped.conf"
    path.write_bytes(data)
    v = vantrel(None, "-c", str(path))
    wait_until_catching(v.proc)
    v.signal(signal.SIGTERM)
    assert v.wait() == 0
    assert output(v) == (SHUTDOWN_OUTPUT, "")
