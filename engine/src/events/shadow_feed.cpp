// The feeds of the shadow evaluators: each kind's answer to the feed
// interface (shadows.h), and the ShadowSet that hands every shadow the
// changes of its two watched patterns, runs the fire loop's catch-up and
// chooses the activation a shadowed rule fires next.
#include <algorithm>
#include <utility>

#include "events/shadow_set.h"

namespace varlox::engine {

namespace {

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

}  // namespace

// ---- EventNotShadow and EventExistsShadow ------------------------------------
// The rest of their feed interface is EventWindowFeed's (shadows.h).

void EventNotShadow::close_first() { eval_window(2, FactId{}, true); }

void EventExistsShadow::close_first() { eval_window(2, true); }

// ---- NotShadow -----------------------------------------------------------------
// The not/exists shadows of plain patterns take the inserts and deletes of
// their pattern 1 from propagation, as pattern-1 events applied by their
// next evaluation (at once inside the fire loop).

void NotShadow::outside_insert(FactId f, bool, bool member, bool) {
  if (member) on_member_insert(f);
}
void NotShadow::outside_update(FactId f, bool, bool member, const ShadowFeed&) {
  if (member) on_member_update(f);
}
void NotShadow::outside_delete(FactId f, bool, bool member) {
  if (member) on_member_delete(f);
}

void NotShadow::cond_insert(FactId f, const ShadowFeed& feed) {
  cond_events.push_back(CondEvent{f, 1, feed.not_stamp});
  if (!feed.in_fire_loop) {
    if (started && !blocked) needs_eval = true;
  } else if ((started && !blocked) || needs_eval) {
    eval(0);
    needs_eval = false;
  }
}

void NotShadow::cond_delete(FactId f, const ShadowFeed& feed) {
  if (has_insert_event(cond_events, f)) {
    // Withdrawn before it was ever applied.
    erase_first_insert_event(cond_events, f);
    conds.erase(std::remove(conds.begin(), conds.end(), f), conds.end());
    return;
  }
  insert_delete_event(cond_events, f, feed.not_stamp, feed.rhs_retracting);
  needs_eval = true;
  if (feed.in_fire_loop) {
    eval(0);
    needs_eval = false;
  }
}

void NotShadow::expire(FactId) {}
void NotShadow::close_first() { eval(1); }

void NotShadow::catch_up(const ShadowFeed& feed) {
  if (!(feed.host.queued_activations(feed.rule) == 0 && !needs_eval && started)) eval(1);
  needs_eval = false;
}

void NotShadow::settle_at_quiescence() {}

// ---- ExistsShadow -----------------------------------------------------------------
// Besides the pattern-1 inserts and deletes, an exists shadow follows
// whether its pattern-1 facts pass the pattern's tests (its pass count):
// an outside update may change that, and propagation feeds only inserts and
// deletes.

void ExistsShadow::outside_insert(FactId f, bool, bool member, bool) {
  if (member) on_member_insert(f);
}

void ExistsShadow::outside_update(FactId f, bool cond, bool member, const ShadowFeed& feed) {
  if (member) on_member_update(f);
  if (!cond) return;
  const bool now = feed.host.passes_pattern(feed.rule, 1, f);
  auto it = passes.find(f);
  const bool before = it != passes.end() && it->second;
  passes[f] = now;
  if (before && !now) {
    if (has_insert_event(cond_events, f)) {
      erase_first_insert_event(cond_events, f);
    } else if (std::find(conds.begin(), conds.end(), f) != conds.end()) {
      cond_events.push_back(CondEvent{f, 0, feed.exists_stamp});
    }
    if (pass_count > 0) {
      if (pass_count == 1) needs_eval = false;
      --pass_count;
    }
  } else if (!before && now) {
    cond_events.push_back(CondEvent{f, 1, feed.exists_stamp});
    if (pass_count++ == 0 && (!members.empty() || !pending.empty())) needs_eval = true;
  }
}

void ExistsShadow::outside_delete(FactId f, bool, bool member) {
  if (member) on_member_delete(f);
}

void ExistsShadow::cond_insert(FactId f, const ShadowFeed& feed) {
  const bool p = feed.host.passes_pattern(feed.rule, 1, f);
  passes[f] = p;
  if (!p) return;
  cond_events.push_back(CondEvent{f, 1, feed.exists_stamp});
  if (pass_count++ == 0 && (!members.empty() || !pending.empty())) needs_eval = true;
  if (feed.in_fire_loop && (needs_eval || feed.host.queued_activations(feed.rule) != 0 || delete_seen)) {
    eval();
    needs_eval = delete_seen = false;
  }
}

void ExistsShadow::cond_delete(FactId f, const ShadowFeed& feed) {
  auto it = passes.find(f);
  if (it == passes.end()) return;
  const bool passed = it->second;
  passes.erase(it);
  if (!passed) return;
  if (has_insert_event(cond_events, f)) erase_first_insert_event(cond_events, f);
  else insert_delete_event(cond_events, f, feed.exists_stamp, feed.rhs_retracting);
  if (pass_count > 0 && --pass_count == 0) needs_eval = false;
  if (feed.deleting && *feed.deleting == f) delete_seen = true;
  if (feed.in_fire_loop && !cond_events.empty() &&
      (needs_eval || feed.host.queued_activations(feed.rule) != 0 || delete_seen)) {
    eval();
    needs_eval = delete_seen = false;
  }
}

void ExistsShadow::expire(FactId) {}
void ExistsShadow::close_first() { eval(); }

void ExistsShadow::catch_up(const ShadowFeed&) {
  if (needs_eval || delete_seen) eval();
  needs_eval = delete_seen = false;
}

void ExistsShadow::settle_at_quiescence() {
  if (cond_events.empty()) return;
  eval();
  needs_eval = delete_seen = false;
}

// ---- ShadowSet -----------------------------------------------------------------

void ShadowSet::clear() {
  slots_.clear();
  slot_of_.clear();
  any_not_ = any_exists_ = false;
}

void ShadowSet::add(std::size_t rule, uint32_t pos, Shadow s, TypeId cond, uint32_t cond_ep, TypeId member,
                    uint32_t member_ep) {
  if (slot_of_.size() <= rule) slot_of_.resize(rule + 1, kNone);
  slot_of_[rule] = static_cast<uint32_t>(slots_.size());
  any_not_ |= std::holds_alternative<NotShadow>(s);
  any_exists_ |= std::holds_alternative<ExistsShadow>(s);
  std::visit([&](ShadowWatch& w) { w.watch(cond, cond_ep, member, member_ep); }, s);
  slots_.push_back(Slot{static_cast<uint32_t>(rule), pos, std::move(s)});
}

void ShadowSet::on_insert(FactId f, bool due_now) {
  const TypeId t = store_.facts.at(f.v).type;
  const uint32_t e = entry_point_of(f);
  each([&](auto& s, std::size_t) { s.outside_insert(f, s.watches_cond(t, e), s.watches_member(t, e), due_now); });
}

void ShadowSet::on_update(FactId f) {
  const TypeId t = store_.facts.at(f.v).type;
  const uint32_t e = entry_point_of(f);
  each([&](auto& s, std::size_t rule) {
    s.outside_update(f, s.watches_cond(t, e), s.watches_member(t, e), feed(rule));
  });
}

void ShadowSet::on_delete(FactId f) {
  const TypeId t = store_.facts.at(f.v).type;
  const uint32_t e = entry_point_of(f);
  each([&](auto& s, std::size_t) { s.outside_delete(f, s.watches_cond(t, e), s.watches_member(t, e)); });
}

template <class Fn>
void ShadowSet::each_cond_watcher(FactId f, const EngineState& st, Fn&& fn) {
  if (slots_.empty()) return;
  const TypeId t = store_.facts.at(f.v).type;
  const uint32_t e = entry_point_of(f);
  // Outside the fire loop every pattern-1 change takes a fresh stamp, one
  // for the not shadows and then one for the exists shadows (each bump is
  // made when some rule keeps a shadow of that kind, whether or not one
  // watches the fact).
  uint64_t not_stamp = 0, exists_stamp = 0;
  if (any_not_) not_stamp = st.in_fire_loop ? recency_ : ++recency_;
  if (any_exists_) exists_stamp = st.in_fire_loop ? recency_ : ++recency_;
  each([&](auto& s, std::size_t rule) {
    if (!s.watches_cond(t, e)) return;
    fn(s, ShadowFeed{host_, rule, not_stamp, exists_stamp, st.in_fire_loop, st.rhs_retracting, st.deleting});
  });
}

void ShadowSet::cond_insert(FactId f, const EngineState& st) {
  each_cond_watcher(f, st, [&](auto& s, const ShadowFeed& feed) { s.cond_insert(f, feed); });
}

void ShadowSet::cond_delete(FactId f, const EngineState& st) {
  each_cond_watcher(f, st, [&](auto& s, const ShadowFeed& feed) { s.cond_delete(f, feed); });
}

void ShadowSet::on_expire(FactId f) {
  each([&](auto& s, std::size_t) { s.expire(f); });
}

void ShadowSet::catch_up(bool first) {
  // Every shadow is closed before any catches up.
  if (first) each([](auto& s, std::size_t) { s.close_first(); });
  each([&](auto& s, std::size_t rule) { s.catch_up(feed(rule)); });
}

void ShadowSet::settle_at_quiescence() {
  each([](auto& s, std::size_t) { s.settle_at_quiescence(); });
}

void ShadowSet::clear_outputs() {
  for (Slot& slot : slots_)
    std::visit(
        [](ShadowWatch& w) {
          w.output.clear();
          w.output_index.clear();
        },
        slot.shadow);
}

ActQueue::iterator ShadowSet::pick(std::size_t rule, ActQueue& acts) const {
  const uint32_t k = rule < slot_of_.size() ? slot_of_[rule] : kNone;
  if (k == kNone) return acts.begin();
  const Slot& slot = slots_[k];
  const OutputIndex& index = std::visit([](const ShadowWatch& w) -> const OutputIndex& { return w.output_index; },
                                        slot.shadow);
  auto best = acts.begin();
  std::size_t best_rank = SIZE_MAX;
  for (auto it = acts.begin(); it != acts.end(); ++it) {
    std::size_t rank = SIZE_MAX;
    if (slot.pos < it->tuple.size()) {
      auto found = index.find(it->tuple[slot.pos]);
      if (found != index.end()) rank = found->second;
    }
    if (rank < best_rank) {
      best = it;
      best_rank = rank;
    }
  }
  return best;
}

}  // namespace varlox::engine
