/*
 * Decides every comparison the engine makes between two values. `value_order` yields an ordering,
 * or none for pairs that do not compare, and `apply_cmp_code` turns that into the operator's
 * answer. The join variants first catch integer against double, which they compare by truncation,
 * and leave the rest to the ordinary path. `eval_acmp_code` stands apart: its mode flags, not the
 * kinds alone, choose the comparison, and its double mode bypasses `value_order`.
 */
#include "values/value_cmp.h"

#include <cmath>
#include <string>

#include "store/value_text.h"
#include "store/decimal.h"
#include "store/fault.h"

namespace varlox::engine {

namespace {

std::optional<std::strong_ordering> f64_order(double a, double b) {
  // NaN has to be ruled out first, since both tests below are false for it and it would end up as
  // equal. The final return then covers true equality, including -0.0 against 0.0.
  if (std::isnan(a) || std::isnan(b)) return std::nullopt;
  if (a < b) return std::strong_ordering::less;
  if (b < a) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

// Plain IEEE operators (NaN: all false except Ne).
bool ieee_cmp(uint8_t op, double a, double b) {
  switch (op) {
    case 0: return a == b;
    case 1: return a != b;
    case 2: return a < b;
    case 3: return a <= b;
    case 4: return a > b;
    case 5: return a >= b;
  }
  varlox::fault("comparison operator code out of range");
}

[[noreturn]] void unreachable(const std::string& what) {
  varlox::fault("internal error: entered unreachable code: " + what);
}

}  // namespace

std::optional<std::strong_ordering> value_order(const Value& l, const Value& r) {
  using K = Value::Kind;
  const K a = l.kind(), b = r.kind();
  switch (a) {
    case K::I64:
      if (b == K::I64) return l.as_i64() <=> r.as_i64();
      // The conversion rounds above 2^53, so 9007199254740993 is equal to 9007199254740992.0. The
      // decimal branch below stays exact.
      if (b == K::F64) return f64_order(static_cast<double>(l.as_i64()), r.as_f64());
      if (b == K::Dec) return store::dec_cmp(l.as_i64(), 0, r.as_dec().u, r.as_dec().s);
      return std::nullopt;
    case K::F64:
      if (b == K::F64) return f64_order(l.as_f64(), r.as_f64());
      if (b == K::I64) return f64_order(l.as_f64(), static_cast<double>(r.as_i64()));
      return std::nullopt;
    case K::Str:
      if (b == K::Str) {
        // char_traits<char>::compare orders bytes as unsigned char.
        int c = l.as_str().compare(r.as_str());
        return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
      }
      return std::nullopt;
    case K::Bool:
      if (b == K::Bool) return static_cast<int>(l.as_bool()) <=> static_cast<int>(r.as_bool());
      return std::nullopt;
    case K::Null:
      return std::nullopt;
    case K::Dec:
      if (b == K::Dec) return store::dec_cmp(l.as_dec(), r.as_dec());
      if (b == K::I64) return store::dec_cmp(l.as_dec().u, l.as_dec().s, r.as_i64(), 0);
      return std::nullopt;
  }
  return std::nullopt;
}

bool eval_cmp_code(const Value& l, uint8_t op, const Value& r) { return apply_cmp_code(op, value_order(l, r)); }

bool eval_cmp(const Value& l, drl::CmpOp op, const Value& r) {
  return eval_cmp_code(l, static_cast<uint8_t>(op), r);
}

bool eval_cmp_join_code(const Value& l, uint8_t op, const Value& r) {
  // Only this operand order and only Eq truncate: 3 == 3.7 holds, while 3.7 == 3 goes to the
  // ordinary comparison and fails. Ne does not truncate, so 3 != 3.7 holds as well.
  if (op == 0 && l.is_i64() && r.is_f64()) return l.as_i64() == f64_to_i64_sat(r.as_f64());
  return eval_cmp_code(l, op, r);
}

bool eval_cmp_join(const Value& l, drl::CmpOp op, const Value& r) {
  return eval_cmp_join_code(l, static_cast<uint8_t>(op), r);
}

bool join_eq(const Value& a, const Value& b) {
  // Unlike `eval_cmp_join_code`, both operand orders truncate, so the result does not depend on
  // which side holds the double.
  if (a.is_i64() && b.is_f64()) return a.as_i64() == f64_to_i64_sat(b.as_f64());
  if (a.is_f64() && b.is_i64()) return f64_to_i64_sat(a.as_f64()) == b.as_i64();
  return eval_cmp_code(a, 0, b);
}

bool eval_acmp_code(uint8_t op, const Value& l, const Value& r, bool double_mode, bool decimal_mode) {
  varlox::check(op <= 5, "comparison operator code out of range");
  // Decimal mode is tested first and wins if both flags are set.
  if (decimal_mode) {
    auto as_dec = [](const Value& v) -> store::Dec {
      if (v.is_i64()) return store::Dec{v.as_i64(), 0};
      if (v.is_dec()) return v.as_dec();
      unreachable("non-decimal in decimal arithmetic: " + store::debug(v));
    };
    store::Dec a = as_dec(l), b = as_dec(r);
    return apply_cmp_code(op, store::dec_cmp(a, b));
  }
  if (double_mode) {
    auto as_f64 = [](const Value& v) -> double {
      if (v.is_i64()) return static_cast<double>(v.as_i64());
      if (v.is_f64()) return v.as_f64();
      unreachable("non-numeric in LHS arithmetic compare");
    };
    // Not routed through `value_order`, because there a NaN makes Ne false, while plain IEEE
    // comparison makes it true.
    return ieee_cmp(op, as_f64(l), as_f64(r));
  }
  if (!l.is_i64() || !r.is_i64()) unreachable("typechecked i64 compare");
  return apply_cmp_code(op, l.as_i64() <=> r.as_i64());
}

bool eval_acmp(drl::CmpOp op, const Value& l, const Value& r, bool double_mode, bool decimal_mode) {
  return eval_acmp_code(static_cast<uint8_t>(op), l, r, double_mode, decimal_mode);
}

}  // namespace varlox::engine
