// What the accumulate component asks of the layers above it (the shared
// network and its link bookkeeping). The engine implements it; the component
// calls it once per staged removal, pending work item or window step, never
// per tuple or per matched pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "network/node.h"
#include "network/tuple.h"
#include "store/value.h"

namespace varlox::engine {

using store::FactId;
using store::TypeId;

// The facts admitted at a shared node's pattern (the same set type the
// network records use).
using FactSet = boost::unordered_flat_set<FactId, network::FactHash>;

// The parts of one shared node that the accumulate component works on: its
// memories, the facts admitted at its entrance, and the rule and pattern
// position it was created for (the pattern it tests).
struct AccNodeView {
  network::Node& node;
  FactSet& admitted;
  std::size_t rule = 0;
  std::size_t pos = 0;
};

class AccHost {
 public:
  virtual ~AccHost() = default;

  // Shared node `n`.
  virtual AccNodeView acc_node(std::size_t n) = 0;
  // The shared nodes that read facts of type `t`, in node order.
  virtual const std::vector<uint32_t>& acc_nodes_of_type(TypeId t) = 0;
  // Whether the fact passes the field tests of node `n`'s pattern.
  virtual bool acc_alpha_passes(std::size_t n, FactId f) = 0;
  // Moves the fact's right-memory entry at node `n` to the end under its
  // current key, staging nothing: the change touched no field the pattern
  // reads.
  virtual void acc_rekey_right(std::size_t n, FactId f) = 0;
  // Marks every rule through node `n` that is linked at every position for
  // evaluation.
  virtual void acc_reevaluate_rules_through(std::size_t n) = 0;
  // Link bookkeeping around a staging: every rule's link flag now, and the
  // effects of the changes made since `before` was taken (which it updates).
  virtual std::vector<bool> acc_link_flags() = 0;
  virtual void acc_note_link_effects(std::vector<bool>& before) = 0;
  // A staged removal may change what queries answer.
  virtual void acc_mark_queries_pending() = 0;
};

}  // namespace varlox::engine
