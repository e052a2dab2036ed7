"""Columnar ingest into a session (tables stored column by column, batch by
batch) and result tables built when first read: ids, refusals, nulls and
batches, and lazily built tables that still show the state of their fire."""

import decimal
import json

import pytest

import varlox

pa = pytest.importorskip("pyarrow")

SCHEMA = {"P": {"n": "i64", "x": "f64?", "s": "String?", "b": "bool?", "d": "decimal(18,2)?"}}
RULE = 'rule "r" when $p : P(n >= 0) then end'
D = decimal.Decimal


def batches(*parts):
    """A table of several record batches, one per part (a dict of columns)."""
    schema = pa.schema([("n", pa.int64()), ("x", pa.float64()), ("s", pa.string()), ("b", pa.bool_()),
                        ("d", pa.decimal128(18, 2))])
    return pa.Table.from_batches([pa.record_batch(p, schema=schema) for p in parts])


PART1 = {"n": [0, 1, 2], "x": [0.5, None, float("nan")], "s": ["a", None, "a rather long text of 40 bytes or so ..."],
         "b": [True, None, False], "d": [D("1.25"), None, D("-3.00")]}
PART2 = {"n": [3, 4], "x": [-1.0, 2.0], "s": ["", "é"], "b": [None, True], "d": [D("0.01"), D("99999.99")]}
EXPECTED = [
    {"n": 0, "x": 0.5, "s": "a", "b": True, "d": D("1.25")},
    {"n": 1, "x": None, "s": None, "b": None, "d": None},
    {"n": 2, "x": None, "s": "a rather long text of 40 bytes or so ...", "b": False, "d": D("-3.00")},
    {"n": 3, "x": -1.0, "s": "", "b": None, "d": D("0.01")},
    {"n": 4, "x": 2.0, "s": "é", "b": True, "d": D("99999.99")},
]


def rows(table):
    return [{k: v for k, v in r.items() if k != "handle"} for r in table.to_pylist()]


@pytest.mark.parametrize("fire_first", [False, True], ids=["before-first-fire", "after-first-fire"])
def test_batches_and_nulls_land_in_row_order(fire_first):
    s = varlox.Session(RULE, schemas=SCHEMA)
    if fire_first:
        s.fire()
    handles = s.insert("P", batches(PART1, PART2))
    assert handles == [0, 1, 2, 3, 4]
    res = s.fire()
    assert rows(res.facts["P"]) == EXPECTED
    assert [r["handle"] for r in res.facts["P"].to_pylist()] == handles
    assert [r["handle"] for r in res.firings.to_pylist()] == handles


def refused(kind, *parts):
    return pa.Table.from_batches([pa.record_batch({"v": pa.array(p, kind)}) for p in parts])


@pytest.mark.parametrize("fire_first", [False, True], ids=["before-first-fire", "after-first-fire"])
@pytest.mark.parametrize(
    "table",
    [
        # The refused cell sits in the second batch; the first one is fine.
        refused(pa.float64(), [None, None], [None, 2.5]),
        refused(pa.string(), [None], ["7"]),
    ],
    ids=["float", "text"],
)
def test_a_refused_table_stores_nothing_and_ids_go_on(table, fire_first):
    s = varlox.Session(RULE, schemas={**SCHEMA, "Q": {"v": "i64?"}})
    if fire_first:
        s.fire()
    assert s.insert("P", batches(PART1)) == [0, 1, 2]
    with pytest.raises(ValueError) as e:
        s.insert("Q", table)
    assert str(e.value) == "engine error: Q.v: type mismatch"
    assert s.insert("P", batches(PART2)) == [3, 4]
    res = s.fire()
    assert [r["n"] for r in res.facts["P"].to_pylist()] == [0, 1, 2, 3, 4]
    assert res.facts["Q"].to_pylist() == []


