"""Seeded random sessions, run against the engine and judged by the naive
evaluator after every fire.

A session spec is a list of rules (shape, name) and a script of operations
on script-local fact ids (sids): ("ins", sid, type, fields), ("upd", sid,
fields), ("del", sid) and ("fire",). The same spec runs once per event
variant: lazy (no event type), eager through an event type no rule reads, and
eager with a type the rules read declared as an event type.

What a fire must do. With empty actions, a fire fires a tuple exactly when
the tuple matches the working memory at that fire and did not match
continuously since the previous fire. The engine only sees the states at its
fires when it is lazy, but every state when it is eager, so a tuple that
stops and starts matching again between two fires may or may not fire. We
judge only what the invariant decides unambiguously, tuple by tuple:

- a tuple that does not match now must not fire, and no tuple fires twice;
- a tuple that matches now and did not match at the previous fire must fire;
- a tuple that matched at the previous fire and matches now must NOT fire
  when it matched at every state in between (after every single operation)
  and none of its own facts was updated (an update may legitimately re-fire
  the tuples of the updated fact); otherwise it is not judged;
- an aggregation tuple (accumulate or groupby result) that matched at the
  previous fire must fire when its result value changed, must not fire when
  none of its facts (outer facts, and source facts at any state in between)
  was touched, and is not judged otherwise. Each fired result must carry the
  value recomputed over the live facts, and `acc_sources` of its result fact
  must list exactly the live source facts with their values.

Truth maintenance (kept modest): after every fire, the live L facts are
exactly one per distinct k of the producer rule's matches. Consumer rules
read L facts, which change during a fire; a consumer may fire on a tuple that
no longer matches at the end of the fire only if one of its L facts left
during that fire.

Lazy and eager runs of one spec must fire the same tuples wherever the
invariant decides; tuples it leaves undecided are compared only with
`strict_agree`.

About half the sessions run on the clock (clock.py): event types with
timestamps, durations and expiry, `advance`, temporal tests, windowed
accumulates and queries, judged by the same invariant with what the clock
adds to it (see that module).
"""

from __future__ import annotations

import json
import random
from dataclasses import dataclass, field, replace
from typing import Any, Dict, List, Optional, Tuple

import varlox

from . import naive
from .shapes import (CLOCK_SHAPES, FIELDS, S_TEXTS, SCHEMAS, SHAPES, TMS_PRODUCER, TMS_SHAPES, USER_TYPES,
                     all_shapes, family, make_rule)

RESULT_TYPES = ("Long", "Double", "BigDecimal", "Collection", "SetCollection")
Z_EVENTS = {"Z": ("ts", None, None)}


class CheckFailure(Exception):
    """A violation of the invariant. sig identifies the kind of failure (for
    shrinking: a smaller session must fail the same way)."""

    def __init__(self, sig: Tuple[str, str], message: str):
        super().__init__(message)
        self.sig = sig
        self.message = message


@dataclass
class Spec:
    rules: List[Tuple[str, str]]  # (shape, rule name)
    ops: List[tuple]
    variants: List[Optional[dict]]  # events declarations to run under
    ctor: bool = False  # initial inserts go through the constructor's facts
    compare: bool = True  # lazy and eager runs must agree
    # A clock session (clock.py): inserts carry timestamps and durations,
    # ("adv", ms) moves the pseudo-clock, ("query",) asks the queries.
    clock: bool = False
    queries: Tuple[str, ...] = ()
    # Behaviours of open engine faults a clock session leaves unjudged
    # (clock.LENIENCIES); empty once the faults are fixed.
    lenient: Tuple[str, ...] = ()

    def rule_objs(self):
        return [make_rule(shape, name) for shape, name in self.rules]


# --------------------------------------------------------------------------
# Generation


def _fields(rng: random.Random, t: str, kdom: int = 3) -> Dict[str, Any]:
    if t == "S":
        return {"x": rng.choice(FIELDS[t]["x"]), "y": rng.choice(FIELDS[t]["y"]),
                "s": rng.choice(S_TEXTS)}
    out = {f: rng.choice(r) for f, r in FIELDS[t].items()}
    if "k" in out:
        out["k"] = rng.randrange(kdom)
    return out


