"""Temporal tests, expiry, windows and queries under change: small sessions
whose right answer is plain from the live facts (what a fresh session over
the same facts would do), each one a fault the engine once had."""

import json

import pytest

import varlox

I = "i64"
EV = ("ts", None, None)
AB = {"A": {"ts": I, "k": I}, "B": {"ts": I, "k": I}}


def session(drl, schemas, events=None):
    return varlox.Session(drl, schemas=schemas, events=events or {})


def rule(name, lhs):
    return f'rule "{name}" when {lhs} then end\n'


def fire(s):
    """Fires; returns (result, [(rule, handles, last value)])."""
    seen = []
    res = s.fire(on_fire=lambda r, matches: seen.append((r, [h for _, h in matches])))
    values = {r["handle"]: json.loads(r["values_json"]) for r in res.firings.to_pylist()}
    return res, [(r, hs, values.get(hs[-1], {}).get("value")) for r, hs in seen]


# --- an equality join beside a temporal test keys on the field, not the clock


@pytest.mark.parametrize("kind, fires", [("exists", 1), ("not", 0)])
@pytest.mark.parametrize("join_first", [True, False])
def test_equality_join_beside_a_temporal_test_in_not_and_exists(kind, fires, join_first):
    tests = ["k == $ak", "this before[1s, 3s] $a"]
    if not join_first:
        tests.reverse()
    s = session(rule("r", f"$a : A($ak : k) {kind} B({', '.join(tests)})"), AB, {"A": EV, "B": EV})
    s.insert_row("B", {"ts": 4000, "k": 0})
    s.insert_row("A", {"ts": 6000, "k": 0})
    assert s.fire().fired == fires


# A range index beside a temporal test compares the ranged fields, not the clock.
@pytest.mark.parametrize("kind, fires_on_k", [("exists", 0), ("not", 1)])
@pytest.mark.parametrize("join_first", [True, False])
def test_range_join_beside_a_temporal_test_in_not_and_exists(kind, fires_on_k, join_first):
    tests = ["k >= $ak", "this before[1s, 3s] $a"]
    if not join_first:
        tests.reverse()
    s = session(rule("r", f"$a : A($ak : k) {kind} B({', '.join(tests)})"), AB, {"A": EV, "B": EV})
    s.insert_row("B", {"ts": 4000, "k": 0})
    a = {k: s.insert_row("A", {"ts": 6000, "k": k}) for k in (0, 1)}
    _, fired = fire(s)
    assert [hs for _, hs, _ in fired] == [[a[fires_on_k]]]


def test_equality_join_beside_a_temporal_test_in_an_accumulate():
    drl = rule("r", "$a : A($ak : k) accumulate(B(k == $ak, this before[1s, 3s] $a, $x : v); $r : sum($x))")
    s = session(drl, {"A": {"ts": I, "k": I}, "B": {"ts": I, "k": I, "v": I}}, {"A": EV, "B": EV})
    for k, v in [(1, 3), (5, 7)]:
        s.insert_row("B", {"ts": 4000, "k": k, "v": v})
    a = s.insert_row("A", {"ts": 6000, "k": 1})
    assert [v for _, _, v in fire(s)[1]] == [3]
    s.update(a, k=5)
    assert [v for _, _, v in fire(s)[1]] == [7]


@pytest.mark.parametrize("a_ts", [(3, 0), (0, 3)])
def test_positive_temporal_join_drops_a_pair_whose_key_changed(a_ts):
    s = session(rule("r", "$a : A($k : k) $b : B(this after[0ms, 10ms] $a, k == $k)"), AB, {"A": EV, "B": EV})
    for ts in a_ts:
        s.insert_row("A", {"k": 1, "ts": ts})
    s.fire()
    b = s.insert_row("B", {"k": 1, "ts": 3})
    s.update(b, k=0)
    assert s.fire().fired == 0


