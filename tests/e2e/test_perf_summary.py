"""The README's performance summary and the latest run in
docs/performance.md: scripts/perf-summary.py makes the one from the other,
and its --check fails the suite when they drift apart."""

import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
SCRIPT = REPO / "scripts" / "perf-summary.py"


def summary(*args):
    p = subprocess.run([sys.executable, str(SCRIPT), *map(str, args)], capture_output=True,
                       text=True, timeout=60, stdin=subprocess.DEVNULL)
    return p.returncode, p.stderr


def test_readme_shows_the_latest_run():
    status, err = summary("--check")
    assert status == 0, err


# A run as `make bench` prints it, cut down: one forwarder has no UDP, one
# failed a scenario, and the lower bulk work is not always the same stream
# count's.
RUN = """\
Machine: 4 CPUs (Test CPU), kernel 6.1; private network namespace; 5 repetition(s) of 2 s per \
scenario; hypervisor steal during the run 0.0 %; load average at start 0.1; 60 s in all; src at \
abc1234 A subject line.

| scenario | forwarder | median | unit | ratio to direct (median) | details (medians) \
| CPU s (median) | Gbit per CPU-s | every repetition |
|---|---|---|---|---|---|---|---|---|
| TCP bulk, 1 stream | direct | 30.0 | Gbit/s | 1 |  | — | — | x |
| TCP bulk, 1 stream | vantrel | 27.0 | Gbit/s | 0.90 |  | 4.00 | 33.8 | x |
| TCP bulk, 1 stream | haproxy | 24.0 | Gbit/s | 0.80 |  | 4.00 | 9.10 | x |
| TCP bulk, 1 stream | nginx | 12.0 | Gbit/s | 0.40 |  | 4.00 | 15.0 | x |
| TCP bulk, 8 streams | vantrel | 27.0 | Gbit/s | 1.10 |  | 4.00 | 31.0 | x |
| TCP bulk, 8 streams | haproxy | 24.0 | Gbit/s | 0.95 |  | 4.00 | 10.2 | x |
| TCP bulk, 8 streams | nginx | 12.0 | Gbit/s | 0.50 |  | 4.00 | 12.5 | x |
| TCP rr, 1 conn, 64 B | vantrel | 1 | req/s | 0.97 | p50 | 1 | — | x |
| TCP rr, 1 conn, 64 B | haproxy | 1 | req/s | 0.91 | p50 | 1 | — | x |
| TCP rr, 1 conn, 64 B | nginx | 1 | req/s | 0.93 | p50 | 1 | — | x |
| TCP rr, 64 conns, 64 B | vantrel | 1 | req/s | 0.61 | p50 | 1 | — | x |
| TCP rr, 64 conns, 64 B | haproxy | 1 | req/s | 0.52 | p50 | 1 | — | x |
| TCP rr, 64 conns, 64 B | nginx | 1 | req/s | 0.58 | p50 | 1 | — | x |
| TCP rr, 64 conns, 64 B | nginx-reuseport | 1 | req/s | 0.63 | p50 | 1 | — | x |
| TCP rr, 64 conns, 64 B | haproxy-shards | 1 | req/s | 0.50 | p50 | 1 | — | x |
| connection rate, 32 workers | vantrel | 1 | conn/s | 0.62 | p50 | 1 | — | x |
| connection rate, 32 workers | haproxy | — | conn/s | — | p50 | 1 | — | x (failed: it broke) |
| connection rate, 32 workers | nginx | 1 | conn/s | 0.44 | p50 | 1 | — | x |
| connection rate, 32 workers | haproxy-shards | 1 | conn/s | 0.47 | p50 | 1 | — | x |
| idle, 1200 conns | direct | — | B RSS/conn | — | (no forwarder) | — | — | x |
| idle, 1200 conns | vantrel | 1,404 | B RSS/conn | — | PSS | 1 | — | x |
| idle, 1200 conns | haproxy | 3,001 | B RSS/conn | — | PSS | 1 | — | x |
| idle, 1200 conns | nginx | 9,999 | B RSS/conn | — | PSS | 1 | — | x |
| idle, 1200 conns | nginx-reuseport | 10,500 | B RSS/conn | — | PSS | 1 | — | x |
| UDP rr, 1 client, 64 B | vantrel | 1 | req/s | 1.02 | p50 | 1 | — | x |
| UDP rr, 1 client, 64 B | nginx | 1 | req/s | 0.88 | p50 | 1 | — | x |
| UDP rr, 32 clients, 64 B | vantrel | 1 | req/s | 0.55 | p50 | 1 | — | x |
| UDP rr, 32 clients, 64 B | nginx | 1 | req/s | 0.12 | p50 | 1 | — | x |

| target | vantrel | best peer | met | ahead of every peer |
|---|---|---|---|---|
| TCP bulk, 1 stream: ≥ 0.90 of direct | 0.11 | haproxy 0.99 | yes | yes |
"""

