"""Stopping a running fire with a signal (Ctrl-C): between two firings the
session keeps its state and the next fire goes on from there; inside a long
propagation the session accepts only reset()."""

import contextlib
import signal
import time

import pytest

import varlox

COUNT = """
rule "seen" salience 10 when $l : L(tagged == false) then modify($l) { setTagged(true) } end
rule "count" when $c : C(n < 50000, $n : n) then modify($c) { setN($n + 1) } insert(new L($n, false)); end
"""
COUNT_SCHEMAS = {"C": {"n": "i64"}, "L": {"n": "i64", "tagged": "bool"}}

# Joins every A with every B and tests each pair against every C: nothing
# fires, and the one rule evaluation runs for many seconds.
CROSS = 'rule "x" when A($a : v) B($b : v) C(v > $b, v < $a) then end'
CROSS_SCHEMAS = {"A": {"v": "i64"}, "B": {"v": "i64"}, "C": {"v": "i64"}}


def cross_facts(n=600):
    return {"A": {"v": list(range(n))}, "B": {"v": list(range(n))}, "C": {"v": [10**6 + i for i in range(n)]}}


def raise_interrupt(signum, frame):
    raise KeyboardInterrupt


@contextlib.contextmanager
def alarm(after, handler=raise_interrupt):
    old = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, after)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


def counting():
    return varlox.Session(COUNT, {"C": {"n": [0]}}, schemas=COUNT_SCHEMAS)


@pytest.fixture(scope="module")
def whole_fire():
    s = counting()
    start = time.perf_counter()
    res = s.fire(fire_limit=10**9)
    return res, time.perf_counter() - start


def test_fires_stopped_between_firings_go_on_to_the_end_of_one_fire(whole_fire):
    whole, took = whole_fire
    s = counting()
    # The whole fire's time includes rendering its result, so two stops an
    # eighth of it apart both land among the firings.
    for _ in range(2):
        with alarm(took / 8), pytest.raises(KeyboardInterrupt) as stop:
            s.fire(fire_limit=10**9)
        assert stop.value.__notes__ == [
            "varlox: the fire stopped between two firings; the session keeps its state and the next fire() goes "
            "on from there"
        ]
    last = s.fire(fire_limit=10**9)
    # The last fire made the firings the whole fire made after the first k.
    k = whole.fired - last.fired
    assert 0 < k < whole.fired
    rows = last.firings.to_pylist()
    tail = [r for r in whole.firings.to_pylist() if r["seq"] >= k]
    assert [dict(r, seq=r["seq"] + k) for r in rows] == tail
    for t in COUNT_SCHEMAS:
        assert last.facts[t].to_pylist() == whole.facts[t].to_pylist()


def test_a_handler_that_does_not_raise_lets_the_fire_finish(whole_fire):
    whole, took = whole_fire
    s = counting()
    seen = []

    def look(signum, frame):
        # Run while the fire holds the session: the borrow refuses the call.
        try:
            s.justifications()
            seen.append("after")
        except RuntimeError as e:
            seen.append(str(e))

    with alarm(took / 4, look):
        res = s.fire(fire_limit=10**9)
    assert seen == ["Already mutably borrowed"]
    assert res.fired == whole.fired
    assert res.facts["L"].to_pylist() == whole.facts["L"].to_pylist()


def test_a_stop_inside_a_long_propagation_leaves_only_reset():
    # `run` stops as the session's fire does.
    start = time.perf_counter()
    with alarm(0.2), pytest.raises(KeyboardInterrupt):
        varlox.run(CROSS, cross_facts(), schemas=CROSS_SCHEMAS)
    # The whole fire takes tens of seconds; the stop comes within
    # milliseconds (this bound only keeps the test away from slow machines).
    assert time.perf_counter() - start < 0.2 + 2.0

    s = varlox.Session(CROSS, cross_facts(), schemas=CROSS_SCHEMAS)
    start = time.perf_counter()
    with alarm(0.2), pytest.raises(KeyboardInterrupt) as stop:
        s.fire()
    assert time.perf_counter() - start < 0.2 + 2.0
    assert stop.value.__notes__ == [
        "varlox: the fire stopped in the middle of a propagation, leaving working memory half-changed; the "
        "session now accepts only reset(), which clears its facts"
    ]
    refusal = (
        "^engine error: the engine is unusable: its last fire was interrupted in the middle of a propagation, "
        r"which left working memory half-changed; reset\(\) the session \(its facts are cleared\) or build a new "
        "one$"
    )
    calls = [
        lambda: s.fire(),
        lambda: s.insert_row("A", {"v": 1}),
        lambda: s.insert("A", {"v": [1]}),
        lambda: s.delete(0),
        lambda: s.update(0, v=2),
        lambda: s.advance(1),
        lambda: s.query("q"),
        lambda: s.why(0),
        lambda: s.acc_sources(0),
        lambda: s.justifications(),
    ]
    for call in calls:
        with pytest.raises(RuntimeError, match=refusal):
            call()
    s.reset()
    s.insert("A", {"v": [5]})
    s.insert("B", {"v": [1]})
    s.insert("C", {"v": [3, 9]})
    res = s.fire()
    assert res.fired == 1
    assert res.firings.to_pylist()[2]["values_json"] == '{"v":3}'
