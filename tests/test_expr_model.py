"""derive.with_columns against a naive model: random expression trees over
random tables, several expressions per call, evaluated here a node at a time
over Python lists.

The tables are a few chunks of rows long (lengths around the 1024-row chunk
of the one-pass evaluator), some are slices of a larger table, and the
integer columns hold rare huge values and zero divisors, so some calls
overflow or divide by zero in a later chunk, in a null row (which must not
raise) or in a later expression (the first failing expression and node must
be the one reported)."""

import math
import random

import pyarrow as pa
import pytest

from varlox import derive as d
from varlox.derive import col, if_else, lit

I64_MIN, I64_MAX = -(2**63), 2**63 - 1
LENGTHS = (1, 63, 64, 65, 1000, 1023, 1024, 1025, 2047, 2048, 2049, 3100)
OFFSETS = (0, 3, 8, 64, 1029)  # slices: bitmaps re-aligned, values moved


class Fail(Exception):
    """A node failed: the first non-null failing row names the kind."""

    def __init__(self, kind, node_text):
        super().__init__(f"{kind} in {node_text}")


def ok_int(v):
    return I64_MIN <= v <= I64_MAX


def c_rem(a, b):
    r = abs(a) % abs(b)
    return -r if a < 0 else r


def f_div(x, y):
    if y == 0:
        if x == 0 or math.isnan(x):
            return math.nan
        return math.copysign(math.inf, x) * math.copysign(1.0, y)
    return x / y


def f_rem(x, y):
    if y == 0 or math.isinf(x):
        return math.nan
    return math.fmod(x, y)


def f_round(fn, x):
    if math.isinf(x) or math.isnan(x):
        return x
    r = float(fn(x))
    return math.copysign(0.0, x) if r == 0 else r  # floor(-0.0), ceil(-0.5): -0.0


