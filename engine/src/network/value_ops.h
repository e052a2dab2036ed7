// Value helpers of the memory scans.
#pragma once

#include <cstdint>

#include "network/tuple.h"

namespace varlox::network {

// Truncation toward zero, saturating at the 64-bit range; NaN gives 0.
int64_t trunc_sat(double d);

// The ordinary constraint comparison `l op r` (op: Eq, Ne, Lt, Le, Gt, Ge as
// 0..5); false whenever the kinds do not compare, for nulls and for NaN.
bool cmp_values(const Value& l, uint8_t op, const Value& r);

}  // namespace varlox::network
