"""Event types from Python: declarations checked at build, and the pseudo-clock
moved by Session.advance, with expired events retracted by the next fire."""

import pytest

import varlox

SCHEMAS = {"E": {"ts": "i64", "d": "i64?", "tag": "String"}, "A": {"k": "i64"}, "Out": {"n": "i64"}}
DRL = """
rule "seen" when $e : E() then end
rule "lonely" when $a : A() not E() then insert(new Out($a.getK())); end
"""


def events_session(expires=1000, **extra):
    facts = {"A": {"k": [7]}, "E": {"ts": [5000, 5500], "d": [None, 0], "tag": ["a", "b"]}}
    return varlox.Session(DRL, facts, schemas=SCHEMAS, events={"E": ("ts", expires, "d"), **extra})


def handles(res, t):
    return [row["handle"] for row in res.facts[t].to_pylist()]


def test_advance_expires_events_at_the_next_fire():
    s = events_session()
    first = s.fire()
    assert first.fired == 2
    s.advance(6000)  # the first event expires at 6001 (a rule matches its type)
    assert s.fire().fired == 0
    s.advance(1)
    res = s.fire()
    assert res.fired == 0 and res.deleted_handles == [1]
    assert handles(res, "E") == [2]
    s.advance(500)
    res = s.fire()
    assert res.deleted_handles == [2] and res.fired == 1
    assert res.facts["Out"].to_pylist() == [{"handle": 3, "n": 7}]
    assert handles(res, "E") == []


def test_events_without_expiry_stay():
    s = events_session(expires=None)
    s.fire()
    s.advance(10**12)
    res = s.fire()
    assert res.deleted_handles == [] and handles(res, "E") == [1, 2]


def test_inserting_between_fires_with_events_declared():
    s = events_session()
    s.fire()
    s.advance(7000)
    assert s.insert_row("E", {"ts": 7000, "d": None, "tag": "c"}) == 3
    res = s.fire()
    # The two old events expired; the new one fired "seen" and keeps "lonely" off.
    assert res.fired == 1 and res.deleted_handles == [1, 2]
    assert handles(res, "E") == [3]


@pytest.mark.parametrize(
    "decl, message",
    [
        ({"X": ("ts", None, None)}, "unknown type X"),
        ({"E": ("when", None, None)}, "E has no field when"),
        ({"E": ("tag", None, None)}, "E.tag: event timestamps are i64 epoch-ms (E1 point events)"),
        ({"E": ("ts", None, "len")}, "E has no field len"),
        ({"E": ("ts", None, "tag")}, "E.tag: @duration fields are i64 ms (E2 item E)"),
        ({"E": ("ts", -1, None)}, "expires_ms must be >= 0"),
    ],
)
def test_event_declaration_errors(decl, message):
    with pytest.raises(ValueError) as e:
        varlox.Session(DRL, schemas=SCHEMAS, events=decl)
    assert str(e.value) == "engine error: " + message
    # Unbuilt sessions report the same error at their first fire.
    s = varlox.Session(DRL, events=decl)
    with pytest.raises(ValueError) as e:
        s.fire()
    assert str(e.value).startswith("engine error: ")


def test_advance_errors():
    s = events_session()
    with pytest.raises(RuntimeError, match=r"^advance\(\) before the session's first fire\(\)"):
        s.advance(1)
    s.fire()
    for bad, exc in [(-1, ValueError), (1.5, TypeError), (2**63, OverflowError), ("1", TypeError)]:
        with pytest.raises(exc):
            s.advance(bad)
    s.advance(0)
    assert s.fire().fired == 0
    s.reset()
    with pytest.raises(RuntimeError, match=r"^advance\(\) before"):
        s.advance(1)


def test_time_window_follows_advance():
    drl = 'rule "w" when accumulate(T($v : v) over window:time(10s); $s : sum($v)) then insert(new Out($s)); end'
    s = varlox.Session(
        drl,
        {"T": {"ts": [0, 5000], "v": [1, 2]}},
        schemas={"T": {"ts": "i64", "v": "i64"}, "Out": {"s": "i64"}},
        events={"T": ("ts", None, None)},
    )
    sums = lambda res: [r["s"] for r in res.derived["Out"].to_pylist()]  # noqa: E731
    assert sums(s.fire()) == [3]
    s.advance(9999)
    assert s.fire().fired == 0
    # At ts + 10 s the first event leaves the window; without an expiry of
    # its own the type takes the window's, so it leaves working memory too.
    s.advance(1)
    res = s.fire()
    assert sums(res) == [2] and res.deleted_handles == [1]
    s.advance(5000)
    res = s.fire()
    assert sums(res) == [0] and res.deleted_handles == [2]
    assert res.facts["T"].to_pylist() == []