def rule_types(shape: str) -> set:
    r = make_rule(shape, "x")
    out = set()

    def visit(e):
        if isinstance(e, naive.Group):
            for m in e.members:
                visit(m)
        elif isinstance(e, naive.QCall):
            out.add("E")
        else:
            out.add(e.type)
    for e in r.elems:
        visit(e)
    return out & set(USER_TYPES)


def _chain(shape: str) -> List[Any]:
    """The patterns of a shape as the engine chains them: labels do not
    matter, and a grouped CE continues the chain with its members."""
    out: List[Any] = []
    for e in make_rule(shape, "x").elems:
        if isinstance(e, naive.Pat):
            out.append((e.type, e.tests, e.binds, e.kind))
        elif isinstance(e, naive.Group):
            out += [(m.type, m.tests, m.binds, m.kind) for m in e.members]
        else:
            out.append(e)
    return out


def shared_prefix(a: str, b: str) -> int:
    n = 0
    for x, y in zip(_chain(a), _chain(b)):
        if x != y:
            break
        n += 1
    return n


def gen_spec(rng: random.Random, shapes: Optional[List[str]] = None, known: Optional[dict] = None,
             bulk: bool = False) -> Spec:
    """A random session. known maps (shape, path) to a reason: such a shape
    is not run on that path ("lazy", "eager", or "agree" for the comparison
    of the two); a shape known faulty on both paths is not drawn at all.
    With `bulk`, a session whose rules have at most three patterns first
    fires over a few hundred facts: large enough for the joins' batch road
    (many left tuples against many right facts in one evaluation)."""
    known = known or {}
    pool = shapes if shapes is not None else all_shapes()
    # About half the sessions run on the clock (clock.py), over the clock
    # shapes and a few plain ones; a shape known faulty on the "clock" path
    # is left out of those.
    from . import clock
    cpool = [s for s in clock.clock_pool(pool) if (s, "clock") not in known]
    pool = [s for s in pool if s not in CLOCK_SHAPES and not ((s, "lazy") in known and (s, "eager") in known)]
    if cpool and (not pool or rng.random() < 0.5):
        return clock.gen_clock_spec(rng, cpool, known)
    # An anchor shape, then mostly shapes that share leading patterns with
    # it (so the engine shares nodes between the rules), any family.
    anchor = rng.choice(pool)
    weights = [1 + 4 * shared_prefix(anchor, s) for s in pool]
    chosen: List[str] = [anchor]
    for _ in range(rng.randint(0, 4)):
        chosen.append(rng.choices(pool, weights)[0])
    rng.shuffle(chosen)
    if any(s in TMS_SHAPES for s in chosen) and TMS_PRODUCER in pool and TMS_PRODUCER not in chosen:
        chosen.insert(rng.randrange(len(chosen) + 1), TMS_PRODUCER)
    rules = [(s, f"r{i}_{s}") for i, s in enumerate(chosen)]
    types = sorted(set().union(*(rule_types(s) for s in chosen)) or {"A"})

    ops: List[tuple] = []
    live: List[int] = []
    sid = 0
    # Two join keys make tuples meet (and part) more often; three keep more
    # of them apart.
    kdom = rng.choice((2, 3))
    # Joins, nots and exists (and the logical inserts): grouped CEs and
    # accumulates are slow to judge naively over that many facts.
    bulk = bulk and all(family(s) in ("j", "n", "e", "s", "t") and len(_chain(s)) <= 3 for s, _ in rules)
    if bulk:
        # More keys keep the pairs of a few hundred facts to some thousands.
        kdom = rng.choice((5, 8))

    def ins():
        nonlocal sid
        t = rng.choice(types)
        ops.append(("ins", sid, t, _fields(rng, t, kdom)))
        live.append(sid)
        sid += 1

    for _ in range(rng.randint(160, 240) if bulk else rng.randint(0, 6)):
        ins()
    ops.append(("fire",))
    current: Dict[int, Dict[str, Any]] = {o[1]: dict(o[3]) for o in ops if o[0] == "ins"}
    type_of = {o[1]: o[2] for o in ops if o[0] == "ins"}
    for _ in range(rng.randint(2, 7)):
        at_fire = {x: dict(f) for x, f in current.items()}
        touched: List[int] = []
        for _ in range(rng.randint(1, 6)):
            r = rng.random()
            if r < 0.35 or not live:
                ins()
                current[sid - 1] = dict(ops[-1][3])
                type_of[sid - 1] = ops[-1][2]
            elif r < 0.75:
                # Often the fact this batch already changed, and often back
                # to its value at the last fire: tuples that leave and come
                # back within one batch are where incremental matching slips.
                pool_upd = [x for x in touched if x in live]
                x = rng.choice(pool_upd) if pool_upd and rng.random() < 0.4 else rng.choice(live)
                t = type_of[x]
                if x in at_fire and current[x] != at_fire[x] and rng.random() < 0.5:
                    change = {f: v for f, v in at_fire[x].items() if current[x][f] != v}
                else:
                    names = sorted(FIELDS[t])
                    new = _fields(rng, t, kdom)
                    change = {f: new[f] for f in rng.sample(names, rng.randint(1, len(names)))}
                ops.append(("upd", x, change))
                current[x].update(change)
                touched.append(x)
            else:
                x = rng.choice(live)
                live.remove(x)
                ops.append(("del", x))
        ops.append(("fire",))
    eager_used = {rng.choice(types): ("ts", None, None)}
    if rng.random() < 0.3:
        eager_used = {t: ("ts", None, None) for t in types}
    if any((s, "lazy") in known for s, _ in rules) and any((s, "eager") in known for s, _ in rules):
        # Neither path is clean: leave the eager-faulty shapes out (and the
        # logical-insert consumers if their producer went).
        rules = [(s, n) for s, n in rules if (s, "eager") not in known]
        if TMS_PRODUCER not in [s for s, _ in rules]:
            rules = [(s, n) for s, n in rules if s not in TMS_SHAPES]
        rules = rules or [("j_a", "r0_j_a")]
    variants = [None, dict(Z_EVENTS), eager_used]
    if any((s, "lazy") in known for s, _ in rules):
        variants = variants[1:]
    if any((s, "eager") in known for s, _ in rules):
        variants = variants[:1]
    return Spec(rules, ops, variants, ctor=rng.random() < 0.3,
                compare=not any((s, "agree") in known for s, _ in rules))