# An A updated and then deleted in the batch keeps its old key in the join's
# memory until its delete is evaluated: a B inserted meanwhile must not pair
# with it by the new value alone, or the update of B's key that follows
# leaves B paired with the A of B's old key.
@pytest.mark.parametrize("join_first", [True, False])
def test_positive_temporal_join_drops_a_pair_whose_key_changed_after_churn(join_first):
    tests = ["k == $k", "this after[0ms, 10ms] $a"]
    if not join_first:
        tests.reverse()
    s = session(rule("r", f"$a : A($k : k) $b : B({', '.join(tests)})"), AB, {"A": EV, "B": EV})
    f0 = s.insert_row("A", {"k": 1, "ts": 5})
    s.fire()
    s.update(f0, k=0)
    s.delete(f0)
    s.insert_row("A", {"k": 0, "ts": 5})
    f3 = s.insert_row("A", {"k": 1, "ts": 5})
    b = s.insert_row("B", {"k": 0, "ts": 5})
    s.update(b, k=1)
    assert [hs for _, hs, _ in fire(s)[1]] == [[f3, b]]


# --- an expired fact with a queued activation leaves at the fire, which ends


@pytest.mark.parametrize("kind", ["not", "exists"])
def test_expired_fact_with_a_queued_activation_ends_the_fire(kind):
    s = session(rule("r", f"$a : A($ak : k) {kind} B(k == $ak)"), AB, {"A": ("ts", 0, None), "B": EV})
    s.fire()
    a = s.insert_row("A", {"ts": 0, "k": 2})
    s.advance(5000)
    s.insert_row("B", {"ts": 5000, "k": 2})
    s.update(a, k=0)
    res = s.fire()
    assert a in res.deleted_handles


@pytest.mark.parametrize("fn", ["max", "min", "average"])
def test_expired_outer_fact_of_an_accumulate_ends_the_fire(fn):
    s = session(rule("r", f"$a : A($k : k) accumulate(W(k == $k, $x : v); $r : {fn}($x))"),
                {"A": {"ts": I, "k": I}, "W": {"k": I, "v": I}}, {"A": ("ts", 0, None)})
    a1 = s.insert_row("A", {"k": 1, "ts": 0})
    w = s.insert_row("W", {"k": 1, "v": 5})
    s.insert_row("W", {"k": 2, "v": 7})
    s.fire()
    s.advance(1)
    s.insert_row("A", {"k": 2, "ts": 100})
    s.delete(w)
    res = s.fire()
    assert a1 in res.deleted_handles


# --- a window keeps out what it evicted


# Each window kind, lazy and eager; a time-windowed event keeps a long expiry
# so that it is still alive (and can be updated) after its eviction.
WINDOWS = {
    "length-lazy": ("window:length(1)", None),
    "length-eager": ("window:length(1)", {"Z": EV}),
    "length-event": ("window:length(1)", {"B": EV}),
    "time": ("window:time(2s)", {"B": ("ts", 60000, None)}),
}


@pytest.mark.parametrize("window", WINDOWS)
@pytest.mark.parametrize("change, after", [
    ({"k": 1}, None),  # a tested field
    ({"ts": 3000}, None),  # the timestamp
    ({"u": 1}, None),  # a field the pattern does not read
    ({"v": 7}, [8]),  # the bound field: back in, with no new window test
])
def test_window_keeps_out_a_fact_it_evicted_unless_a_bound_field_changes(window, change, after):
    over, events = WINDOWS[window]
    drl = rule("r", f"accumulate(B($x : v, k != 2) over {over}; $r : sum($x))")
    s = session(drl, {"B": {"ts": I, "k": I, "v": I, "u": I}, "Z": {"ts": I}}, events)
    b0 = s.insert_row("B", {"ts": 0, "k": 0, "v": 5, "u": 0})
    if "time" in over:
        s.fire()
        s.advance(3000)
    s.insert_row("B", {"ts": 3000, "k": 0, "v": 1, "u": 0})
    _, fired = fire(s)
    assert [v for _, _, v in fired] == [1]
    s.update(b0, **change)
    _, fired = fire(s)
    if after is None:
        assert [v for _, _, v in fired] in ([], [1])
    else:
        assert [v for _, _, v in fired] == after


