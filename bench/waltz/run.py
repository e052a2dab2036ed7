#!/usr/bin/env python3
"""Waltz-style line labelling: varlox against CLIPS 6.30 on the same scene.

The program (waltz.drl, waltz.clp; see waltz.drl's header) labels a drawing
of N boxes ("regions", 9 lines and 7 junctions each) by constraint
propagation. Its two costly shapes: the outline search of each region,
`not Junction(done == false, basePoint > $bp)` over every open junction,
and the ranking of junctions with `basePoint <` the same way; and some
9,000 modifies (at 100 regions) of Edge facts, which 75 patterns of 28
rules read. Both engines must give the answer that scene.py derives from the
geometry: every edge's label, every junction's type and rank, the junction
each region starts from, and the exact number of firings (the rules are
written so that it does not depend on the agenda order).

    python3 bench/waltz/run.py                        # 12 25 50 100 200 regions, 5 rounds
    python3 bench/waltz/run.py --sizes 200 --rounds 3
    python3 bench/waltz/run.py --sizes 100 --callgrind   # instructions of one fire each
    PYTHONPATH=build/dev-NAME/pkg python3 bench/waltz/run.py --engines varlox

Each run is its own process; the engines alternate within each round (this
machine's clocks drift), and medians and ranges are printed. "fire" is the
run to quiescence (CLIPS: (run) timed by (time); varlox: Session.fire(),
whose result tables are built after the clock stops); "load" is rules and
facts in (CLIPS: load*, reset, load-facts; varlox: building the Session).
"peak MiB" is the child process's maximum resident set; "base MiB" is the
resident set before the engine's work starts (varlox: the Python child with
varlox imported, before the session is built; CLIPS: a CLIPS process that
loads nothing) and "engine MiB" the difference.

--callgrind runs each engine under valgrind's callgrind twice per size,
with and without the fire, and prints the difference: the instructions of
the fire alone. For a profile of where varlox spends its time:

    PYTHONPATH=... perf record -g -o waltz.perf python3 bench/waltz/run.py --varlox-child 100 1 /tmp/out.json

CLIPS comes from Debian (apt-get install -y clips); without it only varlox
runs.
"""
from __future__ import annotations

import argparse
import json
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

import scene  # noqa: E402

FIRE_LIMIT = 10_000_000
CLIPS_BASE = [None]  # peak RSS KiB of an empty CLIPS, measured once by main

def _spawn(cmd: list[str], out_path: str) -> tuple[int, float, int]:
    """Run cmd with stdout to out_path; return (exit code, wall s, peak RSS KiB)."""
    with open(out_path, "w", encoding="utf-8") as out:
        t0 = time.perf_counter()
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out,
                             stderr=subprocess.STDOUT)
        _, status, ru = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
    return os.waitstatus_to_exitcode(status), wall, ru.ru_maxrss


# ---------------------------------------------------------------- CLIPS ---

def clips_facts(n: int, seed: int) -> str:
    lines = ['(Stage (name "duplicate"))', "(Counter (n 0))"]
    for p1, p2, d, r in scene.generate(n, seed)["lines"]:
        lines.append(f"(Line (p1 {p1}) (p2 {p2}) (dir {d}) (rdir {r}))")
    return "\n".join(lines) + "\n"


def clips_batch(workdir: str, n: int, seed: int, fire: bool = True,
                report: bool = True) -> str:
    fct = os.path.join(workdir, f"waltz{n}_s{seed}.fct")
    with open(fct, "w", encoding="utf-8") as f:
        f.write(clips_facts(n, seed))
    bat = os.path.join(workdir, f"waltz{n}_s{seed}{'' if fire else '_nofire'}.bat")
    run = "(run)" if fire else ""
    out = ('(do-for-all-facts ((?e Edge)) TRUE (printout t "EDGE " ?e:p1 " " ?e:p2 " " ?e:label crlf))\n'
           '(do-for-all-facts ((?j Junction)) TRUE\n'
           '  (printout t "JUNCTION " ?j:basePoint " " ?j:type " " ?j:rank " " ?j:start crlf))\n'
           if report else "")
    # One top-level progn so that the clock readings bracket exactly the
    # load and the run; -f2 runs the batch file without echoing commands.
    with open(bat, "w", encoding="utf-8") as f:
        f.write(f"""(defglobal ?*t0* = 0.0 ?*t1* = 0.0 ?*t2* = 0.0)
(watch statistics)
(progn (bind ?*t0* (time))
       (load* "{os.path.join(HERE, 'waltz.clp')}")
       (reset)
       (load-facts "{fct}")
       (bind ?*t1* (time))
       {run}
       (bind ?*t2* (time))
       (printout t "LOAD_SECONDS " (- ?*t1* ?*t0*) crlf)
       (printout t "FIRE_SECONDS " (- ?*t2* ?*t1*) crlf))
{out}(exit)
""")
    return bat


