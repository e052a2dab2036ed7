// The engine's side of the agenda (agenda/agenda_host.h): bringing rules up
// to date, truth maintenance's deferred retractions, pending queries and
// what quiescence releases; and the per-rule indexes built with the network
// (the agenda's among them).
#include <algorithm>
#include <string>

#include "engine/engine.h"
#include "store/fault.h"
#include "store/stable_sort.h"
#include "store/value_text.h"

namespace varlox::engine {

namespace {

void trace_drain(const char* phase, std::size_t r, const Tuple& t) {
  if (tms_debug()) tms_trace(std::string("TMS drain[") + phase + "] r" + std::to_string(r) + " " + store::debug(t) + "\n");
}

}  // namespace

void Engine::index_rules() {
  rhs_snap_reads.clear();
  rhs_cell_reads.clear();
  for (const CompiledRule& rule : rules) {
    rhs_snap_reads.push_back(rhs_snap_reads_of(rule));
    rhs_cell_reads.push_back(rhs_cell_reads_of(rule));
  }
}

[[gnu::hot]]
void Engine::AgendaHostImpl::evaluate(std::size_t r, bool forced, const char* label) {
  Engine& e = e_;
  if (label && e.eval_debug) dbg_eval(label, r);
  if (forced) e.prop.evaluate_forced(r);
  else e.prop.evaluate_unforced(r, false);
}

// The eager flush only visits no-loop and dynamic-salience rules, and then
// the facts truth maintenance materialised: without either it does nothing.
void Engine::AgendaHostImpl::flush_eager() {
  if (e_.agenda.any_eager_rule || !e_.tms.materialized.empty()) e_.prop.eager_flush();
}

bool Engine::AgendaHostImpl::any_deferred() const { return !e_.tms.deferred.empty(); }

bool Engine::AgendaHostImpl::has_deferred(std::size_t r) const { return e_.tms.has_deferred_of(static_cast<uint32_t>(r)); }

bool Engine::AgendaHostImpl::trace_linked(std::size_t k) const {
  bool lk = true;
  for (std::size_t p = 0; p < e_.rules[k].patterns.size() && lk; ++p) lk = e_.prop.network_state().pos_linked(k, p);
  return lk;
}

void Engine::AgendaHostImpl::drain_query(uint32_t q) { e_.drain_query_nodes(q); }

// Further ahead: the parts of the rule's network record a firing of a
// one-pattern rule reads (its flags and the front of its activation queue,
// then its sequence numbers and the head of its stage-0 list, two lines),
// and its compiled actions. One ahead (the record has arrived): its stage-0
// entries and its alpha site.
void Engine::AgendaHostImpl::prefetch(std::size_t r, int ahead) const {
  const MatchNetwork& n = e_.prop.network_state();
  if (r >= n.rule_nets.size() || r >= e_.rules.size()) return;
  const RuleNet& net = n.rule_nets[r];
  if (ahead >= 2) {
    auto lines = [](const void* from, const void* to) {
      for (auto* p = static_cast<const char*>(from); p < static_cast<const char*>(to); p += 64) __builtin_prefetch(p);
    };
    const char* base = reinterpret_cast<const char*>(&net);
    lines(base, base + 256);
    __builtin_prefetch(&net.act_seq_of);
    __builtin_prefetch(&net.s0.entries());
    __builtin_prefetch(&e_.rules[r].actions);
    return;
  }
  if (!net.s0.entries().empty()) __builtin_prefetch(net.s0.entries().data());
  if (net.lia0 < n.alpha_sites.size()) __builtin_prefetch(&n.alpha_sites[net.lia0]);
}

[[gnu::hot]]
bool Engine::AgendaHostImpl::settle_fired(std::size_t l, bool higher, bool peer) {
  Engine& e = e_;
  TruthMaintenance& tms = e.tms;
  const uint32_t l32 = static_cast<uint32_t>(l);
  if (higher) {
    tms.forced_eval = false;
    return true;
  }
  // (The common case, nothing deferred at all, is read without a scan.)
  auto none = [&] { return tms.deferred.empty() && tms.exp_deferred.empty(); };
  if (!peer || (!none() && (tms.has_exp_deferred_of(l32) || tms.has_deferred_of(l32))))
    evaluate(l, true, "post-fire-force");
  tms.forced_eval = false;
  // The evaluation may have deferred some.
  if (none() || (!tms.has_deferred_of(l32) && !tms.has_exp_deferred_of(l32))) return true;
  // Retractions deferred during the firing are settled now: first the
  // expiry ones, then those whose flags allow it. An expiry one whose event
  // is still to be retracted stays for the retraction at quiescence.
  for (;;) {
    auto it = std::find_if(tms.exp_deferred.begin(), tms.exp_deferred.end(),
                           [&](const auto& d) { return d.first == l && !tms.exp_deferral_holds(d.second); });
    if (it == tms.exp_deferred.end()) break;
    Tuple t = std::move(it->second);
    tms.exp_deferred.erase(it);
    trace_drain("post-fire-exp", l, t);
    tms.on_terminal_del(l, t);
    if (!e.agenda.take_step()) return false;
  }
  const uint8_t skip = peer ? 0x12 : 0x10;
  const bool nl_or_dyn = e.rules[l].def.no_loop || !e.rules[l].salience.is_static;
  for (;;) {
    auto it = std::find_if(tms.deferred.begin(), tms.deferred.end(),
                           [&](const DeferredAct& d) { return d.rule == l && !(d.flags & skip); });
    if (it == tms.deferred.end()) break;
    DeferredAct item = std::move(*it);
    tms.deferred.erase(it);
    trace_drain("post-fire-continue", l, item.tuple);
    for (std::size_t x = 0; x < e.rules.size(); ++x)
      if (x != l && e.rule_family[x] == e.rule_family[l]) evaluate(x, false, nullptr);
    tms.churn_del_group(l, item.tuple);
    if ((item.flags & 0x06) == 0x06 && nl_or_dyn) tms.mf_teardown_reverse(l, item.tuple);
    tms.churn = std::make_pair(l32, item.tuple);
    tms.on_terminal_del(l, item.tuple);
    tms.churn.reset();
    if (e.rules[l].def.no_loop && tms.not_leads_one_positive(l) && tms.left_death(l, item.tuple))
      std::erase_if(tms.parked, [&](const auto& p) { return p.first == l; });
    if (!e.agenda.take_step()) return false;
  }
  evaluate(l, false, "post-fire-deferred");
  return true;
}

void Engine::AgendaHostImpl::drain_deferred(std::size_t b) {
  Engine& e = e_;
  TruthMaintenance& tms = e.tms;
  for (;;) {
    auto it = std::find_if(tms.deferred.begin(), tms.deferred.end(),
                           [&](const DeferredAct& d) { return d.rule == b; });
    if (it == tms.deferred.end()) break;
    DeferredAct item = std::move(*it);
    tms.deferred.erase(it);
    trace_drain("pop", b, item.tuple);
    for (std::size_t x = 0; x < e.rules.size(); ++x)
      if (x != b && e.rule_family[x] == e.rule_family[b]) evaluate(x, false, nullptr);
    tms.churn_del_group(b, item.tuple);
    tms.on_terminal_del(b, item.tuple);
  }
}

// Due timers first, then expired events, then the retractions left over,
// then (with event types) the rules whose exists nodes hold staged work.
AgendaHost::Release Engine::AgendaHostImpl::release_at_quiescence() {
  Engine& e = e_;
  TruthMaintenance& tms = e.tms;
  // Withdraws the retractions deferred past expiry, taken out first since
  // withdrawing one may defer more.
  auto drain_exp_deferred = [&](const char* label) {
    auto items = std::move(tms.exp_deferred);
    tms.exp_deferred.clear();
    for (auto& [r, t] : items) {
      trace_drain(label, r, t);
      tms.on_terminal_del(r, t);
    }
  };
  bool progressed = false;
  if (e.event_clock.timer_due()) {
    for (TimerEntry& te : e.event_clock.take_due_timers()) {
      bool alive = true;
      for (FactId f : te.tuple)
        if (!e.store.facts.at(f.v).alive) alive = false;
      if (!alive) continue;
      MatchNetwork& net = e.prop.network_state();
      SharedNode& t = net.nodes.at(te.node);
      t.node.released_not.push_back(network::ReleasedNot{te.tuple, te.origin});
      // The node may be shared: whichever rule evaluates it first hands the
      // released child to every rule below it, so each of them must be
      // brought up to date, not only the node's owner.
      for (uint32_t k = net.node_rule_start.at(te.node); k < net.node_rule_start.at(te.node + 1); ++k) {
        RuleNet& q = net.rule_nets.at(net.node_rule_list[k]);
        q.dirty = true;
        q.attention = true;
        q.timer_woken = true;
      }
      progressed = true;
    }
  }
  if (progressed) return Release::Woke;
  // Expired events, then the truth-maintenance retractions left over.
  if (!e.event_clock.due_now().empty()) {
    std::vector<FactId> due = e.event_clock.take_due();
    {
      Propagator::ExpiryScope expiry = e.prop.expiry_scope();
      for (FactId f : due) {
        if (!e.store.alive(f)) continue;
        try {
          e.delete_fact(f);
        } catch (const EngineError&) {
          // An expiry delete's error is dropped; the others still go.
        }
      }
    }
    tms.expiring_facts.clear();
    drain_exp_deferred("quiescence-exp");
    return Release::Drained;
  }
  if (!tms.exp_deferred.empty()) {
    drain_exp_deferred("quiescence-bare");
    return Release::Drained;
  }
  if (!tms.deferred.empty()) {
    auto items = std::move(tms.deferred);
    tms.deferred.clear();
    for (DeferredAct& d : items) {
      trace_drain("quiescence-starved", d.rule, d.tuple);
      tms.on_terminal_del(d.rule, d.tuple);
    }
    return Release::Drained;
  }
  if (!e.event_clock.any_declared()) return Release::Nothing;
  e.shadows.settle_at_quiescence();
  bool marked = false;
  // Each rule is marked once, for the first of its exists nodes that holds
  // staged right input of a type without event semantics.
  MatchNetwork& net = e.prop.network_state();
  const std::vector<MatchNetwork::RuleNode>& watch = net.exists_watch;
  for (std::size_t i = 0; i < watch.size(); ++i) {
    const uint32_t r = watch[i].rule;
    const SharedNode& t = net.nodes.at(watch[i].node);
    if (!staged_nonempty(t.node.staged_right) || e.event_clock.declared(e.rules[t.rule].patterns[t.pos].type_id))
      continue;
    RuleNet& R = net.rule_nets[r];
    if (!(R.attention && R.dirty)) {
      R.attention = R.dirty = true;
      marked = true;
    }
    while (i + 1 < watch.size() && watch[i + 1].rule == r) ++i;
  }
  return marked ? Release::Woke : Release::Nothing;
}

}  // namespace varlox::engine
