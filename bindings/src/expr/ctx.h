// The evaluation context of one call (the input table's columns) and the
// value of an evaluated expression.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "expr/column.h"

namespace varlox::expr {

// The input columns, in table order, shared with the table (never copied).
struct Ctx {
  std::vector<std::string> names;
  std::vector<Dt> types;
  std::vector<ColumnRef> columns;
  int64_t rows = 0;

  // Index of the first column named exactly `name`; raises the
  // missing-column ValueError (prefixed with `ctx`) when there is none.
  size_t lookup(std::string_view ctx, std::string_view name) const;
};

// An evaluated value: a full column of the table's row count, or a scalar
// (a one-element column whose element stands for every row).
struct Ev {
  ColumnRef col;
  bool scalar = false;

  Dt type() const { return col->type; }
  // The value as a column of `rows` elements: an array as it is, a scalar
  // repeated (a null scalar gives `rows` nulls). Raises the broadcast
  // ValueError on failure.
  ColumnRef broadcast(std::string_view ctx, int64_t rows) const;
};

}  // namespace varlox::expr
