// Loading one DRL source text into an engine: parse, compile, cross-rule
// checks, agenda order, node-sharing keys, the literal pass, the network,
// the InitialFact fact and the expiry of event types.
#include <algorithm>
#include <unordered_map>

#include "drl/parse.h"
#include "engine/engine.h"
#include "compiler/pending_features.h"
#include "compiler/rule_compiler.h"
#include "store/debug_fmt.h"
#include "store/fault.h"
#include "store/stable_sort.h"

namespace varlox::engine {

namespace {

// These spellings become part of the constraint signatures built in literal_pass, so two operators
// must never share a name. The "?" after the switch is reached only by a value outside the enum.
const char* cmp_op_name(CmpOp op) {
  switch (op) {
    case CmpOp::Eq: return "Eq";
    case CmpOp::Ne: return "Ne";
    case CmpOp::Lt: return "Lt";
    case CmpOp::Le: return "Le";
    case CmpOp::Gt: return "Gt";
    case CmpOp::Ge: return "Ge";
  }
  return "?";
}

// The text stands in for the value's identity in literal_pass, both inside signatures and when
// counting distinct literals.
std::string debug_value(const Value& v) {
  std::string s;
  store::debug_to(s, v);
  return s;
}

// Makes literal equality constraints on one field under the same preceding
// alpha constraints behave as one shared test (see the loader's step list).
void literal_pass(Engine& e) {
  // One equality constraint found by the scan: its place in the rules, the text of its coerced
  // literal, and a copy of the literal as it stood before the rewriting below.
  struct Entry {
    std::size_t rule, pat, cmp;
    std::string text;
    Value lit;
  };
  // Constraints belong together when the pattern type, the signature of the alpha constraints
  // before them and the field all agree. The hash only spreads the keys; equality compares all
  // three parts.
  struct GroupKey {
    uint32_t type;
    std::string sig;
    uint32_t field;
    bool operator==(const GroupKey&) const = default;
  };
  struct GroupHash {
    std::size_t operator()(const GroupKey& k) const {
      return std::hash<std::string>()(k.sig) ^ (static_cast<std::size_t>(k.type) * 1000003u) ^ (k.field * 7919u);
    }
  };
  std::unordered_map<GroupKey, std::size_t, GroupHash> group_index;
  std::vector<std::vector<Entry>> groups;
  for (std::size_t r = 0; r < e.rules.size(); ++r) {
    const CompiledRule& rule = e.rules[r];
    for (std::size_t p = 0; p < rule.patterns.size(); ++p) {
      const CompiledPattern& pat = rule.patterns[p];
      // Grows as the pattern's constraints are walked in order. At each equality it holds only
      // what came before, so the same test after different prefixes lands in different groups.
      std::string sig;
      for (std::size_t c = 0; c < pat.cmps.size(); ++c) {
        const CompiledCmp& cc = pat.cmps[c];
        const Test& t = cc.test;
        switch (t.kind) {
          case Test::Kind::Cmp: {
            // A comparison with a binding is no alpha constraint, so it neither joins a group nor
            // changes the signature.
            if (!t.operand.is_lit()) break;
            const Value& lit = t.operand.lit;
            // Null and decimal literals and the other operators are not grouped, yet they still
            // extend the signature below.
            if (t.op == CmpOp::Eq && (lit.is_i64() || lit.is_f64() || lit.is_str() || lit.is_bool())) {
              check(pat.type_id.v < e.store.schemas.size(), "literal pass: type out of range");
              const TypeSchema& sch = e.store.schemas[pat.type_id.v];
              check(cc.field < sch.fields.size(), "literal pass: field out of range");
              const FieldType& ft = sch.fields[cc.field].second;
              // Brings the literal to the field's type so that different spellings meet: on an F64
              // field 5 becomes 5.0, and on an I64 field 5.7 is truncated to 5.
              Value coerced = lit;
              if (lit.is_i64() && ft.kind == FieldType::Kind::F64) coerced = Value::f64(static_cast<double>(lit.as_i64()));
              else if (lit.is_f64() && ft.kind == FieldType::Kind::I64) coerced = Value::i64(trunc_sat(lit.as_f64()));
              GroupKey key{pat.type_id.v, sig, cc.field};
              auto [it, fresh] = group_index.emplace(key, groups.size());
              if (fresh) groups.emplace_back();
              groups[it->second].push_back(Entry{r, p, c, debug_value(coerced), lit});
            }
            // Uses the literal as written, not the coerced one, so a prefix with 5 and a prefix
            // with 5.0 can count as different. It must come after the grouping above, or a
            // constraint would be part of its own prefix.
            sig += std::to_string(cc.field) + "|" + cmp_op_name(t.op) + "|" + debug_value(lit) + ";";
            break;
          }
          case Test::Kind::Matches:
          case Test::Kind::Contains:
            sig += std::to_string(cc.field) + (t.kind == Test::Kind::Matches ? "|m|" : "|c|");
            // The escaping keeps a text holding ';' from looking like the end of a piece: a;b is
            // written a\;b.
            append_key_text(sig, t.text, kKeyTextStops);
            sig += ';';
            break;
          case Test::Kind::Group:
            // Groups and arithmetic that read another pattern are left out, since only alpha
            // constraints may separate groups.
            if (!t.needs_left) sig += t.text + ";";
            break;
          case Test::Kind::Arith:
            if (!t.beta) sig += t.text + ";";
            break;
          default:
            break;
        }
      }
    }
  }
  for (auto& g : groups) {
    std::unordered_map<std::string, const Value*> first;
    // emplace keeps the first entry for each text, and entries were collected in rule, pattern and
    // constraint order, so the earliest literal wins. The pointers stay valid because g is not
    // changed afterwards.
    for (const Entry& en : g) first.emplace(en.text, &en.lit);
    std::size_t distinct = first.size();
    for (const Entry& en : g) {
      Value v = *first[en.text];
      CompiledPattern& pat = e.rules[en.rule].patterns[en.pat];
      CompiledCmp& cc = pat.cmps[en.cmp];
      // On an I64 field, == 5.7, == 5 and == 8 give two distinct values, so the first two
      // constraints both take 5.7. Adding == 9 makes three, and both then take the integer 5.
      if (distinct >= 3 && v.is_f64()) {
        const FieldType& ft = e.store.schemas[pat.type_id.v].fields[cc.field].second;
        if (ft.kind == FieldType::Kind::I64) v = Value::i64(trunc_sat(v.as_f64()));
      }
      cc.test.op = CmpOp::Eq;
      cc.test.operand = CExpr::literal(std::move(v));
    }
  }
}

}  // namespace

void Engine::add_rules_drl(std::string_view drl_text) {
  EvalErrorScope scope(eval_error);
  auto parsed = drl::parse_file(drl_text);
  if (auto* err = std::get_if<drl::DrlError>(&parsed)) throw EngineError::from_parse(err->msg);
  drl::DrlFile file = std::move(std::get<drl::DrlFile>(parsed));

  // Queries are compiled before the rules because compile_rule reads the compiled queries and
  // their row types. The results stay in locals until validate_calls has accepted them.
  if (!file.queries.empty()) {
    if (!queries.empty()) throw EngineError("queries must be defined in a single DRL unit");
    std::vector<std::string> reserved(std::begin(kBuiltinTypes), std::end(kBuiltinTypes));
    std::vector<queries::CompiledQuery> compiled;
    try {
      compiled = queries::compile_queries(store, std::move(file.queries), reserved);
    } catch (const queries::QueryError& e) {
      throw EngineError(e.message);
    }
    if (auto err = queries::validate_calls(compiled)) throw EngineError(*err);
    // One row type per query: its parameters, none nullable.
    std::vector<TypeId> row_types;
    for (const queries::CompiledQuery& q : compiled) {
      TypeSchema row;
      row.name = "__qrow$" + q.name;
      row.fields = q.params;
      row.nullable = 0;
      row_types.push_back(store.add_schema(std::move(row)));
    }
    queries = std::move(compiled);
    query_row_types = std::move(row_types);
    // These per-query vectors are indexed like queries and must keep its length.
    query_pending.assign(queries.size(), 0);
    query_on_agenda.assign(queries.size(), 0);
    query_memo.assign(queries.size(), std::nullopt);
  }

  // Order keys and source-rule numbers of this file follow the existing ones.
  uint64_t base = 0, family_base = 0;
  // With existing order keys 0, 1 and 4 the base is 5, so a new key 0 becomes 5.
  for (std::size_t r = 0; r < rules.size(); ++r) {
    base = std::max(base, rule_order_keys[r] + 1);
    family_base = std::max(family_base, rule_family[r] + 1);
  }
  const std::size_t first_new = rules.size();
  for (drl::RuleDef& def : file.rules) {
    def.order_key += base;
    // Must be read before def is moved from. Or-branches of one rule share decl_index and
    // therefore get the same family number.
    uint64_t family = def.decl_index + family_base;
    CompiledRule cr = compile_rule(std::move(def));
    rule_order_keys.push_back(cr.def.order_key);
    rule_family.push_back(family);
    rules.push_back(std::move(cr));
  }

  // setFocus must name a group some rule declares.
  std::unordered_set<std::string> groups;
  // Covers rules of earlier loads too, so a new setFocus may name a group declared there.
  for (const CompiledRule& r : rules)
    if (r.def.agenda_group) groups.insert(*r.def.agenda_group);
  for (const CompiledRule& r : rules) {
    for (const CompiledAction& a : r.actions) {
      if (a.kind != CompiledAction::Kind::SetFocus || groups.count(a.group)) continue;
      std::string g = store::debug_str(a.group);
      std::string gap(34, ' ');
      throw EngineError("rule " + r.name() + ": setFocus(" + g + ") targets a group no rule declares \xe2\x80\x94" + gap +
                        "the oracle fails at runtime on this; declare `agenda-group " + g + "`" + gap +
                        "on at least one rule (D-106)");
    }
  }

  // Logically inserted types may not be modified.
  std::unordered_set<TypeId> logical;
  for (const CompiledRule& r : rules)
    for (const CompiledAction& a : r.actions)
      if (a.kind == CompiledAction::Kind::InsertLogical) logical.insert(a.type_id);
  // Every rule is checked, not just the new ones: a new insertLogical can clash with a setter
  // loaded earlier. A modify block is covered as well, since it arrives as setters and an update.
  if (!logical.empty()) {
    for (const CompiledRule& r : rules) {
      for (const CompiledAction& a : r.actions) {
        if (a.kind != CompiledAction::Kind::Setter && a.kind != CompiledAction::Kind::Update) continue;
        for (const CompiledPattern& p : r.patterns) {
          if (p.pos != a.pos || p.role.kind == SubRole::Kind::Member) continue;
          if (logical.count(p.type_id))
            throw EngineError("rule " + r.name() +
                              ": setters/update/modify on a logically-inserted type are out of subset (D-076; the "
                              "oracle raises a runtime error on this \xe2\x80\x94 tms_u1)");
          break;
        }
      }
    }
    tms.logical_types = logical;
    for (const auto& f : store.facts)
      if (f.alive) throw EngineError("insertLogical requires rules to be added before any facts (D-076)");
  }

  check_pending_features(*this, first_new);

  // Agenda order: static salience descending (dynamic counts as 0), ties by
  // rule index.
  agenda_order.resize(rules.size());
  // Starting from index order lets the stable sort settle ties: saliences 0, 10, dynamic, 10 give
  // the order 1, 3, 0, 2.
  for (uint32_t i = 0; i < rules.size(); ++i) agenda_order[i] = i;
  varlox::stable_sort(agenda_order, [&](uint32_t a, uint32_t b) {
    return rules[a].salience.sort_value() > rules[b].salience.sort_value();
  });

  // keys[r][i] belongs to pattern i of rule r. The texts are built before literal_pass, so the
  // operands it rewrites in this load cannot affect them.
  std::vector<std::vector<std::string>> keys;
  keys.reserve(rules.size());
  for (std::size_t r = 0; r < rules.size(); ++r) {
    std::vector<std::string> k;
    k.reserve(rules[r].patterns.size());
    for (std::size_t i = 0; i < rules[r].patterns.size(); ++i) k.push_back(pattern_key(rules[r].patterns[i], r, i));
    keys.push_back(std::move(k));
  }
  literal_pass(*this);
  build_network(keys);
  insert_initial_fact_if_used();

  for (auto& [t, decl] : events) {
    // Types in expiring_types keep their present expiry. For the rest the value is set afresh on
    // each load, and an unbounded use outranks an inferred limit.
    if (expiring_types.count(t)) continue;
    if (unbounded_event_types.count(t)) {
      decl.expires_ms.reset();
    } else if (auto it = inferred_expiry.find(t); it != inferred_expiry.end()) {
      decl.expires_ms = it->second;
    } else {
      decl.expires_ms.reset();
    }
  }
}

}  // namespace varlox::engine
