// The accumulate node: for every left tuple it folds the source facts that
// join with it into one aggregation, turns the result into a fact of a
// built-in result type and passes the tuple extended by that fact downstream.
// Aggregations are kept current incrementally as left tuples and source facts
// come, change and go; the facts behind each result are recorded for
// `sources` and, for collections, for the firing records.
#include <algorithm>
#include <bit>

#include "accumulate/accumulators.h"
#include "store/fault.h"
#include "store/stable_sort.h"

namespace varlox::engine {

namespace {

// Field values equal kind by kind, doubles and integers by bit pattern, any
// null equal to any null: what makes two collected facts interchangeable.
bool same_fields(const store::FactStore& st, FactId a, FactId b) {
  const TypeId t = st.facts.at(a.v).type;
  if (!(st.facts.at(b.v).type == t)) return false;
  const std::size_t n = st.schemas.at(t.v).fields.size();
  for (uint32_t i = 0; i < n; ++i) {
    Value x = st.value(a, i), y = st.value(b, i);
    if (x.kind() != y.kind()) return false;
    switch (x.kind()) {
      case Value::Kind::I64:
        if (x.as_i64() != y.as_i64()) return false;
        break;
      case Value::Kind::F64:
        if (std::bit_cast<uint64_t>(x.as_f64()) != std::bit_cast<uint64_t>(y.as_f64())) return false;
        break;
      case Value::Kind::Str:
        if (x.as_str() != y.as_str()) return false;
        break;
      case Value::Kind::Bool:
        if (x.as_bool() != y.as_bool()) return false;
        break;
      case Value::Kind::Null: break;
      case Value::Kind::Dec:
        if (!(x.as_dec() == y.as_dec())) return false;
        break;
    }
  }
  return true;
}

Tuple extend(const Tuple& t, FactId f) {
  Tuple r = t;
  r.push_back(f);
  return r;
}

const CompiledPattern& acc_pattern_at(const CompiledRule& rule, std::size_t pos) {
  check(pos >= 1 && pos < rule.patterns.size(), "accumulate pattern position out of range");
  const CompiledPattern& P = rule.patterns[pos];
  check(P.acc.has_value(), "accumulate node without an accumulate spec");
  return P;
}

}  // namespace

// One evaluation of an accumulate node: the node, its compiled pattern and
// the staged input, with one step per kind of change (eval_acc_node runs
// them in order).
struct Accumulators::AccEval {
  Accumulators& acc;
  AccNodeState& S;
  const CompiledPattern& P;
  const CompiledAcc& A;
  const AccFunc func;
  const network::JoinEnv& env;
  const std::size_t ni;
  network::Node& N;
  const bool indexed;
  TupleStaged& left;
  FactStaged& right;
  TupleStaged& prev;
  TupleStaged out;
  // Left tuples whose aggregation changed, as inserts (new tuples) and
  // updates, to be turned into results by the last step.
  TupleStaged changed;

  AccEval(Accumulators& a, std::size_t n, const AccNodeView& at, const network::JoinEnv& e, TupleStaged& l,
          FactStaged& r, TupleStaged& pv)
      : acc(a),
        S(a.node(n)),
        P(acc_pattern_at(a.rules_.at(at.rule), at.pos)),
        A(*P.acc),
        func(A.func),
        env(e),
        ni(at.pos - 1),
        N(at.node),
        indexed(P.index_kind != network::kIndexNone),
        left(l),
        right(r),
        prev(pv) {}

  bool on_left(const Tuple& t) const { return left.ins.contains(t) || left.upd.contains(t); }
  Value value_of(FactId f) const { return A.src_field ? acc.store_.value(f, *A.src_field) : Value::i64(0); }
  // Adds the affected tuples to `changed`: first those the probe finds, in
  // left-memory order, then the rest in their own order.
  void add_affected(std::vector<Tuple> affected, const network::Key& probe, network::Pos p) {
    if (affected.empty()) return;
    for (const Tuple& c : N.lefts_matching_key(probe)) {
      auto it = std::find(affected.begin(), affected.end(), c);
      if (it == affected.end()) continue;
      affected.erase(it);
      changed.add_update(c, p, network::Phase::Update);
    }
    for (Tuple& c : affected) changed.add_update(std::move(c), p, network::Phase::Update);
  }
  std::vector<Tuple> not_on_left(const std::vector<Tuple>& l) const {
    std::vector<Tuple> a;
    for (const Tuple& t : l)
      if (!on_left(t)) a.push_back(t);
    return a;
  }

