"""Bad input: configuration files of binary bytes, invalid UTF-8, NUL bytes,
huge lines and deep nonsense.

Pass, for a file with a failing line: exactly "读取配置错误: <failure>\\n" on
standard error (the offending text inserted byte for byte, whatever it
holds), nothing on standard output, status 1, and no crash or hang. For a
file whose entries are all skipped: the process starts nothing and on
SIGTERM writes only its shutdown lines, with status 0.

The fuzz targets run briefly here when they have been built; `make stress`
runs them longer.
"""

import os
import random
import signal
import subprocess
import time

import pytest

import stress_lib
from stress_lib import figure, scaled

PREFIX = "读取配置错误: ".encode()
TOO_LONG = b"line too long: more than 65535 bytes"
LOCAL = "本地地址格式错误: ".encode()
TARGET = "目标地址格式错误: ".encode()
SHUTDOWN = "\n收到终止信号，准备关闭代理服务器...\n所有代理已安全退出\n".encode()


def exactly_65535(prefix, suffix):
    """A line of exactly 65535 bytes: prefix, filler of host-name letters,
    suffix."""
    return prefix + b"a" * (65535 - len(prefix) - len(suffix)) + suffix


def random_lines(seed, size):
    """Random bytes, none of them "=", so that no line is an entry."""
    rng = random.Random(seed)
    data = bytearray(rng.randbytes(size))
    return bytes(data).replace(b"=", b"x")


LONGEST_TARGET = exactly_65535(b"LT = 127.0.0.1:80 -> ", b":80")[len(b"LT = 127.0.0.1:80 -> "):]

FAILING = [
    ("binary bytes as a local host",
     b"global {\n  LT = \x01\x02\xfe\xff:80 -> 127.0.0.1:80\n}\n", LOCAL + b"\x01\x02\xfe\xff:80"),
    ("binary bytes as a target",
     b"global {\n  LU = 127.0.0.1:80 -> \x80\x81\x82:53\n}\n", TARGET + b"\x80\x81\x82:53"),
    ("invalid UTF-8 in a port",
     b"global {\n  LT = 127.0.0.1:8\xc3\x28 -> 127.0.0.1:80\n", LOCAL + b"127.0.0.1:8\xc3\x28"),
    ("a truncated ideographic space is no white space",
     b"global {\n  LT = 127.0.0.1:80 -> 127.0.0.1:80\xe3\x80\n", TARGET + b"127.0.0.1:80\xe3\x80"),
    ("a lone continuation byte is no white space",
     b"global {\n  LT =\xa0127.0.0.1:80 -> 127.0.0.1:81\n", LOCAL + b"\xa0127.0.0.1:80"),
    ("an overlong space is no white space",
     b"global {\n  LT = \xc0\xa0127.0.0.1:80 -> 127.0.0.1:81\n", LOCAL + b"\xc0\xa0127.0.0.1:80"),
    ("an encoded surrogate is no white space",
     b"global {\n  LU = 127.0.0.1:53 -> 127.0.0.1:53\xed\xa0\x80\n",
     TARGET + b"127.0.0.1:53\xed\xa0\x80"),
    ("a NUL after a port",
     b"global {\n  LT = 127.0.0.1:80\x00 -> 127.0.0.1:81\n", LOCAL + b"127.0.0.1:80\x00"),
    ("a NUL inside a host name",
     b"global {\n  LT = 127.0.0.1:80 -> local\x00host:81\n", TARGET + b"local\x00host:81"),
    ("a NUL inside an IPv6 literal",
     b"global {\n  LT = [::\x001]:80 -> 127.0.0.1:81\n", LOCAL + b"[::\x001]:80"),
    ("a key holding a NUL is another key",
     b"global {\n  L\x00T = bad\n  LT\x00 = bad\n  LU = x\n", "LU 配置格式错误: x".encode()),
    ("NUL bytes without a line feed", b"\x00" * 70000, TOO_LONG),
    ("one line over the limit", b"global {\n  LT = " + b"a" * 70000 + b"\n", TOO_LONG),
    ("a line of exactly 65535 bytes is read whole",
     b"global {\n" + exactly_65535(b"LT = 127.0.0.1:80 -> ", b":80") + b"\n",
     TARGET + LONGEST_TARGET),
    ("65535 bytes and a carriage return are one too many",
     b"global {\n#" + b"x" * 65534 + b"\r\nLT = bad\n", TOO_LONG),
    ("65534 bytes and a carriage return are read",
     b"global {\n#" + b"x" * 65533 + b"\r\nLT = bad\n", "LT 配置格式错误: bad".encode()),
    ("carriage returns alone make one long line", b"global {\r" + b"LT = x\r" * 10000, TOO_LONG),
    ("deep nesting", b"global {\n" + b"a {\n" * 20000 + b"}\n" * 20000 + b"global {\n  LT = deep\n",
     "LT 配置格式错误: deep".encode()),
    ("braces and arrows without sense",
     b"global {{\n=====\n->->->\nLT\n;;;;\n==LT==\n{}{}{\n}\nglobal {\n  LT = ->\n", LOCAL),
    ("equals and arrows piled up", b"global {\n  LT ==== a -> b -> c ;; \n", LOCAL + b"=== a"),
    ("megabytes of comments before the bad line",
     b"global {\n" + b"  # a comment line\n" * 300000 + b"  LU = 1.2.3.4:5\n",
     "LU 配置格式错误: 1.2.3.4:5".encode()),
    ("random binary, then a bad entry",
     random_lines(1, 1 << 20) + b"\nglobal {\n  LT = x\n", "LT 配置格式错误: x".encode()),
]


