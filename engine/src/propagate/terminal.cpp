// The rule terminal of a multi-pattern rule: the tuples that reached the end
// of the rule's chain become activations (inserts, updates) or retract queued
// activations (deletes). Also the merge of a shared node's output into the
// terminal of a rule that shares the whole chain with another.
#include <algorithm>
#include <cstdio>

#include "propagate/propagator.h"
#include "network/trace_text.h"
#include "store/env.h"
#include "store/fault.h"
#include "store/stable_sort.h"

namespace varlox::engine {

namespace {

using TEntry = network::StagedEntry<Tuple>;

// Inserts released by a timer of a temporal not-pattern with a positive
// pattern after it come in order of their newest facts. Rare: kept out of
// the terminal's own code.
[[gnu::cold, gnu::noinline]] void order_timer_inserts(const CompiledRule& rule, TupleStaged& D) {
  bool temporal_not = false, positive_after = false;
  for (const CompiledPattern& p : rule.patterns) {
    if (temporal_not && p.kind == CeKind::Positive) positive_after = true;
    if (p.kind == CeKind::Not && p.has_temporal()) temporal_not = true;
  }
  if (positive_after) {
    std::vector<TEntry> ins = D.ins.drain();
    std::vector<std::pair<Tuple, std::size_t>> keyed;
    keyed.reserve(ins.size());
    for (std::size_t i = 0; i < ins.size(); ++i) {
      Tuple k = ins[i].key;
      std::sort(k.begin(), k.end(), [](FactId a, FactId b) { return a.v > b.v; });
      keyed.emplace_back(std::move(k), i);
    }
    varlox::stable_sort(keyed, [](const auto& a, const auto& b) {
      return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
                                          [](FactId x, FactId y) { return x.v < y.v; });
    });
    for (auto& [k, i] : keyed) D.ins.push_back(std::move(ins[i]));
  }
}

// An expired event is gone for every pattern: the tuples holding one that
// reached the terminal (an update of the event, or a change beside it) queue
// no activation. Rare: the clock has expired something not yet retracted.
[[gnu::cold, gnu::noinline]] void drop_expired_tuples(const store::FactStore& store, TupleStaged& D) {
  auto holds = [&](const Tuple& t) {
    for (FactId f : t)
      if (store.expired.contains(f)) return true;
    return false;
  };
  std::vector<Tuple> ins, upd;
  D.ins.for_each([&](const TEntry& e) {
    if (holds(e.key)) ins.push_back(e.key);
  });
  D.upd.for_each([&](const TEntry& e) {
    if (holds(e.key)) upd.push_back(e.key);
  });
  for (const Tuple& t : ins) D.ins.remove_first_by_key(t);
  for (const Tuple& t : upd) D.upd.remove_first_by_key(t);
}

}  // namespace

void RuleNet::peer_merge_term(const TupleStaged& delta) {
  TupleStaged T = std::move(term);
  term = TupleStaged();
  term.restore = T.restore;

  auto del = [&](const TEntry& e) {
    term_tuples.erase(e.key);
    T.add_del(e.key, e.pos);
  };
  delta.del.for_each(del);
  for (const TEntry& e : delta.cancelled) del(e);

  delta.upd.for_each([&](const TEntry& e) {
    if (T.ins.contains(e.key) || T.upd.contains(e.key) || T.del.contains(e.key)) return;
    T.touched.insert(e.key);
    T.upd.push_front(e);
  });

  delta.ins.for_each([&](const TEntry& e) {
    if (auto old = T.ins.remove_first_by_key(e.key)) {
      T.ins.push_front(std::move(*old));
    } else if (T.upd.remove_first_by_key(e.key)) {
      T.upd.push_front(e);
    } else if (term_tuples.contains(e.key)) {
      T.touched.insert(e.key);
      T.upd.push_front(e);
    } else {
      term_tuples.insert(e.key);
      T.touched.insert(e.key);
      T.ins.push_front(e);
    }
  });
  term = std::move(T);
}

