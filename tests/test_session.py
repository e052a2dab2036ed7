"""Session construction (schemas, events, tables) and inserting facts."""

import decimal
from decimal import Decimal

import pytest

import varlox

pa = pytest.importorskip("pyarrow")
pl = pytest.importorskip("polars")
pd = pytest.importorskip("pandas")

RULE = 'rule "copy" when $p : P(x > 1) then insert(new Q($p.getX())); end'
NOTHING = ""  # no rules: the session only stores and reports


def rows(table):
    return table.to_pylist()


# ---------------------------------------------------------------- table forms

def test_same_session_from_dict_pyarrow_polars_pandas():
    data = {"x": [1, 2, 3], "name": ["a", "b", "c"], "w": [0.5, 1.0, 2.5], "ok": [True, False, True]}
    forms = [data, pa.table(data), pl.DataFrame(data), pa.Table.from_pandas(pd.DataFrame(data))]
    expected = None
    for form in forms:
        s = varlox.Session(RULE, {"P": form}, schemas={"Q": {"y": "i64"}})
        res = s.fire()
        got = (rows(res.facts["P"]), rows(res.derived["Q"]), res.fired)
        expected = expected or got
        assert got == expected
    assert expected[0][0] == {"handle": 0, "x": 1, "name": "a", "w": 0.5, "ok": True}
    assert expected[1] == [{"handle": 3, "y": 2}, {"handle": 4, "y": 3}]


def test_pandas_frame_directly_when_it_speaks_arrow():
    df = pd.DataFrame({"x": [1, 2, 3]})
    if not hasattr(df, "__arrow_c_stream__"):
        pytest.skip("this pandas has no __arrow_c_stream__")
    res = varlox.Session(NOTHING, {"P": df}).fire()
    assert [r["x"] for r in rows(res.facts["P"])] == [1, 2, 3]


def test_declared_types_and_nullable_fields_round_trip():
    schemas = {"P": {"x": "i64?", "d": "decimal(10,2)?", "s": "String?", "f": "f64?", "b": "bool"}}
    data = {
        "x": [1, None],
        "d": [Decimal("1.005"), None],
        "s": ["é€", None],
        "f": [float("nan"), 2.5],
        "b": [True, False],
    }
    res = varlox.Session(NOTHING, {"P": data}, schemas=schemas).fire()
    got = rows(res.facts["P"])
    assert got == [
        {"handle": 0, "x": 1, "d": Decimal("1.01"), "s": "é€", "f": None, "b": True},
        {"handle": 1, "x": None, "d": None, "s": None, "f": 2.5, "b": False},
    ]
    assert str(got[0]["d"]) == "1.01"
    schema = res.facts["P"].to_arrow().schema
    assert [(f.name, str(f.type), f.nullable) for f in schema] == [
        ("handle", "int64", False), ("x", "int64", True), ("d", "decimal128(10, 2)", True),
        ("s", "string", True), ("f", "double", True), ("b", "bool", False),
    ]


def test_decimals_from_arrow_keep_or_take_their_scale():
    col = pa.array([Decimal("12.3456"), Decimal("-0.0050")], pa.decimal128(12, 4))
    # Undeclared: the column's own precision and scale.
    res = varlox.Session(NOTHING, {"P": pa.table({"d": col})}).fire()
    assert [r["d"] for r in rows(res.facts["P"])] == [Decimal("12.3456"), Decimal("-0.0050")]
    assert str(res.facts["P"].to_arrow().schema.field("d").type) == "decimal128(12, 4)"
    # Declared with a smaller scale: rescaled half-up.
    res = varlox.Session(NOTHING, {"P": pa.table({"d": col})}, schemas={"P": {"d": "decimal(10,2)"}}).fire()
    assert [str(r["d"]) for r in rows(res.facts["P"])] == ["12.35", "-0.01"]
    assert all(isinstance(r["d"], decimal.Decimal) for r in rows(res.facts["P"]))
    # Polars decimals travel the same road.
    res = varlox.Session(NOTHING, {"P": pl.DataFrame({"d": col})}).fire()
    assert [r["d"] for r in rows(res.facts["P"])] == [Decimal("12.3456"), Decimal("-0.0050")]


