"""Which CPUs each party of the benchmark runs on.

The client, the backends and the forwarder each get CPUs of their own, so
that a relay never runs on the CPU of the client or backend that woke it:
on a shared CPU the hand-over costs almost nothing, and a relayed round trip
came out as fast as direct's, which it cannot be in any real deployment.

The fairness rows split further: the ping-pong client and the echo get one
CPU each, apart from the bulk client and the sink, so that a reply waits
for the forwarder only, never for the load generator's own bulk work. And
the forwarder lends two of its CPUs to the bulk client and the sink there,
and uses at most one more than the bulk client has: a relay costs more per
byte than either end, and on its full set it could relay all that the load
side sends, which would then measure the client. The one-CPU rows run the
forwarder on the first CPU of that smaller set.

The row of bulk and ping-pong through one listener on the whole machine
keeps the forwarder on its full set: where a relay runs is then up to the
forwarder alone. Its ping-pong client and echo take the first CPU of the
client's and the backends' sets, the bulk client and the sink the rest.

CPU_LAYOUT=shared runs everything where the scheduler puts it (the layout of
runs before this one); CLIENT_CPUS and BACKEND_CPUS size the sets.
"""

import os

# Where a forwarder runs for a scenario: its own CPUs, the fairness rows'
# smaller set, or the first CPU of that.
MAIN, FAIR, ONE_CPU = "main", "fair", "one-cpu"


def cpu_list(cpus):
    """[0, 1, 2, 5] -> "0-2,5", as taskset and /sys write it."""
    cpus = sorted(cpus)
    parts = []
    i = 0
    while i < len(cpus):
        j = i
        while j + 1 < len(cpus) and cpus[j + 1] == cpus[j] + 1:
            j += 1
        parts.append(str(cpus[i]) if i == j else f"{cpus[i]}-{cpus[j]}")
        i = j + 1
    return ",".join(parts)


def _first_and_rest(cpus):
    return (cpus[:1], cpus[1:]) if len(cpus) > 1 else (cpus, cpus)


class Layout:
    def __init__(self, mode, cpus, client=None, backend=None):
        self.mode = mode
        self.all = sorted(cpus)
        if mode != "split" or client is None:
            self.mode = "shared"
            self.client = self.backend = self.forwarder = self.all
            self.fair_rr = self.fair_bulk = self.fair_echo = self.fair_sink = self.all
            self.fair_forwarder = self.all
            self.whole_rr = self.whole_bulk = self.whole_echo = self.whole_sink = self.all
        else:
            self.client = self.all[:client]
            self.backend = self.all[client:client + backend]
            self.forwarder = self.all[client + backend:]
            lend = self.forwarder[:2] if len(self.forwarder) >= 4 else []
            self.fair_rr, self.fair_bulk = _first_and_rest(self.client)
            self.whole_rr, self.whole_bulk = self.fair_rr, self.fair_bulk
            self.whole_echo, self.whole_sink = _first_and_rest(self.backend)
            self.fair_echo, self.fair_sink = _first_and_rest(self.backend)
            self.fair_bulk = self.fair_bulk + lend[:1]
            self.fair_sink = self.fair_sink + lend[1:]
            # Measured on the 15-CPU machine: the bulk client sends about 20
            # Gbit/s per CPU, a relay moves 10-13 per CPU it keeps busy; one
            # CPU more than the bulk client has keeps the load side ahead.
            self.fair_forwarder = self.forwarder[len(lend):][:len(self.fair_bulk) + 1]
        self.one_cpu = self.fair_forwarder[:1]

    @property
    def split(self):
        return self.mode == "split"

    def forwarder_cpus(self, placement):
        return {MAIN: self.forwarder, FAIR: self.fair_forwarder, ONE_CPU: self.one_cpu}[placement]

    def describe(self):
        if not self.split:
            return (f"CPUs: shared by everyone ({cpu_list(self.all)}); one-CPU rows: forwarder on "
                    f"{cpu_list(self.one_cpu)}")
        return (f"CPUs: client {cpu_list(self.client)}, backends {cpu_list(self.backend)}, "
                f"forwarder {cpu_list(self.forwarder)}; fairness rows: ping-pong client "
                f"{cpu_list(self.fair_rr)}, bulk client {cpu_list(self.fair_bulk)}, echo "
                f"{cpu_list(self.fair_echo)}, sink {cpu_list(self.fair_sink)}, forwarder "
                f"{cpu_list(self.fair_forwarder)}, or {cpu_list(self.one_cpu)} alone; the "
                f"whole-machine row: ping-pong client {cpu_list(self.whole_rr)}, bulk client "
                f"{cpu_list(self.whole_bulk)}, echo {cpu_list(self.whole_echo)}, sink "
                f"{cpu_list(self.whole_sink)}, forwarder {cpu_list(self.forwarder)}")

    def as_dict(self):
        names = ("client", "backend", "forwarder", "fair_rr", "fair_bulk", "fair_echo",
                 "fair_sink", "fair_forwarder", "one_cpu", "whole_rr", "whole_bulk",
                 "whole_echo", "whole_sink")
        return {"mode": self.mode, **{n: cpu_list(getattr(self, n)) for n in names}}


def from_environment(env_int):
    """The layout the environment asks for, fitted to the CPUs we may use."""
    cpus = sorted(os.sched_getaffinity(0))
    mode = os.environ.get("CPU_LAYOUT", "split").strip() or "split"
    n = len(cpus)
    client, backend = env_int("CLIENT_CPUS", 4), env_int("BACKEND_CPUS", 4)
    if mode != "split" or n < 3:
        return Layout("shared", cpus)
    if client < 1 or backend < 1 or client + backend >= n:
        client = backend = max(1, n // 3)
    return Layout("split", cpus, client, backend)


def pin(pids, cpus):
    """Moves every thread of the processes `pids` (and of their children)
    onto `cpus`; what has gone meanwhile is skipped."""
    import proc  # noqa: E402 (a sibling module of the driver)
    for pid in proc.tree(pids):
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                os.sched_setaffinity(int(tid), cpus)
            except OSError:
                pass


def taskset(cpus, command):
    """`command` started on `cpus` only."""
    return ["taskset", "-c", cpu_list(cpus)] + command
