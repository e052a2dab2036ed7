"""Column expressions over tables: filter rows, append computed columns.

Build expressions with :func:`col`, :func:`lit` and :func:`if_else`, combine
them with Python operators and methods, and run them with :func:`filter` or
:func:`with_columns`::

    from varlox import derive as d

    hot = d.filter(table, (d.col("temp") > 30) & d.col("city").str_starts_with("S"))
    out = d.with_columns(
        table,
        temp_f=d.col("temp") * 9 / 5 + 32,
        label=d.if_else(d.col("temp").is_null(), d.lit("n/a"), d.lit("ok")),
    )

Tables are anything with ``__arrow_c_stream__`` (pyarrow tables, polars data
frames, ...) or a dict of column lists; results are :class:`varlox.Table`.

The language is typed: ``i64``, ``f64``, ``bool`` and ``utf8`` values, each
possibly null. Integer arithmetic is exact and raises on overflow or division
by zero (``.cast("f64")`` an operand for IEEE semantics); ``/`` and ``**``
always compute in f64; comparisons and arithmetic with a null give null;
``&`` and ``|`` follow three-valued (Kleene) logic; :func:`filter` keeps the
rows whose predicate is true and drops false and null rows.

Each expression is a plain tree of dicts (``Expr.to_dict()``); the native
module reads only those dicts.
"""

from __future__ import annotations

from typing import Any, Literal, Mapping, Union

from . import _native

__all__ = [
    "Expr",
    "col",
    "lit",
    "if_else",
    "filter",
    "with_columns",
    "haversine",
    "pair_candidates",
    "closing",
]

#: A Python value that becomes a literal where an expression is expected.
Scalar = Union[bool, int, float, str]
#: Anything accepted where an expression operand is expected.
IntoExpr = Union["Expr", Scalar]


