// Carrying a change of a stored fact's field values into the network. The
// new values are already in the fact store. Every alpha site and shared node
// that reads the fact's type re-runs its test: a fact that starts to match is
// staged as an insert, one that still matches as an update (only when the
// change touches a field the pattern listens to: property reactivity), one
// that stops matching as a delete. All inserts and updates are staged before
// any delete (pass A, then pass B).
#include <algorithm>

#include <boost/container/small_vector.hpp>

#include "propagate/propagator.h"
#include "propagate/join_env_impl.h"
#include "store/fault.h"

namespace varlox::engine {

[[gnu::hot]]
void Propagator::on_update(FactId f, uint64_t changed, Origin origin) {
  check(f.v < store.facts.size(), "fact id out of range");
  if (!origin) external_update_seen_ = true;
  mark_queries_pending();
  const TypeId t = store.facts[f.v].type;
  const bool alive = store.facts[f.v].alive;
  // The pass after each staging visits only the rules the staging reached
  // (see MatchNetwork::begin_change_link_pass), else every rule.
  ChangeLinkPass link = network.begin_change_link_pass(t, expiring);
  const bool reach = link.reach;
  auto note = [&] { network.note_change_link_pass(link, link_stamp()); };
  constexpr uint64_t kAll = ~uint64_t{0};
  auto meets = [&](uint64_t m) { return changed == kAll || (changed & m) != 0; };

  // Only the alpha sites and shared nodes that read the fact's type.
  static const std::vector<uint32_t> kNone;
  const std::vector<uint32_t>& sites = t.v < network.sites_by_type.size() ? network.sites_by_type[t.v] : kNone;
  const std::vector<uint32_t>& type_nodes = t.v < network.nodes_by_type.size() ? network.nodes_by_type[t.v] : kNone;

  // An outside update of a fact that a windowed accumulate reads (or of an
  // event that any accumulate reads) waits on the pending accumulate list.
  static const std::vector<uint32_t> kNoAcc;
  for (uint32_t ni : t.v < network.acc_nodes_by_type.size() ? network.acc_nodes_by_type[t.v] : kNoAcc) {
    const CompiledPattern& P = rules[network.nodes[ni].rule].patterns[network.nodes[ni].pos];
    if (P.type_id == t && P.role.kind != SubRole::Kind::Marker && accumulators.queues_update(P, origin)) {
      accumulators.queue_update(f, changed);
      break;
    }
  }

  // The fact's values do not change between the passes: test each site and
  // node once. -1 untested, 0 fails, 1 passes; indexed by the position in
  // the type's lists, so an update costs nothing for the rest of the network.
  boost::container::small_vector<int8_t, 32> site_pass(sites.size(), -1);
  // A site listed under an integer the fact's field does not hold fails
  // without its test being run.
  // A site listed under an integer the fact's field held when it was last
  // carried here may hold the fact (and must be visited to let it leave);
  // no other listed site does. When that integer is known, only those
  // sites, the ones of the new integer and the rest are visited.
  boost::container::small_vector<uint32_t, 16> visit;
  bool narrowed = false;
  AlphaKey key_now;
  if (alive && !sites.empty()) {
    const std::vector<uint32_t>* keyed = nullptr;
    const std::vector<uint32_t>* rest = nullptr;
    if (network.alpha_candidates(t.v, store.facts[f.v].row, keyed, rest)) {
      std::fill(site_pass.begin(), site_pass.end(), int8_t{0});
      if (keyed)
        for (uint32_t k : *keyed) site_pass[k] = -1;
      for (uint32_t k : *rest) site_pass[k] = -1;
      key_now = network.alpha_key_now(t.v, f);
      const AlphaKey before = MatchNetwork::kept_key(network.alpha_keys, f);
      if (before.state != AlphaKey::Unknown) {
        narrowed = true;
        MatchNetwork::merge_each(keyed, *rest, [&](uint32_t k) { visit.push_back(k); });
        const std::vector<uint32_t>* old = nullptr;
        if (before.state == AlphaKey::Int && !(key_now.state == AlphaKey::Int && key_now.value == before.value)) {
          auto it = network.alpha_index[t.v].by_const.find(before.value);
          if (it != network.alpha_index[t.v].by_const.end()) old = &it->second;
        }
        if (old) {
          const std::size_t mid = visit.size();
          visit.insert(visit.end(), old->begin(), old->end());
          std::inplace_merge(visit.begin(), visit.begin() + static_cast<std::ptrdiff_t>(mid), visit.end());
        }
      }
    }
  }
  MatchNetwork::keep_key(network.alpha_keys, f, key_now);
  boost::container::small_vector<int8_t, 32> site_member(sites.size(), 0);
  // By test group of the type's nodes (see NodeTestGroups).
  const std::size_t node_groups = t.v < network.node_tests.size() ? network.node_tests[t.v].reads.size() : 0;
  boost::container::small_vector<int8_t, 32> node_pass(node_groups, -1);
  // The nodes the fact may have been admitted by (under the key it was last
  // carried past them by) or may pass now; the others fail it before and
  // after, so visiting them would do nothing.
  PositionWalk node_walk;
  node_walk.count = static_cast<uint32_t>(type_nodes.size());
  if (alive && !type_nodes.empty()) {
    const AlphaKey node_before = MatchNetwork::kept_key(network.node_alpha_keys, f);
    const AlphaKey node_now = network.node_alpha_key_now(t.v, f);
    node_walk = MatchNetwork::alpha_walk(network.node_alpha_index, t.v, node_before, node_now, type_nodes.size());
    MatchNetwork::keep_key(network.node_alpha_keys, f, node_now);
  }
  // A site that holds the fact passes it still when the change misses every
  // field its tests read (see NodeTestGroups).
  static const NodeTestGroups kNoTests;
  const NodeTestGroups& tests = t.v < network.node_tests.size() ? network.node_tests[t.v] : kNoTests;
  auto site_passes = [&](std::size_t k, bool member) {
    const std::size_t i = sites[k];
    if (site_pass[k] < 0 && member && alive && changed != kAll && k < tests.site_reads.size() &&
        (changed & tests.site_reads[k]) == 0)
      site_pass[k] = 1;
    if (site_pass[k] < 0)
      site_pass[k] = alive && network.alpha_passes_fields(network.alpha_sites[i].rule, 0, f) ? 1 : 0;
    return site_pass[k] == 1;
  };

  // Pass A stages every insert and update, at the sites and then at the
  // shared nodes, before pass B stages any delete.
  //
  // On the targeted road, pass A's stagings only link rules and add staged
  // work, and nothing in pass A reads a rule's flags: their link passes are
  // merged into one at the end of the pass, except that the owed pass runs
  // before a staging that may move the arrival stamp (a pass's stamp is the
  // one after its staging). Pass B is left out when pass A met no site or
  // node that holds the fact and no longer passes it (only pass A changes
  // what the targeted road's sites and nodes hold, and only by adding the
  // fact where it passes).
  std::vector<std::pair<std::size_t, bool>> saved_pending;
  bool deletes = false;
  auto settle = [&] { network.settle_change_link_pass(link, link_stamp()); };
  auto may_move_arrival = [&](const AlphaSite& s, bool ins) {
    for (std::size_t n : s.node_subs)
      if (ins || network.nodes[n].node.has_temporal) return true;
    return false;
  };
  for (int pass = 0; pass < 2; ++pass) {
    const bool A = pass == 0;
    if (!A && reach && !deletes) break;
    link.merge = A && reach;
    const std::size_t nvisit = narrowed ? visit.size() : sites.size();
    for (std::size_t vi = 0; vi < nvisit; ++vi) {
      const std::size_t sk = narrowed ? visit[vi] : vi;
      // The sites of the type read only it. A site the fact neither holds
      // nor enters, or in pass B does not hold, is left without reading its
      // pattern. Whether a site holds the fact is asked once, in pass A
      // (only this loop changes the members of the type's sites on the
      // targeted road; a windowed accumulate takes the full road, which asks
      // again), and not at all of an empty site.
      AlphaSite& s = network.alpha_sites[sites[sk]];
      if (A || !reach) site_member[sk] = !s.members.empty() && s.members.contains(f);
      const bool member = site_member[sk];
      if (!A && !member) continue;
      const bool passes = site_passes(sk, member);
      if (A && member && !passes) deletes = true;
      if (!member && !passes) continue;
      const CompiledPattern& P = rules[s.rule].patterns[0];
      enum { Ins, Upd, Del } action;
      if (member && passes && A) {
        if (!meets(P.read_mask)) continue;
        action = Upd;
        if (reach) {
          if (link.owed && may_move_arrival(s, false)) settle();
          network.reach_touch_site(sites[sk]);
        }
      } else if (member && !passes && !A) {
        action = Del;
        if (reach) network.reach_touch_site(sites[sk]);
        s.members.erase(f);
        site_member[sk] = 0;
        auto record = [&](std::size_t k) {
          const CompiledRule& rk = rules[k];
          if (rk.patterns.size() != 1 || rk.patterns[0].kind != CeKind::Positive) return;
          for (const auto& sp : saved_pending)
            if (sp.first == k) return;
          saved_pending.emplace_back(k, network.rule_nets[k].pending_eval);
        };
        for (RuleIdx k : s.net_subs) record(k);
        for (std::size_t n : s.node_subs) record(network.nodes[n].rule);
      } else if (!member && passes && A) {
        action = Ins;
        if (reach) {
          if (link.owed && may_move_arrival(s, true)) settle();
          network.reach_touch_site(sites[sk]);
        }
        s.members.insert(f);
        site_member[sk] = 1;
        if (updating && updating->fact == f) [[unlikely]] {
          for (std::size_t n : s.node_subs) {
            uint64_t rr = network.nodes[n].rule;
            if (std::find(touched_rules.begin(), touched_rules.end(), rr) == touched_rules.end())
              touched_rules.push_back(rr);
          }
        }
      } else {
        continue;
      }

      for (RuleIdx k : s.net_subs) {
        RuleNet& R = network.rule_nets[k];
        const uint64_t fills = S0Stage::fill_events.load(std::memory_order_relaxed);
        // Nothing is staged while an insert or update of f is pending.
        if (action == Del) R.s0_add_del(f, origin);
        else if (action == Ins) R.s0.add_ins(f, origin);
        else R.s0.add_upd(f, origin);
        network.s0_cand_after(static_cast<uint32_t>(k), fills);
      }

      bool stage_nodes = true;
      if (action == Upd && changed != kAll && !s.node_subs.empty()) {
        const SharedNode& first = network.nodes[s.node_subs[0]];
        stage_nodes = meets(first.left_mask ? *first.left_mask : P.read_mask);
      }
      if (stage_nodes) {
        for (std::size_t n : s.node_subs) {
          SharedNode& T = network.nodes[n];
          switch (action) {
            case Del:
              network.stage_first_left_del(n, f, origin);
              break;
            case Ins:
              ++arrival;
              T.node.left_arrival[network::one_fact(f)] = arrival;
              T.first_left.add_insert(f, origin, network::Phase::Main);
              break;
            case Upd:
              if (T.node.has_temporal) [[unlikely]] {
                const uint64_t stamp = ++arrival;
                if (!T.first_left.ins.contains(f)) T.node.left_upd_stamps[network::one_fact(f)] = stamp;
                if (rules[T.rule].patterns.size() == 2)
                  T.node.left_moves.push_back(network::LeftMove{network::one_fact(f), stamp});
              }
              T.first_left.add_update(f, origin, network::Phase::Update);
              break;
          }
        }
      }
      note();
    }

    // A delete that empties a single-pattern positive rule's input does not
    // leave it marked for evaluation by this propagation.
    for (const auto& [k, was] : saved_pending)
      if (!was) network.rule_nets[k].pending_eval = false;
    saved_pending.clear();

    if (update_type_nodes(f, changed, origin, A, link, node_pass.data(), node_walk)) deletes = true;
    if (A) {
      link.merge = false;
      settle();
    }
  }

  tms.eager_break(f, false);
  network.mark_unread_one_pattern_rules(t, changed, arrival);
}

// One pass over the shared nodes that read the fact's type: pass A (`A`)
// stages inserts and updates, pass B deletes. `node_pass` caches each node's
// alpha test of the fact across the two passes (-1 untested).
[[gnu::hot]]
bool Propagator::update_type_nodes(FactId f, uint64_t changed, Origin origin, bool A, ChangeLinkPass& link,
                               int8_t* node_pass, PositionWalk walk) {
  const TypeId t = store.facts[f.v].type;
  const bool alive = store.facts[f.v].alive;
  static const std::vector<uint32_t> kNone;
  const std::vector<uint32_t>& type_nodes = t.v < network.nodes_by_type.size() ? network.nodes_by_type[t.v] : kNone;
  const bool reach = link.reach;
  auto note = [&] { network.note_change_link_pass(link, link_stamp()); };
  constexpr uint64_t kAll = ~uint64_t{0};
  auto meets = [&](uint64_t m) { return changed == kAll || (changed & m) != 0; };
  bool deletes = false;
  // Nodes of one test group pass the fact alike: tested once. A node that
  // holds the fact passes it still when the change misses every field its
  // group's tests read.
  static const NodeTestGroups kNoGroups;
  const NodeTestGroups& groups = t.v < network.node_tests.size() ? network.node_tests[t.v] : kNoGroups;
  auto node_passes = [&](std::size_t k, bool in) {
    const uint32_t g = groups.group[k];
    if (node_pass[g] < 0) {
      if (in && alive && changed != kAll && (changed & groups.reads[g]) == 0) return true;
      const std::size_t i = type_nodes[k];
      node_pass[g] = alive && network.alpha_passes_fields(network.nodes[i].rule, network.nodes[i].pos, f) ? 1 : 0;
    }
    return node_pass[g] == 1;
  };

  for (uint32_t nk = 0; walk.next(nk);) {
    SharedNode& T = network.nodes[type_nodes[nk]];
    const CompiledRule& rule = rules[T.rule];
    const CompiledPattern& P = rule.patterns[T.pos];
    if (P.type_id != t || P.role.kind == SubRole::Kind::Marker) continue;
    if (accumulators.queues_update(P, origin)) continue;
    if (P.acc && (P.acc->window_ms || P.acc->window_len)) [[unlikely]] {
      // An action's update steps the window at once.
      if (A) accumulators.window_on_update(type_nodes[nk], f, changed, origin, link.linked_before);
      continue;
    }
    // A join whose right memory holds at most one fact is left as it is by
    // a change that misses its pattern, whether or not it holds the fact:
    // the fact still passes or fails it as before, and an entry alone in
    // memory (each of its children the only one of its left tuple) stands
    // at the end already. Nothing is asked of its memories.
    if (!meets(P.read_mask) && P.kind == CeKind::Positive && T.node.kind == network::Kind::Join &&
        !T.node.has_temporal && T.node.rights.size() <= 1) {
      if (A) note();
      continue;
    }
    const bool in = T.admitted.contains(f);
    const bool passes = node_passes(nk, in);
    if (in && !passes) deletes = true;
    // The branches below that change the node: an update or insert in
    // pass A, a delete in pass B. An update of a temporal node moves the
    // arrival stamp: a link pass owed by earlier stagings runs before it.
    if (reach && A && passes && T.node.has_temporal) network.settle_change_link_pass(link, link_stamp());
    const bool temporal_positive = P.kind == CeKind::Positive && T.node.has_temporal;
    // A change that misses every field the pattern reads stages nothing at
    // a node that keeps the fact: its rules' link state and staged work
    // stay as they are, and the targeted pass need not visit them.
    const bool unread = in && passes && !meets(P.read_mask) && !temporal_positive;
    if (reach && (A ? passes && !unread : in && !passes)) network.reach_touch_node(type_nodes[nk]);
    if (in && passes) {
      if (!A) continue;
      if (unread) {
        // The change misses every field the pattern listens to: nothing
        // is staged, but the fact's right-memory entry moves to the end.
        // Its cached key is read from fields the pattern lists, so it stays.
        if (P.kind == CeKind::Not) {
          JoinEnvImpl env(store, rule, fire_epoch, false);
          T.node.not_mask_miss_re_add(env, T.pos - 1, f);
        } else {
          T.node.re_add_right_fact_unread(f);
        }
      } else {
        // An update the rule's first pattern reads too is tagged apart (see
        // network::Phase::FirstPatternUpdate for how it is read).
        const bool first_reads =
            temporal_positive && rule.patterns[0].type_id == t && meets(rule.patterns[0].read_mask);
        const network::Phase ph = first_reads ? network::Phase::RightInsert : network::Phase::Main;
        if (T.node.has_temporal) [[unlikely]] {
          if (!T.node.staged_right.upd.contains(f)) T.node.right_upd_stamps[f] = ++arrival;
          if (rule.patterns.size() == 2) {
            ++arrival;
            T.node.right_moves.push_back(network::RightMove{f, first_reads, arrival});
          }
        }
        T.node.staged_right.add_update(f, origin, ph);
      }
      note();
    } else if (in && !passes) {
      if (A) continue;
      T.admitted.erase(f);
      T.node.staged_right.add_del(f, origin);
      note();
    } else if (!in && passes) {
      if (!A) continue;
      if (!accumulators.windowed_out(type_nodes[nk], f)) {
        T.admitted.insert(f);
        if (P.kind == CeKind::Not && !P.has_beta && !T.blocker_arrived && first_live_blocker(T, f))
          T.blocker_arrived = true;
        if (T.node.staged_right.del.contains(f)) {
          T.node.staged_right.add_insert(f, origin, network::Phase::RightInsert);
        } else {
          T.node.staged_right.add_insert(f, origin, network::Phase::Main);
        }
      }
      note();
    } else {
      if (A) note();
    }
  }
  return deletes;
}

}  // namespace varlox::engine
