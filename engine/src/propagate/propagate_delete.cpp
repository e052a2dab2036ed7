// Carrying the retraction of a killed fact into the network: a delete is
// staged into every stage-0 window and shared-node input that held the fact
// (a still pending insert is withdrawn instead), and the link and dirty state
// of the rules is kept current.
#include "engine/engine.h"
#include "store/fault.h"

namespace varlox::engine {

void Engine::on_delete(FactId f, Origin origin, bool restrict) {
  check(f.v < store.facts.size(), "fact id out of range");
  shadows.cond_delete(f, shadow_state());
  mark_queries_pending();
  const TypeId t = store.facts[f.v].type;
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
    for (std::size_t n : s.node_subs) network.stage_first_left_del(n, f, origin);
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
    TrieNode& T = network.nodes[ni];
    const CompiledPattern& P = rules[T.rule].patterns[T.pos];
    if (P.type_id != t) continue;
    if (restrict && P.acc) continue;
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

}  // namespace varlox::engine
