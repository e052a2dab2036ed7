"""Firing: the Result object, the firings audit, the on_fire observer and the
session's borrow rule."""

import json
import threading
import time

import pytest

import varlox

pa = pytest.importorskip("pyarrow")
pl = pytest.importorskip("polars")

DRL = """
rule "tag" when $p : P(x > 1) then insert(new Q($p.getX() * 10, $p.getName())); end
"""
SCHEMAS = {"P": {"x": "i64", "name": "String"}, "Q": {"y": "i64", "why": "String"}, "R": {"z": "f64"}}


def make(xs=(1, 2, 3)):
    names = [f"p{x}" for x in xs]
    return varlox.Session(DRL, {"P": {"x": list(xs), "name": names}}, schemas=SCHEMAS)


def test_result_tables_audit_and_repr():
    res = make().fire()
    assert res.fired == 2
    assert sorted(res.facts) == sorted(res.derived) == ["P", "Q", "R"]
    assert res.facts["P"].to_pylist()[0] == {"handle": 0, "x": 1, "name": "p1"}
    assert res.derived["Q"].to_pylist() == [
        {"handle": 3, "y": 20, "why": "p2"},
        {"handle": 4, "y": 30, "why": "p3"},
    ]
    assert res.derived["P"].to_pylist() == [] and res.derived["R"].to_arrow().schema.names == ["handle", "z"]
    assert res.deleted_handles == []
    audit = res.firings.to_arrow()
    assert [(f.name, str(f.type), f.nullable) for f in audit.schema] == [
        ("seq", "int64", False), ("rule", "string", False), ("pos", "int64", False),
        ("type", "string", False), ("handle", "int64", False), ("values_json", "string", False),
    ]
    assert audit.schema.metadata is None
    assert audit.to_pylist() == [
        {"seq": 0, "rule": "tag", "pos": 0, "type": "P", "handle": 1, "values_json": '{"name":"p2","x":2}'},
        {"seq": 1, "rule": "tag", "pos": 0, "type": "P", "handle": 2, "values_json": '{"name":"p3","x":3}'},
    ]
    assert repr(res) == "varlox.Result(fired=2, derived_types=3, deleted=0)"
    # Each access gives fresh objects over the same data.
    assert res.facts is not res.facts and res.facts["Q"] is not res.facts["Q"]
    assert res.facts["Q"].to_pylist() == res.facts["Q"].to_pylist()
    assert res.deleted_handles is not res.deleted_handles
    with pytest.raises(AttributeError):
        res.fired = 3
    # The tables convert with the optional packages.
    assert pl.DataFrame(res.derived["Q"])["y"].to_list() == [20, 30]
    assert res.firings.to_pandas()["handle"].tolist() == [1, 2]


def test_values_json_of_every_kind():
    drl = 'rule "see" when $v : V(i > 0) then end'
    data = {"i": [1], "f": [1e16], "g": [0.0001], "s": ['a"\n€'], "b": [True], "d": ["-0.05"], "n": [None]}
    schemas = {"V": {"i": "i64", "f": "f64", "g": "f64", "s": "String", "b": "bool", "d": "decimal(5,2)",
                     "n": "i64?"}}
    res = varlox.run(drl, {"V": data}, schemas=schemas)
    text = res.firings.to_pylist()[0]["values_json"]
    assert text == '{"b":true,"d":"-0.05","f":1e+16,"g":0.0001,"i":1,"n":null,"s":"a\\"\\n€"}'
    assert json.loads(text)["s"] == 'a"\n€'


def test_fire_with_no_activation_and_repeat_fires():
    s = make(xs=(0, 1))
    res = s.fire()
    assert res.fired == 0 and len(res.firings) == 0 and res.firings.to_arrow().num_columns == 6
    assert len(res.facts["P"]) == 2 and all(len(t) == 0 for t in res.derived.values())
    s.insert_row("P", {"x": 5, "name": "five"})
    first = s.fire()
    assert [r["y"] for r in first.derived["Q"].to_pylist()] == [50]
    second = s.fire()
    assert second.fired == 0 and len(second.derived["Q"]) == 0
    assert [r["y"] for r in second.facts["Q"].to_pylist()] == [50]
    # A result stays as it was once the session moves on.
    s.reset()
    assert [r["y"] for r in first.derived["Q"].to_pylist()] == [50]


def test_fire_limit():
    s = make()
    with pytest.raises(OverflowError):
        s.fire(-1)
    with pytest.raises(TypeError):
        s.fire("10")
    with pytest.raises(OverflowError, match="^argument 'fire_limit'"):
        make().fire(fire_limit=-1)
    with pytest.raises(RuntimeError, match=r"^engine error: fire limit 0 reached \(non-terminating\?\)"):
        s.fire(0)
    # The failed fire still counts as a fire: delete is past the epoch refusal.
    with pytest.raises(ValueError, match=r"^delete\(-1\): no fact was ever created"):
        s.delete(-1)
    assert s.fire(fire_limit=5).fired == 2


def test_fire_limit_negative_leaves_session_unbuilt():
    s = varlox.Session("rule broken")
    with pytest.raises(OverflowError):
        s.fire(-1)
    with pytest.raises(RuntimeError, match="^session has no declared types$"):
        s.reset()  # still never built


