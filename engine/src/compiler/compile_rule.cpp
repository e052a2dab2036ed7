// Rule compilation: one parsed rule branch into one CompiledRule. Patterns
// and their constraints, accumulate/groupby parts and query calls, then the
// actions and the salience, then the rule-level checks and the event
// retention facts the rule leaves in the engine.
//
// What holds of the result:
//  - Compiled patterns come in source order, and node i of the rule's
//    network belongs to compiled pattern i. A rule whose first pattern is
//    not a plain positive one (not/exists, a group, an accumulate, a query
//    call) gets a leading InitialFact pattern at tuple position 0: the first
//    node of every network then has a plain fact source on its left, and the
//    rule can match with no fact of its own.
//  - The members of a not/exists group come before their marker pattern,
//    which records how many there are and where their tuple positions
//    begin; names bound inside a group are dropped when the group ends, so
//    nothing after it can read a fact that only exists inside it.
//  - Tuple positions are handed out in order to the patterns that own one
//    (see compiled_rule.h); `next_pos` is the next free one.
//  - Each constraint appends its tests to its pattern in source order: that
//    is the order the alpha tests run in and the order the node-sharing key
//    lists them, so it is part of which rules share a node.
//
// Refusals throw EngineError "rule {name}: {message}" from where they are
// met; the first one wins, so the order of the checks decides the message.
// The compiler writes only what its CompileTarget hands it (entry points,
// groupby row types, event inference), never the engine itself.
//
// Event retention: how long a fact of an event type must be kept follows
// from the rules. A window bounds it directly; temporal constraints bound it
// through the graph of their slots (an edge u -> v of weight w bounds
// ts(v) - ts(u) <= w), closed by shortest paths: the longest finite bound
// from a slot to any other is how long its events can still matter, and a
// slot with none (or a negative one) makes its type unbounded.
#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "drl/ast_text.h"
#include "compiler/compiled_rule.h"
#include "compiler/program.h"
#include "values/regex_glue.h"
#include "compiler/rule_compiler.h"
#include "queries/compiled_query.h"
#include "store/value_text.h"
#include "store/fact_store.h"
#include "store/fault.h"

namespace varlox::engine {

namespace {

using store::TypeSchema;

// Stands for "no path" in the temporal graph. Any bound at or above 2^60 is treated the same way,
// so a huge window limit that was clamped to the int64 maximum counts as unbounded.
constexpr int64_t kInf = int64_t{1} << 60;

std::optional<uint32_t> find_field(const TypeSchema& s, std::string_view name) {
  for (uint32_t i = 0; i < s.fields.size(); ++i)
    if (s.fields[i].first == name) return i;
  return std::nullopt;
}

// Decimals count as numeric for accumulate arguments. Salience and the range index apply narrower
// tests of their own that leave decimals out.
bool is_numeric(const FieldType& t) {
  return t.kind == FieldType::Kind::I64 || t.kind == FieldType::Kind::F64 || t.kind == FieldType::Kind::Dec;
}

// Takes 128 bits so that callers can negate or add int64 values first and saturate afterwards.
// Negating the smallest int64 gives 2^63, which does not fit and becomes the int64 maximum instead
// of overflowing.
int64_t clamp_i64(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Compile-time state of one rule.
struct RuleState {
  std::string name;
  // Names of whole facts with their tuple position and type. Setters, update, delete, getters and
  // temporal anchors resolve through it, so once a name is erased none of them can reach the fact.
  std::unordered_map<std::string, FactBinding> facts;
  // Names of single values, each a position, a field index and a type. Query outputs and
  // accumulate results are entered here too, so constraints and actions read them like ordinary
  // fields.
  std::unordered_map<std::string, ScalarBinding> scalars;
  // Results of min or max over a double field. The name is known and taken, but comparisons and
  // right-hand operands check this set and refuse it.
  std::unordered_set<std::string> minmax_double;
  // Names first bound by a query call. They work as ordinary scalars elsewhere; salience_term
  // consults this set to refuse them.
  std::unordered_set<std::string> query_bound;
  // Names bound by the members of the group being compiled, facts and scalars alike. group_item
  // removes them from both maps and empties the list.
  std::vector<std::string> group_scoped;
  // Temporal graph: slot -> type, and edges (from, to, weight).
  std::map<uint32_t, TypeId> tnodes;
  std::vector<std::tuple<uint32_t, uint32_t, int64_t>> tedges;
  uint32_t next_pos = 0;
  // How many positions the positive members of the current group have taken beyond next_pos. It
  // goes back to 0 when the group ends, while next_pos stays where it was, so the pattern after
  // the group uses the same positions again.
  uint32_t group_offset = 0;
  // Numbers the not/exists patterns of the rule so that each gets a slot of its own in the
  // temporal graph, although it has no tuple position.
  uint32_t ce_count = 0;
  // A pattern is added after its constraints, accumulate part and indexes are done. While it is
  // being compiled it is not in here, so code that searches this list must look at the current
  // pattern separately.
  std::vector<CompiledPattern> patterns;

  [[noreturn]] void wall(std::string_view msg) const { rule_wall(name, msg); }
};

}  // namespace

// Holds the target and the state of one rule while compile_rule drives it. pattern_item builds one
// pattern at a time: constraint adds tests to cmps, compile_acc adds the aggregation, join_index
// and plain_tests derive lookup data from the finished tests, and the pattern then joins
// st.patterns. Actions and salience are resolved against the names this leaves in st, and
// event_retention and temporal_graph run last.
struct RuleCompiler {
  CompileTarget tgt;
  RuleState st;

  const std::vector<TypeSchema>& schemas() const { return tgt.store.schemas; }
  // The reference points into the live schema list. compile_acc can add a schema for a groupby
  // row, after which a reference obtained earlier may dangle and has to be fetched again.
  const TypeSchema& schema(TypeId t) const {
    check(t.v < schemas().size(), "type id out of range");
    return schemas()[t.v];
  }
  std::optional<TypeId> type_named(std::string_view name) const {
    const auto& s = schemas();
    for (uint32_t i = 0; i < s.size(); ++i)
      if (s[i].name == name) return TypeId(i);
    return std::nullopt;
  }
  TypeId initial_fact_type() const {
    std::optional<TypeId> t = type_named("InitialFact");
    if (!t) st.wall("internal: InitialFact type missing");
    return *t;
  }
  // Returns null for a type that is not a declared event, which is how the callers ask whether it
  // is one.
  const EventDecl* event_of(TypeId t) const {
    auto it = tgt.events.find(t);
    return it == tgt.events.end() ? nullptr : &it->second;
  }

  // Builds a context that points into st and copies what it needs from the pattern. Masks, flags
  // and text start empty, so the caller must merge what the compile call recorded back into the
  // pattern; nothing is written to it from here.
  CompileCtx ctx_for(const CompiledPattern& p) const {
    CompileCtx c;
    c.schemas = &schemas();
    c.rule_name = st.name;
    c.type_id = p.type_id;
    c.positive = p.kind == CeKind::Positive;
    c.own_pos = p.pos;
    c.scalars = &st.scalars;
    c.facts = &st.facts;
    c.patterns = &st.patterns;
    c.minmax_double = &st.minmax_double;
    return c;
  }

  // Takes position 0 itself without touching next_pos. The caller has to move next_pos to 1, or
  // the first real pattern would claim the same position.
  void push_initial_fact() {
    CompiledPattern p;
    p.type_id = initial_fact_type();
    p.pos = 0;
    p.self_slot = 0;
    st.patterns.push_back(std::move(p));
  }

  // Closes a group after its members are compiled. With next_pos at 1, two positive members hold
  // positions 1 and 2; the marker records two members starting at 1, and the next plain pattern
  // gets position 1. This reuse is why the names bound inside must go: a leftover $x at position 1
  // would read the later pattern's fact.
  void group_item(const drl::Pattern& g, uint32_t members) {
    for (const std::string& n : st.group_scoped) {
      st.facts.erase(n);
      st.scalars.erase(n);
    }
    st.group_scoped.clear();
    CompiledPattern p;
    p.type_id = initial_fact_type();
    p.kind = g.kind;
    p.role.kind = SubRole::Kind::Marker;
    p.role.group_members = members;
    p.role.group_first_pos = st.next_pos;
    st.patterns.push_back(std::move(p));
    st.group_offset = 0;
  }

