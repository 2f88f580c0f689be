"""How each forwarder of the comparison is started: vantrel, the Debian
packages it is compared with, and `direct` (no forwarder at all).

Every forwarder relays five things to the same backends: the TCP echo,
the iperf3 server, the UDP echo, the bulk sink and the mixed backend (echo
and sink behind one port, for bulk and ping-pong through one listener).
Each gets its own listening ports. A forwarder is told how many CPUs it
may use, and sizes its threads or workers to that (the driver pins it to
them).

A peer runs as its users tune it for this load, and where its users have
more than one way to serve a listener (one shared socket, or one socket per
worker with SO_REUSEPORT), each way is a forwarder of its own: the report
compares vantrel with the best of them.
"""

import os
import shutil
import subprocess

import resource

def fd_limit():
    """The descriptors a forwarder may hold (the run raises its limit first)."""
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


class Ports:
    """The five ports a forwarder listens on, and the five it relays to."""

    def __init__(self, tcp, bulk, udp, sink, mixed, backend_tcp, backend_bulk, backend_udp,
                 backend_sink, backend_mixed):
        self.tcp, self.bulk, self.udp, self.sink, self.mixed = tcp, bulk, udp, sink, mixed
        self.backend_tcp, self.backend_bulk, self.backend_udp, self.backend_sink = (
            backend_tcp, backend_bulk, backend_udp, backend_sink)
        self.backend_mixed = backend_mixed

    def tcp_pairs(self):
        """(name, listen port, backend port) of every TCP entry."""
        return [("echo", self.tcp, self.backend_tcp), ("bulk", self.bulk, self.backend_bulk),
                ("sink", self.sink, self.backend_sink),
                ("mixed", self.mixed, self.backend_mixed)]


class Forwarder:
    name = "?"
    udp = True      # relays UDP
    program = None  # the executable it needs; None: always there

    def available(self):
        return self.program is None or shutil.which(self.program) is not None

    def commands(self, ports, workdir, cpus):
        """The command lines to start, each one process tree, for a
        forwarder that may use the CPUs `cpus` (a list of CPU numbers)."""
        raise NotImplementedError


class Direct(Forwarder):
    name = "direct"

    def commands(self, ports, workdir, cpus):
        return []


class Vantrel(Forwarder):
    name = "vantrel"

    def __init__(self, binary, name=None):
        self.binary = binary
        if name:
            self.name = name

    def available(self):
        return os.access(self.binary, os.X_OK)

    def commands(self, ports, workdir, cpus):
        # vantrel runs one event loop per CPU of its affinity mask.
        conf = os.path.join(workdir, "vantrel.conf")
        with open(conf, "w") as f:
            f.write("global {\n"
                    + "".join(f"    LT = 127.0.0.1:{listen} -> 127.0.0.1:{target};\n"
                              for _, listen, target in ports.tcp_pairs())
                    + f"    LU = 127.0.0.1:{ports.udp} -> 127.0.0.1:{ports.backend_udp};\n"
                    "}\n")
        return [[self.binary, "-c", conf]]


class Socat(Forwarder):
    name = "socat"
    program = "socat"

    def commands(self, ports, workdir, cpus):
        # One process per connection: the scheduler spreads them over the CPUs.
        def tcp(listen, target):
            return ["socat", f"TCP4-LISTEN:{listen},bind=127.0.0.1,fork,reuseaddr,backlog=4096,"
                    "nodelay", f"TCP4:127.0.0.1:{target},nodelay"]
        return [tcp(listen, target) for _, listen, target in ports.tcp_pairs()] + [
                ["socat", f"UDP4-LISTEN:{ports.udp},bind=127.0.0.1,fork,reuseaddr",
                 f"UDP4:127.0.0.1:{ports.backend_udp}"]]


