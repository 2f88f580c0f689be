"""The relay of one TCP connection, seen from its two ends: bytes, half-closes,
resets and a target that cannot be reached, with the lines each prints."""

import re
import socket

import pytest

import tcp_helpers as h
from conftest import free_port, have_ipv6

V4, V6 = socket.AF_INET, socket.AF_INET6


def needs(*families):
    if V6 in families and not have_ipv6():
        pytest.skip("no IPv6 on loopback")


def forward_to(vantrel, target, family=V4):
    local = h.addr_text(family, free_port(family))
    return h.start_forwarder(vantrel, [(local, target)]), local


def only_client_lines(lines, client, expected):
    assert h.client_lines(lines, client) == expected, lines


@pytest.mark.parametrize(
    "client_family,target_family",
    [(V4, V4), (V6, V6), (V4, V6), (V6, V4)],
    ids=["ipv4", "ipv6", "ipv4-to-ipv6", "ipv6-to-ipv4"])
def test_megabytes_both_ways_arrive_intact(vantrel, client_family, target_family):
    needs(client_family, target_family)
    up = h.payload(3 * 1024 * 1024 + 17, seed=1)
    down_size = 4 * 1024 * 1024 + 5
    with h.Backend(h.exchange(down_size, seed=2), target_family) as backend:
        v, local = forward_to(vantrel, backend.text, client_family)
        port = int(local.rsplit(":", 1)[1])
        with h.connect(client_family, port) as c:
            client = h.render(c.getsockname())
            down = h.send_and_receive(c, up, limit=down_size)
            record = backend.next_record().wait()
            assert (len(record.received), h.digest(record.received)) == (len(up), h.digest(up))
            assert (len(down), h.digest(down)) == (down_size, h.digest(h.payload(down_size, 2)))
            v.wait_line(h.end_line(client).__eq__)
        lines = h.shut_down(v)
    only_client_lines(lines, client,
                      [h.connection_line(client, backend.text), h.end_line(client)])


def test_client_ends_first_and_waits_for_the_reply(vantrel):
    request = h.payload(1024 * 1024 + 3, seed=3)
    reply_tail = h.payload(300 * 1024, seed=4)
    with h.Backend(h.request_reply(lambda req: h.digest(req).encode() + reply_tail)) as backend:
        v, local = forward_to(vantrel, backend.text)
        with h.connect(V4, int(local.rsplit(":", 1)[1])) as c:
            client = h.render(c.getsockname())
            c.sendall(request)
            c.shutdown(socket.SHUT_WR)
            # The target answers only after it has read the client's end.
            reply = h.recv_until_eof(c)
            record = backend.next_record().wait()
            assert record.received == request
            assert reply == h.digest(request).encode() + reply_tail
            v.wait_line(h.end_line(client).__eq__)
        lines = h.shut_down(v)
    only_client_lines(lines, client,
                      [h.connection_line(client, backend.text), h.end_line(client)])


def test_target_ends_first_while_the_client_goes_on_sending(vantrel):
    reply = h.payload(512 * 1024, seed=5)
    before, after = h.payload(64 * 1024, seed=6), h.payload(700 * 1024, seed=7)
    with h.Backend(h.reply_then_half_close(reply)) as backend:
        v, local = forward_to(vantrel, backend.text)
        with h.connect(V4, int(local.rsplit(":", 1)[1])) as c:
            client = h.render(c.getsockname())
            c.sendall(before)
            assert h.recv_until_eof(c) == reply
            # One direction has ended; the relay lasts until the other has.
            assert h.end_line(client) not in v.out_lines
            c.sendall(after)
            c.shutdown(socket.SHUT_WR)
            record = backend.next_record().wait()
            assert record.received == before + after
            v.wait_line(h.end_line(client).__eq__)
        lines = h.shut_down(v)
    only_client_lines(lines, client,
                      [h.connection_line(client, backend.text), h.end_line(client)])


def test_client_that_closes_at_once(vantrel):
    with h.Backend(h.sink) as backend:
        v, local = forward_to(vantrel, backend.text)
        c = h.connect(V4, int(local.rsplit(":", 1)[1]))
        client = h.render(c.getsockname())
        c.close()
        # The relay still connects, and the target reads the end at once.
        record = backend.next_record().wait()
        assert record.received == b""
        v.wait_line(h.end_line(client).__eq__)
        lines = h.shut_down(v)
    only_client_lines(lines, client,
                      [h.connection_line(client, backend.text), h.end_line(client)])
    assert not any("失败" in line for line in lines), lines


