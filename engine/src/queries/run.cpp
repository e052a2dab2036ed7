// Running the query machine for its two callers (run.h): a named query
// from Python and the query calls of a rule condition.
//
// A named query's arguments are checked against its parameter types before
// the machine starts, so the machine never meets an ill-typed argument.
// Each branch of the query is started and drained in turn, branch 0 first,
// and the rows keep the order the machine produced the answers in; the one
// exception is single_caller_reorder, for a branch whose only pattern is
// keyed on an unbound boolean parameter.
#include "queries/run.h"

#include <algorithm>
#include <unordered_map>

#include "store/fault.h"
#include "store/stable_sort.h"

namespace varlox::queries {

namespace {

// A null fits an integer parameter only. A decimal must have exactly the parameter's scale, since
// nothing is rescaled here: a value of scale 2 is refused for a parameter of scale 4, and a
// decimal parameter whose precision is not 38 accepts no value. Absent arguments never reach this
// test, because run_query skips them.
bool arg_fits(const Value& v, const FieldType& t) {
  switch (v.kind()) {
    case Value::Kind::I64:
    case Value::Kind::Null: return t.kind == FieldType::Kind::I64;
    case Value::Kind::F64: return t.kind == FieldType::Kind::F64;
    case Value::Kind::Str: return t.kind == FieldType::Kind::Str;
    case Value::Kind::Bool: return t.kind == FieldType::Kind::Bool;
    case Value::Kind::Dec: return t.kind == FieldType::Kind::Dec && t.p == 38 && t.s == v.as_dec().s;
  }
  return false;
}

// Whether a branch has a pattern node and every pattern node has a live
// fact that passes its alpha tests.
bool branch_linked(const store::FactStore& st, const std::vector<CNode>& br) {
  bool any_pattern = false;
  for (const CNode& n : br) {
    // Call nodes are passed over, so the result says nothing about whether a called query can
    // answer, and a branch made only of calls counts as not linked.
    if (!n.is_pattern()) continue;
    any_pattern = true;
    const PatternNode& p = n.pattern();
    bool found = false;
    for (FactId f : st.by_type.at(p.type_id.v))
      if (candidate_passes(st, p, f)) {
        found = true;
        break;
      }
    if (!found) return false;
  }
  return any_pattern;
}

// Reorders the answers of a branch whose only pattern is keyed on an unbound
// boolean parameter: false before true, then by the update batch in which
// the fact became a candidate (the first batch last).
void single_caller_reorder(const store::FactStore& st, const std::vector<CompiledQuery>& qs, const QueryMem& mem,
                           uint32_t q, const std::vector<std::optional<Value>>& args, std::vector<Env>& answers) {
  const CompiledQuery& cq = qs[q];
  // Each test below leaves the answers as the machine produced them; only a branch that passes all
  // of them is reordered.
  for (uint32_t a = 0; a < cq.branches.size(); ++a) {
    const std::vector<CNode>& br = cq.branches[a];
    std::optional<uint32_t> node_index;
    uint32_t patterns = 0;
    for (uint32_t k = 0; k < br.size(); ++k)
      if (br[k].is_pattern()) {
        ++patterns;
        node_index = k;
      }
    if (patterns != 1) continue;
    const PatternNode& node = br[*node_index].pattern();
    // The answers are traced back to facts through this slot, so a pattern that does not store its
    // fact cannot be sorted.
    if (!node.fact_slot) continue;
    auto hist = mem.history.find(NodeKey{q, a, *node_index});
    // With fewer than two recorded batches there is no later batch to tell apart from the first.
    if (hist == mem.history.end() || hist->second.size() < 2) continue;
    bool other_linked = false;
    for (uint32_t o = 0; o < cq.branches.size() && !other_linked; ++o)
      if (o != a && branch_linked(st, cq.branches[o])) other_linked = true;
    if (!other_linked) continue;
    if (node.index_keys.empty()) continue;
    const SlotTest& kt = node.slot_tests.at(node.index_keys[0]);
    if (kt.source != SlotTest::Source::Param) continue;
    // A supplied argument fixes the boolean, so only an absent one leaves both values possible. A
    // slot beyond the argument list also counts as absent.
    if (kt.slot < args.size() && args[kt.slot]) continue;
    if (st.field_type(node.type_id, kt.field).kind != FieldType::Kind::Bool) continue;

    std::unordered_map<uint32_t, uint64_t> first_batch;
    // emplace does not overwrite, so a fact listed in batches 1 and 3 keeps 1.
    for (uint64_t p = 0; p < hist->second.size(); ++p)
      for (FactId f : hist->second[p]) first_batch.emplace(f.v, p);

    // One answer to be sorted: its index in answers, the fact's boolean, and its batch rank.
    struct Keyed {
      std::size_t at;
      bool flag;
      uint64_t pos;
    };
    std::vector<Keyed> keyed;
    const uint32_t fs = *node.fact_slot;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      const Slot& s = answers[i].slots.at(fs);
      // Answers with this slot empty or holding a plain value are not collected, so they keep
      // their exact places.
      if (!s || !std::holds_alternative<FactId>(*s)) continue;
      const FactId f = std::get<FactId>(*s);
      const Value v = st.value(f, kt.field);
      auto fb = first_batch.find(f.v);
      // Batch 0 and facts found in no batch share the largest rank and so come last within their
      // boolean group. For example, A (true, batch 1), B (false, batch 0) and C (false, batch 2)
      // end up as C, B, A.
      uint64_t pos = fb == first_batch.end() || fb->second == 0 ? UINT64_MAX : fb->second;
      // A field value that is not a boolean, such as null, sorts with false.
      keyed.push_back(Keyed{i, v.is_bool() && v.as_bool(), pos});
    }
    // The sort works on a copy because keyed must stay in ascending index order: it lists the
    // places to be refilled.
    std::vector<Keyed> sorted = keyed;
    // Ties have to keep the machine's order, hence a stable sort.
    varlox::stable_sort(sorted, [](const Keyed& x, const Keyed& y) {
      if (x.flag != y.flag) return !x.flag;
      return x.pos < y.pos;
    });
    std::vector<Env> moved;
    moved.reserve(sorted.size());
    // The answers are gathered aside first, because writing straight into place would overwrite
    // some that are still to be read.
    for (const Keyed& k : sorted) moved.push_back(answers[k.at]);
    // The i-th sorted answer goes to the i-th collected place. With places 0, 2, 5 and sorted
    // order 5, 0, 2, place 0 gets old 5, place 2 gets old 0 and place 5 gets old 2.
    for (std::size_t i = 0; i < keyed.size(); ++i) answers[keyed[i].at] = std::move(moved[i]);
  }
}

}  // namespace

