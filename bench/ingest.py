"""Ingest of a pyarrow table into a session: rows of (i64, f64, utf8, bool,
decimal(18,2)) inserted into a fresh Session before its first fire, against
DuckDB (one thread) loading the same Arrow table into a table of its own.

    python3 bench/ingest.py                          # 10k, 100k, 1M rows, 3 rounds
    python3 bench/ingest.py --sizes 1000000 --rounds 5
    python3 bench/ingest.py --sizes 10000000 --rounds 1

Each run is its own process: the table is generated first, then the peak
resident set is reset (/proc/self/clear_refs) and only the load is timed:
`Session.insert` for varlox (the session is built before the clock starts),
`CREATE TABLE t AS SELECT * FROM arrow_table` for DuckDB. Reported per size
and contender: the median and range over the rounds (contenders alternate
round by round) of wall-clock time, millions of cells per second (rows x 5
fields), nanoseconds per row, and the peak resident set's growth over the
resident set after the table was generated, in bytes per row. Both sides
load a one-row slice first (into a throwaway session / table), so that
one-time start costs of the process stay out of the figures. The stored
row count is checked on both sides.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from statistics import median

SEED = 20240601
FIELDS = 5
SCHEMAS = {"Row": {"n": "i64", "x": "f64", "s": "String", "b": "bool", "d": "decimal(18,2)"}}
DRL = 'rule "never" when Row(n < -1) then end'


def make_table(rows: int):
    import numpy as np
    import pyarrow as pa

    rng = np.random.default_rng(SEED)
    words = np.array([f"name-{k:04d}" for k in range(5000)] + [f"a longer text of row kind {k}" for k in range(100)])
    cents = rng.integers(-10**8, 10**8, rows, dtype=np.int64)
    return pa.table(
        {
            "n": pa.array(np.arange(rows, dtype=np.int64)),
            "x": pa.array(rng.uniform(-1e6, 1e6, rows)),
            "s": pa.array(words[rng.integers(0, len(words), rows)].tolist(), pa.string()),
            "b": pa.array(rng.integers(0, 2, rows).astype(bool)),
            "d": pa.Array.from_buffers(pa.decimal128(18, 2), rows, [None, pa.py_buffer(decimal_bytes(cents))]),
        }
    )


def decimal_bytes(cents) -> bytes:
    """Little-endian 128-bit integers (the unscaled values) from 64-bit ones."""
    import numpy as np

    out = np.zeros((len(cents), 2), dtype=np.int64)
    out[:, 0] = cents
    out[:, 1] = np.where(cents < 0, -1, 0)
    return out.tobytes()


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def reset_peak() -> None:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def peak_bytes() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def worker(kind: str, rows: int) -> dict:
    table = make_table(rows)
    if kind == "varlox":
        import varlox

        # A one-row warm-up first: the first Arrow import of a process pays
        # a one-time start (about 7 ms) that is no cost per row.
        varlox.Session(DRL, schemas=SCHEMAS).insert("Row", table.slice(0, 1))
        s = varlox.Session(DRL, schemas=SCHEMAS)
        reset_peak()
        base = rss_bytes()
        t0 = time.perf_counter()
        handles = s.insert("Row", table)
        t1 = time.perf_counter()
        stored = len(handles)
    else:
        import duckdb

        con = duckdb.connect()
        con.execute("SET threads = 1")
        con.register("src", table)
        con.register("warm", table.slice(0, 1))
        con.execute("CREATE TABLE w AS SELECT * FROM warm")
        reset_peak()
        base = rss_bytes()
        t0 = time.perf_counter()
        con.execute("CREATE TABLE t AS SELECT * FROM src")
        t1 = time.perf_counter()
        stored = con.execute("SELECT count(*) FROM t").fetchone()[0]
    return {"secs": t1 - t0, "stored": stored, "growth": peak_bytes() - base}


def spawn(kind: str, rows: int) -> dict:
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", kind, "--sizes", str(rows)]
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])



def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000, 1_000_000])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--worker", choices=["varlox", "duckdb"], help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        print(json.dumps(worker(args.worker, args.sizes[0])))
        return

    print(f"ingest of (i64, f64, utf8, bool, decimal(18,2)) rows from pyarrow; {args.rounds} round(s), median [range]")
    for rows in args.sizes:
        runs = {"varlox": [], "duckdb": []}
        for _ in range(args.rounds):
            for kind in runs:
                runs[kind].append(spawn(kind, rows))
        for kind, rs in runs.items():
            if any(r["stored"] != rows for r in rs):
                print(f"  {kind}: stored {rs[0]['stored']} rows of {rows}: MISMATCH")
            secs = [r["secs"] for r in rs]
            rate = [rows * FIELDS / s / 1e6 for s in secs]
            growth = [r["growth"] / rows for r in rs]
            print(
                f"{rows:>11,} rows  {kind:<7} {median(secs) * 1e3:9.1f} ms [{min(secs) * 1e3:.1f}..{max(secs) * 1e3:.1f}]"
                f"  {median(rate):6.1f} M cells/s [{min(rate):.1f}..{max(rate):.1f}]"
                f"  {median(secs) / rows * 1e9:7.1f} ns/row"
                f"  peak +{median(growth):6.1f} B/row [{min(growth):.1f}..{max(growth):.1f}]"
            )
        v = median([r["secs"] for r in runs["varlox"]])
        d = median([r["secs"] for r in runs["duckdb"]])
        print(f"{'':>17}varlox / duckdb time: {v / d:.2f}x")


if __name__ == "__main__":
    main()
