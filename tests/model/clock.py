"""Clock sessions: the model check with event types, timestamps, durations,
expiry, `advance`, temporal tests, windowed accumulates and queries.

A clock session is a Spec with clock=True. Inserts carry "ts" (and "d" for
A, B, C), ("adv", ms) moves the pseudo-clock and ("query",) asks every
query of the session between fires. It runs under one events declaration.

The model, on top of the invariant of driver.py (judged tuple by tuple after
every fire, with the same must / must-not / undecided verdicts):

- Expiry. An event of a type declared with expiry e (or, declared without
  one, the retention its rules imply: see effective_events) leaves at the
  first fire at which the clock has reached ts + e + d (+1 when some rule
  pattern reads the type), ts and d as inserted; it is gone for every
  pattern kind at that fire and is reported in that fire's
  deleted_handles. A time below zero never comes (the event stays).
- Temporal tests read the timestamp an event was inserted with (a later
  update of the field does not move it) and its current duration.
- A not over a temporal pattern with after, or before with a lower bound 0,
  lets a tuple through only once the clock reaches the anchor's current
  timestamp plus the upper bound (before: the timestamp itself): it waits
  on a timer. A tuple that arrives at the not unblocked is armed; it fires
  once, at the first fire at which it is due, when it is unblocked then,
  and never again later: such a not does not fire again when its blocker
  leaves. A tuple that arrived blocked and is unblocked later is not
  judged, nor is a tuple holding a fact that was ever updated, nor one
  that arrived while a positive pattern after the not had no fact (the
  rule is evaluated, and the tuple meets the not, only once every positive
  pattern has one: blocked or not then). A timer
  that came due before its tuple's events expired fires even when the fire
  comes after both (the clock passed the due time first), joined with the
  facts inserted before they expired (not with those inserted later); one
  that came due later is not judged. A temporal not without a timer (other operators
  and bounds) lets an armed tuple through at once, and it too does not
  fire again when its blocker leaves.
- A join whose pattern carries a temporal test and no equality join keeps,
  on an update of either fact, the pairs it had: it neither makes a pair
  that now matches nor drops one that no longer does (delete and insert
  again instead). Tuples of such a rule holding a fact that was ever
  updated are not judged.
- Windows keep their own state (below): which facts a window holds is not
  a function of the live facts. A length window of N holds the N facts it
  admitted last; a time window of d admits an event while the clock is
  below ts + d and evicts it when an advance reaches ts + d; a fact that
  leaves by failing the source's tests, or is evicted, comes back only with
  an update of a field the source binds, without a new window test (so
  even into a time window it has aged out of). Updates and deletes of
  event facts reach the window at the next insert or fire, in order. An
  event that comes to a window already expired (inserted past its expiry,
  or made to pass the source's tests after it) takes its place in a length
  window like any arrival, pushing the oldest out, and counts for nothing.
- Any change of a source event may make an accumulate fire again with an
  unchanged value (as in driver.py: touched facts leave it undecided).
- Queries. After every fire and at every ("query",) step, `Session.query`
  answers each query, for a few argument lists, with exactly the rows of
  the naive query over the live facts (as a multiset). A rule with a
  ?query element fires, for an Ask new since the previous fire, once per
  derivation of each answer; it never fires on an answer that does not
  hold, and fires nothing when no E or Ask fact changed.
"""

from __future__ import annotations

import json
import random
import re
from collections import Counter
from typing import Any, Dict, List, Optional

import varlox

from . import naive
from .driver import (CheckFailure, FireRecord, Spec, _key_text, judge_tuple, path, row_of, rule_types,
                     shared_prefix)
from .shapes import CLOCK_PLAIN, CLOCK_SHAPES, FIELDS, QUERY_NAMES, SCHEMAS, make_rule

EXPIRIES = (None, None, None, 0, 5, 15, 40)
ADVANCES = (0, 1, 3, 5, 10, 20, 50)
TS_OFFSETS = (-10, -3, 0, 0, 2, 5, 10, 20)
DURATIONS = (0, 0, 2, 5, 12)
QUERY_ARGS = ((None, None), (0, None), (1, None), (None, 2), (1, 3))


# Known-fault rows of the form ("~label", "clock") turn these off in the
# sessions they generate, each a behaviour the check would otherwise fail on:
LENIENCIES = {
    # A tuple holding an event whose expiry passed before the fire fires at
    # that fire (temporal joins, a timer-released not, a join after an
    # update): such tuples are not judged at that fire.
    "expired_fires",
    # A fire at which an event with a queued activation expires may never
    # end (the agenda's guard trips): the session stops there, unjudged.
    "expired_loop",
    # Query answers after an update of an E fact come from a stale index:
    # queries are not compared once an E fact was updated.
    "query_stale",
    # On the eager path a ?query element answers as of the asking fact's
    # insert or update: facts inserted, changed or deleted after it in the
    # same batch are not seen. Such Asks are not judged at that fire.
    "query_late_facts",
    # A window takes back a fact it evicted when a field its source tests
    # but does not bind changes: sessions do not update such fields of the
    # facts a window reads.
    "window_tested_update",
    # The timer of a temporal not shared by rules wakes only the first:
    # sessions hold no two rules that share a temporal not.
    "shared_timer",
    # A blocker that left (deleted, or retracted on expiry) keeps blocking a
    # temporal not: sessions do not delete facts a temporal not reads, and
    # once such a fact was retracted the not is not held to fire.
    "deleted_blocker",
    # An update of a duration alone is not seen by a not / exists over a
    # temporal pattern: rules with a temporal not / exists are not judged
    # while a fact whose duration was updated lives.
    "temporal_duration",
}