  // Each step below keeps the node's memories, the per-fact index of the
  // tuples a fact is folded into, and the aggregations in step.
  void left_deletes() {
    for (const auto& e : left.del.live_copy()) {
      const Tuple& t = e.key;
      N.remove_left(t);
      auto it = S.ctxs.find(t);
      if (it == S.ctxs.end()) continue;
      AccCtx ctx = std::move(it->second);
      S.ctxs.erase(it);
      if (ctx.result_fact) acc.records_.erase(*ctx.result_fact);
      for (const auto& [f, v] : ctx.match_list) {
        if (auto ft = S.fact_tuples.find(f); ft != S.fact_tuples.end())
          std::erase(ft->second, t);
      }
      if (ctx.result_fact && ctx.emitted) network::Out{out, prev}.child_del(extend(t, *ctx.result_fact), e.pos);
  }
  }

  void right_deletes() {
    for (const auto& e : right.del.live_copy()) {
      const FactId f = e.key;
      network::Key key;
      if (const network::Key* k = N.right_key(f)) key = *k;
      N.remove_right(f);
      std::vector<Tuple> lst;
      if (auto ft = S.fact_tuples.find(f); ft != S.fact_tuples.end()) {
        lst = std::move(ft->second);
        S.fact_tuples.erase(ft);
      }
      for (const Tuple& t : lst) acc.remove_match(S, func, t, f);
      add_affected(not_on_left(lst), key, e.pos);
  }
  }

  void right_updates() {
    const auto right_upds = right.upd.live_copy();
    for (const auto& e : right_upds) N.re_add_right_tuple(e.key, env.key_of_right(ni, e.key));
    for (const auto& e : right_upds) {
      const FactId f = e.key;
      network::Key key;
      if (const network::Key* k = N.right_key(f)) key = *k;
      std::vector<Tuple> cands = N.lefts_matching_key(key);
      std::vector<Tuple> old;
      if (auto ft = S.fact_tuples.find(f); ft != S.fact_tuples.end()) old = ft->second;
      if (indexed && !old.empty() && std::find(cands.begin(), cands.end(), old.front()) == cands.end()) {
        S.fact_tuples.erase(f);
        for (const Tuple& t : old) acc.remove_match(S, func, t, f);
        network::Key probe;
        if (const network::Key* k = N.left_key(old.front())) probe = *k;
        add_affected(not_on_left(old), probe, e.pos);
      }
      for (const Tuple& c : cands) {
        const bool allowed = env.allowed(ni, c, f);
        bool matched = false;
        if (auto ft = S.fact_tuples.find(f); ft != S.fact_tuples.end())
          matched = std::find(ft->second.begin(), ft->second.end(), c) != ft->second.end();
        if (!allowed && matched) {
          acc.remove_match(S, func, c, f);
          if (!on_left(c)) changed.add_update(c, e.pos, network::Phase::Update);
        } else if (allowed) {
          if (!on_left(c)) changed.add_update(c, e.pos, network::Phase::Update);
          if (matched) acc.remove_match(S, func, c, f);
          acc.add_match(S, func, c, f, value_of(f));
        }
      }
  }
  }

