"""What a fire fires is what newly matches, on the lazy path and on the eager
path (taken as soon as any event type is declared, here a type no rule uses).

Each case is a session script over facts named by the test; every script
runs both ways and must give the same firings: per fire, the rule and the
names of the matched facts, in any order.
"""

import pytest

import varlox

SCHEMAS = {"A": {"k": "i64"}, "B": {"k": "i64"}, "C": {"k": "i64"}, "Z": {"ts": "i64"}}

NOT_C = 'rule "r" when $a : A() not C() then end'
EXISTS_C = 'rule "x" when $a : A($k : k) exists C(k == $k) then end'
JOIN_AB = 'rule "j" when $a : A($k : k) $b : B(k == $k) then end'
JOIN_ABC = 'rule "jj" when $a : A($k : k) $b : B(k == $k) $c : C(k == $k) then end'

# (id, drl, script, expected firings per fire). Script steps:
# ("ins", name, type, k), ("upd", name, k), ("del", name), ("fire",).
CASES = [
    (
        # The blocker C stays pending on the not node while A's come and
        # go: it must reach the node before the rule fires again.
        "unconstrained-not-held-blocker",
        NOT_C,
        [("ins", "a1", "A", 1), ("fire",), ("ins", "c", "C", 1), ("ins", "a2", "A", 2), ("fire",),
         ("ins", "a3", "A", 3), ("fire",), ("del", "c"), ("fire",)],
        [{("r", "a1")}, set(), set(), {("r", "a1"), ("r", "a2"), ("r", "a3")}],
    ),
    (
        # The same during the first fire's priming, one fact at a time.
        "unconstrained-not-priming",
        NOT_C,
        [("ins", "c1", "C", 1), ("ins", "a1", "A", 2), ("ins", "a2", "A", 0), ("ins", "c2", "C", 0), ("fire",)],
        [set()],
    ),
    (
        # The delete of the only C is pending when A(k=2) arrives.
        "exists-pending-delete",
        EXISTS_C,
        [("ins", "a", "A", 0), ("ins", "c", "C", 2), ("fire",), ("del", "c"), ("ins", "a2", "A", 2), ("fire",)],
        [set(), set()],
    ),
    (
        # (A, B) waits below the shared A-B join for jj when A's update
        # takes it away: C(k=0) must not meet it.
        "shared-join-stale-tuple-after-update",
        JOIN_AB + "\n" + JOIN_ABC,
        [("ins", "a", "A", 1), ("ins", "b", "B", 1), ("fire",), ("upd", "a", 0), ("ins", "c", "C", 0), ("fire",)],
        [{("j", "a", "b")}, set()],
    ),
    (
        # C(k=2) arrives, then the first C leaves k=2: A keeps a C
        # throughout and must not fire again.
        "exists-blocker-update-after-insert",
        EXISTS_C,
        [("ins", "a", "A", 2), ("ins", "c1", "C", 2), ("fire",), ("ins", "c2", "C", 2), ("upd", "c1", 1),
         ("ins", "a2", "A", 0), ("fire",)],
        [{("x", "a")}, set()],
    ),
    (
        # Taken away and brought back before C arrives: jj matches once.
        "shared-join-tuple-back-after-update",
        JOIN_AB + "\n" + JOIN_ABC,
        [("ins", "a", "A", 1), ("ins", "b", "B", 1), ("fire",), ("upd", "a", 0), ("upd", "a", 1),
         ("ins", "c", "C", 1), ("fire",)],
        [{("j", "a", "b")}, {("j", "a", "b"), ("jj", "a", "b", "c")}],
    ),
    (
        # w waits for a C(k=9) with B's staged on its join while the changes
        # in between reach only j; once C(k=9) links w, every B still there
        # meets it (b2 changed meanwhile, b1 gone).
        "waiting-rule-beside-touched-rule",
        JOIN_AB + '\nrule "w" when $c : C(k == 9) $b : B() then end',
        [("ins", "b1", "B", 1), ("fire",), ("ins", "b2", "B", 2), ("ins", "a", "A", 1), ("fire",),
         ("upd", "b2", 1), ("upd", "a", 2), ("del", "b1"), ("ins", "a2", "A", 1), ("fire",), ("ins", "c", "C", 9),
         ("fire",)],
        [set(), {("j", "a", "b1")}, {("j", "a2", "b2")}, {("w", "c", "b2")}],
    ),
]


def play(drl, script, events, schemas=SCHEMAS):
    session = varlox.Session(drl, {}, schemas=schemas, events=events)
    row = lambda v: v if isinstance(v, dict) else {"k": v}
    handles, fires = {}, []
    for step in script:
        if step[0] == "ins":
            handles[step[1]] = session.insert_row(step[2], row(step[3]))
        elif step[0] == "upd":
            session.update(handles[step[1]], **row(step[2]))
        elif step[0] == "del":
            session.delete(handles[step[1]])
        else:
            names = {h: n for n, h in handles.items()}
            got = []
            session.fire(on_fire=lambda rule, m: got.append((rule,) + tuple(names[h] for _, h in m)))
            assert len(got) == len(set(got)), got
            fires.append(set(got))
    return fires


@pytest.mark.parametrize("eager", [False, True], ids=["lazy", "eager"])
@pytest.mark.parametrize("drl,script,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_fires_what_newly_matches(drl, script, expected, eager):
    assert play(drl, script, {"Z": ("ts", None, None)} if eager else None) == expected


TEMPORAL_SCHEMAS = {"A": {"k": "i64"}, "C": {"ts": "i64", "k": "i64"}, "D": {"ts": "i64"}}
TEMPORAL_EVENTS = {"C": ("ts", None, None), "D": ("ts", None, None)}
AFTER = "$c : C() $d : D(this after[1ms, 2ms] $c)"
A_C_AFTER = "$a : A($k : k) $c : C(k == $k) $d : D(this after[1ms, 2ms] $c)"

# Two rules share a temporal join at their end: the eager flush joins its
# batch once and keeps the children for the fire loop to hand over.
TEMPORAL_CASES = [
    (
        # A third rule shares the join's left input, which is why (A, C)
        # waits there unseen after the first fire. A's update takes (A, C)
        # away while the D's that would meet it arrive.
        "stale-left-tuple",
        f"""rule "ac" when $a : A($k : k) $c : C(k == $k) then end
rule "t1" when {A_C_AFTER} then end
rule "t2" when {A_C_AFTER} then end""",
        [("ins", "a", "A", 0), ("ins", "c", "C", {"ts": 0, "k": 0}), ("fire",), ("upd", "a", 1),
         ("ins", "d1", "D", {"ts": 1}), ("ins", "d2", "D", {"ts": 2}), ("fire",)],
        [{("ac", "a", "c")}, set()],
    ),
    (
        # D changes while (C, D) still waits to be handed over: each rule
        # fires it once.
        "update-of-a-kept-child",
        f'rule "t1" when {AFTER} then end\nrule "t2" when {AFTER} then end',
        [("fire",), ("ins", "d", "D", {"ts": 2}), ("ins", "c", "C", {"ts": 0, "k": 0}), ("upd", "d", {"ts": 2}),
         ("fire",)],
        [set(), {("t1", "c", "d"), ("t2", "c", "d")}],
    ),
]


@pytest.mark.parametrize("drl,script,expected", [c[1:] for c in TEMPORAL_CASES], ids=[c[0] for c in TEMPORAL_CASES])
def test_shared_temporal_join(drl, script, expected):
    assert play(drl, script, TEMPORAL_EVENTS, TEMPORAL_SCHEMAS) == expected
