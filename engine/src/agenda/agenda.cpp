// The agenda's choice of the next activation (agenda/agenda.h): its
// phases, the walks over the rules marked in the agenda index, the step
// guard, and the layout built with the network.
#include <algorithm>
#include <cstdio>
#include <string>

#include "agenda/agenda.h"
#include "store/fault.h"
#include "store/stable_sort.h"

namespace varlox::engine {

namespace {

const std::string& kMain = Agenda::kMainGroup;

// The focus is MAIN (the empty focus stack stands for it by kMain itself).
bool is_main(const std::string& focus) { return &focus == &kMain || focus == kMain; }

}  // namespace

uint32_t Agenda::focus_group(const std::string& focus) const {
  return &focus == &kMain ? main_group : group_index(focus);
}

uint32_t Agenda::group_index(const std::string& name) const {
  for (std::size_t i = 0; i < groups.size(); ++i)
    if (groups[i] == name) return static_cast<uint32_t>(i);
  return UINT32_MAX;
}

store::Status Agenda::take_error() {
  if (!error_) return store::Done{};
  store::Error e{std::move(*error_)};
  error_.reset();
  return e;
}

void Agenda::index_rules() {
  check(recs_.size() >= rules_.size(), "rule index out of range");
  groups.clear();
  info_.assign(rules_.size(), AgendaRule{});
  for (std::size_t r = 0; r < rules_.size(); ++r) {
    const CompiledRule& rule = rules_[r];
    AgendaRule& q = info_[r];
    q.order_key = rule.def.order_key;
    uint32_t g = group_index(rule.agenda_group());
    if (g == UINT32_MAX) {
      g = static_cast<uint32_t>(groups.size());
      groups.push_back(rule.agenda_group());
    }
    q.group = g;
    q.static_salience = rule.salience.is_static ? rule.salience.value : 0;
    q.dynamic_salience = !rule.salience.is_static;
    q.no_loop = rule.def.no_loop;
    q.one_pattern = rule.patterns.size() == 1;
    q.query_deps = !rule.query_deps.empty();
    for (const CompiledPattern& p : rule.patterns)
      if (p.qce) q.query_call = true;
  }
  main_group = group_index(kMain);
  prefetched_after_ = UINT32_MAX;
  eager_order.clear();
  for (uint32_t r : order)
    if (r < rules_.size() && (rules_[r].def.no_loop || !rules_[r].salience.is_static)) eager_order.push_back(r);
  any_eager_rule = !eager_order.empty();
  static_order = order.size() == rules_.size();
  for (std::size_t i = 0; i < order.size() && static_order; ++i) {
    const uint32_t r = order[i];
    if (r >= info_.size() || info_[r].dynamic_salience) {
      static_order = false;
    } else if (i > 0) {
      const AgendaRule& a = info_[order[i - 1]];
      const AgendaRule& b = info_[r];
      if (a.static_salience < b.static_salience ||
          (a.static_salience == b.static_salience && a.order_key > b.order_key))
        static_order = false;
    }
  }
  // The agenda index: every rule in its group, in agenda order; the rules
  // whose flags are already on are marked, and the flags mark from now on.
  check(order.size() == rules_.size(), "agenda order does not hold every rule");
  std::vector<uint32_t> group_of(rules_.size());
  for (std::size_t r = 0; r < rules_.size(); ++r) group_of[r] = info_[r].group;
  index.build(group_of, order, static_cast<uint32_t>(groups.size()));
  for (std::size_t r = 0; r < rules_.size(); ++r) {
    RuleAgenda& net = recs_[r];
    net.watch_agenda(&index, static_cast<uint32_t>(r));
    if (net.attention || net.eager_mark) index.mark(static_cast<uint32_t>(r));
  }
}

bool Agenda::take_step() {
  // An error parked by an evaluation (a failed query call) ends the choice
  // at once: re-picking the still dirty rule would only fail again.
  if (error_) return false;
  ++steps;
  if (steps <= step_limit) return true;
  if (!error_)
    error_ = "agenda non-termination guard tripped at " + std::to_string(step_limit) +
                   " steps (E1-hardening backstop \xe2\x80\x94 a pre-existing temporal/TMS re-add cycle)";
  return false;
}

template <class F>
void Agenda::walk_marked(uint32_t g, uint32_t from, F&& f) {
  const std::vector<uint32_t>& members = index.members(g);
  for (uint32_t i = index.next(g, from); i != AgendaIndex::kNone; i = index.next(g, i + 1)) {
    const uint32_t r = members[i];
    const RuleAgenda& net = recs_[r];
    if (!net.attention && !net.eager_mark) {
      index.unmark(g, i);
      continue;
    }
    if (f(r)) return;
  }
}

void Agenda::prefetch_after(uint32_t g, uint32_t b) {
  if (b == prefetched_after_) return;
  prefetched_after_ = b;
  // The records three choices ahead, what the next one's records point to
  // (they were asked for two choices ago).
  const std::vector<uint32_t>& members = index.members(g);
  uint32_t i = index.next(g, index.rank(b) + 1);
  if (i == AgendaIndex::kNone) return;
  i = index.next(g, i + 1);
  if (i == AgendaIndex::kNone) return;
  host_.prefetch(members[i], 1);
  for (int k = 0; k < 3 && i != AgendaIndex::kNone; ++k) i = index.next(g, i + 1);
  if (i != AgendaIndex::kNone) host_.prefetch(members[i], 5);
}

uint32_t Agenda::salience_band(uint32_t g, int32_t s) const {
  const std::vector<uint32_t>& members = index.members(g);
  auto it = std::partition_point(members.begin(), members.end(),
                                 [&](uint32_t k) { return info_[k].static_salience > s; });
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
std::optional<std::size_t> Agenda::next_activation(std::optional<std::size_t> last) {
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
[[gnu::hot]]
Agenda::Decision Agenda::settle_last(std::size_t l, AfterFiring& after) {
  const uint32_t focus_g = focus_group(focus());
  RuleAgenda& L = recs_[l];
  const int32_t sl = rule_salience(l);
  bool& higher = after.higher;
  if (static_order) [[likely]] {
    // Only the rules above the last rule's salience (a prefix of the
    // group's agenda order) can be higher.
    walk_marked(focus_g, 0, [&](uint32_t k) {
      if (info_[k].static_salience <= sl) return true;
      if (k != l && recs_[k].attention) higher = true;
      return higher;
    });
  } else {
    walk_marked(focus_g, 0, [&](uint32_t k) {
      if (k != l && recs_[k].attention && rule_salience(k) > sl) higher = true;
      return higher;
    });
  }
  // Pending queries compete in MAIN at salience 0.
  if (!higher && is_main(focus()) && sl < 0) {
    for (uint8_t q : query_pending_)
      if (q) higher = true;
  }
  bool& peer = after.peer;
  if (!info_[l].no_loop && !info_[l].dynamic_salience) {
    if (static_order) [[likely]] {
      // The rules of equal salience stand in rule order within their band.
      walk_marked(focus_g, salience_band(focus_g, sl), [&](uint32_t k) {
        if (info_[k].static_salience != sl || k >= l) return true;
        if (recs_[k].attention) peer = true;
        return peer;
      });
    } else {
      walk_marked(focus_g, 0, [&](uint32_t k) {
        if (k < l && recs_[k].attention && rule_salience(k) == sl) peer = true;
        return peer;
      });
    }
  }
  after.queued = L.acts.size();

  if (!host_.settle_fired(l, higher, peer)) return Decision::answer(std::nullopt);
  if (L.acts.empty() && !L.dirty && !host_.has_deferred(l)) L.attention = false;
  focus_changed = false;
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
[[gnu::hot]]
Agenda::Decision Agenda::continue_last(std::size_t l, const AfterFiring& after) {
  RuleAgenda& L = recs_[l];
  const int32_t sl = rule_salience(l);
  const std::string& G = rules_[l].agenda_group();
  const std::string& T = focus();
  const uint32_t T_g = focus_group(T);
  if (debug) {
    std::string list = "[";
    bool first = true;
    for (std::size_t k = 0; k < rules_.size(); ++k) {
      if (!of_focus(k, T_g)) continue;
      const bool lk = host_.trace_linked(k);
      const RuleAgenda& K = recs_[k];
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
  if (info_[l].group == T_g) {
    bool go_b = after.higher || focus_stack.empty();
    if (!go_b && static_order) {
      // Rules of equal salience stand in order-key order within their band.
      const uint64_t key_l = info_[l].order_key;
      walk_marked(T_g, salience_band(T_g, sl), [&](uint32_t k) {
        if (info_[k].static_salience != sl || info_[k].order_key >= key_l) return true;
        if (k != l && recs_[k].attention) go_b = true;
        return go_b;
      });
    } else if (!go_b) {
      walk_marked(T_g, 0, [&](uint32_t k) {
        if (k != l && recs_[k].attention && rule_salience(k) == sl &&
            info_[k].order_key < info_[l].order_key)
          go_b = true;
        return go_b;
      });
    }
    if (!go_b) {
      if (L.dirty) {
        host_.evaluate(l, true, "focus-continue-force");
        if (L.acts.empty()) {
          if (!L.dirty) L.attention = false;
          host_.flush_eager();
          return Decision::answer(next_activation(std::nullopt));
        }
      }
      host_.flush_eager();
      return Decision::answer(l);
    }
    return Decision::pass();
  }
  bool touched = false;
  bool go_b = false;
  // One rule of the group: false ends the walk.
  auto visit = [&](uint32_t k) {
    RuleAgenda& K = recs_[k];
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
      host_.evaluate(k, false, nullptr);
      if (K.acts.empty() && !K.dirty) K.attention = false;
      if (!K.acts.empty()) {
        go_b = true;
        return false;
      }
    }
    return true;
  };
  if (static_order) [[likely]] {
    // The group's agenda order is its order by salience, then order key;
    // rules with neither flag on do nothing below.
    walk_marked(T_g, 0, [&](uint32_t k) { return !visit(k); });
  } else {
    // Dynamic saliences: the order is taken as they stand now.
    std::vector<uint32_t> group;
    for (uint32_t k = 0; k < rules_.size(); ++k)
      if (of_focus(k, T_g)) group.push_back(k);
    varlox::stable_sort(group, [&](uint32_t a, uint32_t b) {
      int32_t sa = rule_salience(a), sb = rule_salience(b);
      if (sa != sb) return sa > sb;
      return info_[a].order_key < info_[b].order_key;
    });
    for (uint32_t k : group)
      if (!visit(k)) break;
  }
  if (!go_b && !touched && after.queued != 0) {
    if ((after.peer || after.higher) && L.dirty) host_.evaluate(l, true, "late-continue-force");
    if (!L.acts.empty()) return Decision::answer(l);
    if (!L.dirty) L.attention = false;
  }
  return Decision::pass();
}

// Phase B, the choice, repeated until a rule is chosen or nothing is left.
std::optional<std::size_t> Agenda::choose_next() {
  host_.flush_eager();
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

[[gnu::hot]]
Agenda::Round Agenda::choose_round(std::size_t& chosen) {
  const std::string& F = focus();
  const uint32_t F_g = focus_group(F);
  // The candidate of the focus with the greatest salience, the first in
  // agenda order among equals: rules with attention, and rules holding
  // deferred retractions (those are settled when their rule is picked).
  std::optional<std::size_t> best;
  int32_t best_sal = 0;
  uint64_t best_key = 0;
  auto consider = [&](uint32_t r) {
    int32_t s = rule_salience(r);
    uint64_t key = info_[r].order_key;
    if (!best || s > best_sal || (s == best_sal && key < best_key)) {
      best = r;
      best_sal = s;
      best_key = key;
      // No later rule of the agenda order can beat the first candidate.
      if (static_order) return true;
    }
    return false;
  };
  // Read once: nothing before the candidate's drain below defers a retraction.
  const bool deferred = host_.any_deferred();
  if (!deferred) [[likely]] {
    walk_marked(F_g, 0, [&](uint32_t r) { return recs_[r].attention && consider(r); });
    if (best && static_order) prefetch_after(F_g, static_cast<uint32_t>(*best));
  } else {
    // A rule with deferred retractions may have no flag on: every rule is
    // read.
    for (uint32_t r : order) {
      if (!(recs_[r].attention || host_.has_deferred(r))) continue;
      if (!of_focus(r, F_g)) continue;
      if (consider(r)) break;
    }
  }
  // Pending queries compete in MAIN as salience 0 with their order key;
  // picking one brings its candidate caches up to date.
  std::optional<uint32_t> best_query;
  if (is_main(F)) {
    for (uint32_t q = 0; q < queries_.size() && q < query_pending_.size(); ++q) {
      if (!query_pending_[q]) continue;
      const uint64_t key = queries_[q].order_key;
      if ((!best && !best_query) || best_sal < 0 || (best_sal == 0 && key < best_key)) {
        best.reset();
        best_query = q;
        best_sal = 0;
        best_key = key;
      }
    }
  }
  if (best_query) [[unlikely]] {
    query_pending_[*best_query] = 0;
    host_.drain_query(*best_query);
  } else if (best) {
    // The candidate is brought up to date (its deferred retractions first);
    // it fires if it still has an activation, and with dynamic salience
    // only if no other rule now stands above its best one.
    const std::size_t b = *best;
    if (deferred) host_.drain_deferred(b);
    host_.evaluate(b, false, "pop");
    RuleAgenda& B = recs_[b];
    if (B.acts.empty()) {
      if (!B.dirty) B.attention = false;
    } else if (!info_[b].dynamic_salience) [[likely]] {
      chosen = b;
      return Round::Fire;
    } else {
      bool again = false;
      walk_marked(F_g, 0, [&](uint32_t k) {
        if (k == b || !recs_[k].attention) return false;
        int32_t sk = rule_salience(k);
        if (sk > B.top_salience || (k < b && sk == B.top_salience)) again = true;
        return again;
      });
      if (!again) {
        chosen = b;
        return Round::Fire;
      }
    }
  } else if (!focus_stack.empty()) {
    // Nothing left in the focus: it pops, and its rules' eager marks go.
    std::string popped = std::move(focus_stack.back());
    focus_stack.pop_back();
    walk_marked(group_index(popped), 0, [&](uint32_t r) {
      if (rules_[r].def.agenda_group && *rules_[r].def.agenda_group == popped) recs_[r].eager_mark = false;
      return false;
    });
  } else {
    return release_at_quiescence();
  }
  return Round::Next;
}

// No candidate and no group to pop: what quiescence releases (due timers,
// expired events, the retractions left for it, rules woken by staged exists
// work) lets the choice run again.
Agenda::Round Agenda::release_at_quiescence() {
  switch (host_.release_at_quiescence()) {
    case AgendaHost::Release::Woke: return Round::Next;
    case AgendaHost::Release::Drained: return take_step() ? Round::Stepped : Round::Stop;
    case AgendaHost::Release::Nothing: break;
  }
  return Round::Stop;
}

}  // namespace varlox::engine
