// Query compilation: DRL query definitions into CompiledQuery records, with
// the refusals of everything outside the supported query subset.
//
// Queries are compiled in definition order and a query may call any query
// of the file, before or after it (calls are resolved by name over all
// definitions). A call that closes a cycle through another query is
// refused; a query may call itself.
// Slots are numbered as compiled_query.h states (parameters first, then the
// identifiers of each branch in order), so output identifier i is slot i.
// Refusals are thrown as QueryError from wherever the compiler stands and
// turned into one error of compile_queries.
#include <algorithm>
#include <string>

#include "values/regex_glue.h"
#include "values/value_cmp.h"
#include "queries/compiled_query.h"
#include "store/fact_store.h"
#include "store/fault.h"

namespace varlox::queries {

namespace {

using drl::Constraint;
using drl::Literal;
using store::TypeSchema;

// One named slot. Its position in QueryCompiler::ids is its slot number, so entries are only
// appended and never moved or removed.
struct Ident {
  std::string name;
  // The name stands for a whole matched fact. Such a slot is refused as a call argument and as the
  // operand of a field comparison.
  bool fact = false;
  bool param = false;
  uint32_t branch = 0;  // where a non-parameter was introduced
};

[[noreturn]] void fail(std::string msg) { throw QueryError{std::move(msg)}; }

// Compiles a single definition. run() checks the shape of the query, then visits the elements
// branch by branch; call_node and pattern_node turn each into a node and append the identifiers it
// introduces to `ids`. Any refusal leaves by exception, so a half-built query never gets out.
struct QueryCompiler {
  const store::FactStore& st;
  const drl::QueryDef& def;
  const std::vector<std::string>& names;
  const std::vector<std::string>& reserved;
  std::vector<Ident> ids;
  // One flag per parameter, indexed by slot; set once some pattern or call uses it, whichever
  // branch that is in.
  std::vector<bool> used;
  std::vector<FieldType> param_types;

  [[noreturn]] void wrapped(const std::string& msg) const { fail("query " + def.name + ": " + msg); }

  // Finds the first identifier of that name in any branch, so callers must themselves refuse one
  // from another branch. A repeated parameter name resolves to the first of the two; the second is
  // then never marked used, and run() refuses the query.
  std::optional<uint32_t> ident(std::string_view n) const {
    for (uint32_t i = 0; i < ids.size(); ++i)
      if (ids[i].name == n) return i;
    return std::nullopt;
  }
  std::optional<uint32_t> query_index(std::string_view n) const {
    for (uint32_t i = 0; i < names.size(); ++i)
      if (names[i] == n) return i;
    return std::nullopt;
  }
  std::optional<TypeId> type_named(std::string_view n) const {
    for (uint32_t i = 0; i < st.schemas.size(); ++i)
      if (st.schemas[i].name == n) return TypeId(i);
    return std::nullopt;
  }
  // Does not look for duplicates: callers ask ident() first.
  uint32_t add_ident(std::string name, bool fact, uint32_t branch) {
    ids.push_back(Ident{std::move(name), fact, false, branch});
    return static_cast<uint32_t>(ids.size() - 1);
  }