def int_op(op, a, b):
    """(value, failure kind or None) of a checked i64 op on valid rows."""
    if op in ("floordiv", "rem"):
        if b == 0:
            return None, "division by zero"
        if a == I64_MIN and b == -1:
            return None, "integer overflow"
        return (a // b if op == "floordiv" else c_rem(a, b)), None
    v = {"add": a + b, "sub": a - b, "mul": a * b}[op]
    return (v, None) if ok_int(v) else (None, "integer overflow")


F_OPS = {
    "add": lambda x, y: x + y,
    "sub": lambda x, y: x - y,
    "mul": lambda x, y: x * y,
    "div": f_div,
    "rem": f_rem,
}
CMP = {
    "eq": (lambda x, y: x == y, lambda e, f: e == f),
    "neq": (lambda x, y: x != y, lambda e, f: e != f),
    "lt": (lambda x, y: x < y, lambda e, f: e < f),
    "lt_eq": (lambda x, y: x <= y, lambda e, f: e <= f),
    "gt": (lambda x, y: x > y, lambda e, f: e > f),
    "gt_eq": (lambda x, y: x >= y, lambda e, f: e >= f),
}
SYM = {"add": "+", "sub": "-", "mul": "*", "div": "/", "floordiv": "//", "rem": "%",
       "eq": "==", "neq": "!=", "lt": "<", "lt_eq": "<=", "gt": ">", "gt_eq": ">="}
PY_BIN = {"add": "__add__", "sub": "__sub__", "mul": "__mul__", "div": "__truediv__", "floordiv": "__floordiv__", "rem": "__mod__"}


def lift(ty, col_values):
    return [None if v is None else float(v) for v in col_values] if ty == "f64" else col_values


class Node:
    """An expression with its type, its naive column evaluation and its text
    in the notation of the error messages."""

    def __init__(self, expr, ty, run, txt):
        self.expr, self.ty, self.run, self.txt = expr, ty, run, txt


def lit_text(v):
    return "1e300" if v == 1e300 else repr(v)


class Gen:
    def __init__(self, rng):
        self.r = rng

    def leaf(self, ty):
        r = self.r
        if ty == "i64":
            if r.random() < 0.75:
                name = r.choice(["a", "b", "c"])
                return Node(col(name), ty, lambda t, n=name: list(t[n]), f'col("{name}")')
            v = r.choice([0, 1, -1, 2, 3, -7, 1 << 40])
        elif ty == "f64":
            if r.random() < 0.75:
                name = r.choice(["x", "y"])
                return Node(col(name), ty, lambda t, n=name: list(t[n]), f'col("{name}")')
            v = r.choice([0.0, -0.0, 0.5, -2.0, 1e300, 3.25])
        else:
            if r.random() < 0.6:
                return Node(col("p"), ty, lambda t: list(t["p"]), 'col("p")')
            v = r.random() < 0.5
        return Node(lit(v), ty, lambda t, v=v: [v] * t["#rows"], lit_text(v))

    def num(self, ty, depth):
        r = self.r
        if depth <= 0 or r.random() < 0.25:
            return self.leaf(ty)
        k = r.randrange(7)
        if k <= 2:
            return self.arith(ty, depth)
        if k == 3:
            return self.if_else(ty, depth)
        if k == 4 and ty == "f64":
            x = self.num(r.choice(["i64", "f64"]), depth - 1)
            if x.ty == "i64":
                return Node(x.expr.cast("f64"), ty, lambda t: lift("f64", x.run(t)), x.txt + '.cast("f64")')
            fn = r.choice(["floor", "ceil"])
            m = math.floor if fn == "floor" else math.ceil
            return Node(getattr(x.expr, fn)(), ty, lambda t: [None if v is None else f_round(m, v) for v in x.run(t)],
                        f"{x.txt}.{fn}()")
        x = self.num(ty, depth - 1)
        neg = r.random() < 0.5
        e = -x.expr if neg else abs(x.expr)
        txt = f"(-{x.txt})" if neg else f"{x.txt}.abs()"

        def run(t):
            out = []
            for v in x.run(t):
                if v is None:
                    out.append(None)
                    continue
                w = -v if neg else abs(v)
                if ty == "i64" and not ok_int(w):
                    raise Fail("integer overflow", txt)
                out.append(w)
            return out

        return Node(e, ty, run, txt)

    def arith(self, ty, depth):
        r = self.r
        if ty == "i64":
            op = r.choice(["add", "sub", "mul", "mul", "floordiv", "rem"])
            lt = rt = "i64"
        else:
            op = r.choice(["add", "sub", "mul", "div", "rem"])
            lt, rt = ("i64", "i64") if op == "div" and r.random() < 0.3 else r.choice(
                [("f64", "f64"), ("i64", "f64"), ("f64", "i64")])
        x, y = self.num(lt, depth - 1), self.num(rt, depth - 1)
        e = getattr(x.expr, PY_BIN[op])(y.expr)
        txt = f"({x.txt} {SYM[op]} {y.txt})"

        def run(t):
            xs, ys = x.run(t), y.run(t)
            out = []
            for u, v in zip(xs, ys):
                if u is None or v is None:
                    out.append(None)
                elif ty == "i64":
                    w, fail = int_op(op, u, v)
                    if fail:
                        raise Fail(fail, txt)
                    out.append(w)
                else:
                    out.append(F_OPS[op](float(u), float(v)))
            return out

        return Node(e, ty, run, txt)

    def if_else(self, ty, depth):
        c = self.boolean(depth - 1)
        tt, et = (ty, ty) if ty != "f64" else self.r.choice([("f64", "f64"), ("i64", "f64"), ("f64", "i64")])
        a, b = self.any(tt, depth - 1), self.any(et, depth - 1)
        e = if_else(c.expr, a.expr, b.expr)

        def run(t):
            cs, xs, ys = c.run(t), lift(ty, a.run(t)), lift(ty, b.run(t))
            return [u if k else v for k, u, v in zip(cs, xs, ys)]

        return Node(e, ty, run, f"if_else({c.txt}, {a.txt}, {b.txt})")

    def any(self, ty, depth):
        return self.boolean(depth) if ty == "bool" else self.num(ty, depth)

    def boolean(self, depth):
        r = self.r
        if depth <= 0 or r.random() < 0.2:
            return self.leaf("bool")
        k = r.randrange(5)
        if k == 0:
            op = r.choice(list(CMP))
            lt, rt = r.choice([("i64", "i64"), ("f64", "f64"), ("i64", "f64"), ("f64", "i64")])
            x, y = self.num(lt, depth - 1), self.num(rt, depth - 1)
            name = {"eq": "__eq__", "neq": "__ne__", "lt": "__lt__", "lt_eq": "__le__", "gt": "__gt__", "gt_eq": "__ge__"}[op]
            e = getattr(x.expr, name)(y.expr)
            txt = f"({x.txt} {SYM[op]} {y.txt})"
            ints = lt == rt == "i64"
            f = CMP[op][0]

            def run(t):
                out = []
                for u, v in zip(x.run(t), y.run(t)):
                    out.append(None if u is None or v is None else f(u, v) if ints else f(float(u), float(v)))
                return out

            return Node(e, "bool", run, txt)
        if k in (1, 2):
            x, y = self.boolean(depth - 1), self.boolean(depth - 1)
            is_and = k == 1
            e = x.expr & y.expr if is_and else x.expr | y.expr

            def run(t):
                out = []
                for u, v in zip(x.run(t), y.run(t)):
                    decide = False if is_and else True
                    if u is decide or v is decide:
                        out.append(decide)
                    elif u is None or v is None:
                        out.append(None)
                    else:
                        out.append(not decide)
                return out

            return Node(e, "bool", run, f"({x.txt} {'&' if is_and else '|'} {y.txt})")
        if k == 3:
            x = self.boolean(depth - 1)
            return Node(~x.expr, "bool", lambda t: [None if v is None else not v for v in x.run(t)], f"(~{x.txt})")
        x = self.any(r.choice(["i64", "f64", "bool"]), depth - 1) if r.random() < 0.8 else None
        want_null = r.random() < 0.5
        if x is None:  # a text column: only its nulls are read
            x = Node(col("s"), "utf8", lambda t: list(t["s"]), 'col("s")')
        e = x.expr.is_null() if want_null else x.expr.is_not_null()
        return Node(e, "bool", lambda t: [(v is None) == want_null for v in x.run(t)],
                    x.txt + (".is_null()" if want_null else ".is_not_null()"))


def random_columns(rng, n):
    def maybe(v):
        return None if rng.random() < 0.15 else v

    def big():
        return rng.choice([I64_MAX, I64_MIN, 1 << 62, -(1 << 62), 3 << 61])

    return {
        # Rare huge values: roughly one call in three overflows somewhere.
        "a": [maybe(big() if rng.random() < 0.0007 else rng.randint(-1000, 1000)) for _ in range(n)],
        "b": [maybe(rng.randint(-3, 3)) for _ in range(n)],  # zero divisors
        "c": [maybe(rng.choice([-5, -2, -1, 1, 2, 7])) for _ in range(n)],
        "x": [maybe(rng.choice([0.0, -0.0, 2.5, -1e308, math.inf, math.nan, rng.uniform(-9, 9)])) for _ in range(n)],
        "y": [maybe(rng.uniform(-4, 4)) for _ in range(n)],
        "p": [maybe(rng.random() < 0.5) for _ in range(n)],
        "s": [maybe(rng.choice(["", "q", "qq"])) for _ in range(n)],
    }


ARROW = {"a": pa.int64(), "b": pa.int64(), "c": pa.int64(), "x": pa.float64(), "y": pa.float64(), "p": pa.bool_(), "s": pa.string()}
TYPES = {"i64": pa.int64(), "f64": pa.float64(), "bool": pa.bool_()}


def same(u, v):
    if u is None or v is None:
        return u is v
    if isinstance(u, float) and isinstance(v, float):
        return (math.isnan(u) and math.isnan(v)) or (u == v and math.copysign(1, u) == math.copysign(1, v))
    return type(u) is type(v) and u == v


def test_random_calls_agree_with_the_naive_model():
    rng = random.Random(20261218)
    gen = Gen(rng)
    failures = outcomes = 0
    for trial in range(300):
        n = rng.choice(LENGTHS)
        off = rng.choice(OFFSETS) if rng.random() < 0.4 else 0
        cols = random_columns(rng, n + off)
        table = pa.table({k: pa.array(v, ARROW[k]) for k, v in cols.items()}).slice(off, n)
        model = {k: v[off:] for k, v in cols.items()}
        model["#rows"] = n
        nodes = {f"o{k}": gen.any(rng.choice(["i64", "i64", "f64", "bool"]), rng.randint(1, 4)) for k in range(rng.randint(1, 4))}
        want, failed = {}, None
        for name, node in nodes.items():  # keyword order, a node at a time
            try:
                want[name] = lift(node.ty, node.run(model))
            except Fail as f:
                failed = (name, str(f))
                break
        exprs = {k: v.expr for k, v in nodes.items()}
        if failed:
            failures += 1
            with pytest.raises(ValueError) as err:
                d.with_columns(table, **exprs)
            msg = str(err.value)
            assert msg.startswith(f"derive.with_columns.{failed[0]}: {failed[1]} "), (trial, msg, failed)
            continue
        outcomes += 1
        out = d.with_columns(table, **exprs).to_arrow()
        for name, node in nodes.items():
            got = out.column(name)
            assert got.type == TYPES[node.ty], (trial, name, repr(node.expr))
            vals = got.to_pylist()
            bad = [i for i, (u, v) in enumerate(zip(vals, want[name])) if not same(u, v)]
            assert len(vals) == n and not bad, (trial, n, off, repr(node.expr), bad[:3])
    assert failures >= 5 and outcomes >= 30, (failures, outcomes)


@pytest.mark.parametrize(
    "exprs, failing",
    [
        # Overflow in the second chunk of the first expression wins over a
        # division by zero in the first chunk of the second.
        ({"u": col("a") * 4, "v": col("a") // 0}, 'u: integer overflow in (col("a") * 4)'),
        ({"v": col("a") // 0, "u": col("a") * 4}, 'v: division by zero in (col("a") // 0)'),
        # The inner node raises before the outer one would.
        ({"u": (col("a") * 4 + (1 << 62)) * 8}, 'u: integer overflow in (col("a") * 4)'),
    ],
)
def test_first_failing_expression_and_node_are_reported(exprs, failing):
    n = 2500
    a = [i for i in range(n)]
    a[2000] = 1 << 62
    with pytest.raises(ValueError) as err:
        d.with_columns({"a": a}, **exprs)
    assert str(err.value).startswith("derive.with_columns." + failing)


def test_failing_rows_under_nulls_do_not_raise():
    a = [None if i % 700 == 0 else i for i in range(2100)]
    b = [0 if i % 700 == 0 else 1 for i in range(2100)]
    big = pa.array([I64_MAX if v is None else v for v in a], pa.int64(), mask=pa.array([v is None for v in a]))
    out = d.with_columns(pa.table({"a": big, "b": b}), m=col("a") * 2 + 1, q=col("a") // col("b")).to_pylist()
    assert [r["m"] for r in out[:3]] == [None, 3, 5] and out[1400]["m"] is None and out[1400]["q"] is None
    assert out[1401]["q"] == 1401 and out[2099]["m"] == 4199
