// Type checking of expression trees against a table's columns.
#pragma once

#include <string_view>

#include "expr/ctx.h"
#include "expr/ex.h"

namespace varlox::expr {

// The type of `node`, children first (left before right; an if_else's
// condition before its branches). Raises the TypeError "{ctx}: in {node} —
// {message}" naming the refusing node, or the missing-column ValueError.
Dt check(std::string_view ctx, const Ex& node, const Ctx& cols);

// The TypeError of a refusal at `node`.
[[noreturn]] void type_err(std::string_view ctx, const Ex& node, std::string_view message);

}  // namespace varlox::expr
