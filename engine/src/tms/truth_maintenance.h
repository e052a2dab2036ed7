// Truth maintenance as a component of the engine: the state of logical
// insertions (TmsState, tms/tms.h) with the operations that run over it.
//
// It reads and writes the fact store and reads the compiled rules, the rule
// families and the event declarations directly; it queues withdrawn
// activations in the eager flush's hold while a flush runs. What it needs of
// the network and the agenda above it goes through TmsHost (tms/tms_host.h).
//
// The state stays open to the engine: rule evaluation, the agenda and the
// fire loop fill and drain its per-firing lists (the deferred and parked
// activations, the change records of the last evaluation, forced_eval).
//
// Errors: a refusal of the store comes back as store::Expected; a broken
// invariant is an internal fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "compiler/compiled_rule.h"
#include "compiler/program.h"
#include "events/flush_hold.h"
#include "network/tuple.h"
#include "store/expected.h"
#include "store/fact_store.h"
#include "store/value.h"
#include "tms/tms.h"
#include "tms/tms_host.h"

namespace varlox::engine {

class TruthMaintenance : public TmsState {
 public:
  // What the component reads and writes below it. Only references are
  // kept: the engine may hand over members it has not constructed yet.
  struct Lower {
    store::FactStore& store;
    const std::vector<CompiledRule>& rules;
    const std::vector<uint64_t>& rule_family;  // source-rule number per rule
    const std::unordered_map<TypeId, EventDecl>& events;  // declared event types
    const bool& expiring;  // expired events are being retracted
    FlushHold& flush_hold;
  };
  TruthMaintenance(Lower lower, TmsHost& host) : low_(lower), host_(host) {}
  TruthMaintenance(const TruthMaintenance&) = delete;
  TruthMaintenance& operator=(const TruthMaintenance&) = delete;

  // Forgets all state but the logically inserted types (the rules' own).
  void clear();

  // ---- Firing an activation (tms_stated.cpp) ------------------------------

  // Before the actions of activation (rule, tuple) run: the keys it
  // justified when it fired before (released at the end unless renewed).
  // Inline, as end_firing: both run at every firing.
  std::vector<uint32_t> begin_firing(std::size_t rule, const Tuple& tuple) {
    std::vector<uint32_t> old_keys;
    if (by_act.live != 0)
      if (const std::vector<uint32_t>* k = by_act.get(rule, tuple)) old_keys = *k;
    fired_keys.clear();
    running = std::make_pair(static_cast<uint32_t>(rule), tuple);
    return old_keys;
  }
  // After its actions: releases the keys it did not renew.
  void end_firing(std::size_t rule, const Tuple& tuple, const std::vector<uint32_t>& old_keys) {
    if (!old_keys.empty()) release_unrenewed(rule, tuple, old_keys);
    fired_keys.clear();
    running.reset();
  }
  // Justifies (type, values) for activation (rule, tuple), materialising a
  // logical fact when no fact stands for the value yet. Returns the new
  // fact (none when nothing was materialised; the caller propagates it) or
  // the store's refusal.
  store::Expected<std::optional<FactId>> justify(std::size_t rule, const Tuple& tuple, TypeId type,
                                                 const std::vector<Value>& values);
  // Records a stated fact right after it was stored.
  void note_stated(FactId fact);

  // ---- Explicit deletes (tms_route.cpp) -----------------------------------

  // Decides what an explicit delete of `fact` removes (none: nothing).
  std::optional<RouteDecision> route_delete(FactId fact, bool rhs);
  // Materialises and propagates the re-insertion of a routed rule delete;
  // the new fact or the store's refusal.
  store::Expected<FactId> materialize(TypeId type, std::vector<Value> values);

  // ---- Retracted activations and changed facts (tms_cascade.cpp) ---------

  // The truth-maintenance side of a terminal tuple withdrawn by an
  // evaluation: on_terminal_del then parked_del, at once, or, while an eager
  // flush holds pending entries out of the network, queued in
  // `flush_hold.gone_acts` until the flush has put them back
  // (run_held_gone). A retraction made meanwhile would stage its deletes
  // past the held inserts of the retracted facts, which would then come
  // back.
  // Inline: a search withdraws most of its candidates with nothing held,
  // under way, recorded or parked, and then nothing is done.
  void terminal_gone(std::size_t rule, const Tuple& tuple, network::Pos origin) {
    if (gone_does_nothing()) return;
    terminal_gone_slow(rule, tuple, origin);
  }
  // True while terminal_gone does nothing for any tuple.
  bool gone_does_nothing() const {
    return !low_.flush_hold.gone_acts && !low_.expiring && expiring_facts.empty() && exp_deferred.empty() &&
           by_act.live == 0 && parked.empty() && !tms_debug();
  }
  void run_held_gone();
  // The truth-maintenance side of a retracted terminal tuple.
  void on_terminal_del(std::size_t rule, const Tuple& tuple);
  // Whether the retraction of an activation over `tuple` waits for the expiry
  // retraction: some fact of the tuple is an expired event still alive (the
  // retraction itself clears that). The terminal delete defers on it, so a
  // drain between firings must leave such an item where it is: handing it to
  // the terminal delete would only put it back.
  bool exp_deferral_holds(const Tuple& tuple) const;
  // Releases at once the activations whose fact changed (deleted = false)
  // or died and that no longer hold.
  void eager_break(FactId fact, bool deleted);

