// Regular-expression tests of the expression language, on RE2 with its
// default options (UTF-8, ^ and $ at the ends of the whole value).
#pragma once

#include <optional>
#include <string>

#include "expr/ctx.h"

namespace varlox::expr {

// The compile error text of `pattern`, or nothing when it compiles.
std::optional<std::string> regex_error(const std::string& pattern);

// Per element: does `pattern` match anywhere in the value (full = false),
// or the whole value (full = true: the pattern is wrapped as ^(?:p)$)?
// Compiles once per call. On a compile failure returns nothing and sets
// `error` to the engine's complete error text.
std::optional<Ev> regex_test(const Ev& x, const std::string& pattern, bool full, std::string& error);

}  // namespace varlox::expr