  // Gives an entry point name a number shared by all rules that use the same target. No name and
  // "DEFAULT" both mean 0; a new name gets the current length of the list, so its number is also
  // its index in entry_points.
  uint32_t entry_point_id(const std::optional<std::string>& ep) {
    if (!ep || *ep == "DEFAULT") return 0;
    auto it = tgt.entry_point_index.find(*ep);
    if (it != tgt.entry_point_index.end()) return it->second;
    uint32_t id = static_cast<uint32_t>(tgt.entry_points.size());
    tgt.entry_points.push_back(*ep);
    tgt.entry_point_index.emplace(*ep, id);
    return id;
  }

  void compile_qce(const drl::Pattern& src);
  void compile_acc(const drl::Pattern& src, CompiledPattern& p);
  void pattern_item(const drl::Pattern& src, bool member);
  void constraint(const drl::Constraint& c, const drl::Pattern& src, CompiledPattern& p, bool member,
                  std::optional<uint32_t>& first_field_of_cmp);
  // The parts of `constraint`, one per kind of constraint.
  uint32_t resolve_field(const TypeSchema& own, CompiledPattern& p, const std::string& name);
  // Appends one test with the index of the pattern's own field it is filed under, and the name of
  // the binding it refers to where there is one.
  static void push_test(CompiledPattern& p, Test t, uint32_t field, std::optional<std::string> binding = std::nullopt) {
    p.cmps.push_back(CompiledCmp{std::move(t), field, std::move(binding)});
  }
  void bind_constraint(const drl::Constraint::Bind& b, const TypeSchema& own, const drl::Pattern& src,
                       CompiledPattern& p, bool member);
  void cmp_constraint(const drl::FieldCmp& cmp, const TypeSchema& own, CompiledPattern& p);
  void arith_constraint(const drl::Constraint::Arith& a, const drl::Pattern& src, CompiledPattern& p, bool member);
  void matches_constraint(const drl::Constraint::Matches& m, const TypeSchema& own, CompiledPattern& p);
  void contains_constraint(const drl::Constraint::Contains& m, const TypeSchema& own, CompiledPattern& p);
  void in_constraint(const drl::Constraint::In& in, const TypeSchema& own, CompiledPattern& p);
  void temporal_constraint(const drl::Constraint::Temporal& tc, const TypeSchema& own, CompiledPattern& p);
  void group_constraint(const drl::Constraint::Group& g, CompiledPattern& p);
  void join_index(CompiledPattern& p);
  std::vector<CompiledPattern::PlainTest> plain_tests(const CompiledPattern& p);
  void compile_actions(const drl::RuleDef& def, CompiledRule& out);
  CExpr value_for_field(const drl::RhsExpr& e, const TypeSchema& t, uint32_t field, bool setter,
                        const std::string& what, const std::string& x);
  SalienceTerm salience_term(const drl::SalTerm& t);
  void compile_salience(const drl::SalienceSpec& s, CompiledRule& out);
  void event_retention();
  void temporal_graph();
  void shapes(CompiledRule& r);
};

// Compiles a query call into a pattern with a tuple position of its own, whose fact is a row of
// the query's result. Parameter i is field i of that row. Literals and variables bound earlier are
// inputs and set bit i of input_mask; a variable seen for the first time is an output, becomes a
// scalar at this position, and can be used by what follows.
void RuleCompiler::compile_qce(const drl::Pattern& src) {
  const std::string& qname = src.type_name;
  const auto& qs = tgt.queries;
  std::optional<uint32_t> qi;
  for (uint32_t i = 0; i < qs.size(); ++i)
    if (qs[i].name == qname) {
      qi = i;
      break;
    }
  if (!qi) st.wall("?" + qname + ": no such query");
  const queries::CompiledQuery& q = qs[*qi];
  const std::vector<drl::QArg>& args = *src.query_args;
  if (args.size() != q.params.size())
    st.wall("?" + qname + ": expected " + std::to_string(q.params.size()) + " args, got " +
            std::to_string(args.size()));
  uint32_t pos = st.next_pos;
  CompiledQce qce;
  qce.query = *qi;
  // The variables this call itself has bound so far. It separates a name repeated within the call
  // from one bound by an earlier pattern, since both are found in st.scalars.
  std::unordered_set<std::string> outputs;
  for (uint32_t i = 0; i < args.size(); ++i) {
    const std::string& pname = q.params[i].first;
    const FieldType& t = q.params[i].second;
    const std::string unbound_msg = "?" + qname + ": unbound arg for " + pname +
                                    ", which is not bound in every branch of the callee (D-057)";
    CeArg a;
    if (args[i].kind() == drl::QArg::Kind::Lit) {
      Value v = lit_value(std::get<drl::QArg::Lit>(args[i].v));
      // There is no widening and no decimal conversion for call arguments: an integer literal for
      // a double parameter is refused, although the same literal would be accepted in a comparison
      // with a double field.
      if (lit_type(v).kind != t.kind)
        st.wall("?" + qname + ": literal arg for " + pname + " must match the param type exactly (D-057)");
      a.kind = CeArg::Kind::Lit;
      a.lit = std::move(v);
      qce.input_mask |= uint64_t{1} << (i & 63);
    } else {
      const std::string& v = std::get<drl::QArg::Var>(args[i].v).name;
      if (st.facts.count(v)) st.wall("?" + qname + ": " + v + " is a fact binding; call args must be scalars (D-055)");
      auto sb = st.scalars.find(v);
      // Handles a repeated output, as in ?q($a, $a). The first $a became an output at field 0; the
      // second finds it in outputs, must have the same type, and moves the binding to field 1.
      // Both arguments stay unbound, and neither sets an input bit.
      if (sb != st.scalars.end() && outputs.count(v)) {
        if (!queries::param_bound_all_branches(qs, *qi, i)) st.wall(unbound_msg);
        if (!(sb->second.type == t)) st.wall("?" + qname + ": repeated var " + v + " spans differently-typed params");
        sb->second = ScalarBinding{pos, i, t};
        a.kind = CeArg::Kind::Unbound;
      } else if (sb != st.scalars.end()) {
        if (!(sb->second.type == t))
          st.wall("?" + qname + ": arg " + v + " must match the type of param " + pname + " exactly (D-057)");
        // The variable already has a value, so the argument is read from its position and field
        // and counts as an input.
        a.kind = CeArg::Kind::Field;
        a.pos = sb->second.pos;
        a.field = sb->second.field;
        qce.input_mask |= uint64_t{1} << (i & 63);
      } else {
        if (!queries::param_bound_all_branches(qs, *qi, i)) st.wall(unbound_msg);
        st.scalars.emplace(v, ScalarBinding{pos, i, t});
        st.query_bound.insert(v);
        outputs.insert(v);
        a.kind = CeArg::Kind::Unbound;
      }
    }
    qce.args.push_back(std::move(a));
  }
  // Row types are looked up with the query's own index, so the two lists have to be in the same
  // order.
  check(*qi < tgt.query_row_types.size(), "query row type missing");
  qce.row_type = tgt.query_row_types[*qi];
  CompiledPattern p;
  p.pos = pos;
  p.self_slot = pos;
  p.type_id = qce.row_type;
  p.qce = std::move(qce);
  st.next_pos++;
  st.patterns.push_back(std::move(p));
}

void RuleCompiler::pattern_item(const drl::Pattern& src, bool member) {
  // Rules may not name the engine's own types: matching the leading fact or a query's row type
  // directly would bypass the compiler steps that create those patterns.
  if (src.type_name == "InitialFact" || src.type_name.starts_with("__qrow$"))
    st.wall("type name " + src.type_name + " is reserved");
  if (src.query_args) {
    // An aggregation over a query call would have to pass the call's
    // arguments into its source, which the accumulate node cannot do;
    // compiling either half alone would give silently wrong results.
    if (src.acc) {
      const char* what = src.acc->func == AccFunc::Collect ? "collect" : src.acc->key ? "groupby" : "accumulate";
      st.wall(std::string(what) + " over a ?query source (?" + src.type_name +
              ") is out of subset — aggregate over facts, or return the query rows to Python");
    }
    compile_qce(src);
    return;
  }
  std::optional<TypeId> tid = type_named(src.type_name);
  if (!tid) {
    for (const auto& q : tgt.queries)
      if (q.name == src.type_name)
        st.wall(src.type_name + ": reactive (push) query CEs are out of subset — use ?" + src.type_name + "(...) (D-057)");
    st.wall("unknown type " + src.type_name);
  }
  CompiledPattern p;
  p.type_id = *tid;
  p.kind = src.kind;
  p.role.kind = member ? SubRole::Kind::Member : SubRole::Kind::Plain;
  // A plain positive pattern takes next_pos and advances it. A group member takes next_pos plus
  // the offset and leaves next_pos alone, because its position lasts no longer than the group.
  if (src.kind == CeKind::Positive) {
    if (member) {
      p.pos = st.next_pos + st.group_offset;
      st.group_offset++;
    } else {
      p.pos = st.next_pos;
      st.next_pos++;
    }
    p.self_slot = p.pos;
  } else {
    // A not/exists pattern has no position but may still carry temporal constraints, so it gets a
    // slot number counted from kCeSlotBase. Slots and positions are keys of the same map, so they
    // stay apart as long as positions remain below that base.
    p.self_slot = kCeSlotBase + st.ce_count;
    st.ce_count++;
  }
  // The name is registered before the constraints are compiled, so a temporal constraint of this
  // pattern can name its own fact as the anchor.
  if (src.binding) {
    if (src.kind != CeKind::Positive) st.wall("binding on a CE pattern");
    if (st.facts.count(*src.binding)) st.wall("duplicate binding " + *src.binding);
    st.facts.emplace(*src.binding, FactBinding{*p.pos, p.type_id});
    if (member) st.group_scoped.push_back(*src.binding);
  }
  std::optional<uint32_t> unused;
  for (const drl::Constraint& c : src.constraints) constraint(c, src, p, member, unused);
  if (src.acc) compile_acc(src, p);
  // Needs the complete test list: it stores an index into p.cmps, so tests must not be inserted or
  // reordered after this point.
  join_index(p);
  p.plain_tests = plain_tests(p);
  p.entry_point = entry_point_id(src.entry_point);
  // Marks the pattern as needing the left side if any test does: a comparison with a field at
  // another position, any temporal test, a group or arithmetic test that reads another pattern.
  // Without a position of its own, as in not/exists, each comparison with a binding counts.
  for (const CompiledCmp& c : p.cmps) {
    const Test& t = c.test;
    bool other = (t.kind == Test::Kind::Cmp && t.operand.is_field() && !(p.pos && t.operand.pos == *p.pos)) ||
                 t.kind == Test::Kind::Temporal || (t.kind == Test::Kind::Group && t.needs_left) ||
                 (t.kind == Test::Kind::Arith && t.beta);
    if (other) p.has_beta = true;
  }
  st.patterns.push_back(std::move(p));
}

// One constraint of a pattern. Each kind appends its tests to `p.cmps` in
// source order, the order in which the alpha tests run and the node-sharing
// key lists them.
void RuleCompiler::constraint(const drl::Constraint& c, const drl::Pattern& src, CompiledPattern& p, bool member,
                              std::optional<uint32_t>&) {
  // This reference stays valid through the dispatch because none of the constraint kinds adds a
  // schema.
  const TypeSchema& own = schema(p.type_id);
  switch (c.kind()) {
    case drl::Constraint::Kind::Bind:
      bind_constraint(std::get<drl::Constraint::Bind>(c.v), own, src, p, member);
      return;
    case drl::Constraint::Kind::Cmp: cmp_constraint(std::get<drl::Constraint::Cmp>(c.v), own, p); return;
    case drl::Constraint::Kind::Arith:
      arith_constraint(std::get<drl::Constraint::Arith>(c.v), src, p, member);
      return;
    case drl::Constraint::Kind::Matches:
      matches_constraint(std::get<drl::Constraint::Matches>(c.v), own, p);
      return;
    case drl::Constraint::Kind::Contains:
      contains_constraint(std::get<drl::Constraint::Contains>(c.v), own, p);
      return;
    case drl::Constraint::Kind::In: in_constraint(std::get<drl::Constraint::In>(c.v), own, p); return;
    case drl::Constraint::Kind::Temporal:
      temporal_constraint(std::get<drl::Constraint::Temporal>(c.v), own, p);
      return;
    case drl::Constraint::Kind::Group: group_constraint(std::get<drl::Constraint::Group>(c.v), p); return;
  }
}

// Finds an own field by name and marks it as read, modulo 64 as in the expression compiler, so
// updates to that field reach the pattern. Constraints that resolve fields by another route have
// to set the mask themselves.
uint32_t RuleCompiler::resolve_field(const TypeSchema& own, CompiledPattern& p, const std::string& name) {
  std::optional<uint32_t> f = find_field(own, name);
  if (!f) st.wall(own.name + " has no field " + name);
  p.read_mask |= uint64_t{1} << (*f & 63);
  return *f;
}

void RuleCompiler::bind_constraint(const drl::Constraint::Bind& b, const TypeSchema& own, const drl::Pattern& src,
                                 CompiledPattern& p, bool member) {
  uint32_t f = resolve_field(own, p, b.field);
  // The field counts as bound even in an accumulate source (its node key
  // and indexes see it); the binding itself stays inside the accumulate.
  p.bound_mask |= uint64_t{1} << (f & 63);
  // In an accumulate source the name is not entered in st.scalars. compile_acc finds it again by
  // going through the source's constraints, which keeps the single source facts out of reach for
  // later patterns.
  if (src.acc) return;
  // A not/exists pattern has no tuple position, so there would be nothing for the name to point
  // to.
  if (p.kind != CeKind::Positive) st.wall("binding in a CE pattern");
  if (st.scalars.count(b.binding)) st.wall("duplicate binding " + b.binding);
  st.scalars.emplace(b.binding, ScalarBinding{*p.pos, f, own.fields[f].second});
  if (member) st.group_scoped.push_back(b.binding);
}

// Compiles a comparison into one of three tests: a null test, a comparison with a literal, or one
// with a bound field. The last kind does not record whether the binding belongs to this pattern or
// an earlier one; join_index and pattern_item work that out by comparing positions.
void RuleCompiler::cmp_constraint(const drl::FieldCmp& cmp, const TypeSchema& own, CompiledPattern& p) {
  uint32_t f = resolve_field(own, p, cmp.field);
  const FieldType& ft = own.fields[f].second;
  if (!cmp.rhs.is_var()) {
    const drl::Literal& lit = cmp.rhs.lit();
    if (lit.kind() == drl::Literal::Kind::Null) {
      if (cmp.op != CmpOp::Eq && cmp.op != CmpOp::Ne)
        st.wall("only ==/!= accept null (IS [NOT] NULL semantics, D-097); got " + drl::to_debug(cmp.op));
      if (!own.is_nullable(f))
        st.wall(own.name + "." + cmp.field + " is not nullable — null tests need a nullable field (D-097)");
      Test t;
      t.kind = Test::Kind::NullTest;
      t.negate = cmp.op == CmpOp::Ne;
      push_test(p, std::move(t), f);
      return;
    }
    Value v = lit_value(lit);
    FieldType vt = lit_type(v);
    // Converts before the type check, as groups do: a written 2.5 is f64 at first, which
    // check_cmp_types refuses against a decimal field.
    if (ft.is_dec()) {
      std::optional<Value> d = lit_for_dec(v);
      if (!d) st.wall(own.name + "." + cmp.field + ": literal " + store::debug(v) + " is not an exact decimal (D-098)");
      v = std::move(*d);
      vt = FieldType::dec(38, v.as_dec().s);
    }
    check_cmp_types(st.name, ft, cmp.op, vt);
    Test t;
    t.kind = Test::Kind::Cmp;
    t.op = cmp.op;
    t.operand = CExpr::literal(std::move(v));
    push_test(p, std::move(t), f);
    return;
  }
  const std::string& name = cmp.rhs.var();
  if (st.minmax_double.count(name))
    st.wall(name + ": min/max over double is not comparable downstream (the oracle's Number typing, D-039)");
  auto it = st.scalars.find(name);
  if (it == st.scalars.end()) st.wall("unknown binding " + name + " (must be declared before use)");
  check_cmp_types(st.name, ft, cmp.op, it->second.type);
  Test t;
  t.kind = Test::Kind::Cmp;
  t.op = cmp.op;
  t.operand = CExpr::field_ref(it->second.pos, it->second.field);
  // The variable's name travels with the test, while the operand itself refers to it by position
  // and field.
  push_test(p, std::move(t), f, name);
}

// Compiles both sides with one context, so the text covers the whole comparison and the read mask
// covers both sides. The checks after that look at the pair, which compile_aexpr cannot do because
// it sees one side at a time.
void RuleCompiler::arith_constraint(const drl::Constraint::Arith& a, const drl::Pattern& src, CompiledPattern& p,
                                  bool member) {
  if (src.acc) st.wall("arithmetic constraints inside accumulate/collect sources are out of subset (D-291)");
  if (member) st.wall("arithmetic constraints inside group CEs are out of subset (D-291)");
  CompileCtx cx = ctx_for(p);
  cx.text = "ar(";
  auto [l, lk] = compile_aexpr(cx, a.lhs);
  // The side flags are per side: read the left side's, then clear them
  // for the right side (the walls below pair one side with the other).
  bool l_div = cx.side_int_div, l_bind = cx.side_reads_binding;
  cx.side_int_div = false;
  cx.side_reads_binding = false;
  cx.text += drl::to_debug(a.op);
  auto [r, rk] = compile_aexpr(cx, a.rhs);
  bool r_div = cx.side_int_div, r_bind = cx.side_reads_binding;
  cx.text += ')';
  p.read_mask |= cx.read_mask;
  // Only a field written directly sets first_own_field. A comparison that reaches this pattern
  // solely through one of its bindings is refused, and the test is filed under the first direct
  // field.
  if (!cx.first_own_field) st.wall("an arithmetic constraint must reference at least one field of its own pattern (D-291)");
  // An integer division has dropped its fraction, so it may not meet a double: with an integer
  // qty, qty/2 > 1.5 is refused and qty/2 > 1 is accepted.
  if ((rk == NumKind::Double && l_div) || (lk == NumKind::Double && r_div))
    st.wall("a double comparand on an integer division is mode-divergent (D-290) — write an integer comparand or make a division operand double");
  // With an integer qty, qty/2 == $x is refused while qty/2 >= $x goes through. A binding on the
  // same side as the division is not affected by this check.
  if ((a.op == CmpOp::Eq || a.op == CmpOp::Ne) && ((l_div && r_bind) || (r_div && l_bind)))
    st.wall("equality between an integer division and a binding never matches in the oracle (D-290 boxed comparison) — compare a field or literal, or use a relational operator");
  auto int_lit = [](const AExprC& e) { return e.kind == AExprC::Kind::Lit && e.lit.is_i64(); };
  // Opposite a decimal side, a bare integer literal is the one non-decimal form accepted: for a
  // decimal price, price*2 == 3 passes, but comparing it with an integer field does not.
  if ((lk == NumKind::Decimal && rk != NumKind::Decimal && !int_lit(r)) ||
      (rk == NumKind::Decimal && lk != NumKind::Decimal && !int_lit(l)))
    st.wall("a decimal arithmetic comparison takes a decimal side or an INT literal (D-308's measured grid): the oracle coerces double literals RAW-BINARY — `== 3.30` never fires on an exact 3.30, and `>=`/`<=` poison asymmetrically at exact boundaries — compare against a decimal field or an int literal");
  Test t;
  t.kind = Test::Kind::Arith;
  t.op = a.op;
  // The two mode flags cannot both be set, since the check above has refused a decimal side paired
  // with a double one.
  t.dbl = lk == NumKind::Double || rk == NumKind::Double;
  t.dec = lk == NumKind::Decimal || rk == NumKind::Decimal;
  // Decides where the test runs: with a foreign binding it has to wait for the join, otherwise the
  // fact alone is enough.
  t.beta = cx.reads_other;
  t.text = std::move(cx.text);
  t.lhs = std::move(l);
  t.rhs = std::move(r);
  push_test(p, std::move(t), *cx.first_own_field);
}

void RuleCompiler::matches_constraint(const drl::Constraint::Matches& m, const TypeSchema& own, CompiledPattern& p) {
  uint32_t f = resolve_field(own, p, m.field);
  if (own.fields[f].second.kind != FieldType::Kind::Str)
    st.wall("matches requires a String field (subset wall), " + m.field + " is not");
  std::string err;
  Test t;
  t.kind = Test::Kind::Matches;
  // Compiles the expression once per rule; on failure the result is empty and err holds the
  // message for the refusal. The source text is kept in the test next to it.
  t.regex = compile_regex(m.regex, err);
  if (!t.regex) st.wall(err);
  t.text = m.regex;
  push_test(p, std::move(t), f);
}

void RuleCompiler::contains_constraint(const drl::Constraint::Contains& m, const TypeSchema& own,
                                     CompiledPattern& p) {
  uint32_t f = resolve_field(own, p, m.field);
  if (own.fields[f].second.kind != FieldType::Kind::Str)
    st.wall("contains requires a String field (subset wall), " + m.field + " is not");
  Test t;
  t.kind = Test::Kind::Contains;
  t.text = m.text;
  push_test(p, std::move(t), f);
}

// Compiles a list test into plain comparisons. "not in (1, 2)" becomes two separate tests, != 1
// and != 2, while "in (1, 2)" becomes one Or group of two == tests. An empty "not in" adds no
// test, so it restricts nothing.
void RuleCompiler::in_constraint(const drl::Constraint::In& in, const TypeSchema& own, CompiledPattern& p) {
  uint32_t f = resolve_field(own, p, in.field);
  const FieldType& ft = own.fields[f].second;
  std::vector<Value> vals;
  for (const drl::Literal& lit : in.list) {
    Value v = lit_value(lit);
    if (!v.is_null()) {
      // List members are converted for a decimal field one by one, so 1.5 is accepted here. Null
      // is left as it is and gets its meaning further down.
      if (ft.is_dec()) {
        std::optional<Value> d = lit_for_dec(v);
        if (!d) st.wall("in-list literal " + store::debug(v) + " is not an exact decimal (D-098)");
        v = std::move(*d);
      } else {
        check_cmp_types(st.name, ft, CmpOp::Eq, lit_type(v));
      }
    }
    vals.push_back(std::move(v));
  }
  // `not in` is a conjunction of != tests (a null in the list fails every
  // fact); `in` is one group, a disjunction of == tests where a null
  // member is Unknown, never True.
  if (in.negated) {
    for (Value& v : vals) {
      Test t;
      if (v.is_null()) {
        t.kind = Test::Kind::False;
      } else {
        t.kind = Test::Kind::Cmp;
        t.op = CmpOp::Ne;
        t.operand = CExpr::literal(std::move(v));
      }
      push_test(p, std::move(t), f);
    }
    return;
  }
  GExpr g;
  g.kind = GExpr::Kind::Or;
  // The text has the shape compile_gexpr gives an Or of comparisons: each member of a list on
  // field 2 contributes "g2Eq" followed by its value.
  std::string text = "gOr(";
  for (Value& v : vals) {
    text += 'g';
    text += std::to_string(f);
    text += "Eq";
    // The value has to be rendered before it is moved into the operand below.
    store::debug_to(text, v);
    GExpr m;
    if (v.is_null()) {
      m.kind = GExpr::Kind::Unknown;
    } else {
      m.kind = GExpr::Kind::Cmp;
      m.field = f;
      m.op = CmpOp::Eq;
      m.operand = CExpr::literal(std::move(v));
    }
    g.items.push_back(std::move(m));
  }
  text += ')';
  Test t;
  t.kind = Test::Kind::Group;
  // The members are literals, so the group can be decided from the fact alone.
  t.needs_left = false;
  t.text = std::move(text);
  t.group = Box<GExpr>(std::move(g));
  push_test(p, std::move(t), f);
}

// Does two jobs: it adds the test evaluated at run time, and it adds edges to the graph from which
// temporal_graph derives how long events must be kept. It also widens the read masks, because the
// test reads timestamp and duration fields that no constraint names.
void RuleCompiler::temporal_constraint(const drl::Constraint::Temporal& tc, const TypeSchema& own,
                                     CompiledPattern& p) {
  const EventDecl* own_ev = event_of(p.type_id);
  if (!own_ev) st.wall(own.name + ": temporal constraints need a declared event type");
  auto fb = st.facts.find(tc.anchor);
  if (fb == st.facts.end()) st.wall("unknown fact binding " + tc.anchor + " (temporal anchor)");
  const EventDecl* an_ev = event_of(fb->second.type);
  if (!an_ev) st.wall("temporal anchor " + tc.anchor + " is not a declared event type");
  p.read_mask |= uint64_t{1} << (own_ev->ts_field & 63);
  // The test reads the own interval's end (start plus duration) under every
  // operator but after and metby, which compare only its start: then an
  // update of the duration alone changes the test and must reach it.
  if (own_ev->duration_field && tc.op.code != drl::AllenOp::After && tc.op.code != drl::AllenOp::MetBy)
    p.read_mask |= uint64_t{1} << (*own_ev->duration_field & 63);
  // self_slot is the tuple position for a positive pattern and the numbered slot for a not/exists
  // one, so both kinds can take part in the graph.
  uint32_t o = *p.self_slot;
  uint32_t a = fb->second.pos;
  // Likewise the anchor's end under every operator but before and meets:
  // the anchor's pattern listens to its duration for this test.
  if (an_ev->duration_field && tc.op.code != drl::AllenOp::Before && tc.op.code != drl::AllenOp::Meets) {
    // The anchor may be this very pattern, which is not in st.patterns yet, so that case is tried
    // first. Otherwise the latest pattern at the position is meant, since positions are reused
    // after a group.
    CompiledPattern* anchor = p.pos && *p.pos == a ? &p : nullptr;
    for (auto it = st.patterns.rbegin(); !anchor && it != st.patterns.rend(); ++it)
      if (it->pos && *it->pos == a) anchor = &*it;
    check(anchor != nullptr, "temporal anchor without its pattern");
    const uint64_t bit = uint64_t{1} << (*an_ev->duration_field & 63);
    // This changes a pattern that may have been finished earlier. The anchor now has to pass on
    // changes of its duration, although none of its own constraints mentions that field.
    anchor->anchor_listen |= bit;
    anchor->read_mask |= bit;
  }
  auto edge = [&](uint32_t u, uint32_t v, __int128 w) { st.tedges.emplace_back(u, v, clamp_i64(w)); };
  auto bound = [&](size_t i) -> __int128 {
    check(i < tc.bounds.size(), "temporal after/before without two bounds");
    return tc.bounds[i];
  };
  // Edges of the temporal graph: edge(u, v, w) bounds ts(v) - ts(u) <= w
  // (temporal_graph reads it).
  switch (tc.op.code) {
    case drl::AllenOp::After:
      // For after[5, 10] the edges say ts(own) - ts(anchor) <= 10 and ts(anchor) - ts(own) <= -5,
      // which together place the own event 5 to 10 after the anchor.
      edge(a, o, bound(1));
      edge(o, a, -bound(0));
      break;
    case drl::AllenOp::Before:
      // The mirror of after: the anchor comes later by at least the first bound and at most the
      // second.
      edge(o, a, bound(1));
      edge(a, o, -bound(0));
      break;
    case drl::AllenOp::Coincides:
    case drl::AllenOp::Starts:
    case drl::AllenOp::StartedBy:
      // Zero in both directions forces equal timestamps.
      edge(a, o, 0);
      edge(o, a, 0);
      break;
    case drl::AllenOp::MetBy:
    case drl::AllenOp::Overlaps:
    case drl::AllenOp::Includes:
    case drl::AllenOp::FinishedBy: edge(a, o, 0); break;
    case drl::AllenOp::Meets:
    case drl::AllenOp::OverlappedBy:
    case drl::AllenOp::Finishes: edge(o, a, 0); break;
    // The own event starts strictly after the anchor. Timestamps are whole numbers, so "less than"
    // becomes "at most -1".
    case drl::AllenOp::During: edge(o, a, -1); break;
    default: fault("bad temporal operator");
  }
  // Only slots that appear in a temporal constraint become nodes. event_retention checks for this
  // to see which patterns it can leave to the graph.
  st.tnodes[o] = p.type_id;
  st.tnodes[a] = fb->second.type;
  Test t;
  t.kind = Test::Kind::Temporal;
  t.allen = static_cast<uint8_t>(tc.op.code);
  t.anchor_pos = a;
  t.anchor_ts_field = an_ev->ts_field;
  t.bounds = tc.bounds;
  t.own_duration = own_ev->duration_field;
  t.anchor_duration = an_ev->duration_field;
  push_test(p, std::move(t), own_ev->ts_field, tc.anchor);
}

void RuleCompiler::group_constraint(const drl::Constraint::Group& g, CompiledPattern& p) {
  CompileCtx cx = ctx_for(p);
  GExpr ge = compile_gexpr(cx, g.expr);
  p.read_mask |= cx.read_mask;
  // The pattern at position 0 has nothing to its left, so a group there has no earlier fact to
  // read a binding from.
  if (cx.reads_other && p.pos && *p.pos == 0)
    st.wall("constraint groups referencing bindings need an earlier pattern (D-073)");
  Test t;
  t.kind = Test::Kind::Group;
  t.needs_left = cx.reads_other;
  t.text = std::move(cx.text);
  t.group = Box<GExpr>(std::move(ge));
  // Each leaf of a group notes a field, so the default of 0 applies only to a group without
  // leaves.
  push_test(p, std::move(t), cx.first_own_field.value_or(0));
}

std::vector<CompiledPattern::PlainTest> RuleCompiler::plain_tests(const CompiledPattern& p) {
  using PT = CompiledPattern::PlainTest;
  // The result covers either every test or none: one test that does not qualify empties the whole
  // list. An empty list therefore means either that the pattern has no tests or that some test
  // needs the general path, and the caller has to tell the two apart by p.cmps.
  std::vector<PT> out;
  // The column alternative of a field of one of the plain kinds.
  auto kind_of = [&](TypeId type, uint32_t field) -> std::optional<uint8_t> {
    const TypeSchema& s = schema(type);
    if (field >= s.fields.size()) return std::nullopt;
    switch (s.fields[field].second.kind) {
      case FieldType::Kind::I64: return uint8_t{0};
      case FieldType::Kind::F64: return uint8_t{1};
      case FieldType::Kind::Str: return uint8_t{2};
      case FieldType::Kind::Bool: return uint8_t{3};
      default: return std::nullopt;
    }
  };
  for (const CompiledCmp& c : p.cmps) {
    const Test& t = c.test;
    if (t.kind != Test::Kind::Cmp) return {};
    std::optional<uint8_t> own = kind_of(p.type_id, c.field);
    if (!own) return {};
    PT pt;
    pt.own_field = c.field;
    pt.kind = *own;
    pt.op = static_cast<uint8_t>(t.op);
    if (t.operand.is_lit()) {
      const Value& v = t.operand.lit;
      // The literal must have exactly the column's type. An i64 field compared with 1.5 is a valid
      // test, but it needs conversion and so is not a plain one.
      const bool same = *own == 0 ? v.is_i64() : *own == 1 ? v.is_f64() : *own == 2 ? v.is_str() : v.is_bool();
      if (!same) return {};
      pt.other = PT::Other::Lit;
    } else if (t.operand.is_field()) {
      const bool self = p.pos && *p.pos == t.operand.pos;
      const CompiledPattern* other = self ? &p : nullptr;
      for (auto it = st.patterns.rbegin(); !other && it != st.patterns.rend(); ++it)
        if (it->pos && *it->pos == t.operand.pos) other = &*it;
      // The two columns must be of the same kind as well; i64 against f64 makes the pattern not
      // plain.
      if (!other || kind_of(other->type_id, t.operand.field) != own) return {};
      pt.other = self ? PT::Other::Own : PT::Other::Bound;
      pt.pos = t.operand.pos;
      pt.field = t.operand.field;
    } else {
      return {};
    }
    out.push_back(pt);
  }
  return out;
}

// Chooses how facts are looked up at the join. index_kind 6 means no index, 7 an equality key, and
// for a range index it holds the number of the operator itself. Equality wins over range
// regardless of the order of the tests, and all equality joins together form the key.
void RuleCompiler::join_index(CompiledPattern& p) {
  struct J {
    uint32_t idx, pos, field;
    CmpOp op;
  };
  std::vector<J> joins;
  for (uint32_t i = 0; i < p.cmps.size(); ++i) {
    const Test& t = p.cmps[i].test;
    // Only comparisons with another pattern's field can serve as a join key; literals and the
    // pattern's own fields are settled by the fact alone.
    if (t.kind == Test::Kind::Cmp && t.operand.is_field() && !(p.pos && *p.pos == t.operand.pos))
      joins.push_back(J{i, t.operand.pos, t.operand.field, t.op});
  }
  p.index_kind = 6;
  p.range_cmp.reset();
  p.eq_key.clear();
  p.eq_key_ready = !p.has_temporal();
  for (const J& j : joins)
    if (j.op == CmpOp::Eq) p.eq_key.push_back(CompiledPattern::EqKeySrc{j.pos, j.field, p.cmps[j.idx].field});
  for (const J& j : joins)
    if (j.op == CmpOp::Eq) {
      // Keyed on the equality join, temporal pattern or not (see the join
      // environment's key functions).
      p.index_kind = 7;
      p.eq_key_ready = true;
      return;
    }
  // A range index is considered for not/exists patterns only; a positive pattern without an
  // equality join keeps kind 6.
  if (p.kind == CeKind::Positive) return;
  const TypeSchema& own = schema(p.type_id);
  for (const J& j : joins) {
    if (j.op != CmpOp::Lt && j.op != CmpOp::Le && j.op != CmpOp::Gt && j.op != CmpOp::Ge) continue;
    const CompiledPattern* other = nullptr;
    for (auto it = st.patterns.rbegin(); it != st.patterns.rend(); ++it)
      if (it->pos && *it->pos == j.pos) {
        other = &*it;
        break;
      }
    if (!other) fault("binding source pattern");
    const TypeSchema& os = schema(other->type_id);
    check(j.field < os.fields.size(), "binding source field");
    const FieldType& a = own.fields[p.cmps[j.idx].field].second;
    const FieldType& b = os.fields[j.field].second;
    auto num = [](const FieldType& t) { return t.kind == FieldType::Kind::I64 || t.kind == FieldType::Kind::F64; };
    // Integers and doubles may be mixed. Other types must be identical, so decimals of different
    // scale or a decimal against an integer get no range index and are left to the ordinary test.
    if ((num(a) && num(b)) || a == b) {
      p.index_kind = static_cast<uint8_t>(j.op);
      // Keeps the index of the first usable range test; any further ones are evaluated as ordinary
      // tests.
      p.range_cmp = j.idx;
      p.eq_key_ready = false;
      return;
    }
  }
}

// Compiles the aggregation of a pattern. What later patterns see at this position is the result
// and not a source fact: the result is field 0, and for a groupby the key is field 1. It runs
// after the constraints of the source and looks up the names it needs among them.
void RuleCompiler::compile_acc(const drl::Pattern& src, CompiledPattern& p) {
  const drl::AccSpec& spec = *src.acc;
  const TypeSchema& own = schema(p.type_id);
  CompiledAcc acc;
  acc.func = spec.func;
  // Resolves a name bound inside the source to its field index. bind_constraint deliberately left
  // these names out of st.scalars, so this is the one way to reach them.
  auto source_binding = [&](const std::string& name) -> std::optional<uint32_t> {
    for (const drl::Constraint& c : src.constraints)
      if (c.kind() == drl::Constraint::Kind::Bind) {
        const auto& b = std::get<drl::Constraint::Bind>(c.v);
        if (b.binding == name) return find_field(own, b.field);
      }
    return std::nullopt;
  };
  if (spec.arg) {
    std::optional<uint32_t> f = source_binding(*spec.arg);
    if (!f) st.wall("unknown accumulate arg " + *spec.arg);
    acc.src_field = *f;
    acc.src_type = own.fields[*f].second;
    acc.arg = spec.arg;
    // Counting and the collecting functions do no arithmetic on the value, so they take any type;
    // the others need a number.
    if (!is_numeric(acc.src_type) && spec.func != AccFunc::Count && spec.func != AccFunc::CollectList &&
        spec.func != AccFunc::CollectSet)
      st.wall(drl::to_debug(spec.func) + " requires a numeric argument (subset wall)");
  }
  if (spec.func == AccFunc::AverageExact && !acc.src_type.is_dec())
    st.wall("averageExact requires a decimal source field; use average (IEEE double) for i64/f64");
  if (spec.func == AccFunc::Average && acc.src_type.is_dec())
    st.wall("average over a decimal field is out of subset (money never meets floats): use averageExact($x, scale, mode) for an exact decimal average");
  const char* rname = "Long";
  FieldType rtype = FieldType::i64();
  switch (spec.func) {
    case AccFunc::Sum:
    case AccFunc::Min:
    case AccFunc::Max:
      // sum, min and max stay in the source's number type, and a decimal gets the full precision
      // with its scale unchanged: decimal(10,2) gives decimal(38,2), which leaves a sum room to
      // grow.
      if (acc.src_type.kind == FieldType::Kind::I64) {
        rname = "Long";
        rtype = FieldType::i64();
      } else if (acc.src_type.is_dec()) {
        rname = "BigDecimal";
        rtype = FieldType::dec(38, acc.src_type.s);
      } else {
        rname = "Double";
        rtype = FieldType::f64();
      }
      break;
    case AccFunc::Count: break;
    case AccFunc::Average:
      rname = "Double";
      rtype = FieldType::f64();
      break;
    case AccFunc::Collect:
    case AccFunc::CollectList: rname = "Collection"; break;
    case AccFunc::CollectSet: rname = "SetCollection"; break;
    case AccFunc::AverageExact:
      if (spec.mode.code == drl::RoundMode::Absent) fault("parser fills avgx");
      rname = "BigDecimal";
      rtype = FieldType::dec(38, spec.scale);
      break;
  }
  std::optional<TypeId> rt = type_named(rname);
  if (!rt) fault("accumulate result type missing");
  acc.result_type = *rt;
  acc.result_field_type = rtype;
  if (!p.pos) st.wall("accumulate cannot be a CE");
  if (spec.func != AccFunc::Collect) {
    if (st.scalars.count(spec.result)) st.wall("duplicate binding " + spec.result);
    st.scalars.emplace(spec.result, ScalarBinding{*p.pos, 0, rtype});
    // The name is entered in st.scalars as well, so a later use gets the specific min/max refusal
    // instead of "unknown binding".
    if ((spec.func == AccFunc::Min || spec.func == AccFunc::Max) && acc.src_type.kind == FieldType::Kind::F64)
      st.minmax_double.insert(spec.result);
  }
  if (spec.key) {
    if (!type_named("InitialFact")) fault("InitialFact type missing");
    TypeId init = *type_named("InitialFact");
    // A groupby is not a plain first pattern, so the rule starts with InitialFact and st.patterns
    // is not empty here; a pattern of any other type before it is refused.
    for (const CompiledPattern& q : st.patterns)
      if (!(q.type_id == init)) st.wall("groupby after other patterns is out of subset (leading position only, D-108)");
    std::optional<uint32_t> kf = source_binding(*spec.key);
    if (!kf) st.wall("groupby key " + *spec.key + " is not a source binding");
    acc.key_field = *kf;
    TypeSchema row;
    // The rule name and position make the row type's name distinct: a leading groupby in rule r1
    // gets "__gbrow$r1$1".
    row.name = "__gbrow$" + st.name + "$" + std::to_string(*p.pos);
    row.fields.emplace_back("res", rtype);
    // The key's type has to be copied before add_schema runs, because own refers into the list
    // that call may move.
    row.fields.emplace_back("key", own.fields[*kf].second);
    TypeId rid = tgt.store.add_schema(std::move(row));
    tgt.groupby_row_types.push_back(rid);
    // Replaces the result type chosen by function above, since a groupby hands on rows of result
    // and key.
    acc.result_type = rid;
    if (st.scalars.count(*spec.key)) st.wall("duplicate binding " + *spec.key);
    // `own` may dangle after add_schema grew the schema list.
    st.scalars.emplace(*spec.key, ScalarBinding{*p.pos, 1, schema(p.type_id).fields[*kf].second});
  }
  if (spec.window) {
    if (spec.window->kind == drl::AccWindow::Kind::Time)
      acc.window_ms = spec.window->value;
    else
      acc.window_len = spec.window->value;
  }
  acc.scale = spec.scale;
  acc.mode = static_cast<uint8_t>(spec.mode.code);
  p.acc = std::move(acc);
}

CExpr RuleCompiler::value_for_field(const drl::RhsExpr& e, const TypeSchema& t, uint32_t field, bool setter,
                                    const std::string& tname, const std::string& x) {
  // tname: the inserted type (insert) ; x: "$x.f" prefix (setter).
  const FieldType& ft = t.fields[field].second;
  const std::string& fname = t.fields[field].first;
  // This context has no own pattern: the right-hand side reads finished matches, so bindings and
  // patterns are all it needs.
  CompileCtx cx;
  cx.schemas = &schemas();
  cx.rule_name = st.name;
  cx.scalars = &st.scalars;
  cx.facts = &st.facts;
  cx.patterns = &st.patterns;
  cx.minmax_double = &st.minmax_double;
  if (e.kind() != drl::RhsExpr::Kind::Arg) {
    auto [ce, k] = compile_cexpr(cx, e);
    bool dbl = k == 2;
    // An integer result may go into an i64, f64 or decimal field, a double one only into f64. With
    // an integer $x, $x * 2 can fill a double field, but $x * 1.5 cannot fill an integer one.
    bool ok = dbl ? ft.kind == FieldType::Kind::F64
                  : (ft.kind == FieldType::Kind::I64 || ft.kind == FieldType::Kind::F64 || ft.is_dec());
    if (!ok) {
      std::string m = setter ? "setter " + x + ": computed arg has type " : "insert new " + tname + ": computed arg for " + fname + " has type ";
      m += dbl ? "f64" : "i64";
      m += " but the field needs ";
      m += field_type_name(ft);
      m += " (a double expression cannot narrow into a long field)";
      st.wall(m);
    }
    return std::move(ce);
  }
  const drl::RhsArg& a = std::get<drl::RhsExpr::Arg>(e.v);
  if (a.kind() == drl::RhsArg::Kind::Lit) {
    const drl::Literal& lit = std::get<drl::RhsArg::Lit>(a.v);
    // Null is settled before compile_arg, which would report it as i64 and let it into an integer
    // field that does not allow null.
    if (lit.kind() == drl::Literal::Kind::Null) {
      if (t.is_nullable(field)) return CExpr::literal(Value::null());
      st.wall(setter ? "setter " + x + ": null for a non-nullable field (D-097)"
                     : "insert new " + tname + ": null arg for non-nullable field " + fname + " (D-097)");
    }
    if (lit.kind() != drl::Literal::Kind::Str && ft.is_dec())
      st.wall(setter ? "setter " + x + ": a numeric literal cannot set a decimal field (error parity, D-315: javac rejects the BigDecimal setter) — pass a binding or ingest the value as data"
                     : "insert new " + tname + ": a numeric literal cannot construct decimal field " + fname +
                           " (error parity, D-315: javac rejects the BigDecimal ctor) — pass a binding or ingest the value as data");
  }
  auto [ce, vt] = compile_arg(cx, a);
  // Compares kinds and not full types, so a decimal of another scale fits a decimal field.
  // Integers widen to double or decimal; nothing narrows. A string literal for a decimal field
  // passes the check above and is refused here.
  bool fits = vt.kind == ft.kind || (vt.kind == FieldType::Kind::I64 && ft.kind == FieldType::Kind::F64) ||
              (vt.kind == FieldType::Kind::I64 && ft.is_dec());
  if (!fits) st.wall(setter ? "setter " + x + ": wrong arg type" : "insert new " + tname + ": arg for " + fname + " has wrong type");
  return std::move(ce);
}

// Turns the right-hand side into actions in source order. Names bound inside groups are already
// gone from st.facts, so an action that uses one ends as "unknown fact binding". A setter and an
// update are separate actions, and neither adds the other.
void RuleCompiler::compile_actions(const drl::RuleDef& def, CompiledRule& out) {
  for (const drl::Action& act : def.actions) {
    switch (act.kind()) {
      case drl::Action::Kind::Insert:
      case drl::Action::Kind::InsertLogical: {
        bool logical = act.kind() == drl::Action::Kind::InsertLogical;
        const std::string& tn = logical ? std::get<drl::Action::InsertLogical>(act.v).type_name
                                        : std::get<drl::Action::Insert>(act.v).type_name;
        const auto& args = logical ? std::get<drl::Action::InsertLogical>(act.v).args
                                   : std::get<drl::Action::Insert>(act.v).args;
        if (tn == "InitialFact" || tn.starts_with("__qrow$")) st.wall("type name " + tn + " is reserved");
        std::optional<TypeId> tid = type_named(tn);
        if (!tid) st.wall("RHS insert: unknown type " + tn);
        const TypeSchema& s = schema(*tid);
        if (args.size() != s.fields.size())
          st.wall("insert new " + tn + ": expected " + std::to_string(s.fields.size()) + " args, got " +
                  std::to_string(args.size()));
        CompiledAction ca;
        ca.kind = logical ? CompiledAction::Kind::InsertLogical : CompiledAction::Kind::Insert;
        ca.type_id = *tid;
        // Arguments are matched to fields by position, which is why the count had to be equal:
        // argument i is checked against and stored for field i.
        for (uint32_t i = 0; i < args.size(); ++i) ca.args.push_back(value_for_field(args[i], s, i, false, tn, ""));
        // Any member or marker in the rule, wherever it stands, rules out logical insertion.
        if (logical)
          for (const CompiledPattern& p : st.patterns)
            if (p.role.kind != SubRole::Kind::Plain)
              st.wall("insertLogical from rules with not/exists GROUP CEs is out of subset (D-089/D-076)");
        out.actions.push_back(std::move(ca));
        break;
      }
      case drl::Action::Kind::Set: {
        const auto& s = std::get<drl::Action::Set>(act.v);
        auto fb = st.facts.find(s.var);
        if (fb == st.facts.end()) st.wall("unknown fact binding " + s.var);
        const TypeSchema& ts = schema(fb->second.type);
        std::optional<uint32_t> f = find_field(ts, s.field);
        if (!f) st.wall("no field " + s.field + " for setter on " + s.var);
        CompiledAction ca;
        ca.kind = CompiledAction::Kind::Setter;
        ca.value = value_for_field(s.value, ts, *f, true, "", s.var + "." + s.field);
        ca.pos = fb->second.pos;
        ca.field = *f;
        out.actions.push_back(std::move(ca));
        break;
      }
      case drl::Action::Kind::Update:
      case drl::Action::Kind::Delete: {
        bool upd = act.kind() == drl::Action::Kind::Update;
        const std::string& v = upd ? std::get<drl::Action::Update>(act.v).var : std::get<drl::Action::Delete>(act.v).var;
        auto fb = st.facts.find(v);
        if (fb == st.facts.end()) st.wall("unknown fact binding " + v);
        CompiledAction ca;
        ca.kind = upd ? CompiledAction::Kind::Update : CompiledAction::Kind::Delete;
        ca.pos = fb->second.pos;
        out.actions.push_back(std::move(ca));
        break;
      }
      case drl::Action::Kind::SetFocus: {
        CompiledAction ca;
        ca.kind = CompiledAction::Kind::SetFocus;
        ca.group = std::get<drl::Action::SetFocus>(act.v).group;
        out.actions.push_back(std::move(ca));
        break;
      }
    }
  }
}

// Resolves one operand of a salience expression to a literal or to a position and field that
// push_activation reads from the tuple. The last argument marks a double, which makes the whole
// computation run in double there.
SalienceTerm RuleCompiler::salience_term(const drl::SalTerm& t) {
  if (t.kind() == drl::SalTerm::Kind::Lit) return SalienceTerm::lit(std::get<int64_t>(t.v));
  const std::string& b = std::get<drl::SalTerm::Var>(t.v).name;
  if (st.query_bound.count(b)) st.wall("salience: " + b + " is bound by a ?query CE (out of subset, D-057)");
  auto it = st.scalars.find(b);
  if (it == st.scalars.end()) st.wall("salience: unknown binding " + b);
  const ScalarBinding& sb = it->second;
  for (const CompiledPattern& p : st.patterns)
    if (p.pos && *p.pos == sb.pos) {
      if (schema(p.type_id).is_nullable(sb.field))
        st.wall("salience: " + b + " reads a nullable field — no agenda semantics for UNKNOWN (walled, D-097)");
      break;
    }
  if (sb.type.kind != FieldType::Kind::I64 && sb.type.kind != FieldType::Kind::F64)
    st.wall("salience: " + b + " must be numeric (subset wall)");
  return SalienceTerm::binding(sb.pos, sb.field, sb.type.kind == FieldType::Kind::F64);
}

void RuleCompiler::compile_salience(const drl::SalienceSpec& s, CompiledRule& out) {
  if (s.kind() == drl::SalienceSpec::Kind::Int) {
    // A literal of 4294967297, which is 2^32 + 1, ends up as salience 1.
    out.salience.is_static = true;
    // Static salience is a 32-bit value; a wider literal keeps its low
    // 32 bits (two's complement), the way the agenda's field stores it.
    out.salience.value = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(std::get<int64_t>(s.v))));
    return;
  }
  const auto& e = std::get<drl::SalienceSpec::Expr>(s.v);
  out.salience.is_static = false;
  out.salience.first = salience_term(e.first);
  // Without a second term the operator stays empty, and push_activation then uses the first term
  // by itself.
  if (e.rest) {
    out.salience.op = e.rest->op;
    out.salience.second = salience_term(e.rest->second);
  }
}

