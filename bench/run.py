#!/usr/bin/env python3
"""The benchmark: vantrel beside the forwarders people use, on loopback.

    bench/run.py            every scenario, every installed peer, REPS times
    bench/run.py --quick    vantrel and direct only (or FORWARDERS), tiny
                            sizes: proves the tooling and checks every byte,
                            measures nothing

Runs inside a private network namespace where it can, so that no port of
the machine is touched. Each repetition starts every forwarder in turn (the
order rotates between repetitions) and runs every scenario against it. The
table holds medians over the repetitions and, per repetition, the ratio to
`direct` measured in that same repetition.

The client, the backends and the forwarder run on CPUs of their own
(bench/layout.py says why); the one-CPU rows start the forwarder again on
a single CPU.

Environment: REPS (default 3), SECONDS_PER_SCENARIO (5; quick 1),
IDLE_CONNS (10000; quick 200), CLIENT_THREADS (4), ECHO_THREADS (4),
FORWARDERS (a comma-separated subset), SCENARIOS (likewise), CPU_LAYOUT
(split; shared), CLIENT_CPUS (4), BACKEND_CPUS (4), PEER_PINNING (on; off,
both: bench/peers.py).
"""

import argparse
import json
import os
import re
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import layout  # noqa: E402
import peers  # noqa: E402
import proc  # noqa: E402
import report  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NETNS_MARK = "VANTREL_BENCH_NETNS"


def env_int(name, default):
    value = os.environ.get(name, "")
    return int(value) if value.strip() else default


class Scenario:
    def __init__(self, key, title, kind, unit, higher_is_better=True, **params):
        self.key, self.title, self.kind, self.unit = key, title, kind, unit
        self.higher_is_better = higher_is_better
        self.params = params
        self.udp = kind == "udp-rr"
        # Where the forwarder runs for it (bench/layout.py).
        self.placement = params.get("placement", layout.MAIN)


def fairness(streams, conns, seconds, fair_cpus):
    """Bulk streams and ping-pong connections through one forwarder at
    once; the value is the ping-pong p99. Twice: with the forwarder on the
    fairness rows' CPUs, and on one CPU, where bulk and ping-pong share one
    event loop."""
    title = f"TCP fairness, {streams} bulk + {conns} ping-pong (64 B)"
    return [
        Scenario("fair", f"{title}, forwarder on {fair_cpus} CPUs", "tcp-fair", "µs p99",
                 higher_is_better=False, streams=streams, conns=conns, seconds=seconds,
                 placement=layout.FAIR),
        Scenario("fair-1cpu", f"{title}, forwarder on 1 CPU", "tcp-fair", "µs p99",
                 higher_is_better=False, streams=streams, conns=conns, seconds=seconds,
                 placement=layout.ONE_CPU),
    ]


def beside_bulk_whole_machine(streams, conns, seconds):
    """Bulk streams and ping-pong connections through one listener of the
    forwarder, which runs on its full set of CPUs; the ping-pong ones
    connect once the bulk streams run. Whether a ping-pong relay is placed
    beside a bulk one while other loops are free."""
    return Scenario("fair-one", "request/response beside bulk on the whole machine, "
                    f"{streams} bulk + {conns} ping-pong (64 B) through one listener",
                    "tcp-fair", "µs p99", higher_is_better=False, streams=streams, conns=conns,
                    seconds=seconds, one_listener=True)


def udp_scenario(*args, **params):
    """A UDP scenario of a kind other than udp-rr: run only where UDP is relayed."""
    scenario = Scenario(*args, **params)
    scenario.udp = True
    return scenario