def lenient_of(known: dict) -> tuple:
    return tuple(sorted(s[1:] for s, p in known if p == "clock" and s.startswith("~") and s[1:] in LENIENCIES))


def clock_pool(pool: List[str]) -> List[str]:
    return [s for s in pool if s in CLOCK_SHAPES or s in CLOCK_PLAIN]


def _temporals(e):
    return [t for t in getattr(e, "tests", ()) if isinstance(t, naive.Temporal)]


def _label_types(rule: naive.Rule) -> Dict[str, str]:
    return {e.label: e.type for e in rule.elems if isinstance(e, naive.Pat) and e.label}


def temporal_types(rule: naive.Rule) -> set:
    """Types that a temporal test reads: they must be event types."""
    out = set()
    labels = _label_types(rule)
    for e in rule.elems:
        for t in _temporals(e):
            out |= {e.type, labels[t.anchor]}
    return out


def pattern_types(rules) -> set:
    """Types some rule pattern (any kind) reads: their expiry comes 1 ms later."""
    out = set()
    for r in rules:
        for e in r.elems:
            if isinstance(e, naive.Group):
                out |= {m.type for m in e.members}
            elif not isinstance(e, naive.QCall):
                out.add(e.type)
    return out


def temporal_not(rule: naive.Rule) -> Optional[naive.Pat]:
    """The first not pattern with a temporal test, if the rule has one."""
    for e in rule.elems:
        if isinstance(e, naive.Pat) and e.kind == "not" and _temporals(e):
            return e
    return None


def deferred_not(rule: naive.Rule) -> Optional[naive.Pat]:
    """The not pattern whose tuples wait for a timer, if the rule has one."""
    e = temporal_not(rule)
    if e is not None:
        t = _temporals(e)[0]
        if t.op == "after" or (t.op == "before" and t.bounds[0] == 0):
            return e
    return None


def frozen_pairs(rule: naive.Rule) -> bool:
    """A positive pattern after the first with a temporal test and no
    equality join: an update keeps the pairs its node had (see the
    docstring)."""
    for e in rule.elems[1:]:
        if isinstance(e, naive.Pat) and e.kind == "pos" and _temporals(e):
            if not any(isinstance(t, naive.Test) and t.op == "==" and isinstance(t.rhs, naive.Var) for t in e.tests):
                return True
    return False


INF = 2 ** 60


def effective_events(events: dict, rules) -> dict:
    """The event declarations as the loaded rules leave them: a type declared
    without an expiry takes the retention its rules imply. Each rule's
    temporal tests bound how far apart its events' times may lie (edges
    u -> v of weight w: time(v) - time(u) <= w); a node's largest shortest
    distance to another is how long its type must be kept. A pattern on an
    event type outside that graph (and not under a time window) keeps the
    type without bound; a time window of w keeps it w - 1 ms."""
    if not events:
        return {}
    unbounded, inferred = set(), {}

    def raise_to(t, m):
        inferred[t] = max(inferred.get(t, m), m)

    for r in rules:
        slot_type, edges, slots = {}, [], {}
        pats = []
        for e in r.elems:
            if isinstance(e, naive.Group):
                pats += list(e.members)
            elif not isinstance(e, naive.QCall):
                pats.append(e)
            else:
                pats.append(naive.Pat("Ask"))
        for i, e in enumerate(pats):
            slots[id(e)] = i
            if isinstance(e, naive.Pat) and e.label:
                slots[e.label] = i
        for e in pats:
            o = slots[id(e)]
            for t in _temporals(e):
                a = slots[t.anchor]
                slot_type[o], slot_type[a] = e.type, next(p.type for p in pats if slots[id(p)] == a)
                lo_hi = t.bounds
                if t.op == "after":
                    edges += [(a, o, lo_hi[1]), (o, a, -lo_hi[0])]
                elif t.op == "before":
                    edges += [(o, a, lo_hi[1]), (a, o, -lo_hi[0])]
                elif t.op in ("coincides", "starts", "startedby"):
                    edges += [(a, o, 0), (o, a, 0)]
                elif t.op in ("metby", "overlaps", "includes", "finishedby"):
                    edges.append((a, o, 0))
                elif t.op in ("meets", "overlappedby", "finishes"):
                    edges.append((o, a, 0))
                elif t.op == "during":
                    edges.append((o, a, -1))
        for e in pats:
            if e.type not in events:
                continue
            win = getattr(e, "window", None)
            if win and win[0] == "time":
                if win[1] >= 1:
                    raise_to(e.type, win[1] - 1)
            elif slots[id(e)] not in slot_type:
                unbounded.add(e.type)
        if edges:
            nodes = sorted(slot_type)
            dist = {(u, v): (0 if u == v else INF) for u in nodes for v in nodes}
            for u, v, w in edges:
                dist[(u, v)] = min(dist[(u, v)], w)
            for k in nodes:
                for i in nodes:
                    for j in nodes:
                        if dist[(i, k)] < INF and dist[(k, j)] < INF:
                            dist[(i, j)] = min(dist[(i, j)], dist[(i, k)] + dist[(k, j)])
            for u in nodes:
                finite = [dist[(u, v)] for v in nodes if v != u and dist[(u, v)] < INF]
                if not finite or max(finite) < 0:
                    unbounded.add(slot_type[u])
                else:
                    raise_to(slot_type[u], max(finite))
    out = {}
    for t, (ts, exp, dur) in events.items():
        if exp is None and t not in unbounded and t in inferred:
            exp = inferred[t]
        out[t] = (ts, exp, dur)
    return out


