"""Truth-maintained facts between fires, lazy and eager.

`t` keeps one logical L(k) for every k that some A and some B share; the
consumers read the L facts. Each session is replayed without events, with an
event type no rule reads (every insert is evaluated at once), and with B an
event type (its updates and deletes are evaluated at once too). After every
fire:

- the live L facts are exactly those some match of `t` supports;
- every L fact that left working memory since the previous fire is listed in
  this fire's `deleted_handles`, and no handle is listed twice;
- no rule fired on an L fact that was already gone when the fire began.
"""
import pytest

import varlox

SCHEMAS = {
    "A": {"k": "i64", "ts": "i64"},
    "B": {"k": "i64", "ts": "i64"},
    "C": {"k": "i64", "ts": "i64"},
    "L": {"k": "i64"},
    "Z": {"ts": "i64"},
}
T = 'rule "t" when $a : A($k : k) $b : B(k == $k) then insertLogical(new L($k)); end\n'
# Consumers: L first (a left input), L second (a right input), L under not.
C_LEFT = 'rule "c" when $l : L($k : k) $c : C(k == $k) then end\n'
C_RIGHT = 'rule "cr" when $c : C($k : k) $l : L(k == $k) then end\n'
C_NOT = 'rule "cn" when $c : C($k : k) not L(k == $k) then end\n'

PATHS = {
    "lazy": None,
    "eager": {"Z": ("ts", None, None)},
    "eager_b": {"B": ("ts", None, None)},
}

FIRE = ("fire",)


def ins(sid, t, k):
    return ("ins", sid, t, k)


def upd(sid, k):
    return ("upd", sid, k)


def dele(sid):
    return ("del", sid)


CASES = {
    # The support goes with a delete; a later insert flushes the rule.
    "delete_then_insert": (T, [ins(0, "B", 0), ins(1, "A", 0), FIRE, dele(1), ins(2, "B", 0), FIRE]),
    # The support goes when an insert flushes an earlier update: the
    # retraction is made inside insert_row and must still be reported.
    "update_then_insert": (T, [ins(0, "B", 2), ins(1, "A", 2), FIRE, upd(0, 0), ins(2, "A", 2), FIRE]),
    "update_then_insert_batch": (T, [ins(0, "B", 2), ins(1, "A", 2), FIRE, upd(0, 0), ("many", [2, 3], "A", [2, 5]), FIRE]),
    # A consumer must not join the retracted L with a C inserted after the
    # retraction, whichever input the L reaches.
    "dead_fact_left": (C_LEFT + T, [ins(0, "B", 2), ins(1, "A", 2), FIRE, upd(0, 0), ins(2, "A", 1),
                                    ins(3, "B", 1), ins(4, "C", 2), FIRE]),
    "dead_fact_right": (C_RIGHT + T, [ins(0, "B", 2), ins(1, "A", 2), FIRE, upd(0, 0), ins(2, "A", 1),
                                      ins(3, "B", 1), ins(4, "C", 2), FIRE]),
    "dead_fact_not": (C_NOT + T, [ins(0, "B", 2), ins(1, "A", 2), FIRE, upd(0, 0), ins(2, "A", 1),
                                  ins(4, "C", 2), FIRE, ins(5, "C", 1), FIRE]),
    # The support comes back within the batch: one L, no stale one.
    "support_returns": (C_LEFT + T, [ins(0, "B", 2), ins(1, "A", 2), FIRE, upd(0, 0), ins(2, "A", 1),
                                     upd(0, 2), ins(4, "C", 2), FIRE, dele(1), ins(5, "C", 2), FIRE]),
    # Two supports of one value; one goes, then the other.
    "two_supports": (C_LEFT + T, [ins(0, "B", 1), ins(1, "A", 1), ins(2, "A", 1), FIRE, upd(1, 3),
                                  ins(3, "C", 1), FIRE, upd(2, 3), ins(4, "C", 1), FIRE]),
    # Retracted across fires, the L's first consumer never linked.
    "across_fires": (C_LEFT + C_RIGHT + T, [ins(0, "B", 2), ins(1, "A", 2), FIRE, upd(1, 4), FIRE,
                                            upd(1, 2), upd(0, 3), ins(2, "A", 0), ins(3, "C", 2), FIRE]),
}


def supported(wm):
    a = {k for t, k in wm.values() if t == "A"}
    return sorted(a & {k for t, k in wm.values() if t == "B"})


def run_case(drl, ops, events):
    s = varlox.Session(drl, None, schemas=SCHEMAS, events=events)
    handle, wm = {}, {}
    prev_live, reported = set(), set()
    for op in ops:
        if op[0] == "ins":
            handle[op[1]] = s.insert_row(op[2], {"k": op[3], "ts": 0})
            wm[op[1]] = (op[2], op[3])
        elif op[0] == "many":
            _, sids, t, ks = op
            for sid, h, k in zip(sids, s.insert(t, {"k": ks, "ts": [0] * len(ks)}), ks):
                handle[sid], wm[sid] = h, (t, k)
        elif op[0] == "upd":
            s.update(handle[op[1]], k=op[2])
            wm[op[1]] = (wm[op[1]][0], op[2])
        elif op[0] == "del":
            s.delete(handle[op[1]])
            del wm[op[1]]
        else:
            live_before = {j["handle"] for j in s.justifications()}
            gone_before = prev_live - live_before
            seen = []
            res = s.fire(on_fire=lambda rule, m: seen.append((rule, m)))
            live = {r["handle"]: r["k"] for r in res.facts["L"].to_pylist()}
            assert sorted(live.values()) == supported(wm)
            deleted = set(res.deleted_handles)
            assert not deleted & reported, "reported twice"
            reported |= deleted
            assert prev_live - set(live) <= deleted, "a logical fact left unreported"
            for rule, m in seen:
                for t, h in m:
                    assert not (t == "L" and h in gone_before), f"{rule} fired on L#{h}, retracted before the fire"
            prev_live = set(live)


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("case", CASES)
def test_logical_facts_follow_support(case, path):
    drl, ops = CASES[case]
    run_case(drl, ops, PATHS[path])
