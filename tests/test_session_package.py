"""The package around the module: varlox.Decimal, schemas_for, and the type
stubs."""

import ast
import dataclasses
import decimal
import pathlib
from typing import Annotated, ClassVar, Optional

import pytest

import varlox


@dataclasses.dataclass
class Order:
    id: int
    total: Annotated[decimal.Decimal, varlox.Decimal(12, 2)]
    note: Optional[str]
    rate: "float | None"
    paid: bool
    refund: Optional[Annotated[decimal.Decimal, varlox.Decimal(5)]] = None


class Line:
    kind: ClassVar[str] = "line"
    order: int
    qty: int


class BigLine(Line):
    extra: float


def test_schemas_for_dataclasses_and_typed_classes():
    assert varlox.schemas_for(Order, BigLine) == {
        "Order": {"id": "i64", "total": "decimal(12,2)", "note": "String?", "rate": "f64?", "paid": "bool",
                  "refund": "decimal(5,0)?"},
        "BigLine": {"order": "i64", "qty": "i64", "extra": "f64"},
    }


def test_declared_classes_drive_a_session():
    rows = {"id": [1, 2], "total": [decimal.Decimal("10.005"), decimal.Decimal("250")], "note": [None, "x"],
            "rate": [0.5, None], "paid": [True, False], "refund": [None, decimal.Decimal(3)]}
    drl = 'rule "big" when $o : Order(total > 100) then end'
    res = varlox.run(drl, {"Order": rows}, schemas=varlox.schemas_for(Order))
    got = res.facts["Order"].to_pylist()
    assert [str(r["total"]) for r in got] == ["10.01", "250.00"]
    assert got[0]["note"] is None and got[1]["refund"] == decimal.Decimal(3)


@pytest.mark.parametrize(
    "p, s, exc",
    [(0, 0, ValueError), (39, 0, ValueError), (5, 6, ValueError), (5, -1, ValueError), (5.0, 1, TypeError),
     (True, 0, TypeError)],
)
def test_decimal_bounds(p, s, exc):
    with pytest.raises(exc):
        varlox.Decimal(p, s)


def test_decimal_marker():
    d = varlox.Decimal(12, 2)
    assert (d.precision, d.scale, d.spec, repr(d)) == (12, 2, "decimal(12,2)", "varlox.Decimal(12, 2)")
    assert d == varlox.Decimal(12, 2) and hash(d) == hash(varlox.Decimal(12, 2))
    with pytest.raises(AttributeError):
        d.scale = 3


def test_unsupported_annotations_name_the_field():
    class Bare:
        amount: decimal.Decimal

    class Listy:
        xs: list

    with pytest.raises(TypeError, match=r"^Bare\.amount: .*Annotated\[Decimal, varlox\.Decimal\(p, s\)\]"):
        varlox.schemas_for(Bare)
    with pytest.raises(TypeError, match=r"^Listy\.xs: "):
        varlox.schemas_for(Listy)
    with pytest.raises(TypeError):
        varlox.schemas_for(Order(1, decimal.Decimal(1), None, None, True))


def test_stubs_cover_the_module():
    import varlox._native as native

    stub = pathlib.Path(varlox.__file__).with_name("_native.pyi")
    tree = ast.parse(stub.read_text())
    top = {n.name for n in tree.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))}
    public = {k for k in vars(native) if not k.startswith("_")}
    assert public <= top
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    for cls in ("Session", "Result", "Table"):
        declared = {f.name for f in classes[cls].body if isinstance(f, ast.FunctionDef)}
        real = {k for k in vars(getattr(native, cls)) if not k.startswith("_") or k == "__arrow_c_stream__"}
        assert real <= declared, cls
    assert pathlib.Path(varlox.__file__).with_name("py.typed").exists()
    assert set(varlox.__all__) <= set(dir(varlox))
