"""Type stubs for the extension module varlox._native."""

from decimal import Decimal
from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple, TypedDict, Union

import pandas
import polars
import pyarrow

# A table: a dict of column lists, or anything with __arrow_c_stream__.
TableLike = Any
# A field value as Python sees it.
Scalar = Union[None, bool, int, float, str, Decimal]
# An event declaration: (timestamp field, expiry in ms or None, duration field or None).
EventDecl = Tuple[str, Optional[int], Optional[str]]
# on_fire(rule, [(type name, handle), ...])
Observer = Callable[[str, List[Tuple[str, int]]], Any]


# One justification of a logically inserted fact: the justifying rule, its
# matched tuple as fact handles, and the justification's sequence number.
Support = TypedDict("Support", {"rule": str, "tuple": List[int], "seq": int})
# What why() and justifications() return per justified fact ("fact" repeats
# the handle).
Justification = TypedDict(
    "Justification",
    {
        "handle": int,
        "fact": int,
        "type": str,
        "fields": Dict[str, Scalar],
        "supports": List[Support],
        "stated_siblings": List[int],
    },
)

__version__: str

class Table:
    """A one-batch Arrow table (see the class docstring at run time)."""

    def __len__(self) -> int: ...
    def __arrow_c_stream__(self, _requested_schema: Optional[object] = None) -> object: ...
    def to_arrow(self) -> pyarrow.Table: ...
    def to_polars(self) -> polars.DataFrame: ...
    def to_pandas(self) -> pandas.DataFrame: ...
    def to_pylist(self) -> List[Dict[str, Any]]: ...

class Result:
    """The outcome of one fire. Made by Session.fire and run only."""

    @property
    def facts(self) -> Dict[str, Table]:
        """Final working memory, one Arrow table per fact type."""
    @property
    def derived(self) -> Dict[str, Table]:
        """Facts derived (inserted) by rule firings, per type."""
    @property
    def deleted_handles(self) -> List[int]:
        """Handles that left working memory without Python asking for them."""
    @property
    def firings(self) -> Table:
        """Long-format firing audit: seq, rule, pos, type, handle, values_json."""
    @property
    def fired(self) -> int: ...

class Session:
    def __init__(
        self,
        drl: str,
        facts: Optional[Mapping[str, TableLike]] = None,
        schemas: Optional[Mapping[str, Mapping[str, str]]] = None,
        events: Optional[Mapping[str, EventDecl]] = None,
    ) -> None: ...
    def insert(self, type_name: str, data: TableLike) -> List[int]: ...
    def insert_row(self, type_name: str, row: Dict[str, Scalar]) -> int: ...
    def update(self, handle: int, **fields: Scalar) -> None: ...
    def advance(self, ms: int) -> None: ...
    def query(self, name: str, *args: Scalar) -> List[Dict[str, Any]]: ...
    def reset(self) -> None: ...
    def why(self, handle: int) -> Optional[Justification]: ...
    def acc_sources(self, handle: int) -> Optional[List[Tuple[int, Any]]]: ...
    def justifications(self) -> List[Justification]: ...
    def delete(self, handle: int) -> List[int]: ...
    def fire(self, fire_limit: int = 100000, on_fire: Optional[Observer] = None) -> Result: ...

def run(
    drl: str,
    facts: Mapping[str, TableLike],
    fire_limit: int = 100000,
    on_fire: Optional[Observer] = None,
    schemas: Optional[Mapping[str, Mapping[str, str]]] = None,
    events: Optional[Mapping[str, EventDecl]] = None,
) -> Result: ...
def certification() -> Dict[str, Union[str, int]]: ...
def derive_with_columns(data: TableLike, exprs: Mapping[str, Mapping[str, Any]]) -> Table: ...
def derive_filter(data: TableLike, pred: Mapping[str, Any]) -> Table: ...
def derive_haversine(
    data: TableLike,
    lat1: str = "lat1",
    lon1: str = "lon1",
    lat2: str = "lat2",
    lon2: str = "lon2",
    out: str = "dist_m",
) -> Table: ...
def derive_pair_candidates(
    data: TableLike, id: str = "id", lat: str = "lat", lon: str = "lon", radius_m: float = 25000.0
) -> Table: ...
def derive_closing(
    state: Dict[str, Any],
    ts: int,
    data: TableLike,
    key: str = "key",
    dist: str = "dist_m",
    ttl_ms: int = 60000,
    out: str = "closing",
) -> Table: ...
