// Lazy rule evaluation: the entry point with its gates, the purge of stale
// activations of a rule that lost a link, and the whole evaluation of a
// single-pattern rule (its stage-0 windows go straight to activations).
// Rules with more patterns continue with the node-chain walk and terminal.
#include <boost/container/small_vector.hpp>

#include "propagate/propagator.h"
#include "store/fault.h"

namespace varlox::engine {

[[gnu::hot]]
void Propagator::purge_stale(std::size_t r) {
  const CompiledRule& rule = rules[r];
  RuleNet& net = network.rule_nets[r];
  // Nothing queued and no sequence numbers kept: nothing to purge.
  if (net.acts.empty() && net.act_seq_of.empty()) return;
  const std::size_t n = rule.patterns.size();
  // A binder position's members: its alpha site's (the first pattern) or
  // its node's admitted facts.
  struct Binder {
    const MemberSet* site = nullptr;
    const FactSet* admitted = nullptr;
    uint32_t pos = 0;
    bool empty() const { return site ? site->empty() : admitted->empty(); }
    bool has(FactId f) const { return site ? site->contains(f) : admitted->count(f) != 0; }
  };
  boost::container::small_vector<Binder, 8> binders;
  for (std::size_t i = 0; i < n; ++i) {
    const CompiledPattern& p = rule.patterns[i];
    if (p.pos && !p.qce && !p.acc && p.role.kind == SubRole::Kind::Plain) {
      if (i == 0)
        binders.push_back(Binder{&network.alpha_sites.at(net.lia0).members, nullptr, *p.pos});
      else
        binders.push_back(Binder{nullptr, &network.nodes.at(net.node_at.at(i - 1)).admitted, *p.pos});
    }
  }
  if (binders.empty()) return;
  int32_t old_top = net.acts.max_salience();
  // A binder position with no members left fails every tuple: the whole
  // queue goes at once (a search whose context fact moved on withdraws
  // every candidate it queued, one per pair).
  if (tms.del_survive.empty()) {
    for (const Binder& b : binders) {
      if (!b.empty()) continue;
      const bool any = !net.acts.empty();
      net.acts.clear();
      net.act_seq_of.clear();
      if (any) agenda.update_item_salience(r, old_top);
      return;
    }
  }
  // The member sets are read in place: nothing below changes them.
  auto keep = [&](const Tuple& t) {
    for (const Binder& b : binders) {
      check(b.pos < t.size(), "activation tuple shorter than a binder position");
      FactId f = t[b.pos];
      if (!b.has(f) && !tms.del_survive.count(f)) return false;
    }
    return true;
  };
  std::size_t gone = net.acts.retain([&](const Act& a) { return keep(a.tuple); });
  if (gone) agenda.update_item_salience(r, old_top);
  boost::unordered::erase_if(net.act_seq_of, [&](const auto& kv) { return !keep(kv.first); });
}

[[gnu::hot]]
void Propagator::evaluate_rule_inner(std::size_t r, bool force) {
  check(r < rules.size() && r < network.rule_nets.size(), "rule index out of range");
  if (network.recording()) [[unlikely]] network.record_eval(r);
  if (!network.rule_dirty(r)) {
    // Nothing staged, so nothing is consumed and no link state moves: the
    // link bookkeeping has nothing to revisit (a flag that changes here
    // reports itself).
    network.rule_nets[r].dirty = false;
    return;
  }
  // However the evaluation ends, the link bookkeeping revisits the rule and
  // the rules sharing its nodes at the next targeted pass.
  struct Carry {
    Propagator& e;
    std::size_t r;
    ~Carry() { e.network.reach_carry_eval(r); }
  } carry{*this, r};
  RuleNet& net = network.rule_nets[r];
  // Nothing queued and no sequence numbers kept: nothing to purge, and the
  // link state need not be read.
  if ((!net.acts.empty() || !net.act_seq_of.empty()) && !network.rule_linked(r)) purge_stale(r);
  if (!force && !net.attention) return;
  if (!net.dirty) return;
  // The compact per-rule facts of the agenda, when laid out for these rules.
  const std::vector<AgendaRule>& info = agenda.rule_info();
  const bool known = r < info.size();
  const AgendaRule q = known ? info[r] : AgendaRule{};
  // Query refresh: the queries this rule's query calls depend on catch up
  // with working memory before the rule reads them.
  if (!known || q.query_deps) [[unlikely]] {
    for (uint32_t qd : std::vector<uint32_t>(rules[r].query_deps)) {
      check(qd < query_pending.size(), "query index out of range");
      if (!query_pending[qd]) continue;
      query_pending[qd] = 0;
      host_.drain_query(qd);
    }
  }
  const bool no_loop = known ? q.no_loop : rules[r].def.no_loop;
  const uint64_t source_rule = rule_family[r];
  if (known ? q.one_pattern : rules[r].patterns.size() == 1) {
    eval_single_pattern(r, no_loop, source_rule);
    return;
  }
  eval_chain_and_terminal(r, no_loop, source_rule);
}

namespace {

// An activation (r, t) parked by truth maintenance stays off the agenda: a
// parked entry of the rule with that tuple, or with an empty one, holds it.
bool parked_for(const std::vector<std::pair<uint32_t, Tuple>>& parked, std::size_t r, const Tuple& t) {
  for (const auto& p : parked)
    if (p.first == r && (p.second.empty() || p.second == t)) return true;
  return false;
}

}  // namespace

void Propagator::eval_single_pattern(std::size_t r, bool no_loop, uint64_t source_rule) {
  RuleNet& net = network.rule_nets[r];
  auto suppressed_by_no_loop = [&](const Origin& o) {
    return no_loop && o && *o < rule_family.size() && rule_family[*o] == source_rule;
  };
  // An expired event is gone: an insert or update of one staged before the
  // clock passed its expiry, or after it, queues nothing.
  auto expired = [&](FactId f) { return !store.expired.empty() && store.expired.contains(f); };
  if (net.s0.inserts_only()) {
    // Only inserts, in staging order whatever the windows: each queues its
    // activation, which stages nothing, so the list is read in place (the
    // general case below takes it out of the rule first).
    tms.s0_changes.clear();
    tms.not_changes.clear();
    tms.join_changes.clear();
    for (const S0Stage::Entry& e : net.s0.entries()) {
      if (!e.live || suppressed_by_no_loop(e.origin()) || expired(e.fact)) continue;
      Tuple t = network::one_fact(e.fact);
      if (!tms.parked.empty() && parked_for(tms.parked, r, t)) continue;
      agenda.push_activation(r, std::move(t));
    }
    net.s0.clear();
    net.dirty = false;
    return;
  }
  // Take the staged list out of the rule (a spare empty one goes in, so the
  // memory of both is reused from one evaluation to the next).
  S0Stage taken;
  if (!network.s0_spares.empty()) {
    taken = std::move(network.s0_spares.back());
    network.s0_spares.pop_back();
  }
  std::swap(taken, net.s0);
  struct GiveBack {
    Propagator& e;
    S0Stage& s;
    ~GiveBack() {
      s.clear();
      e.network.s0_spares.push_back(std::move(s));
    }
  } give_back{*this, taken};
  const auto& es = taken.entries();

  // Per window: the updates, then the deletes, each newest first.
  tms.s0_changes.clear();
  taken.for_each_window([&](std::size_t b, std::size_t end) {
    for (S0Stage::Op op : {S0Stage::Op::Upd, S0Stage::Op::Del})
      for (std::size_t i = end; i-- > b;)
        if (es[i].live && es[i].op == op) tms.s0_changes.emplace_back(es[i].fact, es[i].origin());
  });
  tms.not_changes.clear();
  tms.join_changes.clear();

  // "Already queued" is answered by the queue's tuple index: the tuples of a
  // single-pattern rule are exactly [f].
  // The list was taken out of the rule, so nothing below edits it.
  auto on_del = [&](const S0Stage::Entry& e) {
      FactId f = e.fact;
      if (tms.del_survive.count(f)) return;
      Tuple t = network::one_fact(f);
      if (!net.act_seq_of.empty()) net.act_seq_of.erase(t);
      int32_t old_top = net.acts.max_salience();
      std::size_t gone = net.acts.erase_tuple(t);
      if (gone) agenda.update_item_salience(r, old_top);
      tms.terminal_gone(r, t, e.origin());
  };
  auto on_upd = [&](const S0Stage::Entry& e) {
      FactId f = e.fact;
      Tuple t = network::one_fact(f);
      if (net.acts.contains(t)) return;
      if (suppressed_by_no_loop(e.origin()) || expired(f)) return;
      tms.unpark(r, t);
      agenda.push_activation(r, std::move(t));
  };
  auto on_ins = [&](const S0Stage::Entry& e) {
      if (suppressed_by_no_loop(e.origin()) || expired(e.fact)) return;
      Tuple t = network::one_fact(e.fact);
      if (!tms.parked.empty() && parked_for(tms.parked, r, t)) return;
      agenda.push_activation(r, std::move(t));
  };
  auto on_entry = [&](const S0Stage::Entry& e) {
    switch (e.op) {
      case S0Stage::Op::Del: on_del(e); break;
      case S0Stage::Op::Upd: on_upd(e); break;
      case S0Stage::Op::Ins: on_ins(e); break;
    }
  };
  // Each window: its deletes, then its updates, then its inserts, each in
  // staging order (a window of one entry needs a single look).
  taken.for_each_window([&](std::size_t b, std::size_t end) {
    if (end - b == 1) {
      if (es[b].live) on_entry(es[b]);
      return;
    }
    for (S0Stage::Op op : {S0Stage::Op::Del, S0Stage::Op::Upd, S0Stage::Op::Ins})
      for (std::size_t i = b; i < end; ++i)
        if (es[i].live && es[i].op == op) on_entry(es[i]);
  });
  net.dirty = false;
}

}  // namespace varlox::engine
