"""Rule shapes and a naive evaluator of them over a set of live facts.

Written for clarity, not speed: every condition is evaluated by trying every
live fact, in the most direct way the condition reads. The same shape objects
render the DRL text the engine gets, so the engine and this evaluator always
judge the same rules.

Working memory here is a dict: fact id -> (type name, {field: value}). Fact
ids are whatever the caller chooses (the driver uses its own script ids).
"""

from __future__ import annotations

import operator
from dataclasses import dataclass
from typing import Any, Dict, Iterator, List, Optional, Tuple

Fact = Tuple[str, Dict[str, Any]]
WM = Dict[Any, Fact]

CMP = {
    "==": operator.eq,
    "!=": operator.ne,
    "<": operator.lt,
    "<=": operator.le,
    ">": operator.gt,
    ">=": operator.ge,
}


@dataclass(frozen=True)
class Var:
    """A reference to a binding made by an earlier pattern ($name)."""

    name: str


@dataclass(frozen=True)
class Test:
    """One constraint: field op rhs, rhs a literal or a Var. op is a
    comparison, "contains" (text contains a literal), or "in" / "not in"
    (rhs a tuple of literals)."""

    field: str
    op: str
    rhs: Any


@dataclass(frozen=True)
class Or:
    """t1 || t2 [|| ...]: a group of literal tests of the pattern's own
    fields, holding when any of them does."""

    items: Tuple[Any, ...]


@dataclass(frozen=True)
class Arith:
    """An arithmetic test of the pattern's own fields, e.g. "v * 2 - k > 3":
    the same text in DRL and in Python (+, -, * and % over non-negative
    integers and doubles, where both languages agree)."""

    text: str


@dataclass(frozen=True)
class Temporal:
    """this op[bounds] anchor: relates the pattern's own event to the event
    of an earlier labelled pattern (anchor is that label). Bounds in ms."""

    op: str
    bounds: Tuple[int, ...]
    anchor: str


@dataclass(frozen=True)
class Pat:
    """A pattern. kind "pos" matches one fact (which joins the tuple), "not"
    holds while no fact matches, "exists" while at least one does. binds are
    (var, field) pairs, made only by positive patterns."""

    type: str
    tests: Tuple[Test, ...] = ()
    binds: Tuple[Tuple[str, str], ...] = ()
    kind: str = "pos"
    label: Optional[str] = None


@dataclass(frozen=True)
class Group:
    """not (M1 and M2 [and M3]) or exists (...): holds while no (at least
    one) way of matching the members in order exists. Members are patterns;
    a member may itself be a not/exists pattern; member bindings stay inside."""

    kind: str
    members: Tuple[Pat, ...]


@dataclass(frozen=True)
class Acc:
    """accumulate(Type(tests); $result : func($arg)) over the facts matching
    the source. Holds when the function has a result (min/max/average have
    none over no facts)."""

    type: str
    tests: Tuple[Test, ...]
    func: str
    arg: Optional[str]
    result: str
    # ("length", N) or ("time", ms): the source facts pass through a sliding
    # window, whose state (which facts it admitted) the caller keeps and
    # hands over in the evaluation context.
    window: Optional[Tuple[str, int]] = None


@dataclass(frozen=True)
class GroupBy:
    """groupby(Type(tests); key field; func(arg field)): one match per key
    value present among the matching source facts. Only as a rule's first
    and only element here."""

    type: str
    tests: Tuple[Test, ...]
    key: str
    func: str
    arg: Optional[str]


@dataclass(frozen=True)
class QCall:
    """?query(arg, $out;): one match per answer of the query with its first
    parameter bound to the variable arg and its second left open; the
    answers' second values key the matches (as ("q", value)), one per
    derivation, so keys may repeat."""

    query: str
    arg: str
    out: str


@dataclass(frozen=True)
class Rule:
    name: str
    elems: Tuple[Any, ...]
    # (type, field, var): the action insertLogical(new type($var)); None for
    # an empty action.
    logical: Optional[Tuple[str, str, str]] = None

    @property
    def aggregates(self) -> bool:
        return any(isinstance(e, (Acc, GroupBy)) for e in self.elems)

    @property
    def only_positive(self) -> bool:
        return all(isinstance(e, Pat) and e.kind == "pos" for e in self.elems)


# --------------------------------------------------------------------------
# Evaluation


@dataclass
class Ctx:
    """What an evaluation needs beyond the live facts once the clock enters:
    events maps an event type to (timestamp field, expiry, duration field);
    rec_ts holds the timestamp each event fact was inserted with (temporal
    tests read that one, not a later value of the field); clock is the
    pseudo-clock; admitted maps a windowed Acc to the facts its window holds."""

    events: Dict[str, Tuple[str, Optional[int], Optional[str]]]
    rec_ts: Dict[Any, int]
    clock: int = 0
    admitted: Optional[Dict[Any, set]] = None


