"""The table of a run: medians over the repetitions, the ratio to `direct`
of the same repetition, the forwarder's CPU time, and the targets."""

import os
import platform
import statistics
import subprocess

# scenario key prefix -> (target ratio to direct, how it is read). A relay
# crosses loopback twice where direct crosses once, so with one request in
# flight it cannot pass about half of direct: the single-request rows aim
# just below that.
TARGETS = {
    "bulk-1": 0.90, "bulk-8": 1.00, "rr-1": 0.48, "rr-64": 0.70, "connrate-32": 0.55,
    "udp-1": 0.45, "udp-32": 0.40,
}
# scenario key -> the most the ping-pong p99 under bulk load may be, in
# multiples of direct's under the same load (and lower than every peer's).
P99_TARGETS = {"fair": 3.0, "fair-1cpu": 3.0, "fair-one": 2.0}
IDLE_TARGET_B = 1536
IDLE_TARGET_FDS = 2.0
WORK_TARGET_GBIT_PER_CPU_S = 20.0


def fmt_value(v):
    if v is None:
        return "—"
    if abs(v) >= 1000:
        return f"{v:,.0f}"
    if abs(v) >= 100:
        return f"{v:.0f}"
    if abs(v) >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def machine(netns, steal, load, reps, seconds, elapsed, quick, layout):
    model = "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        commit = subprocess.run(["git", "-C", os.path.dirname(os.path.dirname(__file__)), "log",
                                 "-1", "--format=%h %s", "--", "src"],
                                capture_output=True, text=True, timeout=10).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        commit = "?"
    return {
        "src_commit": commit,
        "cpus": os.cpu_count(), "model": model, "kernel": platform.release(),
        "netns": netns, "steal_pct": round(100 * steal, 1),
        "load_at_start": [round(x, 1) for x in load], "reps": reps,
        "seconds_per_scenario": seconds, "elapsed_s": round(elapsed), "quick": quick,
        "layout": layout.as_dict(), "layout_text": layout.describe(),
    }


def _ratios(scenario, results, name, reps):
    out = []
    for rep in range(reps):
        mine = results[scenario.key][name][rep]
        direct = results[scenario.key].get("direct", [None] * reps)[rep]
        if mine and direct and mine.get("value") and direct.get("value"):
            out.append(mine["value"] / direct["value"])
    return out


def _detail(scenario, runs):
    def med(key):
        return median([r.get(key) for r in runs if r])
    if scenario.kind in ("tcp-rr", "tcp-connrate", "udp-rr"):
        parts = [f"p50 {fmt_value(med('p50_us'))} µs", f"p99 {fmt_value(med('p99_us'))} µs"]
        if scenario.kind == "udp-rr":
            parts.append(f"lost {fmt_value(med('lost'))}")
        return ", ".join(parts)
    if scenario.kind == "udp-newport":
        text = (f"p50 {fmt_value(med('p50_us'))} µs, p99 {fmt_value(med('p99_us'))} µs, "
                f"lost {fmt_value(med('lost'))}")
        if med("fds"):
            text += f"; after the load {fmt_value(med('fds'))} fds, RSS {fmt_value(med('rss_kb'))} KB"
        return text
    if scenario.kind == "tcp-fair":
        def used(key, of):
            return f"{fmt_value(med(key))} of {fmt_value(med(of))}"
        text = (f"p50 {fmt_value(med('p50_us'))} µs, p99.9 {fmt_value(med('p999_us'))} µs, "
                f"bulk {fmt_value(med('bulk_gbps'))} Gbit/s, ping-pong {fmt_value(med('rps'))} "
                f"req/s; CPUs kept busy: ping-pong client {used('rr_cpu_total', 'rr_cpus')}, "
                f"bulk client {used('bulk_cpu_total', 'bulk_cpus')}, "
                f"sink {used('sink_cpus_used', 'sink_cpus')}")
        if med("forwarder_cpus_used") is not None:
            text += f", forwarder {used('forwarder_cpus_used', 'forwarder_cpus')}"
        if med("other_cpus") is not None:
            text += f"; other users of the machine {fmt_value(med('other_cpus'))} CPUs"
        return text
    if scenario.kind == "tcp-idle":
        if med("rss_per_conn_b") is None:
            return "(no forwarder)"
        return (f"PSS {fmt_value(med('pss_per_conn_b'))} B/conn, "
                f"{fmt_value(med('fds_per_conn'))} fds/conn, RSS total {fmt_value(med('rss_kb'))} KB")
    return ""


def _work(scenario, runs):
    """Gbit relayed per CPU-second of the forwarder (bulk only)."""
    if scenario.kind != "bulk":
        return None
    per = [r["value"] * r["seconds"] / r["cpu_s"] for r in runs
           if r and r.get("cpu_s") and r.get("value")]
    return median(per)


