// The agenda: which rule's best activation fires next. Rules are evaluated
// lazily, so the agenda is not one global queue: each rule keeps its own
// queue and flags, and this decides, step by step, which rule to bring up
// to date and whether it then has something to fire. Every step counts
// against the step guard, which stops a cycle that would never settle.
#include <algorithm>
#include <cstdio>
#include <string>

#include "engine/engine.h"
#include "store/value_text.h"
#include "store/env.h"
#include "store/fault.h"
#include "store/stable_sort.h"

namespace varlox::engine {

namespace {

const std::string kMain = "MAIN";

// The focus is MAIN (the empty focus stack stands for it by kMain itself).
bool is_main(const std::string& focus) { return &focus == &kMain || focus == kMain; }

// The eager flush only visits no-loop and dynamic-salience rules, and then
// the facts truth maintenance materialised: without either it does nothing.
void flush_eager(Engine& e) {
  if (e.agenda.any_eager_rule || !e.tms.materialized.empty()) e.eager_flush();
}

void trace_drain(const char* phase, std::size_t r, const Tuple& t) {
  if (tms_debug()) tms_trace(std::string("TMS drain[") + phase + "] r" + std::to_string(r) + " " + store::debug(t) + "\n");
}

}  // namespace

bool Engine::of_focus(std::size_t r, const std::string& focus) const { return rules[r].agenda_group() == focus; }

uint32_t Engine::focus_group(const std::string& focus) const {
  return &focus == &kMain ? agenda.main_group : group_index(focus);
}

uint32_t Engine::group_index(const std::string& name) const {
  for (std::size_t i = 0; i < agenda.groups.size(); ++i)
    if (agenda.groups[i] == name) return static_cast<uint32_t>(i);
  return UINT32_MAX;
}

void Engine::index_rules() {
  check(rule_nets.size() >= rules.size(), "rule index out of range");
  agenda.groups.clear();
  rule_quick.assign(rules.size(), RuleQuick{});
  for (std::size_t r = 0; r < rules.size(); ++r) {
    const CompiledRule& rule = rules[r];
    RuleQuick& q = rule_quick[r];
    q.order_key = rule.def.order_key;
    uint32_t g = group_index(rule.agenda_group());
    if (g == UINT32_MAX) {
      g = static_cast<uint32_t>(agenda.groups.size());
      agenda.groups.push_back(rule.agenda_group());
    }
    q.group = g;
    if (rule.patterns.size() == 1) q.one_site = static_cast<uint32_t>(rule_nets[r].lia0);
    q.static_salience = rule.salience.is_static ? rule.salience.value : 0;
    q.dynamic_salience = !rule.salience.is_static;
    for (const CompiledPattern& p : rule.patterns)
      if (p.qce) q.query_call = true;
  }
  multi_rules.clear();
  for (std::size_t r = 0; r < rules.size(); ++r)
    if (rule_quick[r].one_site == UINT32_MAX) multi_rules.push_back(static_cast<uint32_t>(r));
  // The same reading as pos_linked, decided once per position.
  link_probes.clear();
  link_probe_start.assign(1, 0);
  for (std::size_t r = 0; r < rules.size(); ++r) {
    for (std::size_t p = 0; p < rules[r].patterns.size(); ++p) {
      LinkProbe probe = link_probe(r, p);
      if (probe.kind != LinkProbe::Always) link_probes.push_back(probe);
    }
    link_probe_start.push_back(static_cast<uint32_t>(link_probes.size()));
  }
  rhs_snap_reads.clear();
  for (const CompiledRule& rule : rules) rhs_snap_reads.push_back(rhs_snap_reads_of(rule));
  s0_cands.clear();
  s0_fills_seen = UINT64_MAX;
  link_fast = true;
  agenda.main_group = group_index(kMain);
  agenda.eager_order.clear();
  for (uint32_t r : agenda.order)
    if (r < rules.size() && (rules[r].def.no_loop || !rules[r].salience.is_static)) agenda.eager_order.push_back(r);
  agenda.any_eager_rule = !agenda.eager_order.empty();
  agenda.static_order = agenda.order.size() == rules.size();
  for (std::size_t i = 0; i < agenda.order.size() && agenda.static_order; ++i) {
    const uint32_t r = agenda.order[i];
    if (r >= rule_quick.size() || rule_quick[r].dynamic_salience) {
      agenda.static_order = false;
    } else if (i > 0) {
      const RuleQuick& a = rule_quick[agenda.order[i - 1]];
      const RuleQuick& b = rule_quick[r];
      if (a.static_salience < b.static_salience ||
          (a.static_salience == b.static_salience && a.order_key > b.order_key))
        agenda.static_order = false;
    }
  }
  // The agenda index: every rule in its group, in agenda order; the rules
  // whose flags are already on are marked, and the flags mark from now on.
  check(agenda.order.size() == rules.size(), "agenda order does not hold every rule");
  std::vector<uint32_t> group_of(rules.size());
  for (std::size_t r = 0; r < rules.size(); ++r) group_of[r] = rule_quick[r].group;
  agenda.index.build(group_of, agenda.order, static_cast<uint32_t>(agenda.groups.size()));
  for (std::size_t r = 0; r < rules.size(); ++r) {
    RuleNet& net = rule_nets[r];
    net.watch_agenda(&agenda.index, static_cast<uint32_t>(r));
    if (net.attention || net.eager_mark) agenda.index.mark(static_cast<uint32_t>(r));
  }
}

bool Engine::take_step() {
  // An error parked by an evaluation (a failed query call) ends the choice
  // at once: re-picking the still dirty rule would only fail again.
  if (agenda.error) return false;
  ++steps;
  if (steps <= step_limit) return true;
  if (!agenda.error)
    agenda.error = "agenda non-termination guard tripped at " + std::to_string(step_limit) +
                   " steps (E1-hardening backstop \xe2\x80\x94 a pre-existing temporal/TMS re-add cycle)";
  return false;
}

void Engine::run_unforced(std::size_t r, const char* label) {
  if (label && eval_debug) dbg_eval(label, r);
  rule_nets[r].pending_eval = false;
  tms.forced_eval = false;
  evaluate_rule_inner(r, false);
  tms.forced_eval = false;
}

void Engine::run_forced(std::size_t r, const char* label) {
  if (label && eval_debug) dbg_eval(label, r);
  evaluate_rule(r);
}

template <class F>
void Engine::walk_marked(uint32_t g, uint32_t from, F&& f) {
  const std::vector<uint32_t>& members = agenda.index.members(g);
  for (uint32_t i = agenda.index.next(g, from); i != AgendaIndex::kNone; i = agenda.index.next(g, i + 1)) {
    const uint32_t r = members[i];
    const RuleNet& net = rule_nets[r];
    if (!net.attention && !net.eager_mark) {
      agenda.index.unmark(g, i);
      continue;
    }
    if (f(r)) return;
  }
}

uint32_t Engine::salience_band(uint32_t g, int32_t s) const {
  const std::vector<uint32_t>& members = agenda.index.members(g);
  auto it = std::partition_point(members.begin(), members.end(),
                                 [&](uint32_t k) { return rule_quick[k].static_salience > s; });
  return static_cast<uint32_t>(it - members.begin());
}

// Choosing the next activation. After a firing the last rule is settled
// first (its own changes evaluated, its deferred retractions drained) and
// may fire again at once; otherwise the rule of the current focus with the
// greatest salience (the earliest in rule order among equals) that still
// has an activation once brought up to date fires; with none, the focus
// pops; with an empty focus stack, quiescence releases what waited for it.
//
// The walks below read only the rules marked in the agenda index (those
// whose attention or eager mark is on): every other rule is skipped by
// them anyway, so the choice costs nothing for the rules that want nothing.
std::optional<std::size_t> Engine::next_activation(std::optional<std::size_t> last) {
  steps = 0;
  if (last) {
    AfterFiring after;
    if (Decision d = settle_last(*last, after); d.answered) return d.rule;
    if (after.may_continue) {
      if (Decision d = continue_last(*last, after); d.answered) return d.rule;
    }
  }
  return choose_next();
}

// Phase A, settling the rule that fired last. Its own actions may have
// staged changes for it; they are evaluated now (forced) unless the choice
// will pick another rule first anyway: a rule of greater salience wants
// attention, or an earlier rule of equal salience does and this rule has no
// retractions deferred. Left alone, the last rule is evaluated lazily when
// the choice reaches it, like any other rule, so its new activations are
// queued at the same point as they would be without the firing shortcut.
// Deferred retractions of the firing are drained here in any case (the
// expiry ones first), each counted as a step.
Engine::Decision Engine::settle_last(std::size_t l, AfterFiring& after) {
  const uint32_t focus_g = focus_group(agenda.focus_stack.empty() ? kMain : agenda.focus_stack.back());
  RuleNet& L = rule_nets[l];
  const int32_t sl = rule_salience(l);
  bool& higher = after.higher;
  if (agenda.static_order) {
    // Only the rules above the last rule's salience (a prefix of the
    // group's agenda order) can be higher.
    walk_marked(focus_g, 0, [&](uint32_t k) {
      if (rule_quick[k].static_salience <= sl) return true;
      if (k != l && rule_nets[k].attention) higher = true;
      return higher;
    });
  } else {
    walk_marked(focus_g, 0, [&](uint32_t k) {
      if (k != l && rule_nets[k].attention && rule_salience(k) > sl) higher = true;
      return higher;
    });
  }
  // Pending queries compete in MAIN at salience 0.
  if (!higher && is_main(agenda.focus_stack.empty() ? kMain : agenda.focus_stack.back()) && sl < 0) {
    for (uint8_t q : query_pending)
      if (q) higher = true;
  }
  bool& peer = after.peer;
  if (!rules[l].def.no_loop && rules[l].salience.is_static) {
    if (agenda.static_order) {
      // The rules of equal salience stand in rule order within their band.
      walk_marked(focus_g, salience_band(focus_g, sl), [&](uint32_t k) {
        if (rule_quick[k].static_salience != sl || k >= l) return true;
        if (rule_nets[k].attention) peer = true;
        return peer;
      });
    } else {
      walk_marked(focus_g, 0, [&](uint32_t k) {
        if (k < l && rule_nets[k].attention && rule_salience(k) == sl) peer = true;
        return peer;
      });
    }
  }
  after.queued = L.acts.size();

  if (higher) {
    tms.forced_eval = false;
  } else {
    if (!(peer && !tms.has_exp_deferred_of(l) && !tms.has_deferred_of(l))) run_forced(l, "post-fire-force");
    tms.forced_eval = false;
    if (tms.has_deferred_of(l) || tms.has_exp_deferred_of(l)) {
      // Retractions deferred during the firing are settled now: first the
      // expiry ones, then those whose flags allow it.
      for (;;) {
        auto it = std::find_if(tms.exp_deferred.begin(), tms.exp_deferred.end(),
                               [&](const auto& d) { return d.first == l; });
        if (it == tms.exp_deferred.end()) break;
        Tuple t = std::move(it->second);
        tms.exp_deferred.erase(it);
        trace_drain("post-fire-exp", l, t);
        tms_on_terminal_del(l, t);
        if (!take_step()) return Decision::answer(std::nullopt);
      }
      const uint8_t skip = peer ? 0x12 : 0x10;
      const bool nl_or_dyn = rules[l].def.no_loop || !rules[l].salience.is_static;
      for (;;) {
        auto it = std::find_if(tms.deferred.begin(), tms.deferred.end(),
                               [&](const DeferredAct& d) { return d.rule == l && !(d.flags & skip); });
        if (it == tms.deferred.end()) break;
        DeferredAct item = std::move(*it);
        tms.deferred.erase(it);
        trace_drain("post-fire-continue", l, item.tuple);
        for (std::size_t x = 0; x < rules.size(); ++x)
          if (x != l && rule_family[x] == rule_family[l]) run_unforced(x, nullptr);
        tms_churn_del_group(l, item.tuple);
        if ((item.flags & 0x06) == 0x06 && nl_or_dyn) tms_mf_teardown_reverse(l, item.tuple);
        tms.churn = std::make_pair(static_cast<uint32_t>(l), item.tuple);
        tms_on_terminal_del(l, item.tuple);
        tms.churn.reset();
        if (rules[l].def.no_loop && tms_not_leads_one_positive(l) && tms_left_death(l, item.tuple))
          std::erase_if(tms.parked, [&](const auto& p) { return p.first == l; });
        if (!take_step()) return Decision::answer(std::nullopt);
      }
      run_unforced(l, "post-fire-deferred");
    }
  }
  if (L.acts.empty() && !L.dirty && !tms.has_deferred_of(l)) L.attention = false;
  agenda.focus_changed = false;
  // With nothing queued the last rule cannot continue: the choice decides.
  after.may_continue = !L.acts.empty();
  return Decision::pass();
}

// Phase A, whether the last rule fires again without a full choice. When
// it belongs to the focus group, it goes on unless the choice could pick
// another rule: the focus stack is empty (MAIN always decides by the full
// choice), a higher rule wants attention, or an equal one earlier in
// order-key order does. When its actions moved the focus to another group,
// that group's rules are brought up to date in agenda order (the order the
// choice would read them in) until one has an activation; the last rule
// goes on only when none has, none changed (no eager mark taken back, no
// pending evaluation run) and it had activations queued before settling.
Engine::Decision Engine::continue_last(std::size_t l, const AfterFiring& after) {
  RuleNet& L = rule_nets[l];
  const int32_t sl = rule_salience(l);
  const std::string& G = rules[l].agenda_group();
  const std::string& T = agenda.focus_stack.empty() ? kMain : agenda.focus_stack.back();
  const uint32_t T_g = focus_group(T);
  if (agenda.debug) {
    std::string list = "[";
    bool first = true;
    for (std::size_t k = 0; k < rules.size(); ++k) {
      if (!of_focus(k, T_g)) continue;
      bool lk = true;
      for (std::size_t p = 0; p < rules[k].patterns.size() && lk; ++p) lk = pos_linked(k, p);
      const RuleNet& K = rule_nets[k];
      if (!first) list += ", ";
      first = false;
      list += "\"r" + std::to_string(k) + "(q=" + (K.attention ? "true" : "false") +
              ",len=" + std::to_string(K.acts.size()) + ",d=" + (K.dirty ? "true" : "false") +
              ",lk=" + (lk ? "true" : "false") + ",z=" + (K.pending_eval ? "true" : "false") + ")\"";
    }
    list += "]";
    std::string line = "halt-check: l=r" + std::to_string(l) + " grp=" + G + " top=" + T + " " + list +
                       " higher=" + (after.higher ? "true" : "false") + " preq=" + std::to_string(after.queued) + "\n";
    std::fputs(line.c_str(), stderr);
  }
  // Group names are distinct: equal names, equal indexes.
  if (rule_quick[l].group == T_g) {
    bool go_b = after.higher || agenda.focus_stack.empty();
    if (!go_b && agenda.static_order) {
      // Rules of equal salience stand in order-key order within their band.
      const uint64_t key_l = rule_quick[l].order_key;
      walk_marked(T_g, salience_band(T_g, sl), [&](uint32_t k) {
        if (rule_quick[k].static_salience != sl || rule_quick[k].order_key >= key_l) return true;
        if (k != l && rule_nets[k].attention) go_b = true;
        return go_b;
      });
    } else if (!go_b) {
      walk_marked(T_g, 0, [&](uint32_t k) {
        if (k != l && rule_nets[k].attention && rule_salience(k) == sl &&
            rule_quick[k].order_key < rule_quick[l].order_key)
          go_b = true;
        return go_b;
      });
    }
    if (!go_b) {
      if (L.dirty) {
        run_forced(l, "focus-continue-force");
        if (L.acts.empty()) {
          if (!L.dirty) L.attention = false;
          flush_eager(*this);
          return Decision::answer(next_activation(std::nullopt));
        }
      }
      flush_eager(*this);
      return Decision::answer(l);
    }
    return Decision::pass();
  }
  bool touched = false;
  bool go_b = false;
  // One rule of the group: false ends the walk.
  auto visit = [&](uint32_t k) {
    RuleNet& K = rule_nets[k];
    if (K.eager_mark) {
      K.eager_mark = false;
      touched = true;
    }
    if (!K.attention) return true;
    if (!K.acts.empty()) {
      go_b = true;
      return false;
    }
    if (K.dirty) {
      touched |= K.pending_eval;
      run_unforced(k, nullptr);
      if (K.acts.empty() && !K.dirty) K.attention = false;
      if (!K.acts.empty()) {
        go_b = true;
        return false;
      }
    }
    return true;
  };
  if (agenda.static_order) {
    // The group's agenda order is its order by salience, then order key;
    // rules with neither flag on do nothing below.
    walk_marked(T_g, 0, [&](uint32_t k) { return !visit(k); });
  } else {
    // Dynamic saliences: the order is taken as they stand now.
    std::vector<uint32_t> group;
    for (uint32_t k = 0; k < rules.size(); ++k)
      if (of_focus(k, T_g)) group.push_back(k);
    varlox::stable_sort(group, [&](uint32_t a, uint32_t b) {
      int32_t sa = rule_salience(a), sb = rule_salience(b);
      if (sa != sb) return sa > sb;
      return rule_quick[a].order_key < rule_quick[b].order_key;
    });
    for (uint32_t k : group)
      if (!visit(k)) break;
  }
  if (!go_b && !touched && after.queued != 0) {
    if ((after.peer || after.higher) && L.dirty) run_forced(l, "late-continue-force");
    if (!L.acts.empty()) return Decision::answer(l);
    if (!L.dirty) L.attention = false;
  }
  return Decision::pass();
}

// Phase B, the choice, repeated until a rule is chosen or nothing is left.
std::optional<std::size_t> Engine::choose_next() {
  flush_eager(*this);
  if (!take_step()) return std::nullopt;
  for (;;) {
    std::size_t chosen = 0;
    switch (choose_round(chosen)) {
      case Round::Fire: return chosen;
      case Round::Stop: return std::nullopt;
      case Round::Stepped: continue;
      case Round::Next: break;
    }
    if (!take_step()) return std::nullopt;
  }
}

Engine::Round Engine::choose_round(std::size_t& chosen) {
  const std::string& F = agenda.focus_stack.empty() ? kMain : agenda.focus_stack.back();
  const uint32_t F_g = focus_group(F);
  // The candidate of the focus with the greatest salience, the first in
  // agenda order among equals: rules with attention, and rules holding
  // deferred retractions (those are settled when their rule is picked).
  std::optional<std::size_t> best;
  int32_t best_sal = 0;
  uint64_t best_key = 0;
  auto consider = [&](uint32_t r) {
    int32_t s = rule_salience(r);
    uint64_t key = rule_quick[r].order_key;
    if (!best || s > best_sal || (s == best_sal && key < best_key)) {
      best = r;
      best_sal = s;
      best_key = key;
      // No later rule of the agenda order can beat the first candidate.
      if (agenda.static_order) return true;
    }
    return false;
  };
  if (tms.deferred.empty()) {
    walk_marked(F_g, 0, [&](uint32_t r) { return rule_nets[r].attention && consider(r); });
  } else {
    // A rule with deferred retractions may have no flag on: every rule is
    // read.
    for (uint32_t r : agenda.order) {
      if (!(rule_nets[r].attention || tms.has_deferred_of(r))) continue;
      if (!of_focus(r, F_g)) continue;
      if (consider(r)) break;
    }
  }
  // Pending queries compete in MAIN as salience 0 with their order key;
  // picking one brings its candidate caches up to date.
  std::optional<uint32_t> best_query;
  if (is_main(F)) {
    for (uint32_t q = 0; q < queries.size() && q < query_pending.size(); ++q) {
      if (!query_pending[q]) continue;
      const uint64_t key = queries[q].order_key;
      if ((!best && !best_query) || best_sal < 0 || (best_sal == 0 && key < best_key)) {
        best.reset();
        best_query = q;
        best_sal = 0;
        best_key = key;
      }
    }
  }
  if (best_query) {
    query_pending[*best_query] = 0;
    drain_query_nodes(*best_query);
  } else if (best) {
    // The candidate is brought up to date (its deferred retractions first);
    // it fires if it still has an activation, and with dynamic salience
    // only if no other rule now stands above its best one.
    const std::size_t b = *best;
    for (;;) {
      auto it = std::find_if(tms.deferred.begin(), tms.deferred.end(),
                             [&](const DeferredAct& d) { return d.rule == b; });
      if (it == tms.deferred.end()) break;
      DeferredAct item = std::move(*it);
      tms.deferred.erase(it);
      trace_drain("pop", b, item.tuple);
      for (std::size_t x = 0; x < rules.size(); ++x)
        if (x != b && rule_family[x] == rule_family[b]) run_unforced(x, nullptr);
      tms_churn_del_group(b, item.tuple);
      tms_on_terminal_del(b, item.tuple);
    }
    run_unforced(b, "pop");
    RuleNet& B = rule_nets[b];
    if (B.acts.empty()) {
      if (!B.dirty) B.attention = false;
    } else if (rules[b].salience.is_static) {
      chosen = b;
      return Round::Fire;
    } else {
      bool again = false;
      walk_marked(F_g, 0, [&](uint32_t k) {
        if (k == b || !rule_nets[k].attention) return false;
        int32_t sk = rule_salience(k);
        if (sk > B.top_salience || (k < b && sk == B.top_salience)) again = true;
        return again;
      });
      if (!again) {
        chosen = b;
        return Round::Fire;
      }
    }
  } else if (!agenda.focus_stack.empty()) {
    // Nothing left in the focus: it pops, and its rules' eager marks go.
    std::string popped = std::move(agenda.focus_stack.back());
    agenda.focus_stack.pop_back();
    walk_marked(group_index(popped), 0, [&](uint32_t r) {
      if (rules[r].def.agenda_group && *rules[r].def.agenda_group == popped) rule_nets[r].eager_mark = false;
      return false;
    });
  } else {
    return release_at_quiescence();
  }
  return Round::Next;
}

// No candidate and no group to pop: release due timers, then the
// retractions left for quiescence, then (with event types) wake rules whose
// exists nodes hold staged work.
Engine::Round Engine::release_at_quiescence() {
  bool progressed = false;
  if (event_clock.timer_due()) {
    for (TimerEntry& e : event_clock.take_due_timers()) {
      bool alive = true;
      for (FactId f : e.tuple)
        if (!store.facts.at(f.v).alive) alive = false;
      if (!alive) continue;
      TrieNode& t = nodes.at(e.node);
      t.node.released_not.push_back(network::ReleasedNot{e.tuple, e.origin});
      rule_nets[t.rule].dirty = true;
      rule_nets[t.rule].attention = true;
      progressed = true;
    }
  }
  if (progressed) return Round::Next;
  // Expired events, then the truth-maintenance retractions left over.
  if (!event_clock.due_now().empty()) {
    std::vector<FactId> due = event_clock.take_due();
    expiring = true;
    for (FactId f : due) {
      if (!store.alive(f)) continue;
      try {
        delete_fact(f);
      } catch (const EngineError&) {
        // An expiry delete's error is dropped; the others still go.
      }
    }
    expiring = false;
    tms.expiring_facts.clear();
    auto items = std::move(tms.exp_deferred);
    tms.exp_deferred.clear();
    for (auto& [r, t] : items) {
      trace_drain("quiescence-exp", r, t);
      tms_on_terminal_del(r, t);
    }
    return take_step() ? Round::Stepped : Round::Stop;
  }
  if (!tms.exp_deferred.empty()) {
    auto items = std::move(tms.exp_deferred);
    tms.exp_deferred.clear();
    for (auto& [r, t] : items) {
      trace_drain("quiescence-bare", r, t);
      tms_on_terminal_del(r, t);
    }
    return take_step() ? Round::Stepped : Round::Stop;
  }
  if (!tms.deferred.empty()) {
    auto items = std::move(tms.deferred);
    tms.deferred.clear();
    for (DeferredAct& d : items) {
      trace_drain("quiescence-starved", d.rule, d.tuple);
      tms_on_terminal_del(d.rule, d.tuple);
    }
    return take_step() ? Round::Stepped : Round::Stop;
  }
  if (!event_clock.any_declared()) return Round::Stop;
  shadows.settle_at_quiescence();
  bool marked = false;
  for (std::size_t r = 0; r < rules.size(); ++r) {
    RuleNet& R = rule_nets[r];
    for (std::size_t n : R.node_at) {
      const TrieNode& t = nodes.at(n);
      if (t.node.kind != network::Kind::Exists || t.node.has_temporal || !staged_nonempty(t.node.staged_right) ||
          event_clock.declared(rules[t.rule].patterns[t.pos].type_id))
        continue;
      if (!(R.attention && R.dirty)) {
        R.attention = R.dirty = true;
        R.dirty_stamp = arrival;
        marked = true;
      }
      break;
    }
  }
  return marked ? Round::Next : Round::Stop;
}

}  // namespace varlox::engine
