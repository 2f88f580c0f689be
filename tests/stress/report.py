"""Writes docs/reliability.md from one run of `make stress`: the figures the
cases reported (one JSON object per line), the outcome of every case (the
JUnit file of pytest) and the fuzz log (fuzz/run.sh's output).

usage: report.py FIGURES.jsonl JUNIT.xml FUZZ.log OUT.md
"""

import datetime
import json
import os
import platform
import re
import resource
import sys
import xml.etree.ElementTree as ET

INTRO = """\
# Reliability under load, faults and bad input

This page is written by `make stress` from its own run (the figures below
are those of the run named at the end); rerun it to refresh them. It
builds the release binary, runs the suite under `tests/stress/` in its full
form (`STRESS_SCALE=full`), the soak (`SOAK_SECONDS`, 600 by default) and
every fuzz target for a longer bounded time (`STRESS_FUZZ_SECONDS` each,
120 by default). `make test` runs the same suite in a short form, with
smaller sizes, under the release, `asan` and `tsan` builds alike.

What each case holds to (its pass criterion) is written at the head of its
test file; in short:

| Case | Passes when |
|---|---|
| byte-exact under load | every connection of a round open at once arrives whole both ways (hashes of both sides match), none lost, each relay writes its connection and end line and nothing fails; descriptors back to idle, memory near idle and no higher after a second round |
| descriptor exhaustion | under a low open-file limit the accept failure lines come, the process never stops, relays are byte-exact again once descriptors are free; for UDP, refused clients get the client-socket failure line, existing clients are served, refused ones are served once descriptors are free |
| hostile peers | resets, peers that stop reading, peers that vanish (their link cut inside a network namespace), every order of sending and closing: the lines and the bytes each side gets are the ones of the contract, the forwarder buffers no more than a pipe, and another client's relay keeps working meanwhile |
| shutdown under load | SIGTERM amid thousands of busy relays and waiting UDP exchanges: status 0, the shutdown lines in order, every line whole, within one generous bound at two sizes |
| bad input | each malformed configuration file gives exactly its failure and status 1; files without entries start nothing; the fuzz targets find nothing |
| soak | mixed load for the whole soak: nothing lost or changed, no failure line, and at the end one socket more per new UDP client and otherwise the same descriptors and memory |

The forwarder needs two descriptors per relay, and this machine allows one
process about 20,000 open files (a limit that cannot be raised here), so
the load is spread over several client and backend processes and the
largest load case holds 5,000 relays (10,000 sockets) at once.

## What the suite has found

- Mended: under a tight open-file limit the forwarder ended with "terminate
  called after throwing an instance of 'std::system_error'" ("epoll" or
  "eventfd_select_interrupter: Too many open files") instead of writing its
  accept failure lines. Each event loop opened its own three descriptors
  only when its first connection came, which could be just when none were
  left; the loops now open them at the start
  (`src/runtime/event_loops.cpp`). The case:
  `test_descriptors.py::test_tcp_accept_fails_without_descriptors_and_recovers[tight]`.
- Mended: after a burst of UDP exchanges the memory they used stayed with
  the process once they had ended, as free heap that the allocator kept:
  10,000 waiting exchanges took the forwarder from about 4 MiB to about
  28 MiB for good. A UDP forwarder now gives the heap back (`malloc_trim`)
  when its socket has been quiet for 3 seconds after at least 1,024
  exchanges (`src/runtime/heap_trim.cpp`); the same burst ends at 3.6 MiB.
  The case: `test_soak.py::test_memory_returns_after_a_burst_of_udp_exchanges`.
- Mended: bounds that did not hold under hostile load (each measured with
  the release binary of 1845731 before, and after the mend; the cases are
  in `test_hostile_load.py`):
  - A burst of 400 new UDP clients, one datagram each, toward a silent
    target, at a limit of 256 descriptors: before, 187 client sockets were
    opened (the bound is 128) and every descriptor was taken, so that a
    TCP connection to the same process timed out, during the burst and
    after it. The bound now holds (a place under it is taken before a
    socket opens, and with every socket in use the new client is refused
    with its open-failure line): 128 client sockets, 198 descriptors at
    the peak, 272 clients refused, TCP relays during and after the burst
    (`src/udp/client_table.cpp`, `src/udp/client_admit.cpp`).
  - One client sending 100,000 datagrams in 1.3 s to a silent target:
    before, every exchange waited, since each new one moved the socket's
    read deadline on, and the resident memory grew by 141,652 KiB (about
    1.4 KiB a datagram; 281 MiB in a slower run). Waiting exchanges are now
    bounded, 256 per client socket and 8,192 in the process, under 8 KiB
    each, so 64 MiB at most; beyond, the datagram is sent and its reply not
    awaited (`src/udp/reply_waits.h`): the same load grew it by 1,196 KiB,
    and the client is served once the target answers.
  - Out of descriptors, the accept loop failed again at once for the same
    pending connection, and even with none pending: with 3 connections
    waiting, 339,372 failure lines in 2 s at 1.43 s of CPU; 3,709 lines for
    217 connection attempts. It now keeps a reserve descriptor, with which
    each pending connection is accepted and closed with one line, and with
    nothing pending it waits for the next connection
    (`src/tcp/accept_reserve.cpp`): 2 lines and 0.0 s of CPU in the same
    2 s; 204 lines for 219 attempts, at 0.01 s of CPU; connections are
    relayed as soon as the limit is raised.
- Mended with them: one new UDP client could reclaim two client sockets
  when the open after a reclaim failed for lack of descriptors, since the
  reclaimed socket's close had not yet run (the open now waits for it, and
  reclaims once more only when another worker's new socket took the
  descriptor meanwhile, which is frequent when several workers admit new
  clients at once); a worker
  waiting for a reclaimed socket to close while the shutdown took its list
  of client sockets could then open one that was never closed; finding the
  least recently used idle client socket walked every socket in use (idle
  ones are now on a list of their own); and the heap trim after a burst ran
  on the loop that receives every datagram (it now runs on a short-lived
  thread of its own).
- Mended: a console nobody reads stopped the forwarding. With standard
  output on a pipe that nobody read (a paused terminal, a stalled
  journal), a few hundred short connections filled it, and then the loop
  that printed blocked in its write with every relay on it: established
  relays stopped answering, and UDP with them. Lines of standard output
  now wait in a queue that a console thread writes
  (`src/console/console.cpp`); once 256 KiB of lines wait, each loop's
  accepting waits for room (new connections wait in the backlog), a UDP
  client's reader waits before its failure lines, and the receive threads
  before theirs. With a 4 KiB pipe left unread: 3,693 short connections
  were relayed before the bound, then every one of 8 established relays
  and 20 UDP requests were answered at once, and once the pipe was read
  the waiting connections were relayed and every line was there, whole and
  in each connection's order (before: the first loop to fill the pipe
  stopped, and its relays with it). The case:
  `tests/e2e/test_console_stalled.py`.
- Mended: the threads that receive UDP grew with the entries (4 each:
  1,000 `LU` entries ran 4,016 threads and 61 MB), and under a limit on the
  process's tasks entries printed their start line and never answered.
  They are now a pool of waiters on one epoll set that holds every bound
  socket (`src/udp/receive_pool.cpp`), four per entry up to the cores the
  process may run on: 1,000 entries all answer with 31 threads (8.5 MB) on 15
  cores. An entry for which no receive thread can be had prints its bind
  failure line; a process that gets fewer loop threads than cores runs on
  those it gets. The cases: `tests/e2e/test_udp_many_entries.py` (the
  second runs the process in a pids control group that allows 4 to 124
  tasks).
- Mended in the tests: on a machine with 2 CPUs two cases failed every
  time. The steady client of the UDP descriptor flood lost its socket to a
  reclaim because the four receive threads could take its datagram before
  those of its own batch, so it was not the most recently used: it now
  sends once its batch is answered. The burst toward a silent target
  waited for a socket or a refusal per client, where a round slower than
  the exchanges' 2 s wait lets a reclaimed socket serve a new client
  without either, and counted the idle sockets before the first relay's
  two had closed.
- Mended: one slow name held up every lookup. With a name server that
  answers after 3 s, 500 connections to an entry whose target is that name
  delayed a connection to an entry whose target is `localhost` (from the
  hosts file) by 45.0 s: every connection had a query of its own, and the
  32 lookup threads took them in the order they came. Lookups of one name
  that wait at the same time now share one query (the next one after it
  asks anew), names take the threads in turn, and waiting lookups are
  bounded per name before the process: the `localhost` connection is
  relayed in 0.001 s, while the 500 still wait, and they are relayed 3 s
  later on 2 queries (A and AAAA) instead of 1,000
  (`src/net/resolver_pool.cpp`). The case:
  `e2e/test_tcp_lookups.py::test_a_slow_name_does_not_hold_up_another`.
- Mended: the bounds on waiting UDP exchanges dropped replies of a target
  that answered, and let one party starve the rest. A datagram refused at
  the bound of 256 per client was still sent, with no exchange to take its
  reply, so the reply stayed queued and every later request of the client
  got an older one: 1,000 requests at once to a target that answers each
  after 0.3 s got 256 replies, 744 refusal lines, and `late0..2` sent
  afterwards got `q257`, `q255`, `q258`. And the process's bound of 8,192,
  filled by 40 sockets of 256 requests each toward a silent target (kept
  waiting by one more each every 1.5 s), refused every other client: one
  of another forwarder with an echo target got 0 of 50 replies. A waiting
  exchange is only a count and a time, so there is now no bound for the
  process, and the one per client is 65,536, at which a datagram is not
  sent; the bounds on memory are on datagrams held until their socket has
  room, 64 per client and 4,096 in all (`src/udp/reply_waits.h`). After:
  1,000 of 1,000 replies in 0.5 s, no refusal or time-out line, `late0..2`
  get their own; the other forwarder's client gets 50 of 50 (0.12 ms
  median) while the trickle goes on. One client's 150,000 datagrams to a
  silent target grow the resident memory by 684 KiB (728 KiB before); the
  time-out lines of a client print 256 to a loop turn. The cases:
  `e2e/test_udp_reply_waits.py`.
- Mended: a restart under a socket unit broke UDP for good. At the stop,
  each UDP receive worker was woken by shutting the bound socket's
  receiving side; a socket handed in by systemd is the same socket for the
  next process, which found it shut: its workers spun on empty reads and
  requests went unanswered (on 2 cores, the second instance answered 64 of
  100 datagrams and spent 401 CPU ticks, two whole cores, in 2 s of idling).
  The stop now leaves every socket as it was: the receive threads wait in
  an epoll set of their own, and the stop takes the socket out of it
  (`src/udp/receive_pool.cpp`), with no change to the socket at start
  either (no blocking mode, no receive time-out): 100 of 100 answered,
  0 ticks. The case:
  `tests/e2e/test_inherited_sockets.py::test_a_second_instance_on_the_udp_socket_the_first_left_answers_and_idles`.
- Mended: a UDP forwarding loop never ended. `LU B -> B` (or two entries
  pointing at each other) started by one datagram went on with every hop's
  client socket a new client of the next: 301,032 lines, 1.27 cores and
  10,002 client sockets in 5 s at a limit of 20,000 descriptors. A datagram
  whose sender is one of the process's own client sockets (their local
  addresses are kept in a set, in the form the client tables key, with
  IPv4-mapped addresses as IPv4) is now dropped with one line
  `UDP 转发回环，丢弃来自 S 的数据报` and opens no socket; the set is looked
  up only for clients without a socket (`src/udp/client_ports.cpp`). Same
  load: 4 lines, 0.00 cores, 4 sockets, and a client of another entry is
  answered 100 of 100. The case: `tests/e2e/test_udp_forwarding_loops.py`.
- Mended: after a reclaim, a late reply reached another client. A client
  whose target held its reply past the 2 s wait had its idle socket
  reclaimed; the next client's socket got the same port toward the same
  target, and the held reply went to that client. In a namespace of the
  test's own with an ephemeral range as wide as the client sockets' bound
  this happened every time. The port of a closed client socket now rests
  toward its target until 4 s after its client's last datagram: a new
  socket given a resting port gives it back and connects again (up to 16
  times, with no descriptor more), and the client is refused when none
  is free (`src/udp/udp_open.cpp`). The next client is refused while the port
  rests, the late reply finds no socket, and the client is then served
  from that port. The case: `tests/e2e/test_udp_resting_ports.py`. At a
  limit of 1,024 descriptors, 20,000 new clients one after another (about
  6,600 a second, each reclaiming a socket, so that the ports used in the
  last 4 s fill most of the default range) had 1 to 2 refused for lack of
  a port that does not rest (3 with 8 tries), 0 before; the process's CPU
  per new client, noisy in these runs, was 82 to 114 µs against 78 to
  91 µs.
- Mended: under systemd, journald's default rate limit (10,000 lines in
  30 s for a service, scaled by the free disk space: 27,500 in the test's
  container) dropped the forwarder's lines: restarts under load printed
  27,474 connection lines, and the start lines of the last process and the
  last lines of the one before never reached the journal. The shipped unit
  raises the limit to 1,000,000 lines in 30 s (a limit of 0 would mean the
  journal's default); journald's size limits still hold. The case:
  `e2e/test_install.py::test_restart_under_the_example_socket_unit_refuses_no_connection`.
- Noted: after 5,000 relays at once the forwarder keeps some memory for
  reuse (the per-descriptor state of its event loops, and heap): about
  1.7 KiB per relay of the peak. A second round of the same size needs no
  more; the load case bounds both.
- Under the `asan` build the two descriptor-exhaustion cases are skipped:
  UndefinedBehaviorSanitizer's type check tests memory through a pipe of
  its own, finds no descriptor for it and halts the process, whatever the
  program does.
"""


