"""The pool of rule shapes the driver draws sessions from, and the fact
types they read.

Shapes come in families whose members share their leading patterns, so a
session that draws several of one family makes the engine share nodes
between rules. Every shape is the same object for the DRL text and for the
naive evaluator (naive.py).
"""

from __future__ import annotations

from .naive import Acc, Arith, Group, GroupBy, Or, Pat, QCall, Rule, Temporal, Test, Var

# Every user type carries an i64 "ts" field so that any of them can be
# declared an event type; A, B and C also carry a duration field "d". Only
# clock sessions (clock.py) give them timestamps, durations and expiry.
SCHEMAS = {
    "A": {"k": "i64", "v": "i64", "ts": "i64", "d": "i64"},
    "B": {"k": "i64", "v": "i64", "ts": "i64", "d": "i64"},
    "C": {"k": "i64", "v": "i64", "ts": "i64", "d": "i64"},
    "D": {"k": "i64", "v": "i64", "ts": "i64"},
    "S": {"x": "i64", "y": "i64", "s": "String", "ts": "i64"},
    "L": {"k": "i64"},  # inserted logically by rules only
    "Z": {"ts": "i64"},  # the event type no rule reads
    "E": {"src": "i64", "dst": "i64", "ts": "i64"},  # edges, src < dst, read by queries
    "Ask": {"x": "i64", "ts": "i64"},  # asks a query from a rule
}
USER_TYPES = ("A", "B", "C", "D", "S", "E", "Ask")
# Updatable fields per type (never the timestamp), with their value ranges.
FIELDS = {
    "A": {"k": range(3), "v": range(4)},
    "B": {"k": range(3), "v": range(4)},
    "C": {"k": range(3), "v": range(4)},
    "D": {"k": range(3), "v": range(4)},
    "S": {"x": range(2), "y": range(2)},
    "E": {"src": range(3), "dst": range(1, 4)},
    "Ask": {"x": range(3)},
}
# Texts of S.s. Some hold the characters the engine's node-sharing keys are
# made of, so that a contains literal can look like another constraint.
S_TEXTS = ("a", "ab", "b", "a;0EqI64(1)", "a;1EqI64(0)", "a|Positive")

K = "$k"
V = "$v"


def T(field, op, rhs):
    return Test(field, op, Var(rhs) if isinstance(rhs, str) and rhs.startswith("$") else rhs)


def P(type_, *tests, binds=(), kind="pos", label=None):
    return Pat(type_, tuple(tests), tuple(binds), kind, label)


A_K = P("A", binds=[(K, "k")], label="$a")
A_KV = P("A", binds=[(K, "k"), (V, "v")], label="$a")
B_K = P("B", T("k", "==", K), label="$b")
C_K = P("C", T("k", "==", K), label="$c")
D_K = P("D", T("k", "==", K), label="$d")


