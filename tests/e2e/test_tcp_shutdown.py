"""The shutdown as the TCP forwarders see it: listeners closed while relays
are open, and listeners that come up while the shutdown is under way."""

import signal
import socket
import time

import pytest

import tcp_helpers as h
from conftest import free_port, have_ipv6

V4, V6 = socket.AF_INET, socket.AF_INET6


def test_shutdown_with_relays_open(vantrel):
    families = [V4, V6] if have_ipv6() else [V4]
    backends = [h.Backend(h.echo, family) for family in families]
    clients = []
    try:
        entries = [(h.addr_text(b.family, free_port(b.family)), b.text) for b in backends]
        v = h.start_forwarder(vantrel, entries)
        for (local, target), b in zip(entries, backends):
            for _ in range(2):
                c = h.connect(b.family, int(local.rsplit(":", 1)[1]))
                c.sendall(b"ping")
                assert h.recv_exactly(c, 4) == b"ping"  # the relay is up
                clients.append(c)
                h.seen(v, h.connection_line(h.render(c.getsockname()), target))
        # The relays stay open: the exit must not wait for them.
        lines = h.shut_down(v)
        signal_at = lines.index("\n")
        assert lines[signal_at + 1] == h.SIGNAL_LINE
        closing = lines[signal_at + 2:]
        assert closing[-1] == h.FINAL_LINE
        assert sorted(closing[:-1]) == sorted(f"监听器 {local} 已关闭\n" for local, _ in entries)
        assert not any(line.endswith(" 结束\n") for line in lines), lines
        # The system closed the relays' sockets at the exit.
        for c in clients:
            c.settimeout(h.IO_TIMEOUT)
            try:
                assert c.recv(16) == b""
            except ConnectionResetError:
                pass
    finally:
        for c in clients:
            c.close()
        for b in backends:
            b.close()


# Local hosts that are names are resolved on a thread of their own, so
# their listeners may come up after the shutdown has closed the others.
def race_entries(target):
    entries = []
    for i in range(8):
        host = "localhost" if i % 4 != 3 else "127.0.0.1"
        entries.append((f"{host}:{free_port(V4)}", target))
    return entries


def signal_when(v, moment):
    if moment == "first-start":
        # One forwarder is up; others may still be resolving their names.
        deadline = time.monotonic() + 20
        while not v.out_lines:
            assert v.proc.poll() is None, f"ended early: {v.err_lines!r}"
            assert time.monotonic() < deadline, "no forwarder came up"
    elif moment == "once-caught":
        # As early as the signal wait allows: spin on the kernel's view of
        # the handlers rather than sleep.
        deadline = time.monotonic() + 20
        while not h.catches(v.pid, signal.SIGTERM):
            assert v.proc.poll() is None, f"ended early: {v.out_lines!r} {v.err_lines!r}"
            assert time.monotonic() < deadline, "never reached the signal wait"
    v.signal(signal.SIGTERM)


@pytest.mark.parametrize("moment", ["at-once", "first-start", "once-caught"])
def test_shutdown_racing_late_listeners_always_ends(vantrel, moment):
    with h.Backend(h.echo) as backend:
        for round_ in range(15):
            entries = race_entries(backend.text)
            v = vantrel(h.tcp_config(entries))
            signal_when(v, moment)
            try:
                rc = v.wait(timeout=20)
            except Exception:
                raise AssertionError(f"round {round_}: no exit; out={v.out_lines!r}") from None
            lines = list(v.out_lines)
            if rc == -signal.SIGTERM and moment != "once-caught":
                continue  # the signal came before the signal wait: its default effect
            assert rc == 0, f"round {round_}: status {rc}; {lines!r} {v.err_lines!r}"
            signal_at = lines.index("\n")
            assert lines[signal_at + 1] == h.SIGNAL_LINE
            assert lines[-1] == h.FINAL_LINE
            # Every forwarder that came up, before or after the signal,
            # closed its listener before the last line.
            for local, target in entries:
                if f"代理服务启动: {local} -> {target}\n" in lines:
                    closed = lines.index(f"监听器 {local} 已关闭\n")
                    assert signal_at < closed < len(lines) - 1, lines
                else:
                    assert any(line.startswith(f"监听 {local} 失败: ") for line in lines), lines
