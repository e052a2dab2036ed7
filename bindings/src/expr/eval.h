// Evaluation of a typed expression tree over one table, a node at a time
// over whole columns.
#pragma once

#include <string_view>

#include "expr/ctx.h"
#include "expr/ex.h"

namespace varlox::expr {

// The value of `node` (which `check` accepted) over the columns of `cols`.
// Raises expr::Error (always a ValueError) naming the failing node.
Ev eval(std::string_view ctx, const Ex& node, const Ctx& cols);

// The ValueError of a kernel failure at `node`.
[[noreturn]] void arrow_err(std::string_view ctx, const Ex& node, const struct KernelError& e);

}  // namespace varlox::expr
