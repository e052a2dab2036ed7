"""Firing order after updates of a field a join's pattern does not read.

Such an update moves the fact to the end of the join's right memory as an
update that the pattern reads would (where it stands among the facts of its
join key decides the order of the pairs a later left tuple makes), whether
the update comes from an action or from outside. The expected orders were
taken from the engine before its unread-field updates stopped moving facts
that are alone with their key."""

import pytest

import varlox

SCHEMAS = {"G": {"n": "i64"}, "A": {"k": "i64"}, "B": {"k": "i64", "x": "i64", "i": "i64"},
           "Touch": {"i": "i64"}}
DRL = """
rule "touch" salience 10
when
    Touch($i : i)
    $b : B(i == $i, x == 0)
then
    modify($b) { setX(1) }
end
rule "pair"
when
    G()
    A($k : k)
    B(k == $k, $i : i)
then
end
rule "none_above"
when
    G()
    A($k : k)
    not B(k == $k, i > 4)
then
end
"""
B_ROWS = {"k": [1, 1, 2, 1, 2], "x": [0] * 5, "i": [1, 2, 3, 4, 5]}


def pair_order(touch, via):
    s = varlox.Session(DRL, {"G": {"n": [1]}, "A": {"k": [1, 2]}, "B": B_ROWS}, schemas=SCHEMAS)
    b_handle = {r["i"]: r["handle"] for r in s.fire().facts["B"].to_pylist()}
    i_of = {h: i for i, h in b_handle.items()}
    for i in touch:
        if via == "outside":
            s.update(b_handle[i], x=1)
        else:
            s.insert("Touch", {"i": [i]})
    s.fire()
    seen = []
    s.insert("A", {"k": [1, 2]})
    s.fire(on_fire=lambda rule, m: seen.append((rule, [i_of.get(h) for _, h in m][2:])))
    return seen


def pairs(*i):
    return [("pair", [x]) for x in i] + [("none_above", [])]


# The pairs of each key fire newest first: the last in right memory first.
@pytest.mark.parametrize("via", ["rhs", "outside"])
@pytest.mark.parametrize("touch, want", [
    ((), pairs(3, 5, 1, 2, 4)),
    ((5,), pairs(5, 3, 1, 2, 4)),
    ((2,), pairs(3, 5, 2, 1, 4)),
    ((4, 1), pairs(3, 5, 1, 4, 2)),
    ((1, 4, 2), pairs(3, 5, 2, 4, 1)),
    ((2, 5, 1), pairs(5, 3, 1, 2, 4)),
])
def test_pairs_follow_memory_order_after_unread_updates(touch, via, want):
    assert pair_order(touch, via) == want
