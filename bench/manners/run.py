#!/usr/bin/env python3
"""Miss Manners benchmark: CLIPS and varlox on the same generated data.

For each size (default 16, 32, 64, 128 guests) this generates the data with
gen.py, runs every available engine in its own process, checks the seating
with check.py and prints wall time, in-engine time, firings and peak RSS.

    python3 bench/manners/run.py                       # all sizes, both engines
    python3 bench/manners/run.py --sizes 16 32 --repeat 3 --json out.json
    PYTHONPATH=build/dev-NAME/pkg python3 bench/manners/run.py --engines varlox

Times: "load" is rules + facts in (CLIPS: load, reset, load-facts; varlox:
building the session from the tables), "fire" the run to quiescence, "wall"
the whole process. CLIPS matches the facts as load-facts asserts them, so its
fire is (run) alone; varlox's fire is Session.fire(), which first matches the
session's initial facts (a small part at these sizes) and returns a result
whose tables are built when first read, after the clock stops.  Peak RSS is the child process's maximum resident set; the varlox
child is a Python process, so its figure includes the interpreter and the
imported modules (its "base" column is the RSS before the engine starts).
With --repeat K the fastest of K runs is kept.

CLIPS comes from Debian (apt-get install -y clips).  It runs under its
default depth strategy (--clips-strategy lex for the recency order of the
classic program; see manners.clp).  With the standard three hobbies the
search never backtracks, so a depth-first engine fires exactly
N(N-1)/2 + 4N - 1 rules; a run that fires more took another search order
(its seating may still be valid) and is flagged "(not depth-first)".
"""
from __future__ import annotations

import argparse
import json
import os
import re
import resource
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

import check  # noqa: E402
import clips_facts  # noqa: E402
import gen  # noqa: E402

FIRE_LIMIT = 10_000_000


def _spawn(cmd: list[str], out_path: str) -> tuple[int, float, int]:
    """Run cmd with stdout to out_path; return (exit code, wall s, peak RSS KiB)."""
    with open(out_path, "w", encoding="utf-8") as out:
        t0 = time.perf_counter()
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out,
                             stderr=subprocess.STDOUT)
        _, status, ru = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
        p.returncode = os.waitstatus_to_exitcode(status)
    return p.returncode, wall, ru.ru_maxrss


# ---------------------------------------------------------------- CLIPS ---

def dfs_firings(n: int) -> int:
    """Firings of a search that never backtracks: assignFirstSeat 1,
    findSeating/pathDone n-1 each, makePath 1+2+..+(n-1), continue n-2,
    areWeDone 1, printResults n, allDone 1."""
    return n * (n - 1) // 2 + 4 * n - 1


def run_clips(data_path: str, data: dict, workdir: str, n: int,
              strategy: str = "depth") -> dict:
    fct = os.path.join(workdir, f"manners{n}.fct")
    with open(fct, "w", encoding="utf-8") as f:
        f.write(clips_facts.clips_facts(data))
    bat = os.path.join(workdir, f"manners{n}.bat")
    clp = os.path.join(HERE, "manners.clp")
    # One top-level progn so that the clock readings bracket exactly the
    # load and the run; -f2 runs the batch file without echoing commands.
    with open(bat, "w", encoding="utf-8") as f:
        f.write(f"""(defglobal ?*t0* = 0.0 ?*t1* = 0.0 ?*t2* = 0.0)
(set-strategy depth)
(watch statistics)
(progn (bind ?*t0* (time))
       (load* "{clp}")
       (reset)
       (load-facts "{fct}")
       (bind ?*t1* (time))
       (run)
       (bind ?*t2* (time))
       (printout t "LOAD_SECONDS " (- ?*t1* ?*t0*) crlf)
       (printout t "FIRE_SECONDS " (- ?*t2* ?*t1*) crlf))
(exit)
""")
    out_path = os.path.join(workdir, f"manners{n}.clips.out")
    rc, wall, rss = _spawn(["clips", "-f2", bat], out_path)
    with open(out_path, encoding="utf-8") as f:
        text = f.read()
    res = {"engine": "clips", "n": n, "rc": rc, "wall_s": wall, "rss_kib": rss,
           "base_kib": None, "output": out_path}
    m = re.search(r"^(\d+) rules fired", text, re.M)
    res["fired"] = int(m.group(1)) if m else None
    for key in ("LOAD", "FIRE"):
        m = re.search(rf"^{key}_SECONDS (\S+)", text, re.M)
        res[key.lower() + "_s"] = float(m.group(1)) if m else None
    errors = [] if rc == 0 else [f"clips exited with {rc}"]
    if "ALL DONE" not in text:
        errors.append("no ALL DONE line: the search did not finish")
    errors += check.check_seating(gen.guests_of(data), check.parse_clips_output(text))
    res["errors"] = errors
    return res


