// The Python class `Table`: one immutable Arrow record batch, offered through
// `__arrow_c_stream__` and the to_arrow / to_polars / to_pandas / to_pylist
// conversions. Every table the module hands to Python is one of these.
#pragma once

#include "arrow/array.h"
#include "py/py.h"

namespace varlox::py {

// The class object (created once per process; borrowed). Null with a Python
// error set when creation fails.
PyObject* table_type();

// A new Table that owns `batch` (its arrays are shared, never copied).
Ref make_table(arrow::RecordBatch batch);

// The batch of a Table; TypeError when `obj` is not a Table.
const arrow::RecordBatch& table_batch(PyObject* obj);

}  // namespace varlox::py
