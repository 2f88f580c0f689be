"""The forwarder's listener: which address and family it takes, its failures,
and the socket settings read back from the running process's own sockets."""

import shutil
import threading
import socket
import subprocess

import pytest

import tcp_helpers as h
from conftest import free_port, have_ipv6

V4, V6 = socket.AF_INET, socket.AF_INET6

IPV6_V6ONLY = getattr(socket, "IPV6_V6ONLY", 26)
SO_REUSEPORT = getattr(socket, "SO_REUSEPORT", 15)


def needs_ipv6():
    if not have_ipv6():
        pytest.skip("no IPv6 on loopback")


def dual_port():
    """A port free on both loopback families a moment ago."""
    for _ in range(50):
        port = free_port(V4)
        try:
            with socket.socket(V6, socket.SOCK_STREAM) as s:
                s.bind(("::1", port))
            return port
        except OSError:
            continue
    pytest.skip("no port free on both families")


def echo_through(family, port, data=b"through the relay"):
    with h.connect(family, port) as c:
        client = h.render(c.getsockname())
        c.sendall(data)
        c.shutdown(socket.SHUT_WR)
        assert h.recv_until_eof(c) == data
    return client


@pytest.mark.parametrize("family", [V4, V6], ids=["ipv4", "ipv6"])
def test_local_address_in_use_fails_alone(vantrel, family):
    if family == V6:
        needs_ipv6()
    with socket.socket(family, socket.SOCK_STREAM) as taken, h.Backend(h.echo) as backend:
        taken.bind((h.LOOPBACK[family], 0))
        taken.listen(1)
        busy = h.render(taken.getsockname())
        free = h.addr_text(V4, free_port(V4))
        v = vantrel(h.tcp_config([(busy, backend.text), (free, backend.text)]))
        h.seen(v, f"监听 {busy} 失败: listen tcp {busy}: bind: address already in use\n")
        h.seen(v, f"代理服务启动: {free} -> {backend.text}\n")
        client = echo_through(V4, int(free.rsplit(":", 1)[1]))
        v.wait_line(h.end_line(client).__eq__)
        lines = h.shut_down(v)
    assert not any(busy in line for line in lines if not line.startswith("监听 ")), lines
    assert f"监听器 {free} 已关闭\n" in lines


@pytest.mark.parametrize("host", ["0.0.0.0", "[::]"])
@pytest.mark.parametrize("client_family", [V4, V6], ids=["ipv4-client", "ipv6-client"])
def test_unspecified_host_takes_both_families(vantrel, host, client_family):
    needs_ipv6()
    port = dual_port()
    with h.Backend(h.echo) as backend:
        local = f"{host}:{port}"
        v = h.start_forwarder(vantrel, [(local, backend.text)])
        client = echo_through(client_family, port)
        # An IPv4 client reads in dotted-decimal form, never IPv4-mapped.
        expected = f"127.0.0.1:{client.rsplit(':', 1)[1]}" if client_family == V4 \
            else f"[::1]:{client.rsplit(':', 1)[1]}"
        assert client == expected
        v.wait_line(h.end_line(client).__eq__)
        lines = h.shut_down(v)
    assert h.client_lines(lines, client) == [h.connection_line(client, backend.text),
                                             h.end_line(client)]


def test_name_with_both_families_listens_on_ipv4_only(vantrel, tmp_path):
    if not h.netns_usable():
        pytest.skip("needs root and ip(8) for a network namespace")
    try:
        ns = h.NetNs(hosts="::1 localhost\n127.0.0.1 localhost\n")
    except OSError as e:
        pytest.skip(f"no network namespace: {e}")
    started = []
    try:
        families = {":" in a for a in ns.resolve("localhost")}
        if families != {True, False}:
            pytest.skip("localhost does not resolve to both families in the namespace")
        backend = ns.call(h.Backend, h.echo, V4)
        try:
            port = ns.call(free_port, V4)
            local = f"localhost:{port}"
            config = tmp_path / "ns.conf"
            config.write_text(h.tcp_config([(local, backend.text)]), encoding="utf-8")
            v = h.NsVantrel(ns, ["-c", str(config)], cwd=tmp_path)
            started.append(v)
            v.wait_line(f"代理服务启动: {local} -> {backend.text}\n".__eq__)
            client = ns.call(echo_through, V4, port)
            v.wait_line(h.connection_line(client, backend.text).__eq__)
            with pytest.raises(ConnectionRefusedError):
                ns.call(h.connect, V6, port)
            lines = h.shut_down(v)
            assert f"监听器 {local} 已关闭\n" in lines
        finally:
            backend.close()
    finally:
        for v in started:
            v.stop()
        ns.close()


