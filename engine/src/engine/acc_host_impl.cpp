// The engine's side of the accumulate component's host interface: the
// shared nodes, their field tests and the link bookkeeping it asks for.
#include <algorithm>

#include "engine/engine.h"
#include "propagate/join_env_impl.h"

namespace varlox::engine {

AccNodeView Engine::AccHostImpl::acc_node(std::size_t n) {
  SharedNode& T = e_.network.nodes.at(n);
  return AccNodeView{T.node, T.admitted, T.rule, T.pos};
}

// A type number past the end of nodes_by_type has no nodes; the static empty list gives the
// returned reference something to bind to that outlives the call.
const std::vector<uint32_t>& Engine::AccHostImpl::acc_nodes_of_type(TypeId t) {
  static const std::vector<uint32_t> kNone;
  return t.v < e_.network.nodes_by_type.size() ? e_.network.nodes_by_type[t.v] : kNone;
}

bool Engine::AccHostImpl::acc_alpha_passes(std::size_t n, FactId f) {
  const SharedNode& T = e_.network.nodes.at(n);
  return e_.network.alpha_passes_fields(T.rule, T.pos, f);
}

// The key is computed afresh for the rule that owns the node, at T.pos - 1, so the node must sit
// at position 1 or later.
void Engine::AccHostImpl::acc_rekey_right(std::size_t n, FactId f) {
  SharedNode& T = e_.network.nodes.at(n);
  JoinEnvImpl env(e_.store, e_.rules.at(T.rule), e_.fire_epoch, false);
  T.node.re_add_right_fact(f, env.key_of_right(T.pos - 1, f));
}

// Marks the rules that have node n in node_at and all their pattern positions linked. A rule with
// even one unlinked position keeps its flags as they were. Nothing is evaluated here; the three
// flags only leave the rule marked for later.
void Engine::AccHostImpl::acc_reevaluate_rules_through(std::size_t n) {
  for (std::size_t r = 0; r < e_.rules.size(); ++r) {
    const RuleNet& net = e_.network.rule_nets[r];
    if (std::find(net.node_at.begin(), net.node_at.end(), n) == net.node_at.end()) continue;
    bool all = true;
    for (std::size_t p = 0; p < e_.rules[r].patterns.size() && all; ++p) all = e_.network.pos_linked(r, p);
    if (!all) continue;
    RuleNet& m = e_.network.rule_nets[r];
    m.attention = true;
    m.dirty = true;
    m.pending_eval = true;
  }
}

std::vector<bool> Engine::AccHostImpl::acc_link_flags() { return e_.network.linked_flags(0, e_.rules.size()); }

void Engine::AccHostImpl::acc_note_link_effects(std::vector<bool>& before) {
  e_.network.note_link_effects(before, e_.link_stamp());
}

void Engine::AccHostImpl::acc_mark_queries_pending() { e_.mark_queries_pending(); }

}  // namespace varlox::engine
