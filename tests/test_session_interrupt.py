"""Stopping a running fire with a signal (Ctrl-C): between two firings the
session keeps its state and the next fire goes on from there; inside a long
propagation the session accepts only reset(). A query stops the same way
and leaves the session as it was."""

import contextlib
import signal
import threading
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


def early(took):
    """An alarm early in a fire that took `took` seconds when measured: early
    enough that the fire is still running even if the machine has since got
    much faster (the measurement may have been made under load)."""
    return min(took / 20, 0.02)


def test_fires_stopped_between_firings_go_on_to_the_end_of_one_fire(whole_fire):
    whole, took = whole_fire
    s = counting()
    for _ in range(2):
        with alarm(early(took)), pytest.raises(KeyboardInterrupt) as stop:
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

    with alarm(early(took), look):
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


# For k == 1 every A is tested against every B and nothing matches: the
# query runs for seconds. For k == 2 it answers at once, in an order that
# depends on when the query memory took in each A (one batch per run that
# found new facts).
KEYED = "query q(long $k) A(k == $k, $a : v) B(k == $k, v > $a, w < $a) end"


def keyed_session(n=6000):
    a = {"k": [1] * n + [2], "v": list(range(n)) + [10]}
    b = {"k": [1] * n + [2], "v": list(range(1, n + 1)) + [100], "w": [10**9] * n + [0]}
    s = varlox.Session(KEYED, {"A": a, "B": b})
    s.fire()
    return s


@pytest.mark.parametrize("change", ["insert", "update"])
def test_a_query_stopped_by_a_signal_leaves_the_session_as_if_never_asked(change):
    def before(s):
        if change == "update":
            # The query memory has read the facts once; an update makes the
            # next run read them all again.
            s.query("q", 2)
            s.update(6000, v=13)
        s.insert_row("A", {"k": 2, "v": 11})

    def after(s):
        s.insert_row("A", {"k": 2, "v": 12})
        return s.query("q", 2)

    asked = keyed_session()
    before(asked)
    start = time.perf_counter()
    with alarm(0.05), pytest.raises(KeyboardInterrupt):
        asked.query("q", 1)
    assert time.perf_counter() - start < 0.05 + 2.0
    never = keyed_session()
    before(never)
    # (Had the stopped run kept what it read, the answers would come in
    # another order.)
    assert after(asked) == after(never)


def test_a_long_query_lets_other_threads_run():
    s = keyed_session()
    ticks = []
    done = threading.Event()

    def count():
        while not done.is_set():
            ticks.append(1)
            time.sleep(0.001)

    t = threading.Thread(target=count)
    t.start()
    start = time.perf_counter()
    try:
        assert s.query("q", 1) == []
    finally:
        took = time.perf_counter() - start
        done.set()
        t.join()
    if took < 0.1:
        pytest.skip("the query was too short to tell")
    # Holding the lock, the query would let the other thread tick once or
    # twice at its ends.
    assert len(ticks) >= 10


def test_a_fire_stops_inside_a_query_a_rule_calls():
    s = varlox.Session(KEYED + '\nrule "r" when R($k : k) ?q($k;) then end', {"R": {"k": [1]}},
                       schemas={"A": {"k": "i64", "v": "i64"}, "B": {"k": "i64", "v": "i64", "w": "i64"}})
    n = 6000
    s.insert("A", {"k": [1] * n, "v": list(range(n))})
    s.insert("B", {"k": [1] * n, "v": list(range(1, n + 1)), "w": [10**9] * n})
    start = time.perf_counter()
    with alarm(0.05), pytest.raises(KeyboardInterrupt) as stop:
        s.fire()
    assert time.perf_counter() - start < 0.05 + 2.0
    assert "in the middle of a propagation" in stop.value.__notes__[0]
