// What an engine keeps between operations to run its queries: which queries
// rules call, the memo of whether each could answer, the queries' node
// memory, and the row facts made for the query calls of rule conditions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "network/tuple.h"
#include "queries/query_mem.h"
#include "store/value.h"

namespace varlox::queries {

struct QueryRuntime {
  // Per query: a rule condition called it (or a query it calls), so it
  // competes on the agenda.
  std::vector<uint8_t> on_agenda;
  // Per query: the sum of its pattern types' store versions when its link
  // state was last read, and that state.
  std::vector<std::optional<std::pair<uint64_t, bool>>> memo;
  QueryMem mem;
  // The row facts of each query-call pattern ((rule, position) of the rule
  // its node was built for) per left tuple, in creation order.
  std::map<std::pair<std::size_t, std::size_t>,
           boost::unordered_flat_map<network::Tuple, std::vector<store::FactId>, network::TupleHash>>
      rows;
};

}  // namespace varlox::queries