def clips_base_kib(workdir: str) -> int:
    """Peak RSS of a CLIPS process that loads nothing."""
    bat = os.path.join(workdir, "empty.bat")
    with open(bat, "w", encoding="utf-8") as f:
        f.write("(exit)\n")
    return _spawn(["clips", "-f2", bat], os.path.join(workdir, "empty.clips.out"))[2]


def run_clips(workdir: str, n: int, seed: int) -> dict:
    bat = clips_batch(workdir, n, seed)
    out_path = os.path.join(workdir, f"waltz{n}.clips.out")
    rc, wall, rss = _spawn(["clips", "-f2", bat], out_path)
    with open(out_path, encoding="utf-8") as f:
        text = f.read()
    got = {"rc": rc, "wall_s": wall, "rss_kib": rss, "base_kib": CLIPS_BASE[0],
           "edges": [], "junctions": []}
    m = re.search(r"^(\d+) rules fired", text, re.M)
    got["fired"] = int(m.group(1)) if m else None
    for key in ("LOAD", "FIRE"):
        m = re.search(rf"^{key}_SECONDS (\S+)", text, re.M)
        got[key.lower() + "_s"] = float(m.group(1)) if m else None
    for line in text.splitlines():
        parts = line.split()
        if parts[:1] == ["EDGE"]:
            got["edges"].append(((int(parts[1]), int(parts[2])),
                                 parts[3] if len(parts) > 3 else ""))
        elif parts[:1] == ["JUNCTION"]:
            got["junctions"].append((int(parts[1]), parts[2], int(parts[3]),
                                     parts[4] == "TRUE"))
    got["errors"] = ([] if rc == 0 else [f"clips exited with {rc}: {text[-500:]}"])
    return got


# --------------------------------------------------------------- varlox ---

def varlox_child(n: int, seed: int, out_path: str, fire: bool = True,
                 report: bool = True) -> int:
    import varlox
    facts = scene.varlox_facts(scene.generate(n, seed)["lines"])
    with open(os.path.join(HERE, "waltz.drl"), encoding="utf-8") as f:
        drl = f.read()
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    t0 = time.perf_counter()  # wall, as CLIPS's (time)
    sess = varlox.Session(drl, facts, schemas=scene.SCHEMAS)
    t1 = time.perf_counter()
    out = {"load_s": t1 - t0, "base_kib": base}
    if fire:
        result = sess.fire(FIRE_LIMIT)
        out["fire_s"] = time.perf_counter() - t1
        out["fired"] = result.fired
        if report:
            out["edges"] = [((e["p1"], e["p2"]), e["label"])
                            for e in result.facts["Edge"].to_pylist()]
            out["junctions"] = [(j["basePoint"], j["type"], j["rank"], j["start"])
                                for j in result.facts["Junction"].to_pylist()]
    with open(out_path, "w", encoding="utf-8") as f:
        json.dump(out, f)
    if not report:
        # Under callgrind: leave without tearing the session down, so that
        # the count holds the fire and not the freeing of what it built.
        sys.stdout.flush()
        os._exit(0)
    return 0


def _varlox_cmd(n: int, seed: int, out_path: str, *flags: str) -> list[str]:
    return [sys.executable, os.path.abspath(__file__), "--varlox-child",
            str(n), str(seed), out_path, *flags]


def run_varlox(workdir: str, n: int, seed: int) -> dict:
    out_path = os.path.join(workdir, f"waltz{n}.varlox.json")
    log_path = os.path.join(workdir, f"waltz{n}.varlox.log")
    if os.path.exists(out_path):
        os.remove(out_path)
    rc, wall, rss = _spawn(_varlox_cmd(n, seed, out_path), log_path)
    if rc != 0 or not os.path.exists(out_path):
        with open(log_path, encoding="utf-8") as f:
            return {"rc": rc, "errors": [f"varlox run failed (exit {rc}):\n{f.read()[-2000:]}"]}
    with open(out_path, encoding="utf-8") as f:
        got = json.load(f)
    got.update(rc=0, wall_s=wall, rss_kib=rss, errors=[])
    return got


# ------------------------------------------------------------ callgrind ---