def table(rows, header=("Figure", "Value")):
    out = [f"| {header[0]} | {header[1]} |", "|---|---|"]
    for k, v in rows:
        out.append(f"| {k} | {fmt(v)} |")
    return "\n".join(out)


def fmt(v):
    if isinstance(v, dict):
        return ", ".join(f"{k} {fmt(x)}" for k, x in v.items())
    if isinstance(v, list):
        return " / ".join(fmt(x) for x in v)
    return str(v).replace("|", "\\|")


def outcomes(junit):
    rows = []
    if not os.path.exists(junit):
        return rows
    for case in ET.parse(junit).getroot().iter("testcase"):
        name = case.get("classname", "").split(".")[-1] + "::" + case.get("name", "")
        outcome, note = "passed", ""
        for child in case:
            if child.tag == "failure" or child.tag == "error":
                outcome, note = "FAILED", (child.get("message") or "")[:200]
            elif child.tag == "skipped":
                kind = child.get("type", "")
                outcome = "known fault (xfail)" if "xfail" in kind else "skipped"
                note = (child.get("message") or "")[:200]
        rows.append((name, outcome, note, case.get("time", "")))
    return rows


def fuzz_rows(log):
    rows = []
    if not os.path.exists(log):
        return rows
    current = None
    for line in open(log, encoding="utf-8", errors="replace"):
        m = re.match(r"fuzz: (\S+) for (\d+)s", line)
        if m:
            current = [m.group(1), m.group(2), "", "passed"]
            rows.append(current)
            continue
        m = re.match(r"Done (\d+) runs in (\d+) second", line)
        if m and current is not None:
            current[2] = m.group(1)
        if current is not None and ("ERROR" in line or "deadly signal" in line):
            current[3] = "FAILED"
    return rows


