"""Many relays at once, each byte-exact: connections spread over the event
loops must not mix, stall or lose bytes."""

import resource
import socket
import time

import pytest

import tcp_helpers as h
from conftest import free_port

CONNECTIONS = 1000
EACH = 64 * 1024


def raise_open_file_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < needed:
        pytest.skip(f"the hard limit on open files ({hard}) is below {needed}")
    if soft != resource.RLIM_INFINITY and soft < needed:
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))


# A name is looked up anew for every relay, each lookup on its own.
@pytest.mark.parametrize("target_host", ["literal", "name"])
def test_a_thousand_concurrent_relays_are_byte_exact(vantrel, target_host):
    # Clients and the target's connections live in this process.
    raise_open_file_limit(2 * CONNECTIONS + 256)
    target = h.SelectorEcho(socket.AF_INET)
    try:
        local = h.addr_text(socket.AF_INET, free_port(socket.AF_INET))
        target_text = target.text if target_host == "literal" else \
            f"localhost:{target.text.rsplit(':', 1)[1]}"
        v = h.start_forwarder(vantrel, [(local, target_text)])
        clients = h.ManyClients(socket.AF_INET, int(local.rsplit(":", 1)[1]), CONNECTIONS, EACH,
                                seed=11)
        clients.run(deadline=time.monotonic() + 240)
        assert target.error is None, target.error
        bad = [i for i in range(CONNECTIONS) if clients.received[i] != clients.payloads[i]]
        assert not bad, f"{len(bad)} connections got other bytes back, first #{bad[0]}"
        for client in clients.locals:
            h.seen(v, h.end_line(client), timeout=60)
        lines = h.shut_down(v)
    finally:
        target.close()
    assert target.accepted == CONNECTIONS
    relay_lines = [line for line in lines if line.startswith("连接 ")]
    expected = [h.connection_line(c, target_text) for c in clients.locals] + \
        [h.end_line(c) for c in clients.locals]
    assert sorted(relay_lines) == sorted(expected)
    assert not any("失败" in line for line in lines)