@pytest.mark.parametrize("client_sends", [False, True], ids=["silent-client", "client-sends"])
def test_refused_target(vantrel, client_sends):
    with h.refused_port(V4) as closed:
        target = h.render(closed.getsockname())
        v, local = forward_to(vantrel, target)
        with h.connect(V4, int(local.rsplit(":", 1)[1])) as c:
            client = h.render(c.getsockname())
            if client_sends:
                c.sendall(b"never read")
            failure = v.wait_line("无法连接到")
            assert failure == f"无法连接到 {target}: dial tcp {target}: connect: connection refused\n"
            if client_sends:
                # Closed with the client's bytes unread, the system resets;
                # closed before they arrived, the client reads end of stream
                # first. Either way nothing was sent to it.
                try:
                    assert h.recv_until_eof(c) == b""
                except ConnectionResetError:
                    pass
            else:
                assert h.recv_until_eof(c) == b""
        lines = h.shut_down(v)
    assert h.client_lines(lines, client) == []
    between = lines[lines.index(f"代理服务启动: {local} -> {target}\n") + 1:lines.index("\n")]
    assert between == [failure], lines


def test_failed_relay_leaves_the_forwarder_accepting(vantrel):
    """A relay whose target refused ends alone; once the target listens, the
    next connection is relayed (nothing of the refusal is remembered)."""
    with h.refused_port(V4) as target_sock:
        target = h.render(target_sock.getsockname())
        v, local = forward_to(vantrel, target)
        port = int(local.rsplit(":", 1)[1])
        with h.connect(V4, port) as c:
            v.wait_line("无法连接到")
            assert h.recv_until_eof(c) == b""
        target_sock.listen(8)
        with h.connect(V4, port) as c:
            client = h.render(c.getsockname())
            c.sendall(b"second")
            c.shutdown(socket.SHUT_WR)
            target_sock.settimeout(h.IO_TIMEOUT)
            conn, _ = target_sock.accept()
            with conn:
                conn.settimeout(h.IO_TIMEOUT)
                assert h.recv_until_eof(conn) == b"second"
                conn.sendall(b"answer")
            assert h.recv_until_eof(c) == b"answer"
            v.wait_line(h.end_line(client).__eq__)
        lines = h.shut_down(v)
    only_client_lines(lines, client, [h.connection_line(client, target), h.end_line(client)])


RESET_CAUSE = "connection reset by peer"
WRITE_CAUSES = "(broken pipe|connection reset by peer)"


@pytest.mark.parametrize("resetter", ["target", "client"])
@pytest.mark.parametrize("survivor_sends", [False, True], ids=["survivor-ends", "survivor-sends"])
def test_reset_peer(vantrel, resetter, survivor_sends):
    """The side that resets gets its failure line; the other side sees an
    orderly end of stream, and a write toward the reset side fails too."""
    request = b"hello through the relay"
    late = b"bytes after the reset"
    handler = h.reset_after(len(request)) if resetter == "target" else \
        h.request_reply(lambda _req: late if survivor_sends else b"")
    with h.Backend(handler) as backend:
        v, local = forward_to(vantrel, backend.text)
        target = backend.text
        c = h.connect(V4, int(local.rsplit(":", 1)[1]))
        client = h.render(c.getsockname())
        v.wait_line(h.connection_line(client, target).__eq__)
        record = backend.next_record()
        if resetter == "target":
            c.sendall(request)
            record.wait()
            assert record.received == request
            serverside = h.render(record.peer)  # the relay's end toward the target
            v.wait_line(f"数据转发 {client} <- {target} 失败: read tcp {serverside}->{target}: "
                        f"{RESET_CAUSE}\n".__eq__)
            # The client is told by a half-close, not a reset.
            assert c.recv(1024) == b""
            expected = [h.connection_line(client, target),
                        f"数据转发 {client} <- {target} 失败: read tcp {serverside}->{target}: "
                        f"{RESET_CAUSE}\n"]
            if survivor_sends:
                c.sendall(late)
                line = v.wait_line(f"数据转发 {client} -> {target} 失败: ")
                assert re.fullmatch(
                    f"数据转发 {re.escape(client)} -> {re.escape(target)} 失败: write tcp "
                    f"{re.escape(serverside)}->{re.escape(target)}: {WRITE_CAUSES}\n", line), line
                expected.append(line)
            c.shutdown(socket.SHUT_WR)
        else:
            h.reset_close(c)
            v.wait_line(f"数据转发 {client} -> {target} 失败: read tcp {local}->{client}: "
                        f"{RESET_CAUSE}\n".__eq__)
            # The target is told by a half-close, not a reset.
            record.wait()
            assert record.received == b""
            expected = [h.connection_line(client, target),
                        f"数据转发 {client} -> {target} 失败: read tcp {local}->{client}: "
                        f"{RESET_CAUSE}\n"]
            if survivor_sends:
                line = v.wait_line(f"数据转发 {client} <- {target} 失败: ")
                assert re.fullmatch(
                    f"数据转发 {re.escape(client)} <- {re.escape(target)} 失败: write tcp "
                    f"{re.escape(local)}->{re.escape(client)}: {WRITE_CAUSES}\n", line), line
                expected.append(line)
        v.wait_line(h.end_line(client).__eq__)
        expected.append(h.end_line(client))
        c.close()
        lines = h.shut_down(v)
    only_client_lines(lines, client, expected)
