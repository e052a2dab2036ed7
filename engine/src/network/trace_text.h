// Debug text forms used by the node trace lines: FactId(3), [FactId(1),
// FactId(4)], I64(5), Str("a"), Some([I64(1)]), None, and staged lists as
// bracketed (key, pos, phase) triples.
#pragma once

#include <string>
#include <vector>

#include "network/node.h"

namespace varlox::network::dbg {

std::string fact(FactId f);
std::string tuple(const Tuple& t);
std::string value(const Value& v);
std::string key(const Key& k);
std::string pos(const Pos& p);
std::string list(const TupleList& l);
std::string list(const FactList& l);
std::string lefts(const LeftMemory& m);
std::string rights(const RightMemory& m);
// Tuples as a bracketed list: [[FactId(1)], [FactId(2)]].
std::string tuples(const std::vector<Tuple>& ts);
std::string blocked(const Node& n);

}  // namespace varlox::network::dbg