// Records what each event pattern of the rule demands in retention. The target's maps collect over
// the rules, so an entry is only ever raised: the largest demand on a type wins.
void RuleCompiler::event_retention() {
  if (tgt.events.empty()) return;
  for (const CompiledPattern& p : st.patterns) {
    if (!event_of(p.type_id)) continue;
    std::optional<int64_t> w = p.acc ? p.acc->window_ms : std::nullopt;
    std::optional<int64_t> len = p.acc ? p.acc->window_len : std::nullopt;
    if (len) {
      // A length window of 5 records 4; a window of 0 or less records 0.
      int64_t keep = *len > 0 ? *len - 1 : 0;
      auto [it, fresh] = tgt.event_inference.event_length_keep.emplace(p.type_id, keep);
      if (!fresh && it->second < keep) it->second = keep;
    } else {
      tgt.event_inference.event_unwindowed_types.insert(p.type_id);
    }
    if (!w) {
      // A pattern with no time window but with temporal constraints is left to temporal_graph. One
      // with neither gives no limit on how long its events matter, so its type is unbounded.
      if (p.self_slot && st.tnodes.count(*p.self_slot)) continue;
      tgt.event_inference.unbounded_event_types.insert(p.type_id);
    } else if (*w >= 1) {
      // A time window of 1000 records an expiry of 999. If another pattern or rule has already
      // entered a longer one, that one stays.
      auto [it, fresh] = tgt.event_inference.inferred_expiry.emplace(p.type_id, *w - 1);
      if (!fresh && it->second < *w - 1) it->second = *w - 1;
    }
  }
}

