// The groupby node: partitions the source facts by the canonical text of a
// key field, keeps one aggregation per group and turns every group with a
// result into a row fact of the rule's generated row type (fields `res`,
// `key`). Rows travel downstream behind the node's one left tuple (the
// InitialFact tuple of a rule that opens with the groupby).
#include <algorithm>
#include <unordered_set>

#include "accumulate/accumulators.h"
#include "store/fault.h"

namespace varlox::engine {

namespace {

Tuple extend(const Tuple& t, FactId f) {
  Tuple r = t;
  r.push_back(f);
  return r;
}

}  // namespace

TupleStaged Accumulators::eval_groupby_node(std::size_t n, const AccNodeView& at, std::size_t r,
                                            const network::JoinEnv& env, TupleStaged left, FactStaged right,
                                            TupleStaged& prev) {
  const std::size_t pos = at.pos;
  const CompiledRule& rule = rules_.at(at.rule);
  check(pos >= 1 && pos < rule.patterns.size(), "groupby pattern position out of range");
  const CompiledPattern& P = rule.patterns[pos];
  check(P.acc.has_value() && P.acc->key_field.has_value(), "groupby node without a key field");
  const CompiledAcc& A = *P.acc;
  const AccFunc func = A.func;
  const uint32_t key_field = *A.key_field;
  // Each row takes the row type of the rule under evaluation.
  const CompiledRule& own = rules_.at(r);
  check(pos < own.patterns.size() && own.patterns[pos].acc, "groupby pattern missing in the evaluated rule");
  const TypeId row_type = own.patterns[pos].acc->result_type;
  const std::size_t ni = pos - 1;
  network::Node& N = at.node;

  TupleStaged out;
  std::vector<std::string> touched;
  std::unordered_set<std::string> touched_set;
  auto touch = [&](std::string k) {
    if (touched_set.insert(k).second) touched.push_back(std::move(k));
  };
  auto retract_row = [&](const Tuple& prefix, GbGroup& g, network::Pos p) {
    if (!g.acc.result_fact || !g.acc.emitted) return;
    const FactId row = *g.acc.result_fact;
    network::Out{out, prev}.child_del(extend(prefix, row), p);
    store_.kill(row);
    records_.erase(row);
  };
  // Takes a source fact out of the group that holds it, if any.
  auto remove_source = [&](FactId f) {
    auto tit = gb_tables_.find(n);
    if (tit == gb_tables_.end()) return;
    GbTable& tab = tit->second;
    auto gi = tab.group_of.find(f.v);
    if (gi == tab.group_of.end()) return;
    const std::string k = std::move(gi->second);
    tab.group_of.erase(gi);
    AccCtx& ctx = tab.groups.at(k).acc;
    auto m = std::find_if(ctx.match_list.begin(), ctx.match_list.end(), [&](const auto& e) { return e.first == f; });
    check(m != ctx.match_list.end(), "groupby source index out of step");
    Value v = std::move(m->second);
    ctx.match_list.erase(m);
    if (!ctx.try_reverse(func, f, v)) {
      ctx.reset_state();
      for (const auto& [g, x] : ctx.match_list) ctx.apply(func, g, x);
    }
    touch(k);
  };
  // Adds a source fact to the group of its key. A fact whose key is null
  // joins no group: the row's `key` field cannot hold a null.
  auto add_source = [&](FactId f) {
    Value key = store_.value(f, key_field);
    if (key.is_null()) return;
    std::string k = scalar_canon_key(key);
    Value v = A.src_field ? store_.value(f, *A.src_field) : Value::i64(0);
    GbTable& tab = gb_tables_[n];
    GbGroup* g = tab.find(k);
    if (!g) {
      g = &tab.groups.emplace(k, GbGroup{std::move(key), AccCtx{}}).first->second;
      tab.order.push_back(k);
    }
    g->acc.apply(func, f, v);
    g->acc.match_list.emplace_back(f, std::move(v));
    tab.group_of[f.v] = k;
    touch(std::move(k));
  };

  // 1. Left deletes: every emitted row leaves with the tuple, and the groups
  // are forgotten.
  for (const auto& e : left.del.live_copy()) {
    N.remove_left(e.key);
    auto tit = gb_tables_.find(n);
    if (tit == gb_tables_.end()) continue;
    GbTable tab = std::move(tit->second);
    gb_tables_.erase(tit);
    for (const std::string& k : tab.order) retract_row(e.key, tab.groups.at(k), e.pos);
  }

  // 2. Right deletes.
  for (const auto& e : right.del.live_copy()) {
    N.remove_right(e.key);
    remove_source(e.key);
  }

  // 3. Right updates: a removal followed by an addition.
  for (const auto& e : right.upd.live_copy()) {
    remove_source(e.key);
    add_source(e.key);
  }

  // 4. Right inserts.
  N.rights.reserve(right.ins.live_count());
  for (const auto& e : right.ins.live_copy()) {
    N.rights.push_back(network::RightEntry{e.key, env.key_of_right(ni, e.key)});
    add_source(e.key);
  }

  // 5. Left inserts (left updates carry nothing a groupby reads).
  for (const auto& e : left.ins.live_copy()) N.lefts.push_back(network::LeftEntry{e.key, env.key_of_left(ni, e.key)});

  // 6. Results, in reverse order of first touch.
  if (N.lefts.empty()) return out;
  const Tuple prefix = N.lefts.begin()->tuple;
  GbTable& tab = gb_tables_[n];
  for (auto it = touched.rbegin(); it != touched.rend(); ++it) {
    GbGroup* g = tab.find(*it);
    if (!g) continue;
    AccCtx& ctx = g->acc;
    if (ctx.match_list.empty()) {
      retract_row(prefix, *g, std::nullopt);
      tab.erase(*it);
      continue;
    }
    std::optional<Value> v = ctx.result_value(func, A.result_field_type.kind, A.scale, A.mode);
    if (!v) continue;
    if (!ctx.result_fact) {
      auto res = store_.insert(row_type, std::vector<Value>{*v, g->key});
      if (!res) fault("gb row insert");
      ctx.result_fact = *res;
    } else if (!store_.set_value(*ctx.result_fact, 0, *v)) {
      fault("gb res set");
    }
    records_[*ctx.result_fact] = ctx.match_list;
    Tuple t = extend(prefix, *ctx.result_fact);
    if (!ctx.emitted) {
      out.add_insert(std::move(t), std::nullopt, network::Phase::Main);
      ctx.emitted = true;
    } else if (prev.ins.remove_first_by_key(t)) {
      out.add_insert(std::move(t), std::nullopt, network::Phase::Main);
    } else {
      prev.remove_upd(t);
      out.add_update(std::move(t), std::nullopt, network::Phase::Update);
    }
  }
  return out;
}

}  // namespace varlox::engine
