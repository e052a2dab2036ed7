"""Arrow ingest and export: 1,000,000 rows x (i64, f64, utf8, bool,
decimal128(18,2)) from and to pyarrow, in cells per second.

- ingest: the table ingest of a session (Arrow C stream import, validation,
  conversion of every cell into an engine value). Measured as a Session
  construction whose second table is refused, so that the first table is
  ingested completely and nothing else runs (no engine is built);
- session build: the same table ingested and inserted into a new engine;
- export: a fire that builds the result table of the 1,000,000 facts (no
  rule matches them), then `pyarrow.table(t)` on it (the C stream hand-over,
  no copy) and pyarrow's own full validation of it.
Peer in the same run: polars reading the same pyarrow table through its
C stream (`polars.DataFrame(table)`) and pyarrow reading it back
(`pyarrow.table(df)`), both zero-copy consumers of the interface.

    python3 bench/arrow_io_bench.py [--rows N] [--repeat R]
"""

import argparse

import numpy as np
import pyarrow as pa

from timing import best
from varlox import _native

SCHEMA = {"i": "i64", "f": "f64", "s": "String", "b": "bool", "d": "decimal(18,2)"}
DRL = 'rule "never" when P(i == 0 && i == 1) then end'


def make_table(n):
    rng = np.random.default_rng(3)
    # Decimal128 cells from their unscaled values: two little-endian int64
    # words per cell, the high one the sign extension.
    unscaled = rng.integers(-(10**15), 10**15, n)
    words = np.column_stack([unscaled, np.where(unscaled < 0, -1, 0)]).astype(np.int64).ravel()
    dec = pa.Array.from_buffers(pa.decimal128(18, 2), n, [None, pa.py_buffer(words.tobytes())])
    return pa.table(
        {
            "i": rng.integers(-(2**62), 2**62, n),
            "f": rng.standard_normal(n),
            "s": pa.array([f"name-{k % 9973}" for k in range(n)]),
            "b": rng.integers(0, 2, n).astype(bool),
            "d": dec,
        }
    )


def refused_second_table(table):
    try:
        _native.Session(DRL, facts={"P": table, "Q": 0}, schemas={"P": SCHEMA, "Q": {}})
    except TypeError:
        return
    raise AssertionError("the second table was not refused")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    n = args.rows
    table = make_table(n)
    cells, fixed = 5 * n, 4 * n
    print(f"rows={n:,} columns=i64,f64,utf8,bool,decimal128(18,2)  cells={cells:,} (fixed-width {fixed:,})")

    t_ing, _ = best(lambda: refused_second_table(table), args.repeat)
    print(f"  ingest (to engine values)    {t_ing * 1e3:9.1f} ms  {cells / t_ing / 1e6:8.1f} M cells/s "
          f"({fixed / t_ing / 1e6:.1f} M fixed-width cells/s)")

    t_build, s = best(lambda: _native.Session(DRL, facts={"P": table}, schemas={"P": SCHEMA}), 1)
    print(f"  session build (ingest+insert){t_build * 1e3:9.1f} ms  {cells / t_build / 1e6:8.1f} M cells/s")

    t_fire, r = best(lambda: s.fire(), 1)
    print(f"  export: fire + result table  {t_fire * 1e3:9.1f} ms  {cells / t_fire / 1e6:8.1f} M cells/s")
    t = r.facts["P"]
    t_pa, out = best(lambda: pa.table(t), args.repeat)
    print(f"  export: pyarrow.table(t)     {t_pa * 1e3:9.3f} ms  {cells / t_pa / 1e6:8.1f} M cells/s (no copy)")
    out.validate(full=True)
    for c in table.column_names:
        assert out.column(c).equals(table.column(c)), f"the exported column {c} differs from the input"
    # The stream shares the table's buffers: two imports see the same memory.
    again = pa.table(t)
    assert out.column("i").chunk(0).buffers()[1].address == again.column("i").chunk(0).buffers()[1].address

    import polars as pl

    t_pl, df = best(lambda: pl.DataFrame(table), args.repeat)
    t_back, _ = best(lambda: pa.table(df), args.repeat)
    print(f"  peer: polars.DataFrame(table){t_pl * 1e3:9.3f} ms  {cells / t_pl / 1e6:8.1f} M cells/s")
    print(f"  peer: pyarrow.table(polars)  {t_back * 1e3:9.3f} ms  {cells / t_back / 1e6:8.1f} M cells/s")


if __name__ == "__main__":
    main()