@pytest.mark.parametrize(
    "field,column,out",
    [
        ("f64?", pa.chunked_array([[1, None], [3]], pa.int64()), [1.0, None, 3.0]),
        ("decimal(6,2)?", pa.chunked_array([[1], [None, -2]], pa.int64()), [D("1.00"), None, D("-2.00")]),
        ("decimal(6,2)?", pa.chunked_array([["1.5"], ["0.25", None]]), [D("1.50"), D("0.25"), None]),
    ],
)
def test_cells_of_another_kind_convert_to_their_field(field, column, out):
    s = varlox.Session(RULE, schemas={"P": {"n": "i64"}, "Q": {"v": field}})
    assert s.insert("Q", pa.table({"v": column})) == [0, 1, 2]
    assert [r["v"] for r in s.fire().facts["Q"].to_pylist()] == out


def audit(res):
    return [(r["seq"], r["handle"], json.loads(r["values_json"])) for r in res.firings.to_pylist()]


def test_tables_read_late_show_their_fire():
    drl = 'rule "r" when $p : P(n >= 0) then end\nrule "bump" when $p : P(n == 1) then modify($p) { setX(7.0) } end'

    def run(read_early):
        s = varlox.Session(drl, schemas=SCHEMA)
        s.insert("P", batches(PART1, PART2))
        res = s.fire()
        early = (rows(res.facts["P"]), rows(res.derived["P"]), audit(res)) if read_early else None
        # Later changes to the facts the first fire named and showed.
        s.update(0, x=1.5)
        s.delete(2)
        s.insert("P", batches({**PART2, "n": [10, 11]}))
        late = (rows(res.facts["P"]), rows(res.derived["P"]), audit(res))
        res2 = s.fire()
        return early, late, rows(res2.facts["P"]), audit(res2)

    early, late, facts2, audit2 = run(True)
    assert early == late
    assert run(False)[1:] == (late, facts2, audit2)
    facts, derived, log = late
    assert facts[0]["x"] == 0.5 and facts[1]["x"] == 7.0 and len(facts) == 5
    assert derived == []
    assert [h for _, h, _ in log if h == 0] == [0]
    assert [f["n"] for f in facts2] == [0, 1, 3, 4, 10, 11] and facts2[0]["x"] == 1.5


def test_tables_outlive_their_session_and_a_reset():
    s = varlox.Session(RULE, schemas=SCHEMA)
    s.insert("P", batches(PART1))
    res = s.fire()
    s.reset()
    assert rows(res.facts["P"]) == EXPECTED[:3]
    assert len(res.firings.to_pylist()) == 3
    res = varlox.Session(RULE, {"P": batches(PART1)}, schemas=SCHEMA).fire()
    assert rows(res.facts["P"]) == EXPECTED[:3]
    res = varlox.run(RULE, {"P": batches(PART1)}, schemas=SCHEMA)
    assert [h for _, h, _ in audit(res)] == [0, 1, 2]


def test_an_unchanged_type_shows_the_same_table_next_fire():
    s = varlox.Session(RULE, schemas={**SCHEMA, "Q": {"n": "i64"}})
    s.insert("P", batches(PART1))
    first = s.fire().facts["P"].to_arrow()
    s.insert("Q", pa.table({"n": pa.array([1], pa.int64())}))
    res = s.fire()
    assert res.facts["P"].to_arrow().equals(first) and res.derived["P"].to_pylist() == []
    s.update(0, x=2.0)
    assert rows(s.fire().facts["P"])[0]["x"] == 2.0


def test_a_table_that_cannot_be_built_refuses_the_fire():
    # A text cell keeps its own scale (0) in a decimal(38,10) field; rescaled
    # for the result table it overflows. The fire says so, as it did when it
    # built every table at once; a deleted fact no longer shows, so no longer
    # refuses.
    s = varlox.Session(RULE, schemas={"P": {"n": "i64", "d": "decimal(38,10)"}})
    assert s.insert("P", pa.table({"n": pa.array([1, 2], pa.int64()), "d": pa.array(["1", "1" + "0" * 30])})) == [0, 1]
    with pytest.raises(RuntimeError, match="^d: decimal rescale overflow$"):
        s.fire()
    s.delete(1)
    assert [r["d"] for r in s.fire().facts["P"].to_pylist()] == [D(1)]
