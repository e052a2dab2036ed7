"""A left fact joined against right memory through the equality index gives
the same pairs as the same facts met the other way round (right facts
probing left memory) or in one batch: nulls match nothing, kinds mix as the
comparison mixes them, and the tests beside the key still run."""

import pytest

import varlox

RULES = {
    # The key is k; the test on t is not part of it and must still run.
    "one": "rule j when L($k : k, $t : t) R(k == $k, t != $t) then end\n",
    # A key of two values.
    "two": "rule j when L($k : k, $t : t) R(t == $t, k == $k) then end\n",
}

CASES = [  # left kind, right kind, left k values, right k values
    ("i64?", "i64?", [1, None, 2, 1], [1, None, 3, 2, 1]),
    ("String?", "String?", ["a", None, "", "b", "a"], ["a", None, "", "ab", "b"]),
    ("bool?", "bool?", [True, None, False, True], [True, None, False, False]),
    ("i64?", "f64?", [1, 2, None, 1], [1.0, 1.5, 2.5, None, 2.0]),
    ("f64?", "i64?", [1.0, 1.5, None, 2.0], [1, 2, None, 1]),
    ("decimal(10,2)?", "i64?", ["1.00", "1.50", None], [1, 2, None]),
    ("i64?", "decimal(10,2)?", [1, 2, None], ["1.00", "1.50", None]),
]


def pairs(rule, lkind, rkind, lk, rk, order):
    schemas = {"L": {"k": lkind, "t": "i64"}, "R": {"k": rkind, "t": "i64"}}
    s = varlox.Session(rule, schemas=schemas)
    ids = {}
    seen = set()

    def put(name, ks):
        hs = s.insert(name, {"k": ks, "t": [i % 2 for i in range(len(ks))]})
        for i, h in enumerate(hs):
            ids[(name, h)] = i

    def fire():
        s.fire(on_fire=lambda rule, m: seen.add(tuple(ids[(t, h)] for t, h in m)))

    first, second = ("R", "L") if order == "right_first" else ("L", "R")
    facts = {"L": lk, "R": rk}
    put(first, facts[first])
    if order != "one_batch":
        fire()
    put(second, facts[second])
    fire()
    return seen


@pytest.mark.parametrize("rule", RULES)
@pytest.mark.parametrize("lkind, rkind, lk, rk", CASES)
def test_keyed_left_join_matches_other_orders(rule, lkind, rkind, lk, rk):
    got = {o: pairs(RULES[rule], lkind, rkind, lk, rk, o) for o in ("right_first", "left_first", "one_batch")}
    assert got["right_first"] == got["left_first"] == got["one_batch"]
    if lkind == rkind:
        # One kind on both sides: plain equality, and a null matches nothing.
        want = {
            (i, j)
            for i, a in enumerate(lk)
            for j, b in enumerate(rk)
            if a is not None and b is not None and a == b and ((i % 2 != j % 2) if rule == "one" else i % 2 == j % 2)
        }
        assert got["right_first"] == want