def test_types_only_in_facts_follow_declared_ones_and_are_not_nullable():
    res = varlox.Session(NOTHING, {"B": {"v": [1]}, "A": {"v": [2]}}, schemas={"Z": {"v": "i64?"}}).fire()
    assert sorted(res.facts) == ["A", "B", "Z"]
    assert [f.nullable for f in res.facts["B"].to_arrow().schema] == [False, False]
    # Initial facts get consecutive handles in facts dict order, then row order.
    assert rows(res.facts["B"]) == [{"handle": 0, "v": 1}]
    assert rows(res.facts["A"]) == [{"handle": 1, "v": 2}]


def test_a_table_with_no_columns_inserts_nothing():
    res = varlox.Session(NOTHING, {"P": {}}).fire()
    assert len(res.facts["P"]) == 0
    assert res.facts["P"].to_arrow().schema.names == ["handle"]


# ---------------------------------------------------------------- build timing

def test_session_from_drl_alone_builds_at_first_fire():
    s = varlox.Session("rule broken")  # not parsed yet
    with pytest.raises(RuntimeError, match="^session has no declared types: construct with facts= to establish schemas$"):
        s.insert("P", {"x": [1]})
    with pytest.raises(RuntimeError, match="^session has no declared types: construct"):
        s.insert_row("P", {"x": 1})
    with pytest.raises(ValueError, match="^engine error: DRL parse error: "):
        s.fire()
    # A failed build leaves the session unfired: delete is still refused by the epoch rule.
    with pytest.raises(RuntimeError, match=r"^delete\(\) before the session's first fire\(\)"):
        s.delete(0)
    s2 = varlox.Session("", schemas={})
    assert s2.fire().facts == {}
    with pytest.raises(ValueError, match="^unknown fact type P \\(types are declared"):
        s2.insert("P", {"x": [1]})
    with pytest.raises(ValueError, match="^unknown fact type P$"):
        s2.insert_row("P", {"x": 1})


@pytest.mark.parametrize("kwargs", [{"facts": {}}, {"schemas": {"P": {"x": "i64"}}}])
def test_facts_or_schemas_build_at_construction(kwargs):
    with pytest.raises(ValueError, match="^engine error: DRL parse error: .* at line 1, col"):
        varlox.Session("rule broken", **kwargs)


# ---------------------------------------------------------------- spec strings

@pytest.mark.parametrize(
    "spec, nullable, arrow_type",
    [
        ("i64?", True, "int64"),
        ("decimal( 12 , 2 )?", True, "decimal128(12, 2)"),
        ("decimal(+5,+0)", False, "decimal128(5, 0)"),
        ("decimal(\u200312,\u20032)", False, "decimal128(12, 2)"),
        ("String", False, "string"),
    ],
)
def test_good_specs(spec, nullable, arrow_type):
    res = varlox.Session(NOTHING, schemas={"P": {"v": spec}}).fire()
    field = res.facts["P"].to_arrow().schema.field("v")
    assert (field.nullable, str(field.type)) == (nullable, arrow_type)


@pytest.mark.parametrize(
    "spec, text",
    [
        ("i64??", 'P.v: unknown subset type "i64?"'),
        ("Int64", 'P.v: unknown subset type "Int64"'),
        ("str", 'P.v: unknown subset type "str"'),
        ("Decimal(5,2)", 'P.v: unknown subset type "Decimal(5,2)"'),
        ("decimal(1,2,3)", 'P.v: bad decimal spec "decimal(1,2,3)"'),
        ("decimal(5)?", 'P.v: bad decimal spec "decimal(5)?"'),
        ("decimal(256,2)", 'P.v: bad decimal spec "decimal(256,2)"'),
        ("decimal(,2)", 'P.v: bad decimal spec "decimal(,2)"'),
        ("decimal(0,0)", "P.v: decimal(p,s) needs 1<=p<=38, 0<=s<=p"),
        ("decimal(39,2)", "P.v: decimal(p,s) needs 1<=p<=38, 0<=s<=p"),
        ("decimal(5,6)", "P.v: decimal(p,s) needs 1<=p<=38, 0<=s<=p"),
    ],
)
def test_bad_specs(spec, text):
    with pytest.raises(ValueError) as e:
        varlox.Session(NOTHING, schemas={"P": {"v": spec}})
    assert str(e.value) == text


