"""derive_filter / derive_with_columns as table functions: the dict and
Arrow ingest into the four expression types, the output schema, names."""

import pyarrow as pa
import pytest

from varlox import _native
from varlox import derive as d
from varlox.derive import col, lit

DASH = "\u2014"
W = "derive.with_columns"


def schema_of(t):
    return [(f.name, str(f.type), f.nullable) for f in pa.table(t).schema]


@pytest.mark.parametrize(
    "values,arrow_type,nullable",
    [([1, 2.5], "double", False), ([2.5, 1], "double", False), ([1, None], "int64", True),
     ([True, False], "bool", False), (["a", None], "string", True)],
)
def test_dict_column_inference(values, arrow_type, nullable):
    t = _native.derive_with_columns({"c": values}, {})
    assert schema_of(t) == [("c", arrow_type, nullable)]
    assert [r["c"] for r in t.to_pylist()] == [float(v) if arrow_type == "double" else v for v in values]


@pytest.mark.parametrize(
    "data,exc,text",
    [
        ({"c": [True, 1]}, TypeError, f"{W}.c: mixed value types in one column"),
        ({"c": [1, "x"]}, TypeError, f"{W}.c: mixed value types in one column"),
        ({"c": ["a", "\ud800"]}, TypeError, f"{W}.c: mixed value types in one column"),
        ({"c": [None, None]}, ValueError, f"{W}.c: cannot infer a type (no non-null values) {DASH} pass an Arrow table with a typed schema instead"),
        ({"c": []}, ValueError, f"{W}.c: cannot infer a type (no non-null values) {DASH} pass an Arrow table with a typed schema instead"),
        ({"a": [1, 2], "b": [1]}, ValueError, f"{W}: ragged columns (b has 1 values, expected 2)"),
        ({"c": [b"x"]}, TypeError, f"{W}.c: unsupported value type bytes (supported: bool, int, float, str, None)"),
        ({"c": (1, 2)}, TypeError, f"{W}.c: expected a list of values"),
        ({1: [1]}, TypeError, f"{W}: column names must be strings"),
        ({"c": [2**63]}, ValueError, f"{W}.c: int 9223372036854775808 does not fit i64"),
        ({}, ValueError, f"{W}: empty dict {DASH} at least one column is required"),
    ],
)
def test_dict_ingest_refusals(data, exc, text):
    with pytest.raises(exc) as e:
        _native.derive_with_columns(data, {})
    assert str(e.value) == text


def test_float_column_from_huge_int_raises_overflow():
    with pytest.raises(OverflowError):
        _native.derive_with_columns({"c": [0.5, 10**400]}, {})


def test_arrow_widening_keeps_names_and_nullability():
    tbl = pa.table(
        {
            "i": pa.array([1, None, 3], pa.int32()),
            "u": pa.array([1, 2, 3], pa.uint32()),
            "f": pa.array([0.5, 1.5, None], pa.float32()),
            "s": pa.array(["x", None, "\u00e9"], pa.large_string()),
        },
        schema=pa.schema([pa.field("i", pa.int32(), True), pa.field("u", pa.uint32(), False),
                          pa.field("f", pa.float32(), True), pa.field("s", pa.large_string(), True)]),
    )
    out = d.filter(tbl, col("i").is_not_null())
    assert schema_of(out) == [("i", "int64", True), ("u", "int64", False), ("f", "double", True), ("s", "string", True)]
    assert out.to_pylist() == [{"i": 1, "u": 1, "f": 0.5, "s": "x"}, {"i": 3, "u": 3, "f": None, "s": "\u00e9"}]


@pytest.mark.parametrize(
    "arr,text",
    [
        (pa.array([1], pa.uint64()), "derive.filter.bad: Arrow type UInt64 is outside the expression subset (supported: int8..int64/uint8..uint32 -> i64, float32/64 -> f64, bool, utf8; cast or drop the column first)"),
        (pa.array([1], pa.decimal128(5, 2)), f"derive.filter.bad: decimal columns are outside the derive v1 subset {DASH} cast first"),
    ],
)
def test_refused_arrow_types_even_when_unused(arr, text):
    tbl = pa.table({"ok": [1], "bad": arr})
    with pytest.raises(TypeError) as e:
        d.filter(tbl, lit(True))
    assert str(e.value) == text


def test_stream_of_several_batches_and_of_none():
    schema = pa.schema([("a", pa.int64()), ("s", pa.string())])
    batches = [pa.record_batch([pa.array([1, 2]), pa.array(["x", "y"])], schema=schema),
               pa.record_batch([pa.array([3]), pa.array([None], pa.string())], schema=schema)]
    reader = pa.RecordBatchReader.from_batches(schema, batches)
    out = d.with_columns(reader, n=col("a") * 10)
    assert [r["n"] for r in out.to_pylist()] == [10, 20, 30]
    empty = pa.RecordBatchReader.from_batches(schema, [])
    t = d.with_columns(empty, n=col("a") + 0.5, k=lit("x"))
    assert len(t) == 0
    assert schema_of(t) == [("a", "int64", True), ("s", "string", True), ("n", "double", True), ("k", "string", True)]
    assert len(d.filter(pa.table({"a": pa.array([], pa.int64())}), col("a") > 0)) == 0


def test_polars_input():
    pl = pytest.importorskip("polars")
    df = pl.DataFrame({"a": [1, 2, None], "s": ["ab", "b", "abc"]})
    out = d.filter(df, col("s").str_starts_with("a"))
    assert out.to_pylist() == [{"a": 1, "s": "ab"}, {"a": None, "s": "abc"}]


def test_not_a_table():
    with pytest.raises(TypeError):
        d.filter(42, lit(True))


