#include "network/value_ops.h"

#include <cmath>
#include <compare>
#include <limits>
#include <optional>

#include "store/decimal.h"

namespace varlox::network {

int64_t trunc_sat(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

namespace {

std::optional<std::partial_ordering> order_of(const Value& l, const Value& r) {
  auto dbl = [](double a, double b) -> std::optional<std::partial_ordering> {
    if (std::isnan(a) || std::isnan(b)) return std::nullopt;
    return a <=> b;
  };
  if (l.is_i64() && r.is_i64()) return l.as_i64() <=> r.as_i64();
  if (l.is_i64() && r.is_f64()) return dbl(static_cast<double>(l.as_i64()), r.as_f64());
  if (l.is_f64() && r.is_i64()) return dbl(l.as_f64(), static_cast<double>(r.as_i64()));
  if (l.is_f64() && r.is_f64()) return dbl(l.as_f64(), r.as_f64());
  if (l.is_i64() && r.is_dec()) return store::dec_cmp(l.as_i64(), 0, r.as_dec().u, r.as_dec().s);
  if (l.is_dec() && r.is_i64()) return store::dec_cmp(l.as_dec().u, l.as_dec().s, r.as_i64(), 0);
  if (l.is_dec() && r.is_dec()) return store::dec_cmp(l.as_dec(), r.as_dec());
  if (l.is_str() && r.is_str()) {
    int c = l.as_str().compare(r.as_str());
    return c <=> 0;
  }
  if (l.is_bool() && r.is_bool()) return l.as_bool() <=> r.as_bool();
  return std::nullopt;
}

}  // namespace

bool cmp_values(const Value& l, uint8_t op, const Value& r) {
  auto o = order_of(l, r);
  if (!o) return false;
  switch (op) {
    case 0: return *o == 0;
    case 1: return *o != 0;
    case 2: return *o < 0;
    case 3: return *o <= 0;
    case 4: return *o > 0;
    case 5: return *o >= 0;
  }
  return false;
}

}  // namespace varlox::network
