// Regular-expression tests of the expression language, on RE2 with its
// default options (UTF-8, ^ and $ at the ends of the whole value).
#pragma once

#include <string>

#include "expr/ctx.h"

namespace varlox::expr {

// A pattern RE2 cannot compile; `text` is RE2's error text. The callers
// turn it into their messages.
struct RegexError {
  std::string text;
};

// Throws RegexError when `pattern` does not compile.
void check_regex(const std::string& pattern);

// Per element: does `pattern` match anywhere in the value (full = false),
// or the whole value (full = true: the pattern is wrapped as ^(?:p)$)?
// Compiles once per call; throws RegexError when the pattern does not.
Ev regex_test(const Ev& x, const std::string& pattern, bool full);

}  // namespace varlox::expr
