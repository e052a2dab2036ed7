// Conversions of numbers the expressions share.
#pragma once

#include <cstdint>
#include <optional>

#include "store/row_check.h"
#include "store/value.h"

namespace varlox::engine {

using store::FieldType;
using store::Value;

// Converting a value to a field type is the store's (store/row_check.h).
using store::coerce;

// Truncation of a double toward zero, saturating at the 64-bit range, NaN
// giving 0 (the defined form of the conversion).
int64_t f64_to_i64_sat(double x);

// The most negative integer divided by -1 yields itself; every integer
// remainder by -1 is 0. Division or remainder by zero is an internal fault.
int64_t i64_div_wrap(int64_t a, int64_t b);
int64_t i64_rem_wrap(int64_t a, int64_t b);

}  // namespace varlox::engine