@pytest.mark.parametrize("name,data,failure", FAILING, ids=[c[0] for c in FAILING])
def test_malformed_file_gives_its_exact_failure(tmp_path, name, data, failure):
    path = tmp_path / "bad.conf"
    path.write_bytes(data)
    started = time.monotonic()
    p = subprocess.run([stress_lib.BIN, "-c", str(path)], cwd=tmp_path, capture_output=True,
                       timeout=60, stdin=subprocess.DEVNULL)
    took = time.monotonic() - started
    assert (p.returncode, p.stdout) == (1, b""), (p.returncode, p.stdout[:200], p.stderr[:200])
    assert p.stderr == PREFIX + failure + b"\n", p.stderr[:300]
    figure("bad input", file=name, size_bytes=len(data), seconds=round(took, 3))


def catching(pid, signals=(signal.SIGINT, signal.SIGTERM)):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    bits = int(line.split()[1], 16)
                    return all(bits >> (int(s) - 1) & 1 for s in signals)
    except FileNotFoundError:
        pass
    return False


SKIPPED = [
    ("UTF-16 text", "\ufeffglobal {\n  LT = 127.0.0.1:80 -> 127.0.0.1:81\n}\n".encode("utf-16-le")),
    ("random binary without entries", random_lines(2, 1 << 20)),
    ("a NUL in the section name", b"glo\x00bal {\n  LT = bad\n}\n"),
    ("a truncated white space in a header", b"global\xe3\x80 {\n  LT = bad\n}\n"),
    ("deep nesting without entries", b"a {\n" * 50000 + b"}\n" * 50000),
]


@pytest.mark.parametrize("name,data", SKIPPED, ids=[c[0] for c in SKIPPED])
def test_file_without_entries_starts_nothing(tmp_path, name, data):
    path = tmp_path / "skipped.conf"
    path.write_bytes(data)
    p = subprocess.Popen([stress_lib.BIN, "-c", str(path)], cwd=tmp_path, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        stress_lib.wait_until(lambda: catching(p.pid) or p.poll() is not None, 30,
                              "the signal wait")
        assert p.poll() is None, p.communicate(timeout=10)
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=30)
        assert (p.returncode, out, err) == (0, SHUTDOWN, b"")
    finally:
        if p.poll() is None:
            p.kill()
            p.wait(timeout=10)


def fuzz_build():
    here = os.path.dirname(os.path.abspath(__file__))
    build = os.environ.get("VANTREL_FUZZ_BUILD") or os.path.join(here, "..", "..", "build", "fuzz")
    targets = os.path.join(build, "fuzz")
    if not os.path.isdir(targets) or not any(n.endswith("_fuzz") for n in os.listdir(targets)):
        return None
    return build


FUZZ_SECONDS = scaled("fuzz_seconds", 5, 5)


def test_fuzz_targets_briefly():
    """Pass: each fuzz target runs FUZZ_SECONDS on its kept corpus with no
    crash, no sanitizer report and no hang (fuzz/run.sh keeps a failing
    input beside the corpus)."""
    build = fuzz_build()
    if build is None:
        pytest.skip("no fuzz targets built (make fuzz-build)")
    here = os.path.dirname(os.path.abspath(__file__))
    script = os.path.join(here, "..", "..", "fuzz", "run.sh")
    targets = sorted(n for n in os.listdir(os.path.join(build, "fuzz")) if n.endswith("_fuzz"))
    p = subprocess.run(["bash", script, build, str(FUZZ_SECONDS)], capture_output=True, text=True,
                       timeout=len(targets) * (FUZZ_SECONDS + 60))
    assert p.returncode == 0, p.stdout[-3000:] + p.stderr[-3000:]
    figure("fuzz, brief", targets=targets, seconds_each=FUZZ_SECONDS,
           runs=[line.split()[1] for line in p.stdout.splitlines() if line.startswith("Done ")])