# --------------------------------------------------------------- varlox ---
# The varlox side runs in a child process (this script with --varlox-child)
# so that its peak RSS is measured alone.

def _rows(table) -> list[dict]:
    """Rows of a result table, whatever table type the API hands back."""
    if isinstance(table, dict):
        cols = list(table)
        return [dict(zip(cols, vals)) for vals in zip(*(table[c] for c in cols))]
    for meth in ("to_pylist", "to_dicts"):
        if hasattr(table, meth):
            return list(getattr(table, meth)())
    import pyarrow  # any __arrow_c_stream__ producer
    return pyarrow.table(table).to_pylist()


def varlox_child(data_path: str, out_path: str) -> int:
    try:
        import varlox
    except ImportError as e:
        print(f"varlox: not importable ({e})")
        return 3
    # >>> varlox run: enabled once the engine exposes varlox.run (or Session).
    if not hasattr(varlox, "run"):
        print("varlox: not available yet (the module has no run())")
        return 3
    with open(data_path, encoding="utf-8") as f:
        facts = json.load(f)["facts"]
    with open(os.path.join(HERE, "manners.drl"), encoding="utf-8") as f:
        drl = f.read()
    with open(os.path.join(HERE, "schemas.json"), encoding="utf-8") as f:
        schemas = json.load(f)
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    t0 = time.perf_counter()
    load_s = None
    if hasattr(varlox, "Session"):
        sess = varlox.Session(drl, facts=facts, schemas=schemas)
        t1 = time.perf_counter()
        load_s = t1 - t0
        result = sess.fire(FIRE_LIMIT)
        fire_s = time.perf_counter() - t1
    else:
        result = varlox.run(drl, facts=facts, schemas=schemas, fire_limit=FIRE_LIMIT)
        fire_s = time.perf_counter() - t0
    fired = result.fired
    fired = int(fired) if isinstance(fired, int) else len(fired)
    tables = result.facts
    out = {
        "load_s": load_s,
        "fire_s": fire_s,
        "fired": fired,
        "base_kib": base,
        "seated": _rows(tables["Seated"]),
        "context": [r["state"] for r in _rows(tables["Context"])],
    }
    # <<< varlox run
    with open(out_path, "w", encoding="utf-8") as f:
        json.dump(out, f)
    return 0


def run_varlox(data_path: str, data: dict, workdir: str, n: int) -> dict:
    out_path = os.path.join(workdir, f"manners{n}.varlox.json")
    log_path = os.path.join(workdir, f"manners{n}.varlox.log")
    if os.path.exists(out_path):
        os.remove(out_path)
    rc, wall, rss = _spawn([sys.executable, os.path.abspath(__file__),
                            "--varlox-child", data_path, out_path], log_path)
    res = {"engine": "varlox", "n": n, "rc": rc, "wall_s": wall, "rss_kib": rss,
           "output": log_path}
    if rc == 3:
        with open(log_path, encoding="utf-8") as f:
            res["skipped"] = f.read().strip()
        return res
    if rc != 0 or not os.path.exists(out_path):
        with open(log_path, encoding="utf-8") as f:
            tail = f.read()[-2000:]
        res.update(fired=None, load_s=None, fire_s=None, base_kib=None,
                   errors=[f"varlox run failed (exit {rc}):\n{tail}"])
        return res
    with open(out_path, encoding="utf-8") as f:
        got = json.load(f)
    res.update({k: got[k] for k in ("load_s", "fire_s", "fired", "base_kib")})
    errors = []
    if got["context"] != ["done"]:
        errors.append(f"final Context state {got['context']}, expected ['done']")
    errors += check.check_seating(gen.guests_of(data),
                                  check.seating_from_rows(got["seated"]))
    res["errors"] = errors
    return res


