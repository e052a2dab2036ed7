// Carrying one newly stored fact into the network. Nothing is evaluated
// here: the fact is staged into every stage-0 window and shared-node input
// that reads it, and the link and dirty state of the rules is kept current;
// the rules are evaluated later, lazily.
#include <algorithm>

#include "propagate/propagator.h"
#include "store/fault.h"

namespace varlox::engine {

// The origins grow by half again at a time: an insert stores its fact's
// origin past the end at nearly every call.
void Propagator::grow_fact_origin(uint32_t f) {
  fact_origin.resize(std::max<std::size_t>(f + 1, fact_origin.size() + fact_origin.size() / 2));
}

bool Propagator::first_live_blocker(const SharedNode& T, FactId f) const {
  if (T.admitted.size() == 1) return true;
  if (store.expired.empty()) return false;
  for (FactId g : T.admitted)
    if (g != f && !store.expired.contains(g)) return false;
  return true;
}

void Propagator::unread_facts_stored(FactId first, uint32_t n, TypeId type, uint64_t firings_before) {
  check(primed_ && !shadows.any() && queries.empty() && !event_clock.any_declared() && tms.parked.empty(),
        "unread facts stored where something may read them");
  check(type.v < network.sites_by_type.size() && network.sites_by_type[type.v].empty() &&
            type.v < network.nodes_by_type.size() && network.nodes_by_type[type.v].empty(),
        "unread facts stored of a type the network reads");
  if (n == 0) return;
  const uint32_t last = first.v + n - 1;
  check(last < store.facts.size(), "fact id out of range");
  if (fact_origin.size() <= last) grow_fact_origin(last);
  const bool reach_pass = network.link_fast_ready() && network.insert_reach_pays();
  for (uint32_t k = 0; k < n; ++k) {
    const FactId f(first.v + k);
    fact_origin[f.v] = FactOrigin{true, true, static_cast<uint32_t>(firings_before + k)};
    // As on_insert: the reach pass is opened for each fact (and finds
    // nothing to visit), and the facts' alpha keys are unknown.
    if (reach_pass) network.reach_begin(type, expiring);
    MatchNetwork::keep_key(network.alpha_keys, f, AlphaKey{});
    MatchNetwork::keep_key(network.node_alpha_keys, f, AlphaKey{});
  }
  network.close_s0_windows();
}

[[gnu::hot]]
void Propagator::on_insert(FactId f, Origin origin) {
  check(f.v < store.facts.size(), "fact id out of range");
  if (fact_origin.size() <= f.v) [[unlikely]] grow_fact_origin(f.v);
  fact_origin[f.v] = origin ? FactOrigin{true, true, static_cast<uint32_t>(firing_record.firings())}
                            : FactOrigin{true, false, fire_count};

  if (shadows.any()) [[unlikely]] shadows.cond_insert(f, shadow_state());
  // Between a stage snapshot and its flush, each node is recorded before
  // its first staging (MatchNetwork::record_node).
  const bool rec = network.recording();

  mark_queries_pending();
  // The link flags before the first staging: nothing changes before it
  // (the alpha tests only read), so they are taken right before it, and not
  // at all for a fact no site or node admits (nor, when the rules' pass runs
  // once at the end, unless some staging may move a link).
  std::vector<bool> linked_before = std::move(network.linked_spare);
  bool before_taken = false;
  // Once the rules are indexed, the pass after each staging visits only the
  // rules it can reach, and only the rules of more patterns need their
  // link flags taken beforehand.
  const bool fast = network.link_fast_ready();
  const bool alive = store.facts[f.v].alive;
  const TypeId type = store.facts[f.v].type;
  // With the reach index, as on the update and delete roads: each staging
  // first notes the rules its site or node reaches, and the pass after it
  // visits only those, whatever the number of rules. (For a rule base with
  // few rules of more patterns the insert road's own pass is cheaper.)
  const bool reach = alive && fast && network.insert_reach_pays() && network.reach_begin(type, expiring);
  auto take_before = [&] {
    if (before_taken || reach) return;
    before_taken = true;
    if (fast) network.linked_flags_multi(linked_before);
    else network.linked_flags_into(linked_before);
  };
  // Whether some link state may have moved since the link flags were taken:
  // an insert links a position only by filling an empty member set (it
  // never unlinks one), and an accumulate window may also evict.
  bool links_moved = false;
  // The rules' own pass runs once, after the last staging: an insert only
  // links rules and only raises their flags, nothing here reads the flags
  // meanwhile, so one pass ends as a pass after each staging would (except
  // while expired events are retracted: a rule linked then drains its
  // staged right inserts as it links, before later stagings).
  const bool fast_once = fast && !reach && !expiring;
  bool fast_due = false;
  auto note_links = [&] {
    if (reach) {
      network.note_link_reach(link_stamp());
    } else if (fast_once) {
      fast_due = true;
      return;
    } else if (fast) {
      network.note_link_fast(linked_before, link_stamp(), links_moved);
    } else [[unlikely]] {
      network.note_link_effects(linked_before, link_stamp());
    }
    links_moved = false;
  };

  static const std::vector<uint32_t> kNone;
  const std::vector<uint32_t>& sites =
      alive && type.v < network.sites_by_type.size() ? network.sites_by_type[type.v] : kNone;
  auto visit = [&](uint32_t si) {
    AlphaSite& s = network.alpha_sites[si];
    if (!network.alpha_passes_fields(s.rule, s.pos, f)) return;
    if (!fast_once) take_before();
    if (reach) network.reach_touch_site(si);
    if (s.members.empty()) {
      take_before();
      links_moved = true;
    }
    s.members.insert(f);
    for (RuleIdx k : s.net_subs) {
      const uint64_t fills = S0Stage::fill_events.load(std::memory_order_relaxed);
      // Nothing is staged while an insert or update of f is pending.
      network.rule_nets[k].s0.add_ins(f, origin);
      network.s0_cand_after(static_cast<uint32_t>(k), fills);
    }
    for (std::size_t n : s.node_subs) {
      if (rec) [[unlikely]] network.record_node(n);
      SharedNode& t = network.nodes[n];
      ++arrival;
      // Only a node with temporal tests reads the arrival stamps.
      if (t.node.has_temporal) [[unlikely]] t.node.left_arrival[network::one_fact(f)] = arrival;
      t.first_left.add_insert(f, origin, network::Phase::Main);
    }
    note_links();
  };
  // Only the sites whose constant the fact holds, and those without one,
  // can admit it (in the same order as the full list).
  const std::vector<uint32_t>* keyed = nullptr;
  const std::vector<uint32_t>* rest = nullptr;
  AlphaKey key;
  if (!sites.empty() && network.alpha_candidates(type.v, store.facts[f.v].row, keyed, rest)) {
    MatchNetwork::merge_each(keyed, *rest, [&](uint32_t k) { visit(sites[k]); });
    key = network.alpha_key_now(type.v, f);
  } else {
    for (uint32_t si : sites) visit(si);
  }
  MatchNetwork::keep_key(network.alpha_keys, f, key);

  AlphaKey node_key;
  if (alive && type.v < network.nodes_by_type.size()) {
    // As for the sites: only the nodes whose constant the fact holds, and
    // those without one, in the order of the full list.
    const std::vector<uint32_t>& type_nodes = network.nodes_by_type[type.v];
    if (!type_nodes.empty()) node_key = network.node_alpha_key_now(type.v, f);
    PositionWalk walk =
        MatchNetwork::alpha_walk(network.node_alpha_index, type.v, node_key, node_key, type_nodes.size());
    for (uint32_t k = 0; walk.next(k);) {
      const uint32_t n = type_nodes[k];
      SharedNode& T = network.nodes[n];
      const CompiledPattern& P = rules[T.rule].patterns[T.pos];
      if (!network.alpha_passes_fields(T.rule, T.pos, f)) continue;
      if (rec) [[unlikely]] network.record_node(n);
      if (!fast_once) take_before();
      if (reach) network.reach_touch_node(n);
      if (T.admitted.empty() || P.acc) {
        take_before();
        links_moved = true;
      }
      if (P.acc && !store.expired.empty() && store.expired.contains(f)) [[unlikely]] {
        // An event inserted past its expiry is gone for every pattern; it
        // still takes its place in a length window, as any arrival does.
        accumulators.put_out(n, f);
        accumulators.window_length_admit(n, P, f);
        continue;
      }
      if (P.acc && (P.acc->window_ms || P.acc->window_len)) [[unlikely]] {
        // A window may refuse the fact; a length window evicts its oldest.
        if (!accumulators.window_time_admits(P, f)) {
          accumulators.put_out(n, f);
          continue;
        }
        T.admitted.insert(f);
        accumulators.window_length_admit(n, P, f);
      } else {
        T.admitted.insert(f);
      }
      if (P.kind == CeKind::Not && !P.has_beta && !T.blocker_arrived && first_live_blocker(T, f))
        T.blocker_arrived = true;
      ++arrival;
      if (T.node.has_temporal) [[unlikely]] T.node.right_arrival[f] = arrival;
      network::Phase phase = network::Phase::Main;
      if (event_clock.any_declared() && T.node.kind == network::Kind::Join && !T.node.has_temporal) [[unlikely]] {
        bool linked = true;
        for (std::size_t p = 0; p < rules[T.rule].patterns.size() && linked; ++p)
          linked = network.pos_linked(T.rule, p);
        if (!linked) phase = event_clock.declared(type) ? network::Phase::UnlinkedEvent : network::Phase::UnlinkedFact;
      }
      T.node.staged_right.add_insert(f, origin, phase);
      note_links();
    }
  }
  MatchNetwork::keep_key(network.node_alpha_keys, f, node_key);
  if (fast_due) network.note_link_fast(linked_before, link_stamp(), links_moved);
  network.linked_spare = std::move(linked_before);
  tms.parked_not_churn(f);
}

}  // namespace varlox::engine
