"""Session.why and Session.justifications: the justification records of
logically inserted facts, as plain Python dicts."""

import decimal

import pytest

import varlox

D = decimal.Decimal
SCHEMAS = {
    "P": {"x": "i64", "amt": "decimal(6,2)"},
    "R": {"k": "i64", "amt": "decimal(6,2)"},
    "Q": {"y": "i64", "amt": "decimal(6,2)", "name": "String?"},
}
DRL = """
rule "from_p" when $p : P() then insertLogical(new Q($p.getX(), $p.getAmt(), "p")); end
rule "from_r" salience 5 when $r : R() then insertLogical(new Q($r.getK(), $r.getAmt(), "p")); end
"""


def make(ps=(1, 2), rs=(2,)):
    facts = {"P": {"x": list(ps), "amt": [D("1.50")] * len(ps)}, "R": {"k": list(rs), "amt": [D("1.50")] * len(rs)}}
    return varlox.Session(DRL, facts, schemas=SCHEMAS)


def test_why_reports_supports_in_justification_order():
    s = make()
    res = s.fire()
    q = {r["y"]: r["handle"] for r in res.facts["Q"].to_pylist()}
    assert sorted(q) == [1, 2]
    # Q(2) is justified by R(2) (fired first, salience 5) and by P(2).
    assert s.why(q[2]) == {
        "handle": q[2],
        "fact": q[2],
        "type": "Q",
        "fields": {"y": 2, "amt": decimal.Decimal("1.50"), "name": "p"},
        "supports": [
            {"rule": "from_r", "tuple": [2], "seq": 0},
            {"rule": "from_p", "tuple": [1], "seq": 2},
        ],
        "stated_siblings": [],
    }
    assert list(s.why(q[2])) == ["handle", "fact", "type", "fields", "supports", "stated_siblings"]
    assert [j["handle"] for j in s.justifications()] == sorted(q.values())
    assert s.justifications()[0] == s.why(q[2])  # Q(2) was derived first


@pytest.mark.parametrize("handle", [0, 2, 10**6, -1, 2**32, 2**40])
def test_why_says_nothing_for_stated_unknown_and_out_of_range(handle):
    s = make()
    s.fire()
    assert s.why(handle) is None


def test_why_follows_retraction_and_stated_siblings():
    s = make(ps=(7,), rs=())
    res = s.fire()
    (logical,) = [r["handle"] for r in res.facts["Q"].to_pylist()]
    twin = s.insert_row("Q", {"y": 7, "amt": decimal.Decimal("1.50"), "name": "p"})
    assert s.why(logical)["stated_siblings"] == [twin]
    assert s.why(twin) is None
    # Deleting the stated twin takes the logical fact instead.
    assert s.delete(twin) == [logical]
    assert s.why(logical) is None and s.justifications() == []
    res = s.fire()
    assert [r["handle"] for r in res.facts["Q"].to_pylist()] == [twin]


def test_before_first_fire_and_without_engine():
    s = make()
    assert s.justifications() == [] and s.why(0) is None
    bare = varlox.Session(DRL)
    for call in (lambda: bare.why(0), bare.justifications):
        with pytest.raises(RuntimeError, match="^session has no declared types$"):
            call()
    with pytest.raises(TypeError):
        s.why("0")