  void left_updates() {
    const auto left_upds = left.upd.live_copy();
    for (const auto& e : left_upds) N.re_add_left_tuple(e.key, env.key_of_left(ni, e.key));
    for (const auto& e : left_upds) {
      const Tuple& t = e.key;
      network::Key key;
      if (const network::Key* k = N.left_key(t)) key = *k;
      std::vector<FactId> cands = N.rights_matching_key(key);
      auto it = S.ctxs.find(t);
      if (it == S.ctxs.end()) fault("acc ctx");
      {
        AccCtx& ctx = it->second;
        if (indexed && !ctx.match_list.empty() &&
            std::find(cands.begin(), cands.end(), ctx.match_list.front().first) == cands.end()) {
          for (const auto& [f, v] : ctx.match_list)
            if (auto ft = S.fact_tuples.find(f); ft != S.fact_tuples.end()) std::erase(ft->second, t);
          ctx.match_list.clear();
          ctx.reset_state();
        }
      }
      for (FactId f : cands) {
        const bool allowed = env.allowed(ni, t, f);
        const AccCtx& ctx = S.ctxs.at(t);
        const bool matched = std::any_of(ctx.match_list.begin(), ctx.match_list.end(),
                                         [&](const auto& m) { return m.first == f; });
        if (matched && !allowed) acc.remove_match(S, func, t, f);
        else if (!matched && allowed) acc.add_match(S, func, t, f, value_of(f));
      }
      changed.add_update(t, e.pos, network::Phase::Update);
  }
  }

  void right_inserts() {
    N.rights.reserve(right.ins.live_count());
    for (const auto& e : right.ins.live_copy()) {
      const FactId f = e.key;
      network::Key key = env.key_of_right(ni, f);
      N.rights.push_back(network::RightEntry{f, key});
      for (const Tuple& c : N.lefts_matching_key(key)) {
        if (!env.allowed(ni, c, f)) continue;
        acc.add_match(S, func, c, f, value_of(f));
        if (!on_left(c)) changed.add_update(c, e.pos, network::Phase::Update);
      }
  }
  }

  void left_inserts() {
    for (const auto& e : left.ins.live_copy()) {
      const Tuple& t = e.key;
      network::Key key = env.key_of_left(ni, t);
      N.lefts.push_back(network::LeftEntry{t, key});
      S.ctxs[t] = AccCtx{};
      for (FactId f : N.rights_matching_key(key))
        if (env.allowed(ni, t, f)) acc.add_match(S, func, t, f, value_of(f));
      changed.add_insert(t, e.pos, network::Phase::Main);
  }
  }

