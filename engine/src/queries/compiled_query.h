// The compiled form of a DRL query, read by the query machine, the query
// caches and the rule compiler, and the small analyses run over compiled
// queries.
//
// Identifiers and slots: every name a query binds owns one slot, numbered in
// order of introduction: the parameters first (slots 0..n-1), then the
// identifiers of branch 0, then those of branch 1, and so on. Output
// identifier i of a query is slot i.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "drl/ast.h"
#include "store/expected.h"
#include "store/value.h"

namespace varlox::rx {
class Regex;
}
namespace varlox::store {
class FactStore;
struct TypeSchema;
}

namespace varlox::queries {

using drl::CmpOp;
using store::FieldType;
using store::TypeId;
using store::Value;

// A test of one field of the candidate fact against constants.
struct AlphaTest {
  enum class Kind : uint8_t { Cmp = 0, Matches = 1, Contains = 2, In = 3 };
  Kind kind = Kind::Cmp;
  CmpOp op = CmpOp::Eq;                    // Cmp
  Value value;                             // Cmp: the literal
  std::shared_ptr<const rx::Regex> regex;  // Matches
  std::string text;                        // Contains: the text; Matches: the source
  std::vector<Value> values;               // In
  bool negated = false;                    // In
};

// Compares a field of the candidate fact with the value in a slot.
struct SlotTest {
  enum class Source : uint8_t { Param = 0, Var = 1 };
  Source source = Source::Var;
  uint32_t slot = 0;
  uint32_t field = 0;
  CmpOp op = CmpOp::Eq;
};

// A call argument: a literal value or the value of a slot.
struct CArg {
  enum class Kind : uint8_t { Lit = 0, Var = 1 };
  Kind kind = Kind::Lit;
  Value lit;
  uint32_t slot = 0;

  static CArg literal(Value v) { return CArg{Kind::Lit, std::move(v), 0}; }
  static CArg var(uint32_t slot) { return CArg{Kind::Var, Value(), slot}; }
};

// A pattern element of a query branch.
struct PatternNode {
  std::optional<uint32_t> fact_slot;
  std::vector<std::pair<uint32_t, uint32_t>> binds;  // (slot, field)
  std::vector<std::pair<uint32_t, AlphaTest>> alpha;  // (field, test)
  std::vector<SlotTest> slot_tests;
  std::vector<uint32_t> index_keys;  // positions into slot_tests, at most 3
  TypeId type_id;
  uint32_t seed = 31;
  bool key_is_param = false;
};

// A call of a query from inside a query body.
struct CallNode {
  std::vector<CArg> args;
  uint32_t callee = 0;
};

// One element of a branch.
struct CNode {
  enum class Kind : uint8_t { Pattern = 0, Call = 1 };
  std::variant<PatternNode, CallNode> v;

  Kind kind() const { return static_cast<Kind>(v.index()); }
  bool is_pattern() const { return v.index() == 0; }
  bool is_call() const { return v.index() == 1; }
  const PatternNode& pattern() const { return std::get<0>(v); }
  const CallNode& call() const { return std::get<1>(v); }
};

struct CompiledQuery {
  std::string name;
  std::vector<std::pair<std::string, FieldType>> params;
  std::vector<std::string> outputs;
  std::vector<std::vector<CNode>> branches;
  uint64_t order_key = 0;
  uint32_t slot_count = 0;
};

// Compiles the queries of one DRL file in definition order; refuses with the
// message of the first refusal.
store::Expected<std::vector<CompiledQuery>> compile_queries(const store::FactStore& store,
                                                            std::vector<drl::QueryDef> defs,
                                                            const std::vector<std::string>& reserved);

// Checks argument counts and literal argument types of every call node;
// refuses with the first error text.
store::Status validate_calls(const std::vector<CompiledQuery>& qs);

// The queries reachable from `roots` through call nodes, roots included,
// ascending and without duplicates.
std::vector<uint32_t> dependencies(const std::vector<CompiledQuery>& qs,
                                   const std::vector<uint32_t>& roots);

// Whether query q can currently produce a row, judged on live facts and
// alpha tests only.
bool query_linked(const store::FactStore& store, const std::vector<CompiledQuery>& qs, uint32_t q);

// Whether every branch of query q binds slot s.
bool param_bound_all_branches(const std::vector<CompiledQuery>& qs, uint32_t q, uint32_t s);

namespace param_bound_all_branches_ns {
bool go(const std::vector<CompiledQuery>& qs, uint32_t q, uint32_t s,
        std::vector<std::pair<uint32_t, uint32_t>>& stack);
}

// The 1-based extractor index of a field (hash seeds follow it).
uint32_t extractor_index(const std::vector<store::TypeSchema>& schemas, TypeId type, uint32_t field);

// Whether a fact value passes an alpha test.
bool alpha_test_passes(const AlphaTest& t, const Value& v);

// The error of query compilation; the message is the user-facing text.
struct QueryError {
  std::string message;
};

Value lit_value(const drl::Literal& lit);

}  // namespace varlox::queries
