#!/usr/bin/env python3
"""Instruction counts of the engine's core benchmarks under callgrind.

Runs each program of the suite once under valgrind's callgrind and prints
the instructions executed by the whole process. Instruction counts do not
drift with the machine's clocks, so two builds compare to a fraction of a
percent: run the suite on each and compare the columns.

    python3 bench/callgrind_suite.py                       # build/bench, the staged package
    python3 bench/callgrind_suite.py --build build/bench --pythonpath build/dev-rel/pkg
    python3 bench/callgrind_suite.py --only manners join --json out.json

The programs (sizes small enough for callgrind's slowdown):
  manners   Miss Manners, 32 guests, on the C++ engine alone
  swap      the adjacent-swap sort, 400 cells, through the Python package
  single    single-pattern rules, 100,000 facts and 10,000 primed inserts
  join      100,000 orders... scaled to 20,000 orders, 2,000 customers
  accum     accumulate and groupby, 50,000 lines, 2,000 customers
The C++ programs come from the benchmark build (see bench/README.md).
"""
from __future__ import annotations

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)


def programs(build: str) -> dict:
    b = os.path.join(build, "bench")
    return {
        "manners": [os.path.join(b, "bench_manners_native"), "--drl", os.path.join(HERE, "manners", "manners.drl"),
                    "32"],
        "swap": [sys.executable, os.path.join(HERE, "swap_sort", "run.py"), "--varlox-child", "400", "7", "0"],
        "single": [os.path.join(b, "bench_engine_single"), "100000", "10000"],
        "join": [os.path.join(b, "bench_join_orders"), "20000", "2000"],
        "accum": [os.path.join(b, "bench_accumulate"), "50000", "2000"],
    }


def instructions(cmd: list, env: dict) -> int:
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "cg.out")
        r = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *cmd],
                           env=env, cwd=REPO, capture_output=True, text=True)
        if r.returncode != 0:
            raise SystemExit(f"{cmd[0]} failed ({r.returncode}):\n{r.stdout[-1500:]}\n{r.stderr[-1500:]}")
        with open(out) as f:
            for line in f:
                m = re.match(r"(?:summary|totals):\s+(\d+)", line)
                if m:
                    return int(m.group(1))
    raise SystemExit(f"{cmd[0]}: no totals in the callgrind output")


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(REPO, "build", "bench"))
    ap.add_argument("--pythonpath", default=None, help="where the swap sort imports varlox from")
    ap.add_argument("--only", nargs="+", default=None)
    ap.add_argument("--json", default=None)
    args = ap.parse_args(argv)
    env = dict(os.environ, PYTHONHASHSEED="0")
    if args.pythonpath:
        env["PYTHONPATH"] = os.path.abspath(args.pythonpath)
    got = {}
    for name, cmd in programs(args.build).items():
        if args.only and name not in args.only:
            continue
        got[name] = instructions(cmd, env)
        print(f"{name:<8} {got[name]:>16,}", flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(got, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
