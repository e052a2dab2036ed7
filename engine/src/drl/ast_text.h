// Text forms of front-end values that appear inside messages and
// node-sharing keys. They must be produced byte for byte.
#pragma once

#include <string>
#include <string_view>

#include "drl/ast.h"

namespace varlox::drl {

// A text between double quotes with ", \, line feed, carriage return and tab
// written as backslash escapes, NUL as \0 and other control characters as
// \u{hex}.
std::string debug_str(std::string_view s);
void append_debug_str(std::string& out, std::string_view s);

// One character between apostrophes, escaping the apostrophe, the backslash
// and control characters.
std::string debug_char(char32_t c);

std::string to_debug(const Literal& lit);      // I64(5), F64(1.0), Str("a"), Bool(true), Null
std::string to_debug(CmpOp op);                // Eq, Ne, Lt, Le, Gt, Ge
std::string to_debug(CeKind kind);             // Positive, Not, Exists
std::string to_debug(AccFunc func);            // Sum, ..., AverageExact
std::string to_debug(AllenOp op);              // After, ..., FinishedBy
std::string to_debug(RoundMode mode);          // Up, ..., HalfEven, Absent
std::string to_debug(const RhsArg& arg);       // Lit(I64(1)), Var("$x"), Getter { var: "$p", field: "age" }

// Operator texts of the source language ("==", "<", ...).
const char* cmp_op_text(CmpOp op);

}  // namespace varlox::drl