# --------------------------------------------------------------------------
# Running one variant


def row_of(t: str, f: Dict[str, Any]) -> Dict[str, Any]:
    """The row inserted for a fact: its fields, 0 for the others (timestamps
    and durations of sessions without a clock)."""
    return {name: f.get(name, 0) for name in SCHEMAS[t]}


def _fname(sid) -> str:
    if isinstance(sid, tuple) and sid[0] == "L":
        return f"L#{sid[1]}"
    if isinstance(sid, tuple) and sid[0] == "gb":
        return f"group {sid[1]!r}"
    return f"f{sid}"


def _key_text(wm_types: Dict[Any, str], key) -> str:
    parts = []
    for x in key:
        t = wm_types.get(x)
        parts.append(f"{t} {_fname(x)}" if t and not isinstance(x, tuple) else _fname(x))
    return "(" + ", ".join(parts) + ")"


@dataclass
class FireRecord:
    fired: Dict[str, List[tuple]]  # rule -> keys (L facts as ("L", k))
    undecided: Dict[str, set] = field(default_factory=dict)

def judge_tuple(fail, r, k, m, was, verdict, got, undecided, types_of, acc_sources, acc_seen, sid_of,
                src_text=lambda l: l) -> None:
    """Applies the verdict ("must", "not" or "may") on a tuple k of rule r that
    matches now (m; was is its match at the previous fire, or None): a tuple
    that must fire did, one that must not did not, an undecided one is noted.
    An aggregation tuple that fired carries the value recomputed over the live
    facts, and acc_sources of its result lists exactly the live sources."""
    if verdict == "must" and k not in got:
        why = "is new since the previous fire" if was is None else \
            f"changed its result from {was.value!r} to {m.value!r}"
        fail("missed", r.name, f"did not fire on {_key_text(types_of, k)}, which matches and {why}")
    if verdict == "not" and k in got:
        fail("refired", r.name, f"fired again on {_key_text(types_of, k)}, which matched "
             "continuously since the previous fire")
    if verdict == "may":
        undecided.add(k)
    if r.aggregates and k in got:
        h, v = acc_seen[r.name].get(k, (None, None))
        if v != m.value:
            fail("value", r.name, f"fired on {_key_text(types_of, k)} with the result {v!r}, "
                 f"expected {m.value!r}")
        srcs = acc_sources(h)
        srcs = sorted(((sid_of.get(x, ("?", x)), val) for x, val in srcs), key=repr) \
            if srcs is not None else None
        if srcs != m.sources:
            fail("sources", r.name, f"acc_sources of the result on {_key_text(types_of, k)} "
                 f"is {src_text(srcs)}, expected {src_text(m.sources)}")