def test_reserved_handle_field_even_without_a_table():
    with pytest.raises(ValueError) as e:
        varlox.Session(NOTHING, schemas={"P": {"handle": "i64"}})
    assert str(e.value) == (
        'P.handle: the field name "handle" is reserved — result tables carry the engine\'s fact handle '
        "in a column of that name; rename the field"
    )


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"drl": 5}, TypeError, "drl"),
        ({"facts": [1]}, TypeError, "facts"),
        ({"schemas": "P"}, TypeError, "schemas"),
        ({"events": 1}, TypeError, "events"),
        ({"schemas": {"P": ["x"]}}, TypeError, "dict"),
        ({"schemas": {1: {}}}, TypeError, "str"),
        ({"schemas": {"P": {"x": 1}}}, TypeError, "str"),
        ({"events": {"P": ["ts", None, None]}}, TypeError, "tuple"),
        ({"events": {"P": ("ts", None)}}, ValueError, "^expected tuple of length 3, but got tuple of length 2$"),
        ({"events": {"P": ("ts", 1.5, None)}}, TypeError, "expires_ms"),
        ({"events": {"P": ("ts", 2**63, None)}}, OverflowError, "expires_ms"),
        ({"events": {"P": (1, None, None)}}, TypeError, "str"),
    ],
)
def test_argument_errors(kwargs, exc, text):
    args = {"drl": NOTHING, **kwargs}
    with pytest.raises(exc, match=text):
        varlox.Session(**args)


def test_table_schema_differs_from_declaration():
    with pytest.raises(ValueError) as e:
        varlox.Session(NOTHING, {"P": {"y": [1], "x": [2]}}, schemas={"P": {"x": "i64", "y": "i64"}})
    assert str(e.value) == (
        'P: table schema differs from the declared schema (declared [("x", I64), ("y", I64)], '
        'table [("y", I64), ("x", I64)])'
    )
    with pytest.raises(ValueError, match="^P: table schema differs"):
        varlox.Session(NOTHING, {"P": {"x": [1.5]}}, schemas={"P": {"x": "i64"}})
    with pytest.raises(ValueError, match="^P: table schema differs"):
        varlox.Session(NOTHING, {"P": pa.table({"x": [1]})}, schemas={"P": {"x": "i64", "y": "i64"}})


def test_ingest_errors_reach_the_constructor():
    with pytest.raises(ValueError, match=r"^P\.x: None is outside the certified subset .*\(D-097\)$"):
        varlox.Session(NOTHING, {"P": {"x": [1, None]}})
    with pytest.raises(TypeError, match=r"^P\.x: decimal\.Decimal for a non-decimal field — declare "
                                        r"Annotated\[Decimal, varlo\.Decimal\(p, s\)\] \(D-098\)$"):
        varlox.Session(NOTHING, {"P": {"x": [Decimal(1)]}})
    with pytest.raises(TypeError, match="^expected an Arrow-compatible table"):
        varlox.Session(NOTHING, {"P": 42})


def test_event_declarations_are_checked_when_built():
    s = varlox.Session(NOTHING, events={"E": ("ts", None, None)})  # not built yet
    with pytest.raises(ValueError, match="^engine error: "):
        s.fire()
    with pytest.raises(ValueError, match="^engine error: expires_ms must be >= 0$"):
        varlox.Session(NOTHING, {"E": {"ts": [1]}}, events={"E": ("ts", -1, None)})


# ---------------------------------------------------------------- inserting

def session(**kw):
    return varlox.Session(RULE, {"P": pa.table({"x": pa.array([1], pa.int64())})},
                          schemas={"Q": {"y": "i64"}, "D": {"a": "f64", "d": "decimal(6,2)?"}}, **kw)


