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


def test_holds(t: Test, fields: Dict[str, Any], env: Dict[str, Any]) -> bool:
    left = fields[t.field]
    right = env[t.rhs.name] if isinstance(t.rhs, Var) else t.rhs
    if t.op == "contains":
        return right in left
    if t.op == "in":
        return left in right
    if t.op == "not in":
        return left not in right
    return CMP[t.op](left, right)


def fact_matches(type_name: str, tests, fact: Fact, env) -> bool:
    t, fields = fact
    return t == type_name and all(test_holds(x, fields, env) for x in tests)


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


def _solutions(elems, i: int, wm: WM, env, key, agg) -> Iterator[Match]:
    if i == len(elems):
        value, sources = agg if agg else (None, None)
        yield Match(tuple(key), dict(env), value, sources)
        return
    e = elems[i]
    rest = lambda env2, key2, agg2=agg: _solutions(elems, i + 1, wm, env2, key2, agg2)  # noqa: E731
    if isinstance(e, Pat):
        hits = [fid for fid, f in wm.items() if fact_matches(e.type, e.tests, f, env)]
        if e.kind == "pos":
            for fid in hits:
                env2 = dict(env)
                for var, field in e.binds:
                    env2[var] = wm[fid][1][field]
                yield from rest(env2, key + [fid])
        elif e.kind == "not":
            if not hits:
                yield from rest(env, key)
        else:
            if hits:
                yield from rest(env, key)
    elif isinstance(e, Group):
        inner = any(True for _ in _solutions(e.members, 0, wm, dict(env), [], None))
        if inner == (e.kind == "exists"):
            yield from rest(env, key)
    elif isinstance(e, Acc):
        srcs = [(fid, wm[fid][1][e.arg] if e.arg else 0)
                for fid, f in wm.items() if fact_matches(e.type, e.tests, f, env)]
        value = fold(e.func, [v for _, v in srcs])
        if value is not None:
            env2 = dict(env)
            env2[e.result] = value
            yield from rest(env2, key, (value, sorted(srcs, key=repr)))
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


def matches(rule: Rule, wm: WM) -> Dict[Tuple[Any, ...], Match]:
    """Every tuple on which the rule matches the working memory, by key."""
    out: Dict[Tuple[Any, ...], Match] = {}
    for m in _solutions(rule.elems, 0, wm, {}, [], None):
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


def _test_text(t: Test) -> str:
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
        return f"accumulate({_acc_src(e.type, e.tests, binds)}; {e.result} : {e.func}({arg}))"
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
