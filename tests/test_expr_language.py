"""The column-expression language through derive_filter / derive_with_columns:
the reading of expression dicts, rendering inside messages, the type rules,
evaluation errors and the null rules as Python sees them."""

import math

import pytest

from varlox import _native
from varlox import derive as d
from varlox.derive import col, if_else, lit

T = {
    "a": [1, None, 3],
    "x": [0.5, None, 2.0],
    "s": ["abc", None, "\u00e9"],
    "b": [True, None, False],
}
F = "derive.filter"
DASH = "\u2014"


def filt(pred, data=T):
    node = pred.to_dict() if isinstance(pred, d.Expr) else pred
    return _native.derive_filter(data, node)


def column(expr, data=T):
    node = expr.to_dict() if isinstance(expr, d.Expr) else expr
    return [r["out"] for r in _native.derive_with_columns(data, {"out": node}).to_pylist()]


A = {"op": "col", "name": "a"}
ONE = {"op": "lit", "value": 1}

OPS = (
    "col, lit, add, sub, mul, div, floordiv, rem, pow, neg, eq, neq, lt, lt_eq, gt, gt_eq, and, or, not, "
    "is_null, is_not_null, fill_null, if_else, abs, floor, ceil, round, sqrt, sin, cos, tan, asin, acos, "
    "atan, ln, log10, exp, degrees, radians, cast, str_contains, str_starts_with, str_ends_with, str_len, "
    "concat, regexp_matches, regexp_full_match"
)

PARSE_ERRORS = [
    ([1], TypeError, f"{F}: expected an expression node (build expressions with varlox.derive.col()/lit()), got list"),
    ({}, ValueError, f"{F}: expression node missing 'op'"),
    ({"op": 5}, TypeError, "'int' object cannot be converted to 'PyString'"),
    ({"op": "ADD", "args": [A, A]}, ValueError, f'{F}: unknown expression op "ADD" (supported: {OPS})'),
    ({"op": "add"}, ValueError, f'{F}: op "add" missing \'args\''),
    ({"op": "add", "args": (A, A)}, TypeError, f'{F}: op "add" \'args\' must be a list'),
    ({"op": "add", "args": [A]}, ValueError, f'{F}: op "add" takes 2 argument(s), got 1'),
    ({"op": "col"}, ValueError, f"{F}: col node missing 'name'"),
    ({"op": "col", "name": 1}, TypeError, "'int' object cannot be converted to 'PyString'"),
    ({"op": "lit"}, ValueError, f"{F}: lit node missing 'value'"),
    ({"op": "cast", "args": [A]}, ValueError, f"{F}: cast node missing 'to'"),
    ({"op": "cast", "to": "I64"}, ValueError, f'{F}: op "cast" missing \'args\''),
    ({"op": "cast", "args": [A], "to": "I64"}, ValueError,
     f'{F}: cast target "I64" is outside the v1 subset (supported: "i64", "f64")'),
    ({"op": "round", "args": [A], "ndigits": 2.0}, TypeError, f"{F}: round 'ndigits' must be an int"),
    ({"op": "round", "args": [A], "ndigits": 2**31}, TypeError, f"{F}: round 'ndigits' must be an int"),
    ({"op": "round", "args": [A], "ndigits": None}, TypeError, f"{F}: round 'ndigits' must be an int"),
    ({"op": "regexp_matches", "args": [A]}, ValueError, f"{F}: regex node missing 'pattern'"),
    ({"op": "regexp_matches", "args": [A], "pattern": 5}, TypeError, f"{F}: regex 'pattern' must be a string literal"),
    ({"op": "lit", "value": 2**63}, ValueError,
     f"{F}: int literal 9223372036854775808 does not fit i64 {DASH} the expression subset is 64-bit"),
    ({"op": "lit", "value": float("nan")}, ValueError,
     f"{F}: non-finite float literal (NaN) {DASH} NaN/inf enter only as column DATA, never as literals; "
     "fill or filter the column instead"),
    ({"op": "lit", "value": -math.inf}, ValueError,
     f"{F}: non-finite float literal (-inf) {DASH} NaN/inf enter only as column DATA, never as literals; "
     "fill or filter the column instead"),
    ({"op": "lit", "value": None}, ValueError,
     f"{F}: lit(None) has no type {DASH} use .is_null()/.is_not_null() to test for nulls and .fill_null(x) "
     "to replace them"),
    ({"op": "lit", "value": b"x"}, TypeError, f"{F}: unsupported literal type bytes (supported: bool, int, float, str)"),
    ({"op": "lit", "value": "\ud800"}, TypeError, f"{F}: unsupported literal type str (supported: bool, int, float, str)"),
    # A failing left child hides a faulty right one.
    ({"op": "add", "args": [{"op": "nope"}, {}]}, ValueError, f'{F}: unknown expression op "nope" (supported: {OPS})'),
]