  CompiledQuery run();
  CNode call_node(const drl::QElem& el, uint32_t callee, uint32_t b, uint32_t k);
  CNode pattern_node(const drl::QElem& el, uint32_t b, uint32_t k);
};

// Literals are not widened: an integer literal counts as i64, so it does not match an f64 field.
FieldType literal_kind(const Literal& l) {
  switch (l.kind()) {
    case Literal::Kind::F64: return FieldType::f64();
    case Literal::Kind::Str: return FieldType::str();
    case Literal::Kind::Bool: return FieldType::boolean();
    default: return FieldType::i64();
  }
}

CompiledQuery QueryCompiler::run() {
  if (def.branches.empty()) wrapped("empty query body not in subset");
  for (const auto& br : def.branches)
    if (br.empty()) wrapped("empty query body not in subset");
  for (const auto& br : def.branches)
    for (const drl::QElem& el : br) {
      // Elements that name no type pass here. They are either calls or unknown names, which
      // pattern_node refuses.
      std::optional<TypeId> t = type_named(el.name);
      if (!t) continue;
      const TypeSchema& s = st.schemas[t->v];
      bool any_nullable = false;
      for (uint32_t i = 0; i < s.fields.size(); ++i) any_nullable = any_nullable || s.is_nullable(i);
      if (any_nullable) wrapped(s.name + " has nullable fields — queries over nullable types are walled (D-097)");
      for (const auto& f : s.fields)
        if (f.second.is_dec()) wrapped(s.name + " has decimal fields — queries over decimal types are walled (D-098)");
    }
  CompiledQuery q;
  q.name = def.name;
  for (const auto& [tname, pname] : def.params) {
    FieldType t;
    if (tname == "long")
      t = FieldType::i64();
    else if (tname == "double")
      t = FieldType::f64();
    else if (tname == "String")
      t = FieldType::str();
    else if (tname == "boolean")
      t = FieldType::boolean();
    else
      wrapped("param type " + tname + " not in subset (long/double/String/boolean)");
    q.params.emplace_back(pname, t);
    param_types.push_back(t);
  }
  // Counts direct calls only. Cycles that run through other queries are found in compile_all, once
  // all definitions are compiled.
  auto self_calls = [&](const std::vector<drl::QElem>& br) {
    size_t n = 0;
    for (const drl::QElem& el : br) n += el.name == def.name;
    return n;
  };
  size_t total_self = 0;
  for (const auto& br : def.branches) total_self += self_calls(br);
  if (total_self == 0) {
    if (def.branches.size() > 3) wrapped("more than 3 or-branches not in subset (D-055)");
  } else {
    // A recursive query needs a first branch that can end the recursion and a second one that
    // calls the query once, after at least one other element.
    if (def.branches.size() != 2) wrapped("recursive queries must have exactly 2 or-branches (D-055)");
    if (self_calls(def.branches[0]) != 0) wrapped("the recursive branch must be SECOND (base branch first, D-055)");
    if (self_calls(def.branches[1]) != 1) wrapped("recursive queries take exactly ONE self-call (D-055)");
    if (def.branches[1].front().name == def.name)
      wrapped("left recursion: the self-call cannot be the first element of its branch (qb7, D-055)");
  }
  // Parameters must go in before any element is compiled: their slots are then 0 to n-1, which
  // lets `used` and `param_types` be indexed directly by slot.
  for (const auto& p : q.params) ids.push_back(Ident{p.first, false, true, 0});
  used.assign(q.params.size(), false);
  for (uint32_t b = 0; b < def.branches.size(); ++b) {
    std::vector<CNode> nodes;
    for (const drl::QElem& el : def.branches[b]) {
      // First slot this element can introduce. A name whose slot is k or higher was bound by the
      // element itself and cannot be an operand in it. With two parameters the first element has k
      // = 2; if it binds one name, that gets slot 2, and the next element, with k = 3, may use it.
      uint32_t k = static_cast<uint32_t>(ids.size());
      // Query names are tried first, so an element whose name is both a query and a type becomes a
      // call.
      if (std::optional<uint32_t> callee = query_index(el.name))
        nodes.push_back(call_node(el, *callee, b, k));
      else
        nodes.push_back(pattern_node(el, b, k));
    }
    q.branches.push_back(std::move(nodes));
  }
  // Use in a single branch is enough here. Whether a parameter is bound in all branches is the
  // stricter question param_bound_all_branches answers.
  for (size_t i = 0; i < q.params.size(); ++i)
    if (!used[i])
      wrapped("param " + q.params[i].first + " is never unified or threaded (unused params are out of subset, D-051)");
  // Only the identifiers of the first branch join the parameters as outputs. They directly follow
  // the parameters because that branch is compiled first. Later branches get slots of their own,
  // which count in `slot_count` but are not outputs.
  for (const auto& p : q.params) q.outputs.push_back(p.first);
  for (const Ident& id : ids)
    if (!id.param && id.branch == 0) q.outputs.push_back(id.name);
  q.order_key = def.order_key;
  q.slot_count = static_cast<uint32_t>(ids.size());
  return q;
}

// Turns a positional call into a node. The number of arguments and the types of literals are not
// checked here, because the callee may come later in the file and not be compiled yet;
// validate_calls does that on the finished list.
CNode QueryCompiler::call_node(const drl::QElem& el, uint32_t callee, uint32_t b, uint32_t k) {
  if (el.binding) wrapped("call to " + el.name + " cannot take a pattern binding");
  if (el.body.kind() != drl::QElemBody::Kind::Call)
    wrapped("call to " + el.name + " must use positional args (`" + el.name + "(...;)`)");
  CallNode c;
  c.callee = callee;
  for (const drl::QArg& a : std::get<drl::QElemBody::Call>(el.body.v).args) {
    if (a.kind() == drl::QArg::Kind::Lit) {
      c.args.push_back(CArg::literal(lit_value(std::get<drl::QArg::Lit>(a.v))));
      continue;
    }
    const std::string& n = std::get<drl::QArg::Var>(a.v).name;
    if (std::optional<uint32_t> j = ident(n)) {
      const Ident& id = ids[*j];
      if (id.fact) wrapped(n + " is a fact binding; call args must be scalars");
      // Catches a new name given twice in one call: the first use adds it at slot k or above, and
      // the second finds it there.
      if (*j >= k) wrapped(n + " is bound in the same element group (out of subset, D-053)");
      if (!id.param && id.branch != b) wrapped(n + " is declared in another or-branch (D-055)");
      // Handing a parameter on to another query counts as using it.
      if (id.param) used[*j] = true;
      c.args.push_back(CArg::var(*j));
    } else {
      // A name not seen before becomes a new scalar slot of this branch, which later elements of
      // the branch can read.
      c.args.push_back(CArg::var(add_ident(n, false, b)));
    }
  }
  return CNode{std::move(c)};
}

// Compiles a fact pattern. Tests against literals go to `alpha` and need only the fact itself;
// comparisons with earlier slots go to `slot_tests`; new names go to `binds`. The order of
// `slot_tests` matters, since the index keys chosen at the end are positions in it.
CNode QueryCompiler::pattern_node(const drl::QElem& el, uint32_t b, uint32_t k) {
  for (const std::string& r : reserved)
    if (r == el.name) wrapped("type " + el.name + " is reserved");
  std::optional<TypeId> tid = type_named(el.name);
  if (!tid) fail("query " + def.name + ": unknown type or query " + el.name);
  const TypeSchema& s = st.schemas[tid->v];
  PatternNode node;
  node.type_id = *tid;
  // The fact binding is added before the constraints are read, so a constraint that reuses its
  // name is refused as a duplicate or as a fact binding.
  if (el.binding) {
    if (ident(*el.binding)) wrapped("duplicate identifier " + *el.binding);
    node.fact_slot = add_ident(*el.binding, true, b);
  }
  // Positional arguments are rewritten as ordinary constraints, so both forms pass through the
  // same checks below.
  std::vector<Constraint> cons;
  if (el.body.kind() == drl::QElemBody::Kind::Pattern) {
    cons = std::get<drl::QElemBody::Pattern>(el.body.v).constraints;
  } else {
    const auto& args = std::get<drl::QElemBody::Call>(el.body.v).args;
    if (args.size() != s.fields.size())
      wrapped(s.name + ": positional pattern expects " + std::to_string(s.fields.size()) + " args, got " +
              std::to_string(args.size()));
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& fname = s.fields[i].first;
      if (args[i].kind() == drl::QArg::Kind::Lit) {
        cons.push_back(Constraint{drl::FieldCmp{fname, CmpOp::Eq, drl::CmpRhs{std::get<drl::QArg::Lit>(args[i].v)}}});
      } else {
        const std::string& n = std::get<drl::QArg::Var>(args[i].v).name;
        // A known name becomes an equality test, an unknown one a binding. Names are not added
        // until the constraints are compiled, so for a new `x` the pattern P(x, x;) yields two
        // bindings, and the second is refused as a duplicate.
        if (ident(n))
          cons.push_back(Constraint{drl::FieldCmp{fname, CmpOp::Eq, drl::CmpRhs{drl::CmpRhs::Var{n}}}});
        else
          cons.push_back(Constraint{Constraint::Bind{n, fname}});
      }
    }
  }
  auto field_of = [&](const std::string& f) -> uint32_t {
    for (uint32_t i = 0; i < s.fields.size(); ++i)
      if (s.fields[i].first == f) return i;
    fail("query " + def.name + ": " + s.name + " has no field " + f);
  };
  // Like field_of, but also insists on a String field, as the regex and substring tests need.
  auto str_field = [&](const std::string& f) -> uint32_t {
    for (uint32_t i = 0; i < s.fields.size(); ++i)
      if (s.fields[i].first == f) {
        if (s.fields[i].second.kind != FieldType::Kind::Str)
          fail("query " + def.name + ": " + f + " must be a String field");
        return i;
      }
    fail("query " + def.name + ": no field " + f);
  };
  for (const Constraint& c : cons) {
    switch (c.kind()) {
      case Constraint::Kind::Bind: {
        const auto& bd = std::get<Constraint::Bind>(c.v);
        uint32_t f = field_of(bd.field);
        if (ident(bd.binding)) wrapped("duplicate identifier " + bd.binding);
        node.binds.emplace_back(add_ident(bd.binding, false, b), f);
        break;
      }
      case Constraint::Kind::Cmp: {
        const drl::FieldCmp& cmp = std::get<Constraint::Cmp>(c.v);
        uint32_t f = field_of(cmp.field);
        const FieldType& ft = s.fields[f].second;
        if (!cmp.rhs.is_var()) {
          if (!(literal_kind(cmp.rhs.lit()).kind == ft.kind))
            wrapped("literal constraint on " + cmp.field + " must match the field type exactly (D-051)");
          AlphaTest t;
          t.kind = AlphaTest::Kind::Cmp;
          t.op = cmp.op;
          t.value = lit_value(cmp.rhs.lit());
          node.alpha.emplace_back(f, std::move(t));
          break;
        }
        const std::string& n = cmp.rhs.var();
        std::optional<uint32_t> j = ident(n);
        if (!j) fail("query " + def.name + ": unknown binding " + n);
        const Ident& id = ids[*j];
        if (id.fact) wrapped(n + " is a fact binding; comparing fields to fact bindings is out of subset");
        if (*j >= k) wrapped(n + " is bound in the same pattern (same-pattern operands are out of subset, D-053)");
        // A variable of the same branch may be compared with any operator; the limit to == below
        // applies to parameters only.
        if (!id.param) {
          if (id.branch != b) wrapped(n + " is declared in another or-branch (D-055)");
          node.slot_tests.push_back(SlotTest{SlotTest::Source::Var, *j, f, cmp.op});
          break;
        }
        if (cmp.op != CmpOp::Eq)
          wrapped("param " + n +
                  " used with a non-== operator (unification is == only, D-051). For threshold/range filtering, put the value in a FACT and join: Threshold($t : value) then Account(balance > $t) — certified, and the threshold updates like any fact. Or return the rows and filter in Python");
        // Parameters are the first identifiers, so the slot indexes params.
        if (!(param_types[*j] == ft)) wrapped("param " + n + " type does not match field " + cmp.field + " exactly");
        // Only an equality test on a field marks the parameter as used here; every other use in a
        // pattern has been refused above.
        used[*j] = true;
        node.slot_tests.push_back(SlotTest{SlotTest::Source::Param, *j, f, CmpOp::Eq});
        break;
      }
      case Constraint::Kind::Matches: {
        const auto& m = std::get<Constraint::Matches>(c.v);
        uint32_t f = str_field(m.field);
        std::string err;
        AlphaTest t;
        t.kind = AlphaTest::Kind::Matches;
        // The pattern is compiled once here, so a bad regex refuses the query instead of surfacing
        // when facts are tested.
        t.regex = engine::compile_regex(m.regex, err);
        if (!t.regex) fail("query " + def.name + ": bad regex: " + err);
        t.text = m.regex;
        node.alpha.emplace_back(f, std::move(t));
        break;
      }
      case Constraint::Kind::Contains: {
        const auto& m = std::get<Constraint::Contains>(c.v);
        uint32_t f = str_field(m.field);
        AlphaTest t;
        t.kind = AlphaTest::Kind::Contains;
        t.text = m.text;
        node.alpha.emplace_back(f, std::move(t));
        break;
      }
      case Constraint::Kind::In: {
        const auto& in = std::get<Constraint::In>(c.v);
        uint32_t f = field_of(in.field);
        AlphaTest t;
        t.kind = AlphaTest::Kind::In;
        t.negated = in.negated;
        for (const Literal& l : in.list) {
          if (!(literal_kind(l).kind == s.fields[f].second.kind))
            wrapped("in-list items on " + in.field + " must match the field type exactly (D-051)");
          t.values.push_back(lit_value(l));
        }
        node.alpha.emplace_back(f, std::move(t));
        break;
      }
      // The remaining kinds are refused. wrapped() does not return, so these cases do not fall
      // into one another.
      case Constraint::Kind::Arith: wrapped("arithmetic constraints in query bodies are out of subset (D-291)");
      case Constraint::Kind::Temporal: wrapped("temporal constraints in query bodies are out of subset (D-101)");
      case Constraint::Kind::Group: wrapped("inline constraint groups in query bodies are out of subset (D-073)");
    }
  }
  // The index keys are the first three equality tests against variables, stored as positions in
  // `slot_tests`, not as slots. For the tests [parameter ==, variable >, variable ==] the only key
  // is 2.
  for (uint32_t i = 0; i < node.slot_tests.size() && node.index_keys.size() < 3; ++i)
    if (node.slot_tests[i].source == SlotTest::Source::Var && node.slot_tests[i].op == CmpOp::Eq)
      node.index_keys.push_back(i);
  // Without an equality on a variable, the first parameter test serves as the single key, and
  // `key_is_param` records that. The two sorts are never mixed.
  if (node.index_keys.empty())
    for (uint32_t i = 0; i < node.slot_tests.size(); ++i)
      if (node.slot_tests[i].source == SlotTest::Source::Param && node.slot_tests[i].op == CmpOp::Eq) {
        node.index_keys.push_back(i);
        node.key_is_param = true;
        break;
      }
  // Folds the keys in order, modulo 2^32, so the same fields in another order give another seed.
  // Two keys with extractor indexes 2 and 5 give 31 * 32 + 2 = 994, then 994 * 32 + 5 = 31813.
  // Without keys the seed stays 31.
  uint32_t seed = 31;
  for (uint32_t key : node.index_keys)
    seed = seed * 32u + extractor_index(st.schemas, node.type_id, node.slot_tests[key].field);
  node.seed = seed;
  return CNode{std::move(node)};
}

}  // namespace

