// Carrying the retraction of a killed fact into the network: a delete is
// staged into every stage-0 window and shared-node input that held the fact
// (a still pending insert is withdrawn instead), and the link and dirty state
// of the rules is kept current. Also what an event the clock expired leaves
// before the fire retracts it.
#include <unordered_set>

#include "propagate/propagator.h"
#include "store/fault.h"

namespace varlox::engine {

void Propagator::on_delete(FactId f, Origin origin, bool restrict) {
  check(f.v < store.facts.size(), "fact id out of range");
  shadows.cond_delete(f, shadow_state());
  mark_queries_pending();
  const TypeId t = store.facts[f.v].type;
  // Between a stage snapshot and its flush, each node is recorded before
  // its first staging (MatchNetwork::record_node).
  const bool rec = network.recording();
  // The pass after each staging visits only the rules the staging reached
  // (see MatchNetwork::begin_change_link_pass), else every rule.
  ChangeLinkPass link = network.begin_change_link_pass(t, expiring);
  const bool reach = link.reach;
  auto note = [&] { network.note_change_link_pass(link, link_stamp()); };

  static const std::vector<uint32_t> kNone;
  const std::vector<uint32_t>& sites = t.v < network.sites_by_type.size() ? network.sites_by_type[t.v] : kNone;
  // The fact is a member only of sites that passed it under the indexed
  // constant it held when it last went through them (`alpha_keys`, which a
  // silent setter does not move), and of those without that constant test:
  // the others are not asked.
  const AlphaKey key = MatchNetwork::kept_key(network.alpha_keys, f);
  PositionWalk site_walk = MatchNetwork::alpha_walk(network.alpha_index, t.v, key, key, sites.size());
  for (uint32_t k = 0; site_walk.next(k);) {
    const uint32_t si = sites[k];
    AlphaSite& s = network.alpha_sites[si];
    if (rules[s.rule].patterns[0].type_id != t) continue;
    if (!s.members.contains(f)) continue;
    if (reach) network.reach_touch_site(si);
    s.members.erase(f);
    for (RuleIdx r : s.net_subs) {
      const uint64_t fills = S0Stage::fill_events.load(std::memory_order_relaxed);
      network.rule_nets[r].s0_add_del(f, origin);
      network.s0_cand_after(static_cast<uint32_t>(r), fills);
    }
    for (std::size_t n : s.node_subs) {
      if (rec) [[unlikely]] network.record_node(n);
      network.stage_first_left_del(n, f, origin);
    }
    note();
  }

  // As for the sites, by the key the fact was last carried past the nodes
  // by (the nodes always visited, accumulates among them, are in the
  // index's `rest`).
  const std::vector<uint32_t>& type_nodes = t.v < network.nodes_by_type.size() ? network.nodes_by_type[t.v] : kNone;
  const AlphaKey node_key = MatchNetwork::kept_key(network.node_alpha_keys, f);
  PositionWalk walk = MatchNetwork::alpha_walk(network.node_alpha_index, t.v, node_key, node_key, type_nodes.size());
  for (uint32_t k = 0; walk.next(k);) {
    const uint32_t ni = type_nodes[k];
    SharedNode& T = network.nodes[ni];
    const CompiledPattern& P = rules[T.rule].patterns[T.pos];
    if (P.type_id != t) continue;
    if (restrict && P.acc) continue;
    if (rec) [[unlikely]] network.record_node(ni);
    if (!T.admitted.contains(f)) {
      // A fact that a window put out leaves that record as well.
      accumulators.forget_out(ni, f);
      continue;
    }
    if (reach) network.reach_touch_node(ni);
    T.admitted.erase(f);
    T.node.staged_right.add_del(f, origin);
    note();
  }

  tms.sweep_revive(f, origin);
  tms.eager_break(f, true);
  tms.parked_not_churn(f);
}

// An expired event is gone for every pattern from the advance that expired
// it on, although the fire retracts it only when it comes to rest (due
// timers, which still see it, are released first). The insert phases pass
// it over; what it already took part in is undone here:
//  - a queued activation holding it would fire on it: it leaves the agenda
//    (none of them has fired, so no logical support hangs on it, and the
//    retraction later finds nothing to withdraw);
//  - a not or exists tuple it blocks would stay blocked (an exists
//    activation firing on it): a right update staged into the node makes
//    its evaluation look for another blocker, and expired facts are no
//    candidates. The rules through the node are brought up to date before
//    the agenda fires them.
void Propagator::expired_events_gone(const std::vector<FactId>& facts) {
  std::unordered_set<FactId> set(facts.begin(), facts.end());
  for (std::size_t r = 0; r < network.rule_nets.size(); ++r) {
    RuleNet& net = network.rule_nets[r];
    if (net.acts.empty()) continue;
    const int32_t old_top = net.acts.max_salience();
    std::vector<Tuple> out;
    net.acts.retain([&](const Act& a) {
      for (FactId g : a.tuple)
        if (set.contains(g)) {
          out.push_back(a.tuple);
          return false;
        }
      return true;
    });
    if (out.empty()) continue;
    if (!net.act_seq_of.empty())
      for (const Tuple& t : out) net.act_seq_of.erase(t);
    agenda.update_item_salience(r, old_top);
  }
  for (FactId f : facts) {
    const TypeId t = store.facts.at(f.v).type;
    if (t.v >= network.nodes_by_type.size()) continue;
    for (uint32_t ni : network.nodes_by_type[t.v]) {
      SharedNode& T = network.nodes[ni];
      if (T.node.kind != network::Kind::Not && T.node.kind != network::Kind::Exists) continue;
      auto it = T.node.blocked.find(f);
      if (it == T.node.blocked.end() || it->second.empty()) continue;
      T.node.staged_right.add_update(f, std::nullopt, network::Phase::Main);
      for (uint32_t k = network.node_rule_start.at(ni); k < network.node_rule_start.at(ni + 1); ++k) {
        RuleNet& q = network.rule_nets.at(network.node_rule_list[k]);
        q.dirty = true;
        q.attention = true;
      }
    }
  }
}

}  // namespace varlox::engine
