// Running aggregation state: adding and taking back matches, the current
// result, and the canonical key text of scalar values.
#include "accumulate/acc_ctx.h"

#include <algorithm>

#include "values/value_arith.h"
#include "store/value_text.h"
#include "store/decimal.h"
#include "store/fault.h"

namespace varlox::engine {

using drl::AccFunc;
using store::i128;

namespace {

constexpr const char* kSumOverflow = "decimal sum overflow (DECIMAL(38) exceeded)";
constexpr const char* kAvgxOverflow = "decimal averageExact overflow (DECIMAL(38) exceeded)";

// u * 10^k, or none when it leaves the signed 128-bit range.
std::optional<i128> mul_pow10(i128 u, uint32_t k) {
  // A non-zero value survives at most 38 multiplications, since 10^39 exceeds the i128 range, so a
  // huge k ends early in none. Zero never overflows, and its early return spares it all k rounds.
  for (uint32_t i = 0; i < k; ++i) {
    if (u == 0) return u;
    i128 out;
    if (__builtin_mul_overflow(u, static_cast<i128>(10), &out)) return std::nullopt;
    u = out;
  }
  return u;
}

// a + sign * b at the larger scale; none on overflow.
std::optional<Dec> dec_add(Dec a, Dec b, bool subtract) {
  // Scaling up to the larger scale loses no digits: 1.5 (15, scale 1) plus 0.25 (25, scale 2)
  // becomes 150 + 25 = 175 at scale 2.
  const uint8_t s = std::max(a.s, b.s);
  auto x = mul_pow10(a.u, s - a.s);
  auto y = mul_pow10(b.u, s - b.s);
  if (!x || !y) return std::nullopt;
  i128 out;
  bool ovf = subtract ? __builtin_sub_overflow(*x, *y, &out) : __builtin_add_overflow(*x, *y, &out);
  if (ovf) return std::nullopt;
  return Dec{out, s};
}

double as_double(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::I64: return static_cast<double>(v.as_i64());
    case Value::Kind::F64: return v.as_f64();
    case Value::Kind::Dec: {
      // Unscaled values beyond 53 bits are rounded here, so the result is approximate. 12345 at
      // scale 2 gives 12345.0 / 100.0 = 123.45.
      double d = static_cast<double>(v.as_dec().u);
      double p = 1.0;
      for (uint8_t i = 0; i < v.as_dec().s; ++i) p *= 10.0;
      return d / p;
    }
    default: return 0.0;
  }
}

// `v` replaces `best` for min (less) or max (!less): same kind and strictly
// beyond it. Strings, booleans and other kinds never replace.
bool beats(const Value& v, const Value& best, bool less) {
  // The kind test must come first, because the accessors below read both values as the same kind.
  // Values of mixed kinds never replace each other. A NaN compares false both ways, so it neither
  // replaces nor is replaced.
  if (v.kind() != best.kind()) return false;
  switch (v.kind()) {
    case Value::Kind::I64: return less ? v.as_i64() < best.as_i64() : v.as_i64() > best.as_i64();
    case Value::Kind::F64: return less ? v.as_f64() < best.as_f64() : v.as_f64() > best.as_f64();
    case Value::Kind::Dec: {
      auto c = store::dec_cmp(v.as_dec(), best.as_dec());
      return less ? c < 0 : c > 0;
    }
    default: return false;
  }
}

}  // namespace

// Folds one match into the state. A null value counts only for Count and Collect, and try_reverse
// makes the same distinction so that the two stay symmetric.
void AccCtx::apply(AccFunc f, FactId fact, const Value& v) {
  if (v.is_null()) {
    if (f == AccFunc::Count) ++count;
    if (f == AccFunc::Collect) collected.push_back(fact);
    return;
  }
  switch (f) {
    case AccFunc::Sum:
      if (v.is_i64()) {
        // Adding as unsigned wraps modulo 2^64 instead of hitting signed-overflow undefined
        // behaviour. Subtracting the same value later therefore restores the exact total, even
        // after a wrap.
        int_total = static_cast<int64_t>(static_cast<uint64_t>(int_total) + static_cast<uint64_t>(v.as_i64()));
      } else if (v.is_f64()) {
        float_total += v.as_f64();
      } else if (v.is_dec()) {
        if (auto d = dec_add(dec_total, v.as_dec(), false)) dec_total = *d;
        else record_eval_error(kSumOverflow);
      }
      return;
    case AccFunc::Count: ++count; return;
    case AccFunc::Average:
      float_total += as_double(v);
      ++count;
      return;
    case AccFunc::Min:
    case AccFunc::Max:
      // The first non-null value of any kind seeds the slot. After that, equal values keep the
      // earlier one.
      if (!best) best = v;
      else if (beats(v, *best, f == AccFunc::Min)) best = v;
      return;
    case AccFunc::Collect: collected.push_back(fact); return;
    case AccFunc::CollectList: list_entries.emplace_back(fact, v); return;
    case AccFunc::CollectSet:
      // Linear search by value. The number beside each entry is how many matches supplied it:
      // adding 5 twice gives (5, 2), and taking one back leaves (5, 1), so 5 stays in the set.
      for (auto& [x, n] : set_entries) {
        if (x == v) {
          ++n;
          return;
        }
      }
      set_entries.emplace_back(v, 1);
      return;
    case AccFunc::AverageExact:
      // Non-decimal values are skipped before the count changes, so they do not weigh on the
      // divisor.
      if (!v.is_dec()) return;
      if (auto d = dec_add(dec_total, v.as_dec(), false)) dec_total = *d;
      else record_eval_error(kAvgxOverflow);
      ++count;
      return;
  }
}

