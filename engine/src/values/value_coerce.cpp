#include "values/value_coerce.h"

#include <cmath>
#include <limits>

#include "store/decimal.h"
#include "store/fault.h"

namespace varlox::engine {

std::optional<Value> coerce(Value value, FieldType target) {
  using K = FieldType::Kind;
  switch (value.kind()) {
    case Value::Kind::Null:
      return value;
    case Value::Kind::I64:
      switch (target.kind) {
        case K::I64: return value;
        case K::F64: return Value::f64(static_cast<double>(value.as_i64()));
        case K::Dec:
          if (!store::dec_fits(value.as_i64(), target.p)) return std::nullopt;
          return Value::dec(value.as_i64(), 0);
        default: return std::nullopt;
      }
    case Value::Kind::F64:
      if (target.kind == K::F64) return value;
      return std::nullopt;
    case Value::Kind::Str:
      if (target.kind == K::Str) return value;
      if (target.kind == K::Dec) {
        auto d = store::dec_parse(value.as_str());
        if (!d || !store::dec_fits(d->u, target.p)) return std::nullopt;
        return Value::dec(*d);
      }
      return std::nullopt;
    case Value::Kind::Bool:
      if (target.kind == K::Bool) return value;
      return std::nullopt;
    case Value::Kind::Dec:
      if (target.kind == K::Dec && store::dec_fits(value.as_dec().u, target.p)) return value;
      return std::nullopt;
  }
  return std::nullopt;
}

int64_t f64_to_i64_sat(double x) {
  if (std::isnan(x)) return 0;
  // 2^63 is exactly representable; every double below it truncates into range.
  if (x >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

int64_t i64_div_wrap(int64_t a, int64_t b) {
  varlox::check(b != 0, "integer division by zero");
  if (b == -1) return static_cast<int64_t>(0ull - static_cast<uint64_t>(a));
  return a / b;
}

int64_t i64_rem_wrap(int64_t a, int64_t b) {
  varlox::check(b != 0, "integer division by zero");
  if (b == -1) return 0;
  return a % b;
}

}  // namespace varlox::engine