def test_on_fire_sees_every_firing_in_order():
    calls = []
    res = make(xs=(3, 2, 1, 4)).fire(on_fire=lambda rule, matches: calls.append((rule, matches)))
    audit = res.firings.to_pylist()
    assert len(calls) == res.fired == 3
    assert [m for _, m in calls] == [[(a["type"], a["handle"])] for a in audit]
    assert all(rule == "tag" and type(rule) is str for rule, _ in calls)
    assert isinstance(calls[0][1], list) and isinstance(calls[0][1][0], tuple)


def test_on_fire_exception_stops_observing_and_propagates():
    calls = []

    def obs(rule, matches):
        calls.append(matches)
        if len(calls) == 2:
            raise KeyError("second")

    s = make(xs=(2, 3, 4))
    with pytest.raises(KeyError, match="second"):
        s.fire(on_fire=obs)
    assert len(calls) == 2
    # The engine ran to quiescence all the same.
    res = s.fire()
    assert res.fired == 0 and len(res.facts["Q"]) == 3
    with pytest.raises(TypeError):
        make().fire(on_fire=42)  # not callable: the interpreter's TypeError


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda s: s.insert_row("P", {"x": 1, "name": "n"}), "Already borrowed"),
        (lambda s: s.insert("P", {"x": [1], "name": ["n"]}), "Already borrowed"),
        (lambda s: s.fire(), "Already borrowed"),
        (lambda s: s.query("q"), "Already borrowed"),
        (lambda s: s.delete(0), "Already borrowed"),
        (lambda s: s.update(0, x=1), "Already borrowed"),
        (lambda s: s.advance(1), "Already borrowed"),
        (lambda s: s.reset(), "Already borrowed"),
        (lambda s: s.why(0), "Already mutably borrowed"),
        (lambda s: s.acc_sources(0), "Already mutably borrowed"),
        (lambda s: s.justifications(), "Already mutably borrowed"),
    ],
)
def test_calls_from_inside_on_fire_are_refused(call, text):
    s = make()
    errors = []

    def obs(rule, matches):
        try:
            call(s)
        except RuntimeError as e:
            errors.append(str(e))

    res = s.fire(on_fire=obs)
    assert errors == [text] * res.fired
    # Once fire returns, the session is free again.
    assert s.why(0) is None


def test_second_thread_is_refused_during_a_long_fire():
    n = 300_000
    s = varlox.Session(DRL, {"P": pa.table({"x": pa.array(range(2, n + 2), pa.int64()),
                                            "name": pa.array(["p"] * n)})}, schemas=SCHEMAS)
    errors = []
    result = []
    t = threading.Thread(target=lambda: result.append(s.fire(fire_limit=10 * n)))
    t.start()
    while t.is_alive():
        for call in (lambda: s.insert_row("R", {"z": 1.0}), lambda: s.justifications()):
            try:
                call()
            except RuntimeError as e:
                errors.append(str(e))
        time.sleep(0.001)
    t.join()
    assert result and result[0].fired == n
    if not errors:
        pytest.skip("the fire finished before the other thread got in")
    assert set(errors) <= {"Already borrowed", "Already mutably borrowed"}
    assert "Already borrowed" in errors


def test_unrelated_sessions_fire_concurrently():
    out = [None] * 4

    def work(i):
        out[i] = make(xs=(1, 2, 3, 4 + i)).fire().fired

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert out == [3, 3, 3, 3]


def test_audit_keeps_each_firing_as_it_fired():
    # One fact fires again after each change and is finally deleted: every
    # audit row shows the values of its own firing.
    drl = """
rule "step" salience 10 when $c : C(n < 3) then $c.setN($c.getN() + 1); update($c); end
rule "done" when $c : C(n == 3) then delete($c); end
"""
    s = varlox.Session(drl, {"C": {"n": [0]}}, schemas={"C": {"n": "i64"}})
    seen = []
    res = s.fire(on_fire=lambda rule, matches: seen.append((rule, matches)))
    assert [(r["rule"], r["handle"], r["values_json"]) for r in res.firings.to_pylist()] == [
        ("step", 0, '{"n":1}'), ("step", 0, '{"n":2}'), ("step", 0, '{"n":3}'), ("done", 0, '{"n":3}'),
    ]
    assert seen == [("step", [("C", 0)])] * 3 + [("done", [("C", 0)])]
    assert res.deleted_handles == [0]


def test_audit_shows_each_version_of_a_fact_changed_by_every_firing():
    # One fact modified by each of many firings: every audit row shows the
    # fact as that firing's actions left it, before the next firing changed it.
    drl = """
    rule "count" when $c : C($n : n, n < 300) then modify($c) { setN($n + 1) } end
    """
    s = varlox.Session(drl, {"C": {"n": [0]}}, schemas={"C": {"n": "i64"}})
    res = s.fire()
    assert res.fired == 300
    seen = [json.loads(r["values_json"])["n"] for r in res.firings.to_pylist()]
    assert seen == list(range(1, 301))