def test_insert_before_and_after_first_fire():
    s = session()
    assert s.insert("P", {"x": [5, 6]}) == [1, 2]
    assert s.insert("P", pl.DataFrame({"x": [7]})) == [3]
    assert s.insert("P", pa.table({"x": pa.array([], pa.int64())})) == []
    res = s.fire()
    assert res.fired == 3  # the facts inserted before the first fire take part
    assert rows(res.derived["P"]) == []  # Python's inserts are never "derived"
    assert s.insert("P", {"x": [9]}) == [7]
    assert s.insert_row("P", {"x": 10}) == 8
    res = s.fire()
    assert res.fired == 2 and [r["y"] for r in rows(res.derived["Q"])] == [9, 10]


def test_insert_row_conversions():
    s = session()
    h = s.insert_row("D", {"d": "1.255", "a": 3})  # any key order; int for f64
    assert s.insert_row("D", {"a": 1.5, "d": None}) == h + 1
    got = rows(s.fire().facts["D"])
    assert got == [{"handle": h, "a": 3.0, "d": Decimal("1.26")}, {"handle": h + 1, "a": 1.5, "d": None}]
    assert isinstance(got[0]["a"], float)


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda s: s.insert("Nope", {"x": [1]}), ValueError,
         "unknown fact type Nope (types are declared by the constructor's tables)"),
        (lambda s: s.insert("P", {}), ValueError, "P: schema mismatch with the declaring table"),
        (lambda s: s.insert("D", {"d": ["1"], "a": [1.0]}), ValueError, "D: schema mismatch with the declaring table"),
        (lambda s: s.insert("P", {"x": [1.5]}), ValueError, "P: schema mismatch with the declaring table"),
        (lambda s: s.insert(1, {"x": [1]}), TypeError, None),
        (lambda s: s.insert("P", [1]), TypeError, None),
        (lambda s: s.insert_row("Nope", {"x": 1}), ValueError, "unknown fact type Nope"),
        (lambda s: s.insert_row("D", {"a": 1.0, "d": None, "handle": 1}), ValueError,
         "D: unknown field handle (declared fields: a, d)"),
        (lambda s: s.insert_row("D", {"d": None}), ValueError, "D: missing field a"),
        (lambda s: s.insert_row("D", {1: 2}), TypeError, None),
        (lambda s: s.insert_row("P", [("x", 1)]), TypeError, None),
        (lambda s: s.insert_row("P", {"x": None}), ValueError,
         "P.x: None is outside the certified subset for a non-nullable field — declare it Optional[...] "
         "to opt in (D-097)"),
        (lambda s: s.insert_row("P", {"x": "7"}), ValueError, "engine error: P.x: type mismatch"),
        (lambda s: s.insert_row("D", {"a": 1.0, "d": 1.5}), TypeError,
         "D.d: floats never ingest into decimals — pass decimal.Decimal or str (D-098)"),
        (lambda s: s.insert_row("D", {"a": 1.0, "d": Decimal("12345")}), ValueError,
         "D.d: 12345 does not fit decimal(6,2)"),
        (lambda s: s.insert_row("P", {"x": 2**63}), ValueError,
         "P.x: 9223372036854775808 does not fit a 64-bit signed integer (i64 / Java long: "
         "-9223372036854775808..9223372036854775807)"),
    ],
)
def test_insert_errors_change_nothing(call, exc, text):
    s = session()
    with pytest.raises(exc) as e:
        call(s)
    if text is not None:
        assert str(e.value) == text
    # Nothing was inserted: the next handle is still 1.
    assert s.insert_row("P", {"x": 0}) == 1


def test_a_refused_row_inserts_none_of_its_table():
    s = varlox.Session(NOTHING, {"P": {"x": [1]}}, schemas={"P": {"x": "i64"}})
    # A float column declared i64 passes the ingest and fails in the engine's
    # conversion: the whole table is refused before any row is stored.
    with pytest.raises(ValueError, match=r"^engine error: P\.x: type mismatch$"):
        s.insert("P", pa.table({"x": pa.array([2.0, 3.5])}))
    assert s.insert_row("P", {"x": 2}) == 1
