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
- Mended: a restart under a socket unit broke UDP for good. At the stop,
  each UDP receive worker was woken by shutting the bound socket's
  receiving side; a socket handed in by systemd is the same socket for the
  next process, which found it shut: its workers spun on empty reads and
  requests went unanswered (on 2 cores, the second instance answered 64 of
  100 datagrams and spent 401 CPU ticks, two whole cores, in 2 s of idling).
  The stop now leaves every socket as it was and wakes each worker with a
  signal to its own thread, sent again until it has ended
  (`src/udp/datagram_receiver.cpp`): 100 of 100 answered, 0 ticks, and the
  stop of a UDP forwarder takes about 3 ms. The case:
  `tests/e2e/test_inherited_sockets.py::test_a_second_instance_on_the_udp_socket_the_first_left_answers_and_idles`.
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