@pytest.mark.parametrize("events", [None, {"Z": EV}])
def test_window_keeps_out_a_fact_it_evicted_after_an_action_updates_a_tested_field(events):
    # A rule's update steps the window at once instead of waiting in the queue.
    drl = (rule("r", "accumulate(B($x : v, k != 2) over window:length(1); $r : sum($x))")
           + 'rule "bump" when $b : B(u == 1) then modify($b) { setK(1), setU(2) } end\n')
    s = session(drl, {"B": {"k": I, "v": I, "u": I}, "Z": {"ts": I}}, events)
    b0 = s.insert_row("B", {"k": 0, "v": 5, "u": 0})
    s.insert_row("B", {"k": 0, "v": 1, "u": 0})
    _, fired = fire(s)
    assert [v for _, _, v in fired] == [1]
    s.update(b0, u=1)
    _, fired = fire(s)
    assert [r for r, _, _ in fired] == ["bump"]


# --- a duration field read by a temporal test is listened to

DV = ("ts", None, "d")


# (kind and operator, A's and B's (ts, d), the fact updated and its new
# duration, firings before the update (None: no fire before it), firings
# after it). Before and meets read the own end; after the anchor's;
# coincides both.
@pytest.mark.parametrize("ce, a, b, who, d, before, after", [
    ("exists B(this before[0s, 1s] $a)", (5000, 0), (0, 1000), "b", 4500, 0, 1),
    ("not B(this meets[1s] $a)", (5000, 0), (0, 1000), "b", 4500, None, 0),
    ("exists B(this after[0s, 1s] $a)", (0, 1000), (5000, 0), "a", 4500, 0, 1),
    ("not B(this coincides[10s, 1s] $a)", (0, 1000), (5000, 0), "a", 4500, None, 0),
])
def test_update_of_a_duration_alone_reaches_a_temporal_not_and_exists(ce, a, b, who, d, before, after):
    schemas = {"A": {"ts": I, "d": I}, "B": {"ts": I, "d": I}}
    s = session(rule("r", f"$a : A() {ce}"), schemas, {"A": DV, "B": DV})
    s.fire()
    facts = {t.lower(): s.insert_row(t, {"ts": ts, "d": du}) for t, (ts, du) in (("A", a), ("B", b))}
    if before is not None:
        assert s.fire().fired == before
    s.update(facts[who], d=d)
    assert s.fire().fired == after


@pytest.mark.parametrize("anchoring_first", [True, False])
def test_an_anchor_duration_update_reaches_only_the_rule_that_reads_it(anchoring_first):
    rules = [rule("r0", "$a : A() exists B(this after[0s, 1s] $a)"), rule("r1", "$a : A() C()")]
    if not anchoring_first:
        rules.reverse()
    s = session("".join(rules), {"A": {"ts": I, "d": I}, "B": {"ts": I, "d": I}, "C": {"n": I}},
                {"A": DV, "B": DV})
    s.fire()
    a = s.insert_row("A", {"ts": 0, "d": 1000})
    s.insert_row("B", {"ts": 5000, "d": 0})
    s.insert_row("C", {"n": 1})
    assert [r for r, _, _ in fire(s)[1]] == ["r1"]
    s.update(a, d=4500)
    assert [r for r, _, _ in fire(s)[1]] == ["r0"]


# --- queries answer from the live facts


E_SCHEMA = {"E": {"src": I, "dst": I}, "Ask": {"x": I}}
QUERIES = """
query two(long $x, long $y) E(src == $x, $m : dst) E(src == $m, dst == $y) end
query edge(long $x, long $y) E(src == $x, dst == $y) end
"""


def test_query_after_a_field_update_answers_as_a_fresh_session():
    s = session(QUERIES, E_SCHEMA)
    h = s.insert_row("E", {"src": 0, "dst": 0})
    s.fire()
    s.fire()
    assert len(s.query("two", None, None)) == 1
    s.update(h, src=3, dst=3)
    fresh = session(QUERIES, E_SCHEMA)
    fresh.insert_row("E", {"src": 3, "dst": 3})
    fresh.fire()
    for name, args in [("two", (None, None)), ("edge", (4, None)), ("edge", (3, None)), ("two", (3, None))]:
        assert s.query(name, *args) == fresh.query(name, *args), (name, args)
    assert s.query("two", None, None) == [{"$x": 3, "$y": 3, "$m": 3}]
    s.update(h, src=4)
    assert s.query("edge", 4, None) == [{"$x": 4, "$y": 3}]
    assert s.query("edge", 3, None) == []