@pytest.mark.parametrize("node,exc,text", PARSE_ERRORS)
def test_parse_refusals(node, exc, text):
    with pytest.raises(exc) as e:
        filt(node)
    assert str(e.value) == text


def test_invalid_pattern_reports_last_line_of_engine_error():
    with pytest.raises(ValueError) as e:
        filt(col("s").regexp_matches("("))
    msg = str(e.value)
    assert msg.startswith(f'{F}: invalid regex pattern "(": ')
    assert "\n" not in msg and len(msg) > len(f'{F}: invalid regex pattern "(": ')


def chain(n):
    node = {"op": "col", "name": "a"}
    for _ in range(n - 1):
        node = {"op": "neg", "args": [node]}
    return node


def test_depth_limit():
    assert column(chain(257)) == [1, None, 3]  # innermost node at depth 256
    with pytest.raises(ValueError) as e:
        column(chain(258))
    assert str(e.value) == f"derive.with_columns.out: expression nesting exceeds 256 {DASH} flatten the tree"


def test_literal_kinds_and_extra_keys():
    assert column(lit(True) == lit(True)) == [True] * 3  # bool literal is Bool, not 1
    assert column(lit(-(2**63))) == [-(2**63)] * 3
    assert column({"op": "col", "name": "a", "args": 5, "junk": None}) == [1, None, 3]
    assert column({"op": "round", "args": [{"op": "col", "name": "x"}]}) == [1.0, None, 2.0]


# (expression, rendered refusing node, message) for the type rules.
def type_err(node_text, msg, ctx=F):
    return f"{ctx}: in {node_text} {DASH} {msg}"


