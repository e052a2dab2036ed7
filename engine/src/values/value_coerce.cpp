/*
 * Number conversions and divisions with a defined result where plain C++ has none.
 */
#include "values/value_coerce.h"

#include <cmath>
#include <limits>

#include "store/fault.h"

namespace varlox::engine {

int64_t f64_to_i64_sat(double x) {
  // NaN fails both range tests below and would reach the cast, which is undefined for it.
  if (std::isnan(x)) return 0;
  // 2^63 is exactly representable; every double below it truncates into range.
  if (x >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

int64_t i64_div_wrap(int64_t a, int64_t b) {
  varlox::check(b != 0, "integer division by zero");
  // Negating in unsigned arithmetic avoids the overflow of INT64_MIN / -1.
  if (b == -1) return static_cast<int64_t>(0ull - static_cast<uint64_t>(a));
  return a / b;
}

int64_t i64_rem_wrap(int64_t a, int64_t b) {
  varlox::check(b != 0, "integer division by zero");
  if (b == -1) return 0;
  return a % b;
}

}  // namespace varlox::engine
