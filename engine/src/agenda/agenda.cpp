// The agenda: which rule's best activation fires next. Rules are evaluated
// lazily, so the agenda is not one global queue: each rule keeps its own
// queue and flags, and this decides, step by step, which rule to bring up
// to date and whether it then has something to fire. Every step counts
// against the step guard, which stops a cycle that would never settle.
#include <algorithm>
#include <cstdio>
#include <string>

#include "engine/engine.h"
#include "store/debug_fmt.h"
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
  if (e.any_eager_rule || !e.tms.materialized.empty()) e.eager_flush();
}

void trace_drain(const char* phase, std::size_t r, const Tuple& t) {
  if (tms_debug()) tms_trace(std::string("TMS drain[") + phase + "] r" + std::to_string(r) + " " + store::debug(t) + "\n");
}

}  // namespace

bool Engine::of_focus(std::size_t r, const std::string& focus) const { return rules[r].agenda_group() == focus; }

uint32_t Engine::focus_group(const std::string& focus) const {
  return &focus == &kMain ? main_group : group_index(focus);
}

uint32_t Engine::group_index(const std::string& name) const {
  for (std::size_t i = 0; i < agenda_groups.size(); ++i)
    if (agenda_groups[i] == name) return static_cast<uint32_t>(i);
  return UINT32_MAX;
}

