#!/usr/bin/env python3
"""Renders a run's table again from its raw figures (the .json beside the
.md that bench/run.py writes), for instance after a change of the targets:

    bench/rerender.py build/bench/latest.json > build/bench/latest.md
"""

import argparse
import json
import os
import sys
from types import SimpleNamespace

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report  # noqa: E402
import run  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("raw", help="the .json of a run")
    parser.add_argument("--fair-cpus", type=int, default=5,
                        help="the CPUs the fairness rows gave the forwarder")
    args = parser.parse_args()
    with open(args.raw, encoding="utf-8") as f:
        raw = json.load(f)
    results, machine = raw["results"], raw["machine"]
    idle = next((k for k in results if k.startswith("idle-")), "idle-0")
    every = run.scenarios(False, machine["seconds_per_scenario"], int(idle.split("-")[1]),
                          args.fair_cpus)
    todo = [s for s in every if s.key in results]
    names = list(next(iter(results.values())).keys()) if results else []
    forwarders = [SimpleNamespace(name=n) for n in names]
    print(report.render(todo, forwarders, results, raw.get("errors", {}), machine))


if __name__ == "__main__":
    main()
