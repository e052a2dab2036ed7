"""End to end from Python: a pyarrow table of facts, rules with filters and
joins, fire, and the derived facts back as a pyarrow table; against a polars
pipeline and a DuckDB query that compute the same derived facts.

    python3 bench/session_e2e.py                 # 1,000,000 facts, 10 rules
    python3 bench/session_e2e.py --rows 200000 --repeat 3

Facts: Tx(id, acct, amount, kind, day), 1,000,000 rows of five fields, and
Acct(acct, tier, limit), 10,000 rows. Ten rules each derive Flag(tx, rule)
facts, about 20,000 per rule: five filter Tx alone, five join Tx with Acct on
the account and filter both sides. varlox is timed in four steps: build
(Session from the DRL and the declared types: parse, compile, network),
ingest (Session.insert of both pyarrow tables), fire, and export (the
derived Flag table to pyarrow). polars runs the same filters and joins and
concatenates the Flag rows, once with one thread (POLARS_MAX_THREADS=1) and
once with its default thread pool; DuckDB (one thread, `SET threads = 1`, and
its default thread count)
runs the same filters and joins as one UNION ALL query over the two Arrow
tables. Each contender runs in its own process, the contenders alternating
round by round; each is reported as the median and range of its rounds;
peak memory is that process's peak resident set, and the growth over the
resident set after the input data was generated. Times are wall-clock
seconds, with the process's CPU seconds beside the totals (on a loaded
machine the CPU ratio is the steadier figure). The derived (tx, rule)
pairs of all contenders are checked to be equal.

If this engine build refuses rules with several patterns ("not yet
available"), only the five single-pattern rules run, on both sides, and the
report says so.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import time
from statistics import median

SEED = 20240601
ACCTS = 10_000

SINGLE = [
    # (rule number, DRL condition, polars filter on tx)
    (1, "$t : Tx(amount > 980.0)", "pl.col('amount') > 980.0"),
    (2, '$t : Tx(kind == "cash", amount < 80.0)', "(pl.col('kind') == 'cash') & (pl.col('amount') < 80.0)"),
    (3, "$t : Tx(day < 7)", "pl.col('day') < 7"),
    (4, "$t : Tx(acct < 200)", "pl.col('acct') < 200"),
    (5, '$t : Tx(kind == "wire", amount > 920.0)', "(pl.col('kind') == 'wire') & (pl.col('amount') > 920.0)"),
]
JOINS = [
    # (rule number, Tx condition, Acct condition, polars tx filter, polars acct filter)
    (6, 'kind == "card", amount > 760.0', 'tier == "gold"',
     "(pl.col('kind') == 'card') & (pl.col('amount') > 760.0)", "pl.col('tier') == 'gold'"),
    (7, 'kind == "wire", day < 88', 'tier == "silver"',
     "(pl.col('kind') == 'wire') & (pl.col('day') < 88)", "pl.col('tier') == 'silver'"),
    (8, "amount < 120.0", 'tier == "bronze", limit > 500.0',
     "pl.col('amount') < 120.0", "(pl.col('tier') == 'bronze') & (pl.col('limit') > 500.0)"),
    (9, 'kind == "cash", day > 276', 'tier == "gold"',
     "(pl.col('kind') == 'cash') & (pl.col('day') > 276)", "pl.col('tier') == 'gold'"),
    (10, 'kind == "card", amount < 240.0', 'tier != "gold", limit < 500.0',
     "(pl.col('kind') == 'card') & (pl.col('amount') < 240.0)",
     "(pl.col('tier') != 'gold') & (pl.col('limit') < 500.0)"),
]

SCHEMAS = {
    "Tx": {"id": "i64", "acct": "i64", "amount": "f64", "kind": "String", "day": "i64"},
    "Acct": {"acct": "i64", "tier": "String", "limit": "f64"},
    "Flag": {"tx": "i64", "rule": "i64"},
}


def drl(with_joins: bool) -> str:
    out = []
    for n, cond, _ in SINGLE:
        out.append(f'rule "r{n}" when {cond} then insert(new Flag($t.getId(), {n})); end')
    if with_joins:
        for n, tcond, acond, _, _ in JOINS:
            out.append(
                f'rule "r{n}" when $t : Tx({tcond}, $a : acct) Acct(acct == $a, {acond}) '
                f"then insert(new Flag($t.getId(), {n})); end"
            )
    return "\n".join(out)


def make_data(rows: int):
    import numpy as np
    import pyarrow as pa

    rng = np.random.default_rng(SEED)
    kinds = np.array(["card", "cash", "wire", "check"])
    tiers = np.array(["gold", "silver", "bronze"])
    tx = pa.table(
        {
            "id": pa.array(np.arange(rows, dtype=np.int64)),
            "acct": pa.array(rng.integers(0, ACCTS, rows, dtype=np.int64)),
            "amount": pa.array(np.round(rng.uniform(0.0, 1000.0, rows), 2)),
            "kind": pa.array(kinds[rng.integers(0, 4, rows)].tolist(), pa.string()),
            "day": pa.array(rng.integers(0, 365, rows, dtype=np.int64)),
        }
    )
    acct = pa.table(
        {
            "acct": pa.array(np.arange(ACCTS, dtype=np.int64)),
            "tier": pa.array(tiers[rng.integers(0, 3, ACCTS)].tolist(), pa.string()),
            "limit": pa.array(np.round(rng.uniform(0.0, 1000.0, ACCTS), 2)),
        }
    )
    return tx, acct


def rss_mb() -> float:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def peak_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def pairs_digest(tx_col, rule_col) -> list:
    pairs = sorted(zip(tx_col, rule_col))
    return [len(pairs), hash(tuple(pairs))]


def worker_varlox(rows: int, with_joins: bool) -> dict:
    import pyarrow as pa  # noqa: F401

    import varlox

    tx, acct = make_data(rows)
    base = rss_mb()
    text = drl(with_joins)
    c0 = time.process_time()
    t0 = time.perf_counter()
    try:
        s = varlox.Session(text, schemas=SCHEMAS)
    except ValueError as e:
        if with_joins and "not yet available" in str(e):
            return {"refused": str(e)}
        raise
    t1 = time.perf_counter()
    s.insert("Tx", tx)
    s.insert("Acct", acct)
    t2 = time.perf_counter()
    res = s.fire(fire_limit=10_000_000)
    t3 = time.perf_counter()
    flags = res.derived["Flag"].to_arrow()
    t4 = time.perf_counter()
    c4 = time.process_time()
    return {
        "cpu": c4 - c0,
        "build": t1 - t0, "ingest": t2 - t1, "fire": t3 - t2, "export": t4 - t3, "total": t4 - t0,
        "fired": res.fired, "derived": flags.num_rows,
        "digest": pairs_digest(flags.column("tx").to_pylist(), flags.column("rule").to_pylist()),
        "peak_mb": peak_mb(), "growth_mb": peak_mb() - base,
    }


def peer_result(flags, c0: float, t0: float, base: float) -> dict:
    """A peer's figures once its Flag table (pyarrow) is built; the clocks
    stop here."""
    t1 = time.perf_counter()
    c1 = time.process_time()
    return {
        "cpu": c1 - c0,
        "total": t1 - t0, "derived": flags.num_rows,
        "digest": pairs_digest(flags.column("tx").to_pylist(), flags.column("rule").to_pylist()),
        "peak_mb": peak_mb(), "growth_mb": peak_mb() - base,
    }


def worker_polars(rows: int, with_joins: bool) -> dict:
    import polars as pl

    tx_pa, acct_pa = make_data(rows)
    base = rss_mb()
    c0 = time.process_time()
    t0 = time.perf_counter()
    tx = pl.from_arrow(tx_pa)
    acct = pl.from_arrow(acct_pa)
    parts = []
    for n, _, flt in SINGLE:
        parts.append(tx.filter(eval(flt)).select(pl.col("id").alias("tx"), pl.lit(n, pl.Int64).alias("rule")))
    if with_joins:
        for n, _, _, tflt, aflt in JOINS:
            j = tx.filter(eval(tflt)).join(acct.filter(eval(aflt)).select("acct"), on="acct", how="inner")
            parts.append(j.select(pl.col("id").alias("tx"), pl.lit(n, pl.Int64).alias("rule")))
    flags = pl.concat(parts).to_arrow()
    return peer_result(flags, c0, t0, base)


def sql_cond(cond: str) -> str:
    return cond.replace("==", "=").replace('"', "'")


def worker_duckdb(rows: int, with_joins: bool) -> dict:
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
    parts = []
    for n, cond, _ in SINGLE:
        where = sql_cond(cond.split("Tx(", 1)[1].rstrip(")"))
        parts.append(f"SELECT id AS tx, {n}::BIGINT AS rule FROM tx WHERE {where.replace(',', ' AND')}")
    if with_joins:
        for n, tcond, acond, _, _ in JOINS:
            tw = " AND ".join(f"t.{c.strip()}" for c in sql_cond(tcond).split(","))
            aw = " AND ".join(f"a.{c.strip()}" for c in sql_cond(acond).split(","))
            parts.append(
                f"SELECT t.id AS tx, {n}::BIGINT AS rule FROM tx t JOIN acct a ON t.acct = a.acct WHERE {tw} AND {aw}"
            )
    flags = con.sql(" UNION ALL ".join(parts)).to_arrow_table()
    return peer_result(flags, c0, t0, base)


def spawn(kind: str, rows: int, with_joins: bool, env_extra: dict) -> dict:
    env = dict(os.environ, **env_extra)
    env.setdefault("OPENBLAS_NUM_THREADS", "1")  # no idle BLAS threads spinning beside the run
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", kind, "--rows", str(rows)]
    if not with_joins:
        cmd.append("--no-joins")
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])



def summary(runs: list, key: str = "total") -> str:
    xs = [r[key] for r in runs]
    return f"{median(xs):.3f} s [{min(xs):.3f}..{max(xs):.3f}]"


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=1, help="rounds; each contender runs once per round")
    ap.add_argument("--worker", choices=["varlox", "polars", "duckdb"], help=argparse.SUPPRESS)
    ap.add_argument("--no-joins", action="store_true", help="only the five single-pattern rules")
    args = ap.parse_args()

    if args.worker:
        fn = {"varlox": worker_varlox, "polars": worker_polars, "duckdb": worker_duckdb}[args.worker]
        print(json.dumps(fn(args.rows, not args.no_joins)))
        return

    with_joins = not args.no_joins
    first = spawn("varlox", args.rows, with_joins, {})
    note = ""
    if "refused" in first:
        note = f"joins refused by this engine build ({first['refused']}); five single-pattern rules only"
        with_joins = False
        first = spawn("varlox", args.rows, with_joins, {})
    vxs, p1s, pns, dds, dns = [first], [], [], [], []
    for k in range(args.repeat):
        if k:
            vxs.append(spawn("varlox", args.rows, with_joins, {}))
        p1s.append(spawn("polars", args.rows, with_joins, {"POLARS_MAX_THREADS": "1"}))
        dds.append(spawn("duckdb", args.rows, with_joins, {}))
        pns.append(spawn("polars", args.rows, with_joins, {}))
        dns.append(spawn("duckdb", args.rows, with_joins, {"BENCH_DUCKDB_THREADS": "default"}))
    vx, p1, pn, dd = vxs[0], p1s[0], pns[0], dds[0]
    med = {name: median([r["total"] for r in runs]) for name, runs in (("vx", vxs), ("p1", p1s), ("dd", dds), ("pn", pns), ("dn", dns))}
    cpu = {name: median([r["cpu"] for r in runs]) for name, runs in (("vx", vxs), ("p1", p1s), ("dd", dds))}

    rules = 10 if with_joins else 5
    print(f"session end to end: {args.rows:,} Tx facts (5 fields) + {ACCTS:,} Acct facts, {rules} rules; "
          f"{args.repeat} round(s), median [range]")
    if note:
        print(f"note: {note}")
    print(f"derived Flag facts: varlox {vx['derived']:,} ({vx['fired']:,} firings), polars {p1['derived']:,}, "
          f"duckdb {dd['derived']:,}")
    digests = {json.dumps(r["digest"]) for r in vxs + p1s + pns + dds + dns}
    print(f"same derived (tx, rule) pairs: {'yes' if len(digests) == 1 else 'NO'}")
    print(
        f"varlox: build {summary(vxs, 'build')}, ingest {summary(vxs, 'ingest')}, fire {summary(vxs, 'fire')}, "
        f"export {summary(vxs, 'export')}, total {summary(vxs)} (CPU {cpu['vx']:.3f} s); "
        f"peak RSS {vx['peak_mb']:.0f} MB (+{vx['growth_mb']:.0f} MB over the input)"
    )
    print(f"polars, 1 thread: {summary(p1s)} (CPU {cpu['p1']:.3f} s); peak RSS {p1['peak_mb']:.0f} MB (+{p1['growth_mb']:.0f} MB)")
    print(f"duckdb, 1 thread: {summary(dds)} (CPU {cpu['dd']:.3f} s); peak RSS {dd['peak_mb']:.0f} MB (+{dd['growth_mb']:.0f} MB)")
    print(f"polars, default threads: {summary(pns)} (all threads); peak RSS {pn['peak_mb']:.0f} MB (+{pn['growth_mb']:.0f} MB)")
    print(f"duckdb, default threads: {summary(dns)} (all threads); peak RSS {dns[0]['peak_mb']:.0f} MB (+{dns[0]['growth_mb']:.0f} MB)")
    print(f"ratio varlox / polars 1 thread: {med['vx'] / med['p1']:.1f}x (aim: at most 8x, reach for 3x); "
          f"/ duckdb 1 thread: {med['vx'] / med['dd']:.1f}x; / polars default threads: {med['vx'] / med['pn']:.1f}x; "
          f"/ duckdb default threads: {med['vx'] / med['dn']:.1f}x; "
          f"CPU time / polars 1 thread: {cpu['vx'] / cpu['p1']:.1f}x, / duckdb: {cpu['vx'] / cpu['dd']:.1f}x")


if __name__ == "__main__":
    main()