// Undoes one earlier apply and must be given the same function and value, as the value is
// subtracted or searched for. False means the state was left untouched and cannot be reversed in
// place, which happens only for Min and Max with a non-null value.
bool AccCtx::try_reverse(AccFunc f, FactId fact, const Value& v) {
  auto take_collected = [&] {
    // Removes a single occurrence and keeps the order of the rest. An absent fact changes nothing.
    auto it = std::find(collected.begin(), collected.end(), fact);
    if (it != collected.end()) collected.erase(it);
  };
  if (v.is_null()) {
    if (f == AccFunc::Count) --count;
    if (f == AccFunc::Collect) take_collected();
    return true;
  }
  switch (f) {
    case AccFunc::Sum:
      if (v.is_i64()) {
        int_total = static_cast<int64_t>(static_cast<uint64_t>(int_total) - static_cast<uint64_t>(v.as_i64()));
      } else if (v.is_f64()) {
        float_total -= v.as_f64();
      } else if (v.is_dec()) {
        // Only a value whose addition overflowed earlier can fail here; the
        // total is left as it is, as the addition left it.
        if (auto d = dec_add(dec_total, v.as_dec(), true)) dec_total = *d;
        else record_eval_error(kSumOverflow);
      }
      return true;
    case AccFunc::Count: --count; return true;
    case AccFunc::Average:
      float_total -= as_double(v);
      --count;
      return true;
    case AccFunc::Min:
    // Only the current extreme is kept, so once it is withdrawn the runner-up is unknown.
    case AccFunc::Max: return false;
    case AccFunc::Collect: take_collected(); return true;
    case AccFunc::CollectList:
      for (auto it = list_entries.begin(); it != list_entries.end(); ++it) {
        if (it->second == v) {
          list_entries.erase(it);
          break;
        }
      }
      return true;
    case AccFunc::CollectSet:
      for (auto it = set_entries.begin(); it != set_entries.end(); ++it) {
        if (it->first == v) {
          // The entry goes only with its last supporter. Erasing invalidates the iterator, so the
          // loop must stop right after.
          if (--it->second == 0) set_entries.erase(it);
          break;
        }
      }
      return true;
    case AccFunc::AverageExact:
      if (!v.is_dec()) return true;
      if (auto d = dec_add(dec_total, v.as_dec(), true)) dec_total = *d;
      else record_eval_error(kAvgxOverflow);
      --count;
      return true;
  }
  return true;
}

// dec_total also returns to scale 0. This matters because dec_add keeps the larger scale, so
// subtraction alone never shrinks it.
void AccCtx::reset_state() {
  best.reset();
  collected.clear();
  list_entries.clear();
  set_entries.clear();
  int_total = 0;
  float_total = 0.0;
  dec_total = Dec{0, 0};
  count = 0;
}