// A parameter's slot is its position. For other names, the slots used by branch 0 are gathered,
// sorted and made unique, and the name's index in outputs picks one of them. This relies on
// outputs being listed in ascending slot order, parameters included: with slots 0, 1 and 3, the
// output at index 2 has slot 3.
uint32_t slot_of(const CompiledQuery& q, std::string_view name) {
  for (uint32_t i = 0; i < q.params.size(); ++i)
    if (q.params[i].first == name) return i;
  std::vector<uint32_t> slots;
  for (uint32_t i = 0; i < q.params.size(); ++i) slots.push_back(i);
  if (!q.branches.empty()) {
    for (const CNode& n : q.branches[0]) {
      if (n.is_pattern()) {
        const PatternNode& p = n.pattern();
        if (p.fact_slot) slots.push_back(*p.fact_slot);
        for (const auto& [s, _] : p.binds) slots.push_back(s);
      } else {
        for (const CArg& a : n.call().args)
          if (a.kind == CArg::Kind::Var) slots.push_back(a.slot);
      }
    }
  }
  std::sort(slots.begin(), slots.end());
  // A variable used by several nodes is gathered once for each use; a repeat left in would shift
  // every later index.
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  auto it = std::find(q.outputs.begin(), q.outputs.end(), name);
  if (it == q.outputs.end()) fault("called `Option::unwrap()` on a `None` value");
  const std::size_t i = static_cast<std::size_t>(it - q.outputs.begin());
  check(i < slots.size(), "output identifier without a slot");
  return slots[i];
}

