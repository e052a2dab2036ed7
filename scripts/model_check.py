#!/usr/bin/env python3
"""Runs the semantic model check (tests/model) for as long as asked.

    PYTHONPATH=build/dev-NAME/pkg .venv/bin/python scripts/model_check.py --minutes 30 --jobs 3

(.venv is the project's virtual environment that scripts/setup.sh makes; any
Python with pytest and the test packages serves as well.)

Every failing seed is printed; the first seed of each kind of failure (kind
and rule shape) also gets a minimal replay script (the session shrunk while
it still fails the same way). At the end: sessions run, per minute, and the
failures by kind.
"""

import argparse
import multiprocessing as mp
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from model import driver  # noqa: E402
from model.shapes import all_shapes  # noqa: E402


def worker(args, idx, queue, current, seed=None, deadline=None):
    deadline = deadline or time.monotonic() + args.minutes * 60
    seed = args.seed_start + idx if seed is None else seed
    shapes = args.shapes.split(",") if args.shapes else all_shapes()
    known = {}
    if args.skip_known:
        import test_model_check as t
        known = t.KNOWN_FAULTY
    seen = set()
    n = 0
    families = {}
    while time.monotonic() < deadline and (args.seeds is None or seed < args.seed_start + args.seeds):
        current.value = seed
        hit = driver.check_seed(seed, shapes, args.strict_agree, known, families)
        n += 1
        if hit:
            spec, failure = hit
            text = None
            if failure.sig not in seen:
                seen.add(failure.sig)
                text = driver.report(seed, spec, failure, args.strict_agree)
            queue.put(("fail", seed, failure.sig, failure.message, text))
        seed += args.jobs
    queue.put(("done", n, families))


def known_report(args):
    """For each known fault: run its fixed cases, then random sessions with
    that fault taken off the known list, and say whether its row can go."""
    import test_model_check as t
    from model.cases import CASES
    labels = [label for label, _, _ in t._FAULTS]
    labels += [c for c in t.KNOWN_FAULTY_CASES.values() if c not in labels]
    seconds = args.minutes * 60 / max(len(labels), 1)
    for why in labels:
        print(f"== {why}")
        cases_ok = True
        for name, reason in sorted(t.KNOWN_FAULTY_CASES.items()):
            if reason != why:
                continue
            try:
                driver.run_spec(CASES[name])
                print(f"   case {name}: passes now")
            except driver.CheckFailure as e:
                cases_ok = False
                print(f"   case {name}: still fails: {e.message}")
        rows = [r for r in t._FAULTS if r[0] == why]
        if not rows:
            continue
        known = t.known_faulty([r for r in t._FAULTS if r[0] != why])
        own = set(t.known_faulty(rows)) - set(known)  # pairs only this fault holds back
        deadline = time.monotonic() + seconds
        seed, n, hits = args.seed_start, 0, {}
        while time.monotonic() < deadline:
            hit = driver.check_seed(seed, None, args.strict_agree, known)
            n += 1
            if hit:
                hits.setdefault(hit[1].sig, seed)
            seed += 1
        for sig, first in hits.items():
            print(f"   still fails: {driver.sig_text(sig)} (seed {first}, of {n} sessions)")
        if not hits and cases_ok:
            print(f"   {n} sessions without failure and its cases pass: its row in _FAULTS can go "
                  f"({len(own)} (shape, path) pairs come back)")
        elif not hits:
            print(f"   {n} sessions without failure, but its cases still fail: keep it")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--minutes", type=float, default=1.0)
    ap.add_argument("--seed-start", type=int, default=0)
    ap.add_argument("--seeds", type=int, default=None, help="stop after this many seeds (all workers)")
    ap.add_argument("--jobs", type=int, default=1)
    ap.add_argument("--skip-known", action="store_true",
                    help="leave out the (shape, path) pairs of known faults, as the CI test does")
    ap.add_argument("--shapes", default="", help="comma-separated shape names to draw from")
    ap.add_argument("--strict-agree", action="store_true",
                    help="lazy and eager must agree on undecided tuples too")
    ap.add_argument("--quiet", action="store_true", help="print only the first seed of each kind")
    ap.add_argument("--known-report", action="store_true",
                    help="say which KNOWN_FAULTY entries still fail (time split among the faults)")
    args = ap.parse_args()
    if args.known_report:
        known_report(args)
        return 0
    queue = mp.Queue()
    start = time.monotonic()
    deadline = start + args.minutes * 60
    currents = [mp.Value("q", -1) for _ in range(args.jobs)]
    procs = [mp.Process(target=worker, args=(args, i, queue, currents[i], None, deadline))
             for i in range(args.jobs)]
    for p in procs:
        p.start()
    done = 0
    total = 0
    kinds = {}
    families = {}
    printed = set()
    while done < len(procs):
        try:
            msg = queue.get(timeout=5)
        except Exception:
            # A worker that died (the engine crashed the process) is
            # reported with its seed and replaced, from the next seed on.
            for i, p in enumerate(procs):
                if not p.is_alive() and p.exitcode not in (0, None):
                    seed = currents[i].value
                    sig = ("crash", f"exit {p.exitcode}", "-")
                    kinds.setdefault(sig, []).append(seed)
                    print(f"seed {seed}: the process died (exit code {p.exitcode}); "
                          f"replay: {os.path.relpath(sys.executable)} scripts/model_check.py "
                          f"--seed-start {seed} --seeds 1", flush=True)
                    procs[i] = mp.Process(target=worker,
                                          args=(args, i, queue, currents[i], seed + args.jobs, deadline))
                    procs[i].start()
            continue
        if msg[0] == "done":
            done += 1
            total += msg[1]
            for f, c in msg[2].items():
                families[f] = families.get(f, 0) + c
            continue
        _, seed, sig, message, text = msg
        kinds.setdefault(sig, []).append(seed)
        if text and sig not in printed:
            printed.add(sig)
            print(text, flush=True)
        elif not args.quiet:
            print(f"seed {seed}: {driver.sig_text(sig)}: {message}", flush=True)
    for p in procs:
        p.join()
    minutes = (time.monotonic() - start) / 60
    print(f"== {total} sessions in {minutes:.1f} min ({total / max(minutes, 1e-9):.0f}/min), "
          f"{sum(len(v) for v in kinds.values())} failing, {len(kinds)} kinds")
    print("  sessions per family (a session counts under each family of its rules): "
          + ", ".join(f"{f} {c}" for f, c in sorted(families.items())))
    for sig, seeds in sorted(kinds.items(), key=lambda kv: -len(kv[1])):
        print(f"  {len(seeds):5d}  {sig[0]:9s} {sig[1]:16s} {sig[2]:6s} first seeds {seeds[:5]}")
    return 1 if kinds else 0


if __name__ == "__main__":
    sys.exit(main())
