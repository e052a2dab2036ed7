// The engine side of the shadow evaluators and of event retraction: feeding
// each rule's shadows with the changes of their two watched patterns, the
// fire loop's catch-up and activation choice, the delivery of output the
// eager flush held back, and the immediate re-evaluation of not/exists rules
// over a deleted event.
#include <algorithm>
#include <cstdio>
#include <type_traits>
#include <utility>

#include "engine/engine.h"
#include "network/trace_text.h"
#include "store/env.h"
#include "store/fault.h"

namespace varlox::engine {

namespace {

// Whether any rule has a not shadow, and whether any has an exists shadow.
std::pair<bool, bool> any_pn_px(const std::vector<RuleNet>& nets) {
  bool pn = false, px = false;
  for (const RuleNet& net : nets) {
    pn |= net.not_shadow.has_value();
    px |= net.exists_shadow.has_value();
  }
  return {pn, px};
}

bool has_insert_event(const std::vector<CondEvent>& evs, FactId f) {
  for (const CondEvent& ev : evs)
    if (ev.kind == 1 && ev.fact == f) return true;
  return false;
}

void erase_first_insert_event(std::vector<CondEvent>& evs, FactId f) {
  for (auto it = evs.begin(); it != evs.end(); ++it) {
    if (it->kind == 1 && it->fact == f) {
      evs.erase(it);
      return;
    }
  }
}

// A pattern-1 delete event goes at the end, or, while rule actions retract,
// before the trailing run of inserts stamped with the same recency.
void insert_delete_event(std::vector<CondEvent>& evs, FactId f, uint64_t r, bool rhs_retracting) {
  auto pos = evs.end();
  if (rhs_retracting) {
    while (pos != evs.begin() && std::prev(pos)->kind == 1 && std::prev(pos)->recency == r) --pos;
  }
  evs.insert(pos, CondEvent{f, 0, r});
}

// Calls `visit` with each shadow the rule keeps, in a fixed order: the
// event shadows (of a not, then of an exists event pattern), then the not
// and exists shadows of plain patterns. Every feed of one outside change
// visits them in this order.
template <typename Visit>
void for_each_shadow(RuleNet& net, Visit&& visit) {
  if (net.event_not) visit(*net.event_not);
  if (net.event_exists) visit(*net.event_exists);
  if (net.not_shadow) visit(*net.not_shadow);
  if (net.exists_shadow) visit(*net.exists_shadow);
}

// The event-window shadows watch both of their patterns in the outside
// change feeds; the not/exists shadows take the changes of their pattern 1
// from propagation (shadows_cond_insert, shadows_cond_delete).
template <typename S>
inline constexpr bool kWatchesCondOutside =
    std::is_same_v<std::remove_cvref_t<S>, EventNotShadow> || std::is_same_v<std::remove_cvref_t<S>, EventExistsShadow>;

}  // namespace

void Engine::shadows_on_insert(FactId f, bool due_now) {
  const TypeId t = store.facts.at(f.v).type;
  const uint32_t e = entry_point_of(f);
  for (RuleNet& net : network.rule_nets) {
    for_each_shadow(net, [&](auto& s) {
      // Pattern-1 facts of the not/exists shadows are fed by propagation.
      if constexpr (kWatchesCondOutside<decltype(s)>)
        if (s.watches_cond(t, e)) s.on_cond_insert(f, due_now);
      if (s.watches_member(t, e)) s.on_member_insert(f);
    });
  }
}

void Engine::shadows_on_update(FactId f) {
  const TypeId t = store.facts.at(f.v).type;
  const uint32_t e = entry_point_of(f);
  for (std::size_t r = 0; r < network.rule_nets.size(); ++r) {
    RuleNet& net = network.rule_nets[r];
    for_each_shadow(net, [&](auto& s) {
      if (s.watches_member(t, e)) s.on_member_update(f);
    });
    // An exists shadow also follows whether its pattern-1 facts pass the
    // pattern's tests (the shadow's pass count; propagation feeds only
    // inserts and deletes).
    if (!net.exists_shadow) continue;
    ExistsShadow& s = *net.exists_shadow;
    if (!s.watches_cond(t, e)) continue;
    const bool now = network.alpha_passes_fields(r, 1, f);
    auto it = s.passes.find(f);
    const bool before = it != s.passes.end() && it->second;
    s.passes[f] = now;
    if (before && !now) {
      if (has_insert_event(s.cond_events, f)) {
        erase_first_insert_event(s.cond_events, f);
      } else if (std::find(s.conds.begin(), s.conds.end(), f) != s.conds.end()) {
        s.cond_events.push_back(CondEvent{f, 0, recency});
      }
      if (s.pass_count > 0) {
        if (s.pass_count == 1) s.needs_eval = false;
        --s.pass_count;
      }
    } else if (!before && now) {
      s.cond_events.push_back(CondEvent{f, 1, recency});
      if (s.pass_count++ == 0 && (!s.members.empty() || !s.pending.empty())) s.needs_eval = true;
    }
  }
}

void Engine::shadows_on_delete(FactId f) {
  const TypeId t = store.facts.at(f.v).type;
  const uint32_t e = entry_point_of(f);
  for (RuleNet& net : network.rule_nets) {
    for_each_shadow(net, [&](auto& s) {
      if constexpr (kWatchesCondOutside<decltype(s)>)
        if (s.watches_cond(t, e)) s.on_cond_delete(f);
      if (s.watches_member(t, e)) s.on_member_delete(f);
    });
  }
}

void Engine::shadows_cond_insert(FactId f) {
  const TypeId t = store.facts.at(f.v).type;
  const uint32_t e = entry_point_of(f);
  const auto [any_pn, any_px] = any_pn_px(network.rule_nets);
  if (any_pn) {
    const uint64_t r = in_fire_loop ? recency : ++recency;
    for (RuleNet& net : network.rule_nets) {
      if (!net.not_shadow || !net.not_shadow->watches_cond(t, e)) continue;
      NotShadow& s = *net.not_shadow;
      s.cond_events.push_back(CondEvent{f, 1, r});
      if (!in_fire_loop) {
        if (s.started && !s.blocked) s.needs_eval = true;
      } else if ((s.started && !s.blocked) || s.needs_eval) {
        s.eval(0);
        s.needs_eval = false;
      }
    }
  }
  if (any_px) {
    const uint64_t r = in_fire_loop ? recency : ++recency;
    for (std::size_t i = 0; i < network.rule_nets.size(); ++i) {
      RuleNet& net = network.rule_nets[i];
      if (!net.exists_shadow || !net.exists_shadow->watches_cond(t, e)) continue;
      ExistsShadow& s = *net.exists_shadow;
      const bool p = network.alpha_passes_fields(i, 1, f);
      s.passes[f] = p;
      if (!p) continue;
      s.cond_events.push_back(CondEvent{f, 1, r});
      if (s.pass_count++ == 0 && (!s.members.empty() || !s.pending.empty())) s.needs_eval = true;
      if (in_fire_loop && (s.needs_eval || !net.acts.empty() || s.delete_seen)) {
        s.eval();
        s.needs_eval = s.delete_seen = false;
      }
    }
  }
}

void Engine::shadows_cond_delete(FactId f) {
  const TypeId t = store.facts.at(f.v).type;
  const uint32_t e = entry_point_of(f);
  const auto [any_pn, any_px] = any_pn_px(network.rule_nets);
  if (any_pn) {
    const uint64_t r = in_fire_loop ? recency : ++recency;
    for (RuleNet& net : network.rule_nets) {
      if (!net.not_shadow || !net.not_shadow->watches_cond(t, e)) continue;
      NotShadow& s = *net.not_shadow;
      if (has_insert_event(s.cond_events, f)) {
        // Withdrawn before it was ever applied.
        erase_first_insert_event(s.cond_events, f);
        s.conds.erase(std::remove(s.conds.begin(), s.conds.end(), f), s.conds.end());
        continue;
      }
      insert_delete_event(s.cond_events, f, r, rhs_retracting);
      s.needs_eval = true;
      if (in_fire_loop) {
        s.eval(0);
        s.needs_eval = false;
      }
    }
  }
  if (any_px) {
    const uint64_t r = in_fire_loop ? recency : ++recency;
    for (RuleNet& net : network.rule_nets) {
      if (!net.exists_shadow || !net.exists_shadow->watches_cond(t, e)) continue;
      ExistsShadow& s = *net.exists_shadow;
      const std::size_t queued = net.acts.size();
      auto it = s.passes.find(f);
      if (it == s.passes.end()) continue;
      const bool passed = it->second;
      s.passes.erase(it);
      if (!passed) continue;
      if (has_insert_event(s.cond_events, f)) erase_first_insert_event(s.cond_events, f);
      else insert_delete_event(s.cond_events, f, r, rhs_retracting);
      if (s.pass_count > 0 && --s.pass_count == 0) s.needs_eval = false;
      if (deleting && *deleting == f) s.delete_seen = true;
      if (in_fire_loop && !s.cond_events.empty() && (s.needs_eval || queued != 0 || s.delete_seen)) {
        s.eval();
        s.needs_eval = s.delete_seen = false;
      }
    }
  }
}

void Engine::shadows_catch_up(bool first) {
  // Runs before every fire: without a shadow it must not walk every rule.
  if (!any_shadow) return;
  if (first) {
    for (RuleNet& net : network.rule_nets) {
      if (net.event_not) net.event_not->eval_window(2, FactId{}, true);
      if (net.event_exists) net.event_exists->eval_window(2, true);
      if (net.not_shadow) net.not_shadow->eval(1);
      if (net.exists_shadow) net.exists_shadow->eval();
    }
  }
  for (RuleNet& net : network.rule_nets) {
    const std::size_t n = net.acts.size();
    if (net.event_not) net.event_not->fire_loop_catch_up();
    if (net.event_exists) net.event_exists->fire_loop_catch_up();
    if (net.not_shadow) {
      NotShadow& s = *net.not_shadow;
      if (!(n == 0 && !s.needs_eval && s.started)) s.eval(1);
      s.needs_eval = false;
    }
    if (net.exists_shadow) {
      ExistsShadow& s = *net.exists_shadow;
      if (s.needs_eval || s.delete_seen) s.eval();
      s.needs_eval = s.delete_seen = false;
    }
  }
}

ActQueue::iterator Engine::static_pick(std::size_t b) {
  RuleNet& B = network.rule_nets[b];
  const CompiledRule& rule = rules[b];
  std::optional<uint32_t> pos;
  const OutputIndex* index = nullptr;
  if (rule.event_shadow) {
    pos = rule.event_shadow;
    if (rule.event_shadow_exists) {
      if (B.event_exists) index = &B.event_exists->output_index;
    } else if (B.event_not) {
      index = &B.event_not->output_index;
    }
  } else if (rule.not_shadow) {
    pos = rule.not_shadow;
    if (B.not_shadow) index = &B.not_shadow->output_index;
  } else if (rule.exists_shadow) {
    pos = rule.exists_shadow;
    if (B.exists_shadow) index = &B.exists_shadow->output_index;
  }
  if (!pos) return B.acts.begin();
  auto best = B.acts.begin();
  std::size_t best_rank = SIZE_MAX;
  for (auto it = B.acts.begin(); it != B.acts.end(); ++it) {
    std::size_t rank = SIZE_MAX;
    if (index && *pos < it->tuple.size()) {
      auto found = index->find(it->tuple[*pos]);
      if (found != index->end()) rank = found->second;
    }
    if (rank < best_rank) {
      best = it;
      best_rank = rank;
    }
  }
  return best;
}

void Engine::deliver_flush_out() {
  for (std::size_t n = 0; n < network.nodes.size(); ++n) {
    if (network.nodes[n].node.flush_out.empty()) continue;
    std::vector<network::StagedEntry<Tuple>> taken = std::move(network.nodes[n].node.flush_out);
    network.nodes[n].node.flush_out.clear();
    TupleStaged delta;
    for (auto& en : taken) {
      delta.touched.insert(en.key);
      delta.ins.push_back(std::move(en));
    }
    const auto& subs = network.nodes[n].subscribers;
    for (std::size_t i = 0; i < subs.size(); ++i) {
      if (subs[i].tag != Subscriber::Tag::Terminal) continue;
      RuleNet& q = network.rule_nets.at(subs[i].index);
      if (i == 0) {
        const bool restore = q.term.restore;
        q.term = TupleStaged::append_into_pending(std::move(q.term), delta.clone());
        q.term.restore = restore;
      } else {
        q.peer_merge_term(delta);
      }
      q.dirty = true;
      q.attention = true;
    }
  }
}

void Engine::eval_event_watchers(TypeId type) {
  for (std::size_t r = 0; r < rules.size(); ++r) {
    bool watches = false;
    for (const CompiledPattern& p : rules[r].patterns)
      if (p.type_id == type && (p.kind == CeKind::Not || p.kind == CeKind::Exists)) watches = true;
    if (!watches) continue;
    network.rule_nets[r].pending_eval = false;
    tms.forced_eval = true;
    evaluate_rule_inner(r, true);
    tms.forced_eval = false;
  }
}

}  // namespace varlox::engine