std::optional<Dec> dec_average(Dec total, uint64_t n, uint8_t s, uint8_t mode) {
  const i128 cnt = static_cast<i128>(n);
  std::optional<i128> num, den;
  if (s >= total.s) {
    num = mul_pow10(total.u, s - total.s);
    den = cnt;
  } else {
    num = total.u;
    den = mul_pow10(cnt, total.s - s);
  }
  if (!num || !den || *den == 0) return std::nullopt;
  i128 q = *num / *den;
  const i128 rem = *num - q * *den;
  if (rem != 0) {
    // Division truncates toward zero, so cand is the neighbour away from zero. The sign comes from
    // the numerator because q may be 0: -1 / 3 gives q = 0 and cand = -1.
    const bool neg = *num < 0;
    const i128 cand = neg ? q - 1 : q + 1;
    const i128 arem = rem < 0 ? -rem : rem;
    // 2 * |rem| < 2 * den <= i128 max is not guaranteed: compare halves.
    const i128 half = *den - arem;  // 2|rem| vs den  <=>  |rem| vs den - |rem|
    // For 1.25 to one place with n = 1, 125 / 10 leaves 5 and half is also 5, so tie is 0: HalfUp
    // gives 13, HalfDown and HalfEven keep 12.
    const int tie = arem > half ? 1 : arem == half ? 0 : -1;
    switch (mode) {
      case drl::RoundMode::Up: q = cand; break;
      case drl::RoundMode::Down: break;
      case drl::RoundMode::Ceiling: if (!neg) q = cand; break;
      case drl::RoundMode::Floor: if (neg) q = cand; break;
      case drl::RoundMode::HalfUp: if (tie >= 0) q = cand; break;
      case drl::RoundMode::HalfDown: if (tie > 0) q = cand; break;
      case drl::RoundMode::HalfEven:
        // The test is against 0 rather than 1 because an odd negative q has remainder -1.
        if (tie > 0 || (tie == 0 && (q % 2) != 0)) q = cand;
        break;
      default: break;
    }
  }
  // i128 reaches about 1.7 * 10^38, a 39-digit number, so fitting the type is not enough.
  if (!store::dec_fits(q, 38)) return std::nullopt;
  return Dec{q, s};
}

std::optional<Value> AccCtx::result_value(AccFunc f, FieldType::Kind result_type, uint8_t scale,
                                          uint8_t mode) const {
  switch (f) {
    case AccFunc::Sum:
      // Sum keeps a separate total per numeric kind, and the declared result type alone picks
      // which one is read.
      if (result_type == FieldType::Kind::I64) return Value::i64(int_total);
      if (result_type == FieldType::Kind::Dec) return Value::dec(dec_total);
      return Value::f64(float_total);
    case AccFunc::Count: return Value::i64(static_cast<int64_t>(count));
    case AccFunc::Average:
      // With nothing counted there is no average, so the result is none instead of 0 / 0.
      if (count == 0) return std::nullopt;
      return Value::f64(float_total / static_cast<double>(count));
    case AccFunc::Min:
    case AccFunc::Max: return best;
    case AccFunc::Collect:
    case AccFunc::CollectList:
    // The result is a constant 0 whatever was gathered; the entries themselves stay in the
    // context's containers.
    case AccFunc::CollectSet: return Value::i64(0);
    case AccFunc::AverageExact: {
      // Checked before the count, so a bad mode is caught even when nothing was accumulated.
      // dec_average itself would treat an unknown mode as truncation.
      if (mode > drl::RoundMode::HalfEven) fault("averageExact carries (scale, mode)");
      if (count == 0) return std::nullopt;
      if (auto d = dec_average(dec_total, count, scale, mode)) return Value::dec(*d);
      // The error is recorded and a zero at the requested scale is returned, so this case differs
      // from the empty one, which gives none.
      record_eval_error(kAvgxOverflow);
      return Value::dec(0, scale);
    }
  }
  return std::nullopt;
}

// Builds the key with the type name inside, so equal-looking values of different kinds stay apart:
// the integer 7 gives {"type":"Long","fields":{"value":7}}, while a string 7 is tagged String.
std::string scalar_canon_key(const Value& v) {
  std::string out;
  switch (v.kind()) {
    case Value::Kind::I64:
      out = "{\"type\":\"Long\",\"fields\":{\"value\":";
      out += std::to_string(v.as_i64());
      break;
    case Value::Kind::F64:
      out = "{\"type\":\"Double\",\"fields\":{\"value\":";
      store::append_f64_debug(out, v.as_f64());
      break;
    case Value::Kind::Str:
      out = "{\"type\":\"String\",\"fields\":{\"value\":";
      store::append_debug_str(out, v.as_str());
      break;
    case Value::Kind::Bool:
      out = "{\"type\":\"Boolean\",\"fields\":{\"value\":";
      out += v.as_bool() ? "true" : "false";
      break;
    // Null and decimals return directly, because the closing braces added after the switch belong
    // only to the wrapped kinds.
    case Value::Kind::Null: return "Null";
    case Value::Kind::Dec:
      store::debug_to(out, v.as_dec());
      return out;
  }
  out += "}}";
  return out;
}

}  // namespace varlox::engine