Value lit_value(const drl::Literal& lit) {
  switch (lit.kind()) {
    case Literal::Kind::I64: return Value::i64(lit.as_i64());
    case Literal::Kind::F64: return Value::f64(lit.as_f64());
    case Literal::Kind::Str: return Value::str(lit.as_str());
    case Literal::Kind::Bool: return Value::boolean(lit.as_bool());
    case Literal::Kind::Null: return Value::null();
  }
  return Value::null();
}

// Returns the 1-based place of the field's getter among the type's sorted getter names and three
// fixed method names. A type with a long `id` and a boolean `active` sorts to getClass, getId,
// hashCode, isActive, toString, so `id` gives 2 and `active` gives 4. Adding or renaming a field
// can therefore change the index of others, and with it the pattern seeds.
uint32_t extractor_index(const std::vector<TypeSchema>& schemas, TypeId type, uint32_t field) {
  check(type.v < schemas.size(), "type id out of range");
  const TypeSchema& s = schemas[type.v];
  check(field < s.fields.size(), "field index out of range");
  auto getter = [](const std::pair<std::string, FieldType>& f) {
    std::string name = f.first;
    // Only a leading ASCII lower-case letter is raised. Fields that differ in that letter's case
    // alone share a getter name, and the search below then gives both the first position.
    if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return (f.second.kind == FieldType::Kind::Bool ? "is" : "get") + name;
  };
  std::vector<std::string> names;
  names.reserve(s.fields.size() + 3);
  for (const auto& f : s.fields) names.push_back(getter(f));
  names.push_back("getClass");
  names.push_back("hashCode");
  names.push_back("toString");
  std::sort(names.begin(), names.end());
  std::string mine = getter(s.fields[field]);
  auto it = std::find(names.begin(), names.end(), mine);
  return static_cast<uint32_t>(it - names.begin()) + 1;
}