TYPE_ERRORS = [
    (col("x") // 2, type_err('(col("x") // 2)', f"// is integer-only (got f64 and i64) {DASH} use / and .floor() for float floor division")),
    (col("s") + lit("x"), type_err('(col("s") + "x")', "cannot apply to utf8 and utf8 (use .concat() for strings)")),
    (col("s") - lit("x"), type_err('(col("s") - "x")', "cannot apply to utf8 and utf8")),
    (col("a") + lit(True), type_err('(col("a") + True)', "cannot apply to i64 and bool")),
    (col("a") / col("s"), type_err('(col("a") / col("s"))', "cannot apply to i64 and utf8")),
    (lit(True) < lit(False), type_err("(True < False)", f"booleans have no order {DASH} use == or !=")),
    (lit(1) < lit("a"), type_err('(1 < "a")', "cannot compare i64 and utf8")),
    (col("b") == lit(1), type_err('(col("b") == 1)', "cannot compare bool and i64")),
    (col("a") & col("b"), type_err('(col("a") & col("b"))', f"& and | need boolean operands (got i64 and bool) {DASH} did a comparison lose a parenthesis?")),
    (~col("a"), type_err('(~col("a"))', "~ needs a boolean operand, got i64")),
    (-col("s"), type_err('(-col("s"))', "needs a numeric operand, got utf8")),
    (col("b").sqrt(), type_err('col("b").sqrt()', "needs a numeric operand, got bool")),
    (col("a").str_len(), type_err('col("a").str_len()', ".str_len() needs a utf8 operand, got i64")),
    (col("s").str_contains(lit(1)), type_err('col("s").str_contains(1)', "needs utf8 operands, got utf8 and i64")),
    (col("a").concat(lit("x")), type_err('col("a").concat("x")', ".concat() needs utf8 operands, got i64 and utf8")),
    (col("s").fill_null(lit(0)), type_err('col("s").fill_null(0)', ".fill_null() replacement type i64 does not match utf8")),
    (if_else(col("s"), col("nope"), lit(1)), type_err('if_else(col("s"), col("nope"), 1)', "if_else condition must be boolean, got utf8")),
    (if_else(col("b"), lit(1), lit("x")), type_err('if_else(col("b"), 1, "x")', "if_else branches must match, got i64 and utf8")),
    (col("b").cast("i64"), type_err('col("b").cast("i64")', ".cast() from bool is outside the v1 subset (numeric only)")),
    (col("a").round(1), type_err('col("a").round(1)', f'.round(ndigits=1) on i64 is outside v1 {DASH} .cast("f64") first')),
    (col("a").round(-1), type_err('col("a").round(-1)', f'.round(ndigits=-1) on i64 is outside v1 {DASH} .cast("f64") first')),
    (col("s").round(0), type_err('col("s").round(0)', "needs a numeric operand, got utf8")),
    (col("a").regexp_full_match("x"), type_err('col("a").regexp_full_match("x")', ".regexp_full_match() needs a utf8 operand, got i64")),
    # A type refusal inside the left operand hides a missing column on the right.
    ((col("s") + 1) + col("nope"), type_err('(col("s") + 1)', "cannot apply to utf8 and i64 (use .concat() for strings)")),
    # Render forms: float literals, quotes, escapes, nested grouping.
    (lit(1e16).str_len(), type_err("1e16.str_len()", ".str_len() needs a utf8 operand, got f64")),
    (lit(1e15).str_len(), type_err("1000000000000000.0.str_len()", ".str_len() needs a utf8 operand, got f64")),
    (lit(1.5e-7).str_len(), type_err("1.5e-7.str_len()", ".str_len() needs a utf8 operand, got f64")),
    (((col("a") + 1) * 2).str_len(), type_err('((col("a") + 1) * 2).str_len()', ".str_len() needs a utf8 operand, got i64")),
]


@pytest.mark.parametrize("expr,text", TYPE_ERRORS)
def test_type_refusals(expr, text):
    with pytest.raises(TypeError) as e:
        filt(expr)
    assert str(e.value) == text


def test_missing_column_is_value_error_and_wins_over_right_refusal():
    with pytest.raises(ValueError) as e:
        filt(col("A") + (col("s") + 1))
    assert str(e.value) == f'{F}: missing column "A" (columns: a, x, s, b)'
    with pytest.raises(ValueError) as e:
        column(col('q"\\\n'))
    assert str(e.value) == 'derive.with_columns.out: missing column "q\\"\\\\\\n" (columns: a, x, s, b)'


def test_predicate_must_be_boolean():
    with pytest.raises(TypeError) as e:
        filt(lit(1))
    assert str(e.value) == f"{F}: predicate resolves to i64 {DASH} comparisons and boolean ops produce the boolean filter() needs"
    assert len(filt(lit(True))) == 3
    assert len(filt(lit(False))) == 0


OV = f' {DASH} .cast("f64") an operand for IEEE arithmetic'
DZ = f" {DASH} guard with a comparison, or use f64 operands for IEEE inf/NaN"
BIG = {"i": [2**63 - 1, 5], "z": [0, 1], "f": [-1.0, 4.0]}
C = "derive.with_columns.out"

EVAL_ERRORS = [
    (col("i") + 1, f'{C}: integer overflow in (col("i") + 1){OV}'),
    (col("i") // col("z"), f'{C}: division by zero in (col("i") // col("z")){DZ}'),
    (if_else(col("z") != 0, col("i") // col("z"), lit(0)), f'{C}: division by zero in (col("i") // col("z")){DZ}'),
    (col("f").sqrt() + 1, f'{C}: col("f").sqrt() failed: Compute error: square root of a negative (-1)'),
    ((col("f") * 1e19).cast("i64"), f'{C}: (col("f") * 1e19).cast("i64") failed: Cast error: -10000000000000000000 is out of range for i64'),
]


@pytest.mark.parametrize("expr,text", EVAL_ERRORS)
def test_evaluation_errors_name_the_failing_node(expr, text):
    with pytest.raises(ValueError) as e:
        column(expr, BIG)
    assert str(e.value) == text


def test_results_and_null_rules():
    assert column(col("i").cast("f64") + 1, BIG) == [9.223372036854776e18, 6.0]
    assert column(col("a") > 1) == [False, None, True]
    assert [r["a"] for r in filt(col("a") > 1).to_pylist()] == [3]
    assert column(col("b") & lit(False)) == [False, False, False]
    assert column(col("b") | lit(True)) == [True, True, True]
    assert column(col("b") | lit(False)) == [True, None, False]
    assert column(if_else(col("b"), lit(1), lit(2.5))) == [1.0, 2.5, 2.5]
    assert column(col("x").fill_null(0)) == [0.5, 0.0, 2.0]
    assert column(col("a").fill_null(0.5)) == [1.0, 0.5, 3.0]
    assert column(col("s").str_len()) == [3, None, 2]
    assert column(col("x").round(0)) == [1.0, None, 2.0]
    assert column(lit(2.675).round(2)) == [2.68] * 3
    assert column(lit(2) ** lit(10)) == [1024.0] * 3
    assert column(col("a") / lit(0)) == [math.inf, None, math.inf]
    assert column(col("s").regexp_matches("b")) == [True, None, False]
    assert column(col("s").regexp_full_match("b")) == [False, None, False]
    assert column(col("s").concat(lit("!"))) == ["abc!", None, "\u00e9!"]
    assert column(col("a").is_null()) == [False, True, False]
    # Double arithmetic over intermediate results (which may be overwritten
    # in place), on either side, with nulls.
    assert column(lit(1.0) - col("x") * 2.0) == [0.0, None, -3.0]
    assert column(col("x") * 2.0 + col("x") * 1.0) == [1.5, None, 6.0]
    assert column((col("x") * 2.0 - 1) / 2) == [0.0, None, 1.5]
    assert column((col("a") + 0.5) % col("x")) == [0.0, None, 1.5]


# Every op that is null where an operand is null, with a row whose operand
# is null and an operand on the other side that would otherwise fail.
NULLS = {"i": [None, 1], "z": [0, 1], "f": [None, 0.5], "s": [None, "x"], "p": [None, True]}
NULL_RULES = [
    -col("i"), col("f").abs(), col("i").abs(), col("f").floor(), col("f").ceil(), col("f").sqrt(),
    col("f").sin(), col("f").cos(), col("f").tan(), col("f").asin(), col("f").acos(), col("f").atan(),
    col("f").ln(), col("f").log10(), col("f").exp(), col("f").degrees(), col("f").radians(),
    ~col("p"), col("s").str_len(), col("f").cast("i64"), col("i").cast("f64"), col("f").round(1),
    col("s").regexp_matches("x"), col("s").regexp_full_match("x"),
    col("i") + 1, col("i") - 1, col("i") * 2, col("i") // col("z"), col("i") % col("z"), col("f") / 0,
    col("f") % 0.0, col("f") ** 2, lit(2) ** col("f"), col("i") == 1, col("i") != 1, col("i") < 1,
    col("i") <= 1, col("f") > 0.1, col("f") >= 0.1, col("s") == "x", col("s") < "y", col("p") == True,  # noqa: E712
    col("s").str_contains("x"), col("s").str_starts_with("x"), col("s").str_ends_with("x"),
    col("s").concat("y"), lit("y").concat(col("s")),
]


@pytest.mark.parametrize("expr", NULL_RULES, ids=repr)
def test_null_operand_gives_null(expr):
    assert column(expr, NULLS)[0] is None


@pytest.mark.parametrize(
    "expr,want",
    [
        (col("p").is_null(), [True, False]),
        (col("p").is_not_null(), [False, True]),
        (col("p") & False, [False, False]),
        (col("p") & True, [None, True]),
        (col("p") | True, [True, True]),
        (col("p") | False, [None, True]),
        (col("i").fill_null(7), [7, 1]),
        (col("s").fill_null(col("s")), [None, "x"]),
        (if_else(col("p"), lit(1), lit(2)), [2, 1]),
        (if_else(lit(True), col("i"), lit(2)), [None, 1]),
    ],
    ids=repr,
)
def test_null_rules_of_tests_logic_fill_and_if_else(expr, want):
    assert column(expr, NULLS) == want


@pytest.mark.parametrize(
    "a,b,floordiv,rem",
    [(-7, 2, -4, -1), (7, -2, -4, 1), (-7, -2, 3, -1), (7, 2, 3, 1), (-8, 2, -4, 0), (0, 5, 0, 0),
     (-(2**63), 1, -(2**63), 0)],
)
def test_floor_division_and_remainder_signs(a, b, floordiv, rem):
    t = {"a": [a], "b": [b]}
    assert column(col("a") // col("b"), t) == [floordiv]
    assert column(col("a") % col("b"), t) == [rem]
    assert column(col("a").cast("f64") % col("b").cast("f64"), t) == [math.fmod(a, b)]


@pytest.mark.parametrize(
    "x,nd,want",
    [(2.675, 2, 2.68), (0.25, 1, 0.3), (-0.25, 1, -0.3), (0.5, 0, 1.0), (2.5, 0, 3.0), (1250.0, -2, 1300.0),
     (600.0, -3, 1000.0), (400.0, -3, 0.0), (9.96, 1, 10.0), (0.04, 1, 0.0), (0.1, 20, 0.1), (1.005, 2, 1.01)],
)
def test_round_on_shortest_decimal_text(x, nd, want):
    got = column(col("x").round(nd), {"x": [x]})[0]
    assert got == want and math.copysign(1, got) == math.copysign(1, want)


@pytest.mark.parametrize(
    "x,want",
    [(2.5, 2), (-2.5, -2), (3.5, 4), (2.7, 3), (0.5, 0), (-(2.0**63), -(2**63)),
     (2.0**63, "Cast error: 9223372036854776000 is out of range for i64"),
     (1e19, "Cast error: 10000000000000000000 is out of range for i64"),
     (math.nan, "Cast error: NaN has no i64 value"), (-math.inf, "Cast error: -inf has no i64 value")],
)
def test_f64_to_i64_cast(x, want):
    if isinstance(want, int):
        assert column(col("x").cast("i64"), {"x": [x]}) == [want]
    else:
        with pytest.raises(ValueError) as e:
            column(col("x").cast("i64"), {"x": [x]})
        assert str(e.value) == f'{C}: col("x").cast("i64") failed: {want}'


@pytest.mark.parametrize(
    "expr,x,detail",
    [
        (lambda c: c.sqrt(), -1.0, "square root of a negative (-1)"),
        (lambda c: c.ln(), 0.0, "ln of zero is undefined"),
        (lambda c: c.ln(), -0.0, "ln of zero is undefined"),
        (lambda c: c.log10(), -100.0, "log10 of a negative (-100) is undefined"),
        (lambda c: c.log10(), -math.inf, "log10 of a negative (-inf) is undefined"),
        (lambda c: c.asin(), 1.5, "asin is undefined outside [-1, 1] (got 1.5)"),
        (lambda c: c.acos(), -math.inf, "acos is undefined outside [-1, 1] (got -inf)"),
        (lambda c: c.sin(), math.inf, "trig of an infinite input (inf)"),
        (lambda c: c.tan(), -math.inf, "trig of an infinite input (-inf)"),
    ],
)
def test_domain_errors_of_math_ops(expr, x, detail):
    e_ = expr(col("x"))
    with pytest.raises(ValueError) as e:
        column(e_, {"x": [0.5, None, x]})
    assert str(e.value) == f"{C}: {e_!r}".replace("'", '"') + f" failed: Compute error: {detail}"


def test_domain_edges_that_pass():
    t = {"x": [math.nan, math.inf, -0.0, 1.0]}
    assert column(col("x").sqrt(), t)[1:] == [math.inf, -0.0, 1.0]
    assert math.isnan(column(col("x").ln(), {"x": [math.nan]})[0])
    assert column(col("x").asin(), {"x": [1.0]}) == [math.pi / 2]


@pytest.mark.parametrize("text,n", [("", 0), ("abc", 3), ("\u00e9", 2), ("\U0001F600", 4)])
def test_str_len_counts_utf8_bytes(text, n):
    assert column(col("s").str_len(), {"s": [text]}) == [n]


@pytest.mark.parametrize(
    "pattern,value,search,full",
    [("b", "abc", True, False), ("a|abc", "abc", True, True), ("a|abc", "ab", True, False),
     ("a.c", "abc", True, True), ("a.c", "abcd", True, False), ("^b", "abc", False, False)],
)
def test_regex_search_against_full_match(pattern, value, search, full):
    t = {"s": [value, None]}
    assert column(col("s").regexp_matches(pattern), t) == [search, None]
    assert column(col("s").regexp_full_match(pattern), t) == [full, None]