def _callgrind_total(cmd: list[str], workdir: str, tag: str) -> int | None:
    prof = os.path.join(workdir, f"callgrind.{tag}.out")
    log = os.path.join(workdir, f"callgrind.{tag}.log")
    rc, _, _ = _spawn(["valgrind", "--tool=callgrind", f"--callgrind-out-file={prof}",
                       *cmd], log)
    if rc != 0 or not os.path.exists(prof):
        return None
    with open(prof, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    return None


def callgrind_fire(engine: str, workdir: str, n: int, seed: int) -> int | None:
    """Instructions of one fire: a run with it less a run without it."""
    totals = []
    for fire in (True, False):
        tag = f"{engine}{n}{'' if fire else '_nofire'}"
        if engine == "clips":
            cmd = ["clips", "-f2", clips_batch(workdir, n, seed, fire=fire, report=False)]
        else:
            out = os.path.join(workdir, f"waltz{n}.callgrind.json")
            cmd = _varlox_cmd(n, seed, out, *(() if fire else ("--no-fire",)), "--no-report")
        totals.append(_callgrind_total(cmd, workdir, tag))
    if None in totals:
        return None
    return totals[0] - totals[1]


# ----------------------------------------------------------------- main ---

def _stat(xs: list[float], spec: str) -> str:
    return f"{format(statistics.median(xs), spec)} ({format(min(xs), spec)}-{format(max(xs), spec)})"


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", type=int, nargs="+", default=[12, 25, 50, 100, 200])
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--engines", default="clips,varlox",
                    help="comma-separated subset of clips,varlox")
    ap.add_argument("--callgrind", action="store_true",
                    help="count the instructions of one fire of each engine instead of timing")
    ap.add_argument("--workdir", default=os.path.join(REPO, "build", "waltz"))
    ap.add_argument("--varlox-child", nargs=3, metavar=("N", "SEED", "OUT"),
                    help=argparse.SUPPRESS)
    ap.add_argument("--no-fire", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--no-report", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.varlox_child:
        n, seed, out = args.varlox_child
        return varlox_child(int(n), int(seed), out, fire=not args.no_fire,
                            report=not args.no_report)

    engines = [e.strip() for e in args.engines.split(",") if e.strip()]
    unknown = set(engines) - {"clips", "varlox"}
    if unknown:
        ap.error(f"unknown engine(s): {', '.join(sorted(unknown))}")
    if "clips" in engines and not shutil.which("clips"):
        print("clips: not installed (apt-get install -y clips); skipping it")
        engines.remove("clips")
    os.makedirs(args.workdir, exist_ok=True)
    if "clips" in engines:
        CLIPS_BASE[0] = clips_base_kib(args.workdir)

    if args.callgrind:
        if not shutil.which("valgrind"):
            print("valgrind: not installed (apt-get install -y valgrind)")
            return 1
        print(f"{'n':>4} {'engine':<7} {'fire instructions':>18} {'per firing':>11}")
        for n in args.sizes:
            ir = {}
            for e in engines:
                ir[e] = callgrind_fire(e, args.workdir, n, args.seed)
                shown = f"{ir[e]:>18,}" if ir[e] is not None else f"{'failed':>18}"
                per = f"{ir[e] / scene.expected_firings(n):>11,.0f}" if ir[e] else ""
                print(f"{n:>4} {e:<7} {shown} {per}", flush=True)
            if ir.get("clips") and ir.get("varlox"):
                print(f"{'':>4} varlox/clips instructions x{ir['varlox'] / ir['clips']:.2f}")
        return 0

    runners = {"clips": run_clips, "varlox": run_varlox}
    failed = False
    print(f"{'n':>4} {'engine':<7} {'firings':>8} {'fire s median (range)':>26} "
          f"{'load s':>7} {'peak MiB':>9} {'base MiB':>9} {'engine MiB':>11}")
    for n in args.sizes:
        runs: dict[str, list[dict]] = {e: [] for e in engines}
        for r in range(args.rounds):
            for e in (engines if r % 2 == 0 else engines[::-1]):
                got = runners[e](args.workdir, n, args.seed)
                errors = got["errors"] or scene.check(n, args.seed, got.get("fired"),
                                                      got.get("edges", []),
                                                      got.get("junctions", []))
                if errors:
                    failed = True
                    print(f"{n:>4} {e:<7} WRONG ANSWER:")
                    for msg in errors:
                        print(f"       {msg}")
                    continue
                runs[e].append(got)
        med = {}
        for e in engines:
            rs = runs[e]
            if not rs:
                continue
            fire = [g["fire_s"] for g in rs]
            med[e] = statistics.median(fire)
            peak = statistics.median(g["rss_kib"] for g in rs) / 1024
            base = statistics.median(g["base_kib"] for g in rs) / 1024
            print(f"{n:>4} {e:<7} {rs[0]['fired']:>8} {_stat(fire, '.4f'):>26} "
                  f"{statistics.median(g['load_s'] for g in rs):>7.3f} {peak:>9.1f} "
                  f"{base:>9.1f} {peak - base:>11.1f}", flush=True)
        if "clips" in med and "varlox" in med:
            c = [g["fire_s"] for g in runs["clips"]]
            v = [g["fire_s"] for g in runs["varlox"]]
            # Per-round ratios give the range: rounds pair runs made close in time.
            ratios = [a / b for a, b in zip(v, c)]
            peak_v = statistics.median(g["rss_kib"] for g in runs["varlox"])
            peak_c = statistics.median(g["rss_kib"] for g in runs["clips"])
            print(f"{'':>4} varlox/clips fire time x{med['varlox'] / med['clips']:.2f} "
                  f"(per round {min(ratios):.2f}-{max(ratios):.2f}), peak RSS "
                  f"x{peak_v / peak_c:.2f}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
