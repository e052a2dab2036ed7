"""Declaring fact types from annotated Python classes.

The ``schemas`` argument of :class:`varlox.Session` and :func:`varlox.run`
maps each fact type to its fields' spec strings (``"i64"``, ``"f64"``,
``"String"``, ``"bool"``, ``"decimal(p,s)"``, each with a trailing ``"?"``
for a nullable field). :func:`schemas_for` writes that dict from dataclasses
or plainly annotated classes, so a type can be declared the way the rest of
a Python program already describes it::

    from dataclasses import dataclass
    from decimal import Decimal
    from typing import Annotated, Optional

    import varlox

    @dataclass
    class Order:
        id: int
        total: Annotated[Decimal, varlox.Decimal(12, 2)]
        note: Optional[str]

    varlox.schemas_for(Order)
    # {'Order': {'id': 'i64', 'total': 'decimal(12,2)', 'note': 'String?'}}
"""

from __future__ import annotations

import dataclasses
import decimal
import types
import typing
from typing import Any, Dict

__all__ = ["Decimal", "schemas_for", "spec_of"]


class Decimal:
    """Precision and scale of a decimal field, for use in annotations:
    ``Annotated[decimal.Decimal, varlox.Decimal(p, s)]`` declares the field
    as ``"decimal(p,s)"`` (1 <= p <= 38, 0 <= s <= p)."""

    __slots__ = ("precision", "scale")

    def __init__(self, precision: int, scale: int = 0) -> None:
        for name, v in (("precision", precision), ("scale", scale)):
            if isinstance(v, bool) or not isinstance(v, int):
                raise TypeError(f"varlox.Decimal: {name} must be int, not {type(v).__name__}")
        if not 1 <= precision <= 38 or not 0 <= scale <= precision:
            raise ValueError(f"varlox.Decimal({precision}, {scale}): decimal(p,s) needs 1<=p<=38, 0<=s<=p")
        object.__setattr__(self, "precision", precision)
        object.__setattr__(self, "scale", scale)

    def __setattr__(self, name: str, value: Any) -> None:
        raise AttributeError("varlox.Decimal is immutable")

    @property
    def spec(self) -> str:
        """The field spec string, ``"decimal(p,s)"``."""
        return f"decimal({self.precision},{self.scale})"

    def __repr__(self) -> str:
        return f"varlox.Decimal({self.precision}, {self.scale})"

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Decimal):
            return NotImplemented
        return (self.precision, self.scale) == (other.precision, other.scale)

    def __hash__(self) -> int:
        return hash((Decimal, self.precision, self.scale))


_PLAIN = {int: "i64", float: "f64", str: "String", bool: "bool"}


def _strip_optional(tp: Any) -> "tuple[Any, bool]":
    origin = typing.get_origin(tp)
    if origin is typing.Union or (hasattr(types, "UnionType") and origin is types.UnionType):
        args = [a for a in typing.get_args(tp) if a is not type(None)]
        if len(args) == 1 and len(args) < len(typing.get_args(tp)):
            return args[0], True
    return tp, False


def spec_of(tp: Any, *, where: str = "field") -> str:
    """The spec string of one annotation: ``int``, ``float``, ``str``,
    ``bool``, ``Annotated[decimal.Decimal, varlox.Decimal(p, s)]``, each
    optionally wrapped in ``Optional[...]`` (a nullable field)."""
    tp, nullable = _strip_optional(tp)
    suffix = "?" if nullable else ""
    if typing.get_origin(tp) is typing.Annotated:
        base, *meta = typing.get_args(tp)
        decs = [m for m in meta if isinstance(m, Decimal)]
        if decs:
            if base is not decimal.Decimal:
                raise TypeError(f"{where}: varlox.Decimal annotates decimal.Decimal, not {base!r}")
            return decs[0].spec + suffix
        inner = spec_of(base, where=where)
        return inner + suffix if not inner.endswith("?") else inner
    if tp is decimal.Decimal:
        raise TypeError(
            f"{where}: a decimal field needs its precision and scale — "
            "declare Annotated[Decimal, varlox.Decimal(p, s)]"
        )
    spec = _PLAIN.get(tp)
    if spec is None:
        raise TypeError(
            f"{where}: {tp!r} has no field type (use int, float, str, bool or "
            "Annotated[Decimal, varlox.Decimal(p, s)], optionally Optional[...])"
        )
    return spec + suffix


def schemas_for(*classes: type) -> Dict[str, Dict[str, str]]:
    """The ``schemas`` dict for the given classes: one entry per class, named
    after the class, listing its annotated fields in definition order (for a
    dataclass, its fields; otherwise the class's own annotations, base
    classes first). ClassVar annotations are skipped."""
    out: Dict[str, Dict[str, str]] = {}
    for cls in classes:
        if not isinstance(cls, type):
            raise TypeError(f"schemas_for: expected a class, got {type(cls).__name__}")
        hints = typing.get_type_hints(cls, include_extras=True)
        if dataclasses.is_dataclass(cls):
            names = [f.name for f in dataclasses.fields(cls)]
        else:
            names = []
            for base in reversed(cls.__mro__):
                for n in base.__dict__.get("__annotations__", {}):
                    if n not in names:
                        names.append(n)
        fields: Dict[str, str] = {}
        for n in names:
            tp = hints[n]
            if typing.get_origin(tp) is typing.ClassVar:
                continue
            fields[n] = spec_of(tp, where=f"{cls.__name__}.{n}")
        if cls.__name__ in out:
            raise ValueError(f"schemas_for: two classes named {cls.__name__}")
        out[cls.__name__] = fields
    return out