def backlog_of(port):
    """The backlog of the listener on the port, as ss(8) shows it."""
    r = subprocess.run(["ss", "-ltnH", f"sport = :{port}"], capture_output=True, text=True,
                       timeout=10)
    rows = [line.split() for line in r.stdout.splitlines() if line.strip()]
    assert len(rows) == 1, r.stdout
    return int(rows[0][2])


def somaxconn():
    try:
        with open("/proc/sys/net/core/somaxconn", encoding="ascii") as f:
            value = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 128
    return value if value > 0 else 128


needs_pidfd = pytest.mark.skipif(not h.pidfd_supported(),
                                 reason="needs root and pidfd_getfd on x86_64")


@needs_pidfd
@pytest.mark.parametrize("host,family,v6only", [
    ("127.0.0.1", V4, None),
    ("0.0.0.0", V6, 0),
    ("[::]", V6, 0),
    ("[::1]", V6, None),
])
def test_listener_settings(vantrel, host, family, v6only):
    if ":" in host or family == V6:
        needs_ipv6()
    port = dual_port()
    local = f"{host}:{port}"
    with h.Backend(h.echo) as backend:
        v = h.start_forwarder(vantrel, [(local, backend.text)])
        with h.ForeignSockets(v.pid) as theirs:
            listener = theirs.listener_on(port)
            assert listener is not None, "no listening socket on the port in the process"
            assert listener.family == family
            assert listener.getsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR) == 1
            assert listener.getsockopt(socket.SOL_SOCKET, SO_REUSEPORT) == 0
            assert listener.getsockopt(socket.SOL_SOCKET, socket.SO_PROTOCOL) == socket.IPPROTO_TCP
            if v6only is not None:
                assert listener.getsockopt(socket.IPPROTO_IPV6, IPV6_V6ONLY) == v6only
            if shutil.which("ss"):
                assert backlog_of(port) == somaxconn()
        h.shut_down(v)


# Plain TCP (not multipath), no linger setting; then the keep-alive and
# no-delay settings every connection gets when it is made.
CREATED = {"SO_PROTOCOL": socket.IPPROTO_TCP, "SO_LINGER": 0, "TCP_NODELAY": 1, "SO_KEEPALIVE": 1, "TCP_KEEPIDLE": 15, "TCP_KEEPINTVL": 15,
           "TCP_KEEPCNT": 9}
RELAYING = dict(CREATED, TCP_KEEPIDLE=30)


@needs_pidfd
def test_connection_settings_while_relaying(vantrel):
    release = threading.Event()
    with h.Backend(h.hold(release)) as backend:
        local = h.addr_text(V4, free_port(V4))
        v = h.start_forwarder(vantrel, [(local, backend.text)])
        try:
            with h.connect(V4, int(local.rsplit(":", 1)[1])) as c:
                client = h.render(c.getsockname())
                v.wait_line(h.connection_line(client, backend.text).__eq__)
                record = backend.next_record()
                with h.ForeignSockets(v.pid) as theirs:
                    accepted = theirs.connection(local=local, peer=client)
                    toward = theirs.connection(local=h.render(record.peer), peer=backend.text)
                    assert accepted is not None and toward is not None
                    assert h.connection_settings(accepted) == RELAYING
                    assert h.connection_settings(toward) == RELAYING
        finally:
            release.set()
        h.shut_down(v)


@needs_pidfd
def test_connection_settings_while_connecting(vantrel):
    """Before the target answers, both sockets carry their creation values."""
    listener, filler = h.silent_listener(V4)
    with listener, filler:
        target = h.render(listener.getsockname())
        local = h.addr_text(V4, free_port(V4))
        v = h.start_forwarder(vantrel, [(local, target)])
        with h.connect(V4, int(local.rsplit(":", 1)[1])) as c:
            client = h.render(c.getsockname())

            def attempt_in_flight():
                theirs = h.ForeignSockets(v.pid)
                if theirs.connecting():
                    return theirs
                theirs.close()
                return None

            with h.wait_for(attempt_in_flight, 20, "a connect toward the target") as theirs:
                (attempt,) = theirs.connecting()
                accepted = theirs.connection(local=local, peer=client)
                assert accepted is not None
                assert h.connection_settings(accepted) == CREATED
                assert h.connection_settings(attempt) == CREATED
        lines = h.shut_down(v)
    assert h.client_lines(lines, client) == []
