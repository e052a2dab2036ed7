"""Differential test: random expression trees evaluated by derive_filter /
derive_with_columns and by the equivalent polars expressions over random
tables with nulls must agree. Seeded and bounded in time.

Only ops whose semantics polars shares are generated: comparisons (no NaN
reaches one: polars orders NaN as a value), Kleene and/or, float arithmetic,
small-integer arithmetic (no overflow), in-range casts to f64 and i64, string
predicates with literal needles, fill_null, if_else, null tests.
"""

import math
import os
import random
import time

import pytest

pl = pytest.importorskip("polars")

from varlox import derive as d  # noqa: E402

SEED = int(os.environ.get("VARLOX_DIFF_SEED", "20251216"))
BUDGET_S = float(os.environ.get("VARLOX_DIFF_SECONDS", "20"))
ROWS = 64

NUM = ("i64", "f64")
COLS = {"i64": ["a", "b"], "f64": ["x", "y"], "bool": ["p", "q"], "utf8": ["s", "t"]}
PL_TYPE = {"i64": pl.Int64, "f64": pl.Float64, "bool": pl.Boolean, "utf8": pl.String}
WORDS = ["", "a", "ab", "abc", "b", "ba", "\u00e9", "x\u00e9", "abcab"]


def random_table(rng):
    def maybe(v):
        return None if rng.random() < 0.2 else v

    return {
        "a": [maybe(rng.randint(-20, 20)) for _ in range(ROWS)],
        "b": [maybe(rng.randint(-3, 3)) for _ in range(ROWS)],
        "x": [maybe(rng.choice([0.0, -0.0, 0.5, -1.25, 3.0, 1e10, -7.75, rng.uniform(-50, 50)])) for _ in range(ROWS)],
        "y": [maybe(rng.uniform(-5, 5)) for _ in range(ROWS)],
        "p": [maybe(rng.random() < 0.5) for _ in range(ROWS)],
        "q": [maybe(rng.random() < 0.5) for _ in range(ROWS)],
        "s": [maybe(rng.choice(WORDS)) for _ in range(ROWS)],
        "t": [maybe(rng.choice(WORDS)) for _ in range(ROWS)],
    }


