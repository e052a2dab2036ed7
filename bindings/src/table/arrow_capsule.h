// The Python side of the Arrow C Stream Interface: taking a stream out of an
// object's `__arrow_c_stream__` capsule, and handing a stream out in one.
#pragma once

#include <memory>
#include <vector>

#include "arrow/array.h"
#include "py/py.h"

namespace varlox::py {

// Calls `obj.__arrow_c_stream__()` and opens a reader over the stream it
// returns. The stream is moved out of the capsule (the capsule's copy is left
// released, so its destructor releases nothing) and the reader owns it.
// Errors: TypeError when `obj` has no `__arrow_c_stream__` (the "expected an
// Arrow-compatible table" text) or the result is not a capsule; ValueError
// "capsule is not an arrow_array_stream" for another capsule name and "arrow
// stream import failed: {}" when the stream cannot be opened. Any other error
// of the attribute lookup or the call propagates unchanged.
std::unique_ptr<arrow::StreamReader> import_stream(PyObject* obj);

// Reads the next batch of `reader`, turning a read failure into ValueError
// "arrow read: {}".
std::optional<arrow::RecordBatch> read_batch(arrow::StreamReader& reader);

// A new capsule named "arrow_array_stream" holding a stream of `batches`
// with `schema`. If the capsule dies before anyone took the stream, its
// destructor releases the stream.
Ref export_stream_capsule(arrow::Schema schema, std::vector<arrow::RecordBatch> batches);

// The message of the TypeError for an input that is no table.
inline constexpr const char* kNotATable =
    "expected an Arrow-compatible table (anything implementing __arrow_c_stream__: polars.DataFrame, "
    "pyarrow.Table, ...) or a dict of column lists";

}  // namespace varlox::py