def expiry_time(events, rtypes, t, row) -> Optional[int]:
    ev = events.get(t) if events else None
    if not ev or ev[1] is None or not isinstance(row.get(ev[0]), int):
        return None
    d = row.get(ev[2]) if ev[2] else 0
    return row[ev[0]] + ev[1] + (d if isinstance(d, int) else 0) + (1 if t in rtypes else 0)


# --------------------------------------------------------------------------
# Generation


def _clock_fields(rng: random.Random, t: str, kdom: int, clock: int, neg_ok: bool) -> Dict[str, Any]:
    if t == "E":
        src = rng.randrange(3)
        return {"src": src, "dst": rng.randrange(src + 1, 4), "ts": clock}
    out = {f: rng.choice(r) for f, r in FIELDS[t].items()}
    if "k" in out:
        out["k"] = rng.randrange(kdom)
    out["ts"] = max(0, clock + rng.choice(TS_OFFSETS))
    if neg_ok and rng.random() < 0.04:
        out["ts"] = -3
    if "d" in SCHEMAS[t]:
        out["d"] = rng.choice(DURATIONS)
    return out


def clock_family(shape: str) -> str:
    return shape.split("_", 1)[0] if shape in CLOCK_SHAPES else "plain"


def gen_clock_spec(rng: random.Random, pool: List[str], known: dict) -> Spec:
    # The anchor's family first, so that the many operator shapes of the
    # temporal joins do not crowd out the others.
    fams = sorted({clock_family(s) for s in pool})
    fam = rng.choice(fams)
    anchor = rng.choice([s for s in pool if clock_family(s) == fam])
    weights = [1 + 4 * shared_prefix(anchor, s) for s in pool]
    chosen = [anchor]
    for _ in range(rng.randint(0, 3)):
        chosen.append(rng.choices(pool, weights)[0])
    rng.shuffle(chosen)
    lenient = lenient_of(known)
    if "shared_timer" in lenient:
        kept, prefixes = [], set()
        for sh in chosen:
            r = make_rule(sh, "x")
            tn = temporal_not(r)
            pre = (tuple(r.elems[:r.elems.index(tn) + 1]) if tn is not None else None)
            if pre is None or pre not in prefixes:
                kept.append(sh)
                prefixes.add(pre)
        chosen = kept
    rules = [(s, f"r{i}_{s}") for i, s in enumerate(chosen)]
    robjs = [make_rule(s, n) for s, n in rules]
    blockers = {temporal_not(r).type for r in robjs if temporal_not(r) is not None}
    queries = set()
    for s in chosen:
        for e in CLOCK_SHAPES.get(s, ()):
            if isinstance(e, naive.QCall):
                queries.add(e.query)
    if queries or rng.random() < 0.2:
        queries |= set(rng.sample(QUERY_NAMES, rng.randint(1, len(QUERY_NAMES))))
    types = sorted(set().union(*(rule_types(s) for s in chosen)) | ({"E"} if queries else set()))

    # Event declarations: types under a temporal test must be events; the
    # others are, mostly (none at all leaves the session lazy).
    need = set().union(*(temporal_types(r) for r in robjs))
    events = {}
    for t in types:
        if t in need or rng.random() < 0.7:
            dur = "d" if "d" in SCHEMAS[t] and rng.random() < 0.5 else None
            events[t] = ("ts", rng.choice(EXPIRIES), dur)
    rtypes = pattern_types(robjs)
    window_types = {e.type for r in robjs for e in r.elems if isinstance(e, naive.Acc) and e.window}
    neg_ok = not any(deferred_not(r) for r in robjs)
    eff = effective_events(events, robjs)

    ops: List[tuple] = []
    live: List[int] = []
    expires: Dict[int, Optional[int]] = {}
    current: Dict[int, Dict[str, Any]] = {}
    type_of: Dict[int, str] = {}
    sid = 0
    clock = 0
    kdom = rng.choice((2, 3))

    def ins():
        nonlocal sid
        t = rng.choice(types)
        f = _clock_fields(rng, t, kdom, clock, neg_ok)
        ops.append(("ins", sid, t, f))
        live.append(sid)
        current[sid], type_of[sid] = dict(f), t
        expires[sid] = expiry_time(eff, rtypes, t, row_of(t, f))
        sid += 1

    def fire():
        ops.append(("fire",))
        for x in list(live):
            if expires[x] is not None and 0 <= expires[x] <= clock:
                live.remove(x)

    for _ in range(rng.randint(0, 6)):
        ins()
    fire()
    for _ in range(rng.randint(2, 7)):
        at_fire = {x: dict(current[x]) for x in live}
        for _ in range(rng.randint(1, 6)):
            r = rng.random()
            if r < 0.3 or not live:
                ins()
            elif r < 0.6:
                x = rng.choice(live)
                t = type_of[x]
                if x in at_fire and current[x] != at_fire[x] and rng.random() < 0.4:
                    change = {f: v for f, v in at_fire[x].items() if current[x][f] != v}
                else:
                    new = _clock_fields(rng, t, kdom, clock, neg_ok)
                    names = sorted(new)
                    if "window_tested_update" in lenient and t in window_types:
                        names = [n for n in names if n != "k"]
                    change = {f: new[f] for f in rng.sample(names, rng.randint(1, min(2, len(names))))}
                    if t == "E" and {**current[x], **change}["src"] >= {**current[x], **change}["dst"]:
                        change = {"src": new["src"], "dst": new["dst"]}
                ops.append(("upd", x, change))
                current[x].update(change)
            elif r < 0.72:
                x = rng.choice(live)
                if "deleted_blocker" in lenient and type_of[x] in blockers:
                    continue
                live.remove(x)
                ops.append(("del", x))
            elif r < 0.92:
                ms = rng.choice(ADVANCES)
                ops.append(("adv", ms))
                clock += ms
            elif queries:
                ops.append(("query",))
        fire()
    return Spec(rules, ops, [events], compare=False, clock=True, queries=tuple(sorted(queries)),
                lenient=lenient)


