// Moving columns between the module's Arrow arrays and the expression
// kernels' columns, sharing the buffers both ways (no copy).
#pragma once

#include "arrow/array.h"
#include "expr/column.h"

namespace varlox::expr {

// The column view of an Int64, Float64, Boolean or Utf8 array; it keeps the
// array alive. Any other type is an internal fault.
ColumnRef column_of(const arrow::ArrayPtr& a);

// The Arrow array of a kernel column (its buffers shared, not copied).
// Throws arrow::Error when the array cannot be made.
arrow::ArrayPtr array_of(const ColumnRef& c);

arrow::DataType arrow_type(Dt t);

}  // namespace varlox::expr
