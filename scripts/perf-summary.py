#!/usr/bin/env python3
"""The README's performance summary, made from the latest run in
docs/performance.md.

The run is the table that `make bench` writes, pasted between the markers
<!-- table:begin --> and <!-- table:end --> of docs/performance.md. The
summary takes from it, as printed there, vantrel's, haproxy's and nginx's (each
peer at the best of its configurations) ratio to direct for each throughput
scenario, the RSS per idle relay, and
the lower of the two bulk scenarios' Gbit per CPU-second, and names the run
by the commit of src it measured (and by its number, when the text after
the table says "The table above is run N"). It replaces what stands between
<!-- perf-summary:begin --> and <!-- perf-summary:end --> in README.md.

    scripts/perf-summary.py            # rewrite the README's summary
    scripts/perf-summary.py --check    # exit 1, with a diff, if it differs

Status 2 when either file lacks its markers or the run lacks a row the
summary needs.
"""

import argparse
import difflib
import re
import sys
import textwrap
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]

TABLE_BEGIN, TABLE_END = "<!-- table:begin -->", "<!-- table:end -->"
SUMMARY_BEGIN = "<!-- perf-summary:begin: made by scripts/perf-summary.py, do not edit -->"
SUMMARY_END = "<!-- perf-summary:end -->"
SUMMARY_BEGIN_PREFIX = "<!-- perf-summary:begin"

FORWARDERS = ["vantrel", "haproxy", "nginx"]
# A peer runs in several configurations (nginx-reuseport beside nginx, say);
# its column shows the best of them for each row, named when it is not the
# plain one, since that is the figure its users would get.
# The run's scenario titles, and how the README names them.
RATIO_ROWS = [
    ("TCP bulk, 1 stream", "TCP bulk, 1 stream"),
    ("TCP bulk, 8 streams", "TCP bulk, 8 streams"),
    ("TCP rr, 1 conn, 64 B", "TCP request/response, 1 connection"),
    ("TCP rr, 64 conns, 64 B", "TCP request/response, 64 connections"),
    ("connection rate, 32 workers", "TCP connections per second, 32 workers"),
    ("UDP rr, 1 client, 64 B", "UDP request/response, 1 client"),
    ("UDP rr, 32 clients, 64 B", "UDP request/response, 32 clients"),
]
IDLE_TITLE = re.compile(r"idle, [\d,]+ conns")
BULK_TITLES = ["TCP bulk, 1 stream", "TCP bulk, 8 streams"]
MISSING = "—"


class Unusable(Exception):
    pass


def between(text, begin, end, what):
    """The text between the line that starts with begin and the line end."""
    lines = text.split("\n")
    starts = [i for i, line in enumerate(lines) if line.startswith(begin)]
    ends = [i for i, line in enumerate(lines) if line == end]
    if len(starts) != 1 or len(ends) != 1 or ends[0] < starts[0]:
        raise Unusable(f"{what}: want one {begin}... line and one {end} line after it")
    return starts[0], ends[0], lines


def latest_run(performance):
    """(the Machine line, rows as {(scenario, forwarder): {column: text}},
    the run's number or None)."""
    first, last, lines = between(performance, TABLE_BEGIN, TABLE_END, "docs/performance.md")
    table = lines[first + 1:last]
    machine = next((line for line in table if line.startswith("Machine: ")), None)
    if machine is None:
        raise Unusable("docs/performance.md: the run has no Machine line")
    header, rows = None, {}
    for line in table:
        if not line.startswith("|"):
            header = None
            continue
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if header is None:
            header = cells
            continue
        if set("".join(cells)) <= set("-: "):
            continue  # the rule under the header
        if header[:2] == ["scenario", "forwarder"]:
            rows[(cells[0], cells[1])] = dict(zip(header, cells))
    after = "\n".join(lines[last + 1:])
    number = re.search(r"The table above is run (\d+)\b", after)
    return machine, rows, number.group(1) if number else None


def cell(rows, scenario, forwarder, column):
    row = rows.get((scenario, forwarder))
    if row is None:
        return None
    if column not in row:
        raise Unusable(f"docs/performance.md: the run's table has no column {column!r}")
    return row[column]


def number(text):
    try:
        return float(text.replace(",", ""))
    except ValueError:
        return None


def configurations(rows, forwarder):
    """The forwarder's configurations in the run: itself and name-suffix ones."""
    if forwarder == "vantrel":
        return ["vantrel"]
    names = {f for _, f in rows if f == forwarder or f.startswith(forwarder + "-")}
    return sorted(names, key=lambda f: (f != forwarder, f))