class Gen:
    """Builds a pair (varlox Expr, polars Expr) of a requested type."""

    def __init__(self, rng):
        self.rng = rng

    def leaf(self, ty):
        r = self.rng
        if r.random() < 0.7:
            name = r.choice(COLS[ty])
            return d.col(name), pl.col(name)
        if ty == "i64":
            v = r.randint(-5, 5)
        elif ty == "f64":
            v = r.choice([0.5, -2.0, 0.0, 1.5, 10.25])
        elif ty == "bool":
            v = r.random() < 0.5
        else:
            v = r.choice(WORDS)
        return d.lit(v), pl.lit(v, dtype=PL_TYPE[ty])

    def num(self, ty, depth):
        """An expression of numeric type `ty`."""
        r = self.rng
        if depth <= 0 or r.random() < 0.3:
            return self.leaf(ty)
        k = r.randrange(6)
        if k == 0:  # arithmetic; i64 stays small enough never to overflow
            op = r.choice(["+", "-", "*"])
            if ty == "f64":
                lt, rt = r.choice([("f64", "f64"), ("i64", "f64"), ("f64", "i64")])
            else:
                lt = rt = "i64"
            (va, pa_), (vb, pb) = self.num(lt, depth - 2), self.num(rt, depth - 2)
            if lt != rt:
                pa_, pb = pa_.cast(pl.Float64), pb.cast(pl.Float64)
            return {"+": (va + vb, pa_ + pb), "-": (va - vb, pa_ - pb), "*": (va * vb, pa_ * pb)}[op]
        if k == 1:
            (va, pa_), (vb, pb) = self.num(ty, depth - 1), self.num(ty, depth - 1)
            return va.fill_null(vb), pa_.fill_null(pb)
        if k == 2:
            (vc, pc) = self.boolean(depth - 1)
            (vt, pt), (ve, pe) = self.num(ty, depth - 1), self.num(ty, depth - 1)
            return d.if_else(vc, vt, ve), pl.when(pc).then(pt).otherwise(pe)
        if k == 3 and ty == "f64":
            v, p = self.num("i64", depth - 1)
            return v.cast("f64"), p.cast(pl.Float64)
        if k == 3:  # an in-range cast to i64: of integral doubles
            v, p = self.num("i64", depth - 1)
            return v.cast("f64").cast("i64"), p.cast(pl.Float64).cast(pl.Int64)
        if k == 4:
            v, p = self.num(ty, depth - 1)
            return (-v, -p) if r.random() < 0.5 else (v.abs(), p.abs())
        if k == 5 and ty == "i64":
            v, p = self.leaf("utf8")
            return v.str_len(), p.str.len_bytes().cast(pl.Int64)
        return self.leaf(ty)

    def text(self, depth):
        r = self.rng
        if depth <= 0 or r.random() < 0.5:
            return self.leaf("utf8")
        k = r.randrange(3)
        if k == 0:
            (va, pa_), (vb, pb) = self.text(depth - 1), self.text(depth - 1)
            return va.fill_null(vb), pa_.fill_null(pb)
        if k == 1:
            (vc, pc) = self.boolean(depth - 1)
            (vt, pt), (ve, pe) = self.text(depth - 1), self.text(depth - 1)
            return d.if_else(vc, vt, ve), pl.when(pc).then(pt).otherwise(pe)
        (va, pa_), (vb, pb) = self.text(depth - 1), self.text(depth - 1)
        return va.concat(vb), pa_ + pb

    def boolean(self, depth):
        r = self.rng
        if depth <= 0 or r.random() < 0.15:
            return self.leaf("bool")
        k = r.randrange(8)
        if k == 0:
            ty = r.choice(NUM + ("utf8",))
            if ty == "utf8":
                (va, pa_), (vb, pb) = self.text(depth - 1), self.text(depth - 1)
            else:
                lt, rt = r.choice([(ty, ty), ("i64", "f64"), ("f64", "i64")])
                (va, pa_), (vb, pb) = self.num(lt, depth - 1), self.num(rt, depth - 1)
                if lt != rt:
                    pa_, pb = pa_.cast(pl.Float64), pb.cast(pl.Float64)
            op = r.choice(["==", "!=", "<", "<=", ">", ">="])
            return {
                "==": (va == vb, pa_ == pb), "!=": (va != vb, pa_ != pb), "<": (va < vb, pa_ < pb),
                "<=": (va <= vb, pa_ <= pb), ">": (va > vb, pa_ > pb), ">=": (va >= vb, pa_ >= pb),
            }[op]
        if k in (1, 2):
            (va, pa_), (vb, pb) = self.boolean(depth - 1), self.boolean(depth - 1)
            return (va & vb, pa_ & pb) if k == 1 else (va | vb, pa_ | pb)
        if k == 3:
            v, p = self.boolean(depth - 1)
            return ~v, ~p
        if k == 4:
            ty = r.choice(list(COLS))
            v, p = self.any(ty, depth - 1)
            return (v.is_null(), p.is_null()) if r.random() < 0.5 else (v.is_not_null(), p.is_not_null())
        if k == 5:
            (vs, ps) = self.text(depth - 1)
            needle = r.choice(WORDS)
            m = r.randrange(3)
            if m == 0:
                return vs.str_contains(needle), ps.str.contains(needle, literal=True)
            if m == 1:
                return vs.str_starts_with(needle), ps.str.starts_with(needle)
            return vs.str_ends_with(needle), ps.str.ends_with(needle)
        if k == 6:
            (va, pa_), (vb, pb) = self.boolean(depth - 1), self.boolean(depth - 1)
            return va.fill_null(vb), pa_.fill_null(pb)
        (vc, pc) = self.boolean(depth - 1)
        (vt, pt), (ve, pe) = self.boolean(depth - 1), self.boolean(depth - 1)
        return d.if_else(vc, vt, ve), pl.when(pc).then(pt).otherwise(pe)

    def any(self, ty, depth):
        if ty == "bool":
            return self.boolean(depth)
        if ty == "utf8":
            return self.text(depth)
        return self.num(ty, depth)


def same(u, v):
    if u is None or v is None:
        return u is v
    if isinstance(u, float) or isinstance(v, float):
        return (math.isnan(u) and math.isnan(v)) or u == v
    return u == v


def test_random_trees_agree_with_polars():
    rng = random.Random(SEED)
    gen = Gen(rng)
    deadline = time.monotonic() + BUDGET_S
    checked = 0
    while time.monotonic() < deadline and checked < 600:
        data = random_table(rng)
        df = pl.DataFrame(data, schema={k: PL_TYPE[t] for t, ns in COLS.items() for k in ns})
        source = data if rng.random() < 0.5 else df  # dict ingest and Arrow stream ingest
        depth = rng.randint(1, 5)
        # Filter.
        vpred, ppred = gen.boolean(depth)
        ours = d.filter(source, vpred).to_pylist()
        theirs = df.filter(ppred).to_dicts()
        assert len(ours) == len(theirs), repr(vpred)
        for r1, r2 in zip(ours, theirs):
            assert all(same(r1[k], r2[k]) for k in r1), (repr(vpred), r1, r2)
        # A computed column of each type.
        ty = rng.choice(list(COLS))
        vexpr, pexpr = gen.any(ty, depth)
        ours = [r["out"] for r in d.with_columns(source, out=vexpr).to_pylist()]
        theirs = df.with_columns(pexpr.cast(PL_TYPE[ty]).alias("out"))["out"].to_list()
        assert len(ours) == len(theirs) == ROWS, repr(vexpr)
        for i, (u, v) in enumerate(zip(ours, theirs)):
            assert same(u, v), (repr(vexpr), i, u, v)
        checked += 1
    assert checked >= 20