  // ---- Parked and deferred activations (tms_parked.cpp) -------------------

  // Whether a terminal tuple of `rule` the network retracts stays on the
  // agenda: it holds a fact materialised by a routed rule delete that has
  // died since (that delete's own retraction reaches the terminal later).
  // Inline: every retracted terminal tuple asks.
  bool retraction_survives(std::size_t rule, const Tuple& tuple) const {
    return !del_survive.empty() && !tuple.empty() && retraction_survives_slow(rule, tuple);
  }
  // Whether a terminal tuple of `rule` the network inserts stays off the
  // agenda because it extends (or is) a parked tuple of the rule; a longer
  // one is parked too. Inline: every inserted terminal tuple asks.
  bool parked_prefix_takes(std::size_t rule, const Tuple& tuple) {
    return !parked.empty() && parked_prefix_takes_slow(rule, tuple);
  }
  // Forgets the parked activation (rule, tuple), if parked: an update
  // brings it back onto the agenda. Inline: every update reaching a
  // terminal asks, and the list is almost always empty.
  void unpark(std::size_t rule, const Tuple& tuple) {
    for (auto it = parked.begin(); it != parked.end(); ++it) {
      if (it->first == rule && it->second == tuple) {
        parked.erase(it);
        return;
      }
    }
  }
  // Whether the rule is one not pattern followed by one positive pattern
  // (besides the initial fact).
  bool not_leads_one_positive(std::size_t rule) const;
  // Some fact of the tuple died or no longer passes its pattern.
  bool left_death(std::size_t rule, const Tuple& tuple) const;
  // After a change of `fact` that a `not` pattern may read: revives the
  // parked activations of the rules it concerns that still hold.
  void parked_not_churn(FactId fact);
  // Before a deferred delete of activation (rule, tuple) is settled:
  // evaluates the rules outside the rule's family whose `not` patterns
  // watch the facts it alone supports.
  void churn_del_group(std::size_t rule, const Tuple& tuple);
  // Reverses, at every `not` node, the tuples blocked by each fact the
  // activation alone supports.
  void mf_teardown_reverse(std::size_t rule, const Tuple& tuple);
  // Settles the deferred deletes of `rule` due at this point of an eager
  // flush (`all`: every one); whether one was settled.
  bool flush_drain(std::size_t rule, bool all, const char* phase);
  // Revives parked activations that the death of `fact` may have unblocked.
  void sweep_revive(FactId fact, network::Pos origin);

  // ---- Reports (tms_reports.cpp) --------------------------------------------

  // Every justified fact, ordered by fact id; and one fact's entry.
  std::vector<JustificationView> justifications() const {
    return engine::justifications(*this, low_.store, low_.rules);
  }
  std::optional<JustificationView> why(FactId fact) const { return engine::why(*this, low_.store, low_.rules, fact); }

 private:
  // The equality key of a stored fact: its type and every field value.
  EqKey key_of(TypeId type, FactId fact) const;
  // Files the stated facts queued before the first logical insertion.
  void backfill();
  // Releases the keys an activation justified before and did not renew in
  // this firing.
  void release_unrenewed(std::size_t rule, const Tuple& tuple, const std::vector<uint32_t>& old_keys);
  // Runs the retraction cascade from one activation; returns the facts
  // killed at its first level, in kill order.
  std::vector<FactId> drop_act_deps(std::size_t rule, const Tuple& tuple);
  // The live logical facts this activation alone supports.
  std::vector<FactId> act_drop_victims(std::size_t rule, const Tuple& tuple) const;
  void terminal_gone_slow(std::size_t rule, const Tuple& tuple, network::Pos origin);
  bool retraction_survives_slow(std::size_t rule, const Tuple& tuple) const;
  bool parked_prefix_takes_slow(std::size_t rule, const Tuple& tuple);
  void parked_del(std::size_t rule, const Tuple& tuple, network::Pos origin);
  // Parks activation (rule, tuple) when `victim`, a fact it alone
  // supported, falls under one of the rule's own `not` patterns, with the
  // activations of its family that the victim blocks.
  void park_if_own_blocker(std::size_t rule, const Tuple& tuple, FactId victim);

  Lower low_;
  TmsHost& host_;
};

}  // namespace varlox::engine
