"""Many clients at once, each served through a socket of its own and each
answered with its own reply. Bounded in count and in time; a datagram that
loopback drops under the burst is sent again, a bounded number of times."""

import selectors
import time

from udp_helpers import (Client, Target, assert_one_socket_per_client, closing, echo,
                         free_udp_port, listener_and_clients, start_udp, stop, text)

assert closing  # a fixture, used by name

CLIENTS = 500
ROUND_SECONDS = 3.0
ROUNDS = 5


def test_many_clients_at_once_each_served(vantrel, closing):
    target = closing(Target("127.0.0.1", reply=echo, rcvbuf=4 << 20))
    port = free_udp_port()
    v = start_udp(vantrel, (text("127.0.0.1", port), target.address))
    clients = [closing(Client()) for _ in range(CLIENTS)]
    by_fd = {c.sock.fileno(): i for i, c in enumerate(clients)}
    answered = {}

    for _ in range(ROUNDS):
        waiting = [i for i in range(CLIENTS) if i not in answered]
        if not waiting:
            break
        for i in waiting:
            clients[i].send(b"client %d" % i, "127.0.0.1", port)
        deadline = time.monotonic() + ROUND_SECONDS
        with selectors.DefaultSelector() as sel:
            for i in waiting:
                sel.register(clients[i].sock, selectors.EVENT_READ)
            while len(answered) < CLIENTS and time.monotonic() < deadline:
                for key, _ in sel.select(timeout=0.2):
                    s = key.fileobj
                    data, source = s.recvfrom(65536)
                    i = by_fd[s.fileno()]
                    assert data == b"client %d" % i, "a reply reached another client"
                    assert source == ("127.0.0.1", port)
                    answered[i] = True
                    sel.unregister(s)

    assert len(answered) == CLIENTS
    assert_one_socket_per_client(target, [b"client %d" % i for i in range(CLIENTS)],
                                 lambda data: data)
    assert listener_and_clients(v.pid, port) == (1, [1] * CLIENTS)
    assert stop(v) == 0