def test_with_columns_names():
    t = {"a": [1, 2]}
    with pytest.raises(ValueError) as e:
        _native.derive_with_columns(t, {"handle": {"op": "nope"}})
    assert str(e.value) == f'{W}.handle: the column name "handle" is reserved {DASH} result tables carry the engine\'s fact handle under it; pick a new name'
    with pytest.raises(ValueError) as e:
        d.with_columns(t, a=lit(1))
    assert str(e.value) == f'{W}.a: output column "a" already exists in the input {DASH} pick a new name'
    with pytest.raises(TypeError) as e:
        _native.derive_with_columns(t, {1: lit(1).to_dict()})
    assert str(e.value) == f"{W}: output column names must be strings"
    with pytest.raises(ValueError) as e:
        d.with_columns(t, x=lit(1), y=col("x"))
    assert str(e.value) == f'{W}.y: missing column "x" (columns: a)'
    with pytest.raises(TypeError) as e:
        _native.derive_with_columns(t, [("x", lit(1).to_dict())])
    assert "exprs" in str(e.value)


def test_with_columns_output_layout():
    t = {"a": [1, 2], "s": ["p", None]}
    out = d.with_columns(t, x=lit(1), y=col("s"), z=col("a").cast("f64") / 4)
    assert schema_of(out) == [("a", "int64", False), ("s", "string", True), ("x", "int64", True),
                              ("y", "string", True), ("z", "double", True)]
    assert out.to_pylist() == [{"a": 1, "s": "p", "x": 1, "y": "p", "z": 0.25},
                               {"a": 2, "s": None, "x": 1, "y": None, "z": 0.5}]
    assert pa.table(d.with_columns(t)).equals(pa.table(out).select(["a", "s"]))


def test_builders_produce_the_dict_nodes():
    e = (col("a") + 1).round(2).cast("f64")
    assert e.to_dict() == {"op": "cast", "to": "f64", "args": [
        {"op": "round", "ndigits": 2, "args": [{"op": "add", "args": [{"op": "col", "name": "a"}, {"op": "lit", "value": 1}]}]}]}
    assert (1 - col("a")).to_dict()["args"][0] == {"op": "lit", "value": 1}
    assert (~(col("p") & True)).to_dict()["op"] == "not"
    assert col("s").regexp_full_match("x+").to_dict() == {"op": "regexp_full_match", "pattern": "x+", "args": [{"op": "col", "name": "s"}]}
    with pytest.raises(TypeError):
        bool(col("a") > 1)


def test_input_arrays_are_shared_not_copied():
    tbl = pa.table({"a": pa.array([1, None, 3], pa.int64()), "s": pa.array(["x", "y", None])})

    def addr(t, name):
        return pa.table(t).column(name).chunk(0).buffers()[1].address

    src = tbl.column("a").chunk(0).buffers()[1].address
    assert addr(d.filter(tbl, lit(True)), "a") == src
    out = d.with_columns(tbl, b=col("a"), c=col("a").floor(), e=col("a").cast("i64"))
    assert addr(out, "a") == addr(out, "b") == addr(out, "c") == addr(out, "e") == src


def test_filter_matches_pyarrow_over_mask_patterns():
    # Masks made of whole 64-row runs that are all kept, all dropped, dense
    # and sparse, over every column type with nulls, long and short texts,
    # and a length that leaves a partial last word.
    import random

    rng = random.Random(5)
    n = 64 * 40 + 37
    pattern = []
    for w in range((n + 63) // 64):
        kind = w % 4
        p = {0: 1.0, 1: 0.0, 2: 0.8, 3: 0.05}[kind]
        pattern += [rng.random() < p for _ in range(64)]
    keep = pattern[:n]

    def maybe(v):
        return None if rng.random() < 0.15 else v

    words = ["", "x", "ab", "y" * 15, "z" * 16, "w" * 17, "\u00e9" * 30]
    tbl = pa.table({
        "k": pa.array(keep),
        "i": pa.array([maybe(rng.randint(-9, 9)) for _ in range(n)], pa.int64()),
        "f": pa.array([maybe(rng.random()) for _ in range(n)], pa.float64()),
        "b": pa.array([maybe(rng.random() < 0.5) for _ in range(n)], pa.bool_()),
        "s": pa.array([maybe(rng.choice(words)) for _ in range(n)], pa.string()),
        "t": pa.array([rng.choice(words) for _ in range(n)], pa.string()),  # no nulls
    })
    got = pa.table(d.filter(tbl, col("k")))
    assert got.equals(tbl.filter(tbl.column("k")))
    got = pa.table(d.filter(tbl, col("b")))  # a mask with nulls
    assert got.to_pylist() == tbl.filter(tbl.column("b"), null_selection_behavior="drop").to_pylist()


@pytest.mark.parametrize("needle", ["", "a", "ab", "abcdefgh", "abcdefghi", "\u00e9"])
def test_short_needle_predicates_agree_with_python(needle):
    # Texts at the very end of the data buffer exercise the short reads.
    values = ["", "a", "ab", "abcdefgh", "abcdefghi", "xabcdefgh", "\u00e9", "b\u00e9", None, "ab"]
    tbl = pa.table({"s": pa.array(values, pa.string())})
    out = d.with_columns(tbl, p=col("s").str_starts_with(needle), q=col("s").str_ends_with(needle),
                         r=col("s").str_contains(needle)).to_pylist()
    for row, v in zip(out, values):
        want = (None, None, None) if v is None else (v.startswith(needle), v.endswith(needle), needle in v)
        assert (row["p"], row["q"], row["r"]) == want, (v, needle)
