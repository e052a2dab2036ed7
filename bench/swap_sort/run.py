#!/usr/bin/env python3
"""Adjacent-swap sort: a modify-heavy rule program, varlox against CLIPS 6.30.

A row of N cells holds random values; one rule swaps the values of two
neighbouring cells that are out of order, by modifying both cells:

    rule swap when
      $a : Cell($q : next, $x : val)
      $b : Cell(pos == $q, $y : val, val < $x)
    then modify($a) { setVal($y) } modify($b) { setVal($x) } end

Every firing removes exactly one inversion, so both engines fire exactly as
many times as the row has inversions (about N*N/4), whatever order their
agendas pick, and end with the row sorted: the firing count and the final
row are checked equal on both engines. The join is on an equality between
fields (hash-indexed in both engines), so the work per firing is two
updates flowing through a join, not a scan. `--unrelated K` adds K rules of
two patterns on Cell that never match (their first pattern tests a value no
cell has), to show what rules that cannot be affected cost per update.

    python3 bench/swap_sort/run.py                      # sizes 200..1600, 5 rounds
    python3 bench/swap_sort/run.py --sizes 400 --rounds 3 --unrelated 640
    PYTHONPATH=build/dev-NAME/pkg python3 bench/swap_sort/run.py --engines varlox

Each run is its own process; the engines alternate within each round (this
machine's clocks drift), and medians and ranges of the fire time are
printed. CLIPS comes from Debian (apt-get install -y clips).
"""
from __future__ import annotations

import argparse
import json
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))


def values(n: int, seed: int) -> list[int]:
    rng = random.Random(seed)
    return [rng.randrange(1_000_000) for _ in range(n)]


def inversions(vals: list[int]) -> int:
    """Inversion count by merge sort (the exact number of swaps to sort)."""
    def sort(a):
        if len(a) < 2:
            return a, 0
        m = len(a) // 2
        left, x = sort(a[:m])
        right, y = sort(a[m:])
        out, inv, i, j = [], x + y, 0, 0
        while i < len(left) and j < len(right):
            if right[j] < left[i]:
                out.append(right[j]); inv += len(left) - i; j += 1
            else:
                out.append(left[i]); i += 1
        out += left[i:] + right[j:]
        return out, inv
    return sort(list(vals))[1]


def drl_program(unrelated: int) -> str:
    rules = ['rule swap when\n'
             '  $a : Cell($q : next, $x : val)\n'
             '  $b : Cell(pos == $q, $y : val, val < $x)\n'
             'then modify($a) { setVal($y) } modify($b) { setVal($x) } end\n']
    for k in range(unrelated):
        rules.append(f'rule idle{k} when\n  Cell(val == {-1 - k}, $q : next)\n'
                     f'  Cell(pos == $q)\nthen end\n')
    return "\n".join(rules)


def clips_program(unrelated: int) -> str:
    rules = ['(deftemplate cell (slot pos) (slot next) (slot val))',
             '(defrule swap\n  ?a <- (cell (next ?q) (val ?x))\n'
             '  ?b <- (cell (pos ?q) (val ?y&:(< ?y ?x)))\n  =>\n'
             '  (modify ?a (val ?y))\n  (modify ?b (val ?x)))']
    for k in range(unrelated):
        rules.append(f'(defrule idle{k}\n  (cell (val {-1 - k}) (next ?q))\n'
                     f'  (cell (pos ?q))\n  =>)')
    return "\n".join(rules) + "\n"


def _spawn(cmd: list[str]) -> tuple[int, str, int]:
    t = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    out, _ = t.communicate()
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    return t.returncode, out, ru.ru_maxrss