def split_ctor_ops(spec: Spec):
    """The inserts a constructor-built session takes as its tables (those
    before the first fire), and the operations left to run after them."""
    if not spec.ctor:
        return [], spec.ops
    first = next(i for i, o in enumerate(spec.ops) if o[0] == "fire")
    return [o for o in spec.ops[:first] if o[0] == "ins"], spec.ops[first:]


def run_variant(spec: Spec, events: Optional[dict]) -> List[FireRecord]:
    """Runs the spec under one events declaration; raises CheckFailure at
    the first fire that breaks the invariant. Returns what each fire fired."""
    rules = spec.rule_objs()
    by_name = {r.name: r for r in rules}
    shape_of = {name: shape for shape, name in spec.rules}
    drl = naive.drl_text(rules)

    init, ops = split_ctor_ops(spec)
    facts = None
    if init:
        facts = {}
        for _, _, t, f in init:
            cols = facts.setdefault(t, {name: [] for name in SCHEMAS[t]})
            for name in SCHEMAS[t]:
                cols[name].append(f.get(name, 0))
    if spec.clock:
        from . import clock
        return clock.run_clock(spec, events)
    try:
        s = varlox.Session(drl, facts, schemas=SCHEMAS, events=events)
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as e:  # noqa: B902
        raise CheckFailure(("error", spec.rules[0][0] if spec.rules else "-", path(events)),
                           f"Session() raised {type(e).__name__}: {e}")

    handle: Dict[int, int] = {}
    sid_of: Dict[int, Any] = {}
    wm: naive.WM = {}
    types_of: Dict[Any, str] = {}
    for _, sid, t, f in init:
        wm[sid] = (t, row_of(t, f))
        types_of[sid] = t
    pending_ctor = [o[1] for o in init]

    lwm: naive.WM = {}
    l_value: Dict[int, int] = {}  # L handle -> its k
    prev: Dict[str, Dict[tuple, naive.Match]] = {r.name: {} for r in rules}
    states: List[naive.WM] = [dict(wm)]
    updated: set = set()
    touched: set = set(wm)
    records: List[FireRecord] = []
    fire_no = 0

    def fail(kind, rule, msg):
        raise CheckFailure((kind, shape_of.get(rule, rule), path(events)),
                           f"fire #{fire_no} ({_events_text(events)}): rule {rule}: {msg}")

    def call(what, fn, *args, **kw):
        # An engine error, or an internal fault (a BaseException), is a
        # failure like any other.
        try:
            return fn(*args, **kw)
        except (KeyboardInterrupt, SystemExit):
            raise
        except BaseException as e:  # noqa: B902
            fail("error", "-", f"{what} raised {type(e).__name__}: {e}")

    for op in ops:
        if op[0] == "ins":
            _, sid, t, f = op
            row = row_of(t, f)
            h = call("insert_row", s.insert_row, t, row)
            handle[sid], sid_of[h] = h, sid
            wm[sid] = (t, row)
            types_of[sid] = t
            touched.add(sid)
        elif op[0] == "upd":
            _, sid, f = op
            call("update", s.update, handle[sid], **f)
            t, old = wm[sid]
            wm[sid] = (t, {**old, **f})
            updated.add(sid)
            touched.add(sid)
        elif op[0] == "del":
            _, sid = op
            call("delete", s.delete, handle[sid])
            del wm[sid]
            touched.add(sid)
        if op[0] != "fire":
            states.append(dict(wm))
            continue

        # ---- a fire
        calls: List[Tuple[str, list]] = []
        res = call("fire", s.fire, on_fire=lambda rule, m: calls.append((rule, list(m))))
        if pending_ctor:
            # Constructor facts get their handles in insertion order per type.
            for t in sorted({types_of[x] for x in pending_ctor}):
                rows = sorted(r["handle"] for r in res.facts[t].to_pylist())
                mine = [x for x in pending_ctor if types_of[x] == t]
                for x, h in zip(mine, rows):
                    handle[x], sid_of[h] = h, x
            pending_ctor = []
        values: Dict[Tuple[int, int], Any] = {}
        for row in res.firings.to_pylist():
            values[(row["seq"], row["handle"])] = json.loads(row["values_json"])

        # Working memory as the engine reports it.
        for t in USER_TYPES:
            if t in res.facts:
                got = {sid_of.get(r["handle"], ("?", r["handle"])) for r in res.facts[t].to_pylist()}
                want = {x for x, (tt, _) in wm.items() if tt == t}
                if got != want:
                    fail("wm", "-", f"live {t} facts are {sorted(map(str, got))}, expected {sorted(map(str, want))}")
        prev_lwm = lwm
        lwm = {("L", r["handle"]): ("L", {"k": r["k"]}) for r in res.facts["L"].to_pylist()}
        for (_, h), (_, f) in lwm.items():
            l_value[h] = f["k"]
        left_during_fire = {("L", h) for h in res.deleted_handles}
        full = {**wm, **lwm}

        # Truth maintenance: one live L per distinct k of the producer's matches.
        producers = [r for r in rules if r.logical]
        if producers:
            want = sorted({m.env[r.logical[2]] for r in producers for m in naive.matches(r, wm).values()})
            got = sorted(f["k"] for _, f in lwm.values())
            if got != want:
                fail("tms", producers[0].name, f"live L facts have k = {got}, expected {want}")

            # Each live logical fact is justified by live producer matches of
            # its own value, and by at least one.
            by_key = {(r.name, k): m for r in producers for k, m in naive.matches(r, wm).items()}
            for (_, h), (_, f) in lwm.items():
                j = call("why", s.why, h)
                sup = [] if j is None else j["supports"]
                bad = [x for x in sup
                       if (m := by_key.get((x["rule"], tuple(sid_of.get(y, ("?", y)) for y in x["tuple"])))) is None
                       or m.env[by_name[x["rule"]].logical[2]] != f["k"]]
                if not sup or bad:
                    fail("why", producers[0].name, f"L#{h} (k={f['k']}) is justified by {sup}, "
                         "which are not all live matches of its value" if sup else f"L#{h} has no support")

        fired: Dict[str, List[tuple]] = {r.name: [] for r in rules}
        acc_seen: Dict[str, Dict[tuple, Tuple[int, Any]]] = {r.name: {} for r in rules}
        for seq, (rule, m) in enumerate(calls):
            key = []
            result = None
            for t, h in m:
                if t in USER_TYPES:
                    key.append(sid_of.get(h, ("?", h)))
                elif t == "L":
                    key.append(("L", h))
                    l_value[h] = values[(seq, h)]["k"]
                elif t == "QueryArgs":
                    # A groupby row shows as [result, key], each a JSON text.
                    res_txt, key_txt = values[(seq, h)]["value"]
                    key.append(("gb", json.loads(key_txt)["value"]))
                    result = (h, json.loads(res_txt)["value"])
                elif t in RESULT_TYPES:
                    v = values.get((seq, h), {})
                    result = (h, v.get("value") if isinstance(v, dict) else v)
                elif t == "InitialFact":
                    pass
                else:
                    fail("shape", rule, f"unexpected type {t} in a fired tuple")
            if rule not in fired:
                fail("shape", rule, "fired a rule that does not exist")
            fired[rule].append(tuple(key))
            if result is not None:
                acc_seen[rule][tuple(key)] = result

        inter: Optional[List[Dict[str, Dict[tuple, naive.Match]]]] = None

        def intermediate():
            nonlocal inter
            if inter is None:
                inter = [{r.name: naive.matches(r, st) for r in rules if not r.only_positive}
                         for st in states]
            return inter

        record = FireRecord({}, {})
        for r in rules:
            now = naive.matches(r, full)
            got = fired[r.name]
            undecided = set()
            if len(set(got)) != len(got):
                dup = next(k for k in got if got.count(k) > 1)
                fail("dup", r.name, f"fired twice on {_key_text(types_of, dup)}")
            for k in got:
                if k not in now:
                    if any(x in left_during_fire for x in k):
                        continue
                    fail("spurious", r.name, f"fired on {_key_text(types_of, k)}, which does not match")
            for k, m in now.items():
                was = prev[r.name].get(k)
                if was is None:
                    verdict = "must"
                elif r.aggregates:
                    if m.value != was.value:
                        verdict = "must"
                    else:
                        rel = set(x for x in k if not isinstance(x, tuple)) | {x for x, _ in was.sources}
                        for st in intermediate():
                            mm = st[r.name].get(k)
                            if mm is not None:
                                rel |= {x for x, _ in mm.sources}
                        verdict = "may" if rel & touched else "not"
                elif any(x in updated for x in k):
                    verdict = "may"
                elif r.only_positive:
                    verdict = "not"
                else:
                    verdict = "not" if all(k in st[r.name] for st in intermediate()) else "may"
                judge_tuple(fail, r, k, m, was, verdict, got, undecided, types_of,
                            lambda h: call("acc_sources", s.acc_sources, h), acc_seen, sid_of,
                            lambda l: None if l is None else [(_fname(a), b) for a, b in l])
            # Across runs, L facts are known by their value (their handles
            # differ). A tuple whose L fact was not live at both ends of the
            # batch depends on when retractions and re-derivations ran, which
            # lazy and eager runs legitimately differ on (an eager run
            # retracts as soon as support goes, even for a moment).
            for k in got:
                if any(isinstance(x, tuple) and x[0] == "L" and (x not in lwm or x not in prev_lwm) for x in k):
                    undecided.add(k)
            norm = lambda k: tuple(("L", l_value[x[1]]) if isinstance(x, tuple) and x[0] == "L" else x  # noqa: E731
                                   for x in k)
            record.fired[r.name] = sorted((norm(k) for k in got), key=repr)
            record.undecided[r.name] = {norm(k) for k in undecided}
            prev[r.name] = now
        # A logically inserted fact that left since the previous fire is
        # reported, by this fire's deleted_handles (Python never deletes one).
        gone = sorted(h for (_, h) in prev_lwm if ("L", h) not in lwm and h not in res.deleted_handles)
        if gone:
            fail("unreported", producers[0].name if producers else "-",
                 f"logical facts {gone} left working memory but are not in deleted_handles")
        records.append(record)
        fire_no += 1
        states = [dict(wm)]
        updated, touched = set(), set()
    return records


