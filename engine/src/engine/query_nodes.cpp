// The engine's side of queries: the pending marks that let queries compete
// on the agenda, the named query call, and the evaluation of query-call
// nodes in rule conditions (each answer becomes a row fact of the query's
// row type that travels down the rule with its left tuple).
#include <algorithm>
#include <memory>
#include <optional>

#include "engine/engine.h"
#include "engine/fault_gate.h"
#include "store/fault.h"

namespace varlox::engine {

namespace {

// What a run of query q may change in the query memory: the candidates of a
// pattern node whose type changed since it was last brought up to date
// (drain_pattern_update), with their batch history, marks and snapshot. A
// run that does not finish (an interrupt, memory running out) puts them
// back, so that the query is as if never asked: the batches later runs
// record, and so the orders they answer in, are those they would have been.
// A node whose type kept its field changes and list (only new facts since)
// can only gain candidates at the end, so its length is enough; any other
// stale node is copied whole (its update re-reads every fact anyway).
class QueryMemUndo {
 public:
  QueryMemUndo(queries::QueryMem& mem, const store::FactStore& st, const std::vector<queries::CompiledQuery>& qs,
               uint32_t q)
      : mem_(mem) {
    for (uint32_t d : queries::dependencies(qs, {q})) {
      const auto& branches = qs[d].branches;
      for (uint32_t b = 0; b < branches.size(); ++b)
        for (uint32_t k = 0; k < branches[b].size(); ++k)
          if (branches[b][k].is_pattern()) keep(st, queries::NodeKey{d, b, k}, branches[b][k].pattern());
    }
  }

  void restore() noexcept {
    for (Kept& n : kept_) {
      if (n.marks)
        mem_.marks[n.key] = *n.marks;
      else
        mem_.marks.erase(n.key);
      if (!n.had_candidates)
        mem_.candidates.erase(n.key);
      else if (n.candidates)
        mem_.candidates[n.key] = std::move(*n.candidates);
      else
        mem_.candidates[n.key].resize(n.candidate_count);
      if (!n.had_history)
        mem_.history.erase(n.key);
      else
        mem_.history[n.key].resize(n.history_count);
      mem_.snapshots.erase(n.key);
      try {
        // A cache of the candidates: rebuilt when missing.
        if (n.snapshot) mem_.snapshots.emplace(n.key, std::move(n.snapshot));
      } catch (...) {
      }
    }
  }

 private:
  struct Kept {
    queries::NodeKey key;
    std::optional<queries::QueryMarks> marks;
    bool had_candidates = false;
    std::optional<std::vector<FactId>> candidates;
    std::size_t candidate_count = 0;
    bool had_history = false;
    std::size_t history_count = 0;
    std::shared_ptr<const queries::NodeSnapshot> snapshot;
  };

  void keep(const store::FactStore& st, queries::NodeKey key, const queries::PatternNode& node) {
    const uint32_t t = node.type_id.v;
    if (t >= st.version.size() || t >= st.mod_version.size() || t >= st.by_type.size()) return;
    auto mk = mem_.marks.find(key);
    if (mk != mem_.marks.end() && mk->second.version == st.version[t]) return;  // left as it is
    Kept n;
    n.key = key;
    if (mk != mem_.marks.end()) n.marks = mk->second;
    const bool appends = n.marks && n.marks->mod_version == st.mod_version[t] && n.marks->listed <= st.by_type[t].size();
    if (auto c = mem_.candidates.find(key); c != mem_.candidates.end()) {
      n.had_candidates = true;
      n.candidate_count = c->second.size();
      if (!appends) n.candidates = c->second;
    }
    if (auto h = mem_.history.find(key); h != mem_.history.end()) {
      n.had_history = true;
      n.history_count = h->second.size();
    }
    if (auto s = mem_.snapshots.find(key); s != mem_.snapshots.end()) n.snapshot = s->second;
    kept_.push_back(std::move(n));
  }