[[gnu::hot]]
void Propagator::rule_terminal(std::size_t r, bool no_loop, uint64_t source_rule, bool timers_due) {
  RuleNet& net = network.rule_nets.at(r);
  const CompiledRule& rule = rules.at(r);
  // The terminal's input is traded for an empty set of the engine's pool
  // (one per nesting level: the hooks below may evaluate again), so both
  // keep their buffers from one evaluation to the next.
  if (walk.term_depth == walk.term_pool.size()) [[unlikely]] walk.term_pool.emplace_back();
  TupleStaged& D = walk.term_pool[walk.term_depth];
  struct Release {
    Propagator& e;
    TupleStaged& d;
    ~Release() {
      d.clear();
      --e.walk.term_depth;
    }
  } release{*this, D};
  ++walk.term_depth;
  D.swap(net.term);
  net.term.restore = D.restore;

  // Inserts released by a timer of a temporal not-pattern with a positive
  // pattern after it come in order of their newest facts.
  if (timers_due && D.ins.live_count() >= 2) [[unlikely]] order_timer_inserts(rule, D);
  // (An evaluation a due timer started admits expired facts, as its nodes
  // did.)
  if (!timers_due && !store.expired.empty()) [[unlikely]] drop_expired_tuples(store, D);

  if (staged_nonempty(D) && env::trace()) {
    std::string line = "term[" + std::to_string(r) + "] consume ins=" + network::dbg::list(D.ins) +
                       " upd=" + network::dbg::list(D.upd) + " del=" + network::dbg::list(D.del) + "\n";
    std::fputs(line.c_str(), stderr);
  }

  // A query CE whose left tuple changed re-derives the same child: its
  // delete and insert in one batch cancel out.
  for (const CompiledPattern& p : rule.patterns) {
    if (!p.qce) continue;
    std::vector<Tuple> both;
    D.del.for_each([&](const TEntry& e) {
      if (D.ins.contains(e.key)) both.push_back(e.key);
    });
    for (const Tuple& t : both) {
      D.ins.remove_first_by_key(t);
      D.del.remove_first_by_key(t);
    }
  }

  // Read in place: `D` is this call's own, so the truth-maintenance hooks
  // below (which can retract facts and so stage changes) never reach it.
  D.del.for_each([&](const TEntry& e) {
    const Tuple& t = e.key;
    if (tms.retraction_survives(r, t)) return;
    if (!net.act_seq_of.empty()) net.act_seq_of.erase(t);
    if (!net.acts.empty()) {
      int32_t old_top = net.acts.max_salience();
      if (net.acts.erase_tuple(t)) agenda.update_item_salience(r, old_top);
    }
    tms.terminal_gone(r, t, e.pos);
  });

  bool touched = false;
  if (updating)
    touched = std::find(touched_rules.begin(), touched_rules.end(), static_cast<uint64_t>(r)) != touched_rules.end();
  if (touched) {
    consume_term_ins(r, D.ins, no_loop, source_rule);
    consume_term_upds(r, D, no_loop, source_rule);
  } else {
    consume_term_upds(r, D, no_loop, source_rule);
    consume_term_ins(r, D.ins, no_loop, source_rule);
  }
  network.rule_nets[r].dirty = false;
}

void Propagator::consume_term_ins(std::size_t r, const network::TupleList& ins, bool no_loop, uint64_t source_rule) {
  ins.for_each([&](const TEntry& e) {
    interrupt.tick();
    if (no_loop && e.pos) {
      check(*e.pos < rule_family.size(), "origin rule out of range");
      if (rule_family[*e.pos] == source_rule) return;
    }
    const Tuple& t = e.key;
    if (tms.parked_prefix_takes(r, t)) return;
    agenda.push_activation(r, t);
  });
}

[[gnu::hot]]
void Propagator::consume_term_upds(std::size_t r, const TupleStaged& delta, bool no_loop, uint64_t source_rule) {
  RuleNet& net = network.rule_nets.at(r);
  // From 16 updates on, "queued" means queued before this call. This call
  // only ever adds activations, so that is the queue's own index less the
  // tuples this call queued: no copy of the whole queue is needed.
  std::optional<TupleSet> queued_here;
  if (delta.upd.live_count() >= 16) queued_here.emplace();
  auto queued = [&](const Tuple& t) {
    return net.acts.contains(t) && !(queued_here && queued_here->contains(t));
  };
  const bool touched =
      updating && std::find(touched_rules.begin(), touched_rules.end(), static_cast<uint64_t>(r)) != touched_rules.end();

  std::vector<Tuple> to_move;
  delta.upd.for_each([&](const TEntry& e) {
    const Tuple& t = e.key;
    if (!queued(t)) {
      if (no_loop && e.pos) {
        check(*e.pos < rule_family.size(), "origin rule out of range");
        if (rule_family[*e.pos] == source_rule) return;
      }
      tms.unpark(r, t);
      if (queued_here) queued_here->insert(t);
      agenda.push_activation(r, t);
      mark_update_movable(r, t);
      return;
    }
    if (!touched) return;
    auto m = net.movable.find(t);
    if (m != net.movable.end() && m->second == updating->fact) to_move.push_back(t);
  });
  for (const Tuple& t : to_move) {
    int32_t prev = net.acts.max_salience();
    net.acts.erase_tuple(t);
    agenda.update_item_salience(r, prev);
    agenda.push_activation(r, t);
    mark_update_movable(r, t);
  }
}

void Propagator::mark_update_movable(std::size_t r, const Tuple& u) {
  if (!updating || u.empty() || u.back() != updating->fact) return;
  const CompiledRule& rule = rules.at(r);
  if (rule.patterns.size() != 2 || rule.patterns[1].kind != CeKind::Positive) return;
  const RuleNet& net0 = network.rule_nets.at(r);
  if (net0.node_at.empty() || !network.nodes.at(net0.node_at[0]).node.has_temporal) return;
  if (rule.patterns[0].type_id != updating->type) return;
  if (updating->mask != ~uint64_t{0} && (updating->mask & rule.patterns[0].read_mask) == 0) return;
  auto& movable = network.rule_nets[r].movable;
  if (movable.empty()) movable_rules.push_back(static_cast<uint32_t>(r));
  movable[u] = updating->fact;
}

}  // namespace varlox::engine