def _shapes():
    s = {}
    # Joins: equality and comparison joins, literal alpha tests.
    s["j_a"] = (P("A", label="$a"),)
    s["j_a_lit"] = (P("A", T("v", ">", 0), label="$a"),)
    s["j_ab"] = (A_K, B_K)
    s["j_abc"] = (A_K, B_K, C_K)
    s["j_ab_lit"] = (A_K, P("B", T("k", "==", K), T("v", ">", 0), label="$b"))
    s["j_ab_lit_c"] = (A_K, P("B", T("k", "==", K), T("v", ">", 0), label="$b"), C_K)
    s["j_ab_cmp"] = (A_KV, P("B", T("k", "==", K), T("v", ">", V), label="$b"))
    s["j_ab_cmp_c"] = (A_KV, P("B", T("k", "==", K), T("v", ">", V), label="$b"), C_K)
    s["j_ab_le"] = (A_KV, P("B", T("v", "<=", V), label="$b"))
    s["j_abcd"] = (A_K, B_K, C_K, D_K)
    s["j_a_in"] = (P("A", T("v", "in", (1, 2)), T("v", "!=", 2), label="$a"),)
    s["j_a_in_b"] = (P("A", T("v", "in", (1, 2)), T("v", "!=", 2), binds=[(K, "k")], label="$a"), B_K)
    s["j_aa"] = (A_K, P("A", T("k", "==", K), T("v", ">", 1), label="$a2"))
    s["j_ab_notin"] = (A_K, P("B", T("k", "==", K), T("v", "not in", (0, 3)), label="$b"))
    # Not.
    s["n_a_c"] = (P("A", label="$a"), P("C", kind="not"))
    s["n_a_c_b"] = (P("A", label="$a"), P("C", kind="not"), P("B", label="$b"))
    s["n_ak_c"] = (A_K, P("C", T("k", "==", K), kind="not"))
    s["n_ak_c_b"] = (A_K, P("C", T("k", "==", K), kind="not"), B_K)
    s["n_ab_c"] = (A_K, B_K, P("C", T("k", "==", K), kind="not"))
    s["n_ab_c_d"] = (A_K, B_K, P("C", T("k", "==", K), kind="not"), D_K)
    s["n_akv_c"] = (A_KV, P("C", T("k", "==", K), T("v", "<", V), kind="not"))
    s["n_c"] = (P("C", kind="not"),)
    s["n_akv_a"] = (A_KV, P("A", T("k", "==", K), T("v", ">", V), kind="not"))
    s["n_akv_a_b"] = (A_KV, P("A", T("k", "==", K), T("v", ">", V), kind="not"), B_K)
    # A comparison with a binding alone picks the blocker (nearest value
    # first); a second test can turn the nearest candidates down.
    s["n_av_c"] = (A_KV, P("C", T("v", "<", V), kind="not"))
    s["n_av_c_k"] = (A_KV, P("C", T("v", ">", V), T("k", "!=", K), kind="not"))
    s["n_av_a"] = (A_KV, P("A", T("v", ">", V), kind="not"))
    s["n_av_c_ne"] = (A_KV, P("C", T("v", "!=", V), T("k", "==", 1), kind="not"), B_K)
    # Exists.
    s["e_ak_c"] = (A_K, P("C", T("k", "==", K), kind="exists"))
    s["e_ak_c_b"] = (A_K, P("C", T("k", "==", K), kind="exists"), B_K)
    s["e_a_c"] = (P("A", label="$a"), P("C", kind="exists"))
    s["e_c"] = (P("C", T("v", ">", 1), kind="exists"),)
    s["e_ab_c"] = (A_K, B_K, P("C", T("k", "==", K), kind="exists"))
    s["e_av_c"] = (A_KV, P("C", T("v", ">=", V), kind="exists"))
    s["e_av_a_b"] = (A_KV, P("A", T("v", "<=", V), T("k", "!=", K), kind="exists"), B_K)
    # Grouped not / exists (sub-networks).
    bc = (P("B", T("k", "==", K)), P("C", T("k", "==", K)))
    s["g_not_bc"] = (A_K, Group("not", bc))
    s["g_ex_bc"] = (A_K, Group("exists", bc))
    s["g_ex_bc_d"] = (A_K, Group("exists", bc), D_K)
    s["g_not_bc_d"] = (A_K, Group("not", bc), D_K)
    s["g_not_b_notc"] = (A_K, Group("not", (P("B", T("k", "==", K)), P("C", T("k", "==", K), kind="not"))))
    s["g_not_bw_c"] = (A_K, Group("not", (P("B", T("k", "==", K), binds=[("$w", "v")]),
                                          P("C", T("v", "==", "$w")))))
    s["g_not_bcd"] = (A_K, Group("not", bc + (P("D", T("k", "==", K)),)))
    s["g_ex_bc_top"] = (Group("exists", (P("B", binds=[("$w", "k")]), P("C", T("k", "==", "$w")))),)
    # Accumulate (after an outer pattern, or alone) and groupby.
    s["a_sum"] = (A_K, Acc("B", (T("k", "==", K),), "sum", "v", "$s"))
    s["a_sum_ge"] = (A_K, Acc("B", (T("k", ">=", K),), "sum", "v", "$s"))
    s["a_count"] = (A_K, Acc("B", (T("k", "==", K),), "count", None, "$s"))
    s["a_max"] = (A_K, Acc("B", (T("k", "==", K),), "max", "v", "$s"))
    s["a_min_c"] = (A_K, Acc("B", (T("k", "==", K),), "min", "v", "$s"), C_K)
    s["a_avg"] = (A_K, Acc("B", (T("k", "==", K),), "average", "v", "$s"))
    s["a_count_top"] = (Acc("B", (), "count", None, "$s"),)
    s["a_sum_top_lit"] = (Acc("B", (T("v", ">", 0),), "sum", "v", "$s"),)
    s["gb_sum"] = (GroupBy("B", (), "k", "sum", "v"),)
    s["gb_count"] = (GroupBy("B", (), "k", "count", None),)
    s["gb_max_lit"] = (GroupBy("B", (T("v", ">", 0),), "k", "max", "v"),)
    # Alpha tests that node sharing must keep apart (S only).
    s["s_a"] = (P("S", T("s", "contains", "a"), label="$s"),)
    s["s_a_x1"] = (P("S", T("s", "contains", "a"), T("x", "==", 1), label="$s"),)
    s["s_a0x1"] = (P("S", T("s", "contains", "a;0EqI64(1)"), label="$s"),)
    s["s_a_y0"] = (P("S", T("s", "contains", "a"), T("y", "==", 0), label="$s"),)
    s["s_a1y0"] = (P("S", T("s", "contains", "a;1EqI64(0)"), label="$s"),)
    s["s_a_x1_b"] = (P("S", T("s", "contains", "a"), T("x", "==", 1), label="$s"),
                     P("B", T("k", "==", 1), label="$b"))
    # Groups, in-lists, text equality and arithmetic on the first pattern:
    # the shapes the first fire tests as whole columns.
    s["c_or"] = (P("A", Or((T("v", ">", 2), T("k", "==", 0))), label="$a"),)
    s["c_or_b"] = (P("A", Or((T("v", ">", 2), T("k", "==", 0))), binds=[(K, "k")], label="$a"), B_K)
    s["c_ar"] = (P("A", Arith("v * 2 - k > 3"), label="$a"),)
    s["c_ar_dbl"] = (P("A", Arith("v * 1.5 + k >= 3.0"), label="$a"),)
    s["c_ar_in"] = (P("A", T("v", "!=", 0), Arith("v % 2 == 1"), T("k", "in", (1, 2)), label="$a"),)
    s["c_ar_b"] = (A_K, P("B", T("k", "==", K), Arith("v * 3 < 7"), label="$b"))
    s["c_s_eq"] = (P("S", T("s", "==", "ab"), label="$s"),)
    s["c_s_in"] = (P("S", T("s", "in", ("a", "b")), T("x", "==", 1), label="$s"),)
    s["c_s_notin"] = (P("S", T("s", "not in", ("a", "a|Positive")), label="$s"),)
    s["c_s_or"] = (P("S", Or((T("s", "==", "b"), T("y", ">", 0))), label="$s"),)
    return s


