// The DRL front end's one entry point.
#pragma once

#include <string_view>
#include <variant>

#include "drl/ast.h"

namespace varlox::drl {

// Parses one DRL source text into its rule branches (one per or-branch) and
// queries. On failure returns the first error; an error found at a position
// comes back with its message rendered as
//   "{msg} at line {l}, col {c}:\n  {source line}\n  {spaces}^"
// (line and column counted in characters) and no position; the few errors
// without a position keep their bare message. Pure: no state, no output.
std::variant<DrlFile, DrlError> parse_file(std::string_view text);

}  // namespace varlox::drl