def scenarios(quick, seconds, idle_conns, fair_cpus):
    if quick:
        return [
            Scenario("bulk-1", "TCP bulk, 1 stream", "bulk", "Gbit/s", streams=1, seconds=seconds),
            Scenario("rr-1", "TCP rr, 1 conn, 64 B", "tcp-rr", "req/s", conns=1, seconds=seconds),
            Scenario("rr-4", "TCP rr, 4 conns, 64 B", "tcp-rr", "req/s", conns=4, seconds=seconds),
            Scenario("connrate-4", "connection rate, 4 workers", "tcp-connrate", "conn/s",
                     workers=4, seconds=seconds),
            Scenario(f"idle-{idle_conns}", f"idle, {idle_conns} conns", "tcp-idle", "B RSS/conn",
                     higher_is_better=False, conns=idle_conns),
            Scenario("udp-1", "UDP rr, 1 client, 64 B", "udp-rr", "req/s", clients=1,
                     seconds=seconds),
            Scenario("udp-4", "UDP rr, 4 clients, 64 B", "udp-rr", "req/s", clients=4,
                     seconds=seconds),
            udp_scenario("udp-newport", "UDP new port per request, 300/s", "udp-newport",
                         "req/s", rate=300, seconds=seconds),
        ] + fairness(2, 2, seconds, fair_cpus)
    return [
        Scenario("bulk-1", "TCP bulk, 1 stream", "bulk", "Gbit/s", streams=1, seconds=seconds),
        Scenario("bulk-8", "TCP bulk, 8 streams", "bulk", "Gbit/s", streams=8, seconds=seconds),
        Scenario("rr-1", "TCP rr, 1 conn, 64 B", "tcp-rr", "req/s", conns=1, seconds=seconds),
        Scenario("rr-64", "TCP rr, 64 conns, 64 B", "tcp-rr", "req/s", conns=64, seconds=seconds),
        Scenario("connrate-32", "connection rate, 32 workers", "tcp-connrate", "conn/s",
                 workers=32, seconds=seconds),
        Scenario(f"idle-{idle_conns}", f"idle, {idle_conns} conns", "tcp-idle", "B RSS/conn",
                 higher_is_better=False, conns=idle_conns),
        Scenario("udp-1", "UDP rr, 1 client, 64 B", "udp-rr", "req/s", clients=1, seconds=seconds),
        Scenario("udp-32", "UDP rr, 32 clients, 64 B", "udp-rr", "req/s", clients=32,
                 seconds=seconds),
        udp_scenario("udp-newport", "UDP new port per request, 3000/s", "udp-newport", "req/s",
                     rate=3000, seconds=seconds),
        beside_bulk_whole_machine(8, 4, seconds),
    ] + fairness(8, 4, seconds, fair_cpus)


def parse_pairs(line):
    out = {}
    for token in line.split():
        if "=" in token:
            k, v = token.split("=", 1)
            try:
                out[k] = float(v)
            except ValueError:
                out[k] = v
    return out