SHAPES = _shapes()

# Truth maintenance: one rule inserts L(k) logically for every (A, B) pair on
# k; the consumers read the L facts.
TMS_SHAPES = {
    "t_ab_L": ((A_K, B_K), ("L", "k", K)),
    "t_L": ((P("L", label="$l"),), None),
    "t_L_c": ((P("L", binds=[(K, "k")], label="$l"), C_K), None),
}
TMS_PRODUCER = "t_ab_L"


# Temporal operators with the bound lists drawn for them (ms). Timestamps
# run over a few tens of ms and durations over a few ms, so every operator
# both holds and fails for some pairs.
TEMPORAL_OPS = {
    "after": [(0, 10), (1, 21)],
    "before": [(0, 10), (1, 3)],
    "coincides": [(), (2,), (1, 4)],
    "meets": [(), (3,)],
    "metby": [(), (3,)],
    "overlaps": [(), (4,), (1, 6)],
    "overlappedby": [(), (4,), (1, 6)],
    "during": [(), (5,), (1, 10), (0, 5, 1, 8)],
    "includes": [(), (5,), (1, 10), (0, 5, 1, 8)],
    "starts": [(), (2,)],
    "startedby": [(), (2,)],
    "finishes": [(), (2,)],
    "finishedby": [(), (2,)],
}
A_ = P("A", label="$a")


def TT(op, bounds, anchor="$a"):
    return Temporal(op, tuple(bounds), anchor)