# --------------------------------------------------------------------------
# Windows


class Window:
    """What one windowed accumulate holds: admitted and evicted facts, the
    length FIFO, the time evictions to come."""

    def __init__(self, acc: naive.Acc):
        self.acc = acc
        self.admitted: set = set()
        self.evicted: set = set()
        self.fifo: List[Any] = []
        self.due: List[tuple] = []  # (time, sid)

    def passes(self, fields) -> bool:
        return all(naive.test_holds(t, fields, {}) for t in self.acc.tests if not isinstance(t.rhs, naive.Var))

    def time_admits(self, ts, clock) -> bool:
        kind, size = self.acc.window
        return kind != "time" or not isinstance(ts, int) or clock < ts + size

    def length_admit(self, x):
        kind, n = self.acc.window
        if kind != "length" or x in self.fifo:
            return
        k = len(self.fifo)
        self.fifo.append(x)
        if k >= n:
            self.remove(self.fifo.pop(0))

    def remove(self, x):
        if x in self.admitted:
            self.admitted.discard(x)
            self.evicted.add(x)

    def readmit(self, x, length: bool):
        self.evicted.discard(x)
        self.admitted.add(x)
        if length:
            self.length_admit(x)

    def insert(self, x, fields, ts, is_event, clock):
        if is_event and isinstance(ts, int) and self.acc.window[0] == "time" and clock < ts + self.acc.window[1]:
            self.due.append((ts + self.acc.window[1], x))
        if not self.passes(fields):
            return
        if not self.time_admits(ts if is_event else None, clock):
            self.evicted.add(x)
            return
        self.admitted.add(x)
        self.length_admit(x)

    def update(self, x, fields, ts, is_event, clock, mask):
        passes = self.passes(fields)
        relevant = self.acc.arg in mask
        if x in self.admitted:
            if not passes:
                self.remove(x)
        elif passes:
            if x in self.evicted:
                if relevant:
                    self.readmit(x, False)
            elif not self.time_admits(ts if is_event else None, clock):
                self.evicted.add(x)
            else:
                self.readmit(x, True)

    def advance(self, clock) -> set:
        gone = set()
        for when, x in sorted(self.due, key=lambda e: e[0]):
            if when <= clock:
                if x in self.admitted:
                    gone.add(x)
                self.remove(x)
        self.due = [e for e in self.due if e[0] > clock]
        return gone


# --------------------------------------------------------------------------
# Running


