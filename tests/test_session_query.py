"""Session.query: argument conversion, row dicts, errors, and rules that
call queries in their conditions."""
import decimal

import pytest
import varlox

SCHEMAS = {
    "Person": {"name": "String", "age": "i64", "vip": "bool", "w": "f64"},
    "Req": {"name": "String"},
    "Out": {"name": "String"},
}
DRL = """
query named(String $n) $p : Person(name == $n) end
query vip(boolean $v) $p : Person(vip == $v, $a : age) end
query heavy(double $w) Person(w == $w, $n : name) end
query either(String $n) $p : Person(name == $n) or Req(name == $n) end
query ages(String $n, long $a) Person(name == $n, age == $a) end
rule "greet" when Req($n : name) ?named($n;) then insert(new Out($n)); end
"""


def people():
    return {
        "Person": {
            "name": ["a", "b", "a"],
            "age": [30, 40, 50],
            "vip": [True, False, False],
            "w": [1.5, 2.0, 2.5],
        },
        "Req": {"name": ["a"]},
        "Out": {"name": []},
    }


def fired():
    s = varlox.Session(DRL, people(), schemas=SCHEMAS)
    s.fire()
    return s


def test_rows_are_dicts_in_the_keyed_order():
    s = fired()
    rows = s.query("named", "a")
    # Candidates newest first (handles 2, 1, 0 for the persons), reversed.
    assert [r["$p"]["handle"] for r in rows] == [0, 2]
    first = rows[0]
    assert list(first) == ["$n", "$p"]
    assert first["$n"] == "a"
    assert list(first["$p"]) == ["type", "handle", "name", "age", "vip", "w"]
    assert first["$p"] == {"type": "Person", "handle": 0, "name": "a", "age": 30, "vip": True, "w": 1.5}


def test_unbound_parameters_come_back_bound_or_none():
    s = fired()
    rows = s.query("ages", None, None)
    assert sorted((r["$n"], r["$a"]) for r in rows) == [("a", 30), ("a", 50), ("b", 40)]
    rows = s.query("either", "a")
    # The second branch does not bind $p.
    assert [r["$p"] is None for r in rows] == [False, False, True]


def test_argument_conversion():
    s = fired()
    # True is a boolean, not the integer 1.
    assert [r["$a"] for r in s.query("vip", True)] == [30]
    assert s.query("heavy", decimal.Decimal("2.5")) == [{"$w": 2.5, "$n": "a"}]
    with pytest.raises(ValueError, match=r"^engine error: query vip: argument \$v type mismatch$"):
        s.query("vip", 1)
    with pytest.raises(ValueError, match="query arg 9223372036854775808 does not fit a 64-bit signed integer"):
        s.query("ages", "a", 2**63)
    with pytest.raises(TypeError, match="list$"):
        s.query("named", ["a"])


@pytest.mark.parametrize(
    "name, args, text",
    [
        ("nope", (), "engine error: query nope does not exist"),
        ("named", (), "engine error: query named expects 1 arguments, got 0"),
        ("named", ("a", "b"), "engine error: query named expects 1 arguments, got 2"),
    ],
)
def test_engine_refusals(name, args, text):
    s = fired()
    with pytest.raises(ValueError) as e:
        s.query(name, *args)
    assert str(e.value) == text


def test_name_must_be_text_and_session_is_unchanged():
    s = fired()
    with pytest.raises(TypeError):
        s.query(5)
    with pytest.raises(TypeError):
        s.query()
    assert len(s.query("named", "b")) == 1


def test_rule_calls_fire_per_answer_and_follow_changes():
    s = varlox.Session(DRL, people(), schemas=SCHEMAS)
    r = s.fire()
    assert r.fired == 2
    assert sorted(row["name"] for row in r.facts["Out"].to_pylist()) == ["a", "a"]
    s.insert("Req", {"name": ["b"]})
    assert s.fire().fired == 1
    # A query sees the session's current working memory.
    assert len(s.query("either", "b")) == 2


def test_query_builds_a_drl_only_session_first():
    # The engine is built by the call: its load error comes before the
    # refusal of a query before the first fire.
    s = varlox.Session("query q() Nope() end")
    with pytest.raises(ValueError, match="query q: unknown type or query Nope"):
        s.query("q")


def test_rule_call_sees_a_key_changed_by_a_firing():
    # The first call builds the node's table; the modify keeps the fact a
    # candidate and only moves its key, so a later call must look it up anew.
    drl = """
query named(String $n) $p : Person(name == $n) end
rule "rename" when Out(name == "a") $p : Person(name == "a") then modify($p){setName("z")} end
rule "greet" when Req($n : name) ?named($n;) then insert(new Out($n)); end
"""
    data = {"Person": {"name": ["a"], "age": [1], "vip": [False], "w": [0.0]},
            "Req": {"name": ["a"]}, "Out": {"name": []}}
    s = varlox.Session(drl, data, schemas=SCHEMAS)
    assert [r[0] for r in fire_rules(s)] == ["greet", "rename"]
    z = s.insert_row("Req", {"name": "z"})
    s.insert_row("Req", {"name": "a"})
    [(rule, matches)] = fire_rules(s)
    assert rule == "greet" and ("Req", z) in matches


