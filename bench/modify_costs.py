#!/usr/bin/env python3
"""What one update or one firing costs as the rule base or the loop grows.

Three scenarios, each timed in its own process for every size (the contenders
alternate between rounds; medians and ranges of CPU time are printed):

- counter: one rule modifies one counter fact N times, beside K rules of two
  patterns that can never match, on the counter's own type ("same") or on
  another type ("other"): microseconds per modify. Rules that cannot be
  affected by a change should cost nothing but the alpha tests they need.
- unread: one rule modifies a field of one fact N times ("x", which no
  pattern reads, or "n", which K other rules read), beside K rules of two
  patterns that each hold the fact (a join on n, each with its own alpha
  test): microseconds per firing. A change no pattern reads should cost
  the same whatever K.
- loop: one fact modified N times within one fire, by a rule whose pattern
  tests the modified field ("tested": C(n < N)) or only an unchanged one
  ("untested", stopped by the fire limit): microseconds per firing at
  N = 5,000 and 100,000 should be the same.
- rules: R one-pattern rules generated from a table (one rule per threshold
  row), 12,000 of them firing once each: microseconds per firing at 1,000
  and 20,000 rules should be the same. "rules" times the whole fire, which
  first primes the network with the facts (each fact meets every rule's
  alpha tests); "rules_loop" inserts the facts into a primed session and
  times only the fire loop (the agenda's choices and the firings).

    python3 bench/modify_costs.py                    # every scenario
    python3 bench/modify_costs.py counter --rounds 5
    python3 bench/modify_costs.py unread
    PYTHONPATH=build/dev-NAME/pkg python3 bench/modify_costs.py loop
"""
from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import time


def counter_case(k: int, where: str, n: int) -> tuple[float, int]:
    import varlox
    rules = [f'rule "count" when $c : C($n : n, n < {n}) then modify($c) {{ setN($n + 1) }} end']
    for i in range(k):
        if where == "same":
            rules.append(f'rule "idle{i}" when C(n == {-1 - i}) D() then end')
        else:
            rules.append(f'rule "idle{i}" when E(v == {-1 - i}) D() then end')
    s = varlox.Session("\n".join(rules), {"C": {"n": [0]}, "D": {"v": [0]}, "E": {"v": [0]}},
                       schemas={"C": {"n": "i64"}, "D": {"v": "i64"}, "E": {"v": "i64"}})
    t0 = time.process_time()
    res = s.fire(n + 10)
    return time.process_time() - t0, res.fired


def unread_case(k: int, field: str, n: int) -> tuple[float, int]:
    import varlox
    setter = "setX" if field == "x" else "setN"
    rules = [f'rule "tick" when $t : T($i : i, i < {n}) $c : C() '
             f'then modify($c) {{ {setter}($i) }} modify($t) {{ setI($i + 1) }} end']
    for i in range(k):
        rules.append(f'rule "idle{i}" when D($v : v) C(n == $v, m > {-1 - i}) then end')
    s = varlox.Session("\n".join(rules),
                       {"T": {"i": [0]}, "C": {"n": [-5], "m": [0], "x": [0]}, "D": {"v": list(range(8))}},
                       schemas={"T": {"i": "i64"}, "C": {"n": "i64", "m": "i64", "x": "i64"}, "D": {"v": "i64"}})
    t0 = time.process_time()
    res = s.fire(n + 10)
    return time.process_time() - t0, res.fired


def loop_case(variant: str, n: int) -> tuple[float, int]:
    import varlox
    if variant == "tested":
        drl = f'rule "count" when $c : C($n : n, n < {n}) then modify($c) {{ setN($n + 1) }} end'
    else:
        drl = 'rule "count" when $c : C($n : n, on == true) then modify($c) { setN($n + 1) } end'
    s = varlox.Session(drl, {"C": {"n": [0], "on": [True]}}, schemas={"C": {"n": "i64", "on": "bool"}})
    t0 = time.process_time()
    try:
        fired = s.fire(n).fired
    except RuntimeError:  # the untested loop ends at the fire limit
        fired = n
    return time.process_time() - t0, fired


def rules_case(r: int, firing: int = 12_000) -> tuple[float, int]:
    import varlox
    # Rule i matches the facts of row group i; with fewer rules than facts
    # each rule fires several times, with more some rules never fire.
    drl = "\n".join(f'rule "t{i}" when X(g == {i}, v > 0) then end' for i in range(r))
    groups = [k % r for k in range(firing)]
    s = varlox.Session(drl, {"X": {"g": groups, "v": [100] * firing}}, schemas={"X": {"g": "i64", "v": "i64"}})
    t0 = time.process_time()
    res = s.fire(10**9)
    return time.process_time() - t0, res.fired


def rules_loop_case(r: int, firing: int = 12_000) -> tuple[float, int]:
    import varlox
    drl = "\n".join(f'rule "t{i}" when X(g == {i}, v > 0) then end' for i in range(r))
    s = varlox.Session(drl, {"X": {"g": [], "v": []}}, schemas={"X": {"g": "i64", "v": "i64"}})
    s.fire()
    s.insert("X", {"g": [k % r for k in range(firing)], "v": [100] * firing})
    t0 = time.process_time()
    res = s.fire(10**9)
    return time.process_time() - t0, res.fired


CASES = {
    "counter": [("counter", (k, w, 20_000)) for k, w in ((0, "same"), (640, "same"), (640, "other"))],
    "unread": [("unread", (k, f, 20_000)) for f in ("x", "n") for k in (0, 100, 1_000)],
    "loop": [("loop", (v, n)) for v in ("tested", "untested") for n in (5_000, 100_000)],
    "rules": [("rules", (r,)) for r in (1_000, 20_000)],
    "rules_loop": [("rules_loop", (r,)) for r in (1_000, 20_000)],
}
FUNCS = {"counter": counter_case, "unread": unread_case, "loop": loop_case, "rules": rules_case, "rules_loop": rules_loop_case}


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("scenarios", nargs="*", default=list(CASES))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.child:
        name, params = json.loads(args.child)
        secs, fired = FUNCS[name](*params)
        print(json.dumps([secs, fired]))
        return 0
    cases = [c for s in args.scenarios for c in CASES[s]]
    times: dict[str, list[float]] = {}
    fired: dict[str, int] = {}
    for rnd in range(args.rounds):
        for name, params in (cases if rnd % 2 == 0 else cases[::-1]):
            out = subprocess.run([sys.executable, __file__, "--child", json.dumps([name, params])],
                                 capture_output=True, text=True, check=True).stdout
            secs, f = json.loads(out.strip().splitlines()[-1])
            key = f"{name} {' '.join(map(str, params))}"
            times.setdefault(key, []).append(secs)
            fired[key] = f
    print(f"{'case':<28} {'firings':>8} {'us/firing median (range)':>30}")
    for key, ts in times.items():
        per = [t / max(fired[key], 1) * 1e6 for t in ts]
        print(f"{key:<28} {fired[key]:>8} {statistics.median(per):>14.2f} ({min(per):.2f}-{max(per):.2f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