def path(events) -> str:
    """The evaluation path a run takes: "lazy" without event types, else
    "eager" (changes are flushed through the network as they happen)."""
    return "eager" if events else "lazy"


def _events_text(events) -> str:
    if not events:
        return "lazy"
    return "events " + ",".join(sorted(events))


def run_spec(spec: Spec, strict_agree: bool = False) -> None:
    """Runs every variant; raises the first CheckFailure."""
    base = None
    for ev in spec.variants:
        recs = run_variant(spec, ev)
        if base is None:
            base = (ev, recs)
            continue
        if not spec.compare:
            continue
        for i, (a, b) in enumerate(zip(base[1], recs)):
            for rule in a.fired:
                skip = set() if strict_agree else a.undecided[rule] | b.undecided[rule]
                fa = [k for k in a.fired[rule] if k not in skip]
                fb = [k for k in b.fired[rule] if k not in skip]
                if fa != fb:
                    shape = next(sh for sh, n in spec.rules if n == rule)
                    raise CheckFailure(("disagree", shape, "agree"),
                                       f"fire #{i}: rule {rule} fires {fa} {_events_text(base[0])} "
                                       f"but {fb} {_events_text(ev)}")


# --------------------------------------------------------------------------
# Shrinking and scripts


def fails_with(spec: Spec, sig, strict_agree=False) -> Optional[CheckFailure]:
    try:
        run_spec(spec, strict_agree)
    except CheckFailure as e:
        if sig is None or e.sig == sig:
            return e
    except Exception:  # a shrunk script that no longer runs is not kept
        return None
    return None


