/*
 * Finds an input column by name and widens an evaluated value to the table's length; a failure of
 * either leaves as a ValueError that begins with the caller's context.
 */
#include "expr/ctx.h"

#include "expr/error.h"
#include "expr/text.h"

namespace varlox::expr {

size_t Ctx::lookup(std::string_view ctx, std::string_view name) const {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) list += ", ";
    list += names[i];
  }
  value_error(std::string(ctx) + ": missing column " + quoted(name) + " (columns: " + list + ")");
}

ColumnRef Ev::broadcast(std::string_view ctx, int64_t rows) const {
  // An array is passed on without a look at rows.
  if (!scalar) return col;
  try {
    return repeat(*col, rows);
  } catch (const ArrowError& e) {
    value_error(std::string(ctx) + ": broadcast failed: " + e.text);
  }
}

}  // namespace varlox::expr
