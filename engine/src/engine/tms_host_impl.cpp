/*
 * Lets truth maintenance query and drive the engine held in e_: it tests facts against patterns
 * and joins, edits blocker lists and queued activations, and starts evaluation or propagation.
 * Patterns are numbered from 0 within a rule, while join nodes begin at pattern 1, hence the
 * pattern - 1 in node and join lookups. The object keeps no results of its own here; changes land
 * directly in the network, the agenda and the store's propagation.
 */
#include "engine/tms_host_impl.h"

#include <algorithm>

#include "engine/engine.h"
#include "propagate/join_env_impl.h"

namespace varlox::engine {

namespace {

// The shared node of pattern `pattern` (>= 1) of `rule`.
SharedNode& node_of(Engine& e, std::size_t rule, std::size_t pattern) {
  return e.network.nodes.at(e.network.rule_nets.at(rule).node_at.at(pattern - 1));
}

}  // namespace

bool TmsHostImpl::alpha_passes(std::size_t rule, std::size_t pattern, FactId fact) const {
  return e_.network.alpha_passes_fields(rule, pattern, fact);
}

// Scans the whole fact table, testing liveness and type before the costlier field tests.
bool TmsHostImpl::any_fact_passes(std::size_t rule, std::size_t pattern) const {
  const FactStore& store = e_.store;
  const TypeId ty = e_.rules.at(rule).patterns.at(pattern).type_id;
  for (uint32_t i = 0; i < store.facts.size(); ++i)
    if (store.facts[i].alive && store.facts[i].type == ty &&
        e_.network.alpha_passes_fields(rule, pattern, FactId(i)))
      return true;
  return false;
}

bool TmsHostImpl::joins(std::size_t rule, std::size_t pattern, const Tuple& left, FactId fact) const {
  JoinEnvImpl env(e_.store, e_.rules.at(rule), e_.fire_epoch, false);
  return env.allowed(pattern - 1, left, fact);
}

// Returns true at the first live admitted fact that joins with left, and false when there is none.
bool TmsHostImpl::not_blocked(std::size_t rule, std::size_t pattern, const Tuple& left) const {
  JoinEnvImpl env(e_.store, e_.rules.at(rule), e_.fire_epoch, false);
  for (FactId b : node_of(e_, rule, pattern).admitted)
    if (e_.store.alive(b) && env.allowed(pattern - 1, left, b)) return true;
  return false;
}

std::vector<Tuple> TmsHostImpl::withdraw_blocked(std::size_t rule, std::size_t pattern, FactId blocker) {
  const network::Node& node = node_of(e_, rule, pattern).node;
  auto it = node.blocked.find(blocker);
  if (it == node.blocked.end()) return {};
  // Copied for the caller; the node's own list stays as it is.
  std::vector<Tuple> blocked = it->second;
  RuleNet& net = e_.network.rule_nets[rule];
  for (const Tuple& u : blocked) {
    // The top salience must be read before the erase, since the agenda is handed the value from
    // before the removal.
    int32_t old_top = net.acts.max_salience();
    if (net.acts.erase_tuple(u)) e_.agenda.update_item_salience(rule, old_top);
    net.act_seq_of.erase(u);
  }
  return blocked;
}

// Reverses the stored list in place; a blocker without an entry is ignored.
void TmsHostImpl::reverse_blocked(std::size_t rule, std::size_t pattern, FactId blocker) {
  network::Node& node = node_of(e_, rule, pattern).node;
  if (auto it = node.blocked.find(blocker); it != node.blocked.end()) std::reverse(it->second.begin(), it->second.end());
}

std::size_t TmsHostImpl::queued(std::size_t rule) const { return e_.network.rule_nets.at(rule).acts.size(); }

void TmsHostImpl::push_activation(std::size_t rule, Tuple tuple) { e_.agenda.push_activation(rule, std::move(tuple)); }

void TmsHostImpl::evaluate_now(std::size_t rule) {
  // Cleared first, so a request raised during the evaluation is not wiped afterwards.
  e_.network.rule_nets[rule].pending_eval = false;
  e_.evaluate_rule_inner(rule, false);
}

void TmsHostImpl::mark_dirty(std::size_t rule) {
  RuleNet& net = e_.network.rule_nets[rule];
  net.dirty = true;
  net.attention = true;
}

void TmsHostImpl::propagate_insert(FactId fact) { e_.on_insert(fact, std::nullopt); }

void TmsHostImpl::propagate_delete(FactId fact, bool by_action) {
  // A cascade this delete sets off inside runs under the same flag.
  if (!by_action) return e_.on_delete(fact, std::nullopt, false);
  // The flag spans the whole on_delete call and drops only once it returns.
  e_.rhs_retracting = true;
  e_.on_delete(fact, std::nullopt, false);
  e_.rhs_retracting = false;
}

}  // namespace varlox::engine
