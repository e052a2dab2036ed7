"""Acting between fires (delete, update, advance, reset), the handle guard,
and rules over several patterns end to end.

Some of these need engine operations that land separately (external delete
and update, joins, truth maintenance); a test that meets the engine's "not
yet available" refusal is skipped rather than failed."""

import contextlib

import pytest

import varlox

pa = pytest.importorskip("pyarrow")

SCHEMAS = {"P": {"x": "i64", "tag": "String?"}, "Q": {"y": "i64"}}
DRL = 'rule "copy" when $p : P(x > 1) then insert(new Q($p.getX())); end'


@contextlib.contextmanager
def engine_feature():
    """Skips the test when the engine reports the feature as not yet built."""
    try:
        yield
    except (ValueError, RuntimeError, NotImplementedError) as e:
        if "not yet available" in str(e):
            pytest.skip(str(e))
        raise


def make(drl=DRL, xs=(1, 2, 3)):
    return varlox.Session(drl, {"P": {"x": list(xs), "tag": [None] * len(xs)}}, schemas=SCHEMAS)


def epoch_text(method):
    return (
        f"{method} before the session's first fire() is outside the certified epoch shape — the initial facts "
        "are still a staging batch, and clock movement or mutation against that batch composes differently from "
        "every certified sequence. Call fire() to drain the initial state first (the certified shape is: "
        "construct with facts, fire, then per epoch: act, fire). Inserting more facts before the first fire is "
        "fine — that IS the initial batch."
    )


REFUSED_BEFORE_FIRE = [
    ("delete()", lambda s: s.delete(0)),
    ("update()", lambda s: s.update(0, x=5)),
    ("advance()", lambda s: s.advance(0)),
    ("query()", lambda s: s.query("q")),
]


@pytest.mark.parametrize("method, call", REFUSED_BEFORE_FIRE)
def test_refused_before_the_first_fire_and_after_reset(method, call):
    s = make()
    for _ in range(2):
        with pytest.raises(RuntimeError) as e:
            call(s)
        assert str(e.value) == epoch_text(method)
        s.fire()
        with contextlib.suppress(ValueError, NotImplementedError):
            call(s)  # accepted now (whatever the engine then says)
        s.reset()


def test_session_from_drl_alone():
    s = varlox.Session(DRL)
    with pytest.raises(RuntimeError, match="^session has no declared types$"):
        s.update(0, x=1)
    with pytest.raises(RuntimeError) as e:
        s.delete(0)
    assert str(e.value) == epoch_text("delete()")
    with pytest.raises(RuntimeError, match="^session has no declared types$"):
        s.reset()
    # advance builds first: a DRL error surfaces there, then the epoch rule.
    with pytest.raises(ValueError, match="^engine error: DRL parse error"):
        varlox.Session("rule nope").advance(1)
    s2 = varlox.Session("")
    with pytest.raises(RuntimeError) as e:
        s2.advance(1)
    assert str(e.value) == epoch_text("advance()")
    s2.reset()  # built by advance now


def guard_text(op, handle, live):
    return (
        f"{op}({handle}): no fact was ever created with that handle; live handles: {live}. Handles come from "
        "insert()/insert_row() returns and the result tables' 'handle' column, and die at delete/retract"
    )


@pytest.mark.parametrize(
    "n, handle, live",
    [
        (3, -1, "[0, 1, 2]"),
        (3, 3, "[0, 1, 2]"),
        (3, 2**32 + 1, "[0, 1, 2]"),
        (25, 25, "25 live, 0..=24"),
        (20, -5, "[" + ", ".join(map(str, range(20))) + "]"),
        (0, 0, "(none)"),
    ],
)
def test_handle_guard(n, handle, live):
    s = make(xs=range(-n, 0))
    s.fire()
    for op, call in (("delete", lambda: s.delete(handle)), ("update", lambda: s.update(handle, x=1))):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == guard_text(op, handle, live)


def test_argument_errors():
    s = make()
    s.fire()
    with pytest.raises(OverflowError, match="handle"):
        s.delete(2**63)
    with pytest.raises(TypeError, match="handle"):
        s.delete("0")
    with pytest.raises(TypeError, match="ms"):
        s.advance(1.0)
    with pytest.raises(OverflowError, match="ms"):
        s.advance(-(2**64))
    with pytest.raises(TypeError):
        s.update()
    with pytest.raises(TypeError):
        s.update(0, 1)
    with pytest.raises(ValueError, match="^update: no fields given$"):
        s.update(0)
    with pytest.raises(ValueError, match="^update: no fields given$"):
        s.update(handle=0)
    with pytest.raises(ValueError, match=r"^update\.x: None is outside the certified subset"):
        s.update(0, x=None)
    with pytest.raises(TypeError, match=r"^update\.x: decimal\.Decimal for a non-decimal field"):
        import decimal
        s.update(0, x=decimal.Decimal(1))
    with pytest.raises(ValueError, match="^engine error: advance must be >= 0$"):
        s.advance(-1)


