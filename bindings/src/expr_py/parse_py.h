// Reading expression trees from the Python dict nodes the varlox.derive
// builders produce.
#pragma once

#include <string>
#include <string_view>

#include "expr/ex.h"
#include "py/py.h"

namespace varlox::expr {

// Reads `node` (a dict with "op" and the op's keys) at nesting `depth`
// (0 for the root). Raises expr::Error with the reading's messages; a
// Python error raised by the interpreter itself propagates as PyErrAlready.
ExPtr parse(std::string_view ctx, PyObject* node, unsigned depth);

// The literal of a "lit" node's value.
Lit parse_lit(std::string_view ctx, PyObject* value);

// The __name__ of `o`'s type ("" when it cannot be read).
std::string type_name(PyObject* o);

}  // namespace varlox::expr
