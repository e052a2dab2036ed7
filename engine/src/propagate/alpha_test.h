// Single-fact tests of compiled patterns and three-valued constraint groups.
#pragma once

#include <cstdint>
#include <optional>

#include "compiler/compiled_rule.h"
#include "store/fault.h"
#include "values/value_arith.h"

namespace varlox::store {
class FactStore;
}

namespace varlox::engine {

// The comparison operators on an ordering, as eval_cmp applies them (no
// NaN reaches here).
template <class T>
bool ordered_cmp(CmpOp op, T a, T b) {
  switch (op) {
    case CmpOp::Eq: return a == b;
    case CmpOp::Ne: return a != b;
    case CmpOp::Lt: return a < b;
    case CmpOp::Le: return a <= b;
    case CmpOp::Gt: return a > b;
    case CmpOp::Ge: return a >= b;
  }
  fault("comparison operator code out of range");
}

// Three-valued result of a constraint group; only True passes.
enum class Tri : uint8_t { False = 0, True = 1, Unknown = 2 };

// The simple value tests: NullTest, False, Matches, Contains. Any other
// variant is a broken invariant.
bool eval_alpha_test(const Value& v, const Test& t);

// Evaluates a constraint group for the fact under test. A Field operand reads
// the fact under test when `own_pos` equals its position, else the tuple's
// fact there.
Tri eval_gexpr(const GExpr& g, const store::FactStore& store, FactId fact, std::optional<TupleView> tuple,
               std::optional<uint32_t> own_pos);

// A comparison of an own value with a bound field's value, as joins and
// same-fact binding tests do it: for Eq with an I64 own value and an F64
// other value the double is truncated toward zero (saturating, NaN as 0) and
// compared as an integer; otherwise eval_cmp.
bool cmp_bound(const Value& own, CmpOp op, const Value& other);

}  // namespace varlox::engine