class Expr:
    """A column expression: a node of the expression tree.

    Expressions are immutable; every operator and method returns a new one.
    Python scalars used as operands become literals (``col("a") + 1``).
    An expression has no truth value: use ``&``, ``|`` and ``~`` instead of
    ``and``, ``or`` and ``not``, and parenthesise comparisons
    (``(col("a") > 0) & (col("b") < 1)``).
    """

    __slots__ = ("_node",)
    __hash__ = None  # type: ignore[assignment]  # == builds an expression

    def __init__(self, node: Mapping[str, Any]) -> None:
        self._node = dict(node)

    def to_dict(self) -> dict:
        """The expression as the nested dicts the native module reads."""
        return _deep(self._node)

    def __repr__(self) -> str:
        return _render(self._node)

    def __bool__(self) -> bool:
        raise TypeError(
            "an expression has no truth value: use & | ~ instead of and/or/not, "
            "and parenthesise comparisons, e.g. (col('a') > 0) & (col('b') < 1)"
        )

    # -- arithmetic ---------------------------------------------------------
    def __add__(self, other: IntoExpr) -> Expr:
        return _bin("add", self, other)

    def __radd__(self, other: IntoExpr) -> Expr:
        return _bin("add", other, self)

    def __sub__(self, other: IntoExpr) -> Expr:
        return _bin("sub", self, other)

    def __rsub__(self, other: IntoExpr) -> Expr:
        return _bin("sub", other, self)

    def __mul__(self, other: IntoExpr) -> Expr:
        return _bin("mul", self, other)

    def __rmul__(self, other: IntoExpr) -> Expr:
        return _bin("mul", other, self)

    def __truediv__(self, other: IntoExpr) -> Expr:
        """Division in f64 (IEEE: x / 0 is inf or NaN), also for two i64."""
        return _bin("div", self, other)

    def __rtruediv__(self, other: IntoExpr) -> Expr:
        return _bin("div", other, self)

    def __floordiv__(self, other: IntoExpr) -> Expr:
        """Integer floor division (i64 only); raises on a zero divisor."""
        return _bin("floordiv", self, other)

    def __rfloordiv__(self, other: IntoExpr) -> Expr:
        return _bin("floordiv", other, self)

    def __mod__(self, other: IntoExpr) -> Expr:
        """Remainder with the sign of the dividend (-7 % 2 == -1)."""
        return _bin("rem", self, other)

    def __rmod__(self, other: IntoExpr) -> Expr:
        return _bin("rem", other, self)

    def __pow__(self, other: IntoExpr) -> Expr:
        """Power in f64, also for two i64."""
        return _bin("pow", self, other)

    def __rpow__(self, other: IntoExpr) -> Expr:
        return _bin("pow", other, self)

    def __neg__(self) -> Expr:
        return _un("neg", self)

    def __pos__(self) -> Expr:
        return self

    def __abs__(self) -> Expr:
        return _un("abs", self)

    # -- comparison and logic -----------------------------------------------
    def __eq__(self, other: IntoExpr) -> Expr:  # type: ignore[override]
        return _bin("eq", self, other)

    def __ne__(self, other: IntoExpr) -> Expr:  # type: ignore[override]
        return _bin("neq", self, other)

    def __lt__(self, other: IntoExpr) -> Expr:
        return _bin("lt", self, other)

    def __le__(self, other: IntoExpr) -> Expr:
        return _bin("lt_eq", self, other)

    def __gt__(self, other: IntoExpr) -> Expr:
        return _bin("gt", self, other)

    def __ge__(self, other: IntoExpr) -> Expr:
        return _bin("gt_eq", self, other)

    def __and__(self, other: IntoExpr) -> Expr:
        """Kleene and: false if either side is false, else null if either is null."""
        return _bin("and", self, other)

    def __rand__(self, other: IntoExpr) -> Expr:
        return _bin("and", other, self)

    def __or__(self, other: IntoExpr) -> Expr:
        """Kleene or: true if either side is true, else null if either is null."""
        return _bin("or", self, other)

    def __ror__(self, other: IntoExpr) -> Expr:
        return _bin("or", other, self)

    def __invert__(self) -> Expr:
        """Logical not of a boolean expression."""
        return _un("not", self)

    # -- nulls --------------------------------------------------------------
    def is_null(self) -> Expr:
        """True where the value is null (never null itself)."""
        return _un("is_null", self)

    def is_not_null(self) -> Expr:
        """True where the value is not null (never null itself)."""
        return _un("is_not_null", self)

    def fill_null(self, value: IntoExpr) -> Expr:
        """The value, or `value` where it is null (same type, or two numerics)."""
        return _bin("fill_null", self, value)

    # -- numeric ------------------------------------------------------------
    def abs(self) -> Expr:
        """Absolute value (i64 stays i64 and raises on the minimum)."""
        return _un("abs", self)

    def floor(self) -> Expr:
        """Round down (i64 unchanged)."""
        return _un("floor", self)

    def ceil(self) -> Expr:
        """Round up (i64 unchanged)."""
        return _un("ceil", self)

    def round(self, ndigits: int = 0) -> Expr:
        """Round half away from zero on the shortest decimal text of each value.

        ``2.675`` rounds to ``2.68`` (as the decimal 2.675 would); a negative
        `ndigits` rounds to tens, hundreds, ... An i64 operand takes only
        ``ndigits=0``.
        """
        return Expr({"op": "round", "args": [_node(self)], "ndigits": ndigits})

    def sqrt(self) -> Expr:
        """Square root in f64; raises for a negative value."""
        return _un("sqrt", self)

    def sin(self) -> Expr:
        """Sine in f64 (radians); raises for an infinite value."""
        return _un("sin", self)

    def cos(self) -> Expr:
        """Cosine in f64 (radians); raises for an infinite value."""
        return _un("cos", self)

    def tan(self) -> Expr:
        """Tangent in f64 (radians); raises for an infinite value."""
        return _un("tan", self)

    def asin(self) -> Expr:
        """Arc sine in f64; raises outside [-1, 1]."""
        return _un("asin", self)

    def acos(self) -> Expr:
        """Arc cosine in f64; raises outside [-1, 1]."""
        return _un("acos", self)

    def atan(self) -> Expr:
        """Arc tangent in f64."""
        return _un("atan", self)

    def ln(self) -> Expr:
        """Natural logarithm in f64; raises for zero or a negative value."""
        return _un("ln", self)

    def log10(self) -> Expr:
        """Base-10 logarithm in f64; raises for zero or a negative value."""
        return _un("log10", self)

    def exp(self) -> Expr:
        """e to the power of the value, in f64."""
        return _un("exp", self)

    def degrees(self) -> Expr:
        """Radians to degrees, in f64."""
        return _un("degrees", self)

    def radians(self) -> Expr:
        """Degrees to radians, in f64."""
        return _un("radians", self)

    def cast(self, to: Literal["i64", "f64"]) -> Expr:
        """Convert a numeric value: to "f64" (nearest double) or to "i64"
        (round half to even; raises for NaN, inf and values out of range)."""
        return Expr({"op": "cast", "args": [_node(self)], "to": to})

    # -- text ---------------------------------------------------------------
    def str_contains(self, other: IntoExpr) -> Expr:
        """True where `other` occurs in the text (bytes, case-sensitive)."""
        return _bin("str_contains", self, other)

    def str_starts_with(self, other: IntoExpr) -> Expr:
        """True where the text begins with `other`."""
        return _bin("str_starts_with", self, other)

    def str_ends_with(self, other: IntoExpr) -> Expr:
        """True where the text ends with `other`."""
        return _bin("str_ends_with", self, other)

    def str_len(self) -> Expr:
        """Length of the text in UTF-8 bytes (not characters)."""
        return _un("str_len", self)

    def concat(self, other: IntoExpr) -> Expr:
        """The text followed by `other` (null if either is null)."""
        return _bin("concat", self, other)

    def regexp_matches(self, pattern: str) -> Expr:
        """True where the regular expression matches anywhere in the text."""
        return Expr({"op": "regexp_matches", "args": [_node(self)], "pattern": pattern})

    def regexp_full_match(self, pattern: str) -> Expr:
        """True where the regular expression matches the whole text."""
        return Expr({"op": "regexp_full_match", "args": [_node(self)], "pattern": pattern})