// Derives expiries from the rule's temporal constraints with Floyd-Warshall. Take B after[0,10] A
// and C after[0,5] B: the closure gives A to C = 10 + 5 = 15, so A is kept for 15, B for 5 and C
// for 0. Constraints that are not written down but follow from others are covered this way.
void RuleCompiler::temporal_graph() {
  if (st.tedges.empty()) return;
  std::vector<uint32_t> nodes;
  // tnodes is an ordered map, so the slots arrive sorted, which the binary search in idx depends
  // on.
  for (const auto& [slot, t] : st.tnodes) nodes.push_back(slot);
  size_t n = nodes.size();
  auto idx = [&](uint32_t slot) {
    return static_cast<size_t>(std::lower_bound(nodes.begin(), nodes.end(), slot) - nodes.begin());
  };
  std::vector<int64_t> d(n * n, kInf);
  for (size_t i = 0; i < n; ++i) d[i * n + i] = 0;
  for (const auto& [u, v, w] : st.tedges) {
    int64_t& cell = d[idx(u) * n + idx(v)];
    // Two constraints between the same slots give parallel edges, of which the tighter one counts.
    cell = std::min(cell, w);
  }
  // The intermediate node must be the outermost loop; with another order some longer chains would
  // not be closed.
  for (size_t k = 0; k < n; ++k)
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j) {
        int64_t a = d[i * n + k], b = d[k * n + j];
        // Both halves have to exist. Without the test, "no path" plus a negative weight would fall
        // below kInf and pass for a real bound.
        if (a < kInf && b < kInf) {
          int64_t s = clamp_i64(static_cast<__int128>(a) + b);
          if (s < d[i * n + j]) d[i * n + j] = s;
        }
      }
  for (size_t i = 0; i < n; ++i) {
    // Takes the largest finite bound to any other slot: the event has to outlast its farthest
    // possible partner. Slots it has no bound to are ignored.
    std::optional<int64_t> m;
    for (size_t j = 0; j < n; ++j) {
      if (j == i) continue;
      int64_t x = d[i * n + j];
      if (x < kInf && (!m || x > *m)) m = x;
    }
    TypeId t = st.tnodes[nodes[i]];
    if (!m || *m < 0) {
      tgt.event_inference.unbounded_event_types.insert(t);
    } else {
      // Several slots may have the same type, and windows write to the same map, so the larger
      // value is kept.
      auto [it, fresh] = tgt.event_inference.inferred_expiry.emplace(t, *m);
      if (!fresh && it->second < *m) it->second = *m;
    }
  }
}