namespace {

// Compiles one definition (`names`: all query names in definition order).
CompiledQuery compile_query(const store::FactStore& store, const drl::QueryDef& def,
                            const std::vector<std::string>& names, const std::vector<std::string>& reserved) {
  // A fresh compiler per definition, so slot numbers start at 0 in each query.
  QueryCompiler qc{store, def, names, reserved, {}, {}, {}};
  return qc.run();
}

// The compiler refuses by throwing QueryError from wherever it stands deep in
// a definition; compile_queries turns that into its refusal.
std::vector<CompiledQuery> compile_all(const store::FactStore& store, std::vector<drl::QueryDef> defs,
                                       const std::vector<std::string>& reserved) {
  // Names must be unique before anything is compiled, because calls are resolved to the first
  // query of that name.
  for (const drl::QueryDef& d : defs) {
    size_t n = 0;
    for (const drl::QueryDef& e : defs) n += e.name == d.name;
    if (n > 1) fail("duplicate query " + d.name);
  }
  std::vector<std::string> names;
  for (const drl::QueryDef& d : defs) names.push_back(d.name);
  std::vector<CompiledQuery> out;
  out.reserve(defs.size());
  // Results keep the order of `names`, so the callee index stored in a call is also the callee's
  // position in `out`.
  for (const drl::QueryDef& d : defs) out.push_back(compile_query(store, d, names, reserved));
  // Calls that close a cycle through another query are refused; a query's
  // calls of itself are shaped by compile_query.
  std::vector<std::vector<uint32_t>> edges(out.size());
  for (size_t i = 0; i < out.size(); ++i)
    for (const auto& br : out[i].branches)
      for (const CNode& n : br)
        if (n.is_call()) edges[i].push_back(n.call().callee);
  // Walks depth-first from each query in turn, looking for a way back to it. For A calling B and B
  // calling A, the walk from A enters B and meets A again. A cycle that does not include the
  // starting query is left to the walk from one of its own members, so the error names the first
  // query in file order that lies on a cycle.
  for (uint32_t i = 0; i < out.size(); ++i) {
    std::vector<bool> seen(out.size(), false);
    std::vector<std::pair<uint32_t, size_t>> stack{{i, 0}};
    seen[i] = true;
    while (!stack.empty()) {
      auto& [q, e] = stack.back();
      if (e >= edges[q].size()) {
        stack.pop_back();
        continue;
      }
      // `q` and `e` refer into the stack's top entry, so the edge counter is advanced before
      // emplace_back below can move the entries.
      uint32_t c = edges[q][e++];
      uint32_t from = q;
      // A self-call is skipped before the test against `i`, which would otherwise report direct
      // recursion as mutual.
      if (c == from) continue;
      if (c == i) fail("query " + out[i].name + ": mutual recursion is out of subset (D-055)");
      if (seen[c]) continue;
      seen[c] = true;
      stack.emplace_back(c, 0);
    }
  }
  return out;
}

}  // namespace

