"""The bound socket of a UDP forwarder is received on by several worker
threads at once, each blocked in its own receive, while every client's
datagrams still leave through the one socket of that client toward the
target and its replies come back in the order the target sent them."""

import threading

from conftest import cpu_ticks_by_thread
from udp_helpers import (Client, Target, assert_one_socket_per_client, closing, echo,
                         free_udp_port, start_udp, stop, text, wait_for)

assert closing  # a fixture, used by name

CLIENTS = 32
REQUESTS = 400  # per client, one in flight at a time
REPLY_SECONDS = 2.0
SENDS = 5  # a datagram that loopback drops is sent again, this often at most
LOAD_SECONDS = 120
WORKER_NAME = "udp-receive"


def cpu_ticks_of_workers(pid):
    return cpu_ticks_by_thread(pid, WORKER_NAME)


def run_client(client, i, port, replies, failures):
    """REQUESTS round trips in turn; a reply is the echo of the request it
    answers, so an earlier number is a late answer to a request sent again."""
    for k in range(REQUESTS):
        request = b"%d/%d" % (i, k)
        for _ in range(SENDS):
            client.send(request, "127.0.0.1", port)
            client.sock.settimeout(REPLY_SECONDS)
            try:
                while True:
                    data, source = client.sock.recvfrom(65536)
                    if source != ("127.0.0.1", port):
                        failures.append((i, "reply from", source))
                        return
                    replies.append(data)
                    if data == request:
                        break
                    if int(data.split(b"/")[1]) > k:
                        failures.append((i, "ahead of its request", data, request))
                        return
                break
            except TimeoutError:
                continue
        else:
            failures.append((i, "no reply", request))
            return


def test_one_bound_socket_is_received_on_by_several_threads(vantrel, closing):
    target = closing(Target("127.0.0.1", reply=echo, rcvbuf=4 << 20))
    port = free_udp_port()
    v = start_udp(vantrel, (text("127.0.0.1", port), target.address))
    clients = [closing(Client()) for _ in range(CLIENTS)]
    replies = [[] for _ in range(CLIENTS)]
    failures = []
    # The workers name themselves as they start.
    wait_for(lambda: len(cpu_ticks_of_workers(v.pid)) >= 2, what="two receive workers", proc=v)
    before = cpu_ticks_of_workers(v.pid)

    threads = [threading.Thread(target=run_client, args=(c, i, port, replies[i], failures))
               for i, c in enumerate(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=LOAD_SECONDS)
    assert not any(t.is_alive() for t in threads), "the load did not end"
    assert not failures, failures[:5]

    after = cpu_ticks_of_workers(v.pid)
    busy = [tid for tid, ticks in after.items() if ticks - before.get(tid, 0) >= 1]
    assert len(busy) >= 2, (before, after)

    assert_one_socket_per_client(target, range(CLIENTS), lambda data: int(data.split(b"/")[0]))
    for i, got in enumerate(replies):
        # Replies come in the order the target sent them: a request sent
        # again may be answered twice, never out of turn.
        numbers = [int(data.split(b"/")[1]) for data in got]
        assert numbers == sorted(numbers), (i, numbers[:20])
        assert sorted(set(numbers)) == list(range(REQUESTS))
    assert stop(v) == 0