def col(name: str) -> Expr:
    """The input column `name` (exact, case-sensitive)."""
    return Expr({"op": "col", "name": name})


def lit(value: Scalar) -> Expr:
    """A literal: bool, int (64-bit), finite float or str.

    ``None`` has no type: test nulls with ``.is_null()`` and replace them
    with ``.fill_null(x)``.
    """
    return Expr({"op": "lit", "value": value})


def if_else(cond: IntoExpr, then: IntoExpr, otherwise: IntoExpr) -> Expr:
    """`then` where `cond` is true, `otherwise` where it is false or null.

    Both branches are computed for every row (an error in either raises even
    where it is not chosen); numeric branches of different types give f64.
    """
    return Expr({"op": "if_else", "args": [_node(cond), _node(then), _node(otherwise)]})


def filter(data: Any, pred: IntoExpr) -> "_native.Table":
    """SQL WHERE: the rows of `data` where `pred` is true, in input order.

    False and null rows drop. The output has the input's columns, with
    integer columns widened to i64, floats to f64 and strings to utf8.
    """
    return _native.derive_filter(data, _node(pred))


def with_columns(data: Any, **named_exprs: IntoExpr) -> "_native.Table":
    """The input columns, then one computed column per keyword, in order.

    Expressions see the input columns only (a column computed here cannot be
    read by a later keyword). New names must not exist in the input; the
    name ``handle`` is reserved.
    """
    return _native.derive_with_columns(data, {k: _node(v) for k, v in named_exprs.items()})


def haversine(
    data: Any,
    lat1: str = "lat1",
    lon1: str = "lon1",
    lat2: str = "lat2",
    lon2: str = "lon2",
    out: str = "dist_m",
) -> "_native.Table":
    """Append `out`: great-circle distance in whole metres between two points per row."""
    return _native.derive_haversine(data, lat1, lon1, lat2, lon2, out)


def pair_candidates(
    data: Any, id: str = "id", lat: str = "lat", lon: str = "lon", radius_m: float = 25000.0
) -> "_native.Table":
    """Candidate pairs of rows that may lie within `radius_m` of each other."""
    return _native.derive_pair_candidates(data, id, lat, lon, radius_m)


def closing(
    state: dict,
    ts: int,
    data: Any,
    key: str = "key",
    dist: str = "dist_m",
    ttl_ms: int = 60000,
    out: str = "closing",
) -> "_native.Table":
    """Append `out`: per key, whether the distance is closing (state kept in `state`)."""
    return _native.derive_closing(state, ts, data, key, dist, ttl_ms, out)


# -- helpers -----------------------------------------------------------------


def _node(x: Any) -> Any:
    """The dict node of an operand: an Expr's tree, a Python scalar as a
    literal; anything else is passed on for the native module to judge."""
    if isinstance(x, Expr):
        return x._node
    if isinstance(x, (bool, int, float, str)) or x is None:
        return {"op": "lit", "value": x}
    return x


def _un(op: str, x: IntoExpr) -> Expr:
    return Expr({"op": op, "args": [_node(x)]})


def _bin(op: str, a: IntoExpr, b: IntoExpr) -> Expr:
    return Expr({"op": op, "args": [_node(a), _node(b)]})


def _deep(node: Any) -> Any:
    if isinstance(node, dict):
        return {k: _deep(v) for k, v in node.items()}
    if isinstance(node, list):
        return [_deep(v) for v in node]
    return node


_SYMBOLS = {
    "add": "+", "sub": "-", "mul": "*", "div": "/", "floordiv": "//", "rem": "%",
    "pow": "**", "eq": "==", "neq": "!=", "lt": "<", "lt_eq": "<=", "gt": ">",
    "gt_eq": ">=", "and": "&", "or": "|",
}


def _render(n: Any) -> str:
    """The builders' notation of a node (what repr() shows)."""
    if not isinstance(n, dict):
        return repr(n)
    op = n.get("op")
    args = n.get("args", [])
    if op == "col":
        return f"col({n.get('name')!r})"
    if op == "lit":
        return f"lit({n.get('value')!r})"
    if op in _SYMBOLS and len(args) == 2:
        return f"({_render(args[0])} {_SYMBOLS[op]} {_render(args[1])})"
    if op == "neg" and len(args) == 1:
        return f"(-{_render(args[0])})"
    if op == "not" and len(args) == 1:
        return f"(~{_render(args[0])})"
    if op == "if_else" and len(args) == 3:
        return "if_else(" + ", ".join(_render(a) for a in args) + ")"
    if op == "cast" and len(args) == 1:
        return f"{_render(args[0])}.cast({n.get('to')!r})"
    if op == "round" and len(args) == 1:
        return f"{_render(args[0])}.round({n.get('ndigits', 0)!r})"
    if op in ("regexp_matches", "regexp_full_match") and len(args) == 1:
        return f"{_render(args[0])}.{op}({n.get('pattern')!r})"
    if len(args) >= 1:
        rest = ", ".join(_render(a) for a in args[1:])
        return f"{_render(args[0])}.{op}({rest})"
    return repr(n)