store::Expected<std::vector<CompiledQuery>> compile_queries(const store::FactStore& store,
                                                            std::vector<drl::QueryDef> defs,
                                                            const std::vector<std::string>& reserved) {
  // Only QueryError becomes a returned error; another exception would pass through to the caller.
  try {
    return compile_all(store, std::move(defs), reserved);
  } catch (const QueryError& e) {
    return store::Error{e.message};
  }
}

// Checks calls against the compiled callees and returns the first mismatch. Literal kinds must
// match exactly, so an integer literal for a double parameter is an error. Arguments that are
// variables are checked for their number only.
store::Status validate_calls(const std::vector<CompiledQuery>& qs) {
  for (const CompiledQuery& q : qs)
    for (const auto& br : q.branches)
      for (const CNode& n : br) {
        if (!n.is_call()) continue;
        const CallNode& c = n.call();
        check(c.callee < qs.size(), "query index out of range");
        const CompiledQuery& callee = qs[c.callee];
        if (c.args.size() != callee.params.size())
          return store::Error{"query " + q.name + ": call to " + callee.name + " expects " +
                              std::to_string(callee.params.size()) + " args, got " + std::to_string(c.args.size())};
        for (size_t i = 0; i < c.args.size(); ++i) {
          if (c.args[i].kind != CArg::Kind::Lit) continue;
          const Value& v = c.args[i].lit;
          FieldType::Kind k = v.is_f64() ? FieldType::Kind::F64
                              : v.is_str() ? FieldType::Kind::Str
                              : v.is_bool() ? FieldType::Kind::Bool
                                            : FieldType::Kind::I64;
          if (k != callee.params[i].second.kind)
            return store::Error{"query " + q.name + ": literal arg for " + callee.params[i].first + " of " +
                                callee.name + " has the wrong type"};
        }
      }
  return store::ok();
}