def run_clips(workdir: str, n: int, seed: int, unrelated: int) -> dict:
    clp = os.path.join(workdir, f"swap_u{unrelated}.clp")
    with open(clp, "w", encoding="utf-8") as f:
        f.write(clips_program(unrelated))
    fct = os.path.join(workdir, f"swap{n}_s{seed}.fct")
    if not os.path.exists(fct):
        with open(fct, "w", encoding="utf-8") as f:
            for i, v in enumerate(values(n, seed)):
                f.write(f"(cell (pos {i}) (next {i + 1}) (val {v}))\n")
    bat = os.path.join(workdir, f"swap{n}_u{unrelated}.bat")
    with open(bat, "w", encoding="utf-8") as f:
        f.write(f"""(defglobal ?*t0* = 0.0 ?*t1* = 0.0)
(watch statistics)
(load* "{clp}")
(reset)
(load-facts "{fct}")
(bind ?*t0* (time))
(run)
(bind ?*t1* (time))
(printout t "FIRE_SECONDS " (- ?*t1* ?*t0*) crlf)
(do-for-all-facts ((?c cell)) TRUE (printout t "CELL " ?c:pos " " ?c:val crlf))
(exit)
""")
    rc, out, _ = _spawn(["clips", "-f2", bat])
    fired = fire_s = None
    cells = {}
    for line in out.splitlines():
        if line.endswith(" rules fired"):
            fired = int(line.split()[0])
        elif line.startswith("FIRE_SECONDS "):
            fire_s = float(line.split()[1])
        elif line.startswith("CELL "):
            _, p, v = line.split()
            cells[int(p)] = int(v)
    row = [cells[i] for i in sorted(cells)]
    return {"rc": rc, "fired": fired, "fire_s": fire_s, "row": row}


def varlox_child(n: int, seed: int, unrelated: int) -> int:
    import varlox
    vals = values(n, seed)
    s = varlox.Session(drl_program(unrelated),
                       {"Cell": {"pos": list(range(n)), "next": list(range(1, n + 1)), "val": vals}},
                       schemas={"Cell": {"pos": "i64", "next": "i64", "val": "i64"}})
    t0 = time.perf_counter()  # wall, as CLIPS's (time)
    res = s.fire(10**10)
    fire_s = time.perf_counter() - t0
    rows = sorted(res.facts["Cell"].to_pylist(), key=lambda r: r["pos"])
    print(json.dumps({"fired": res.fired, "fire_s": fire_s, "row": [r["val"] for r in rows],
                      "rss_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))
    return 0


def run_varlox(workdir: str, n: int, seed: int, unrelated: int) -> dict:
    rc, out, _ = _spawn([sys.executable, os.path.abspath(__file__), "--varlox-child",
                         str(n), str(seed), str(unrelated)])
    if rc != 0:
        return {"rc": rc, "error": out[-2000:]}
    got = json.loads(out.strip().splitlines()[-1])
    got["rc"] = 0
    return got


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", type=int, nargs="+", default=[200, 400, 800, 1600])
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--unrelated", type=int, default=0)
    ap.add_argument("--engines", default="clips,varlox")
    ap.add_argument("--workdir", default=os.path.join(REPO, "build", "swap_sort"))
    ap.add_argument("--varlox-child", nargs=3, type=int, help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.varlox_child:
        return varlox_child(*args.varlox_child)
    engines = [e for e in args.engines.split(",") if e]
    if "clips" in engines and not shutil.which("clips"):
        print("clips: not installed (apt-get install -y clips); skipping it")
        engines.remove("clips")
    os.makedirs(args.workdir, exist_ok=True)
    runners = {"clips": run_clips, "varlox": run_varlox}
    failed = False
    print(f"{'n':>5} {'engine':<7} {'firings':>8} {'fire s median (range)':>28} {'us/firing':>10}")
    for n in args.sizes:
        want_row = sorted(values(n, args.seed))
        want_fired = inversions(values(n, args.seed))
        times = {e: [] for e in engines}
        for r in range(args.rounds):
            order = engines if r % 2 == 0 else engines[::-1]
            for e in order:
                got = runners[e](args.workdir, n, args.seed, args.unrelated)
                if got.get("rc") != 0 or got.get("fired") != want_fired or got.get("row") != want_row:
                    print(f"{n:>5} {e:<7} WRONG: fired {got.get('fired')} (want {want_fired}), "
                          f"row sorted: {got.get('row') == want_row} {got.get('error', '')}")
                    failed = True
                    continue
                times[e].append(got["fire_s"])
        med = {}
        for e in engines:
            ts = times[e]
            if not ts:
                continue
            med[e] = statistics.median(ts)
            print(f"{n:>5} {e:<7} {want_fired:>8} {med[e]:>12.4f} ({min(ts):.4f}-{max(ts):.4f})"
                  f" {med[e] / want_fired * 1e6:>10.2f}")
        if "clips" in med and "varlox" in med:
            print(f"{'':>5} varlox/clips fire time x{med['varlox'] / med['clips']:.2f}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