def _clock_shapes():
    s = {}
    # Positive temporal joins: every operator with each bound count, alone
    # (the join pairs every A with every B) or beside an equality join
    # (either slot first).
    for op, blist in TEMPORAL_OPS.items():
        for i, b in enumerate(blist):
            s[f"tj_{op}{i}"] = (A_K, P("B", TT(op, b), label="$b"))
        b = blist[-1]
        s[f"tjk_{op}"] = (A_K, P("B", T("k", "==", K), TT(op, b), label="$b"))
        s[f"tjk_{op}_t"] = (A_K, P("B", TT(op, b), T("k", "==", K), label="$b"))
    s["tjk_after0"] = (A_K, P("B", TT("after", (0, 10)), T("k", "==", K), label="$b"))
    # Three-pattern chains, and self-joins.
    s["tc_after_c"] = (A_K, P("B", TT("after", (0, 10)), label="$b"), P("C", label="$c"))
    s["tc_after_ck"] = (A_K, P("B", TT("after", (0, 10)), label="$b"), C_K)
    s["tc_after_cb"] = (A_K, P("B", TT("after", (0, 10)), label="$b"), P("C", TT("before", (0, 10), "$b"), label="$c"))
    s["tc_k_during_c"] = (A_K, P("B", T("k", "==", K), TT("during", ()), label="$b"), C_K)
    s["ts_aa_after"] = (A_, P("A", TT("after", (1, 21)), label="$a2"))
    s["ts_aa_after_c"] = (A_, P("A", TT("after", (1, 21)), label="$a2"), P("C", label="$c"))
    s["ts_aa_coinc"] = (A_K, P("A", T("k", "==", K), TT("coincides", (2,)), label="$a2"))
    # not / exists over temporal patterns, with and without an equality join.
    s["tn_after"] = (A_, P("B", TT("after", (0, 5)), kind="not"))
    s["tn_after1"] = (A_, P("B", TT("after", (1, 11)), kind="not"))
    s["tn_after_c"] = (A_, P("B", TT("after", (0, 5)), kind="not"), P("C", label="$c"))
    s["tn_after_k"] = (A_K, P("B", T("k", "==", K), TT("after", (1, 11)), kind="not"))
    # The anchor behind another pattern, or joined before the not: its
    # tuples reach the not through a join.
    s["tn_c_after"] = (P("C", label="$c"), A_, P("B", TT("after", (0, 5)), kind="not"))
    s["tn_ck_after"] = (P("C", binds=[(K, "k")], label="$c"), P("A", T("k", "==", K), label="$a"),
                        P("B", TT("after", (1, 11)), kind="not"))
    s["tn_after_join"] = (A_K, C_K, P("B", TT("after", (0, 5)), kind="not"))
    s["tn_before0"] = (A_K, P("B", TT("before", (0, 10)), kind="not"))
    s["tn_before_k"] = (A_K, P("B", TT("before", (1, 3)), T("k", "==", K), kind="not"))
    s["tn_coinc"] = (A_K, P("B", TT("coincides", (2,)), kind="not"))
    s["tn_during_k"] = (A_K, P("B", T("k", "==", K), TT("includes", ()), kind="not"))
    s["te_after"] = (A_, P("B", TT("after", (0, 5)), kind="exists"))
    s["te_before0"] = (A_, P("B", TT("before", (0, 10)), kind="exists"))
    s["te_before_k"] = (A_K, P("B", T("k", "==", K), TT("before", (1, 3)), kind="exists"))
    s["te_before_k_t"] = (A_K, P("B", TT("before", (1, 3)), T("k", "==", K), kind="exists"))
    s["te_during"] = (A_K, P("B", TT("during", ()), kind="exists"))
    s["te_meets_k_c"] = (A_K, P("B", T("k", "==", K), TT("meets", (3,)), kind="exists"), C_K)
    # Windowed accumulates (B an event type or not: a time window over a
    # non-event type admits everything and evicts nothing).
    src = (T("k", "!=", 2),)
    s["w_len1"] = (Acc("B", src, "sum", "v", "$s", ("length", 1)),)
    s["w_len2"] = (Acc("B", src, "sum", "v", "$s", ("length", 2)),)
    s["w_len2_cnt"] = (Acc("B", (), "count", None, "$s", ("length", 2)),)
    s["w_len2_k"] = (A_K, Acc("B", (T("k", "==", K),), "sum", "v", "$s", ("length", 2)))
    s["w_time"] = (Acc("B", src, "sum", "v", "$s", ("time", 10)),)
    s["w_time_max"] = (Acc("B", (), "max", "v", "$s", ("time", 20)),)
    s["w_time_k"] = (A_K, Acc("B", (T("k", "==", K),), "sum", "v", "$s", ("time", 15)))
    # ?query elements in rules.
    s["q_edge"] = (P("Ask", binds=[("$x", "x")], label="$q"), QCall("edge", "$x", "$y"))
    s["q_reach"] = (P("Ask", binds=[("$x", "x")], label="$q"), QCall("reach", "$x", "$y"))
    return s


CLOCK_SHAPES = _clock_shapes()
# Shapes without the clock that clock sessions also draw, so expiry meets
# joins, not, exists and accumulates.
CLOCK_PLAIN = ("j_ab", "j_abc", "j_ab_lit", "n_a_c", "n_ak_c", "n_ak_c_b", "e_ak_c", "e_a_c", "e_ab_c",
               "a_sum", "a_max", "a_min_c", "a_avg", "a_count_top", "gb_sum", "g_not_bc")
QUERY_NAMES = ("edge", "two", "reach")


def family(shape: str) -> str:
    return shape.split("_", 1)[0]


FAMILIES = sorted({family(n) for n in SHAPES} | {"t"} | {family(n) for n in CLOCK_SHAPES})


def make_rule(shape: str, name: str) -> Rule:
    if shape in TMS_SHAPES:
        elems, logical = TMS_SHAPES[shape]
        return Rule(name, elems, logical)
    if shape in CLOCK_SHAPES:
        return Rule(name, CLOCK_SHAPES[shape])
    return Rule(name, SHAPES[shape])


def all_shapes():
    return sorted(SHAPES) + sorted(TMS_SHAPES) + sorted(CLOCK_SHAPES)