def _drop_sid(ops, sid):
    return [o for o in ops if not (o[0] in ("ins", "upd", "del") and o[1] == sid)]


def _valid(ops) -> bool:
    """Updates and deletes only after the first fire, on live facts, and at
    least one fire."""
    fired = False
    live = set()
    for o in ops:
        if o[0] == "fire":
            fired = True
        elif o[0] in ("adv", "query"):
            if not fired:
                return False
        elif o[0] == "ins":
            live.add(o[1])
        elif not fired or o[1] not in live:
            return False
        elif o[0] == "del":
            live.discard(o[1])
    return fired


def shrink(spec: Spec, failure: CheckFailure, strict_agree=False, budget: int = 2000) -> Tuple[Spec, CheckFailure]:
    sig = failure.sig
    # Keep only the variants needed to show the failure.
    if sig[0] != "disagree":
        for ev in spec.variants:
            e = fails_with(replace(spec, variants=[ev]), sig, strict_agree)
            if e:
                spec, failure = replace(spec, variants=[ev]), e
                break
    else:
        for ev in spec.variants[1:]:
            cand = replace(spec, variants=[spec.variants[0], ev])
            e = fails_with(cand, sig, strict_agree)
            if e:
                spec, failure = cand, e
                break
    tries = 0

    def attempt(cand: Spec) -> bool:
        nonlocal spec, failure, tries
        if tries >= budget or not _valid(cand.ops) or not cand.rules:
            return False
        tries += 1
        e = fails_with(cand, sig, strict_agree)
        if e:
            spec, failure = cand, e
            return True
        return False

    changed = True
    while changed and tries < budget:
        changed = False
        if spec.ctor and attempt(replace(spec, ctor=False)):
            changed = True
        if spec.queries and attempt(replace(spec, queries=())):
            changed = True
        # Events: a type no rule reads is the simplest eager trigger.
        if len(spec.variants) == 1 and spec.variants[0] and spec.variants[0] != Z_EVENTS and not spec.clock:
            ev = spec.variants[0]
            if len(ev) > 1:
                for t in sorted(ev):
                    if attempt(replace(spec, variants=[{t: ev[t]}])):
                        changed = True
                        break
        for i in range(len(spec.rules) - 1, -1, -1):
            if i < len(spec.rules) and attempt(replace(spec, rules=spec.rules[:i] + spec.rules[i + 1:])):
                changed = True
        # Chunks of operations, then single ones; a dropped insert takes the
        # operations on its fact along.
        n = len(spec.ops)
        size = max(1, n // 2)
        while size >= 1:
            i = 0
            while i < len(spec.ops):
                chunk = spec.ops[i:i + size]
                ops = spec.ops[:i] + spec.ops[i + size:]
                for o in chunk:
                    if o[0] == "ins":
                        ops = _drop_sid(ops, o[1])
                if attempt(replace(spec, ops=ops)):
                    changed = True
                else:
                    i += size
            size //= 2
        # Updates of fewer fields.
        for i, o in enumerate(spec.ops):
            if o[0] == "upd" and len(o[2]) > 1:
                for f in sorted(o[2]):
                    fields = {k: v for k, v in o[2].items() if k != f}
                    if attempt(replace(spec, ops=spec.ops[:i] + [("upd", o[1], fields)] + spec.ops[i + 1:])):
                        changed = True
                        break
    # Renumber facts in order of insertion so the script reads f0, f1, ...
    ren = {}
    for o in spec.ops:
        if o[0] == "ins":
            ren[o[1]] = len(ren)
    ops = []
    for o in spec.ops:
        if o[0] == "ins":
            ops.append(("ins", ren[o[1]], o[2], o[3]))
        elif o[0] == "upd":
            ops.append(("upd", ren[o[1]], o[2]))
        elif o[0] == "del":
            ops.append(("del", ren[o[1]]))
        else:
            ops.append(o)
    # Smaller clock steps.
    for i, o in enumerate(ops):
        if o[0] == "adv" and o[1] > 1:
            for ms in (0, 1, o[1] // 2):
                cand = replace(spec, ops=ops[:i] + [("adv", ms)] + ops[i + 1:])
                if tries < budget and fails_with(cand, sig, strict_agree):
                    ops = cand.ops
                    break
    cand = replace(spec, ops=ops)
    e = fails_with(cand, sig, strict_agree)
    if e:
        spec, failure = cand, e
    return spec, failure


def script(spec: Spec, failure: CheckFailure) -> str:
    """A stand-alone Python snippet that replays the spec through
    varlox.Session, printing what each fire fires."""
    rules = spec.rule_objs()
    drl = naive.drl_text(rules) + "".join(naive.QUERY_TEXTS[q] for q in spec.queries)
    used = set()
    for o in spec.ops:
        if o[0] == "ins":
            used.add(o[2])
    if any(r.logical for r in rules) or any(sh in TMS_SHAPES for sh, _ in spec.rules):
        used.add("L")
    for sh, _ in spec.rules:
        if sh in SHAPES:
            used |= rule_types(sh)
    out = ["import varlox", ""]
    out.append("SCHEMAS = {")
    for t in SCHEMAS:
        out.append(f"    {t!r}: {SCHEMAS[t]!r},")
    out.append("}")
    out.append(f'DRL = """\n{drl}"""')
    lines = []
    init, ops = split_ctor_ops(spec)
    facts = {}
    for _, _, t, f in init:
        cols = facts.setdefault(t, {name: [] for name in SCHEMAS[t]})
        for name in SCHEMAS[t]:
            cols[name].append(f.get(name, 0))
    ev = spec.variants if len(spec.variants) > 1 else spec.variants[0]
    if len(spec.variants) > 1:
        out.append(f"for EVENTS in {ev!r}:")
        ind = "    "
    else:
        out.append(f"EVENTS = {ev!r}")
        ind = ""
    if len(spec.variants) > 1:
        lines.append('print("events:", EVENTS)')
    lines.append(f"s = varlox.Session(DRL, {facts or None!r}, schemas=SCHEMAS, events=EVENTS)")
    if init:
        lines.append("# constructor facts: " + ", ".join(f"f{o[1]} = {o[2]}{o[3]}" for o in init))
        lines.append("# (their handles: see the 'handle' column of the first result's facts)")
    lines.append("def fire():")
    lines.append("    seen = []")
    lines.append("    res = s.fire(on_fire=lambda rule, m: seen.append((rule, m)))")
    lines.append("    print(sorted(seen)" + (", 'deleted', res.deleted_handles)" if spec.clock else ")"))
    if spec.queries:
        lines.append("def queries():")
        lines.append(f"    for q in {list(spec.queries)!r}:")
        lines.append("        for args in [(None, None), (0, None), (1, None), (None, 2), (1, 3)]:")
        lines.append("            print(q, args, s.query(q, *args))")
    n = 0
    for o in ops:
        if o[0] == "ins":
            row = row_of(o[2], o[3])
            lines.append(f"f{o[1]} = s.insert_row({o[2]!r}, {row!r})")
        elif o[0] == "upd":
            args = ", ".join(f"{k}={v!r}" for k, v in o[2].items())
            lines.append(f"s.update(f{o[1]}, {args})")
        elif o[0] == "del":
            lines.append(f"s.delete(f{o[1]})")
        elif o[0] == "adv":
            lines.append(f"s.advance({o[1]})")
        elif o[0] == "query":
            lines.append("queries()")
        else:
            lines.append(f"fire()  # fire #{n}")
            if spec.queries:
                lines.append("queries()")
            n += 1
    out += [ind + ln if ln else ln for ln in lines]
    out.append(f"# {failure.message}")
    return "\n".join(out) + "\n"


# --------------------------------------------------------------------------
# Entry points


def session_families(spec: Spec) -> List[str]:
    """The families of the rule shapes a session ran, each once; a clock
    session's are marked as such (its shapes run on the pseudo-clock)."""
    mark = "clock " if spec.clock else ""
    return sorted({mark + family(shape) for shape, _ in spec.rules})


def check_seed(seed: int, shapes: Optional[List[str]] = None, strict_agree: bool = False,
               known: Optional[dict] = None, families: Optional[dict] = None):
    """Runs the session of one seed. Returns None, or (spec, failure) of the
    unshrunk failing session. `families`, when given, counts the session
    under each family it ran."""
    # About one seed in fifty fires first over many facts (picked apart from
    # the session's own draws, and spread over the workers, which take every
    # n-th seed); the others draw as they always did. Judging such a session
    # naively costs some seventy ordinary ones, so more of them would crowd
    # out every other shape.
    bulk = random.Random(seed ^ 0x5BD1E995).random() < 0.02
    spec = gen_spec(random.Random(seed), shapes, known, bulk=bulk)
    if families is not None:
        for f in session_families(spec):
            families[f] = families.get(f, 0) + 1
    try:
        run_spec(spec, strict_agree)
    except CheckFailure as e:
        return spec, e
    return None


def sig_text(sig) -> str:
    return f"{sig[0]} in shape {sig[1]} ({sig[2]})"


def report(seed: int, spec: Spec, failure: CheckFailure, strict_agree=False) -> str:
    small, f2 = shrink(spec, failure, strict_agree)
    return (f"seed {seed}: {sig_text(failure.sig)}\n{failure.message}\n"
            f"--- minimal script ---\n{script(small, f2)}")
