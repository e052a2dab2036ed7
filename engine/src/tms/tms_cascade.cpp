// Retraction cascades: when an activation that justified logical facts goes,
// the facts it alone supported go too, and their deletion may retract
// further activations whose facts must go in turn. The cascade runs as an
// explicit work stack and never nests: deletions propagated while it runs
// hand their retracted activations back to it (tms_eager_break) instead of
// starting a second cascade.
#include <algorithm>
#include <variant>

#include "engine/engine.h"
#include "propagate/join_env_impl.h"
#include "store/value_text.h"
#include "store/fault.h"

namespace varlox::engine {

namespace {

std::string rt_dbg(std::size_t r, const Tuple& t) { return "r" + std::to_string(r) + " " + store::debug(t); }

bool contains_act(const std::vector<std::pair<uint32_t, Tuple>>& l, std::size_t r, const Tuple& t) {
  for (const auto& [lr, lt] : l)
    if (lr == r && lt == t) return true;
  return false;
}

// One work item of the cascade machine.
struct DropAct {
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

std::vector<FactId> Engine::tms_act_drop_victims(std::size_t r, const Tuple& t) const {
  std::vector<FactId> out;
  const std::vector<uint32_t>* keys = tms.by_act.get(r, t);
  if (!keys) return out;
  for (uint32_t k : *keys) {
    check(k < tms.entries.size(), "key id out of range");
    const auto& e = tms.entries[k];
    if (!e) continue;
    bool only = true;
    for (const Justif& j : e->justifs)
      if (j.rule != r || j.tuple != t) only = false;
    if (only && e->materialised && store.alive(*e->materialised)) out.push_back(*e->materialised);
  }
  return out;
}

void Engine::tms_on_terminal_del(std::size_t r, const Tuple& t) {
  if (tms_debug()) {
    std::string exp = "{";
    for (FactId f : tms.expiring_facts) {
      if (exp.size() > 1) exp += ", ";
      exp += store::debug(f);
    }
    exp += "}";
    std::string ed = "[";
    for (std::size_t i = 0; i < tms.exp_deferred.size(); ++i) {
      if (i) ed += ", ";
      ed += "(" + std::to_string(tms.exp_deferred[i].first) + ", " + store::debug(tms.exp_deferred[i].second) + ")";
    }
    ed += "]";
    tms_trace("TMS terminal-del " + rt_dbg(r, t) + " expiring=" + exp + " exp_deferred=" + ed +
              " deferred=" + std::to_string(tms.deferred.size()) + "\n");
  }
  // No expiry under way or pending and no logical support recorded: nothing
  // to settle (every activation a search withdraws comes through here).
  if (!expiring && tms.expiring_facts.empty() && tms.exp_deferred.empty() && tms.by_act.live == 0) return;
  bool any_expiring = false, all_alive = true;
  for (FactId f : t) {
    if (tms.is_expiring(f)) any_expiring = true;
    if (!store.alive(f)) all_alive = false;
  }
  if (expiring || (any_expiring && all_alive)) {
    if (!contains_act(tms.exp_deferred, r, t)) tms.exp_deferred.emplace_back(static_cast<uint32_t>(r), t);
    return;
  }
  if (contains_act(tms.exp_deferred, r, t)) return;
  if (tms.by_act.live == 0) return;
  if (!tms.by_act.get(r, t)) return;

  if (tms.forced_eval) {
    for (const DeferredAct& d : tms.deferred)
      if (d.rule == r && d.tuple == t) return;
    uint8_t flags = 0;
    auto in_tuple = [&](FactId f) { return std::find(t.begin(), t.end(), f) != t.end(); };
    for (const FactChange& c : tms.s0_changes)
      if (c.second && *c.second == r && in_tuple(c.first)) flags |= 0x01;
    for (const FactChange& c : tms.not_changes)
      if (c.second && *c.second == r) flags |= 0x02;
    if (contains_act(tms.stale_inserters, r, t)) flags |= 0x04;
    for (const FactChange& c : tms.join_changes)
      if (c.second && *c.second == r && in_tuple(c.first)) flags |= 0x08;
    const CompiledRule& rule = rules.at(r);
    if ((flags & 0x06) == 0x06 && (rule.def.no_loop || !rule.salience.is_static)) {
      // Bit 0x10: the rule's first real positive pattern has no live fact
      // passing it (or there is none).
      const auto initial = store.type_id("InitialFact");
      std::optional<std::size_t> first;
      for (std::size_t i = 0; i < rule.patterns.size() && !first; ++i) {
        const CompiledPattern& p = rule.patterns[i];
        if (p.kind == CeKind::Positive && p.pos && !(initial && p.type_id == *initial)) first = i;
      }
      bool some = false;
      if (first) {
        const TypeId ty = rule.patterns[*first].type_id;
        for (uint32_t i = 0; i < store.facts.size() && !some; ++i)
          if (store.facts[i].alive && store.facts[i].type == ty && alpha_passes_fields(r, *first, FactId(i))) some = true;
      }
      if (!some) flags |= 0x10;
    }
    tms_trace("TMS defer-push " + rt_dbg(r, t) + " flags=" + std::to_string(flags) + "\n");
    tms.deferred.push_back(DeferredAct{t, static_cast<uint32_t>(r), flags});
    return;
  }

  std::vector<FactId> victims = tms_drop_act_deps(r, t);

  // A killed fact that falls under one of the rule's own `not` patterns
  // would re-enable the activation that just derived it: park it instead.
  const CompiledRule& rule = rules.at(r);
  for (FactId v : victims) {
    const TypeId vt = store.type_of(v);
    bool own = false;
    for (std::size_t i = 1; i < rule.patterns.size() && !own; ++i) {
      const CompiledPattern& p = rule.patterns[i];
      if (p.kind != CeKind::Not || p.type_id != vt) continue;
      if (!alpha_passes_fields(r, i, v)) continue;
      JoinEnvImpl env(store, rule, fire_epoch, false);
      if (env.allowed(i - 1, t, v)) own = true;
    }
    if (!own) continue;
    tms_trace("TMS park-own " + rt_dbg(r, t) + "\n");
    tms.parked.emplace_back(static_cast<uint32_t>(r), t);
    if (std::find(tms.parked_rules.begin(), tms.parked_rules.end(), r) == tms.parked_rules.end())
      tms.parked_rules.push_back(static_cast<uint32_t>(r));
    for (std::size_t x = 0; x < rules.size(); ++x) {
      if (rule_family.at(x) != rule_family.at(r)) continue;
      if (x != r && !rules[x].def.no_loop) continue;
      const CompiledRule& X = rules[x];
      for (std::size_t i = 1; i < X.patterns.size(); ++i) {
        if (X.patterns[i].kind != CeKind::Not || X.patterns[i].type_id != vt) continue;
        const network::Node& node = nodes.at(rule_nets[x].node_at.at(i - 1)).node;
        auto it = node.blocked.find(v);
        if (it == node.blocked.end()) continue;
        const std::vector<Tuple> blocked = it->second;
        RuleNet& net = rule_nets[x];
        for (const Tuple& u : blocked) {
          int32_t old_top = net.acts.max_salience();
          if (net.acts.erase_tuple(u)) agenda.update_item_salience(x, old_top);
          net.act_seq_of.erase(u);
          if (contains_act(tms.parked, x, u)) continue;
          tms_trace("TMS park-leak " + rt_dbg(x, u) + " (blocker f" + store::debug(v) + ")\n");
          tms.parked.emplace_back(static_cast<uint32_t>(x), u);
        }
      }
    }
  }
}

void Engine::terminal_act_gone(std::size_t r, const Tuple& t, Origin o) {
  if (flush_hold.gone_acts) {
    flush_hold.gone_acts->push_back(FlushHold::GoneAct{r, t, o});
    return;
  }
  tms_on_terminal_del(r, t);
  tms_parked_del(r, t, o);
}

void Engine::run_flush_gone_acts() {
  if (!flush_hold.gone_acts) return;
  std::vector<FlushHold::GoneAct> gone = std::move(*flush_hold.gone_acts);
  flush_hold.gone_acts.reset();
  for (const FlushHold::GoneAct& g : gone) terminal_act_gone(g.rule, g.tuple, g.origin);
}

std::vector<FactId> Engine::tms_drop_act_deps(std::size_t r, const Tuple& t) {
  if (tms.cascade)
    fault(
        "TMS cascade machine re-entered \xe2\x80\x94 the D-293 non-nesting invariant was violated (an engine bug, not a "
        "rule error): file with the DRL");
  tms.cascade.emplace();
  std::vector<FactId> victims;
  std::vector<Step> stack;
  stack.emplace_back(DropAct{1, r, t});
  while (!stack.empty()) {
    Step step = std::move(stack.back());
    stack.pop_back();
    if (auto* d = std::get_if<DropAct>(&step)) {
      auto keys = tms.by_act.remove(d->rule, d->tuple);
      if (!keys) continue;
      std::vector<FactId> kill;
      for (uint32_t k : *keys)
        if (std::optional<FactId> m = tms.release_justification(k, d->rule, d->tuple, Tms::ReleaseCaller::Cascade))
          kill.push_back(*m);
      std::sort(kill.begin(), kill.end(), [](FactId a, FactId b) { return a.v < b.v; });
      for (auto it = kill.rbegin(); it != kill.rend(); ++it) stack.emplace_back(Kill{*it, d->epoch});
    } else {
      const Kill k = std::get<Kill>(step);
      if (!store.alive(k.fact)) continue;
      store.kill(k.fact);
      on_delete(k.fact, std::nullopt, false);
      check(tms.cascade.has_value(), "machine active");
      std::vector<std::pair<std::size_t, Tuple>> collected = std::move(*tms.cascade);
      tms.cascade->clear();
      for (auto it = collected.rbegin(); it != collected.rend(); ++it)
        stack.emplace_back(DropAct{k.epoch + 1, it->first, std::move(it->second)});
      if (k.epoch == 1) victims.push_back(k.fact);
    }
  }
  tms.cascade.reset();
  return victims;
}

void Engine::tms_eager_break(FactId f, bool deleted) {
  if (tms.by_act.live == 0) return;
  const TypeId ft = store.type_of(f);
  const bool event_flag = deleted && !expiring && event_clock.declared(ft);
  std::vector<std::pair<std::size_t, Tuple>> acts;
  if (auto it = tms.by_act.by_fact.find(f); it != tms.by_act.by_fact.end()) {
    for (std::size_t pos : it->second) {
      if (pos >= tms.by_act.slots.size() || !tms.by_act.slots[pos]) continue;
      acts.emplace_back(tms.by_act.slots[pos]->rule, tms.by_act.slots[pos]->tuple);
    }
  }
  const bool dead = !store.alive(f);
  for (auto& [c, u] : acts) {
    if (tms.running && tms.running->first == c && tms.running->second == u) {
      std::size_t same = 0;
      for (FactId g : u)
        if (store.type_of(g) == ft) ++same;
      if (same > 1) continue;
    }
    if (!(rule_nets.at(c).node_at.empty() || event_flag)) continue;
    if (std::find(u.begin(), u.end(), f) == u.end()) continue;
    bool fails = dead;
    const CompiledRule& rule = rules.at(c);
    for (std::size_t i = 0; i < rule.patterns.size() && !fails; ++i) {
      const CompiledPattern& p = rule.patterns[i];
      if (p.role.kind == SubRole::Kind::Member || !p.pos || *p.pos >= u.size() || u[*p.pos] != f) continue;
      if (!alpha_passes_fields(c, i, f)) fails = true;
    }
    if (!fails) continue;
    bool any_expiring = false, all_alive = true;
    for (FactId g : u) {
      if (tms.is_expiring(g)) any_expiring = true;
      if (!store.alive(g)) all_alive = false;
    }
    tms_trace("TMS eager-break act " + rt_dbg(c, u) + " expiring=" + (any_expiring ? "true" : "false") + "\n");
    if (expiring || (any_expiring && all_alive)) {
      if (!contains_act(tms.exp_deferred, c, u)) tms.exp_deferred.emplace_back(static_cast<uint32_t>(c), u);
    } else if (!tms.cascade) {
      tms_drop_act_deps(c, u);
    } else {
      tms.cascade->emplace_back(c, u);
    }
  }
}

}  // namespace varlox::engine