# ----------------------------------------------------------------- main ---

def _fmt(v, spec):
    return format(v, spec) if v is not None else format("-", ">" + spec.split(".")[0].rstrip("df"))


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", type=int, nargs="+", default=[16, 32, 64, 128])
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--hobbies", type=int, default=3,
                    help="hobby pool of the generated data (default 3)")
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--clips-strategy", default="depth",
                    choices=["depth", "lex", "mea", "breadth", "simplicity",
                             "complexity", "random"])
    ap.add_argument("--engines", default="clips,varlox",
                    help="comma-separated subset of clips,varlox")
    ap.add_argument("--workdir", default=os.path.join(REPO, "build", "manners"))
    ap.add_argument("--json", help="write all results to this file")
    ap.add_argument("--varlox-child", nargs=2, metavar=("DATA", "OUT"),
                    help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.varlox_child:
        return varlox_child(*args.varlox_child)

    engines = [e.strip() for e in args.engines.split(",") if e.strip()]
    unknown = set(engines) - {"clips", "varlox"}
    if unknown:
        ap.error(f"unknown engine(s): {', '.join(sorted(unknown))}")
    if "clips" in engines and not shutil.which("clips"):
        print("clips: not installed (apt-get install -y clips); skipping it")
        engines.remove("clips")
    os.makedirs(args.workdir, exist_ok=True)

    runners = {"clips": lambda *a: run_clips(*a, strategy=args.clips_strategy),
               "varlox": run_varlox}
    results, failed = [], False
    print(f"{'n':>4} {'engine':<7} {'load s':>8} {'fire s':>8} {'wall s':>8} "
          f"{'fired':>7} {'peak MiB':>9} {'base MiB':>9}  seating")
    for n in args.sizes:
        data = gen.generate(n, args.seed, args.hobbies)
        data_path = os.path.join(args.workdir, f"manners{n}.json")
        with open(data_path, "w", encoding="utf-8") as f:
            json.dump(data, f)
        for eng in engines:
            best = None
            for _ in range(args.repeat):
                r = runners[eng](data_path, data, args.workdir, n)
                if "skipped" in r or r.get("errors"):
                    best = r
                    break
                if best is None or (r["fire_s"] or r["wall_s"]) < (best["fire_s"] or best["wall_s"]):
                    best = r
            results.append(best)
            if "skipped" in best:
                print(f"{n:>4} {eng:<7} {best['skipped']}")
                continue
            status = "valid" if not best["errors"] else "INVALID"
            failed |= bool(best["errors"])
            base = best.get("base_kib")
            print(f"{n:>4} {eng:<7} {_fmt(best['load_s'], '8.4f')} "
                  f"{_fmt(best['fire_s'], '8.4f')} {best['wall_s']:8.4f} "
                  f"{_fmt(best['fired'], '7d')} {best['rss_kib'] / 1024:9.1f} "
                  f"{_fmt(base / 1024 if base else None, '9.1f')}  {status}")
            if (args.hobbies == 3 and best["fired"] is not None
                    and best["fired"] != dfs_firings(n)):
                print(f"       (not depth-first: {dfs_firings(n)} firings expected)")
            for e in best["errors"][:10]:
                print(f"       {e}")
        # The two engines of this size side by side: varlox's fire time and
        # peak RSS as multiples of CLIPS's (below 1: varlox is ahead).
        here = {r["engine"]: r for r in results if r.get("n") == n and "skipped" not in r and not r.get("errors")}
        if "clips" in here and "varlox" in here:
            c, v = here["clips"], here["varlox"]
            if c.get("fire_s") and v.get("fire_s"):
                print(f"       varlox/clips: fire time x{v['fire_s'] / c['fire_s']:.2f}, "
                      f"peak RSS x{v['rss_kib'] / c['rss_kib']:.2f}")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({"seed": args.seed, "hobbies": args.hobbies,
                       "repeat": args.repeat,
                       "results": results}, f, indent=1)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
