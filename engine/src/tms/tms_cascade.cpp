// Retraction cascades: when an activation that justified logical facts goes,
// the facts it alone supported go too, and their deletion may retract
// further activations whose facts must go in turn. The cascade runs as an
// explicit work stack and never nests: deletions propagated while it runs
// hand their retracted activations back to it (eager_break) instead of
// starting a second cascade.
#include <algorithm>
#include <variant>

#include "network/trace_text.h"
#include "tms/truth_maintenance.h"
#include "store/value_text.h"
#include "store/fault.h"

namespace varlox::engine {

namespace {

// Settles the loss of an activation: its keys are released, logical facts left without support are
// killed, and activations retracted by those deletions are handled in the same run. Reports reach
// terminal_gone_slow, which either holds them in the flush hold or passes them to on_terminal_del
// and then parked_del. on_terminal_del may put a report off, for expiry or a forced evaluation;
// otherwise drop_act_deps runs the cascade. The presence of the shared cascade list tells
// eager_break whether to start a run or add to the current one.
std::string rt_dbg(std::size_t r, const Tuple& t) { return "r" + std::to_string(r) + " " + store::debug(t); }

bool contains_act(const std::vector<std::pair<uint32_t, Tuple>>& l, std::size_t r, const Tuple& t) {
  for (const auto& [lr, lt] : l)
    if (lr == r && lt == t) return true;
  return false;
}

// One work item of the cascade machine.
struct DropAct {
  // 1 for the activation the run starts from, one more for each round of deletions below it; a
  // Kill carries the epoch of the activation that caused it.
  uint32_t epoch;
  std::size_t rule;
  Tuple tuple;
};
struct Kill {
  FactId fact;
  uint32_t epoch;
};
using Step = std::variant<DropAct, Kill>;

}  // namespace

// A dry run of the release: lists the live logical facts whose justifications all come from (r, t)
// and changes nothing. It must be asked while the activation is still in by_act; after a drop the
// list is empty.
std::vector<FactId> TruthMaintenance::act_drop_victims(std::size_t r, const Tuple& t) const {
  const store::FactStore& store = low_.store;
  std::vector<FactId> out;
  const std::vector<uint32_t>* act_keys = by_act.get(r, t);
  if (!act_keys) return out;
  for (uint32_t k : *act_keys) {
    check(k < entries.size(), "key id out of range");
    const auto& e = entries[k];
    if (!e) continue;
    bool only = true;
    for (const Justif& j : e->justifs)
      if (j.rule != r || j.tuple != t) only = false;
    if (only && e->materialised && store.alive(*e->materialised)) out.push_back(*e->materialised);
  }
  return out;
}

bool TruthMaintenance::retraction_survives_slow(std::size_t r, const Tuple& t) const {
  for (FactId f : t) {
    if (del_survive.count(f) && !low_.store.alive(f)) {
      if (tms_debug())
        tms_trace("TMS key[del-survive/term] r" + std::to_string(r) + " " + network::dbg::tuple(t) + "\n");
      return true;
    }
  }
  return false;
}

// The checks run in a fixed order: expiry first, then a forced evaluation, and last the immediate
// cascade. Activations without recorded keys drop out before the forced branch, so this method
// defers only those with something to release. The expiry queue takes an activation with or
// without keys.
void TruthMaintenance::on_terminal_del(std::size_t r, const Tuple& t) {
  const store::FactStore& store = low_.store;
  const bool expiring = low_.expiring;
  if (tms_debug()) {
    std::string exp = "{";
    for (FactId f : expiring_facts) {
      if (exp.size() > 1) exp += ", ";
      exp += store::debug(f);
    }
    exp += "}";
    std::string ed = "[";
    for (std::size_t i = 0; i < exp_deferred.size(); ++i) {
      if (i) ed += ", ";
      ed += "(" + std::to_string(exp_deferred[i].first) + ", " + store::debug(exp_deferred[i].second) + ")";
    }
    ed += "]";
    tms_trace("TMS terminal-del " + rt_dbg(r, t) + " expiring=" + exp + " exp_deferred=" + ed +
              " deferred=" + std::to_string(deferred.size()) + "\n");
  }
  // No expiry under way or pending and no logical support recorded: nothing
  // to settle (every activation a search withdraws comes through here).
  if (!expiring && expiring_facts.empty() && exp_deferred.empty() && by_act.live == 0) return;
  if (expiring || exp_deferral_holds(t)) {
    if (!contains_act(exp_deferred, r, t)) exp_deferred.emplace_back(static_cast<uint32_t>(r), t);
    return;
  }
  // Already waiting in the expiry queue; releasing it here as well would settle it ahead of that
  // queue.
  if (contains_act(exp_deferred, r, t)) return;
  if (by_act.live == 0) return;
  if (!by_act.get(r, t)) return;

  if (forced_eval) {
    for (const DeferredAct& d : deferred)
      if (d.rule == r && d.tuple == t) return;
    // The bits add up: a not-node change by the rule (0x02) for a stale inserter (0x04) gives
    // 0x06, which opens the 0x10 test below for a no-loop or dynamic-salience rule. flush_drain
    // reads the result to decide when the delete may go through.
    uint8_t flags = 0;
    auto in_tuple = [&](FactId f) { return std::find(t.begin(), t.end(), f) != t.end(); };
    for (const FactChange& c : s0_changes)
      if (c.second && *c.second == r && in_tuple(c.first)) flags |= 0x01;
    for (const FactChange& c : not_changes)
      if (c.second && *c.second == r) flags |= 0x02;
    if (contains_act(stale_inserters, r, t)) flags |= 0x04;
    for (const FactChange& c : join_changes)
      if (c.second && *c.second == r && in_tuple(c.first)) flags |= 0x08;
    const CompiledRule& rule = low_.rules.at(r);
    if ((flags & 0x06) == 0x06 && (rule.def.no_loop || !rule.salience.is_static)) {
      // Bit 0x10: the rule's first real positive pattern has no live fact
      // passing it (or there is none).
      const auto initial = store.type_id("InitialFact");
      std::optional<std::size_t> first;
      for (std::size_t i = 0; i < rule.patterns.size() && !first; ++i) {
        const CompiledPattern& p = rule.patterns[i];
        if (p.kind == CeKind::Positive && p.pos && !(initial && p.type_id == *initial)) first = i;
      }
      if (!first || !host_.any_fact_passes(r, *first)) flags |= 0x10;
    }
    if (tms_debug()) tms_trace("TMS defer-push " + rt_dbg(r, t) + " flags=" + std::to_string(flags) + "\n");
    deferred.push_back(DeferredAct{t, static_cast<uint32_t>(r), flags});
    return;
  }

  // Only the direct victims come back, already killed; each may cause the activation that derived
  // it to be parked.
  for (FactId v : drop_act_deps(r, t)) park_if_own_blocker(r, t, v);
}

// One dead fact is enough to refuse the deferral, even when another is expiring; an empty tuple
// gives false too.
bool TruthMaintenance::exp_deferral_holds(const Tuple& t) const {
  if (expiring_facts.empty()) return false;
  bool any_expiring = false;
  for (FactId f : t) {
    if (!low_.store.alive(f)) return false;
    if (is_expiring(f)) any_expiring = true;
  }
  return any_expiring;
}

void TruthMaintenance::park_if_own_blocker(std::size_t r, const Tuple& t, FactId v) {
  // A killed fact that falls under one of the rule's own `not` patterns
  // would re-enable the activation that just derived it: park it instead.
  const store::FactStore& store = low_.store;
  const std::vector<CompiledRule>& rules = low_.rules;
  const std::vector<uint64_t>& rule_family = low_.rule_family;
  const CompiledRule& rule = rules.at(r);
  const TypeId vt = store.type_of(v);
  bool own = false;
  // Starts at 1 because the host's joins and withdraw_blocked take only patterns from 1 on.
  for (std::size_t i = 1; i < rule.patterns.size() && !own; ++i) {
    const CompiledPattern& p = rule.patterns[i];
    if (p.kind != CeKind::Not || p.type_id != vt) continue;
    if (!host_.alpha_passes(r, i, v)) continue;
    if (host_.joins(r, i, t, v)) own = true;
  }
  if (!own) return;
  if (tms_debug()) tms_trace("TMS park-own " + rt_dbg(r, t) + "\n");
  parked.emplace_back(static_cast<uint32_t>(r), t);
  if (std::find(parked_rules.begin(), parked_rules.end(), r) == parked_rules.end())
    parked_rules.push_back(static_cast<uint32_t>(r));
  // The activations of the family (the rule itself, and its no-loop
  // siblings) that the victim blocks leave the agenda and are parked too.
  for (std::size_t x = 0; x < rules.size(); ++x) {
    if (rule_family.at(x) != rule_family.at(r)) continue;
    if (x != r && !rules[x].def.no_loop) continue;
    const CompiledRule& X = rules[x];
    for (std::size_t i = 1; i < X.patterns.size(); ++i) {
      if (X.patterns[i].kind != CeKind::Not || X.patterns[i].type_id != vt) continue;
      for (const Tuple& u : host_.withdraw_blocked(x, i, v)) {
        // The withdrawn tuples can include one that is parked already, such as t itself, which
        // must not be listed twice.
        if (contains_act(parked, x, u)) continue;
        if (tms_debug()) tms_trace("TMS park-leak " + rt_dbg(x, u) + " (blocker f" + store::debug(v) + ")\n");
        parked.emplace_back(static_cast<uint32_t>(x), u);
      }
    }
  }
}

void TruthMaintenance::terminal_gone_slow(std::size_t r, const Tuple& t, network::Pos o) {
  FlushHold& hold = low_.flush_hold;
  if (hold.gone_acts) {
    hold.gone_acts->push_back(FlushHold::GoneAct{r, t, o});
    return;
  }
  // The order matters: on_terminal_del may park this very activation, and parked_del then drops it
  // again if its own facts are dead or no longer match.
  on_terminal_del(r, t);
  parked_del(r, t, o);
}

void TruthMaintenance::run_held_gone() {
  FlushHold& hold = low_.flush_hold;
  if (!hold.gone_acts) return;
  // The list is taken and cleared before the replay; if it were still present, terminal_gone_slow
  // would hold the reports once more.
  std::vector<FlushHold::GoneAct> gone = std::move(*hold.gone_acts);
  hold.gone_acts.reset();
  for (const FlushHold::GoneAct& g : gone) terminal_gone(g.rule, g.tuple, g.origin);
}

std::vector<FactId> TruthMaintenance::drop_act_deps(std::size_t r, const Tuple& t) {
  store::FactStore& store = low_.store;
  if (cascade)
    fault(
        "TMS cascade machine re-entered \xe2\x80\x94 the D-293 non-nesting invariant was violated (an engine bug, not a "
        "rule error): file with the DRL");
  // From here to the reset, eager_break appends to this list instead of calling back in.
  cascade.emplace();
  std::vector<FactId> victims;
  std::vector<Step> stack;
  stack.emplace_back(DropAct{1, r, t});
  while (!stack.empty()) {
    Step step = std::move(stack.back());
    stack.pop_back();
    if (auto* d = std::get_if<DropAct>(&step)) {
      auto act_keys = by_act.remove(d->rule, d->tuple);
      if (!act_keys) continue;
      std::vector<FactId> kill = release_justifications(*act_keys, d->rule, d->tuple, ReleaseCaller::Cascade);
      std::sort(kill.begin(), kill.end(), [](FactId a, FactId b) { return a.v < b.v; });
      // Pushed in reverse so that the lowest fact id is popped first: kills f3 and f7 go on as f7,
      // f3, and what f3 brings down is settled before f7.
      for (auto it = kill.rbegin(); it != kill.rend(); ++it) stack.emplace_back(Kill{*it, d->epoch});
    } else {
      const Kill k = std::get<Kill>(step);
      if (!store.alive(k.fact)) continue;
      // Dead before the deletion is propagated, so that checks made on the way, as in eager_break,
      // see it gone.
      store.kill(k.fact);
      host_.propagate_delete(k.fact, false);
      check(cascade.has_value(), "machine active");
      std::vector<std::pair<std::size_t, Tuple>> collected = std::move(*cascade);
      cascade->clear();
      for (auto it = collected.rbegin(); it != collected.rend(); ++it)
        stack.emplace_back(DropAct{k.epoch + 1, it->first, std::move(it->second)});
      // Deeper victims are left out of the result, so on_terminal_del considers parking only for
      // facts the first activation supported.
      if (k.epoch == 1) victims.push_back(k.fact);
    }
  }
  cascade.reset();
  return victims;
}

void TruthMaintenance::eager_break(FactId f, bool deleted) {
  if (by_act.live == 0) return;
  const store::FactStore& store = low_.store;
  const bool expiring = low_.expiring;
  const TypeId ft = store.type_of(f);
  const bool event_flag = deleted && !expiring && low_.events.count(ft);
  std::vector<std::pair<std::size_t, Tuple>> acts;
  // Copied out first: dropping an activation can compact by_act, which rebuilds by_fact and
  // renumbers the slots.
  if (auto it = by_act.by_fact.find(f); it != by_act.by_fact.end()) {
    for (std::size_t pos : it->second) {
      if (pos >= by_act.slots.size() || !by_act.slots[pos]) continue;
      acts.emplace_back(by_act.slots[pos]->rule, by_act.slots[pos]->tuple);
    }
  }
  const bool dead = !store.alive(f);
  for (auto& [c, u] : acts) {
    if (running && running->first == c && running->second == u) {
      // The running activation is spared when its tuple holds two or more facts of this type; with
      // exactly one it is treated like the others.
      std::size_t same = 0;
      for (FactId g : u)
        if (store.type_of(g) == ft) ++same;
      if (same > 1) continue;
    }
    // Only rules of a single pattern (no shared node between the fact and
    // the terminal) break at once, and any rule on the retraction of an
    // event that is not expiring.
    const CompiledRule& rule = low_.rules.at(c);
    if (!(rule.patterns.size() <= 1 || event_flag)) continue;
    if (std::find(u.begin(), u.end(), f) == u.end()) continue;
    // A dead fact breaks the activation at once; a live one does so only if it fails the tests of
    // a pattern it is bound to.
    bool fails = dead;
    for (std::size_t i = 0; i < rule.patterns.size() && !fails; ++i) {
      const CompiledPattern& p = rule.patterns[i];
      if (p.role.kind == SubRole::Kind::Member || !p.pos || *p.pos >= u.size() || u[*p.pos] != f) continue;
      if (!host_.alpha_passes(c, i, f)) fails = true;
    }
    if (!fails) continue;
    bool any_expiring = false, all_alive = true;
    for (FactId g : u) {
      if (is_expiring(g)) any_expiring = true;
      if (!store.alive(g)) all_alive = false;
    }
    if (tms_debug())
      tms_trace("TMS eager-break act " + rt_dbg(c, u) + " expiring=" + (any_expiring ? "true" : "false") + "\n");
    if (expiring || (any_expiring && all_alive)) {
      if (!contains_act(exp_deferred, c, u)) exp_deferred.emplace_back(static_cast<uint32_t>(c), u);
    } else if (!cascade) {
      // If an earlier drop in this loop already took this activation, by_act.remove finds nothing
      // and the run ends at once.
      drop_act_deps(c, u);
    } else {
      cascade->emplace_back(c, u);
    }
  }
}

}  // namespace varlox::engine
