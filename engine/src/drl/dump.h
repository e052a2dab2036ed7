// A stable, readable text dump of a parsed DRL file, one line per item, used
// by the front end's corpus tests so that any change in the syntax tree shows
// up as a diff.
#pragma once

#include <string>

#include "drl/ast.h"

namespace varlox::drl {

std::string dump(const DrlFile& file);
std::string dump(const Pattern& pattern);
std::string dump(const CExpr& expr);
std::string dump(const AExpr& expr);
std::string dump(const RhsExpr& expr);
std::string dump(const Action& action);

}  // namespace varlox::drl
