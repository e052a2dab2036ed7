// The shadows of a rule session's rules (shadows.h): at most one per rule,
// kept in rule order for the rules that have one, and the feeds that hand
// each shadow the changes of its two watched patterns, the fire loop's
// catch-up and the choice of the activation a shadowed rule fires next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "agenda/activation.h"
#include "events/event_host.h"
#include "events/shadows.h"
#include "store/fact_store.h"

namespace varlox::engine {

class ShadowSet {
 public:
  using Shadow = std::variant<EventNotShadow, EventExistsShadow, NotShadow, ExistsShadow>;

  // `entry_points`: each fact's entry point by fact id (beyond its end: 0).
  ShadowSet(const store::FactStore& store, const std::vector<uint32_t>& entry_points, EventHost& host)
      : store_(store), entry_points_(entry_points), host_(host) {}

  // ---- Building (with the network) -----------------------------------------

  void clear();
  // Gives `rule` (rules are added in ascending order, each at most once) the
  // shadow `s` watching pattern 1 as the condition and pattern 2 as the
  // members; `pos` is the tuple position of the member fact.
  void add(std::size_t rule, uint32_t pos, Shadow s, TypeId cond, uint32_t cond_ep, TypeId member,
           uint32_t member_ep);
  bool any() const { return !slots_.empty(); }
  // The rule's shadow of kind S, or null.
  template <class S>
  const S* get(std::size_t rule) const {
    const uint32_t k = rule < slot_of_.size() ? slot_of_[rule] : kNone;
    return k == kNone ? nullptr : std::get_if<S>(&slots_[k].shadow);
  }

  // ---- Feeds ---------------------------------------------------------------

  // The engine's state that decides how a pattern-1 change is stamped and
  // applied.
  struct EngineState {
    bool in_fire_loop = false;
    bool rhs_retracting = false;
    std::optional<FactId> deleting;  // the fact an outside delete retracts
  };
  // An insert, update and delete from outside.
  void on_insert(FactId fact, bool due_now);
  void on_update(FactId fact);
  void on_delete(FactId fact);
  // Pattern-1 inserts and deletes as propagation meets them.
  void cond_insert(FactId fact, const EngineState& st);
  void cond_delete(FactId fact, const EngineState& st);
  // The clock expired `fact` (also one already deleted).
  void on_expire(FactId fact);
  // The fire loop's catch-up before the first pick (`first`: the first fire
  // after a build or reset, which also closes every shadow).
  void catch_up(bool first);
  // The agenda found nothing to fire (with event types declared).
  void settle_at_quiescence();
  // At the end of a fire: the outputs start afresh.
  void clear_outputs();
  // The recency stamps of pattern-1 changes move on with every firing.
  void note_firing() { ++recency_; }
  void reset_recency() { recency_ = 0; }

  // ---- The fire loop's choice -----------------------------------------------

  // The activation a static-salience rule fires next: the front of its
  // queue, or for a rule with a shadow the one whose member fact comes
  // first in the shadow's output.
  ActQueue::iterator pick(std::size_t rule, ActQueue& acts) const;

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Slot {
    uint32_t rule = 0;
    uint32_t pos = 0;  // tuple position of the member fact
    Shadow shadow;
  };
  // The one dispatch: calls fn(shadow, rule) for every shadow, in rule
  // order, with the shadow as its own kind.
  template <class Fn>
  void each(Fn&& fn) {
    for (Slot& s : slots_) std::visit([&](auto& shadow) { fn(shadow, s.rule); }, s.shadow);
  }
  uint32_t entry_point_of(FactId f) const { return f.v < entry_points_.size() ? entry_points_[f.v] : 0; }
  // The pattern-1 feed of propagation (cond_insert, cond_delete): stamps the
  // change, then calls fn(shadow, feed) for each shadow watching the fact.
  template <class Fn>
  void each_cond_watcher(FactId f, const EngineState& st, Fn&& fn);
  ShadowFeed feed(std::size_t rule) const {
    return ShadowFeed{host_, rule, recency_, recency_, false, false, std::nullopt};
  }

  const store::FactStore& store_;
  const std::vector<uint32_t>& entry_points_;
  EventHost& host_;
  std::vector<Slot> slots_;        // ascending rule
  std::vector<uint32_t> slot_of_;  // by rule: its slot, or kNone
  bool any_not_ = false;           // some slot holds a NotShadow
  bool any_exists_ = false;        // some slot holds an ExistsShadow
  uint64_t recency_ = 0;
};

}  // namespace varlox::engine