I64_MAX = 2 ** 63 - 1


def allen(op: str, b: Tuple[int, ...], s1: int, e1: int, s2: int, e2: int) -> bool:
    """The interval relation op between [s1, e1] (the pattern's own event)
    and [s2, e2] (the anchor), with its bounds as the operator reads them."""
    n = len(b)
    if op == "after":
        return b[0] <= s1 - e2 <= b[1]
    if op == "before":
        return b[0] <= s2 - e1 <= b[1]
    if op == "coincides":
        p, q = (b[0], b[0]) if n == 1 else (b[0], b[1]) if n == 2 else (0, 0)
        return abs(s2 - s1) <= p and abs(e2 - e1) <= q
    m = b[0] if n >= 1 else 0
    if op == "meets":
        return abs(s2 - e1) <= m
    if op == "metby":
        return abs(s1 - e2) <= m
    if op in ("overlaps", "overlappedby"):
        lo, hi = (1, b[0]) if n == 1 else (b[0], b[1]) if n == 2 else (1, I64_MAX)
        if op == "overlaps":
            return s1 < s2 < e1 < e2 and lo <= e1 - s2 <= hi
        return s2 < s1 < e2 < e1 and lo <= e2 - s1 <= hi
    if op in ("during", "includes"):
        if n == 1:
            lo1 = lo2 = 1
            hi1 = hi2 = b[0]
        elif n == 2:
            lo1 = lo2 = b[0]
            hi1 = hi2 = b[1]
        elif n == 4:
            lo1, hi1, lo2, hi2 = b
        else:
            lo1 = lo2 = 1
            hi1 = hi2 = I64_MAX
        if op == "during":
            return lo1 <= s1 - s2 <= hi1 and lo2 <= e2 - e1 <= hi2
        return lo1 <= s2 - s1 <= hi1 and lo2 <= e1 - e2 <= hi2
    if op == "starts":
        return e1 < e2 and abs(s1 - s2) <= m
    if op == "startedby":
        return e2 < e1 and abs(s1 - s2) <= m
    if op == "finishes":
        return s2 < s1 and abs(e1 - e2) <= m
    if op == "finishedby":
        return s1 < s2 and abs(e1 - e2) <= m
    raise ValueError(op)


def interval(ctx: Ctx, fid, fact: Fact) -> Optional[Tuple[int, int]]:
    """[start, end] of an event fact: its inserted timestamp, plus its
    current duration (0 without a duration field or value)."""
    t, fields = fact
    ev = ctx.events.get(t)
    ts_field, _, dfield = ev if ev else ("ts", None, None)
    start = ctx.rec_ts.get(fid, fields.get(ts_field))
    if not isinstance(start, int):
        return None
    d = fields.get(dfield) if dfield else 0
    return start, start + (d if isinstance(d, int) else 0)


def not_due(ctx: Ctx, p: "Pat", wm: WM, env) -> Optional[int]:
    """When a not over a temporal pattern lets its tuple through: for after,
    the anchor's current timestamp field plus the upper bound; for before
    with a lower bound 0, that timestamp; else at once (None)."""
    tt = next((x for x in p.tests if isinstance(x, Temporal)), None)
    if tt is None:
        return None
    t, fields = wm[env["@" + tt.anchor]]
    ts = fields.get(ctx.events.get(t, ("ts",))[0])
    if not isinstance(ts, int):
        return None
    if tt.op == "after":
        return ts + tt.bounds[1]
    if tt.op == "before" and tt.bounds[0] == 0:
        return ts
    return None


def test_holds(t: Test, fields: Dict[str, Any], env: Dict[str, Any]) -> bool:
    if isinstance(t, Temporal):
        return env["@temporal"](t, fields)
    if isinstance(t, Or):
        return any(test_holds(x, fields, env) for x in t.items)
    if isinstance(t, Arith):
        return bool(eval(t.text, {"__builtins__": {}}, dict(fields)))
    left = fields[t.field]
    right = env[t.rhs.name] if isinstance(t.rhs, Var) else t.rhs
    if t.op == "contains":
        return right in left
    if t.op == "in":
        return left in right
    if t.op == "not in":
        return left not in right
    return CMP[t.op](left, right)