class Bench:
    def __init__(self, args):
        self.args = args
        self.quick = args.quick
        self.netns = os.environ.get(NETNS_MARK) == "1"
        self.tool = os.path.join(args.build, "bench", "vantrel-bench")
        self.client_threads = env_int("CLIENT_THREADS", 4)
        self.echo_threads = env_int("ECHO_THREADS", 4)
        self.layout = layout.from_environment(env_int)
        self.workdir = tempfile.mkdtemp(prefix="vantrel-bench-")
        self.backends = []
        self.failures = []
        self.warned_time_wait = False
        self.next_port = 20000  # in the namespace's reserved block

    # Ports: fixed inside our own namespace, else free ones of the moment.
    def port(self, kind=socket.SOCK_STREAM):
        if self.netns and self.next_port < 20999:
            self.next_port += 1
            return self.next_port
        with socket.socket(socket.AF_INET, kind) as s:
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]

    # What runs on the load generator's side, pinned as the layout says.
    def client_command(self, argv):
        return self.pinned(self.layout.client, argv)

    def pinned(self, cpus, argv):
        return layout.taskset(cpus, argv) if self.layout.split else argv

    def start_backends(self):
        self.backend_tcp = self.port()
        self.backend_udp = self.port(socket.SOCK_DGRAM)
        self.backend_bulk = self.port()
        self.backend_sink = self.port()
        self.backend_mixed = self.port()
        started = {}
        for mode, port in (("tcp-echo", self.backend_tcp), ("udp-echo", self.backend_udp),
                           ("tcp-sink", self.backend_sink)):
            p = subprocess.Popen(
                self.pinned(self.layout.backend,
                            [self.tool, mode, "--listen", f"127.0.0.1:{port}", "--threads",
                             str(self.echo_threads), "--max-seconds", "7200"]),
                stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
            self.backends.append(p)
            started[mode] = p
        self.echo_proc, self.sink_proc = started["tcp-echo"], started["tcp-sink"]
        # Its echo and sink threads pin themselves, apart as the fairness
        # rows' echo and sink are, each kind beside its own client.
        lay = self.layout
        self.backends.append(subprocess.Popen(
            [self.tool, "tcp-mixed", "--listen", f"127.0.0.1:{self.backend_mixed}", "--threads",
             str(self.echo_threads), "--max-seconds", "7200"]
            + (["--echo-cpus", layout.cpu_list(lay.whole_echo), "--sink-cpus",
                layout.cpu_list(lay.whole_sink)] if lay.split else []),
            stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL))
        ok = proc.wait_listening([("tcp", self.backend_tcp), ("udp", self.backend_udp),
                                  ("tcp", self.backend_sink), ("tcp", self.backend_mixed)],
                                 self.backends)
        if not ok:
            sys.exit("vantrel-bench: the echo backends did not start")

    def stop_backends(self):
        proc.stop(self.backends)

    def ports_for(self, forwarder):
        backends = (self.backend_tcp, self.backend_bulk, self.backend_udp, self.backend_sink,
                    self.backend_mixed)
        if forwarder.name == "direct":
            return peers.Ports(*backends, *backends)
        return peers.Ports(self.port(), self.port(), self.port(socket.SOCK_DGRAM), self.port(),
                           self.port(), *backends)

    def start_forwarder(self, forwarder, ports, cpus):
        wd = os.path.join(self.workdir, forwarder.name)
        os.makedirs(wd, exist_ok=True)
        out_path = os.path.join(wd, "stdout.log") if self.quick else os.devnull
        procs = []
        for command in forwarder.commands(ports, wd, list(cpus)):
            if cpus != self.layout.all:
                command = layout.taskset(cpus, command)
            out = open(out_path, "ab")
            procs.append(subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT,
                                          stdin=subprocess.DEVNULL, cwd=wd))
            out.close()
        self.udp_bound = forwarder.udp
        if not procs:
            return procs, out_path
        if not proc.wait_listening([("tcp", port) for _, port, _ in ports.tcp_pairs()], procs):
            proc.stop(procs)
            return None, out_path
        # A forwarder that came up without its UDP socket still serves TCP.
        if forwarder.udp and not proc.wait_listening([("udp", ports.udp)], procs, 3.0):
            self.udp_bound = False
        return procs, out_path

    def run_tool(self, argv, timeout, cpus=None):
        try:
            done = subprocess.run(self.pinned(cpus or self.layout.client, [self.tool] + argv),
                                  capture_output=True, text=True, timeout=timeout,
                                  stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            return None, "timed out"
        lines = [line for line in done.stdout.splitlines() if line.startswith("mode=")]
        result = parse_pairs(lines[-1]) if lines else {}
        if done.returncode != 0:
            return None, (done.stderr.strip().splitlines() or [f"exit {done.returncode}"])[0]
        return result, None

    def bulk(self, port, streams, seconds):
        if shutil.which("iperf3") is None:
            return None, "iperf3 not installed"
        server = subprocess.Popen(
            self.pinned(self.layout.backend, ["iperf3", "-s", "-1", "-B", "127.0.0.1", "-p",
                                              str(self.backend_bulk)]),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        try:
            if not proc.wait_listening([("tcp", self.backend_bulk)], [server]):
                return None, "iperf3 server did not start"
            try:
                done = subprocess.run(
                    self.client_command(["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t",
                                         str(seconds), "-P", str(streams), "-J"]),
                    capture_output=True, text=True, timeout=seconds + 30,
                    stdin=subprocess.DEVNULL)
            except subprocess.TimeoutExpired:
                return None, "iperf3 timed out"
            try:
                data = json.loads(done.stdout)
                bps = data["end"]["sum_received"]["bits_per_second"]
            except (ValueError, KeyError):
                return None, "iperf3: " + (done.stdout.strip()[-200:] or done.stderr.strip())
            return {"gbps": bps / 1e9, "seconds": seconds}, None
        finally:
            try:
                server.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
            proc.stop([server])

    def fairness(self, scenario, ports, pids):
        """Bulk and ping-pong at once. For the run the echo and the sink move
        apart, as the ping-pong and bulk threads of the client do. How many
        CPUs each party kept busy (its own time, not its CPUs' load, which
        other users of the machine share) tells whether the load side held
        the forwarder back."""
        p = scenario.params
        lay = self.layout
        one = p.get("one_listener", False)
        if one:
            # Through one listener to the mixed backend, which pinned its
            # own threads; its CPU time counts as the sink's.
            rr_cpus, bulk_cpus, sink_cpus = lay.whole_rr, lay.whole_bulk, lay.whole_sink
            # The exchanges connect while the bulk streams run, as
            # interactive clients come to a forwarder busy with bulk.
            targets = ["--target", f"127.0.0.1:{ports.mixed}", "--rr-after-ms", "500"]
            sink_pids = [self.backends[-1].pid]
        else:
            rr_cpus, bulk_cpus, sink_cpus = lay.fair_rr, lay.fair_bulk, lay.fair_sink
            targets = ["--target", f"127.0.0.1:{ports.tcp}", "--bulk-target",
                       f"127.0.0.1:{ports.sink}"]
            sink_pids = [self.sink_proc.pid]
        if lay.split and not one:
            layout.pin([self.echo_proc.pid], lay.fair_echo)
            layout.pin([self.sink_proc.pid], lay.fair_sink)
        started = time.monotonic()
        sink_before = proc.cpu_seconds(sink_pids)
        fwd_before = proc.cpu_seconds(pids) if pids else None
        try:
            result, error = self.run_tool(
                ["tcp-fair"] + targets + ["--streams", str(p["streams"]), "--conns",
                 str(p["conns"]), "--threads", str(min(p["conns"], self.client_threads)),
                 "--seconds", str(p["seconds"]), "--rr-cpus", layout.cpu_list(rr_cpus),
                 "--bulk-cpus", layout.cpu_list(bulk_cpus)], p["seconds"] + 40,
                rr_cpus + bulk_cpus)
        finally:
            wall = time.monotonic() - started
            sink_used = proc.cpu_seconds(sink_pids) - sink_before
            fwd_used = proc.cpu_seconds(pids) - fwd_before if pids else None
            if lay.split and not one:
                layout.pin([self.echo_proc.pid], lay.backend)
                layout.pin([self.sink_proc.pid], lay.backend)
        if result is not None:
            result["sink_cpus_used"] = sink_used / wall
            result["bulk_cpus"] = len(bulk_cpus)
            result["rr_cpus"] = len(rr_cpus)
            result["sink_cpus"] = len(sink_cpus)
            if fwd_used is not None:
                result["forwarder_cpus_used"] = fwd_used / wall
                result["forwarder_cpus"] = len(lay.forwarder_cpus(scenario.placement))
        return result, error

    def forget_time_wait(self):
        """Drops the namespace's TIME_WAIT sockets. Connecting from one
        address to one target costs the kernel a search past every young
        TIME_WAIT socket of that pair, and once the table is full (131,072)
        no more are made: left over, the previous run's sockets would make
        the next forwarder's connection rate depend on what ran before it.
        Only ever in our own namespace: the machine's sockets are not ours."""
        if not self.netns:
            return
        done = subprocess.run(["ss", "-K", "-t", "state", "time-wait"], capture_output=True,
                              stdin=subprocess.DEVNULL)
        if done.returncode != 0 and not self.warned_time_wait:
            self.warned_time_wait = True
            print("warning: TIME_WAIT sockets could not be dropped between runs",
                  file=sys.stderr)

    def measure(self, scenario, forwarder, ports, procs):
        """One scenario against one forwarder: the value, its details and
        the forwarder's CPU seconds; or an error text."""
        self.forget_time_wait()
        pids = [p.pid for p in procs]
        p = scenario.params
        threads = str(self.client_threads)
        cpu_before = proc.cpu_seconds(pids) if pids else None
        own_before, machine_before = proc.own_and_machine_seconds()
        started = time.monotonic()
        if scenario.kind == "bulk":
            result, error = self.bulk(ports.bulk, p["streams"], p["seconds"])
            value = result and result["gbps"]
        elif scenario.kind == "tcp-rr":
            result, error = self.run_tool(
                ["tcp-rr", "--target", f"127.0.0.1:{ports.tcp}", "--conns", str(p["conns"]),
                 "--seconds", str(p["seconds"]), "--threads", threads],
                p["seconds"] + 30)
            value = result and result.get("rps")
        elif scenario.kind == "tcp-fair":
            result, error = self.fairness(scenario, ports, pids)
            value = result and result.get("p99_us")
        elif scenario.kind == "tcp-connrate":
            result, error = self.run_tool(
                ["tcp-connrate", "--target", f"127.0.0.1:{ports.tcp}", "--workers",
                 str(p["workers"]), "--seconds", str(p["seconds"]), "--threads", threads],
                p["seconds"] + 30)
            value = result and result.get("cps")
        elif scenario.kind == "tcp-idle":
            argv = ["tcp-idle", "--target", f"127.0.0.1:{ports.tcp}", "--conns", str(p["conns"]),
                    "--threads", threads, "--hold", "0.5"]
            for pid in pids:
                argv += ["--pid", str(pid)]
            result, error = self.run_tool(argv, 300)
            value = result and (result.get("rss_per_conn_b") if pids else None)
        elif scenario.kind == "udp-newport":
            if not self.udp_bound:
                return None, "UDP port not bound"
            argv = ["udp-newport", "--target", f"127.0.0.1:{ports.udp}", "--rate",
                    str(p["rate"]), "--seconds", str(p["seconds"]), "--timeout-ms", "500"]
            for pid in pids:
                argv += ["--pid", str(pid)]
            result, error = self.run_tool(argv, p["seconds"] + 30)
            value = result and result.get("rps")
        else:
            if not self.udp_bound:
                return None, "UDP port not bound"
            result, error = self.run_tool(
                ["udp-rr", "--target", f"127.0.0.1:{ports.udp}", "--clients", str(p["clients"]),
                 "--seconds", str(p["seconds"]), "--threads", threads, "--timeout-ms", "500"],
                p["seconds"] + 30)
            value = result and result.get("rps")
        if error:
            return None, error
        result["value"] = value
        if pids:
            result["cpu_s"] = proc.cpu_seconds(pids) - cpu_before
        # Only meaningful in our own namespace, where everything ours is.
        own_after, machine_after = proc.own_and_machine_seconds()
        if self.netns:
            other = (machine_after - machine_before) - (own_after - own_before)
            result["other_cpus"] = max(0.0, other) / (time.monotonic() - started)
        return result, None

    def check_quick(self, scenario, forwarder, result, stdout_path, pids):
        """What --quick asserts: bytes checked (the tool's exit status),
        and relays really made by the forwarder."""
        if scenario.kind == "tcp-idle" and forwarder.name.startswith("vantrel"):
            if result.get("fds_per_conn", 0) < 1.9:
                return f"vantrel held {result.get('fds_per_conn')} fds per idle connection, not 2"
            with open(stdout_path, encoding="utf-8", errors="replace") as f:
                relayed = sum(1 for line in f if re.match(r"连接 \S+ -> ", line))
            if relayed < scenario.params["conns"]:
                return f"vantrel printed {relayed} connection lines for {scenario.params['conns']}"
        if scenario.kind == "udp-rr" and result.get("requests", 0) < 1:
            return "no UDP reply came back"
        if scenario.placement == layout.ONE_CPU and forwarder.name.startswith("vantrel"):
            allowed = [proc.allowed_cpus(pid) for pid in pids]
            if any(a != self.layout.one_cpu for a in allowed):
                return f"vantrel ran on CPUs {allowed}, not on {self.layout.one_cpu} alone"
        return None

    def run(self):
        forwarders = [f for f in peers.all_forwarders(self.args.vantrel) if f.available()]
        wanted = os.environ.get("FORWARDERS", "").strip()
        if self.quick and not wanted:
            forwarders = [f for f in forwarders if f.name in ("direct", "vantrel")]
        if wanted:
            keep = wanted.split(",")
            forwarders = [f for f in forwarders if f.name in keep]
        asked = wanted.split(",") if wanted else ["vantrel"]
        if not any(f.name == "vantrel" for f in forwarders) and "vantrel" in asked:
            sys.exit(f"vantrel-bench: no vantrel binary at {self.args.vantrel}")
        seconds = env_int("SECONDS_PER_SCENARIO", 1 if self.quick else 5)
        # A relay holds two descriptors: the idle run fits the limit we have.
        fit = (resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 400) // 2
        idle_conns = env_int("IDLE_CONNS", 200 if self.quick else min(10000, fit))
        todo = scenarios(self.quick, seconds, idle_conns, len(self.layout.fair_forwarder))
        if self.quick and shutil.which("iperf3") is None:
            todo = [s for s in todo if s.kind != "bulk"]
        wanted_s = os.environ.get("SCENARIOS", "").strip()
        if wanted_s:
            todo = [s for s in todo if s.key in wanted_s.split(",")]
        reps = 1 if self.quick else max(1, env_int("REPS", 3))

        # results[scenario key][forwarder name] = list over repetitions
        results = {s.key: {f.name: [None] * reps for f in forwarders} for s in todo}
        errors = {}
        steal0 = proc.steal_counters()
        load0 = os.getloadavg()
        started = time.time()
        self.start_backends()
        try:
            for rep in range(reps):
                order = forwarders[rep % len(forwarders):] + forwarders[:rep % len(forwarders)]
                print(f"repetition {rep + 1}/{reps}: " + ", ".join(f.name for f in order),
                      flush=True)
                for forwarder in order:
                    self.one_forwarder(forwarder, todo, rep, results, errors)
        finally:
            self.stop_backends()
        steal1 = proc.steal_counters()
        d_total = max(1, steal1[1] - steal0[1])
        machine = report.machine(netns=self.netns, steal=(steal1[0] - steal0[0]) / d_total,
                                 load=load0, reps=reps, seconds=seconds,
                                 elapsed=time.time() - started, quick=self.quick,
                                 layout=self.layout)
        text = report.render(todo, forwarders, results, errors, machine)
        print(text)
        if self.args.out:
            os.makedirs(os.path.dirname(os.path.abspath(self.args.out)), exist_ok=True)
            with open(self.args.out, "w") as f:
                f.write(text)
            raw = os.path.splitext(self.args.out)[0] + ".json"
            with open(raw, "w") as f:
                json.dump({"machine": machine, "results": results, "errors": errors}, f,
                          indent=1)
        shutil.rmtree(self.workdir, ignore_errors=True)
        if self.quick and self.failures:
            for failure in self.failures:
                print("FAILED: " + failure, file=sys.stderr)
            return 1
        if self.quick:
            print("bench-quick: every reply checked byte for byte, every relay made")
        return 0

    def one_forwarder(self, forwarder, todo, rep, results, errors):
        """Every scenario against one forwarder, started afresh for each
        placement its scenarios want."""
        for placement in (layout.MAIN, layout.FAIR, layout.ONE_CPU):
            group = [s for s in todo if s.placement == placement]
            if group:
                self.forwarder_group(forwarder, group, self.layout.forwarder_cpus(placement), rep,
                                     results, errors)

    def forwarder_group(self, forwarder, todo, cpus, rep, results, errors):
        ports = self.ports_for(forwarder)
        procs, stdout_path = self.start_forwarder(forwarder, ports, cpus)
        if procs is None:
            for s in todo:
                errors.setdefault(s.key, {})[forwarder.name] = "did not start"
            self.failures.append(f"{forwarder.name} did not start")
            print(f"  {forwarder.name}: did not start", flush=True)
            if stdout_path != os.devnull and os.path.exists(stdout_path):
                with open(stdout_path, errors="replace") as f:
                    print("    " + "    ".join(f.readlines()[-10:]), flush=True)
            return
        try:
            for s in todo:
                if s.udp and not forwarder.udp:
                    continue
                result, error = self.measure(s, forwarder, ports, procs)
                if error is None and procs and any(p.poll() is not None for p in procs):
                    error = "forwarder exited"
                if error is None and self.quick:
                    error = self.check_quick(s, forwarder, result, stdout_path,
                                             [p.pid for p in procs])
                if error:
                    errors.setdefault(s.key, {})[forwarder.name] = error
                    self.failures.append(f"{s.title} via {forwarder.name}: {error}")
                    print(f"  {forwarder.name:15} {s.key:14} FAILED: {error}", flush=True)
                    if procs and any(p.poll() is not None for p in procs):
                        break
                    continue
                results[s.key][forwarder.name][rep] = result
                print(f"  {forwarder.name:15} {s.key:14} {report.fmt_value(result['value'])} "
                      f"{s.unit}" + (f"  cpu {result['cpu_s']:.2f} s" if "cpu_s" in result else ""),
                      flush=True)
        finally:
            if procs:
                proc.stop(procs)


def enter_namespace(argv):
    """Re-runs this script in a private network namespace with its own
    loopback; returns only when that cannot be done."""
    if os.environ.get(NETNS_MARK) is not None or shutil.which("unshare") is None:
        return
    probe = subprocess.run(["unshare", "-n", "true"], capture_output=True)
    if probe.returncode != 0:
        print("vantrel-bench: no private network namespace here; using the machine's loopback",
              file=sys.stderr)
        return
    env = dict(os.environ, **{NETNS_MARK: "1"})
    os.execvpe("unshare", ["unshare", "-n", "--", sys.executable, os.path.abspath(__file__)]
               + argv, env)


def set_up_namespace():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    # Per-namespace settings: room for the connection-rate and idle runs.
    # The whole port range is ephemeral but for the block our listeners take.
    for path, value in (("/proc/sys/net/ipv4/ip_local_reserved_ports", "20000-20999"),
                        ("/proc/sys/net/ipv4/ip_local_port_range", "1024 65535"),
                        ("/proc/sys/net/core/somaxconn", "65535"),
                        ("/proc/sys/net/ipv4/tcp_max_syn_backlog", "65535")):
        try:
            with open(path, "w") as f:
                f.write(value)
        except OSError:
            pass


def raise_fd_limit():
    try:
        with open("/proc/sys/fs/nr_open") as f:
            ceiling = int(f.read())
    except (OSError, ValueError):
        ceiling = 1 << 20
    want = min(ceiling, 1 << 20)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--vantrel", default=None)
    parser.add_argument("--out", default=None, help="also write the table to this file")
    parser.add_argument("--no-netns", action="store_true")
    args = parser.parse_args()
    if not args.no_netns:
        enter_namespace(sys.argv[1:])
    if os.environ.get(NETNS_MARK) == "1":
        set_up_namespace()
    args.build = os.path.abspath(args.build)
    args.vantrel = os.path.abspath(args.vantrel or os.path.join(args.build, "src", "vantrel"))
    raise_fd_limit()
    return Bench(args).run()


if __name__ == "__main__":
    sys.exit(main())