class Haproxy(Forwarder):
    """haproxy in `mode tcp`, one thread per CPU (with `pin`, each thread
    on a CPU of its own, as `cpu-map` does for its users). With `shards`, every bind
    line becomes one SO_REUSEPORT socket per thread, so that the kernel
    spreads new connections instead of haproxy's own accept queue; as one
    shared socket it hands accepted connections to the least loaded thread.
    Splicing in both directions: the kernel moves the bytes between the two
    sockets without a copy through haproxy's buffers.

    Not set: `option tcp-smart-accept` / `tcp-smart-connect`, which save a
    packet only where the client speaks first and would hold back a
    protocol in which the server does."""
    program = "haproxy"
    udp = False

    def __init__(self, shards=False, pin=False):
        self.shards = shards
        self.pin = pin
        self.name = "haproxy-shards" if shards else "haproxy"

    def commands(self, ports, workdir, cpus):
        conf = os.path.join(workdir, "haproxy.cfg")
        # Two descriptors per connection and two per pipe must fit the limit:
        # enough connections for the idle run, the rest for splice pipes.
        maxconn = (fd_limit() - 400) // 2 + 50
        pipes = max(16, (fd_limit() - 2 * maxconn - 100) // 2)
        bind = " shards by-thread" if self.shards and len(cpus) > 1 else ""
        cpu_map = (f"    cpu-map auto:1/1-{len(cpus)} {' '.join(map(str, cpus))}\n"
                   if self.pin else "")
        sections = ""
        for name, listen, target in ports.tcp_pairs():
            sections += f"""
frontend {name}
    bind 127.0.0.1:{listen}{bind}
    default_backend {name}

backend {name}
    server {name} 127.0.0.1:{target}
"""
        with open(conf, "w") as f:
            f.write(f"""global
    nbthread {len(cpus)}
{cpu_map}    maxconn {maxconn}
    maxpipes {pipes}

defaults
    mode tcp
    timeout connect 5s
    timeout client 1h
    timeout server 1h
    option splice-request
    option splice-response
{sections}""")
        return [["haproxy", "-db", "-f", conf]]


class Nginx(Forwarder):
    """nginx's stream module, one worker per CPU (with `pin`, each worker on
    a CPU of its own, `worker_cpu_affinity`). With `reuseport` every
    listen (TCP and UDP) is one socket per worker, so that the kernel picks
    the worker of each connection and datagram; without it the workers
    share one socket and whichever is awake takes what comes."""
    program = "nginx"
    module = "/usr/lib/nginx/modules/ngx_stream_module.so"

    def __init__(self, reuseport=False, pin=False):
        self.reuseport = reuseport
        self.pin = pin
        self.name = "nginx-reuseport" if reuseport else "nginx"

    def available(self):
        return super().available() and os.path.exists(self.module)

    def commands(self, ports, workdir, cpus):
        conf = os.path.join(workdir, "nginx.conf")
        opt = " reuseport" if self.reuseport else ""
        affinity = (f"worker_cpu_affinity {' '.join(format(1 << c, 'b') for c in cpus)};\n"
                    if self.pin else "")
        servers = "".join(f"""    server {{
        listen 127.0.0.1:{listen}{opt};
        proxy_pass 127.0.0.1:{target};
    }}
""" for _, listen, target in ports.tcp_pairs())
        with open(conf, "w") as f:
            f.write(f"""load_module {self.module};
worker_processes {len(cpus)};
{affinity}worker_rlimit_nofile {fd_limit()};
daemon off;
pid {workdir}/nginx.pid;
error_log {workdir}/nginx-error.log warn;

events {{
    worker_connections {fd_limit()};
}}

stream {{
{servers}    server {{
        listen 127.0.0.1:{ports.udp} udp{opt};
        proxy_pass 127.0.0.1:{ports.backend_udp};
        proxy_responses 1;
        proxy_timeout 10s;
    }}
}}
""")
        return [["nginx", "-p", workdir, "-e", f"{workdir}/nginx-error.log", "-c", conf]]


class Rinetd(Forwarder):
    name = "rinetd"
    program = "rinetd"

    def commands(self, ports, workdir, cpus):
        # One thread whatever the CPUs.
        conf = os.path.join(workdir, "rinetd.conf")
        with open(conf, "w") as f:
            f.write("".join(f"127.0.0.1 {listen} 127.0.0.1 {target}\n"
                            for _, listen, target in ports.tcp_pairs())
                    + f"127.0.0.1 {ports.udp}/udp 127.0.0.1 {ports.backend_udp}/udp\n")
        return [["rinetd", "-f", "-c", conf]]


def variants():
    """Other builds of vantrel to run beside it, for an A/B in one run:
    VANTREL_VARIANTS="label=PATH,...", each shown as vantrel-LABEL."""
    out = []
    for item in os.environ.get("VANTREL_VARIANTS", "").split(","):
        if "=" in item:
            label, path = item.split("=", 1)
            out.append(Vantrel(os.path.abspath(path), name=f"vantrel-{label.strip()}"))
    return out


def pinnings():
    """PEER_PINNING: "on" (the default) runs haproxy and nginx with one
    thread or worker pinned to each of their CPUs, "off" leaves them to the
    scheduler, "both" runs each way side by side (the unpinned ones shown as
    NAME-unpinned)."""
    value = os.environ.get("PEER_PINNING", "").strip() or "on"
    return {"on": [True], "off": [False], "both": [True, False]}.get(value, [True])


def all_forwarders(vantrel_binary):
    tuned = []
    both = len(pinnings()) > 1
    for pin in pinnings():
        for peer in (Haproxy(pin=pin), Haproxy(shards=True, pin=pin), Nginx(pin=pin),
                     Nginx(reuseport=True, pin=pin)):
            if both and not pin:
                peer.name += "-unpinned"
            tuned.append(peer)
    return ([Direct(), Vantrel(vantrel_binary)] + variants() + [Socat()] + tuned + [Rinetd()])
