"""The Table class: its conversions, the C stream it hands out, and the
optional packages."""

import decimal
import sys

import pytest

import varlox
from varlox import _native

pa = pytest.importorskip("pyarrow")
pl = pytest.importorskip("polars")
pd = pytest.importorskip("pandas")


def haversine_table(rows):
    """A Table made by the module: the input columns plus dist_m."""
    return _native.derive_haversine(rows)


def mixed_table(nulls):
    """A module Table with Int64, Float64, Utf8 and Boolean columns (plus the
    appended Int64), built through derive_closing from pyarrow input."""
    n = 5
    data = pa.table(
        {
            "key": pa.array(["a", "b", "é€", "", "a"]),
            "dist_m": pa.array([10.5, 2.0, -1.0, 3.25, 9.0]),
            "i": pa.array([1, -(2**63), 2**63 - 1, 0, 7], pa.int64()),
            "b": pa.array([True, False, True, False, True]),
        }
    )
    assert data.num_rows == n
    return _native.derive_closing({}, 1, data)


def test_class_surface():
    assert _native.Table.__doc__.splitlines()[0] == (
        "A one-batch Arrow table. Consume it zero-copy via the PyCapsule"
    )
    assert len(_native.Table.__doc__.splitlines()) == 9
    assert not _native.Table.__doc__.endswith("\n")
    with pytest.raises(TypeError, match="^No constructor defined for Table$"):
        _native.Table()
    assert _native.Table.to_arrow.__text_signature__ == "($self)"
    assert _native.Table.__arrow_c_stream__.__text_signature__ == "($self, _requested_schema=None)"
    assert varlox.Table is _native.Table


def test_len_repr_and_empty():
    t = haversine_table({"lat1": [0.0], "lon1": [0.0], "lat2": [1.0], "lon2": [0.0]})
    assert len(t) == 1 and bool(t)
    assert repr(t) == "varlox.Table(1 rows x 5 cols)"
    empty = _native.derive_closing({}, 0, pa.table({"key": pa.array([], pa.string()), "dist_m": pa.array([], pa.float64())}))
    assert len(empty) == 0 and not empty
    assert pa.table(empty).schema.names == ["key", "dist_m", "closing"]


def test_conversions_agree_with_pyarrow():
    t = mixed_table(nulls=False)
    at = pa.table(t)
    at.validate(full=True)
    assert at.schema.field("key").type == pa.string()
    assert not any(f.nullable for f in at.schema)
    assert t.to_pylist() == at.to_pylist()
    assert t.to_arrow().equals(at)
    assert pl.DataFrame(t).to_dicts() == at.to_pylist()
    assert t.to_polars().equals(pl.DataFrame(t))
    df = t.to_pandas()
    assert str(df["i"].dtype) == "int64[pyarrow]"
    assert df["i"].tolist() == [1, -(2**63), 2**63 - 1, 0, 7]


def test_stream_capsule_is_independent_and_ignores_requested_schema():
    t = mixed_table(nulls=False)
    c1 = t.__arrow_c_stream__()
    c2 = t.__arrow_c_stream__(pa.schema([("x", pa.int8())]).__arrow_c_schema__())
    r1 = pa.RecordBatchReader._import_from_c_capsule(c1)
    del t  # the streams hold their own references
    r2 = pa.RecordBatchReader._import_from_c_capsule(c2)
    assert r1.read_all().equals(r2.read_all())
    # A capsule nobody consumed is released by its destructor.
    t = mixed_table(nulls=False)
    for _ in range(100):
        t.__arrow_c_stream__()


SCHEMA = {"x": "i64?", "f": "f64?", "s": "String?", "b": "bool?", "d": "decimal(10,2)?"}
ROWS = {
    "x": [1, None, -(2**63)],
    "f": [1.5, None, -0.0],
    "s": ["a", None, "é€"],
    "b": [True, None, False],
    "d": [decimal.Decimal("12.5"), None, decimal.Decimal("-0.05")],
}


