// What an engine keeps of its accumulate and groupby nodes beside the nodes'
// own memories: the facts behind each aggregation result, and the groupby
// group tables.
#pragma once

#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

#include "accumulate/acc_ctx.h"
#include "store/value.h"

namespace varlox::engine {

struct Accumulators {
  // Result fact of an aggregation -> the (source, contribution) pairs behind
  // its current value.
  std::unordered_map<store::FactId, std::vector<std::pair<store::FactId, store::Value>>> records;
  // Groupby group tables by shared-node index.
  std::unordered_map<std::size_t, GbTable> gb_tables;
};

}  // namespace varlox::engine