// Recognises rules of exactly three compiled patterns with a not/exists in the middle, without
// temporal tests, and a positive pattern last, and records that last pattern's position. For A,
// not B, C it is 1, since B takes no position. Which field is set depends on whether the middle
// type is an event; in an engine without events none is.
void RuleCompiler::shapes(CompiledRule& r) {
  if (r.patterns.size() != 3) return;
  const CompiledPattern& p1 = r.patterns[1];
  const CompiledPattern& p2 = r.patterns[2];
  if (p1.kind == CeKind::Positive || p1.has_temporal() || p2.kind != CeKind::Positive || !p2.pos) return;
  if (event_of(p1.type_id)) {
    r.event_shadow = *p2.pos;
    r.event_shadow_exists = p1.kind == CeKind::Exists;
  } else if (!tgt.events.empty()) {
    if (p1.kind == CeKind::Not)
      r.not_shadow = *p2.pos;
    else
      r.exists_shadow = *p2.pos;
  }
}

// Runs the phases in an order they depend on: patterns first, because they create the names; then
// actions and salience, which use those names; then the query check, the event facts, and the
// hand-over of the result. A refusal at any point leaves by exception, and no CompiledRule is
// returned.
CompiledRule compile_rule(CompileTarget target, drl::RuleDef def) {
  RuleCompiler rc{target, {}};
  rc.st.name = def.name;
  if (def.patterns.empty()) rc.st.wall("empty LHS not in subset");
  const drl::Pattern& first = def.patterns.front();
  bool plain_first = first.kind == CeKind::Positive && !first.nested && !first.acc && !first.query_args;
  if (!plain_first) {
    rc.push_initial_fact();
    // Position 0 now belongs to InitialFact, so the rule's own patterns start at 1.
    rc.st.next_pos = 1;
  }
  for (const drl::Pattern& src : def.patterns) {
    if (src.nested) {
      // The members have to be compiled before the marker, which closes the group, drops their
      // names and resets the offset.
      for (const drl::Pattern& m : *src.nested) rc.pattern_item(m, true);
      rc.group_item(src, static_cast<uint32_t>(src.nested->size()));
    } else {
      rc.pattern_item(src, false);
    }
  }
  CompiledRule out;
  rc.compile_actions(def, out);
  rc.compile_salience(def.salience, out);
  bool any_qce = false;
  std::vector<uint32_t> roots;
  for (const CompiledPattern& p : rc.st.patterns)
    if (p.qce) {
      any_qce = true;
      roots.push_back(p.qce->query);
    }
  if (any_qce) {
    // One query call in the rule is enough to refuse any not, exists or accumulate in it,
    // whichever comes first.
    for (const CompiledPattern& p : rc.st.patterns)
      if (p.kind != CeKind::Positive || p.acc)
        rc.st.wall("?query CEs cannot mix with not/exists/accumulate in one rule (D-057)");
    out.query_deps = queries::dependencies(target.queries, roots);
  }
  // The event facts are written after the last refusal above, so a rule refused up to this point
  // has added nothing to the shared inference data.
  rc.event_retention();
  rc.temporal_graph();
  // The patterns are moved out after event_retention has read them. shapes works on out.patterns,
  // so it has to come after the move.
  out.patterns = std::move(rc.st.patterns);
  // The definition is moved last among its uses: patterns, actions and salience were all read from
  // it, and the rule name in st is a copy.
  out.def = std::move(def);
  rc.shapes(out);
  return out;
}

}  // namespace varlox::engine
