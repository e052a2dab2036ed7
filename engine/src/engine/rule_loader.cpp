// Loading one DRL source text into an engine: parse, compile (the rule
// compiler, compiler/program.h), cross-rule checks, agenda order,
// node-sharing keys, the literal pass, the network, the InitialFact fact and
// the expiry of event types.
#include <algorithm>
#include <unordered_map>

#include "drl/parse.h"
#include "engine/engine.h"
#include "compiler/program.h"
#include "store/large_array.h"
#include "store/value_text.h"
#include "store/fault.h"
#include "store/stable_sort.h"

namespace varlox::engine {


CompileTarget Engine::compile_target() {
  return CompileTarget{store,        event_clock.decls(), queries,           query_row_types,
                       entry_points, entry_point_index,   groupby_row_types, event_inference};
}

void Engine::add_rules_drl(std::string_view drl_text) {
  EvalErrorScope scope(eval_error);
  auto parsed = drl::parse_file(drl_text);
  if (auto* err = std::get_if<drl::DrlError>(&parsed)) throw EngineError::from_parse(err->msg);
  drl::DrlFile file = std::move(std::get<drl::DrlFile>(parsed));

  if (!file.queries.empty()) {
    if (!queries.empty()) throw EngineError("queries must be defined in a single DRL unit");
    std::vector<std::string> reserved(std::begin(kBuiltinTypes), std::end(kBuiltinTypes));
    auto compiled_or = queries::compile_queries(store, std::move(file.queries), reserved);
    if (!compiled_or) throw EngineError(compiled_or.error());
    std::vector<queries::CompiledQuery> compiled = std::move(compiled_or).value();
    if (store::Status s = queries::validate_calls(compiled); !s) throw EngineError(s.error());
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
    query_pending.assign(queries.size(), 0);
    query_runtime.on_agenda.assign(queries.size(), 0);
    query_runtime.memo.assign(queries.size(), std::nullopt);
  }

  // Order keys and source-rule numbers of this file follow the existing ones.
  uint64_t base = 0, family_base = 0;
  for (std::size_t r = 0; r < rules.size(); ++r) {
    base = std::max(base, rule_order_keys[r] + 1);
    family_base = std::max(family_base, rule_family[r] + 1);
  }
  // The compiled rules are read one after another by a fire over a large
  // rule base: their array is made once, on huge pages where possible.
  rules.reserve(rules.size() + file.rules.size());
  store::advise_huge_pages(rules.data() + rules.size(), (rules.capacity() - rules.size()) * sizeof(CompiledRule));
  for (drl::RuleDef& def : file.rules) {
    def.order_key += base;
    uint64_t family = def.decl_index + family_base;
    CompiledRule cr = compile_rule(compile_target(), std::move(def));
    rule_order_keys.push_back(cr.def.order_key);
    rule_family.push_back(family);
    rules.push_back(std::move(cr));
  }

  // setFocus must name a group some rule declares.
  std::unordered_set<std::string> groups;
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

  // Agenda order: static salience descending (dynamic counts as 0), ties by
  // rule index.
  agenda.order.resize(rules.size());
  for (uint32_t i = 0; i < rules.size(); ++i) agenda.order[i] = i;
  varlox::stable_sort(agenda.order, [&](uint32_t a, uint32_t b) {
    return rules[a].salience.sort_value() > rules[b].salience.sort_value();
  });

  std::vector<std::vector<std::string>> keys;
  keys.reserve(rules.size());
  for (std::size_t r = 0; r < rules.size(); ++r) {
    std::vector<std::string> k;
    k.reserve(rules[r].patterns.size());
    for (std::size_t i = 0; i < rules[r].patterns.size(); ++i)
      k.push_back(pattern_key(store.schemas, rules[r].patterns[i], r, i));
    keys.push_back(std::move(k));
  }
  literal_pass(rules, store.schemas);
  prop.build(keys);
  index_rules();
  insert_initial_fact_if_used();

  event_clock.apply_inferred_expiry(event_inference);
}

}  // namespace varlox::engine