def fact_matches(type_name: str, tests, fact: Fact, env, fid=None, wm=None, ctx=None) -> bool:
    t, fields = fact
    if t != type_name:
        return False
    if any(isinstance(x, Temporal) for x in tests):
        def temporal(tt, _fields):
            own = interval(ctx, fid, fact)
            aid = env["@" + tt.anchor]
            anchor = interval(ctx, aid, wm[aid])
            return own is not None and anchor is not None and allen(tt.op, tt.bounds, *own, *anchor)
        env = {**env, "@temporal": temporal}
    return all(test_holds(x, fields, env) for x in tests)


def fold(func: str, values: List[Any]):
    """The accumulate function over the values; None when it has no result."""
    if func == "count":
        return len(values)
    if func == "sum":
        return sum(values)
    if not values:
        return None
    if func == "min":
        return min(values)
    if func == "max":
        return max(values)
    if func == "average":
        return sum(values) / len(values)
    raise ValueError(func)


@dataclass
class Match:
    """One way a rule matches: key identifies the tuple (the ids of the facts
    of its positive patterns in order; for a groupby, ("gb", key value)),
    env holds the bindings, value and sources the aggregation result (if any)
    with its sorted (fact id, contributed value) list."""

    key: Tuple[Any, ...]
    env: Dict[str, Any]
    value: Any = None
    sources: Optional[List[Tuple[Any, Any]]] = None


def _solutions(elems, i: int, wm: WM, env, key, agg, ctx: Optional[Ctx] = None) -> Iterator[Match]:
    if i == len(elems):
        value, sources = agg if agg else (None, None)
        yield Match(tuple(key), {k: v for k, v in env.items() if not k.startswith("@")}, value, sources)
        return
    e = elems[i]
    rest = lambda env2, key2, agg2=agg: _solutions(elems, i + 1, wm, env2, key2, agg2, ctx)  # noqa: E731
    if isinstance(e, Pat):
        hits = [fid for fid, f in wm.items() if fact_matches(e.type, e.tests, f, env, fid, wm, ctx)]
        if e.kind == "pos":
            for fid in hits:
                env2 = dict(env)
                for var, field in e.binds:
                    env2[var] = wm[fid][1][field]
                if e.label:
                    env2["@" + e.label] = fid
                yield from rest(env2, key + [fid])
        elif e.kind == "not":
            due = not_due(ctx, e, wm, env) if ctx is not None else None
            if not hits and (due is None or ctx.clock >= due):
                yield from rest(env, key)
        else:
            if hits:
                yield from rest(env, key)
    elif isinstance(e, Group):
        inner = any(True for _ in _solutions(e.members, 0, wm, dict(env), [], None, ctx))
        if inner == (e.kind == "exists"):
            yield from rest(env, key)
    elif isinstance(e, Acc):
        srcs = [(fid, wm[fid][1][e.arg] if e.arg else 0)
                for fid, f in wm.items() if fact_matches(e.type, e.tests, f, env)
                and (e.window is None or fid in ctx.admitted.get(e, ()))]
        value = fold(e.func, [v for _, v in srcs])
        if value is not None:
            env2 = dict(env)
            env2[e.result] = value
            yield from rest(env2, key, (value, sorted(srcs, key=repr)))
    elif isinstance(e, QCall):
        for row in QUERY_FNS[e.query](wm, env[e.arg], None):
            env2 = dict(env)
            env2[e.out] = row["$y"]
            yield from rest(env2, key + [("q", row["$y"])])
    elif isinstance(e, GroupBy):
        groups: Dict[Any, list] = {}
        for fid, f in wm.items():
            if fact_matches(e.type, e.tests, f, env):
                groups.setdefault(f[1][e.key], []).append((fid, f[1][e.arg] if e.arg else 0))
        for k, srcs in groups.items():
            value = fold(e.func, [v for _, v in srcs])
            if value is not None:
                yield from rest(env, key + [("gb", k)], (value, sorted(srcs, key=repr)))
    else:
        raise TypeError(e)


def answers(rule: Rule, wm: WM, ctx: Optional[Ctx] = None) -> List[Match]:
    """Every way the rule matches, keys repeated where a query answer is
    derived more than once."""
    return list(_solutions(rule.elems, 0, wm, {}, [], None, ctx))


def matches(rule: Rule, wm: WM, ctx: Optional[Ctx] = None) -> Dict[Tuple[Any, ...], Match]:
    """Every tuple on which the rule matches the working memory, by key."""
    out: Dict[Tuple[Any, ...], Match] = {}
    for m in _solutions(rule.elems, 0, wm, {}, [], None, ctx):
        assert m.key not in out, f"{rule.name}: two matches share the key {m.key}"
        out[m.key] = m
    return out


# --------------------------------------------------------------------------
# DRL text


def lit(v: Any) -> str:
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, str):
        assert '"' not in v and "\\" not in v, v
        return '"' + v + '"'
    return str(v)