store::Expected<QueryOutput> run_query(const store::FactStore& st, const std::vector<CompiledQuery>& qs, QueryMem& mem,
                      std::string_view name, const std::vector<std::optional<Value>>& args, bool single_caller,
                      InterruptPoll* interrupt) {
  std::optional<uint32_t> found;
  for (uint32_t i = 0; i < qs.size(); ++i)
    if (qs[i].name == name) {
      found = i;
      break;
    }
  if (!found) return store::Error{"query " + std::string(name) + " does not exist"};
  const uint32_t q = *found;
  const CompiledQuery& cq = qs[q];
  // The count must match exactly, so a caller passes an unbound parameter as an empty optional and
  // does not leave it out.
  if (args.size() != cq.params.size())
    return store::Error{"query " + cq.name + " expects " + std::to_string(cq.params.size()) + " arguments, got " +
                        std::to_string(args.size())};
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] && !arg_fits(*args[i], cq.params[i].second))
      return store::Error{"query " + cq.name + ": argument " + cq.params[i].first + " type mismatch"};

  std::vector<Env> answers;
  {
    Machine m(st, qs, mem);
    m.interrupt = interrupt;
    Env root;
    root.origin.kind = EnvOrigin::Kind::Top;
    // Slots after the parameters start unbound. Argument i goes to slot i, the same numbering
    // slot_of uses for parameters.
    root.slots.assign(cq.slot_count, std::nullopt);
    for (std::size_t i = 0; i < args.size() && i < root.slots.size(); ++i)
      if (args[i]) root.slots[i] = EnvVal(*args[i]);
    for (uint32_t b = 0; b < cq.branches.size(); ++b) m.pending[BranchKey{q, b}].push_back(root);
    for (uint32_t b = 0; b < cq.branches.size(); ++b) {
      m.push_start(q, b);
      // A failed drain ends the whole query, and answers from earlier branches are dropped with
      // it.
      if (store::Status s = m.drain(); !s) return store::Error{s.error()};
    }
    answers = std::move(m.answers);
  }

  // The reorder needs a second, linked branch, so a query with one branch can skip it.
  if (single_caller && cq.branches.size() >= 2) {
    bool any_history = false;
    for (const auto& [_, h] : mem.history)
      if (!h.empty()) {
        any_history = true;
        break;
      }
    if (any_history) single_caller_reorder(st, qs, mem, q, args, answers);
  }

  QueryOutput out;
  out.columns = cq.outputs;
  std::vector<uint32_t> col_slots;
  // Slots are resolved once, from branch 0, and then read from the answers of every branch.
  for (const std::string& c : cq.outputs) col_slots.push_back(slot_of(cq, c));
  out.rows.reserve(answers.size());
  for (const Env& a : answers) {
    std::vector<QueryVal> row;
    row.reserve(col_slots.size());
    for (uint32_t s : col_slots) {
      QueryVal v;
      const Slot& sl = a.slots.at(s);
      if (!sl) {
        v.kind = QueryVal::Kind::Unbound;
      } else if (const FactId* f = std::get_if<FactId>(&*sl)) {
        v.kind = QueryVal::Kind::Fact;
        v.fact = st.render(*f);
      } else {
        v.kind = QueryVal::Kind::Value;
        v.value = std::get<Value>(*sl);
      }
      row.push_back(std::move(v));
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

store::Expected<std::vector<SiteAnswer>> run_site(const store::FactStore& st, const std::vector<CompiledQuery>& qs, QueryMem& mem,
                                 uint32_t q, const std::vector<std::vector<CArg>>& arg_vectors,
                                 InterruptPoll* interrupt) {
  check(q < qs.size(), "query index out of range");
  const CompiledQuery& cq = qs[q];
  Machine m(st, qs, mem);
  m.interrupt = interrupt;
  std::vector<Env> envs;
  envs.reserve(arg_vectors.size());
  for (uint32_t i = 0; i < arg_vectors.size(); ++i) {
    const std::vector<CArg>& av = arg_vectors[i];
    // The loop below writes e.slots[j] without a bounds check of its own and depends on this one.
    check(av.size() <= cq.slot_count, "argument vector longer than the query's slots");
    Env e;
    e.origin.kind = EnvOrigin::Kind::Site;
    e.origin.site = i;
    e.slots.assign(cq.slot_count, std::nullopt);
    // Only literals are filled in; a variable's slot stays empty for the query to bind.
    for (std::size_t j = 0; j < av.size(); ++j)
      if (av[j].kind == CArg::Kind::Lit) e.slots[j] = EnvVal(av[j].lit);
    envs.push_back(std::move(e));
  }
  // Every branch gets its own copy of all the environments, so one run serves the whole batch.
  for (uint32_t b = 0; b < cq.branches.size(); ++b) m.pending[BranchKey{q, b}] = envs;
  // Unlike run_query, this starts all branches before a single drain. Callers match answers to
  // argument vectors by the site index, not by position.
  for (uint32_t b = 0; b < cq.branches.size(); ++b) m.push_start(q, b);
  if (store::Status s = m.drain(); !s) return store::Error{s.error()};
  return std::move(m.site_answers);
}

}  // namespace varlox::queries