  // The results of the changed tuples: inserts first, then updates, each in
  // list order.
  void results() {
    std::vector<std::pair<Tuple, network::Pos>> todo;
    changed.ins.for_each([&](const auto& e) { todo.emplace_back(e.key, e.pos); });
    changed.upd.for_each([&](const auto& e) { todo.emplace_back(e.key, e.pos); });
    const bool collection = func == AccFunc::Collect || func == AccFunc::CollectList || func == AccFunc::CollectSet;
    for (const auto& [t, p] : todo) {
      auto it = S.ctxs.find(t);
      if (it == S.ctxs.end()) continue;
      AccCtx& ctx = it->second;
      std::optional<Value> v = ctx.result_value(func, A.result_field_type.kind, A.scale, A.mode);
      if (v) {
        if (ctx.result_fact) {
          if (!collection && !acc.store_.set_value(*ctx.result_fact, 0, *v)) fault("acc result set");
        } else {
          std::vector<Value> vals;
          if (!collection) vals.push_back(*v);
          auto res = acc.store_.insert(A.result_type, std::move(vals));
          if (!res) fault("acc result insert");
          ctx.result_fact = *res;
        }
        const FactId rf = *ctx.result_fact;
        acc.records_[rf] = ctx.match_list;
        if (func == AccFunc::CollectList) {
          std::vector<Value> vals;
          vals.reserve(ctx.list_entries.size());
          for (const auto& [g, x] : ctx.list_entries) vals.push_back(x);
          acc.collection_values[rf] = std::move(vals);
        } else if (func == AccFunc::CollectSet) {
          std::vector<std::pair<std::string, Value>> keyed;
          keyed.reserve(ctx.set_entries.size());
          for (const auto& [x, c] : ctx.set_entries) keyed.emplace_back(scalar_canon_key(x), x);
          varlox::stable_sort(keyed, [](const auto& a, const auto& b) { return a.first < b.first; });
          std::vector<Value> vals;
          vals.reserve(keyed.size());
          for (auto& [k, x] : keyed) vals.push_back(std::move(x));
          acc.collection_values[rf] = std::move(vals);
        } else if (func == AccFunc::Collect) {
          acc.collection_members[rf] = ctx.collected;
        }
        Tuple r = extend(t, rf);
        if (!ctx.emitted) {
          out.add_insert(std::move(r), p, network::Phase::Main);
          ctx.emitted = true;
        } else if (prev.ins.remove_first_by_key(r)) {
          out.upd_as_ins.push_back(r);
          out.add_insert(std::move(r), p, network::Phase::Main);
        } else {
          prev.upd.remove_first_by_key(r);
          out.add_update(std::move(r), p, network::Phase::Update);
        }
      } else if (ctx.emitted) {
        network::Out{out, prev}.child_del(extend(t, *ctx.result_fact), p);
        ctx.emitted = false;
      }
  }
  }
};

const std::vector<std::pair<FactId, Value>>* Accumulators::sources(FactId fact) const {
  auto it = records_.find(fact);
  if (it == records_.end()) return nullptr;
  if (fact.v >= store_.facts.size() || !store_.facts[fact.v].alive) return nullptr;
  return &it->second;
}

void Accumulators::reset() {
  nodes_.clear();
  records_.clear();
  gb_tables_.clear();
  pending_.clear();
  collection_members.clear();
  collection_values.clear();
}

void Accumulators::add_match(AccNodeState& S, AccFunc f, const Tuple& t, FactId fact, Value value) {
  auto it = S.ctxs.find(t);
  if (it == S.ctxs.end()) fault("acc ctx");
  it->second.apply(f, fact, value);
  it->second.match_list.emplace_back(fact, std::move(value));
  S.fact_tuples[fact].push_back(t);
}

void Accumulators::remove_match(AccNodeState& S, AccFunc f, const Tuple& t, FactId fact) {
  if (auto ft = S.fact_tuples.find(fact); ft != S.fact_tuples.end()) {
    auto& l = ft->second;
    if (auto p = std::find(l.begin(), l.end(), t); p != l.end()) l.erase(p);
  }
  auto it = S.ctxs.find(t);
  if (it == S.ctxs.end()) fault("acc ctx");
  AccCtx& ctx = it->second;
  FactId key = fact;
  if (f == AccFunc::Collect) {
    for (FactId g : ctx.collected) {
      if (g == fact || same_fields(store_, g, fact)) {
        key = g;
        break;
      }
    }
  }
  auto m = std::find_if(ctx.match_list.begin(), ctx.match_list.end(), [&](const auto& e) { return e.first == fact; });
  if (m == ctx.match_list.end()) return;
  Value v = std::move(m->second);
  ctx.match_list.erase(m);
  if (!ctx.try_reverse(f, key, v)) {
    ctx.reset_state();
    for (const auto& [g, x] : ctx.match_list) ctx.apply(f, g, x);
  }
}

TupleStaged Accumulators::eval_acc_node(std::size_t n, const AccNodeView& at, const network::JoinEnv& env,
                                        TupleStaged left, FactStaged right, TupleStaged& prev) {
  AccEval ev(*this, n, at, env, left, right, prev);
  // Deletes, then updates, then inserts, so that no change pairs with an
  // entry deleted in the same batch. Within updates and inserts the right
  // side goes first: a new right fact is matched against the left tuples
  // already in memory, and a new left tuple, stored after that, against
  // every right fact, new ones included, so each new pair is counted once.
  ev.left_deletes();
  ev.right_deletes();
  ev.right_updates();
  ev.left_updates();
  ev.right_inserts();
  ev.left_inserts();
  ev.results();
  return std::move(ev.out);
}

}  // namespace varlox::engine