def _bound_text(ms: int) -> str:
    return f"{ms // 1000}s" if ms and ms % 1000 == 0 else f"{ms}ms"


def _test_text(t: Test) -> str:
    if isinstance(t, Temporal):
        b = "[" + ", ".join(_bound_text(x) for x in t.bounds) + "]" if t.bounds else ""
        return f"this {t.op}{b} {t.anchor}"
    if isinstance(t, Or):
        return " || ".join(_test_text(x) for x in t.items)
    if isinstance(t, Arith):
        return t.text
    if t.op in ("in", "not in"):
        return f"{t.field} {t.op} (" + ", ".join(lit(x) for x in t.rhs) + ")"
    rhs = t.rhs.name if isinstance(t.rhs, Var) else lit(t.rhs)
    return f"{t.field} {t.op} {rhs}"


def _pat_text(p: Pat) -> str:
    slots = [f"{var} : {field}" for var, field in p.binds] + [_test_text(t) for t in p.tests]
    head = {"pos": "", "not": "not ", "exists": "exists "}[p.kind]
    label = f"{p.label} : " if p.label else ""
    return f"{head}{label}{p.type}({', '.join(slots)})"


def _acc_src(type_name, tests, binds) -> str:
    slots = [f"{var} : {field}" for var, field in binds] + [_test_text(t) for t in tests]
    return f"{type_name}({', '.join(slots)})"


def elem_text(e: Any) -> str:
    if isinstance(e, Pat):
        return _pat_text(e)
    if isinstance(e, Group):
        return f"{e.kind} (" + " and ".join(_pat_text(m) for m in e.members) + ")"
    if isinstance(e, Acc):
        binds = ((f"$src_{e.arg}", e.arg),) if e.arg else ()
        arg = f"$src_{e.arg}" if e.arg else ""
        over = ""
        if e.window:
            over = f" over window:{e.window[0]}(" + (str(e.window[1]) if e.window[0] == "length"
                                                     else _bound_text(e.window[1])) + ")"
        return f"accumulate({_acc_src(e.type, e.tests, binds)}{over}; {e.result} : {e.func}({arg}))"
    if isinstance(e, QCall):
        return f"?{e.query}({e.arg}, {e.out};)"
    if isinstance(e, GroupBy):
        binds = [("$gkey", e.key)] + ([("$gval", e.arg)] if e.arg else [])
        arg = "$gval" if e.arg else ""
        return f"groupby({_acc_src(e.type, e.tests, binds)}; $gkey; $gres : {e.func}({arg}))"
    raise TypeError(e)


def rule_text(r: Rule) -> str:
    lhs = "\n    ".join(elem_text(e) for e in r.elems)
    rhs = f"insertLogical(new {r.logical[0]}({r.logical[2]})); " if r.logical else ""
    return f'rule "{r.name}" when\n    {lhs}\nthen {rhs}end\n'


def drl_text(rules) -> str:
    return "".join(rule_text(r) for r in rules)


# --------------------------------------------------------------------------
# Queries over E(src, dst) facts (src < dst, so recursion ends), written out
# as they read: each answer is a dict of the query's output columns (its
# parameters, then what its first branch binds), one per derivation.


def _edges(wm: WM):
    return [f for _, (t, f) in sorted(wm.items(), key=lambda kv: repr(kv[0])) if t == "E"]


def q_edge(wm: WM, x, y):
    return [{"$x": f["src"], "$y": f["dst"]} for f in _edges(wm)
            if (x is None or f["src"] == x) and (y is None or f["dst"] == y)]


def q_two(wm: WM, x, y):
    out = []
    for f in _edges(wm):
        if x is None or f["src"] == x:
            for g in _edges(wm):
                if g["src"] == f["dst"] and (y is None or g["dst"] == y):
                    out.append({"$x": f["src"], "$y": g["dst"], "$m": f["dst"]})
    return out


def q_reach(wm: WM, x, y):
    out = q_edge(wm, x, y)
    for f in _edges(wm):
        if x is None or f["src"] == x:
            out += [{"$x": f["src"], "$y": r["$y"]} for r in q_reach(wm, f["dst"], y)]
    return out


QUERY_FNS = {"edge": q_edge, "two": q_two, "reach": q_reach}
QUERY_TEXTS = {
    "edge": "query edge(long $x, long $y) E(src == $x, dst == $y) end\n",
    "two": "query two(long $x, long $y) E(src == $x, $m : dst) E(src == $m, dst == $y) end\n",
    "reach": "query reach(long $x, long $y) E(src == $x, dst == $y) or E(src == $x, $z : dst) "
             "reach($z, $y;) end\n",
}
