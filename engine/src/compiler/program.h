// What rule compilation reads and writes. The compiler works on a
// CompileTarget (references to the parts of an engine it may touch), never
// on the engine object: Engine::compile_target hands one out.
//
// Loading a rule file runs the three steps in this order: compile_rule on
// each rule branch in file order; then pattern_key on every pattern of every
// rule (the network is built from these keys); then literal_pass over all
// rules. Compilation is per rule and knows nothing of other rules; only the
// last two steps look across rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "compiler/compiled_rule.h"
#include "compiler/engine_error.h"
#include "drl/ast.h"
#include "queries/compiled_query.h"
#include "store/fact_store.h"

namespace varlox::engine {

// One declared event type.
struct EventDecl {
  uint32_t ts_field = 0;                   // index of an I64 field: the timestamp
  std::optional<int64_t> expires_ms;       // never negative
  std::optional<uint32_t> duration_field;  // index of an I64 field
};

// What the compiler infers about event types from the rules' windows and
// temporal constraints; the loader turns it into each type's expiry.
struct EventInference {
  std::unordered_map<TypeId, int64_t> event_length_keep;
  std::unordered_set<TypeId> event_unwindowed_types;
  std::unordered_map<TypeId, int64_t> inferred_expiry;
  std::unordered_set<TypeId> unbounded_event_types;
};

struct CompileTarget {
  // Read: the fact types (a groupby adds its row type), the declared event
  // types, the compiled queries and their row types.
  store::FactStore& store;
  const std::unordered_map<TypeId, EventDecl>& events;
  const std::vector<queries::CompiledQuery>& queries;
  const std::vector<TypeId>& query_row_types;
  // Written: entry points named by patterns ([0] = "DEFAULT"), the row type
  // of every groupby, what the rules imply for event expiry.
  std::vector<std::string>& entry_points;
  std::unordered_map<std::string, uint32_t>& entry_point_index;
  std::vector<TypeId>& groupby_row_types;
  EventInference& event_inference;
};

// Compiles one rule branch; throws EngineError "rule {name}: {message}".
CompiledRule compile_rule(CompileTarget target, drl::RuleDef def);

// The node-sharing text of one compiled pattern (pattern `pos` of `rule`).
std::string pattern_key(const std::vector<store::TypeSchema>& schemas, const CompiledPattern& p, std::size_t rule,
                        std::size_t pos);

// Makes literal equality constraints on one field under the same preceding
// alpha constraints behave as one shared test: across all rules, each such
// constraint takes the literal written first for the same coerced value.
void literal_pass(std::vector<CompiledRule>& rules, const std::vector<store::TypeSchema>& schemas);

}  // namespace varlox::engine
