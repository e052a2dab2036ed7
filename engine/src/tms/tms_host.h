// What truth maintenance asks of the layers above it: the matching network
// and the agenda (propagate/), which sit higher in the module order. The
// propagator implements it (propagate/lower_hosts.cpp).
//
// The calls come from truth maintenance's own paths (a retraction it
// settles, a parked activation it revives, a deferred delete it drains),
// never from an inner loop of the network: the questions that would walk
// many facts (any_fact_passes, not_blocked) are asked once and answered
// on the other side, so a virtual call here costs nothing that shows.
#pragma once

#include <cstddef>
#include <vector>

#include "network/tuple.h"
#include "store/fact_store.h"

namespace varlox::engine {

class TmsHost {
 public:
  virtual ~TmsHost() = default;

  // ---- Questions about a rule's patterns --------------------------------

  // The fact passes every single-fact test of pattern `pattern` of `rule`.
  virtual bool alpha_passes(std::size_t rule, std::size_t pattern, store::FactId fact) const = 0;
  // Some live fact passes every single-fact test of that pattern.
  virtual bool any_fact_passes(std::size_t rule, std::size_t pattern) const = 0;
  // `fact` joins `left` at pattern `pattern` (>= 1) of `rule`: for a `not`
  // pattern, the fact would block the tuple.
  virtual bool joins(std::size_t rule, std::size_t pattern, const network::Tuple& left, store::FactId fact) const = 0;
  // Some live fact admitted at `not` pattern `pattern` (>= 1) of `rule`
  // blocks `left`.
  virtual bool not_blocked(std::size_t rule, std::size_t pattern, const network::Tuple& left) const = 0;

  // ---- The blocked tuples of a rule's `not` pattern ---------------------

  // Withdraws from the agenda the activations of `rule` that `blocker` blocks
  // at `not` pattern `pattern` (>= 1); returns their tuples in the node's
  // order.
  virtual std::vector<network::Tuple> withdraw_blocked(std::size_t rule, std::size_t pattern,
                                                       store::FactId blocker) = 0;
  // Reverses the order of the tuples `blocker` blocks at that pattern.
  virtual void reverse_blocked(std::size_t rule, std::size_t pattern, store::FactId blocker) = 0;

  // ---- Agenda and propagation -------------------------------------------

  // The number of activations of `rule` on the agenda.
  virtual std::size_t queued(std::size_t rule) const = 0;
  // Puts an activation (back) on the agenda.
  virtual void push_activation(std::size_t rule, network::Tuple tuple) = 0;
  // Evaluates `rule` now, unforced, as if it were not pending.
  virtual void evaluate_now(std::size_t rule) = 0;
  // Marks `rule` for evaluation before the agenda next picks.
  virtual void mark_dirty(std::size_t rule) = 0;
  // Carries a fact truth maintenance stored into the network.
  virtual void propagate_insert(store::FactId fact) = 0;
  // Carries a fact truth maintenance killed out of the network
  // (`by_action`: the kill counts as the firing rule's own retraction).
  virtual void propagate_delete(store::FactId fact, bool by_action) = 0;
};

}  // namespace varlox::engine