  queries::QueryMem& mem_;
  std::vector<Kept> kept_;
};

}  // namespace

void Engine::PropagateHostImpl::queries_changed() { e_.mark_queries_pending(); }
void Engine::PropagateHostImpl::drain_query(uint32_t q) { e_.drain_query_nodes(q); }
bool Engine::PropagateHostImpl::eval_query_node(std::size_t n, TupleStaged left, TupleStaged& out) {
  return e_.eval_query_node(n, std::move(left), out);
}

void Engine::mark_queries_pending() {
  for (std::size_t i = 0; i < queries.size(); ++i) {
    check(i < query_runtime.on_agenda.size() && i < query_pending.size() && i < query_runtime.memo.size(),
          "query flags out of range");
    if (!query_runtime.on_agenda[i]) {
      query_pending[i] = 0;
      continue;
    }
    uint64_t sum = 0;
    for (const auto& br : queries[i].branches)
      for (const queries::CNode& n : br)
        if (n.is_pattern()) sum += store.version.at(n.pattern().type_id.v);
    auto& memo = query_runtime.memo[i];
    if (!memo || memo->first != sum) memo = std::make_pair(sum, queries::query_linked(store, queries, i));
    query_pending[i] = memo->second ? 1 : 0;
  }
}

void Engine::drain_query_nodes(uint32_t q) {
  check(q < queries.size(), "query index out of range");
  const auto& branches = queries[q].branches;
  for (uint32_t b = 0; b < branches.size(); ++b)
    for (uint32_t k = 0; k < branches[b].size(); ++k)
      if (branches[b][k].is_pattern())
        queries::drain_pattern_update(query_runtime.mem, store, queries::NodeKey{q, b, k},
                                      branches[b][k].pattern());
}

queries::QueryOutput Engine::run_query(std::string_view name, const std::vector<std::optional<Value>>& args) {
  FaultGate gate(*this, "query");
  bool single_caller = false;
  std::optional<QueryMemUndo> undo;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    if (queries[i].name != name) continue;
    std::size_t callers = 0;
    for (const CompiledRule& r : rules)
      for (const CompiledPattern& p : r.patterns)
        if (p.qce && p.qce->query == i) ++callers;
    single_caller = callers == 1;
    undo.emplace(query_runtime.mem, store, queries, static_cast<uint32_t>(i));
    break;
  }
  // A query changes nothing but the query memory: one that does not finish
  // puts that back and leaves the engine usable. (A refusal the machine
  // reports keeps what the run did, as a finished run does.)
  interrupt.begin();
  store::Expected<queries::QueryOutput> out = [&] {
    try {
      return queries::run_query(store, queries, query_runtime.mem, name, args, single_caller, &interrupt);
    } catch (...) {
      if (undo) undo->restore();
      throw;
    }
  }();
  if (!out) throw EngineError(out.error());
  return std::move(out).value();
}

bool Engine::eval_query_node(std::size_t n, TupleStaged left, TupleStaged& out) {
  SharedNode& T = prop.network_state().nodes.at(n);
  check(T.rule < rules.size() && T.pos < rules[T.rule].patterns.size(), "node pattern out of range");
  const CompiledPattern& P = rules[T.rule].patterns[T.pos];
  if (!P.qce) fault("query node pattern has a qce spec");
  const CompiledQce& qce = *P.qce;
  const std::pair<std::size_t, std::size_t> key{T.rule, T.pos};
  using Entry = network::StagedEntry<Tuple>;

  // A left tuple that went away or changed takes its row facts with it.
  auto drop_rows = [&](const Tuple& t, Origin origin, network::Phase phase) {
    if (query_runtime.rows.empty()) return;
    auto outer = query_runtime.rows.find(key);
    if (outer == query_runtime.rows.end()) return;
    auto inner = outer->second.find(t);
    if (inner == outer->second.end()) return;
    std::vector<FactId> rows = std::move(inner->second);
    outer->second.erase(inner);
    for (FactId r : rows) {
      Tuple child = t;
      child.push_back(r);
      out.touched.insert(child);
      out.del.push_back(Entry{std::move(child), origin, phase});
      store.kill(r);
    }
  };
  left.del.for_each([&](const Entry& e) { drop_rows(e.key, e.pos, e.phase); });
  for (const Entry& e : left.cancelled) drop_rows(e.key, e.pos, e.phase);
  std::vector<Entry> calls;
  left.ins.for_each([&](const Entry& e) { calls.push_back(e); });
  left.upd.for_each([&](const Entry& e) {
    drop_rows(e.key, e.pos, e.phase);
    calls.push_back(e);
  });

  std::vector<std::vector<queries::CArg>> arg_vectors;
  arg_vectors.reserve(calls.size());
  for (const Entry& c : calls) {
    std::vector<queries::CArg> av;
    av.reserve(qce.args.size());
    for (const CeArg& a : qce.args) {
      switch (a.kind) {
        case CeArg::Kind::Lit: av.push_back(queries::CArg::literal(a.lit)); break;
        case CeArg::Kind::Field:
          check(a.pos < c.key.size(), "query argument position beyond the left tuple");
          av.push_back(queries::CArg::literal(store.value(c.key[a.pos], a.field)));
          break;
        case CeArg::Kind::Unbound: av.push_back(queries::CArg::var(0)); break;
      }
    }
    arg_vectors.push_back(std::move(av));
  }

  for (uint32_t q : queries::dependencies(queries, {qce.query})) query_runtime.on_agenda.at(q) = 1;

  auto run = queries::run_site(store, queries, query_runtime.mem, qce.query, arg_vectors, &interrupt);
  if (!run) {
    agenda.park_error(run.error());
    return false;
  }
  std::vector<queries::SiteAnswer> answers = std::move(run).value();

  std::vector<Entry> children;
  children.reserve(answers.size());
  for (queries::SiteAnswer& a : answers) {
    check(a.index < calls.size(), "query answer for an unknown call");
    auto r = store.insert(qce.row_type, std::move(a.values));
    if (!r) {
      agenda.park_error(r.error());
      return false;
    }
    const Entry& c = calls[a.index];
    query_runtime.rows[key][c.key].push_back(*r);
    Tuple child = c.key;
    child.push_back(*r);
    children.push_back(Entry{std::move(child), c.pos, c.phase});
  }
  if (T.subscribers.size() > 1) std::reverse(children.begin(), children.end());
  for (Entry& c : children) {
    out.touched.insert(c.key);
    out.ins.push_back(std::move(c));
  }
  return true;
}

}  // namespace varlox::engine
