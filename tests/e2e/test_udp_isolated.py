"""Failures that need a network of the test's own: a target without a
route, and names that cannot be resolved. The instance runs in a new
network namespace with only loopback up, so nothing leaves the machine;
the test's sockets there are made inside the same namespace."""

import socket

from udp_helpers import (CLOSED, CLOSING, LAST, START, free_udp_port, namespaced, stop,
                         udp_config, wait_line_with, wait_lines)

assert namespaced  # a fixture, used by name

UNROUTED = "10.200.0.1"


def test_unreachable_target_drops_each_datagram_until_a_route_exists(namespaced):
    port, target_port = free_udp_port(), free_udp_port()
    local, target = f"127.0.0.1:{port}", f"{UNROUTED}:{target_port}"
    v = namespaced(udp_config((local, target)))
    wait_lines(v, START.format(local, target))

    client = v.socket(socket.AF_INET)
    client.bind(("127.0.0.1", 0))
    failure = (f"连接 UDP 目标 {target} 失败: dial udp {target}: "
               f"connect: network is unreachable\n")
    # Nothing is stored for the client: every datagram tries again.
    for n in range(1, 4):
        client.sendto(b"try %d" % n, ("127.0.0.1", port))
        wait_line_with(v, failure, count=n)

    v.run("ip", "addr", "add", f"{UNROUTED}/32", "dev", "lo")
    server = v.socket(socket.AF_INET)
    server.bind((UNROUTED, target_port))
    server.settimeout(10)
    client.settimeout(10)
    client.sendto(b"now", ("127.0.0.1", port))
    data, sender = server.recvfrom(65536)
    assert data == b"now"
    server.sendto(b"reached", sender)
    assert client.recvfrom(65536) == (b"reached", ("127.0.0.1", port))
    assert stop(v) == 0
    assert v.out_lines.count(failure) == 3
    client.close()
    server.close()


def test_unresolvable_names_end_only_their_forwarder(namespaced):
    """No name server is reachable in the namespace, so the lookups fail;
    the resolver's own text follows the address. A forwarder whose target
    fails to resolve has released its bound port again."""
    p_local, p_target, p_good, t = (free_udp_port() for _ in range(4))
    bad_local = (f"nosuch.invalid:{p_local}", f"127.0.0.1:{t}")
    bad_target = (f"127.0.0.1:{p_target}", f"nosuch.invalid:{t}")
    good = (f"127.0.0.1:{p_good}", f"127.0.0.1:{t}")
    v = namespaced(udp_config(bad_local, bad_target, good))
    wait_lines(v, START.format(*good))
    wait_line_with(v, f"解析本地 UDP 地址 {bad_local[0]} 失败: lookup nosuch.invalid")
    wait_line_with(v, f"解析目标 UDP 地址 {bad_target[1]} 失败: lookup nosuch.invalid")

    probe = v.socket(socket.AF_INET)
    probe.bind(("127.0.0.1", p_target))  # free again: the listener was closed
    probe.close()
    assert stop(v) == 0
    assert v.out_lines.count(CLOSING) == 1 and v.out_lines.count(CLOSED) == 1
    assert v.out_lines[-1] == LAST
    assert START.format(*bad_local) not in v.out_lines
    assert START.format(*bad_target) not in v.out_lines
