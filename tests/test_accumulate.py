"""Aggregations from Python: accumulate and groupby results reach the rules'
actions and the observer, and acc_sources lists the facts behind a result."""

import decimal

import pytest

import varlox

SCHEMAS = {
    "Line": {"order": "i64", "amount": "i64", "tag": "String"},
    "Money": {"v": "decimal(10,2)"},
    "Out": {"v": "i64"},
}


def make(drl, lines=(), money=()):
    facts = {
        "Line": {
            "order": [o for o, _, _ in lines],
            "amount": [a for _, a, _ in lines],
            "tag": [t for _, _, t in lines],
        },
        "Money": {"v": [decimal.Decimal(m) for m in money]},
    }
    return varlox.Session(drl, facts, schemas=SCHEMAS)


def fire_with_matches(s):
    seen = []
    res = s.fire(on_fire=lambda rule, matches: seen.append((rule, matches)))
    return res, seen


def result_handle(matches, type_name):
    return next(h for t, h in matches if t == type_name)


def test_sum_reaches_the_action_and_lists_its_sources():
    drl = 'rule "s" when accumulate(Line($v : amount); $s : sum($v)) then insert(new Out($s)); end'
    s = make(drl, [(1, 5, "a"), (1, 7, "b")])
    res, seen = fire_with_matches(s)
    assert [r["v"] for r in res.derived["Out"].to_pylist()] == [12]
    (rule, matches), = seen
    lines = [h for t, h in matches if t == "Line"]
    assert rule == "s" and lines == []  # the sources are not in the matched tuple
    total = result_handle(matches, "Long")
    line_handles = [r["handle"] for r in res.facts["Line"].to_pylist()]
    # Match order: the staged source facts arrive newest first.
    assert s.acc_sources(total) == [(line_handles[1], 7), (line_handles[0], 5)]
    # Result facts never reach the result tables.
    assert "Long" not in res.facts
    # An ordinary fact, an unknown handle and a negative one name no result.
    assert s.acc_sources(line_handles[0]) is None
    assert s.acc_sources(2**40) is None and s.acc_sources(-1) is None
    with pytest.raises(TypeError):
        s.acc_sources("1")

    # Deleting a source: the same result fact carries the new value.
    s.delete(line_handles[0])
    res, seen = fire_with_matches(s)
    assert result_handle(seen[0][1], "Long") == total
    assert s.acc_sources(total) == [(line_handles[1], 7)]


def test_empty_source_and_decimal_contributions():
    drl = """
rule "n" when accumulate(Line(); $n : count()) then end
rule "d" when accumulate(Money($v : v); $s : sum($v)) then end
"""
    s = make(drl, money=["1.50", "2.25"])
    _, seen = fire_with_matches(s)
    by_rule = {rule: matches for rule, matches in seen}
    assert s.acc_sources(result_handle(by_rule["n"], "Long")) == []
    pairs = s.acc_sources(result_handle(by_rule["d"], "BigDecimal"))
    assert sorted(str(v) for _, v in pairs) == ["1.50", "2.25"]
    assert all(isinstance(v, decimal.Decimal) for _, v in pairs)


def test_groupby_rows_and_their_sources_until_the_group_empties():
    drl = 'rule "g" when groupby(Line($k : tag, $v : amount); $k; $t : sum($v)) then insert(new Out($t)); end'
    s = make(drl, [(1, 1, "a"), (1, 2, "b"), (1, 4, "a")])
    res, seen = fire_with_matches(s)
    assert sorted(r["v"] for r in res.derived["Out"].to_pylist()) == [2, 5]
    rows = {h: s.acc_sources(h) for _, m in seen for t, h in m if t == "QueryArgs"}
    lines = [r["handle"] for r in res.facts["Line"].to_pylist()]
    assert sorted(sorted(v) for v in rows.values()) == [[(lines[0], 1), (lines[2], 4)], [(lines[1], 2)]]
    # The last fact of group "b" leaves: its row is killed.
    (row_b,) = [h for h, src in rows.items() if src == [(lines[1], 2)]]
    (row_a,) = [h for h in rows if h != row_b]
    s.delete(lines[1])
    s.fire()
    assert s.acc_sources(row_b) is None
    assert sorted(s.acc_sources(row_a)) == [(lines[0], 1), (lines[2], 4)]


def test_acc_sources_needs_an_engine():
    s = varlox.Session('rule "n" when accumulate(Line(); $n : count()) then end')
    with pytest.raises(RuntimeError, match="session has no declared types"):
        s.acc_sources(0)
