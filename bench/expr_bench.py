"""Benchmark of the column-expression functions against polars.

Over N rows with nulls (a: i64, b: f64, s: utf8):
  filter:       ((a > 0) & (b < 0.5)) | s.str_starts_with("x")
  with_columns: a * 3 + 7, b * 2.5 - 1.0, (a + b) / 2, if_else(a > 0, b, 0.0)

Each engine runs in its own process (polars fixes its thread pool at import):
varlox, polars with POLARS_MAX_THREADS=1, polars with its default threads.
The contenders take turns, a process each per round over several rounds, so
a burst of load on a shared machine falls on all of them. Reports the median
and the range (min-max) of the wall-clock and CPU time of every run, and the
ratios of the medians varlox / polars.

  python bench/expr_bench.py [--rows 10000000] [--repeat 5] [--rounds 3]
(with varlox importable, e.g. PYTHONPATH=build/dev-expr/pkg)
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time


def make_table(rows, seed=7):
    import numpy as np
    import pyarrow as pa

    rng = np.random.default_rng(seed)
    a = rng.integers(-1000, 1000, rows, dtype=np.int64)
    b = rng.random(rows)
    vocab = pa.array([("x" if i % 3 == 0 else "y") + str(i) for i in range(1000)], pa.string())
    idx = pa.array(rng.integers(0, 1000, rows, dtype=np.int32))
    s = pa.DictionaryArray.from_arrays(idx, vocab).cast(pa.string())
    null = lambda: rng.random(rows) < 0.1  # noqa: E731
    return pa.table(
        {
            "a": pa.array(a, mask=null()),
            "b": pa.array(b, mask=null()),
            "s": pa.compute.if_else(pa.array(null()), pa.scalar(None, pa.string()), s),
        }
    )


def timed(fn, repeat):
    """Wall-clock and process CPU times of `repeat` runs (CPU time sums all
    threads; on a busy machine it is the steadier figure for the
    single-threaded runs)."""
    walls, cpus = [], []
    out = None
    for _ in range(repeat):
        out = None  # the previous result is released before the next run
        c0, t0 = time.process_time(), time.perf_counter()
        out = fn()
        walls.append(time.perf_counter() - t0)
        cpus.append(time.process_time() - c0)
    return (walls, cpus), out


def run_varlox(rows, repeat):
    from varlox import derive as d
    from varlox.derive import col, if_else

    t = make_table(rows)
    pred = ((col("a") > 0) & (col("b") < 0.5)) | col("s").str_starts_with("x")
    f_time, f_out = timed(lambda: d.filter(t, pred), repeat)
    w_time, w_out = timed(
        lambda: d.with_columns(
            t,
            p=col("a") * 3 + 7,
            q=col("b") * 2.5 - 1.0,
            r=(col("a") + col("b")) / 2,
            z=if_else(col("a") > 0, col("b"), 0.0),
        ),
        repeat,
    )
    return {"filter": f_time, "with_columns": w_time, "filter_rows": len(f_out), "cols": len(w_out.to_arrow().schema)}


def run_polars(rows, repeat):
    import polars as pl

    df = pl.from_arrow(make_table(rows))
    pred = ((pl.col("a") > 0) & (pl.col("b") < 0.5)) | pl.col("s").str.starts_with("x")
    f_time, f_out = timed(lambda: df.filter(pred), repeat)
    w_time, w_out = timed(
        lambda: df.with_columns(
            p=pl.col("a") * 3 + 7,
            q=pl.col("b") * 2.5 - 1.0,
            r=(pl.col("a") + pl.col("b")) / 2,
            z=pl.when(pl.col("a") > 0).then(pl.col("b")).otherwise(0.0),
        ),
        repeat,
    )
    return {"filter": f_time, "with_columns": w_time, "filter_rows": f_out.height, "cols": w_out.width}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=10_000_000)
    ap.add_argument("--repeat", type=int, default=5, help="runs per process")
    ap.add_argument("--rounds", type=int, default=3, help="processes per contender, taken in turns")
    ap.add_argument("--engine", choices=["varlox", "polars"], help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.engine:
        fn = run_varlox if args.engine == "varlox" else run_polars
        print(json.dumps(fn(args.rows, args.repeat)))
        return

    def child(engine, threads=None):
        env = dict(os.environ)
        env.pop("POLARS_MAX_THREADS", None)
        if threads:
            env["POLARS_MAX_THREADS"] = str(threads)
        cmd = [sys.executable, __file__, "--engine", engine, "--rows", str(args.rows), "--repeat", str(args.repeat)]
        return json.loads(subprocess.check_output(cmd, env=env).decode().strip().splitlines()[-1])

    runs = {"varlox": [], "polars-1t": [], "polars": []}
    for r in range(args.rounds):
        order = [("varlox", None), ("polars-1t", 1), ("polars", None)]
        order = order[r % 3 :] + order[: r % 3]  # each contender leads a round in turn
        for name, threads in order:
            runs[name].append(child("varlox" if name == "varlox" else "polars", threads))
    v, p1, pn = (runs[k] for k in ("varlox", "polars-1t", "polars"))
    assert len({x["filter_rows"] for x in v + p1 + pn}) == 1, runs

    def times(results, k, j):
        return [t for x in results for t in x[k][j]]

    n = args.rounds * args.repeat
    print(f"rows: {args.rows:,}  ({n} runs each over {args.rounds} alternating rounds; median [min-max] in ms;")
    print("ratio = varlox median / polars median)")
    print(f"{'':20}{'varlox':>20}{'polars-1t':>20}{'polars':>20}{'vs 1t':>8}{'vs def':>8}")
    for k in ("filter", "with_columns"):
        for j, what in ((0, "wall"), (1, "cpu")):
            cells, meds = [], []
            for results in (v, p1, pn):
                ts = times(results, k, j)
                med = statistics.median(ts)
                meds.append(med)
                cells.append(f"{med*1e3:.1f} [{min(ts)*1e3:.0f}-{max(ts)*1e3:.0f}]")
            print(f"{k + ' ' + what:20}{cells[0]:>20}{cells[1]:>20}{cells[2]:>20}"
                  f"{meds[0]/meds[1]:>8.2f}{meds[0]/meds[2]:>8.2f}")


if __name__ == "__main__":
    main()