def test_query_element_in_a_rule_sees_an_updated_fact():
    drl = QUERIES + 'rule "r" when Ask($x : x) ?edge($x, $y;) then end\n'
    s = session(drl, E_SCHEMA)
    h = s.insert_row("E", {"src": 0, "dst": 1})
    s.insert_row("Ask", {"x": 0})
    assert s.fire().fired == 1
    s.update(h, src=5)
    s.insert_row("Ask", {"x": 5})
    assert s.fire().fired == 1
    s.insert_row("Ask", {"x": 0})
    assert s.fire().fired == 0


# --- a timer shared by rules wakes every rule


def test_shared_temporal_not_timer_fires_every_rule():
    lhs = "$a : A() not B(this after[0ms, 5ms] $a)"
    s = session(rule("r0", lhs) + rule("r1", lhs), AB, {"A": ("ts", 1000, None), "B": EV})
    s.insert_row("A", {"ts": 0, "k": 0})
    fired = []
    for step in range(3):
        if step:
            s.advance(10)
        _, f = fire(s)
        fired.append(sorted(r for r, _, _ in f))
    assert fired == [[], ["r0", "r1"], []]


# An expiry of 6 ms has A expired when its timer comes due: the rule that
# takes the released child from the shared node after the other must still
# admit it.
@pytest.mark.parametrize("expires, after", [(1000, "A()"), (6, "A()"), (6, "C()")])
def test_prefix_shared_temporal_not_fires_on_time(expires, after):
    s = session(rule("r0", "$a : A() not B(this after[0ms, 5ms] $a)")
                + rule("r1", f"$a : A() not B(this after[0ms, 5ms] $a) {after}"),
                {**AB, "C": {"n": I}}, {"A": ("ts", expires, None), "B": EV})
    s.insert_row("C", {"n": 0})
    s.insert_row("A", {"ts": 0, "k": 0})
    s.fire()
    s.advance(10)
    _, f = fire(s)
    assert sorted(r for r, _, _ in f) == ["r0", "r1"]


# --- a not's timer released after its anchor expired


def timer_after_expiry(tail, c_expires, steps):
    s = session(rule("r", f"$a : A() not B(this after[0ms, 5ms] $a) {tail}"), {**AB, "C": {"ts": I, "d": I}},
                {"A": ("ts", 6, None), "B": EV, "C": ("ts", c_expires, "d")})
    s.fire()
    a, cs = None, []
    for step in steps:
        if isinstance(step, int):
            s.advance(step)
        elif step[0] == "A":
            a = s.insert_row("A", {"ts": step[1], "k": 0})
        else:
            cs.append(s.insert_row("C", {"ts": step[1], "d": step[2]}))
    return fire(s)[1], a, cs


# The timer of the not comes due at 5 ms, before A expires (at 7 ms), and is
# released at a fire after the clock passed both: the tuple joins the C facts
# that were live beside A, never one inserted once A, or that C, had expired.
# Steps: an int advances the clock, ("A", ts) and ("C", ts, d) insert.
@pytest.mark.parametrize("c_expires, steps, pairs", [
    # A C inserted after A expired.
    (None, [("C", 0, 0), ("A", 0), 10, ("C", 10, 0)], [0]),
    # A inserted after a C expired.
    (2, [("C", 0, 0), 3, ("A", 0), ("C", 5, 0), 2], [1]),
    # Both gone by the fire, the second C inserted after A expired.
    (2, [("C", 0, 20), ("A", 0), 8, ("C", 8, 0), 5], [0]),
])
def test_timer_released_after_expiry_joins_only_facts_live_beside_its_anchor(c_expires, steps, pairs):
    fired, a, cs = timer_after_expiry("$c : C()", c_expires, steps)
    assert [hs for _, hs, _ in fired] == [[a, cs[i]] for i in pairs]


