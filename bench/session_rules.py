"""Rules over tables the way users write them, end to end from Python: a
pyarrow table of transactions and one of accounts, five filter rules and five
join rules of the shapes screening rule bases are made of, against a polars
pipeline and a DuckDB query that compute the same derived facts.

    python3 bench/session_rules.py                       # 1,000,000 Tx, 3 rounds
    python3 bench/session_rules.py --rows 100000 --repeat 5

Facts: Tx(id, acct, amount, kind, day, country), `--rows` rows (100,000 ..
10,000,000), and Acct(acct, tier, limit, home, opened), 10,000 rows. Each rule
derives one Flag(tx, rule) fact per match. The filters use an arithmetic test
(`amount * 2 > 1900.0`), `in` and `not in` lists and `||` between tests; the
joins match Tx to Acct on the account and compare with bindings of the Tx
pattern (`limit < $amt`, `home != $c`, `opened < $d`, `limit > $amt`) beside their own tests.

varlox is timed in four steps: build (Session from the DRL and the declared
types), ingest (Session.insert of both tables), fire, and export (the derived
Flag table to pyarrow). polars runs the same filters and joins (one thread,
POLARS_MAX_THREADS=1, and its default pool); DuckDB runs them as one UNION
ALL query over the two Arrow tables (one thread, `SET threads = 1`, and its
default thread count). Every contender runs in its own process, the
contenders alternating round by round, and is reported as the median and
range of its rounds, wall-clock seconds with the process's CPU seconds
beside; peak memory is the process's peak resident set and its growth over
the resident set once the input was generated. The derived (tx, rule) pairs
of all contenders are checked to be equal.

polars and DuckDB are benchmark-only dependencies (`pip install polars
duckdb`); a contender that is not installed is skipped.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from collections import Counter
from statistics import median

from session_e2e import pairs_digest, peak_mb, peer_result, rss_mb

SEED = 20240602
ACCTS = 10_000
COUNTRIES = ["US", "CA", "GB", "DE", "FR", "NL", "BR", "IN", "JP", "NG"]

# (rule number, DRL pattern on Tx, polars filter, SQL condition)
FILTERS = [
    (1, "$t : Tx(amount * 2 > 1900.0)",
     "pl.col('amount') * 2 > 1900.0",
     "amount * 2 > 1900.0"),
    (2, '$t : Tx(kind in ("cash", "check"), amount < 60.0)',
     "pl.col('kind').is_in(['cash', 'check']) & (pl.col('amount') < 60.0)",
     "kind IN ('cash', 'check') AND amount < 60.0"),
    (3, "$t : Tx(day > 360 || amount > 995.0)",
     "(pl.col('day') > 360) | (pl.col('amount') > 995.0)",
     "(day > 360 OR amount > 995.0)"),
    (4, '$t : Tx(country not in ("US", "CA", "GB", "DE", "FR", "NL"), amount > 960.0)',
     "~pl.col('country').is_in(['US', 'CA', 'GB', 'DE', 'FR', 'NL']) & (pl.col('amount') > 960.0)",
     "country NOT IN ('US', 'CA', 'GB', 'DE', 'FR', 'NL') AND amount > 960.0"),
    (5, '$t : Tx(kind == "wire" || country == "NG", day < 10)',
     "((pl.col('kind') == 'wire') | (pl.col('country') == 'NG')) & (pl.col('day') < 10)",
     "(kind = 'wire' OR country = 'NG') AND day < 10"),
]
# (rule number, DRL Tx pattern, DRL Acct pattern, polars filters on Tx, on Acct and on the joined rows,
#  SQL condition on t and a)
JOINS = [
    (6, '$t : Tx(kind == "card", amount > 900.0, $a : acct, $amt : amount)', "Acct(acct == $a, limit < $amt)",
     "(pl.col('kind') == 'card') & (pl.col('amount') > 900.0)", None, "pl.col('limit') < pl.col('amount')",
     "t.kind = 'card' AND t.amount > 900.0 AND a.limit < t.amount"),
    (7, "$t : Tx(amount > 970.0, $a : acct, $c : country)", "Acct(acct == $a, home != $c)",
     "pl.col('amount') > 970.0", None, "pl.col('home') != pl.col('country')",
     "t.amount > 970.0 AND a.home <> t.country"),
    (8, '$t : Tx(kind in ("wire", "check"), day > 300, $a : acct, $d : day)',
     'Acct(acct == $a, tier == "gold", opened < $d)',
     "pl.col('kind').is_in(['wire', 'check']) & (pl.col('day') > 300)", "pl.col('tier') == 'gold'",
     "pl.col('opened') < pl.col('day')",
     "t.kind IN ('wire', 'check') AND t.day > 300 AND a.tier = 'gold' AND a.opened < t.day"),
    (9, "$t : Tx(amount * 2 > 1920.0, $a : acct, $c : country)", 'Acct(acct == $a, tier != "bronze", home != $c)',
     "pl.col('amount') * 2 > 1920.0", "pl.col('tier') != 'bronze'", "pl.col('home') != pl.col('country')",
     "t.amount * 2 > 1920.0 AND a.tier <> 'bronze' AND a.home <> t.country"),
    (10, '$t : Tx(kind == "cash" || day < 4, amount < 250.0, $a : acct, $amt : amount)',
     'Acct(acct == $a, tier == "silver", limit > $amt)',
     "((pl.col('kind') == 'cash') | (pl.col('day') < 4)) & (pl.col('amount') < 250.0)",
     "pl.col('tier') == 'silver'", "pl.col('limit') > pl.col('amount')",
     "(t.kind = 'cash' OR t.day < 4) AND t.amount < 250.0 AND a.tier = 'silver' AND a.limit > t.amount"),
]

SCHEMAS = {
    "Tx": {"id": "i64", "acct": "i64", "amount": "f64", "kind": "String", "day": "i64", "country": "String"},
    "Acct": {"acct": "i64", "tier": "String", "limit": "f64", "home": "String", "opened": "i64"},
    "Flag": {"tx": "i64", "rule": "i64"},
}


def drl() -> str:
    out = [f'rule "r{n}" when {cond} then insert(new Flag($t.getId(), {n})); end' for n, cond, _, _ in FILTERS]
    out += [
        f'rule "r{n}" when {tx} {acct} then insert(new Flag($t.getId(), {n})); end'
        for n, tx, acct, *_ in JOINS
    ]
    return "\n".join(out)


def make_data(rows: int):
    import numpy as np
    import pyarrow as pa

    rng = np.random.default_rng(SEED)
    kinds = np.array(["card", "cash", "wire", "check"])
    tiers = np.array(["gold", "silver", "bronze"])
    countries = np.array(COUNTRIES)
    # Mostly domestic: the home country of an account is the most common
    # country of its transactions, as in real card data.
    country_w = np.array([0.4, 0.1, 0.1, 0.1, 0.08, 0.07, 0.05, 0.04, 0.04, 0.02])
    tx = pa.table(
        {
            "id": pa.array(np.arange(rows, dtype=np.int64)),
            "acct": pa.array(rng.integers(0, ACCTS, rows, dtype=np.int64)),
            "amount": pa.array(np.round(rng.uniform(0.0, 1000.0, rows), 2)),
            "kind": pa.array(kinds[rng.integers(0, 4, rows)].tolist(), pa.string()),
            "day": pa.array(rng.integers(0, 365, rows, dtype=np.int64)),
            "country": pa.array(countries[rng.choice(len(COUNTRIES), rows, p=country_w)].tolist(), pa.string()),
        }
    )
    acct = pa.table(
        {
            "acct": pa.array(np.arange(ACCTS, dtype=np.int64)),
            "tier": pa.array(tiers[rng.integers(0, 3, ACCTS)].tolist(), pa.string()),
            "limit": pa.array(np.round(rng.uniform(0.0, 1000.0, ACCTS), 2)),
            "home": pa.array(countries[rng.choice(len(COUNTRIES), ACCTS, p=country_w)].tolist(), pa.string()),
            "opened": pa.array(rng.integers(0, 365, ACCTS, dtype=np.int64)),
        }
    )
    return tx, acct


def worker_varlox(rows: int) -> dict:
    import varlox

    tx, acct = make_data(rows)
    base = rss_mb()
    c0 = time.process_time()
    t0 = time.perf_counter()
    s = varlox.Session(drl(), schemas=SCHEMAS)
    t1 = time.perf_counter()
    s.insert("Tx", tx)
    s.insert("Acct", acct)
    t2 = time.perf_counter()
    res = s.fire(fire_limit=100_000_000)
    t3 = time.perf_counter()
    flags = res.derived["Flag"].to_arrow()
    t4 = time.perf_counter()
    c4 = time.process_time()
    return {
        "cpu": c4 - c0,
        "build": t1 - t0, "ingest": t2 - t1, "fire": t3 - t2, "export": t4 - t3, "total": t4 - t0,
        "fired": res.fired, "derived": flags.num_rows,
        "per_rule": sorted(Counter(flags.column("rule").to_pylist()).items()),
        "digest": pairs_digest(flags.column("tx").to_pylist(), flags.column("rule").to_pylist()),
        "peak_mb": peak_mb(), "growth_mb": peak_mb() - base,
    }


def worker_polars(rows: int) -> dict:
    """polars as a careful user writes it: each join's single-table tests
    applied to its side before the join, the tests across both after it."""
    import polars as pl

    tx_pa, acct_pa = make_data(rows)
    base = rss_mb()
    c0 = time.process_time()
    t0 = time.perf_counter()
    tx = pl.from_arrow(tx_pa)
    acct = pl.from_arrow(acct_pa)
    env = {"pl": pl}
    out = lambda df, n: df.select(pl.col("id").alias("tx"), pl.lit(n, pl.Int64).alias("rule"))  # noqa: E731
    parts = [out(tx.filter(eval(flt, env)), n) for n, _, flt, _ in FILTERS]
    for n, _, _, tflt, aflt, jflt, _ in JOINS:
        right = acct if aflt is None else acct.filter(eval(aflt, env))
        joined = tx.filter(eval(tflt, env)).join(right, on="acct", how="inner")
        parts.append(out(joined.filter(eval(jflt, env)), n))
    flags = pl.concat(parts).to_arrow()
    return peer_result(flags, c0, t0, base)


def worker_duckdb(rows: int) -> dict:
    import duckdb

    tx_pa, acct_pa = make_data(rows)
    base = rss_mb()
    c0 = time.process_time()
    t0 = time.perf_counter()
    con = duckdb.connect()
    if os.environ.get("BENCH_DUCKDB_THREADS", "1") == "1":
        con.execute("SET threads = 1")
    con.register("tx", tx_pa)
    con.register("acct", acct_pa)
    parts = [f"SELECT id AS tx, {n}::BIGINT AS rule FROM tx WHERE {cond}" for n, _, _, cond in FILTERS]
    parts += [
        f"SELECT t.id AS tx, {n}::BIGINT AS rule FROM tx t JOIN acct a ON t.acct = a.acct WHERE {cond}"
        for n, *_, cond in JOINS
    ]
    flags = con.sql(" UNION ALL ".join(parts)).to_arrow_table()
    return peer_result(flags, c0, t0, base)


WORKERS = {"varlox": worker_varlox, "polars": worker_polars, "duckdb": worker_duckdb}


def spawn(kind: str, rows: int, env_extra: dict) -> dict:
    env = dict(os.environ, **env_extra)
    env.setdefault("OPENBLAS_NUM_THREADS", "1")  # no idle BLAS threads spinning beside the run
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", kind, "--rows", str(rows)]
    out = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"{kind} worker failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def installed(module: str) -> bool:
    import importlib.util

    return importlib.util.find_spec(module) is not None


def summary(runs: list, key: str = "total") -> str:
    xs = [r[key] for r in runs]
    return f"{median(xs):.3f} s [{min(xs):.3f}..{max(xs):.3f}]"


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=1_000_000, help="Tx rows (100,000 .. 10,000,000)")
    ap.add_argument("--repeat", type=int, default=3, help="rounds; each contender runs once per round")
    ap.add_argument("--worker", choices=sorted(WORKERS), help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.worker:
        print(json.dumps(WORKERS[args.worker](args.rows)))
        return

    # (label, worker, environment); one-thread contenders first.
    contenders = [("varlox", "varlox", {})]
    if installed("polars"):
        contenders.append(("polars, 1 thread", "polars", {"POLARS_MAX_THREADS": "1"}))
    if installed("duckdb"):
        contenders.append(("duckdb, 1 thread", "duckdb", {}))
    if installed("polars"):
        contenders.append(("polars, default threads", "polars", {}))
    if installed("duckdb"):
        contenders.append(("duckdb, default threads", "duckdb", {"BENCH_DUCKDB_THREADS": "default"}))
    runs = {label: [] for label, _, _ in contenders}
    for _ in range(args.repeat):
        for label, kind, env in contenders:
            runs[label].append(spawn(kind, args.rows, env))

    vx = runs["varlox"]
    print(f"rules over tables: {args.rows:,} Tx facts (6 fields) + {ACCTS:,} Acct facts (5 fields), "
          f"{len(FILTERS)} filter + {len(JOINS)} join rules; {args.repeat} round(s), median [range]")
    print("derived Flag facts: " + ", ".join(f"{label} {r[0]['derived']:,}" for label, r in runs.items())
          + f" ({vx[0]['fired']:,} varlox firings)")
    print("per rule: " + ", ".join(f"r{n} {c:,}" for n, c in vx[0]["per_rule"]))
    digests = {json.dumps(r["digest"]) for rs in runs.values() for r in rs}
    print(f"same derived (tx, rule) pairs: {'yes' if len(digests) == 1 else 'NO'}")
    print(f"  {'varlox':<26} build {summary(vx, 'build')}, ingest {summary(vx, 'ingest')}, "
          f"fire {summary(vx, 'fire')}, export {summary(vx, 'export')}")
    fire_ns = median(r["fire"] for r in vx) / args.rows * 1e9
    print(f"  {'':<26} fire per Tx row: {fire_ns:,.0f} ns")
    for label, rs in runs.items():
        per_row = median(r["total"] for r in rs) / args.rows * 1e9
        print(f"  {label:<26} total {summary(rs)} ({per_row:,.0f} ns per Tx row)  "
              f"CPU {median(r['cpu'] for r in rs):.3f} s  peak RSS {median(r['peak_mb'] for r in rs):,.0f} MB "
              f"(+{median(r['growth_mb'] for r in rs):,.0f} MB)")
    base = median(r["total"] for r in vx)
    base_cpu = median(r["cpu"] for r in vx)
    ratios = [f"{label}: {base / median(r['total'] for r in rs):.1f}x"
              for label, rs in runs.items() if label != "varlox"]
    print("ratio varlox / " + "; ".join(ratios))
    # CPU seconds of the one-thread contenders (on a loaded machine the steadier figure).
    cpu = [f"{label}: {base_cpu / median(r['cpu'] for r in rs):.1f}x" for label, rs in runs.items()
           if label != "varlox" and "1 thread" in label]
    print("CPU time varlox / " + "; ".join(cpu))
    mem = [f"{label}: {median(r['peak_mb'] for r in vx) / median(r['peak_mb'] for r in rs):.2f}x"
           for label, rs in runs.items() if label != "varlox"]
    print("peak memory varlox / " + "; ".join(mem))


if __name__ == "__main__":
    main()
