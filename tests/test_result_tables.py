"""Result tables of a session and the fact JSON text of the firings audit:
schemas, nullability, decimal rescaling, and the JSON text forms."""

import decimal
import json

import pytest

from varlox import _native

pa = pytest.importorskip("pyarrow")

RULE = 'rule "r" when $p : P() then end'


def fire(data, schema):
    return _native.Session(RULE, facts={"P": data}, schemas={"P": schema}).fire()


def values_json(data, schema):
    return [r["values_json"] for r in fire(data, schema).firings.to_pylist()]


@pytest.mark.parametrize(
    "value,text",
    [
        (2.0, "2.0"),
        (0.0, "0.0"),
        (-0.0, "-0.0"),
        (1e16, "1e+16"),
        (1e15, "1000000000000000.0"),
        (0.0001, "0.0001"),
        (0.00001, "0.00001"),
        (1e-7, "1e-7"),
        (12.5, "12.5"),
        (-1234.0, "-1234.0"),
        (0.1 + 0.2, "0.30000000000000004"),
        (1.5e-7, "1.5e-7"),
        (5e-324, "5e-324"),
        (1.7976931348623157e308, "1.7976931348623157e+308"),
        (float("nan"), "null"),
        (float("inf"), "null"),
    ],
)
def test_double_text_form(value, text):
    assert values_json({"f": [value]}, {"f": "f64"}) == ['{"f":' + text + "}"]


def test_json_keys_escapes_and_kinds():
    data = {
        "b": [1],
        "a": ["x\n\"\\\t\x01\x7f/é€"],
        "Z": [True],
        "n": [None],
        "i": [-(2**63)],
        "d": [decimal.Decimal("-0.05")],
    }
    schema = {"b": "i64", "a": "String", "Z": "bool", "n": "i64?", "i": "i64", "d": "decimal(5,2)"}
    [text] = values_json(data, schema)
    # Sorted keys ("Z" before "a"), compact, escapes as specified, non-ASCII
    # and U+007F written as they are, decimals as strings at their scale.
    assert text == ('{"Z":true,"a":"x\\n\\"\\\\\\t\\u0001\x7f/é€","b":1,"d":"-0.05",'
                    '"i":-9223372036854775808,"n":null}')
    assert json.loads(text)["a"] == data["a"][0]


def test_decimal_rescaled_half_up_in_tables_but_not_in_json():
    # A text column declared as a decimal keeps the parsed scale (3) in the
    # fact; the table shows it at the declared scale.
    r = fire(pa.table({"d": ["1.005", "-1.005", "2"]}), {"d": "decimal(10,2)"})
    assert [x["values_json"] for x in r.firings.to_pylist()] == ['{"d":"1.005"}', '{"d":"-1.005"}', '{"d":"2"}']
    t = pa.table(r.facts["P"])
    assert t.schema.field("d").type == pa.decimal128(10, 2)
    assert [str(x) for x in t.column("d").to_pylist()] == ["1.01", "-1.01", "2.00"]
    assert [str(x["d"]) for x in r.facts["P"].to_pylist()] == ["1.01", "-1.01", "2.00"]


def test_schema_nullability_and_empty_tables():
    schema = {"x": "i64?", "y": "i64", "s": "String?", "f": "f64", "b": "bool?", "d": "decimal(18,2)"}
    data = {"x": [None, 2], "y": [1, 2], "s": ["a", None], "f": [0.5, 1.5], "b": [None, True],
            "d": [decimal.Decimal("1.25"), decimal.Decimal("-3")]}
    t = pa.table(fire(data, schema).facts["P"])
    t.validate(full=True)
    assert t.schema.names == ["handle", "x", "y", "s", "f", "b", "d"]
    assert [f.nullable for f in t.schema] == [False, True, False, True, False, True, False]
    assert t.column("x").to_pylist() == [None, 2] and t.column("s").to_pylist() == ["a", None]
    assert t.column("handle").to_pylist() == sorted(t.column("handle").to_pylist())

    empty = _native.Session(RULE, facts={"P": {k: [] for k in schema}}, schemas={"P": schema}).fire()
    et = pa.table(empty.facts["P"])
    assert et.num_rows == 0 and et.schema == t.schema
