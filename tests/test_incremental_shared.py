"""Rules that share nodes: each rule sees exactly the matches it would see
loaded alone, when facts change between fires, lazily and eagerly (any
declared event type makes every change flush through the network at once)."""

import pytest

import varlox

SCHEMAS = {t: {"k": "i64", "y": "i64"} for t in "ABCD"}
SCHEMAS["Z"] = {"ts": "i64"}
UNUSED_EVENT = {"Z": ("ts", None, None)}
C_EVENT = {"C": ("k", None, None)}

NOT_PREFIX = """
rule "n" when $a : A($k : k) not C(k == $k) then end
rule "n2" when $a : A($k : k) not C(k == $k) $b : B(k == $k) then end
"""
BARE_NOT_PREFIX = """
rule "nu" when $a : A() not C() then end
rule "sh" when $a : A() not C() $b : B() then end
"""
JOIN_PREFIX = """
rule "j1" when $a : A($k : k) $b : B(k == $k, y > 0) then end
rule "j2" when $a : A($k : k) $b : B(k == $k, y > 0) $c : C(k == $k) then end
"""
EXISTS_JOIN_PREFIX = """
rule "j" when $a : A($k : k) $b : B(k == $k) $c : C(k == $k) $d : D(k == $k) then end
rule "e" when $a : A($k : k) $b : B(k == $k) exists C(k == $k) then end
"""
GROUPED_SHARED_PREFIX = """
rule "j" when $a : A($k : k) $b : B(k == $k) $c : C(k == $k) $d : D(k == $k) then end
rule "e" when $a : A($k : k) exists (B(k == $k) and C(k == $k)) then end
rule "n" when $a : A($k : k) not (B(k == $k) and C(k == $k)) $d : D(k == $k) then end
"""

# Each case: rules, facts inserted before the first fire, then steps. A step
# is a list of changes followed by a fire, with the firings expected from it
# as (rule, fact numbers) pairs; facts are numbered in insertion order.
CASES = {
    # A C blocks A from the second fire on: the longer rule must not fire
    # when the B arrives, in separate fires or with B and C in one batch.
    "not prefix, blocker between fires": (
        NOT_PREFIX,
        [("A", 0, 0)],
        [
            ([], [("n", [0])]),
            ([("ins", "C", 0, 0)], []),
            ([("ins", "B", 0, 0)], []),
        ],
    ),
    "not prefix, blocker then B in one batch": (
        NOT_PREFIX,
        [("A", 0, 0)],
        [([], [("n", [0])]), ([("ins", "C", 0, 0), ("ins", "B", 0, 0)], [])],
    ),
    "not prefix, B then blocker in one batch": (
        NOT_PREFIX,
        [("A", 0, 0)],
        [([], [("n", [0])]), ([("ins", "B", 0, 0), ("ins", "C", 0, 0)], [])],
    ),
    # A moves under a C while its tuple still waits at the longer rule's
    # next node; the B that completes that rule arrives in the same batch.
    "not prefix, A moves under a blocker": (
        NOT_PREFIX,
        [("A", 0, 0), ("C", 1, 0)],
        [([], [("n", [0])]), ([("upd", 0, "k", 1), ("ins", "B", 1, 0)], [])],
    ),
    # The blocker comes and goes while the longer rule has no B: the tuple
    # the not node lets through again must reach that rule's next node too.
    "not prefix, blocker comes and goes": (
        BARE_NOT_PREFIX,
        [("A", 0, 0), ("B", 0, 0)],
        [
            ([], [("nu", [0]), ("sh", [0, 1])]),
            ([("del", 1)], []),
            ([("ins", "C", 0, 0)], []),
            ([("del", 2)], [("nu", [0])]),
            ([("ins", "B", 0, 0)], [("sh", [0, 3])]),
        ],
    ),
    # B leaves the shared join and comes back within one batch: the longer
    # rule matches again as it would alone, and keeps the tuple for a later C.
    "join prefix, update and update back": (
        JOIN_PREFIX,
        [("A", 1, 0), ("B", 1, 1), ("C", 1, 0)],
        [
            ([], [("j1", [0, 1]), ("j2", [0, 1, 2])]),
            ([("upd", 1, "y", 0), ("upd", 1, "y", 1)], [("j1", [0, 1]), ("j2", [0, 1, 2])]),
            ([("ins", "C", 1, 0)], [("j2", [0, 1, 3])]),
        ],
    ),
    # B leaves the shared join and comes back within one batch, each move
    # passed on by the longer rule's evaluation at the next insert, while the
    # exists rule is not evaluated: its node still has the tuple's delete
    # pending when the tuple comes back, and must take it back as new.
    "join prefix, exists rule sees the tuple leave and come back": (
        EXISTS_JOIN_PREFIX,
        [("A", 0, 0), ("C", 1, 0), ("B", 0, 0)],
        [
            ([], []),
            ([("upd", 2, "k", 1), ("ins", "D", 0, 0), ("upd", 2, "k", 0), ("ins", "C", 0, 0)],
             [("e", [0, 2]), ("j", [0, 2, 4, 3])]),
        ],
    ),
    # The grouped not's node takes the pair (B, C) while the join rule, with
    # no D, leaves it pending at its next node; an update of A that changes
    # nothing reaches the grouped nodes as that pending insert again, and
    # the not's node, not evaluated then, must still see the pair leave
    # when C goes, or the new D never fires.
    "grouped not and exists share the join prefix, pair leaves after an update": (
        GROUPED_SHARED_PREFIX,
        [("D", 0, 0), ("C", 0, 0), ("A", 0, 0)],
        [
            ([], [("n", [2, 0])]),
            ([("del", 0), ("ins", "B", 0, 0)], [("e", [2])]),
            ([("upd", 2, "k", 0)], [("e", [2])]),
            ([("del", 1), ("ins", "D", 0, 0)], [("n", [2, 4])]),
        ],
    ),
}


def play(drl, facts, steps, events):
    s = varlox.Session(drl, schemas=SCHEMAS, events=events)
    handles = [s.insert_row(t, {"k": k, "y": y}) for t, k, y in facts]
    seen = []
    for changes, _ in steps:
        for change in changes:
            if change[0] == "ins":
                handles.append(s.insert_row(change[1], {"k": change[2], "y": change[3]}))
            elif change[0] == "upd":
                s.update(handles[change[1]], **{change[2]: change[3]})
            else:
                s.delete(handles[change[1]])
        got = []
        s.fire(on_fire=lambda rule, matches: got.append((rule, [handles.index(h) for _, h in matches])))
        seen.append(sorted(got))
    return seen


@pytest.mark.parametrize("events", [None, UNUSED_EVENT, C_EVENT], ids=["lazy", "eager", "C-event"])
@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_shared_rules_fire_what_newly_matches(case, events):
    drl, facts, steps = CASES[case]
    assert play(drl, facts, steps, events) == [sorted(want) for _, want in steps]


@pytest.mark.parametrize("events", [None, UNUSED_EVENT, C_EVENT], ids=["lazy", "eager", "C-event"])
@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_each_shared_rule_fires_as_it_would_alone(case, events):
    drl, facts, steps = CASES[case]
    rules = [line for line in drl.strip().splitlines()]
    shared = play(drl, facts, steps, events)
    for rule in rules:
        name = rule.split('"')[1]
        alone = play(rule, facts, steps, events)
        assert [[f for f in fire if f[0] == name] for fire in shared] == alone, name