void Engine::index_rules() {
  check(rule_nets.size() >= rules.size(), "rule index out of range");
  agenda_groups.clear();
  rule_quick.assign(rules.size(), RuleQuick{});
  for (std::size_t r = 0; r < rules.size(); ++r) {
    const CompiledRule& rule = rules[r];
    RuleQuick& q = rule_quick[r];
    q.order_key = rule.def.order_key;
    uint32_t g = group_index(rule.agenda_group());
    if (g == UINT32_MAX) {
      g = static_cast<uint32_t>(agenda_groups.size());
      agenda_groups.push_back(rule.agenda_group());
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
  main_group = group_index(kMain);
  any_eager_rule = false;
  for (const CompiledRule& rule : rules)
    if (rule.def.no_loop || !rule.salience.is_static) any_eager_rule = true;
  any_shadow = false;
  for (const RuleNet& net : rule_nets)
    if (net.bf || net.ex || net.pn || net.px) any_shadow = true;
  agenda_static_order = agenda_order.size() == rules.size();
  for (std::size_t i = 0; i < agenda_order.size() && agenda_static_order; ++i) {
    const uint32_t r = agenda_order[i];
    if (r >= rule_quick.size() || rule_quick[r].dynamic_salience) {
      agenda_static_order = false;
    } else if (i > 0) {
      const RuleQuick& a = rule_quick[agenda_order[i - 1]];
      const RuleQuick& b = rule_quick[r];
      if (a.static_salience < b.static_salience ||
          (a.static_salience == b.static_salience && a.order_key > b.order_key))
        agenda_static_order = false;
    }
  }
}

bool Engine::take_step() {
  // An error parked by an evaluation (a failed query call) ends the choice
  // at once: re-picking the still dirty rule would only fail again.
  if (agenda_error) return false;
  ++steps;
  if (steps <= step_limit) return true;
  if (!agenda_error)
    agenda_error = "agenda non-termination guard tripped at " + std::to_string(step_limit) +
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

std::optional<std::size_t> Engine::next_activation(std::optional<std::size_t> last) {
  steps = 0;
  const std::string* focus = focus_stack.empty() ? &kMain : &focus_stack.back();
  auto current_focus = [&]() -> const std::string& { return focus_stack.empty() ? kMain : focus_stack.back(); };
  // Rules are matched to the focus by group index (no rule names a group
  // whose index is UINT32_MAX).
  const uint32_t focus_g = focus_group(*focus);

  if (last) {
    const std::size_t l = *last;
    RuleNet& L = rule_nets[l];
    const int32_t sl = rule_salience(l);
    bool higher = false;
    if (agenda_static_order) {
      // Only the prefix of the agenda order above the last rule's salience
      // can hold a higher rule.
      for (uint32_t k : agenda_order) {
        if (rule_quick[k].static_salience <= sl) break;
        if (k != l && rule_nets[k].attention && of_focus(k, focus_g)) {
          higher = true;
          break;
        }
      }
    } else {
      for (std::size_t k = 0; k < rules.size() && !higher; ++k)
        if (k != l && rule_nets[k].attention && of_focus(k, focus_g) && rule_salience(k) > sl) higher = true;
    }
    if (!higher && is_main(*focus) && sl < 0) {
      for (uint8_t q : query_pending)
        if (q) higher = true;
    }
    bool peer = false;
    if (!rules[l].def.no_loop && rules[l].salience.is_static) {
      for (std::size_t k = 0; k < l && !peer; ++k)
        if (rule_nets[k].attention && of_focus(k, focus_g) && rule_salience(k) == sl) peer = true;
    }
    const std::size_t preq = L.acts.size();

    bool to_phase_b = false;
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
          if (!take_step()) return std::nullopt;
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
          if (rules[l].def.no_loop && tms_lead_k1(l) && tms_left_death(l, item.tuple))
            std::erase_if(tms.parked, [&](const auto& p) { return p.first == l; });
          if (!take_step()) return std::nullopt;
        }
        run_unforced(l, "post-fire-deferred");
      }
    }
    if (L.acts.empty() && !L.dirty && !tms.has_deferred_of(l)) L.attention = false;
    focus_changed = false;
    if (L.acts.empty()) to_phase_b = true;

    if (!to_phase_b) {
      const std::string& G = rules[l].agenda_group();
      const std::string& T = current_focus();
      const uint32_t T_g = focus_group(T);
      if (agenda_debug) {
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
                           " higher=" + (higher ? "true" : "false") + " preq=" + std::to_string(preq) + "\n";
        std::fputs(line.c_str(), stderr);
      }
      // Group names are distinct: equal names, equal indexes.
      if (rule_quick[l].group == T_g) {
        bool go_b = higher || focus_stack.empty();
        for (std::size_t k = 0; k < rules.size() && !go_b; ++k)
          if (k != l && rule_nets[k].attention && of_focus(k, T_g) && rule_salience(k) == sl &&
              rule_quick[k].order_key < rule_quick[l].order_key)
            go_b = true;
        if (!go_b) {
          if (L.dirty) {
            run_forced(l, "focus-continue-force");
            if (L.acts.empty()) {
              if (!L.dirty) L.attention = false;
              flush_eager(*this);
              return next_activation(std::nullopt);
            }
          }
          flush_eager(*this);
          return l;
        }
      } else {
        std::vector<uint32_t> group;
        for (uint32_t k = 0; k < rules.size(); ++k)
          if (of_focus(k, T_g)) group.push_back(k);
        varlox::stable_sort(group, [&](uint32_t a, uint32_t b) {
          int32_t sa = rule_salience(a), sb = rule_salience(b);
          if (sa != sb) return sa > sb;
          return rule_quick[a].order_key < rule_quick[b].order_key;
        });
        bool touched = false;
        bool go_b = false;
        for (uint32_t k : group) {
          RuleNet& K = rule_nets[k];
          if (K.eager_mark) {
            K.eager_mark = false;
            touched = true;
          }
          if (!K.attention) continue;
          if (!K.acts.empty()) {
            go_b = true;
            break;
          }
          if (K.dirty) {
            touched |= K.pending_eval;
            run_unforced(k, nullptr);
            if (K.acts.empty() && !K.dirty) K.attention = false;
            if (!K.acts.empty()) {
              go_b = true;
              break;
            }
          }
        }
        if (!go_b && !touched && preq != 0) {
          if ((peer || higher) && L.dirty) run_forced(l, "late-continue-force");
          if (!L.acts.empty()) return l;
          if (!L.dirty) L.attention = false;
        }
      }
    }
  }

  // Phase B: the choice.
  flush_eager(*this);
  if (!take_step()) return std::nullopt;
  for (;;) {
    const std::string& F = current_focus();
    const uint32_t F_g = focus_group(F);
    std::optional<std::size_t> best;
    int32_t best_sal = 0;
    uint64_t best_key = 0;
    for (uint32_t r : agenda_order) {
      if (!(rule_nets[r].attention || tms.has_deferred_of(r))) continue;
      if (!of_focus(r, F_g)) continue;
      int32_t s = rule_salience(r);
      uint64_t key = rule_quick[r].order_key;
      if (!best || s > best_sal || (s == best_sal && key < best_key)) {
        best = r;
        best_sal = s;
        best_key = key;
        // No later rule of the agenda order can beat the first candidate.
        if (agenda_static_order) break;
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
        return b;
      } else {
        bool again = false;
        for (std::size_t k = 0; k < rules.size() && !again; ++k) {
          if (k == b || !rule_nets[k].attention || !of_focus(k, F_g)) continue;
          int32_t sk = rule_salience(k);
          if (sk > B.top_salience || (k < b && sk == B.top_salience)) again = true;
        }
        if (!again) return b;
      }
    } else if (!focus_stack.empty()) {
      std::string popped = std::move(focus_stack.back());
      focus_stack.pop_back();
      for (std::size_t r = 0; r < rules.size(); ++r)
        if (rules[r].def.agenda_group && *rules[r].def.agenda_group == popped) rule_nets[r].eager_mark = false;
    } else {
      // No candidate and no group to pop: release due timers, then the
      // retractions left for quiescence, then (with event types) wake rules
      // whose exists nodes hold staged work.
      bool progressed = false;
      if (!timers.empty() && timers.begin()->first <= clock) {
        struct Due {
          int64_t time;
          TimerEntry e;
        };
        std::vector<Due> due;
        while (!timers.empty() && timers.begin()->first <= clock) {
          for (TimerEntry& e : timers.begin()->second) due.push_back(Due{timers.begin()->first, std::move(e)});
          timers.erase(timers.begin());
        }
        if (clock != 0) {
          varlox::stable_sort(due, [](const Due& a, const Due& b) {
            if (a.time != b.time) return a.time > b.time;
            return a.e.seq < b.e.seq;
          });
        } else {
          varlox::stable_sort(due, [](const Due& a, const Due& b) { return a.e.seq < b.e.seq; });
        }
        for (auto it = due.rbegin(); it != due.rend(); ++it) {
          bool alive = true;
          for (FactId f : it->e.tuple)
            if (!store.facts.at(f.v).alive) alive = false;
          if (!alive) continue;
          TrieNode& t = nodes.at(it->e.node);
          t.node.released_not.push_back(network::ReleasedNot{it->e.tuple, it->e.origin});
          rule_nets[t.rule].dirty = true;
          rule_nets[t.rule].attention = true;
          progressed = true;
        }
      }
      if (!progressed) {
        // Expired events, then the truth-maintenance retractions left over.
        if (!due_now.empty()) {
          std::vector<FactId> due = std::move(due_now);
          due_now.clear();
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
          if (!take_step()) return std::nullopt;
          continue;
        }
        if (!tms.exp_deferred.empty()) {
          auto items = std::move(tms.exp_deferred);
          tms.exp_deferred.clear();
          for (auto& [r, t] : items) {
            trace_drain("quiescence-bare", r, t);
            tms_on_terminal_del(r, t);
          }
          if (!take_step()) return std::nullopt;
          continue;
        }
        if (!tms.deferred.empty()) {
          auto items = std::move(tms.deferred);
          tms.deferred.clear();
          for (DeferredAct& d : items) {
            trace_drain("quiescence-starved", d.rule, d.tuple);
            tms_on_terminal_del(d.rule, d.tuple);
          }
          if (!take_step()) return std::nullopt;
          continue;
        }
        if (events.empty()) return std::nullopt;
        for (RuleNet& net : rule_nets) {
          if (!net.px || net.px->cond_events.empty()) continue;
          net.px->eval();
          net.px->needs_eval = net.px->delete_seen = false;
        }
        bool marked = false;
        for (std::size_t r = 0; r < rules.size(); ++r) {
          RuleNet& R = rule_nets[r];
          for (std::size_t n : R.node_at) {
            const TrieNode& t = nodes.at(n);
            if (t.node.kind != network::Kind::Exists || t.node.has_temporal || !staged_nonempty(t.node.staged_right) ||
                events.count(rules[t.rule].patterns[t.pos].type_id))
              continue;
            if (!(R.attention && R.dirty)) {
              R.attention = R.dirty = true;
              R.dirty_stamp = arrival;
              marked = true;
            }
            break;
          }
        }
        if (!marked) return std::nullopt;
      }
    }
    if (!take_step()) return std::nullopt;
  }
}

}  // namespace varlox::engine