def main(figures_path, junit, fuzz_log, out):
    records = []
    if os.path.exists(figures_path):
        records = [json.loads(line) for line in open(figures_path, encoding="utf-8")
                   if line.strip()]
    parts = [INTRO]

    results = outcomes(junit)
    if results:
        parts.append("## Outcome of every case\n")
        parts.append("| Case | Outcome | Seconds | Note |\n|---|---|---|---|")
        for name, outcome, note, secs in results:
            parts.append(f"| {name} | {outcome} | {secs} | {fmt(note)} |")
        parts.append("")

    bad = [r for r in records if r["case"] == "bad input"]
    shown = set()
    parts.append("## Figures\n")
    for r in records:
        key = (r["case"], r.get("test"))
        if r["case"] == "bad input" or key in shown:
            continue
        shown.add(key)
        variant = re.search(r"\[(.+)\]$", r.get("test", ""))
        title = r["case"] + (f" ({variant.group(1)})" if variant else "")
        parts.append(f"### {title}\n")
        values = [(k, v) for k, v in r.items() if k not in ("case", "form", "sanitizer", "test")]
        parts.append(table(values))
        parts.append("")
    if bad:
        parts.append("### bad input: the malformed configuration files\n")
        parts.append("| File | Bytes | Seconds to the failure |\n|---|---|---|")
        for r in bad:
            parts.append(f"| {r['file']} | {r['size_bytes']} | {r['seconds']} |")
        parts.append("")

    fuzz = fuzz_rows(fuzz_log)
    if fuzz:
        parts.append("### fuzz targets\n")
        parts.append("| Target | Seconds | Runs | Outcome |\n|---|---|---|---|")
        for name, secs, runs, outcome in fuzz:
            parts.append(f"| {name} | {secs} | {runs} | {outcome} |")
        parts.append("")

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    form = records[0]["form"] if records else "?"
    parts.append("## The run\n")
    parts.append(table([
        ("date", datetime.datetime.now().strftime("%Y-%m-%d %H:%M")),
        ("form", form),
        ("kernel", platform.release()),
        ("cores", os.cpu_count()),
        ("open-file limit (soft / hard)", f"{soft} / {hard}"),
    ], header=("Item", "Value")))
    parts.append("")
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(parts))


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    main(*sys.argv[1:])