def render(todo, forwarders, results, errors, m):
    reps = m["reps"]
    lines = []
    lines.append(f"Machine: {m['cpus']} CPUs ({m['model']}), kernel {m['kernel']}; "
                 f"{'private network namespace' if m['netns'] else 'host loopback'}; "
                 f"{reps} repetition(s) of {m['seconds_per_scenario']} s per scenario; "
                 f"hypervisor steal during the run {m['steal_pct']} %; load average at start "
                 f"{m['load_at_start'][0]}; {m['elapsed_s']} s in all; src at "
                 f"{m.get('src_commit', '?')}. {m['layout_text']}.")
    lines.append("")
    lines.append("| scenario | forwarder | median | unit | ratio to direct (median) | details (medians) "
                 "| CPU s (median) | Gbit per CPU-s | every repetition |")
    lines.append("|---|---|---|---|---|---|---|---|---|")
    for s in todo:
        for f in forwarders:
            runs = results[s.key][f.name]
            err = errors.get(s.key, {}).get(f.name)
            if all(r is None for r in runs) and err is None:
                continue  # not applicable (no UDP)
            values = [r["value"] if r else None for r in runs]
            ratio = median(_ratios(s, results, f.name, reps)) if f.name != "direct" else None
            ratio_text = "1" if f.name == "direct" and s.kind != "tcp-idle" else fmt_value(ratio)
            if s.kind == "tcp-idle":
                ratio_text = "—"
            cpu = median([r.get("cpu_s") for r in runs if r])
            every = " / ".join(fmt_value(v) for v in values)
            if err:
                every += f" (failed: {err})"
            lines.append(f"| {s.title} | {f.name} | {fmt_value(median(values))} | {s.unit} | "
                         f"{ratio_text} | {_detail(s, runs)} | {fmt_value(cpu)} | "
                         f"{fmt_value(_work(s, runs))} | {every} |")
    if not m["quick"]:
        lines.append("")
        lines += targets(todo, forwarders, results, reps)
    return "\n".join(lines) + "\n"


def _p99_target(s, results, peers, reps):
    """Lower is better: the ping-pong p99 in multiples of direct's, and the
    bulk that got through meanwhile beside it."""
    limit = P99_TARGETS[s.key]
    mine = median(_ratios(s, results, "vantrel", reps))
    bulk = median([r.get("bulk_gbps") for r in results[s.key]["vantrel"] if r])
    ranked = [(median(_ratios(s, results, p, reps)), p) for p in peers]
    best = min([x for x in ranked if x[0] is not None], default=(None, None))
    met = mine is not None and mine <= limit
    ahead = mine is not None and (best[0] is None or mine < best[0])
    return (f"| {s.title}: ping-pong p99 ≤ {limit:.2f} × direct's, lower than every peer's "
            f"| {fmt_value(mine)} × (bulk {fmt_value(bulk)} Gbit/s) | {best[1] or '—'} "
            f"{fmt_value(best[0])} × | {'yes' if met else 'NO'} | {'yes' if ahead else 'NO'} |")


def targets(todo, forwarders, results, reps):
    names = [f.name for f in forwarders]
    if "vantrel" not in names:
        return []
    peers = [n for n in names if n != "direct" and not n.startswith("vantrel")]
    out = ["| target | vantrel | best peer | met | ahead of every peer |", "|---|---|---|---|---|"]
    for s in todo:
        if s.key in P99_TARGETS:
            out.append(_p99_target(s, results, peers, reps))
        elif s.key in TARGETS:
            mine = median(_ratios(s, results, "vantrel", reps))
            best = max(((median(_ratios(s, results, p, reps)), p) for p in peers
                        if median(_ratios(s, results, p, reps)) is not None), default=(None, None))
            met = mine is not None and mine >= TARGETS[s.key]
            ahead = mine is not None and (best[0] is None or mine > best[0])
            out.append(f"| {s.title}: ≥ {TARGETS[s.key]:.2f} of direct | {fmt_value(mine)} | "
                       f"{best[1] or '—'} {fmt_value(best[0])} | {'yes' if met else 'NO'} | "
                       f"{'yes' if ahead else 'NO'} |")
        elif s.kind == "tcp-idle":
            runs = results[s.key]["vantrel"]
            rss = median([r.get("rss_per_conn_b") for r in runs if r])
            fds = median([r.get("fds_per_conn") for r in runs if r])
            peer_rss = [(median([r.get("rss_per_conn_b") for r in results[s.key][p] if r]), p)
                        for p in peers]
            peer_rss = [x for x in peer_rss if x[0] is not None]
            best = min(peer_rss, default=(None, None))
            met = rss is not None and rss <= IDLE_TARGET_B and fds is not None and fds <= IDLE_TARGET_FDS + 0.01
            ahead = rss is not None and (best[0] is None or rss < best[0])
            out.append(f"| idle: ≤ {IDLE_TARGET_B} B RSS and 2 fds per connection | "
                       f"{fmt_value(rss)} B, {fmt_value(fds)} fds | {best[1] or '—'} "
                       f"{fmt_value(best[0])} B | {'yes' if met else 'NO'} | "
                       f"{'yes' if ahead else 'NO'} |")
    bulk = [s for s in todo if s.kind == "bulk"]
    if bulk:
        mine = [w for w in (_work(s, results[s.key]["vantrel"]) for s in bulk) if w is not None]
        best_peer = None
        for p in peers:
            ws = [w for w in (_work(s, results[s.key][p]) for s in bulk) if w is not None]
            if ws and (best_peer is None or min(ws) > best_peer[0]):
                best_peer = (min(ws), p)
        low = min(mine) if mine else None
        out.append(f"| bulk work: ≥ {WORK_TARGET_GBIT_PER_CPU_S:.0f} Gbit per CPU-second (lower of "
                   f"1 and 8 streams) | {fmt_value(low)} | {best_peer[1] if best_peer else '—'} "
                   f"{fmt_value(best_peer[0] if best_peer else None)} | "
                   f"{'yes' if low and low >= WORK_TARGET_GBIT_PER_CPU_S else 'NO'} | "
                   f"{'yes' if low and (not best_peer or low > best_peer[0]) else 'NO'} |")
    return out
