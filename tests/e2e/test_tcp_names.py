"""Target names, looked up anew for every connection, and a client address
with a zone, in a network namespace of the test's own whose hosts file and
resolver settings the test writes (and may rewrite while the instance runs)."""

import socket

import pytest

import tcp_helpers as h
from conftest import free_port

V4, V6 = socket.AF_INET, socket.AF_INET6

# No name server answers inside the namespace: a name missing from its hosts
# file fails at once, with no traffic leaving it.
RESOLV = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"


@pytest.fixture
def netns():
    if not h.netns_usable():
        pytest.skip("needs root and ip(8) for a network namespace")
    yield from h.netns_with(hosts="127.0.0.1 localhost\n", resolv=RESOLV)


def relay_once(ns, port, data):
    def run():
        with h.connect(V4, port) as c:
            if data:
                c.sendall(data)
            c.shutdown(socket.SHUT_WR)
            return h.render(c.getsockname()), h.recv_until_eof(c)
    return ns.call(run)


def test_target_name_is_looked_up_for_every_connection(netns, tmp_path):
    ns = netns
    # One port on both families, a backend on each that says which it is.
    first = ns.call(h.refused_port, V4)
    port = first.getsockname()[1]
    second = ns.call(lambda: _bound(V6, port))
    backends = {
        V4: h.Backend(h.request_reply(lambda req: b"v4:" + req), sock=first),
        V6: h.Backend(h.request_reply(lambda req: b"v6:" + req), sock=second),
    }
    try:
        ns.write_etc("hosts", "127.0.0.1 localhost\n127.0.0.1 moving.test\n")
        local_port = ns.call(free_port, V4)
        local, target = f"127.0.0.1:{local_port}", f"moving.test:{port}"
        v = h.start_in(ns, tmp_path, [(local, target)])
        relayed = []  # the clients whose relays reached a backend
        client, got = relay_once(ns, local_port, b"one")
        assert got == b"v4:one"
        relayed.append(client)
        # The name moves to the other family: the next relay follows it.
        ns.write_etc("hosts", "127.0.0.1 localhost\n::1 moving.test\n")
        client, got = relay_once(ns, local_port, b"two")
        assert got == b"v6:two"
        relayed.append(client)
        # Gone from the hosts file: the next relay cannot connect.
        ns.write_etc("hosts", "127.0.0.1 localhost\n")
        failed, got = relay_once(ns, local_port, b"")
        assert got == b""
        line = v.wait_line("无法连接到")
        prefix = f"无法连接到 {target}: lookup moving.test: "
        assert line.startswith(prefix) and len(line) > len(prefix) + 1, line
        # And back: the failure is not remembered either.
        ns.write_etc("hosts", "127.0.0.1 localhost\n127.0.0.1 moving.test\n")
        client, got = relay_once(ns, local_port, b"four")
        assert got == b"v4:four"
        relayed.append(client)
        # The client reads the end of stream before the forwarder writes the
        # relay's end line; a relay still open at the shutdown writes none.
        for c in relayed:
            h.seen(v, h.end_line(c))
        lines = h.shut_down(v)
        assert h.client_lines(lines, failed) == []
        assert sum(line.startswith("连接 ") and line.endswith(" 结束\n") for line in lines) == 3
    finally:
        for b in backends.values():
            b.close()


def _bound(family, port):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.bind((h.LOOPBACK[family], port))
    return s


def test_unresolvable_local_name_fails_alone(netns, tmp_path):
    ns = netns
    with ns.call(h.Backend, h.echo, V4) as backend:
        bad = f"nosuch.test:{ns.call(free_port, V4)}"
        good_port = ns.call(free_port, V4)
        good = f"127.0.0.1:{good_port}"
        config = tmp_path / "ns.conf"
        config.write_text(h.tcp_config([(bad, backend.text), (good, backend.text)]),
                          encoding="utf-8")
        v = h.NsVantrel(ns, ["-c", str(config)], cwd=tmp_path)
        ns.started.append(v)
        line = v.wait_line(f"监听 {bad} 失败: ", timeout=20)
        assert line.startswith(f"监听 {bad} 失败: lookup nosuch.test: "), line
        h.seen(v, f"代理服务启动: {good} -> {backend.text}\n")
        assert relay_once(ns, good_port, b"still works")[1] == b"still works"
        lines = h.shut_down(v)
    assert not any(f"监听器 {bad} " in line for line in lines)


def test_link_local_client_shows_its_zone(netns, tmp_path):
    ns = netns
    ns.ip("addr", "add", "fe80::1/64", "dev", "lo")
    with ns.call(h.Backend, h.echo, V4) as backend:
        port = ns.call(free_port, V6)
        local = f"[::]:{port}"
        v = h.start_in(ns, tmp_path, [(local, backend.text)])

        def run():
            index = socket.if_nametoindex("lo")
            with socket.socket(V6, socket.SOCK_STREAM) as c:
                c.settimeout(h.IO_TIMEOUT)
                c.connect(("fe80::1", port, 0, index))
                c.sendall(b"zoned")
                c.shutdown(socket.SHUT_WR)
                return c.getsockname()[1], h.recv_until_eof(c)

        client_port, got = ns.call(run)
        assert got == b"zoned"
        client = f"[fe80::1%lo]:{client_port}"
        h.seen(v, h.end_line(client))
        lines = h.shut_down(v)
    assert h.client_lines(lines, client) == [h.connection_line(client, backend.text),
                                             h.end_line(client)]