// Collects the roots and everything they reach through calls, in ascending order and without
// repeats. If query 0 calls query 2, the root 0 gives {0, 2}.
std::vector<uint32_t> dependencies(const std::vector<CompiledQuery>& qs, const std::vector<uint32_t>& roots) {
  std::vector<uint32_t> work = roots;
  std::vector<uint32_t> out;
  std::vector<bool> in(qs.size(), false);
  while (!work.empty()) {
    uint32_t q = work.back();
    work.pop_back();
    check(q < qs.size(), "query index out of range");
    // Queries are marked when taken off the list, not when added, so repeated roots, shared
    // callees and self-calls may be queued more than once but are expanded once.
    if (in[q]) continue;
    in[q] = true;
    out.push_back(q);
    for (const auto& br : qs[q].branches)
      for (const CNode& n : br)
        if (n.is_call()) work.push_back(n.call().callee);
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace param_bound_all_branches_ns {
// Tells whether parameter `s` of query `q` meets an equality test in each branch, either in a
// pattern or by being passed to a query that binds it in all of its own branches. `stack` holds
// the pairs of query and parameter now being worked out.
bool go(const std::vector<CompiledQuery>& qs, uint32_t q, uint32_t s, std::vector<std::pair<uint32_t, uint32_t>>& stack) {
  check(q < qs.size(), "query index out of range");
  // Meeting a pair again means recursion, which counts as bound so that the other branches decide.
  // If a base branch tests `y` and the recursive branch passes `y` on in the same position, the
  // self-call adds no objection and the answer is true.
  for (const auto& e : stack)
    if (e.first == q && e.second == s) return true;
  stack.emplace_back(q, s);
  bool all = true;
  for (const auto& br : qs[q].branches) {
    bool bound = false;
    for (const CNode& n : br) {
      if (n.is_pattern()) {
        for (const SlotTest& t : n.pattern().slot_tests)
          if (t.source == SlotTest::Source::Param && t.slot == s) bound = true;
      } else {
        const CallNode& c = n.call();
        // Parameters occupy a query's first slots, so argument position `i` is also the parameter
        // slot to ask about in the callee.
        for (uint32_t i = 0; i < c.args.size() && !bound; ++i)
          if (c.args[i].kind == CArg::Kind::Var && c.args[i].slot == s && go(qs, c.callee, i, stack)) bound = true;
      }
      if (bound) break;
    }
    if (!bound) {
      all = false;
      break;
    }
  }
  // Only callers still in progress may stay on the stack; a leftover pair would make a later,
  // unrelated visit count as recursion.
  stack.pop_back();
  return all;
}
}  // namespace param_bound_all_branches_ns

bool param_bound_all_branches(const std::vector<CompiledQuery>& qs, uint32_t q, uint32_t s) {
  std::vector<std::pair<uint32_t, uint32_t>> stack;
  return param_bound_all_branches_ns::go(qs, q, s, stack);
}

// Applies one literal test to a field value. The regex and substring tests fail for a value that
// is not a string, and an empty substring is found in any string.
bool alpha_test_passes(const AlphaTest& t, const Value& v) {
  switch (t.kind) {
    case AlphaTest::Kind::Cmp: return engine::eval_cmp(v, t.op, t.value);
    case AlphaTest::Kind::Matches: {
      const std::string* s = v.if_str();
      return s && t.regex && engine::regex_accepts(*t.regex, *s);
    }
    case AlphaTest::Kind::Contains: {
      const std::string* s = v.if_str();
      return s && std::string_view(*s).find(t.text) != std::string_view::npos;
    }
    case AlphaTest::Kind::In: {
      bool found = false;
      for (const Value& m : t.values)
        if (engine::eval_cmp(v, CmpOp::Eq, m)) {
          found = true;
          break;
        }
      // Negation flips the outcome: value 3 against the list (1, 3) passes `in` and fails `not
      // in`. An empty list fails `in` and passes `not in`.
      return found != t.negated;
    }
  }
  return false;
}

// Tells whether some branch has, for each of its patterns, at least one live fact that passes the
// literal tests. Joins, parameters and calls are not looked at, so true does not promise a result
// row, and a branch made up of calls alone counts as linked.
bool query_linked(const store::FactStore& st, const std::vector<CompiledQuery>& qs, uint32_t q) {
  check(q < qs.size(), "query index out of range");
  for (const auto& br : qs[q].branches) {
    bool ok = true;
    for (const CNode& n : br) {
      if (!n.is_pattern()) continue;
      const PatternNode& p = n.pattern();
      check(p.type_id.v < st.by_type.size(), "type id out of range");
      bool any = false;
      for (store::FactId f : st.by_type[p.type_id.v]) {
        // The per-type list can still hold facts that are no longer alive, and these must not make
        // a pattern count as matched.
        if (!st.alive(f)) continue;
        bool pass = true;
        for (const auto& [field, t] : p.alpha)
          if (!alpha_test_passes(t, st.value(f, field))) {
            pass = false;
            break;
          }
        if (pass) {
          any = true;
          break;
        }
      }
      if (!any) {
        ok = false;
        break;
      }
    }
    if (ok) return true;
  }
  return false;
}

}  // namespace varlox::queries