def fire_rules(s):
    seen = []
    s.fire(on_fire=lambda rule, matches: seen.append((rule, matches)))
    return seen


# A rule's query call answers from the facts as they stand when the fire
# evaluates it, whether the session is lazy (no event type) or eager (an
# event type declared): changes to the queried facts after the asking fact
# arrived, between fires or inside one firing, all count.
EDGE_SCHEMAS = {"Ask": {"x": "i64", "ts": "i64"}, "E": {"src": "i64", "dst": "i64"}, "Go": {"n": "i64"}}
EDGE_DRL = """
query edge(long $x, long $y) E(src == $x, dst == $y) end
rule "ask" when Ask($x : x) ?edge($x, $y;) then end
rule "seed" when Go() then insert(new Ask(1, 0)); insert(new E(1, 3)); end
"""


def ask_firings(steps, events):
    """Runs the steps (fires, inserts, updates, deletes by name) and returns
    how often the "ask" rule fired at each fire."""
    s = varlox.Session(EDGE_DRL, None, schemas=EDGE_SCHEMAS, events=events)
    handle, out = {}, []
    for op in steps:
        if op[0] == "fire":
            out.append(sum(rule == "ask" for rule, _ in fire_rules(s)))
        elif op[0] == "ins":
            handle[op[1]] = s.insert_row(op[2], op[3])
        elif op[0] == "upd":
            s.update(handle[op[1]], **op[2])
        else:
            s.delete(handle[op[1]])
    return out


ASK = ("ins", "a", "Ask", {"x": 1, "ts": 0})
EDGE = ("ins", "e", "E", {"src": 1, "dst": 3})
FIRE = ("fire",)


@pytest.mark.parametrize("steps, want", [
    # An edge inserted after the ask, before the fire.
    ([FIRE, ASK, EDGE, FIRE], [0, 1]),
    # ... and the ask updated after that (a field the rule does not read).
    ([FIRE, ASK, EDGE, ("upd", "a", {"ts": 5}), FIRE], [0, 1]),
    # An edge deleted, or moved off the ask, after the ask.
    ([EDGE, FIRE, ASK, ("del", "e"), FIRE], [0, 0]),
    ([EDGE, FIRE, ASK, ("upd", "e", {"src": 2}), FIRE], [0, 0]),
    ([FIRE, ASK, ("ins", "e", "E", {"src": 2, "dst": 3}), ("upd", "e", {"src": 1}), FIRE], [0, 1]),
    # One firing inserts the ask, then the edge.
    ([FIRE, ("ins", "g", "Go", {"n": 0}), FIRE], [0, 1]),
    # A call is not made again when only the queried facts change.
    ([ASK, EDGE, FIRE, ("ins", "e2", "E", {"src": 1, "dst": 4}), FIRE], [1, 0]),
], ids=["late_insert", "late_insert_ask_updated", "late_delete", "late_update_away", "late_update_onto",
        "one_firing", "not_called_again"])
@pytest.mark.parametrize("events", [None, {"Ask": ("ts", None, None)}], ids=["lazy", "eager"])
def test_rule_call_answers_from_the_facts_at_the_fire(steps, want, events):
    assert ask_firings(steps, events) == want


@pytest.mark.parametrize("before, after, want", [
    (0, 3, 1),  # not yet expired
    (0, 10, 0),  # expired by the advance, not yet retracted
    (10, 0, 0),  # already expired when inserted
])
def test_an_expired_event_answers_no_query(before, after, want):
    schemas = {"Ask": {"x": "i64", "ts": "i64"}, "E": {"src": "i64", "dst": "i64", "ts": "i64"}}
    drl = 'query edge(long $x, long $y) E(src == $x, dst == $y) end\nrule "ask" when Ask($x : x) ?edge($x, $y;) then end\n'
    s = varlox.Session(drl, None, schemas=schemas, events={"Ask": ("ts", None, None), "E": ("ts", 5, None)})
    s.fire()
    s.advance(before)
    s.insert_row("E", {"src": 1, "dst": 3, "ts": 0})
    s.advance(after)
    assert len(s.query("edge", 1, None)) == want
    s.insert_row("Ask", {"x": 1, "ts": 0})
    assert sum(rule == "ask" for rule, _ in fire_rules(s)) == want