def test_accumulate_after_a_timer_released_after_expiry_counts_only_facts_live_beside_its_anchor():
    fired, _, _ = timer_after_expiry("accumulate(C(); $n : count())", None, [("C", 0, 0), ("A", 0), 10, ("C", 10, 0)])
    assert [v for _, _, v in fired] == [1]


# A tuple that reaches the not through a join (the anchor behind another
# pattern, or joined before the not) arms its timer as one that reaches it
# straight does: with the change that completes it, not at the fire, when
# the anchor may be gone. The timer comes due at 5 ms, A expires at 7 ms.
TIMED_NOT_BEHIND_A_JOIN = [
    "$c : C() $a : A() not B(this after[0ms, 5ms] $a)",
    "$a : A() $c : C() not B(this after[0ms, 5ms] $a)",
]


@pytest.mark.parametrize("lhs", TIMED_NOT_BEHIND_A_JOIN)
@pytest.mark.parametrize("c_first", [True, False])
@pytest.mark.parametrize("shared_with_plain", [False, True])
def test_timed_not_behind_a_join_arms_its_timer_before_the_anchor_expires(lhs, c_first, shared_with_plain):
    plain = rule("plain", lhs.split(" not ")[0]) if shared_with_plain else ""
    s = session(rule("r", lhs) + plain, {**AB, "C": {"n": I}}, {"A": ("ts", 7, None), "B": EV})
    s.fire()
    rows = [("C", {"n": 0}), ("A", {"ts": 0, "k": 0})]
    for t, row in rows if c_first else rows[::-1]:
        s.insert_row(t, row)
    s.advance(10)
    _, f = fire(s)
    assert [r for r, _, _ in f] == ["r"]


# A blocker that came after the tuple reached the not, and expired (at 4 ms)
# before the timer came due (at 5 ms), blocks nothing, though a fire came
# while it stood.
@pytest.mark.parametrize("lhs", TIMED_NOT_BEHIND_A_JOIN)
def test_timed_not_behind_a_join_fires_once_its_blocker_expired_before_the_timer(lhs):
    s = session(rule("r", lhs), {**AB, "C": {"n": I}}, {"A": ("ts", 100, None), "B": ("ts", 1, None)})
    s.fire()
    s.insert_row("C", {"n": 0})
    s.insert_row("A", {"ts": 0, "k": 0})
    s.insert_row("B", {"ts": 2, "k": 0})
    assert s.fire().fired == 0
    s.advance(10)
    assert s.fire().fired == 1


# --- a deleted blocker blocks nothing


@pytest.mark.parametrize("kind, fires", [("not", 1), ("exists", 0)])
@pytest.mark.parametrize("fire_between", [True, False])
def test_deleted_blocker_no_longer_blocks_a_temporal_not_or_exists(kind, fires, fire_between):
    s = session(rule("r", f"$a : A() {kind} B(this after[1ms, 11ms] $a)"), AB, {"A": EV, "B": ("ts", 1000, None)})
    s.fire()
    b = s.insert_row("B", {"ts": 3, "k": 0})
    s.fire()
    s.delete(b)
    if fire_between:
        s.fire()
    s.insert_row("A", {"ts": 0, "k": 0})
    s.advance(20)
    assert s.fire().fired == fires


# --- a temporal node keeps pairing and blocking after its last pattern emptied


# (rule, facts inserted after the last pattern emptied, firings then): a new
# event pairs with, or blocks, what the node already holds.
@pytest.mark.parametrize("lhs, inserted, fires", [
    ("$a : A() $b : A(this after[1ms, 21ms] $a) $c : C()", [("A", 24)], 1),
    ("$a : A() $b : B(this after[1ms, 21ms] $a) $c : C()", [("B", 24)], 1),
    ("$a : A() $b : A(this after[1ms, 21ms] $a) $c : C()", [("A", 10), ("A", 24)], 3),
    ("$a : A() not B(this coincides $a) $c : C()", [("B", 4)], 0),
])
def test_temporal_self_join_pairs_after_its_last_pattern_emptied(lhs, inserted, fires):
    schemas = {**AB, "C": {"n": I}}
    s = session(rule("r", lhs), schemas, {"A": EV, "B": EV})
    s.insert_row("A", {"ts": 4, "k": 0})
    c = s.insert_row("C", {"n": 1})
    s.fire()
    s.delete(c)
    s.fire()
    for t, ts in inserted:
        s.insert_row(t, {"ts": ts, "k": 0})
    s.insert_row("C", {"n": 2})
    assert s.fire().fired == fires


