#!/usr/bin/env python3
"""What a small change costs beside rules it cannot reach.

Each program below is a rule or two over types A and B; the session then
runs 300 steps of one insert of A, one insert of B, a fire, an update of the
A and one of the B, a fire, and every third step a delete of the A and a
fire. The same program runs alone and beside K idle rules that no step makes
fire: of two patterns on other types (E, D), or (`--shape`) on A itself,
each testing `v` against a constant no A holds, as its first pattern, its
second, or under `not`. A step should cost the same either way: rules on
other types should cost it nothing, rules on A no more than finding that
the constant does not match.

    python3 bench/idle_rules.py                  # every program, K = 5000
    python3 bench/idle_rules.py join not --idle 20000 --rounds 5
    python3 bench/idle_rules.py join --shape a-second
    PYTHONPATH=build/dev-NAME/pkg python3 bench/idle_rules.py

"event" is the join with an event type declared (one no rule reads), which
sends every change through the eager path; `python3 bench/idle_rules.py
event` gives its cost beside 5,000 idle rules as a ratio to the same
program alone. Each case runs in its own
process; the contenders alternate between rounds (this machine's clocks
drift), and medians and ranges of CPU time per step are printed.
"""
from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import time

PROGRAMS = {
    "join": 'rule "j" when $a : A($k : k) $b : B(k == $k) then end',
    "not": 'rule "n" when $a : A($k : k) not B(k == $k) then end',
    "exists": 'rule "x" when $a : A($k : k) exists B(k == $k) then end',
    "accumulate": 'rule "s" when $a : A($k : k) accumulate(B(k == $k, $v : v); $t : sum($v)) then end',
    "logical": 'rule "l" when $a : A($k : k) then insertLogical(new C($k)); end',
    "event": 'rule "j" when $a : A($k : k) $b : B(k == $k) then end',
}
SCHEMAS = {"A": {"k": "i64", "v": "i64"}, "B": {"k": "i64", "v": "i64"}, "C": {"k": "i64"},
           "D": {"v": "i64"}, "E": {"v": "i64"}, "Z": {"ts": "i64"}}


SHAPES = {
    "other": 'rule "idle{i}" when E(v == {c}) D() then end',
    "a-first": 'rule "idle{i}" when A(v == {c}) D() then end',
    "a-second": 'rule "idle{i}" when E() A(v == {c}) then end',
    "a-not": 'rule "idle{i}" when E() not A(v == {c}) then end',
}


def case(program: str, shape: str, idle: int, steps: int) -> float:
    import varlox
    drl = PROGRAMS[program] + "\n" + "\n".join(SHAPES[shape].format(i=i, c=-1 - i) for i in range(idle))
    events = {"Z": ("ts", None, None)} if program == "event" else None
    s = varlox.Session(drl, {"A": {"k": [], "v": []}, "B": {"k": [], "v": []}, "D": {"v": [0]}, "E": {"v": [0]}},
                       schemas=SCHEMAS, events=events)
    s.fire()
    t0 = time.process_time()
    for i in range(steps):
        a = s.insert_row("A", {"k": i % 50, "v": i})
        b = s.insert_row("B", {"k": i % 50, "v": i})
        s.fire()
        s.update(a, v=i + 1)
        s.update(b, v=i + 1)
        s.fire()
        if i % 3 == 0:
            s.delete(a)
            s.fire()
    return (time.process_time() - t0) / steps * 1e6


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("programs", nargs="*", default=list(PROGRAMS))
    ap.add_argument("--idle", type=int, default=5000)
    ap.add_argument("--shape", choices=list(SHAPES), default="other")
    ap.add_argument("--steps", type=int, default=300)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.child:
        program, shape, idle, steps = json.loads(args.child)
        print(json.dumps(case(program, shape, idle, steps)))
        return 0
    print(f"idle rules of shape {args.shape!r}")
    print(f"{'program':<12} {'idle rules':>10} {'us/step median (range)':>28} {'ratio':>7}")
    for program in args.programs:
        per: dict[int, list[float]] = {}
        for rnd in range(args.rounds):
            for idle in ((0, args.idle) if rnd % 2 == 0 else (args.idle, 0)):
                # Both contenders run the same steps: a step costs more as
                # the facts pile up, so a shorter run beside the idle rules
                # would understate their cost.
                out = subprocess.run([sys.executable, __file__, "--child",
                                      json.dumps([program, args.shape, idle, args.steps])],
                                     capture_output=True, text=True, check=True).stdout
                per.setdefault(idle, []).append(json.loads(out.strip().splitlines()[-1]))
        base = statistics.median(per[0])
        for idle, ts in sorted(per.items()):
            med = statistics.median(ts)
            print(f"{program:<12} {idle:>10} {med:>14.1f} ({min(ts):.1f}-{max(ts):.1f}) {med / base:>7.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
