// The propagator's roads: how each kind of change (a fact stored, changed or
// retracted, the first fire's priming) reaches the network, with the modes
// it runs under and the stage-0 windows closed at its end.
//
// A stored fact takes one road whoever stored it; what differs by origin:
// - before the first fire nothing is carried (the priming carries every
//   stored fact); inside a fire the network is always primed;
// - a fact stored from outside first lets the accumulate work queued by
//   earlier outside operations catch up (an outside delete under an
//   accumulate over an event type queues its accumulate side), so that the
//   new fact meets the accumulate nodes as they stand; an action's fact is
//   carried in at once, the queued work waiting for the fire's next step;
// - the eager flush after it runs only with event types declared.
// What is done to a stored fact before it reaches the network (its expiry,
// time windows, shadows, truth maintenance's record) is the engine's
// (Engine::stage_stored and the insert action).
#include "propagate/propagator.h"

#include <algorithm>

#include "store/fault.h"

namespace varlox::engine {

Propagator::Propagator(Lower lower, PropagateHost& host)
    : store(lower.store),
      rules(lower.rules),
      rule_family(lower.rule_family),
      queries(lower.queries),
      query_pending(lower.query_pending),
      agenda(lower.agenda),
      tms(lower.tms),
      accumulators(lower.accumulators),
      event_clock(lower.event_clock),
      shadows(lower.shadows),
      firing_record(lower.firing_record),
      interrupt(lower.interrupt),
      in_fire_loop(lower.in_fire_loop),
      host_(host),
      network(lower.store, lower.rules, lower.fact_entry_point) {}

void Propagator::reset() {
  updating.reset();
  touched_rules.clear();
  walk.trg = TupleStaged();
  walk.prev = TupleStaged();
  expiring = rhs_retracting = false;
  deleting.reset();
  rule_flags.clear();
  network.clear();
  movable_rules.clear();
  primed_ = false;
}

void Propagator::build(const std::vector<std::vector<std::string>>& keys) {
  network.build(keys, event_clock, shadows);
  event_clock.set_windows(network.window_specs());
  check(network.rule_nets.size() >= rules.size(), "rule index out of range");
  network.index_links();
  agenda.index_rules(network.rule_nets);
}

// ---- A fact stored ------------------------------------------------------------

void Propagator::fact_stored(FactId f, TypeId type, Origin origin) {
  if (!primed_) return;
  // Only the eager flush reads the snapshot, and it runs only with event
  // types declared.
  const bool events = event_clock.any_declared();
  StageSnapshot snap;
  if (events) [[unlikely]] {
    snap = network.stage_snapshot(rule_flags);
    // The queued accumulate work may reach any accumulate node.
    if (!origin) network.record_acc_nodes();
  }
  if (!origin) accumulators.drain_pending();
  on_insert(f, origin);
  network.close_s0_windows();
  if (events) [[unlikely]] flush_event_changes(std::move(snap), true, type);
}

store::Status Propagator::logical_stored(std::size_t r, const Tuple& t, TypeId type, const std::vector<Value>& vals) {
  auto made = tms.justify(r, t, type, vals);
  if (!made) return store::Error{made.error()};
  if (auto m = *made) on_insert(*m, Origin(r));
  network.close_s0_windows();
  return store::ok();
}

// ---- A fact changed -------------------------------------------------------------

// From outside, an event type's update is flushed eagerly at once (its
// touched rules and movable tuples recorded under the update's mode); an
// update action's change waits for the agenda's eager flush before its next
// choice, and the shadows already saw the firing.
void Propagator::fact_changed(FactId fact, uint64_t mask, Origin origin) {
  if (origin) {
    on_update(fact, mask, origin);
    network.close_s0_windows();
    return;
  }
  if (shadows.any()) shadows.on_update(fact);
  if (!primed_) return;
  const TypeId type = store.facts[fact.v].type;
  if (!event_clock.declared(type)) {
    on_update(fact, mask, std::nullopt);
    network.close_s0_windows();
    return;
  }
  StageSnapshot snap = network.stage_snapshot(rule_flags);
  network.record_type(type);
  ModeScope<Updating> mode(updating, Updating{mask, fact, type});
  touched_rules.clear();
  on_update(fact, mask, std::nullopt);
  network.close_s0_windows();
  flush_event_changes(std::move(snap), true, type);
  touched_rules.clear();
}

// ---- A fact retracted -----------------------------------------------------------

void Propagator::retract_outside(FactId fact) {
  // Truth maintenance decides which fact the delete removes; when it
  // absorbs the delete nothing changes.
  auto route = tms.route_delete(fact, false);
  if (!route) return;
  const FactId g = route->fact;
  if (!store.facts.at(g.v).alive) return;
  store.kill(g);
  if (!expiring && shadows.any()) shadows.on_delete(g);
  if (!primed_) return;
  const TypeId type = store.facts[g.v].type;
  bool under_acc = false;
  if (!expiring && event_clock.declared(type)) {
    for (const SharedNode& t : network.nodes) {
      const CompiledPattern& p = rules[t.rule].patterns[t.pos];
      if (p.type_id == type && p.acc && p.role.kind != SubRole::Kind::Member) {
        under_acc = true;
        break;
      }
    }
  }
  if (expiring) {
    on_delete(g, std::nullopt, false);
  } else if (under_acc) {
    // The accumulate side of an event's retraction is applied with the
    // queued accumulate work.
    ModeScope<FactId> mode(deleting, g);
    on_delete(g, std::nullopt, true);
    accumulators.queue_delete(g);
  } else {
    ModeScope<FactId> mode(deleting, g);
    on_delete(g, std::nullopt, false);
  }
  network.close_s0_windows();
  // A not or exists pattern over an event type sees the retraction at once.
  if (!expiring && event_clock.declared(type)) event_clock.evaluate_watchers(type);
}

store::Status Propagator::retract_by_action(std::size_t r, FactId f) {
  // Truth maintenance decides which fact the delete removes, if any,
  // and whether a waiting logical insertion takes its place.
  if (store.facts.at(f.v).alive) {
    if (auto d = tms.route_delete(f, true)) {
      if (store.alive(d->fact)) {
        store.kill(d->fact);
        on_delete(d->fact, Origin(r), false);
        if (primed_ && event_clock.declared(store.facts[d->fact.v].type))
          event_clock.evaluate_watchers(store.facts[d->fact.v].type);
      }
      if (d->reinsert) {
        auto m = tms.materialize(d->reinsert->first, std::move(d->reinsert->second));
        if (!m) return store::Error{m.error()};
      }
    }
  }
  network.close_s0_windows();
  return store::ok();
}

// ---- The first fire ---------------------------------------------------------------

void Propagator::prepare_priming() {
  primed_ = true;
  for (SharedNode& t : network.nodes) t.node.multi_term_priming = t.subscribers.size() >= 2;
  for (SharedNode& t : network.nodes) {
    const auto& subs = t.subscribers;
    for (std::size_t i = 1; i < subs.size(); ++i) {
      if (subs[i].tag != Subscriber::Tag::NextNode) continue;
      for (std::size_t j = i + 1; j < subs.size(); ++j) {
        if (subs[j].tag == Subscriber::Tag::Terminal) {
          network.nodes.at(subs[i].index).node.peer_node = true;
          break;
        }
      }
    }
  }
}

std::optional<uint32_t> Propagator::prime(uint32_t from) {
  // The facts stored before the priming: those it stores meanwhile (truth
  // maintenance, accumulate results) are carried by their own roads.
  const auto count = static_cast<uint32_t>(store.facts.size());
  uint32_t i = from;
  if (i < count && prime_batch_ready()) {
    // The same priming in batches where nothing between two facts can
    // tell (propagate_prime.cpp).
    const uint32_t stop = prime_batched(i, count);
    if (stop < count) return stop;
    return std::nullopt;
  }
  for (; i < count; ++i) {
    // Between two facts the priming can stop and be taken up again.
    if (interrupt.at_boundary()) return i;
    if (!store.facts[i].alive) continue;
    FactId f{i};
    StageSnapshot snap;
    if (event_clock.any_declared()) snap = network.stage_snapshot(rule_flags);
    on_insert(f, std::nullopt);
    flush_event_changes(std::move(snap), false, store.facts[i].type);
  }
  return std::nullopt;
}

void Propagator::after_priming() {
  accumulators.drain_pending();
  deliver_flush_out();
}

// ---- Rules ----------------------------------------------------------------------

void Propagator::evaluate_forced(std::size_t r) {
  check(r < network.rule_nets.size(), "rule index out of range");
  network.rule_nets[r].pending_eval = false;
  tms.forced_eval = true;
  evaluate_rule_inner(r, true);
  tms.forced_eval = false;
}

void Propagator::evaluate_unforced(std::size_t r, bool tms_forced) {
  network.rule_nets[r].pending_eval = false;
  tms.forced_eval = tms_forced;
  evaluate_rule_inner(r, false);
  tms.forced_eval = false;
}

void Propagator::fire_ended() {
  network.forget_restore_places();
  for (uint32_t r : movable_rules)
    if (r < network.rule_nets.size()) network.rule_nets[r].movable.clear();
  movable_rules.clear();
  for (uint32_t n : network.temporal_nodes) network.nodes[n].node.epoch_reset(arrival);
  ++fire_epoch;
  ++fire_count;
}

}  // namespace varlox::engine