# --- an expired event is gone for every pattern kind


@pytest.mark.parametrize("kind", ["pair", "exists", "not"])
def test_event_expired_before_the_fire_is_gone_for_every_pattern_kind(kind):
    lhs = {"pair": "$w : W($k : k) $a : A(k == $k)",
           "exists": "$w : W($k : k) exists A(k == $k)",
           "not": "$w : W($k : k) not A(k == $k)"}[kind]
    s = session(rule(kind, lhs), {"A": {"ts": I, "k": I}, "W": {"k": I}}, {"A": ("ts", 3, None)})
    s.insert_row("A", {"k": 1, "ts": 0})
    s.fire()
    s.insert_row("W", {"k": 1})
    s.advance(10)
    assert s.fire().fired == (1 if kind == "not" else 0)


# (rule, firings when A expires after its insert, when it is inserted
# expired): `not A()` fired at the first fire and, never blocked by an A
# inserted expired, does not fire again.
@pytest.mark.parametrize("lhs, fires", [
    ("$a : A()", (0, 0)),
    ("$w : W($k : k) $a : A(k == $k)", (0, 0)),
    ("$w : W($k : k) exists A(k == $k)", (0, 0)),
    ("$w : W($k : k) not A(k == $k)", (1, 1)),
    ("$a : A() not W(k == 5)", (0, 0)),
    ("$a : A() exists W()", (0, 0)),
    ("exists A()", (0, 0)),
    ("not A()", (1, 0)),
])
@pytest.mark.parametrize("inserted_late", [False, True])
def test_event_expired_before_its_first_fire_matches_nothing(lhs, fires, inserted_late):
    # A and W come in between two fires, so what they match is queued
    # before the clock passes A's expiry; or A comes after the clock passed it.
    fires = fires[inserted_late]
    s = session(rule("r", lhs), {"A": {"ts": I, "k": I}, "W": {"k": I}}, {"A": ("ts", 3, None)})
    s.fire()
    if inserted_late:
        s.advance(10)
    a = s.insert_row("A", {"k": 1, "ts": 0})
    s.insert_row("W", {"k": 1})
    if not inserted_late:
        s.advance(10)
    res = s.fire()
    assert (res.fired, res.deleted_handles) == (fires, [a])


@pytest.mark.parametrize("field", ["k", "u"])
@pytest.mark.parametrize("lhs", [
    "$a : A(k > 0)",
    "$w : W($k : k) $a : A(k == $k)",
    "$a : A($k : k) exists W(k == $k)",
    "$a : A() not W(k == 5)",
])
def test_update_of_an_expired_event_fires_nothing(lhs, field):
    s = session(rule("r", lhs), {"A": {"ts": I, "k": I, "u": I}, "W": {"k": I}}, {"A": ("ts", 3, None)})
    a = s.insert_row("A", {"k": 1, "ts": 0, "u": 0})
    s.insert_row("W", {"k": 1})
    s.insert_row("W", {"k": 2})
    assert s.fire().fired == 1
    s.advance(10)
    s.update(a, **{field: 2})
    res = s.fire()
    assert (res.fired, res.deleted_handles) == (0, [a])


@pytest.mark.parametrize("blocker_updated", [False, True])
def test_blocker_after_an_expired_one_blocks_a_not_without_tests(blocker_updated):
    # The not's only other blocker expired: the new one is its first.
    s = session(rule("r", "$a : A() not W(k == 0)"), {"A": {"k": I}, "W": {"ts": I, "k": I}}, {"W": ("ts", 3, None)})
    s.fire()
    s.insert_row("W", {"ts": 0, "k": 0})
    s.advance(10)
    s.insert_row("A", {"k": 0})
    w = s.insert_row("W", {"ts": 10, "k": 1 if blocker_updated else 0})
    if blocker_updated:
        s.update(w, k=0)
    assert s.fire().fired == 0