def run_clock(spec: Spec, events: Optional[dict]) -> List[FireRecord]:
    events = events or {}
    rules = spec.rule_objs()
    shape_of = {name: shape for shape, name in spec.rules}
    drl = naive.drl_text(rules) + "".join(naive.QUERY_TEXTS[q] for q in spec.queries)
    rtypes = pattern_types(rules)
    eff = effective_events(events, rules)
    qrules = {r.name for r in rules if any(isinstance(e, naive.QCall) for e in r.elems)}
    fire_no = 0

    def fail(kind, rule, msg):
        raise CheckFailure((kind, shape_of.get(rule, rule), path(events)),
                           f"fire #{fire_no} (events {','.join(sorted(events)) or 'none'}): rule {rule}: {msg}")

    def call(what, fn, *args, **kw):
        try:
            return fn(*args, **kw)
        except (KeyboardInterrupt, SystemExit):
            raise
        except BaseException as e:  # noqa: B902
            # The kind of error goes into the signature, so that shrinking
            # keeps the same error (not, say, an update of a retracted fact).
            kind = re.sub(r"\d+", "N", str(e))[:50]
            raise CheckFailure(("error", f"{type(e).__name__}: {kind}", path(events)),
                               f"fire #{fire_no}: {what} raised {type(e).__name__}: {e}")

    try:
        s = varlox.Session(drl, None, schemas=SCHEMAS, events=events)
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as e:  # noqa: B902
        raise CheckFailure(("error", spec.rules[0][0] if spec.rules else "-", path(events)),
                           f"Session() raised {type(e).__name__}: {e}")

    windows: Dict[naive.Acc, Window] = {}
    for r in rules:
        for e in r.elems:
            if isinstance(e, naive.Acc) and e.window and e not in windows:
                windows[e] = Window(e)
    queue: List[tuple] = []  # window changes waiting for the next insert or fire

    handle: Dict[int, int] = {}
    sid_of: Dict[int, Any] = {}
    wm: naive.WM = {}
    last: Dict[Any, Dict[str, Any]] = {}
    types_of: Dict[Any, str] = {}
    rec_ts: Dict[Any, int] = {}
    exp_at: Dict[Any, Optional[int]] = {}
    ins_clock: Dict[Any, int] = {}  # the clock at each fact's insert
    ins_op: Dict[Any, int] = {}  # the index of each fact's insert among the operations
    clock = 0
    prev_clock = 0
    inserted: set = set()  # since the previous fire
    updated: set = set()
    touched: set = set()
    ts_updated: set = set()  # ever
    d_updated: set = set()  # ever
    frozen: Dict[str, set] = {r.name: set() for r in rules}
    prev: Dict[str, Dict[tuple, naive.Match]] = {r.name: {} for r in rules}
    records: List[FireRecord] = []

    def expired(x, at) -> bool:
        return exp_at.get(x) is not None and 0 <= exp_at[x] <= at

    def ctx_at(at) -> naive.Ctx:
        return naive.Ctx(events, rec_ts, at, {a: set(w.admitted) for a, w in windows.items()})

    def live_at(at) -> naive.WM:
        return {x: f for x, f in wm.items() if not expired(x, at)}

    # Tuples of a not that waits for a timer: the not's left tuple (the
    # facts before it) is armed when it arrives unblocked; only an armed
    # tuple fires, at the first fire once it is due, if unblocked then.
    ever_updated: set = set()
    gone_facts: naive.WM = {}  # expired at the current fire
    left_types: set = set()  # types of which some fact was deleted or retracted
    armed: Dict[str, Dict[tuple, bool]] = {}
    seen_at: Dict[str, Dict[tuple, int]] = {}
    not_parts = {}
    for r in rules:
        dn = temporal_not(r)
        if dn is not None:
            i = r.elems.index(dn)
            npos = sum(1 for e in r.elems[:i] if isinstance(e, naive.Pat) and e.kind == "pos")
            not_parts[r.name] = (naive.Rule(r.name, r.elems[:i]), naive.Rule(r.name, r.elems[:i + 1]), npos,
                                 i == len(r.elems) - 1)
            armed[r.name], seen_at[r.name] = {}, {}

    after_not = {r.name: [e for e in r.elems[r.elems.index(temporal_not(r)) + 1:] if isinstance(e, naive.Pat)
                          and e.kind == "pos"] for r in rules if r.name in not_parts}

    def track(st, c, raw):
        never = naive.Ctx(c.events, c.rec_ts, 2 ** 62, c.admitted)
        for name, (pre, upto, _, _) in not_parts.items():
            new = [k for k in naive.matches(pre, st, c) if k not in armed[name]]
            if new:
                free = naive.matches(upto, st, never)
                # Whether an expired event not yet retracted blocks.
                free_raw = naive.matches(upto, raw, never) if "expired_fires" in spec.lenient else free
                # Rules are evaluated only once every positive pattern has
                # a fact: until a pattern after the not has one, a tuple
                # reaches the not later, blocked or not then (undecided).
                waiting = any(not any(f[0] == e.type for f in st.values()) for e in after_not[name])
                for k in new:
                    armed[name][k] = (k in free) if (k in free) == (k in free_raw) and not waiting else None
                    seen_at[name][k] = fire_no

    def not_verdict(r, k) -> str:
        _, _, npos, last_elem = not_parts[r.name]
        pk = k[:npos]
        if any(x in ever_updated for x in k) or armed[r.name].get(pk) is None:
            return "may"
        if not armed[r.name][pk]:
            # It arrived blocked. The not does not fire again when a blocker
            # leaves; whether a tuple that never fired goes through then is
            # left open.
            return "may"
        env = {}
        for e, x in zip([e for e in r.elems if isinstance(e, naive.Pat) and e.kind == "pos"], k):
            if e.label:
                env["@" + e.label] = x
        due = naive.not_due(ctx, temporal_not(r), {**wm, **gone_facts}, env)
        if due is None:
            # No timer: the tuple went through when it arrived, and fires
            # at the next fire unless blocked meanwhile.
            if seen_at[r.name][pk] != fire_no:
                return "not" if last_elem else "may"
            if "deleted_blocker" in spec.lenient and temporal_not(r).type in left_types:
                return "may"
            sts = [st[r.name] for st in intermediate()]
            first = next(i for i, st in enumerate(sts) if k in st or i == len(sts) - 1)
            return "must" if all(k in st for st in sts[first:]) else "may"
        if seen_at[r.name][pk] == fire_no or prev_clock < due:
            if "deleted_blocker" in spec.lenient and temporal_not(r).type in left_types:
                return "may"
            return "must"
        return "not" if last_elem else "may"

    # The live facts, context and every fact (expired ones too) after each
    # operation since the previous fire.
    states: List[tuple] = [(live_at(clock), ctx_at(clock), dict(wm))]
    track(*states[0])

    def ts_of(x):
        return rec_ts.get(x, last[x].get("ts"))

    def drain():
        nonlocal queue
        q, queue = queue, []
        for i, e in enumerate(q):
            if e[0] == "del":
                for w in windows.values():
                    w.admitted.discard(e[1])
                continue
            _, x, mask = e
            if x not in wm and ("del", x) not in q[i + 1:]:
                continue
            for w in windows.values():
                if types_of[x] == w.acc.type:
                    w.update(x, last[x], ts_of(x), types_of[x] in events, clock, mask)
                    touched.add(x)

    def check_queries(live):
        if "query_stale" in spec.lenient and any(types_of[x] == "E" for x in ever_updated):
            return
        for q in spec.queries:
            for args in QUERY_ARGS:
                got = call(f"query({q!r}, {args})", s.query, q, *args)
                want = naive.QUERY_FNS[q](live, *args)
                norm = lambda rows: sorted(tuple(sorted(r.items())) for r in rows)  # noqa: E731
                if norm(got) != norm(want):
                    fail("query", f"query {q}", f"query({q!r}, {args[0]}, {args[1]}) answers {norm(got)}, "
                         f"expected {norm(want)}")

    last_op: Dict[Any, int] = {}  # fact -> index of the last operation on it
    first_op: Dict[Any, int] = {}  # fact -> index of its first operation since the previous fire
    def held():
        return {(a, x) for a, w in windows.items() for x in w.admitted}

    for op_no, op in enumerate(spec.ops):
        # A fact that enters or leaves a window touches the accumulate.
        before_op = held()
        if op[0] in ("ins", "upd", "del"):
            last_op[op[1]] = op_no
            first_op.setdefault(op[1], op_no)
        if op[0] == "ins":
            _, sid, t, f = op
            row = row_of(t, f)
            if fire_no:
                drain()
            h = call("insert_row", s.insert_row, t, row)
            handle[sid], sid_of[h] = h, sid
            ins_clock[sid] = clock
            ins_op[sid] = op_no
            wm[sid] = (t, row)
            last[sid] = dict(row)
            types_of[sid] = t
            if t in events and isinstance(row.get(events[t][0]), int):
                rec_ts[sid] = row[events[t][0]]
            exp_at[sid] = expiry_time(eff, rtypes, t, row)
            for w in windows.values():
                if w.acc.type == t:
                    w.insert(sid, row, ts_of(sid), t in events, clock)
            inserted.add(sid)
            touched.add(sid)
        elif op[0] == "upd":
            _, sid, f = op
            call("update", s.update, handle[sid], **f)
            t, old = wm[sid]
            wm[sid] = (t, {**old, **f})
            last[sid] = dict(wm[sid][1])
            updated.add(sid)
            ever_updated.add(sid)
            touched.add(sid)
            if "ts" in f:
                ts_updated.add(sid)
            if "d" in f:
                d_updated.add(sid)
            for r in rules:
                if frozen_pairs(r):
                    frozen[r.name].add(sid)
            if any(w.acc.type == t for w in windows.values()):
                queue.append(("upd", sid, set(f)))
        elif op[0] == "del":
            _, sid = op
            call("delete", s.delete, handle[sid])
            t = wm[sid][0]
            del wm[sid]
            left_types.add(t)
            touched.add(sid)
            if t in events:
                queue.append(("del", sid))
            else:
                for w in windows.values():
                    w.admitted.discard(sid)
        elif op[0] == "adv":
            call("advance", s.advance, op[1])
            clock += op[1]
            for w in windows.values():
                touched.update(w.advance(clock))
        elif op[0] == "query":
            if not any(types_of[x] == "E" and expired(x, clock) for x in wm):
                check_queries(live_at(clock))
        touched.update(x for _, x in held() ^ before_op)
        if op[0] != "fire":
            states.append((live_at(clock), ctx_at(clock), dict(wm)))
            track(*states[-1])
            continue

        # ---- a fire
        drain()
        gone = {x for x in wm if expired(x, clock)}
        ctx_gone = ctx_at(clock)
        for w in windows.values():
            w.admitted -= gone
        touched |= gone
        touched.update(x for _, x in held() ^ before_op)
        calls: List[tuple] = []
        if "expired_loop" in spec.lenient and gone:
            try:
                res = s.fire(on_fire=lambda rule, m: calls.append((rule, list(m))))
            except RuntimeError as e:
                if "non-termination guard" in str(e):
                    return records
                raise
        else:
            res = call("fire", s.fire, on_fire=lambda rule, m: calls.append((rule, list(m))))
        values = {(row["seq"], row["handle"]): json.loads(row["values_json"]) for row in res.firings.to_pylist()}
        gone_facts.clear()
        gone_facts.update({x: wm[x] for x in gone})
        for x in gone:
            left_types.add(wm[x][0])
            del wm[x]
        missing = sorted(x for x in gone if handle[x] not in res.deleted_handles)
        if missing:
            fail("unreported", "-", f"expired facts {['f%d' % x for x in missing]} are not in deleted_handles")
        for t in sorted({types_of[x] for x in types_of}):
            if t in res.facts:
                got = {sid_of.get(r["handle"], ("?", r["handle"])) for r in res.facts[t].to_pylist()}
                want = {x for x, (tt, _) in wm.items() if tt == t}
                if got != want:
                    fail("wm", "-", f"live {t} facts are {sorted(map(str, got))}, expected {sorted(map(str, want))}")
        ctx = ctx_at(clock)

        fired: Dict[str, List[tuple]] = {r.name: [] for r in rules}
        acc_seen: Dict[str, Dict[tuple, Any]] = {r.name: {} for r in rules}
        for seq, (rule, m) in enumerate(calls):
            key, result = [], None
            for t, h in m:
                if t in types_of.values() or h in sid_of:
                    key.append(sid_of.get(h, ("?", h)))
                elif t == "QueryArgs" and rule in qrules:
                    # A ?query answer shows as its arguments, each a JSON text.
                    v = values[(seq, h)]["value"]
                    key.append(("q", json.loads(v[1])["value"]))
                elif t == "QueryArgs":
                    # A groupby row shows as [result, key], each a JSON text.
                    res_txt, key_txt = values[(seq, h)]["value"]
                    key.append(("gb", json.loads(key_txt)["value"]))
                    result = (h, json.loads(res_txt)["value"])
                elif t in ("Long", "Double", "BigDecimal", "Collection", "SetCollection"):
                    v = values.get((seq, h), {})
                    result = (h, v.get("value") if isinstance(v, dict) else v)
                elif t != "InitialFact":
                    fail("shape", rule, f"unexpected type {t} in a fired tuple")
            if rule not in fired:
                fail("shape", rule, "fired a rule that does not exist")
            fired[rule].append(tuple(key))
            if result is not None:
                acc_seen[rule][tuple(key)] = result

        inter = None

        def intermediate():
            nonlocal inter
            if inter is None:
                inter = [{r.name: naive.matches(r, st, c) for r in rules
                          if not r.only_positive and not any(isinstance(e, naive.QCall) for e in r.elems)}
                         for st, c, _ in states]
            return inter

        record = FireRecord({}, {})
        for r in rules:
            got = fired[r.name]
            if any(isinstance(e, naive.QCall) for e in r.elems):
                record.fired[r.name] = sorted(got, key=repr)
                record.undecided[r.name] = set(got)
                if "expired_fires" in spec.lenient and any(types_of[x] in ("E", "Ask") for x in gone):
                    continue
                if "query_stale" in spec.lenient and any(types_of[x] == "E" for x in ever_updated):
                    continue
                all_ans = Counter(m.key for m in naive.answers(r, wm, ctx))
                late = set()
                if "query_late_facts" in spec.lenient:
                    late = {a for a in (inserted | updated) & set(first_op)
                            if any(types_of[x] == "E" and last_op[x] > first_op[a] for x in touched)}
                for k in got:
                    if k not in all_ans and k[0] not in late:
                        fail("spurious", r.name, f"fired on {_key_text(types_of, k)}, which does not match")
                for ask in (inserted & set(wm)) - late:
                    g = Counter(k for k in got if k[0] == ask)
                    w = Counter({k: n for k, n in all_ans.items() if k[0] == ask})
                    if g != w:
                        fail("missed", r.name, f"fired {sorted(g.items())} for the new Ask f{ask}, "
                             f"expected {sorted(w.items())}")
                if got and not any(types_of[x] in ("E", "Ask") for x in touched):
                    fail("refired", r.name, f"fired on {_key_text(types_of, got[0])} though no E or Ask changed")
                continue
            now = naive.matches(r, wm, ctx)
            skip = set()
            if deferred_not(r) is not None and gone:
                # A timer that came due before its tuple's events expired
                # fires: the clock passed the due time first. One that came
                # due later, or a blocker that expired now, is not judged.
                blocker = deferred_not(r).type
                # The tuples of the gone facts, also those only a blocker
                # that expired now blocks (not judged either).
                cands = naive.matches(r, {**wm, **{x: f for x, f in gone_facts.items() if f[0] != blocker}},
                                      ctx_gone)
                cands.update(naive.matches(r, {**wm, **gone_facts}, ctx_gone))
                for k, m in cands.items():
                    own = [x for x in k if x in gone]
                    if not own:
                        continue
                    # A fact inserted once one of the tuple's gone facts had
                    # expired never met it (an expired event matches nothing
                    # from the advance on), also when it is gone itself by
                    # now. One inserted past its expiry stands as if the
                    # clock passed the expiry right after its insert.
                    def never_met(y, x):
                        if ins_clock[x] >= exp_at[x]:
                            return ins_op[y] > ins_op[x]
                        return ins_clock[y] >= exp_at[x]

                    if any(never_met(y, x) for x in own for y in k if y != x):
                        continue
                    env = {"@" + e.label: x for e, x in zip(
                        [e for e in r.elems if isinstance(e, naive.Pat) and e.kind == "pos"], k) if e.label}
                    due = naive.not_due(ctx, deferred_not(r), {**wm, **gone_facts}, env)
                    alone = naive.matches(r, {**wm, **{x: gone_facts[x] for x in own}}, ctx_gone)
                    if (due is not None and all(due < exp_at[x] for x in own) and k in alone
                            and not any(types_of[x] == blocker for x in gone)):
                        now[k] = m
                    else:
                        skip.add(k)
            if frozen[r.name]:
                skip = {k for k in set(now) | set(got) if any(x in frozen[r.name] for x in k)}
            if "expired_fires" in spec.lenient and gone:
                skip |= {k for k in got if any(x in gone for x in k)}
                if not r.only_positive:
                    before = naive.matches(r, {**wm, **gone_facts}, ctx_gone)
                    skip |= {k for k in set(before) | set(now)
                             if k not in before or k not in now or before[k].value != now[k].value
                             or before[k].sources != now[k].sources}
            dn = temporal_not(r)
            if "temporal_duration" in spec.lenient and any(
                    isinstance(e, naive.Pat) and e.kind != "pos" and _temporals(e) for e in r.elems):
                if d_updated & (set(wm) | gone):
                    skip |= set(now) | set(got)
            if deferred_not(r) is not None:
                # Its timer took the anchor's timestamp field as it was then.
                skip |= {k for k in set(now) | set(got) if any(x in ts_updated for x in k)}
            undecided = set(skip)
            if len(set(got) - skip) != len([k for k in got if k not in skip]):
                dup = next(k for k in got if got.count(k) > 1)
                fail("dup", r.name, f"fired twice on {_key_text(types_of, dup)}")
            for k in got:
                if k not in now and k not in skip:
                    fail("spurious", r.name, f"fired on {_key_text(types_of, k)}, which does not match")
            for k, m in now.items():
                if k in skip:
                    continue
                was = prev[r.name].get(k)
                if dn is not None:
                    verdict = not_verdict(r, k)
                elif was is None:
                    verdict = "must"
                elif r.aggregates:
                    if m.value != was.value:
                        verdict = "must"
                    else:
                        rel = set(x for x in k if not isinstance(x, tuple)) | {x for x, _ in was.sources}
                        rel |= {x for x, _ in m.sources}
                        for st in intermediate():
                            mm = st[r.name].get(k)
                            if mm is not None:
                                rel |= {x for x, _ in mm.sources}
                        # An event that expired before it met the fire may
                        # still have passed through the accumulate.
                        for _, c, raw in states:
                            mm = naive.matches(r, raw, c).get(k) if raw.keys() - wm.keys() else None
                            if mm is not None:
                                rel |= {x for x, _ in mm.sources}
                        # Any change of a source event may make it fire again.
                        rel |= {x for x in touched if any(isinstance(e, (naive.Acc, naive.GroupBy))
                                                          and e.type == types_of[x] and e.type in events
                                                          for e in r.elems)}
                        verdict = "may" if rel & touched else "not"
                elif any(x in updated for x in k):
                    verdict = "may"
                elif r.only_positive:
                    verdict = "not" if not (set(k) & touched) else "may"
                else:
                    verdict = "not" if all(k in st[r.name] for st in intermediate()) else "may"
                judge_tuple(fail, r, k, m, was, verdict, got, undecided, types_of,
                            lambda h: call("acc_sources", s.acc_sources, h), acc_seen, sid_of)
            record.fired[r.name] = sorted(got, key=repr)
            record.undecided[r.name] = undecided
            prev[r.name] = now
        check_queries(wm)
        records.append(record)
        fire_no += 1
        prev_clock = clock
        states = [(live_at(clock), ctx_at(clock), dict(wm))]
        track(*states[0])
        inserted, updated, touched = set(), set(), set()
        first_op.clear()
    return records
