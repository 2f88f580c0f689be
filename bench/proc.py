"""Processes of the benchmark as /proc sees them: the trees of the
forwarders (for CPU time), their sockets' readiness, and their end by pid."""

import os
import signal
import time

TICK = os.sysconf("SC_CLK_TCK")


def _stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        line = f.read()
    # The name is in parentheses and may hold blanks: split after it.
    return line[line.rindex(")") + 2:].split()


def tree(roots):
    """The roots and all their live descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            parent = int(_stat_fields(entry)[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(parent, []).append(int(entry))
    found = list(roots)
    i = 0
    while i < len(found):
        found.extend(children.get(found[i], []))
        i += 1
    return found


def cpu_seconds(roots):
    """utime + stime of the tree, with the children it has reaped."""
    ticks = 0
    for pid in tree(roots):
        try:
            fields = _stat_fields(pid)
        except OSError:
            continue
        # utime, stime, cutime, cstime are fields 14-17 of stat(5).
        ticks += sum(int(v) for v in fields[11:15])
    return ticks / TICK


def _listening(proto, port):
    want_state = "0A" if proto == "tcp" else "07"
    for path in (f"/proc/net/{proto}", f"/proc/net/{proto}6"):
        try:
            with open(path) as f:
                next(f)
                for line in f:
                    parts = line.split()
                    local, state = parts[1], parts[3]
                    if int(local.rsplit(":", 1)[1], 16) == port and state == want_state:
                        return True
        except OSError:
            continue
    return False


def wait_listening(sockets, procs, deadline_s=10.0):
    """Waits until every (proto, port) is bound; False when a process died
    or the deadline passed."""
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        if any(p.poll() is not None for p in procs):
            return False
        if all(_listening(proto, port) for proto, port in sockets):
            return True
        time.sleep(0.02)
    return False


def stop(procs, grace_s=5.0):
    """SIGTERM to every process of the trees we started, SIGKILL to what is
    left after the grace period; each by its own pid."""
    pids = tree([p.pid for p in procs if p.poll() is None])
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    end = time.monotonic() + grace_s
    for p in procs:
        try:
            p.wait(timeout=max(0.1, end - time.monotonic()))
        except Exception:
            pass
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    for p in procs:
        try:
            p.wait(timeout=2)
        except Exception:
            pass


def _netns(pid):
    try:
        return os.readlink(f"/proc/{pid}/ns/net")
    except OSError:
        return None


def own_and_machine_seconds():
    """(CPU seconds of every process in our network namespace, with the
    children they reaped; busy CPU seconds of the whole machine). Their
    difference between two readings is what other users of the machine
    took meanwhile."""
    mine = _netns("self")
    own = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or _netns(entry) != mine:
            continue
        try:
            own += sum(int(v) for v in _stat_fields(entry)[11:15])
        except (OSError, ValueError, IndexError):
            continue
    busy = sum(b for b, _ in cpu_counters().values())
    return own / TICK, busy / TICK


def allowed_cpus(pid):
    """The CPUs a process may run on, as a sorted list."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Cpus_allowed_list:"):
                cpus = []
                for part in line.split(":", 1)[1].strip().split(","):
                    first, _, last = part.partition("-")
                    cpus.extend(range(int(first), int(last or first) + 1))
                return cpus
    return []


def cpu_counters():
    """Per CPU: (busy, total) jiffies since boot, busy counting everything
    but idle and iowait (interrupts and softirqs included: on loopback the
    sender's CPU does the receiver's protocol work in them)."""
    out = {}
    with open("/proc/stat") as f:
        for line in f:
            if not (line.startswith("cpu") and line[3].isdigit()):
                continue
            fields = line.split()
            values = [int(v) for v in fields[1:9]]
            out[int(fields[0][3:])] = (sum(values) - values[3] - values[4], sum(values))
    return out


def busy_share(before, after, cpus):
    """How busy `cpus` were between two cpu_counters(), 0 to 1."""
    busy = sum(after[c][0] - before[c][0] for c in cpus if c in after and c in before)
    total = sum(after[c][1] - before[c][1] for c in cpus if c in after and c in before)
    return busy / total if total else None


def steal_counters():
    """(steal, total) jiffies of all CPUs, to report the hypervisor's share."""
    with open("/proc/stat") as f:
        values = [int(v) for v in f.readline().split()[1:]]
    return values[7] if len(values) > 7 else 0, sum(values[:8])
