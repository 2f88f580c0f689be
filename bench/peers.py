"""How each forwarder of the comparison is started: vantrel, the Debian
packages it is compared with, and `direct` (no forwarder at all).

Every forwarder relays four things to the same backends: the TCP echo,
the iperf3 server, the UDP echo and the bulk sink. Each gets its own
listening ports. A forwarder is told how many CPUs it may use, and sizes
its threads or workers to that (the driver pins it to them).
"""

import os
import shutil
import subprocess

import resource

def fd_limit():
    """The descriptors a forwarder may hold (the run raises its limit first)."""
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


class Ports:
    """The four ports a forwarder listens on, and the four it relays to."""

    def __init__(self, tcp, bulk, udp, sink, backend_tcp, backend_bulk, backend_udp,
                 backend_sink):
        self.tcp, self.bulk, self.udp, self.sink = tcp, bulk, udp, sink
        self.backend_tcp, self.backend_bulk, self.backend_udp, self.backend_sink = (
            backend_tcp, backend_bulk, backend_udp, backend_sink)


class Forwarder:
    name = "?"
    udp = True      # relays UDP
    program = None  # the executable it needs; None: always there

    def available(self):
        return self.program is None or shutil.which(self.program) is not None

    def commands(self, ports, workdir, cpus):
        """The command lines to start, each one process tree, for a
        forwarder that may use `cpus` CPUs."""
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
                    f"    LT = 127.0.0.1:{ports.tcp} -> 127.0.0.1:{ports.backend_tcp};\n"
                    f"    LT = 127.0.0.1:{ports.bulk} -> 127.0.0.1:{ports.backend_bulk};\n"
                    f"    LU = 127.0.0.1:{ports.udp} -> 127.0.0.1:{ports.backend_udp};\n"
                    f"    LT = 127.0.0.1:{ports.sink} -> 127.0.0.1:{ports.backend_sink};\n"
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
        return [tcp(ports.tcp, ports.backend_tcp), tcp(ports.bulk, ports.backend_bulk),
                tcp(ports.sink, ports.backend_sink),
                ["socat", f"UDP4-LISTEN:{ports.udp},bind=127.0.0.1,fork,reuseaddr",
                 f"UDP4:127.0.0.1:{ports.backend_udp}"]]


class Haproxy(Forwarder):
    name = "haproxy"
    program = "haproxy"
    udp = False

    def commands(self, ports, workdir, cpus):
        conf = os.path.join(workdir, "haproxy.cfg")
        # Two descriptors per connection and two per pipe must fit the limit:
        # enough connections for the idle run, the rest for splice pipes.
        maxconn = (fd_limit() - 400) // 2 + 50
        pipes = max(16, (fd_limit() - 2 * maxconn - 100) // 2)
        with open(conf, "w") as f:
            f.write(f"""global
    nbthread {cpus}
    maxconn {maxconn}
    maxpipes {pipes}

defaults
    mode tcp
    timeout connect 5s
    timeout client 1h
    timeout server 1h
    option splice-request
    option splice-response

frontend echo
    bind 127.0.0.1:{ports.tcp}
    default_backend echo

backend echo
    server echo 127.0.0.1:{ports.backend_tcp}

frontend bulk
    bind 127.0.0.1:{ports.bulk}
    default_backend bulk

backend bulk
    server bulk 127.0.0.1:{ports.backend_bulk}

frontend sink
    bind 127.0.0.1:{ports.sink}
    default_backend sink

backend sink
    server sink 127.0.0.1:{ports.backend_sink}
""")
        return [["haproxy", "-db", "-f", conf]]


class Nginx(Forwarder):
    name = "nginx"
    program = "nginx"
    module = "/usr/lib/nginx/modules/ngx_stream_module.so"

    def available(self):
        return super().available() and os.path.exists(self.module)

    def commands(self, ports, workdir, cpus):
        conf = os.path.join(workdir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""load_module {self.module};
worker_processes {cpus};
worker_rlimit_nofile {fd_limit()};
daemon off;
pid {workdir}/nginx.pid;
error_log {workdir}/nginx-error.log warn;

events {{
    worker_connections {fd_limit()};
}}

stream {{
    server {{
        listen 127.0.0.1:{ports.tcp};
        proxy_pass 127.0.0.1:{ports.backend_tcp};
    }}
    server {{
        listen 127.0.0.1:{ports.bulk};
        proxy_pass 127.0.0.1:{ports.backend_bulk};
    }}
    server {{
        listen 127.0.0.1:{ports.sink};
        proxy_pass 127.0.0.1:{ports.backend_sink};
    }}
    server {{
        listen 127.0.0.1:{ports.udp} udp;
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
            f.write(f"127.0.0.1 {ports.tcp} 127.0.0.1 {ports.backend_tcp}\n"
                    f"127.0.0.1 {ports.bulk} 127.0.0.1 {ports.backend_bulk}\n"
                    f"127.0.0.1 {ports.sink} 127.0.0.1 {ports.backend_sink}\n"
                    f"127.0.0.1 {ports.udp}/udp 127.0.0.1 {ports.backend_udp}/udp\n")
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


def all_forwarders(vantrel_binary):
    return [Direct(), Vantrel(vantrel_binary)] + variants() + [Socat(), Haproxy(), Nginx(),
                                                               Rinetd()]