def test_update_beside_an_expired_event_makes_no_pair_with_it():
    # The not fired on V before A expired; no pair with A blocks it later.
    lhs = "$v : V($k : k) not (A(k == $k) and W(k == $k))"
    s = session(rule("r", lhs), {"A": {"ts": I, "k": I}, "W": {"k": I}, "V": {"k": I}}, {"A": ("ts", 3, None)})
    s.insert_row("V", {"k": 1})
    a = s.insert_row("A", {"k": 1, "ts": 0})
    w = s.insert_row("W", {"k": 2})
    fires = s.fire().fired
    s.advance(10)
    s.update(w, k=1)
    res = s.fire()
    assert (fires, res.fired, res.deleted_handles) == (1, 0, [a])


@pytest.mark.parametrize("lhs, values", [
    ("$a : A($k : k)", []),
    ("$w : W($k : k) $a : A(k == $k)", []),
    ("$w : W($k : k) accumulate(A(k == $k, $x : u); $s : sum($x))", [0]),
    ("$w : W($k : k) accumulate(A(k == $k, $x : u) over window:length(2); $s : sum($x))", [0]),
    ("$w : W($k : k) accumulate(A(k == $k, $x : u) over window:time(50ms); $s : sum($x))", [0]),
    ("$w : W($k : k) accumulate(A(k == $k) over window:length(2); $s : count())", [0]),
])
def test_event_inserted_past_its_expiry_matches_nothing(lhs, values):
    s = session(rule("r", lhs), {"A": {"ts": I, "k": I, "u": I}, "W": {"k": I}}, {"A": ("ts", 3, None)})
    s.fire()
    s.advance(10)
    a = s.insert_row("A", {"k": 1, "ts": 2, "u": 5})
    s.insert_row("W", {"k": 1})
    res, got = fire(s)
    assert ([v for _, _, v in got], res.deleted_handles) == (values, [a])


@pytest.mark.parametrize("window", ["length(2)", "time(50ms)"])
@pytest.mark.parametrize("update", [False, True])
def test_event_expiring_under_a_window_leaves_it_at_the_advance(window, update):
    # The fire acts on the window without the expired event, once; an
    # update of a field it binds does not bring it back.
    s = session(rule("r", f"accumulate(A($x : u) over window:{window}; $s : sum($x))"),
                {"A": {"ts": I, "k": I, "u": I}}, {"A": ("ts", 3, None)})
    s.fire()
    a = s.insert_row("A", {"k": 1, "ts": 0, "u": 5})
    s.insert_row("A", {"k": 1, "ts": 20, "u": 1})
    assert [v for _, _, v in fire(s)[1]] == [6]
    s.advance(10)
    if update:
        s.update(a, u=7)
    res, got = fire(s)
    assert ([v for _, _, v in got], res.deleted_handles) == ([1], [a])


@pytest.mark.parametrize("late", ["insert", "update"])
def test_expired_event_takes_its_place_in_a_length_window_but_counts_for_nothing(late):
    # It arrives (by its insert, or by an update that makes it pass the
    # source's test) and pushes the oldest out, as any arrival does.
    s = session(rule("r", "accumulate(A($x : u, k > 0) over window:length(1); $s : sum($x))"),
                {"A": {"ts": I, "k": I, "u": I}}, {"A": ("ts", 3, None)})
    s.fire()
    s.insert_row("A", {"k": 1, "ts": 100, "u": 5})
    if late == "update":
        a = s.insert_row("A", {"k": 0, "ts": 0, "u": 7})
    assert [v for _, _, v in fire(s)[1]] == [5]
    s.advance(10)
    if late == "insert":
        a = s.insert_row("A", {"k": 1, "ts": 0, "u": 7})
    else:
        s.update(a, k=1)
    res, got = fire(s)
    assert ([v for _, _, v in got], res.deleted_handles) == ([0], [a])
