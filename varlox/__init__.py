"""varlox: a forward-chaining production-rule engine over columnar tables.

Rules are written in a subset of the DRL rule language; facts come in as
Arrow-compatible tables (pyarrow, polars, anything with
``__arrow_c_stream__``) or dicts of column lists, and results go out as Arrow
tables::

    import polars as pl
    import varlox

    drl = '''
    rule "big order" when $o : Order(total > 100.0) then
        insert(new Flag($o.getId()));
    end
    '''
    res = varlox.run(drl, {"Order": pl.DataFrame({"id": [1, 2], "total": [50.0, 150.0]})},
                     schemas={"Flag": {"order": "i64"}})
    res.derived["Flag"].to_polars()
"""

from . import _native
from ._native import (
    Result,
    Session,
    Table,
    certification,
    derive_closing,
    derive_filter,
    derive_haversine,
    derive_pair_candidates,
    derive_with_columns,
    run,
)
from ._schema import Decimal, schemas_for, spec_of

__version__ = _native.__version__

__all__ = [
    "Session",
    "Result",
    "Table",
    "run",
    "certification",
    "derive_with_columns",
    "derive_filter",
    "derive_haversine",
    "derive_pair_candidates",
    "derive_closing",
    "Decimal",
    "schemas_for",
    "spec_of",
    "__version__",
]
