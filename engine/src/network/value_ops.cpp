#include "network/value_ops.h"

#include <cmath>
#include <limits>

#include "values/value_cmp.h"

namespace varlox::network {

int64_t trunc_sat(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// The range indexes must admit exactly what the constraint itself admits, so
// they use the engine's own comparison rather than a copy of it.
bool cmp_values(const Value& l, uint8_t op, const Value& r) {
  if (op > 5) return false;
  return engine::eval_cmp_code(l, op, r);
}

}  // namespace varlox::network