def best(forwarder, candidates, higher=True):
    """The best of (configuration, text) pairs with a number, labelled with
    its configuration unless that is the plain forwarder; None without any."""
    known = [(f, t) for f, t in candidates if t and number(t) is not None]
    if not known:
        return None
    pick = max if higher else min
    f, text = pick(known, key=lambda c: number(c[1]))
    return text if f == forwarder else f"{text} ({f[len(forwarder) + 1:]})"


def summary(performance):
    machine, rows, run_number = latest_run(performance)
    scenarios = {scenario for scenario, _ in rows}
    needed = [title for title, _ in RATIO_ROWS] + BULK_TITLES
    absent = [title for title in needed if (title, "vantrel") not in rows]
    idle = sorted(s for s in scenarios if IDLE_TITLE.fullmatch(s))
    if absent or len(idle) != 1:
        raise Unusable(f"docs/performance.md: the run lacks vantrel's rows {absent or idle}")

    def field(pattern, what):
        m = re.search(pattern, machine)
        if not m:
            raise Unusable(f"docs/performance.md: the Machine line gives no {what}")
        return m.groups()

    (cpus,) = field(r"Machine: (\d+) CPUs", "CPU count")
    reps, seconds = field(r"(\d+) repetition\(s\) of (\d+) s per scenario", "repetitions")
    (commit,) = field(r"src at ([0-9a-f]{7,40})\b", "commit")
    (where,) = field(r"; (private network namespace|host loopback);", "network")
    run = f"run {run_number}, src at {commit}" if run_number else f"src at {commit}"
    where = "loopback in a private network namespace" if where.startswith("private") \
        else "host loopback"

    intro = (f"In short, from its latest run ({run}; {cpus} CPUs, {where}, medians of {reps} "
             f"repetitions of {seconds} s). The rows down to UDP are ratios to the client "
             "talking to the backend directly; the last two are absolute figures. Higher is "
             "better, except for memory.")
    out = [textwrap.fill(intro, width=75, break_on_hyphens=False), "",
           "| scenario | " + " | ".join(FORWARDERS) + " |",
           "|---|" + "---|" * len(FORWARDERS)]
    for title, label in RATIO_ROWS:
        values = [best(f, [(c, cell(rows, title, c, "ratio to direct (median)"))
                           for c in configurations(rows, f)]) or MISSING for f in FORWARDERS]
        out.append(f"| {label} | " + " | ".join(values) + " |")

    memory = []
    for f in FORWARDERS:
        value = best(f, [(c, cell(rows, idle[0], c, "median")) for c in configurations(rows, f)],
                     higher=False)
        memory.append(value.replace(" (", " B (", 1) if value and " (" in value
                      else f"{value} B" if value else MISSING)
    out.append("| memory per idle relay (RSS) | " + " | ".join(memory) + " |")

    work = []
    for f in FORWARDERS:
        lower = []
        for c in configurations(rows, f):
            texts = [cell(rows, title, c, "Gbit per CPU-s") for title in BULK_TITLES]
            known = [t for t in texts if t and number(t) is not None]
            lower.append((c, min(known, key=number) if known else None))
        work.append(best(f, lower) or MISSING)
    out.append("| bulk Gbit per CPU-second (lower of 1 and 8 streams) | " + " | ".join(work) + " |")
    return "\n".join(out)


def with_summary(readme, made):
    first, last, lines = between(readme, SUMMARY_BEGIN_PREFIX, SUMMARY_END, "README.md")
    return "\n".join(lines[:first] + [SUMMARY_BEGIN, made, SUMMARY_END] + lines[last + 1:])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true",
                        help="change nothing; exit 1 if the README's summary is not the run's")
    parser.add_argument("--readme", type=Path, default=REPO / "README.md")
    parser.add_argument("--performance", type=Path, default=REPO / "docs" / "performance.md")
    args = parser.parse_args(argv)

    try:
        readme = args.readme.read_text(encoding="utf-8")
        wanted = with_summary(readme, summary(args.performance.read_text(encoding="utf-8")))
    except (OSError, Unusable) as e:
        print(f"perf-summary: {e}", file=sys.stderr)
        return 2
    if wanted == readme:
        return 0
    if args.check:
        sys.stderr.writelines(difflib.unified_diff(
            readme.splitlines(keepends=True), wanted.splitlines(keepends=True),
            str(args.readme), f"{args.readme} from {args.performance}"))
        print(f"perf-summary: {args.readme} does not show the latest run of {args.performance}; "
              "run scripts/perf-summary.py", file=sys.stderr)
        return 1
    args.readme.write_text(wanted, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
