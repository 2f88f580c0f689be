"""Run inside the container: an echo backend for TCP and UDP, clients that
connect and send in a loop (bounded in count and time), and RESTARTS
restarts of vantrel.service meanwhile. Prints the tally as JSON.

    python3 restart_client.py RESTARTS
"""

import json
import socket
import subprocess
import sys
import threading
import time

TCP_PORT, UDP_PORT, TCP_BACKEND, UDP_BACKEND = 8080, 5353, 9000, 9001
LIMIT_SECONDS, LIMIT_COUNT = 60, 100000


def tcp_backend():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", TCP_BACKEND))
    s.listen(512)

    def serve(c):
        with c:
            while True:
                d = c.recv(65536)
                if not d:
                    break
                c.sendall(d)
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


def udp_backend():
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("127.0.0.1", UDP_BACKEND))
    while True:
        d, a = u.recvfrom(65536)
        u.sendto(d, a)


tally = {"tcp_served": 0, "tcp_refused": 0, "tcp_cut": 0, "udp_answered": 0, "udp_lost": 0}
lock = threading.Lock()
stop = threading.Event()
deadline = time.monotonic() + LIMIT_SECONDS


def count(key):
    with lock:
        tally[key] += 1


def tcp_client():
    for n in range(LIMIT_COUNT):
        if stop.is_set() or time.monotonic() > deadline:
            return
        try:
            with socket.create_connection(("127.0.0.1", TCP_PORT), timeout=10) as c:
                c.sendall(b"ping")
                c.shutdown(socket.SHUT_WR)
                got = b""
                while True:
                    d = c.recv(100)
                    if not d:
                        break
                    got += d
            count("tcp_served" if got == b"ping" else "tcp_cut")
        except ConnectionRefusedError:
            count("tcp_refused")
        except OSError:
            count("tcp_cut")


def udp_client():
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.settimeout(3)
    for n in range(LIMIT_COUNT):
        if stop.is_set() or time.monotonic() > deadline:
            return
        u.sendto(b"q%d" % n, ("127.0.0.1", UDP_PORT))
        try:
            while u.recvfrom(100)[0] != b"q%d" % n:
                pass
            count("udp_answered")
        except (socket.timeout, ConnectionRefusedError):
            count("udp_lost")


def main():
    restarts = int(sys.argv[1])
    threading.Thread(target=tcp_backend, daemon=True).start()
    threading.Thread(target=udp_backend, daemon=True).start()
    time.sleep(0.2)
    clients = [threading.Thread(target=tcp_client) for _ in range(4)]
    clients.append(threading.Thread(target=udp_client))
    for t in clients:
        t.start()
    pids = []
    for _ in range(restarts):
        time.sleep(1.5)
        subprocess.run(["systemctl", "restart", "vantrel.service"], check=True)
        pids.append(subprocess.run(["systemctl", "show", "-p", "MainPID", "--value", "vantrel"],
                                   capture_output=True, text=True).stdout.strip())
    time.sleep(1)
    stop.set()
    for t in clients:
        t.join(timeout=30)
    print(json.dumps(dict(tally, pids=pids)))


main()