@pytest.mark.parametrize(
    "rows",
    [ROWS, {k: [v[0], v[2]] for k, v in ROWS.items()}, {k: [] for k in ROWS}],
    ids=["nulls", "no-nulls", "zero-rows"],
)
def test_result_tables_in_every_consumer(rows):
    # A fact table of a session: handle plus the five field types.
    s = _native.Session("rule \"r\" when P() then end", facts={"P": rows}, schemas={"P": SCHEMA})
    t = s.fire().facts["P"]
    at = pa.table(t)
    at.validate(full=True)
    assert at.schema.types == [pa.int64(), pa.int64(), pa.float64(), pa.string(), pa.bool_(), pa.decimal128(10, 2)]
    expected = [dict(zip(rows, vals)) for vals in zip(*rows.values())]
    got = t.to_pylist()
    assert got == at.to_pylist()
    assert [{k: v for k, v in r.items() if k != "handle"} for r in got] == expected
    assert [str(r["d"]) for r in got if r["d"] is not None] == [str(r["d"].quantize(decimal.Decimal("0.01"))) for r in expected if r["d"] is not None]
    assert pl.DataFrame(t).to_dicts() == got
    df = t.to_pandas()
    assert df.shape == (len(expected), 6)
    assert str(df["x"].dtype) == "int64[pyarrow]"
    assert df.to_dict("records") == got


def test_missing_optional_packages(monkeypatch):
    t = mixed_table(nulls=False)
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    with pytest.raises(ModuleNotFoundError) as e:
        t.to_arrow()
    assert str(e.value) == (
        "to_arrow() requires pyarrow, which is not installed — `pip install pyarrow` "
        "(or `pip install 'varlo-x[arrow]'`). to_pylist() works with no extra install."
    )
    assert isinstance(e.value.__cause__, ImportError)
    with pytest.raises(ModuleNotFoundError, match=r"to_pandas\(\) requires pyarrow.*varlo-x\[pandas\]"):
        t.to_pandas()
    monkeypatch.setitem(sys.modules, "polars", None)
    with pytest.raises(ModuleNotFoundError, match=r"to_polars\(\) requires polars.*varlo-x\[polars\]"):
        t.to_polars()
    # to_pylist needs none of them.
    assert t.to_pylist()[0]["key"] == "a"


HIDDEN = r'''
import importlib.abc, sys

class Hide(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in ("pyarrow", "polars", "pandas"):
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return None

sys.meta_path.insert(0, Hide())
import varlox
from varlox import _native

t = _native.derive_haversine({"lat1": [0.0], "lon1": [0.0], "lat2": [1.0], "lon2": [0.0], "s": ["x"]})
assert t.to_pylist() == [{"lat1": 0.0, "lon1": 0.0, "lat2": 1.0, "lon2": 0.0, "s": "x", "dist_m": 111195}]
cap = t.__arrow_c_stream__()
assert type(cap).__name__ == "PyCapsule"
r = _native.Session('rule "r" when $p : P() then end', facts={"P": {"x": [1, 2]}}).fire()
assert [row["x"] for row in r.facts["P"].to_pylist()] == [1, 2]
for method, module, extra in (("to_arrow", "pyarrow", "arrow"), ("to_polars", "polars", "polars"),
                              ("to_pandas", "pandas", "pandas")):
    try:
        getattr(t, method)()
    except ModuleNotFoundError as e:
        assert str(e).startswith(f"{method}() requires {module}, which is not installed"), str(e)
        assert f"varlo-x[{extra}]" in str(e)
        assert isinstance(e.__cause__, ImportError)
    else:
        raise AssertionError(method)
assert not any(m.split(".")[0] in ("pyarrow", "polars", "pandas") for m in sys.modules)
print("ok")
'''


def test_works_with_pyarrow_polars_and_pandas_hidden():
    """A fresh interpreter where none of the optional packages can be
    imported: ingest from dicts, tables out, to_pylist and the install hints."""
    import os
    import subprocess

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", HIDDEN], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
