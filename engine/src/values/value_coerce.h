// Conversion of a value to a declared field type before it is stored.
#pragma once

#include <cstdint>
#include <optional>

#include "store/value.h"

namespace varlox::engine {

using store::FieldType;
using store::Value;

// The value as a `target` field holds it, or none when it cannot be stored
// there. Null passes for every target (nullability is the store's check).
// I64 stays, becomes the nearest double for F64, or a decimal at scale 0
// for Dec when |value| < 10^p. F64 only to F64 (a double never narrows to
// an integer and never becomes a decimal). Str stays, or for Dec is parsed
// by store::dec_parse, keeping the parsed scale, when |u| < 10^p. Bool only
// to Bool. Dec only to Dec, keeping its own scale, when |u| < 10^p. The
// target's scale is never applied.
std::optional<Value> coerce(Value value, FieldType target);

// Truncation of a double toward zero, saturating at the 64-bit range, NaN
// giving 0 (the defined form of the conversion).
int64_t f64_to_i64_sat(double x);

// The most negative integer divided by -1 yields itself; every integer
// remainder by -1 is 0. Division or remainder by zero is an internal fault.
int64_t i64_div_wrap(int64_t a, int64_t b);
int64_t i64_rem_wrap(int64_t a, int64_t b);

}  // namespace varlox::engine
