// What propagation asks of the layer above it (the engine): the query
// memory, which the engine keeps next to the named queries it runs. A call
// is made once per change that may move a query (and only when there are
// queries), once per query a rule's evaluation brings up to date, or once
// per evaluation of a query-call node: never per tuple of a join.
#pragma once

#include <cstddef>
#include <cstdint>

#include "network/staged.h"

namespace varlox::engine {

class PropagateHost {
 public:
  // A change of working memory may change what the queries answer: the
  // queries whose patterns it can reach are marked pending.
  virtual void queries_changed() = 0;
  // Brings every pattern node of query q up to date in the query memory.
  virtual void drain_query(uint32_t query) = 0;
  // Evaluates query-call node `node`: runs the query for its left tuples and
  // writes the child tuples into `out`. False when an error was parked in
  // the agenda (the rule's evaluation ends).
  virtual bool eval_query_node(std::size_t node, network::TupleStaged left, network::TupleStaged& out) = 0;

 protected:
  ~PropagateHost() = default;
};

}  // namespace varlox::engine
