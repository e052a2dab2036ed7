// How the engine compares values.
//
// The comparison rules are partial: whenever the two values are of kinds
// that do not compare, or either is Null or a NaN, a comparison is false for
// every operator, `Ne` included. Kinds that compare:
//   I64-I64 integer order; I64-F64 and F64-I64 the integer converted to the
//   nearest double, IEEE order; F64-F64 IEEE order (-0.0 == 0.0); Str-Str
//   byte-wise (code-point) order; Bool-Bool false < true; Dec-Dec and
//   Dec-I64 / I64-Dec exact decimal order (the integer at scale 0).
// Decimal against double never compares (money never meets floats).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>

#include "values/value_coerce.h"
#include "store/fault.h"
#include "store/value.h"

namespace varlox::drl {
// Comparison operators Eq, Ne, Lt, Le, Gt, Ge with the codes 0 to 5 (the
// front end defines the enumerators).
enum class CmpOp : uint8_t;
}  // namespace varlox::drl

namespace varlox::engine {

using store::Value;

// The ordering of `l` against `r` under the rules above, or none.
std::optional<std::strong_ordering> value_order(const Value& l, const Value& r);

// Applies an operator code (0 Eq, 1 Ne, 2 Lt, 3 Le, 4 Gt, 5 Ge) to an
// ordering; an absent ordering is false for every operator. An unknown code
// is an internal fault. Inline: join tests call it once per candidate pair.
inline bool apply_cmp_code(uint8_t op, std::optional<std::strong_ordering> o) {
  varlox::check(op <= 5, "comparison operator code out of range");
  if (!o) return false;
  switch (op) {
    case 0: return *o == 0;
    case 1: return *o != 0;
    case 2: return *o < 0;
    case 3: return *o <= 0;
    case 4: return *o > 0;
    default: return *o >= 0;
  }
}

// The comparison behind every ordinary constraint.
bool eval_cmp(const Value& l, drl::CmpOp op, const Value& r);
bool eval_cmp_code(const Value& l, uint8_t op, const Value& r);

// The comparison against another fact's field inside constraint groups:
// for Eq with an I64 left and an F64 right the double is truncated toward
// zero (saturating, NaN to 0) and compared as an integer (3 == 3.7); every
// other case is eval_cmp.
bool eval_cmp_join(const Value& l, drl::CmpOp op, const Value& r);
bool eval_cmp_join_code(const Value& l, uint8_t op, const Value& r);

// The truncating equality of joins, same-fact binding tests and equality
// keys, used inline by those paths: an I64 against an F64 (either side)
// compares the integer with the double truncated toward zero, saturating,
// NaN as 0; everything else is eval_cmp Eq.
bool join_eq(const Value& a, const Value& b);

// Compares the two results of left-hand-side arithmetic. Decimal mode: each
// side I64 (scale 0) or Dec, exact. Otherwise double mode: each side I64 or
// F64, plain IEEE operators (a NaN makes every operator false except Ne,
// which is true). Otherwise both I64. A side of another kind is a broken
// invariant and raises the internal fault.
bool eval_acmp(drl::CmpOp op, const Value& l, const Value& r, bool double_mode, bool decimal_mode);
bool eval_acmp_code(uint8_t op, const Value& l, const Value& r, bool double_mode, bool decimal_mode);

}  // namespace varlox::engine
