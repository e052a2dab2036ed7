#!/usr/bin/env python3
"""Code footprint of a run, by function, from a callgrind profile.

A run whose every step goes through more distinct code than the instruction
cache holds pays a cache miss for most lines of it at every step, however few
instructions it executes. This reads a profile taken with --dump-instr=yes
and counts the 64-byte code lines executed at least FRACTION x STEPS times
(by default half the steps: the code nearly every step runs), grouped by the
function they belong to.

    PY=$(python3 -c 'import sys;print(sys.executable)')
    valgrind --tool=callgrind --dump-instr=yes --toggle-collect='*Engine::fire_run*' \\
        --callgrind-out-file=/tmp/fp.out $PY script.py
    python3 bench/code_footprint.py /tmp/fp.out --steps 183 [--fraction 0.5] [--top 40]

STEPS is the number of firings of the profiled run (or any other unit of
work). A line's count is the execution count of its most executed
instruction; calls' inclusive costs are skipped.
"""
from __future__ import annotations

import argparse
import collections
import re


def line_counts(path: str) -> tuple[dict[int, int], dict[int, str]]:
    names: dict[str, str] = {}
    count: dict[int, int] = collections.defaultdict(int)
    owner: dict[int, str] = {}

    def name(s: str) -> str:
        m = re.match(r"\((\d+)\)(?: (.*))?", s)
        if not m:
            return s
        if m.group(2):
            names[m.group(1)] = m.group(2)
        return names[m.group(1)]

    fn = "?"
    last = 0
    skip = False
    npos = 2  # "positions: instr line" unless the header says otherwise
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("positions:"):
                npos = len(line.split()) - 1
                if "instr" not in line:
                    raise SystemExit("the profile has no instruction addresses: take it with --dump-instr=yes")
                continue
            if line.startswith("fn="):
                fn = name(line[3:].strip())
                continue
            if line.startswith("cfn="):
                name(line[4:].strip())
                continue
            if line.startswith("calls="):
                skip = True  # the next cost line is the call's inclusive cost
                continue
            if not line or line[0] not in "0123456789+-*":
                continue
            parts = line.split()
            a = parts[0]
            if a.startswith("0x"):
                addr = int(a, 16)
            elif a[0] in "+-":
                d = int(a[1:], 16) if a[1:].startswith("0x") else int(a[1:])
                addr = last + d if a[0] == "+" else last - d
            elif a == "*":
                addr = last
            else:
                addr = int(a)
            last = addr
            if skip:
                skip = False
                continue
            ir = int(parts[npos]) if len(parts) > npos else 0
            cl = addr >> 6
            if ir > count[cl]:
                count[cl] = ir
            owner[cl] = fn
    return count, owner


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("profile")
    ap.add_argument("--steps", type=int, required=True, help="firings (units of work) in the profiled run")
    ap.add_argument("--fraction", type=float, default=0.5)
    ap.add_argument("--top", type=int, default=40)
    args = ap.parse_args()
    count, owner = line_counts(args.profile)
    hot = [cl for cl, c in count.items() if c >= args.fraction * args.steps]
    print(f"code lines run at least {args.fraction:g} x {args.steps} times: {len(hot)} "
          f"({len(hot) * 64 / 1024:.1f} KiB); all lines run: {len(count)} ({len(count) * 64 / 1024:.1f} KiB)")
    by = collections.Counter(owner[cl] for cl in hot)
    print(f"functions holding them: {len(by)}")
    for fn, n in by.most_common(args.top):
        print(f"{n * 64:7d}  {fn[:150]}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