def test_update_and_delete_between_fires():
    s = make()
    s.fire()
    with engine_feature():
        s.update(0, x=7, tag=None)
        s.update(1, tag="t")
    res = s.fire()
    # P(0) now matches the rule; P(1) changed a field the rule reads only via its type.
    assert 7 in [r["y"] for r in res.derived["Q"].to_pylist()]
    assert res.facts["P"].to_pylist()[0] == {"handle": 0, "x": 7, "tag": None}
    assert res.facts["P"].to_pylist()[1]["tag"] == "t"
    with pytest.raises(ValueError, match="^engine error: P: no field nope$"):
        s.update(0, nope=1)
    with pytest.raises(ValueError, match=r"^engine error: P\.x: type mismatch$"):
        s.update(0, x="seven")
    with engine_feature():
        assert s.delete(2) == []
    assert s.delete(2) == []  # already dead: nothing changes
    with pytest.raises(ValueError, match="^update: no fields given$"):
        s.update(2)
    with pytest.raises(ValueError, match="^engine error: update of dead handle 2$"):
        s.update(2, x=1)
    res = s.fire()
    # Python's own delete is not echoed back.
    assert res.deleted_handles == []
    assert [r["handle"] for r in res.facts["P"].to_pylist()] == [0, 1]


def test_reset_restarts_handles_and_the_epoch():
    s = make()
    first = s.fire()
    assert len(first.facts["Q"]) == 2
    s.reset()
    assert s.insert_row("P", {"x": 9, "tag": None}) == 0
    res = s.fire()
    assert res.fired == 1 and res.facts["P"].to_pylist() == [{"handle": 0, "x": 9, "tag": None}]
    assert res.facts["Q"].to_pylist() == [{"handle": 1, "y": 9}]


def test_advance_after_fire():
    s = make()
    s.fire()
    s.advance(0)
    with pytest.raises(ValueError) as e:
        s.advance(-1)
    assert str(e.value) == "engine error: advance must be >= 0"
    assert s.fire().fired == 0


# ------------------------------------------------- several patterns, actions

JOIN = """
rule "pair" when
    $p : P($x : x, x > 0)
    $q : Q(y == $x)
then
    insert(new R($x, $q.getY() * 2));
end
"""


def test_join_rule_end_to_end():
    with engine_feature():
        res = varlox.run(
            JOIN,
            {"P": pa.table({"x": [1, 2, 3]}), "Q": {"y": [3, 2, 9]}},
            schemas={"R": {"x": "i64", "y2": "i64"}},
        )
    assert sorted((r["x"], r["y2"]) for r in res.derived["R"].to_pylist()) == [(2, 4), (3, 6)]
    audit = res.firings.to_pylist()
    assert [a["pos"] for a in audit] == [0, 1] * res.fired
    assert {(a["type"], a["pos"]) for a in audit} == {("P", 0), ("Q", 1)}


def test_rhs_retract_reports_deleted_handles():
    drl = 'rule "drop" when $p : P(x > 1) then retract($p); end'
    with engine_feature():
        s = make(drl)
    res = s.fire()
    assert res.deleted_handles == [1, 2]
    assert [r["handle"] for r in res.facts["P"].to_pylist()] == [0]


def test_a_fire_reports_only_its_own_deletes_and_new_facts():
    # Q(y) is made from P(x > 1) and dropped within the same fire when y > 2;
    # P(3) is dropped by the fire after it arrives.
    drl = (
        'rule "copy" when $p : P(x > 1) then insert(new Q($p.getX())); end\n'
        'rule "dropq" when $q : Q(y > 2) then retract($q); end\n'
        'rule "dropp" when $p : P(x == 3) then retract($p); end'
    )
    with engine_feature():
        s = make(drl)  # P handles 0, 1, 2
        first = s.fire()
    # Q(3) came and went within the fire: not a handle the caller ever saw.
    assert first.deleted_handles == [2]
    assert sorted(r["y"] for r in first.derived["Q"].to_pylist()) == [2]
    s.delete(0)  # reported by delete() itself, not again by the fire
    p3 = s.insert_row("P", {"x": 3, "tag": None})
    s.insert_row("P", {"x": 2, "tag": None})
    res = s.fire()
    assert res.deleted_handles == [p3]
    # Derived: only what this fire made and kept (the P rows came before it).
    assert sorted(r["y"] for r in res.derived["Q"].to_pylist()) == [2]
    assert res.derived["P"].to_pylist() == []


LOGICAL = """
rule "support" when $p : P(x > 1) then insertLogical(new Q($p.getX())); end
"""


def test_delete_returns_its_truth_maintenance_cascade():
    with engine_feature():
        s = make(LOGICAL)
        res = s.fire()
    q = {r["y"]: r["handle"] for r in res.facts["Q"].to_pylist()}
    assert sorted(q) == [2, 3]
    with engine_feature():
        cascade = s.delete(1)  # P(x=2) supports Q(2)
    assert cascade == [q[2]]
    # update of a logically inserted type is refused by the engine.
    with pytest.raises(ValueError, match="^engine error: external update of a logically-inserted type"):
        s.update(q[3], y=1)
    res = s.fire()
    assert res.deleted_handles == [q[2]]
    # reset drops queued handles.
    s.delete(2)
    s.reset()
    s.insert_row("P", {"x": 0, "tag": None})
    assert s.fire().deleted_handles == []


def test_engine_internal_facts_are_not_deletable():
    drl = 'rule "seed" when not Q() then insert(new Q(1)); end'
    with engine_feature():
        s = make(drl, xs=())
        res = s.fire()
    internal = [a for a in res.firings.to_pylist() if a["type"] == "InitialFact"]
    assert internal and internal[0]["handle"] == 0
    assert all(t.to_pylist() == [] or t.to_pylist()[0]["handle"] != 0 for t in res.facts.values())
    for call in (lambda: s.delete(0), lambda: s.update(0, x=1)):
        with pytest.raises(ValueError, match=r"^(delete|update)\(0\): handle names an engine-internal "
                                             r"InitialFact fact"):
            call()