SUMMARY = """\
In short, from its latest run (run 12, src at abc1234; 4 CPUs, loopback in
a private network namespace, medians of 5 repetitions of 2 s). The rows
down to UDP are ratios to the client talking to the backend directly; the
last two are absolute figures. Higher is better, except for memory.

| scenario | vantrel | haproxy | nginx |
|---|---|---|---|
| TCP bulk, 1 stream | 0.90 | 0.80 | 0.40 |
| TCP bulk, 8 streams | 1.10 | 0.95 | 0.50 |
| TCP request/response, 1 connection | 0.97 | 0.91 | 0.93 |
| TCP request/response, 64 connections | 0.61 | 0.52 | 0.63 (reuseport) |
| TCP connections per second, 32 workers | 0.62 | 0.47 (shards) | 0.44 |
| UDP request/response, 1 client | 1.02 | — | 0.88 |
| UDP request/response, 32 clients | 0.55 | — | 0.12 |
| memory per idle relay (RSS) | 1,404 B | 3,001 B | 9,999 B |
| bulk Gbit per CPU-second (lower of 1 and 8 streams) | 31.0 | 9.10 | 12.5 |
"""

README_BEFORE = "# Title\n\nText before.\n\n<!-- perf-summary:begin -->\n"
README_AFTER = "<!-- perf-summary:end -->\n\n## After\n\nText after.\n"


def performance_text(run, run_number="12"):
    return ("# Performance\n\n## The latest run\n\n<!-- table:begin -->\n" + run +
            f"<!-- table:end -->\n\nThe table above is run {run_number}, with src at abc1234.\n"
            "\n| row | run 1 |\n|---|---|\n| TCP bulk, 1 stream | 0.01 |\n")


@pytest.fixture
def files(tmp_path):
    readme, performance = tmp_path / "README.md", tmp_path / "performance.md"
    readme.write_text(README_BEFORE + "stale\n" + README_AFTER, encoding="utf-8")
    performance.write_text(performance_text(RUN), encoding="utf-8")
    return readme, performance


def test_summary_takes_each_figure_from_the_run(files):
    readme, performance = files
    paths = ("--readme", readme, "--performance", performance)
    assert summary("--check", *paths)[0] == 1
    assert summary(*paths) == (0, "")
    text = readme.read_text(encoding="utf-8")
    begin = "<!-- perf-summary:begin: made by scripts/perf-summary.py, do not edit -->\n"
    assert text == README_BEFORE.replace("<!-- perf-summary:begin -->\n", begin) + SUMMARY + \
        README_AFTER
    assert summary("--check", *paths) == (0, "")


CHANGES = [
    # (id, text in docs/performance.md, its replacement)
    ("vantrel-ratio", "| TCP rr, 64 conns, 64 B | vantrel | 1 | req/s | 0.61 |",
     "| TCP rr, 64 conns, 64 B | vantrel | 1 | req/s | 0.66 |"),
    ("peer-memory", "| haproxy | 3,001 |", "| haproxy | 3,002 |"),
    ("bulk-work", "| 4.00 | 31.0 |", "| 4.00 | 34.0 |"),
    ("commit", "src at abc1234 A subject line", "src at def5678 A subject line"),
    ("run-number", "The table above is run 12,", "The table above is run 13,"),
]


@pytest.mark.parametrize("old,new", [c[1:] for c in CHANGES], ids=[c[0] for c in CHANGES])
def test_a_new_run_fails_the_check_until_the_summary_is_made_again(files, old, new):
    readme, performance = files
    paths = ("--readme", readme, "--performance", performance)
    assert summary(*paths)[0] == 0
    text = performance.read_text(encoding="utf-8")
    assert text.count(old) == 1
    performance.write_text(text.replace(old, new), encoding="utf-8")
    status, err = summary("--check", *paths)
    assert status == 1 and "run scripts/perf-summary.py" in err, err
    assert summary(*paths)[0] == 0
    assert summary("--check", *paths) == (0, "")


@pytest.mark.parametrize("what", ["readme-markers", "run-markers", "vantrel-row"])
def test_unusable_input_is_an_error_and_changes_nothing(files, what):
    readme, performance = files
    if what == "readme-markers":
        readme.write_text(README_BEFORE + "stale\n", encoding="utf-8")
    elif what == "run-markers":
        performance.write_text(RUN, encoding="utf-8")
    else:
        performance.write_text(performance_text(
            RUN.replace("| UDP rr, 1 client, 64 B | vantrel | 1 | req/s | 1.02 | p50 | 1 | — | x |\n",
                        "")), encoding="utf-8")
    before = readme.read_text(encoding="utf-8")
    status, err = summary("--readme", readme, "--performance", performance)
    assert status == 2 and err.startswith("perf-summary: "), err
    assert readme.read_text(encoding="utf-8") == before
