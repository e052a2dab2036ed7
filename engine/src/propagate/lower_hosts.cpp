// Propagation's side of the host interfaces of the components below it:
// truth maintenance (tms/tms_host.h), the accumulate component
// (accumulate/acc_host.h) and the event components (events/event_host.h).
// What they ask is answered from the network and the agenda, and the
// changes they make are carried through propagation.
#include <algorithm>

#include "propagate/join_env_impl.h"
#include "propagate/propagator.h"

namespace varlox::engine {

// ---- Truth maintenance ------------------------------------------------------


namespace {

// The shared node of pattern `pattern` (>= 1) of `rule`.
SharedNode& node_of(MatchNetwork& net, std::size_t rule, std::size_t pattern) {
  // Entry 0 of node_at belongs to pattern 1, because the first pattern has no shared node. Passing
  // pattern 0 would wrap the unsigned subtraction, and at() would then throw.
  return net.nodes.at(net.rule_nets.at(rule).node_at.at(pattern - 1));
}

}  // namespace

bool Propagator::TmsHostImpl::alpha_passes(std::size_t rule, std::size_t pattern, FactId fact) const {
  return p_.network.alpha_passes_fields(rule, pattern, fact);
}

// Scans the whole store by id and stops at the first live fact of the pattern's type that passes,
// so a miss costs a visit to every fact slot. Joins are not considered.
bool Propagator::TmsHostImpl::any_fact_passes(std::size_t rule, std::size_t pattern) const {
  const FactStore& store = p_.store;
  const TypeId ty = p_.rules.at(rule).patterns.at(pattern).type_id;
  for (uint32_t i = 0; i < store.facts.size(); ++i)
    if (store.facts[i].alive && store.facts[i].type == ty &&
        p_.network.alpha_passes_fields(rule, pattern, FactId(i)))
      return true;
  return false;
}

// The join environment counts joins from 0, so pattern p is asked as p - 1 and the first pattern
// must not be passed here.
bool Propagator::TmsHostImpl::joins(std::size_t rule, std::size_t pattern, const Tuple& left, FactId fact) const {
  JoinEnvImpl env(p_.store, p_.rules.at(rule), p_.fire_epoch, false);
  return env.allowed(pattern - 1, left, fact);
}

// Returns true as soon as one live admitted fact joins with `left`, and false when none does or
// nothing is admitted.
bool Propagator::TmsHostImpl::not_blocked(std::size_t rule, std::size_t pattern, const Tuple& left) const {
  JoinEnvImpl env(p_.store, p_.rules.at(rule), p_.fire_epoch, false);
  for (FactId b : node_of(p_.network, rule, pattern).admitted)
    if (p_.store.alive(b) && env.allowed(pattern - 1, left, b)) return true;
  return false;
}

// Takes the tuples held under `blocker` off the rule's queue and returns them in their stored
// order. The node's own blocked list stays as it is, and a blocker with no entry gives an empty
// result.
std::vector<Tuple> Propagator::TmsHostImpl::withdraw_blocked(std::size_t rule, std::size_t pattern, FactId blocker) {
  const network::Node& node = node_of(p_.network, rule, pattern).node;
  auto it = node.blocked.find(blocker);
  if (it == node.blocked.end()) return {};
  std::vector<Tuple> blocked = it->second;
  RuleNet& net = p_.network.rule_nets[rule];
  for (const Tuple& u : blocked) {
    // Read before the erase, since removing the tuple may lower the maximum and the agenda needs
    // the salience the rule was filed under.
    int32_t old_top = net.acts.max_salience();
    if (net.acts.erase_tuple(u)) p_.agenda.update_item_salience(rule, old_top);
    // Done even when the tuple was not queued, so no sequence entry outlives the withdrawal.
    net.act_seq_of.erase(u);
  }
  return blocked;
}

// Reverses the stored list in place, so tuples a, b, c are afterwards returned by withdraw_blocked
// as c, b, a.
void Propagator::TmsHostImpl::reverse_blocked(std::size_t rule, std::size_t pattern, FactId blocker) {
  network::Node& node = node_of(p_.network, rule, pattern).node;
  if (auto it = node.blocked.find(blocker); it != node.blocked.end()) std::reverse(it->second.begin(), it->second.end());
}

std::size_t Propagator::TmsHostImpl::queued(std::size_t rule) const { return p_.network.rule_nets.at(rule).acts.size(); }

void Propagator::TmsHostImpl::push_activation(std::size_t rule, Tuple tuple) { p_.agenda.push_activation(rule, std::move(tuple)); }

void Propagator::TmsHostImpl::evaluate_now(std::size_t rule) {
  // Cleared before the evaluation, so that a request raised while it runs is not wiped out
  // afterwards.
  p_.network.rule_nets[rule].pending_eval = false;
  p_.evaluate_rule_inner(rule, false);
}

// Unlike acc_reevaluate_rules_through, this leaves pending_eval alone.
void Propagator::TmsHostImpl::mark_dirty(std::size_t rule) {
  RuleNet& net = p_.network.rule_nets[rule];
  net.dirty = true;
  net.attention = true;
}

void Propagator::TmsHostImpl::propagate_insert(FactId fact) { p_.on_insert(fact, std::nullopt); }

void Propagator::TmsHostImpl::propagate_delete(FactId fact, bool by_action) {
  // A cascade this delete sets off inside runs under the same flag.
  if (!by_action) return p_.on_delete(fact, std::nullopt, false);
  // The destructor resets the flag on every way out, including an exception thrown by on_delete.
  struct Retracting {
    bool& flag;
    explicit Retracting(bool& f) : flag(f) { flag = true; }
    ~Retracting() { flag = false; }
  } retracting{p_.rhs_retracting};
  p_.on_delete(fact, std::nullopt, false);
}


// ---- The accumulate component ----------------------------------------------


AccNodeView Propagator::AccHostImpl::acc_node(std::size_t n) {
  SharedNode& T = p_.network.nodes.at(n);
  return AccNodeView{T.node, T.admitted, T.rule, T.pos};
}

const std::vector<uint32_t>& Propagator::AccHostImpl::acc_nodes_of_type(TypeId t) {
  // A static list gives the returned reference something lasting to bind to when the type id lies
  // beyond the table.
  static const std::vector<uint32_t> kNone;
  return t.v < p_.network.nodes_by_type.size() ? p_.network.nodes_by_type[t.v] : kNone;
}

bool Propagator::AccHostImpl::acc_alpha_passes(std::size_t n, FactId f) {
  const SharedNode& T = p_.network.nodes.at(n);
  return p_.network.alpha_passes_fields(T.rule, T.pos, f);
}

void Propagator::AccHostImpl::acc_rekey_right(std::size_t n, FactId f) {
  SharedNode& T = p_.network.nodes.at(n);
  JoinEnvImpl env(p_.store, p_.rules.at(T.rule), p_.fire_epoch, false);
  // The key is computed from the fact's present values, under the node's recorded rule and
  // position.
  T.node.re_add_right_fact(f, env.key_of_right(T.pos - 1, f));
}

// Flags the rules that list node n, whether they own or share it, but only if every position is
// linked.
void Propagator::AccHostImpl::acc_reevaluate_rules_through(std::size_t n) {
  for (std::size_t r = 0; r < p_.rules.size(); ++r) {
    const RuleNet& net = p_.network.rule_nets[r];
    if (std::find(net.node_at.begin(), net.node_at.end(), n) == net.node_at.end()) continue;
    bool all = true;
    // Stops at the first unlinked position: with three patterns and position 1 unlinked, position
    // 2 is not asked and the rule keeps its flags.
    for (std::size_t p = 0; p < p_.rules[r].patterns.size() && all; ++p) all = p_.network.pos_linked(r, p);
    if (!all) continue;
    RuleNet& m = p_.network.rule_nets[r];
    m.attention = true;
    m.dirty = true;
    m.pending_eval = true;
  }
}

// Taken before a staging and handed to acc_note_link_effects after it, which brings the flags up
// to date for the next staging.
std::vector<bool> Propagator::AccHostImpl::acc_link_flags() { return p_.network.linked_flags(0, p_.rules.size()); }

void Propagator::AccHostImpl::acc_note_link_effects(std::vector<bool>& before) {
  p_.network.note_link_effects(before, p_.link_stamp());
}

void Propagator::AccHostImpl::acc_mark_queries_pending() { p_.mark_queries_pending(); }


// ---- The event components --------------------------------------------------

bool Propagator::EventHostImpl::passes_pattern(std::size_t rule, std::size_t pos, FactId fact) const {
  return p_.network.alpha_passes_fields(rule, pos, fact);
}
std::size_t Propagator::EventHostImpl::queued_activations(std::size_t rule) const {
  // Unchecked indexing, unlike queued() above, so the rule must be in range.
  return p_.network.rule_nets[rule].acts.size();
}
// Only records the fact as expiring; the retraction is not started here.
void Propagator::EventHostImpl::event_expired(FactId fact) { p_.tms.expiring_facts.insert(fact); }
void Propagator::EventHostImpl::events_gone(const std::vector<FactId>& facts) { p_.expired_events_gone(facts); }
void Propagator::EventHostImpl::leave_window(std::size_t node, FactId fact) {
  p_.accumulators.stage_removal(node, fact);
}
void Propagator::EventHostImpl::evaluate_now(std::size_t rule) { p_.evaluate_forced(rule); }
void Propagator::EventHostImpl::before_expiry(const std::vector<TypeId>& types) { p_.reach_timed_nots(types); }

}  // namespace varlox::engine
