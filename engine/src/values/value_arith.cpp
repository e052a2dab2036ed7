/*
 * Evaluates compiled arithmetic trees against facts and keeps the per-thread error slot that
 * decimal overflow reports into. `eval_aexpr` walks a tree recursively, takes leaves from literals
 * or the fact store, and hands each binary node to the integer, double or decimal helper its mode
 * selects. Integers wrap, doubles follow IEEE rules, and a decimal overflow leaves a message and
 * goes on as zero. A caller learns of that overflow only by calling `take_eval_error` afterwards,
 * while the same slot is still current.
 */
#include "values/value_arith.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "store/value_text.h"
#include "store/decimal.h"
#include "store/env.h"
#include "store/fact_store.h"
#include "store/fault.h"

namespace varlox::engine {

namespace {

using store::Dec;
using store::i128;

thread_local EvalErrorSlot t_fallback_slot;
// Null means no scope is open on this thread, and `current_slot` then uses the fallback. The
// pointer is borrowed, so an installed slot must outlive its scope.
thread_local EvalErrorSlot* t_current_slot = nullptr;

EvalErrorSlot& current_slot() { return t_current_slot ? *t_current_slot : t_fallback_slot; }

// -2^127, built by shifting an unsigned 1 because +2^127 does not fit the signed type. It is the
// one value whose negation overflows.
constexpr i128 kI128Min = static_cast<i128>(static_cast<unsigned __int128>(1) << 127);

// The zero lets the enclosing nodes keep computing: if a product p overflows, p + 5 yields 5. Such
// a result means nothing until the slot has been checked.
Value dec_overflow() {
  record_eval_error(kDecOverflowMsg);
  return Value::dec(0, 0);
}

[[noreturn]] void unreachable(std::string_view what) {
  fault("internal error: entered unreachable code: " + std::string(what));
}

// A side of decimal arithmetic: an integer counts as scale 0.
Dec as_dec_operand(const Value& v) {
  if (const int64_t* i = v.if_i64()) return Dec{static_cast<i128>(*i), 0};
  if (const Dec* d = v.if_dec()) return *d;
  unreachable("non-decimal in decimal arithmetic: " + store::debug(v));
}

double as_double_operand(const Value& v) {
  if (const int64_t* i = v.if_i64()) return static_cast<double>(*i);
  if (const double* d = v.if_f64()) return *d;
  unreachable("non-numeric in LHS arithmetic: " + store::debug(v));
}

int64_t as_int_operand(const Value& v) {
  if (const int64_t* i = v.if_i64()) return *i;
  if (v.is_f64()) fault("typechecked int");
  unreachable("non-numeric in LHS arithmetic: " + store::debug(v));
}

// Two's-complement wrapping operations, without signed overflow.
int64_t wrap_add(int64_t a, int64_t b) {
  // Unsigned addition is modulo 2^64, so INT64_MAX + 1 comes back as INT64_MIN, where signed
  // addition would be undefined.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrap_sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t wrap_mul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

Value eval_bin_int(char op, int64_t a, int64_t b) {
  switch (op) {
    case '+': return Value::i64(wrap_add(a, b));
    case '-': return Value::i64(wrap_sub(a, b));
    case '*': return Value::i64(wrap_mul(a, b));
    case '/':
      // The compiler admits only nonzero literal divisors; a zero here is a
      // broken invariant, and INT64_MIN / -1 wraps to INT64_MIN.
      check(b != 0, "integer division by zero in LHS arithmetic");
      if (b == -1) return Value::i64(wrap_sub(0, a));
      return Value::i64(a / b);
    case '%':
      check(b != 0, "integer remainder by zero in LHS arithmetic");
      // INT64_MIN % -1 is undefined in C++ because the matching quotient overflows; the remainder
      // by -1 is 0 for every `a`, so no division is needed.
      if (b == -1) return Value::i64(0);
      return Value::i64(a % b);
    default: unreachable("parser admits + - * / %");
  }
}

// A zero divisor raises no fault here, unlike in integer mode: 1.0 / 0.0 is infinity and fmod(1.0,
// 0.0) is NaN. The remainder keeps the sign of `a`, so -7.5 % 2.0 is -1.5.
Value eval_bin_double(char op, double a, double b) {
  switch (op) {
    case '+': return Value::f64(a + b);
    case '-': return Value::f64(a - b);
    case '*': return Value::f64(a * b);
    case '/': return Value::f64(a / b);
    case '%': return Value::f64(std::fmod(a, b));
    default: unreachable("parser admits + - * / %");
  }
}

Value eval_bin_dec(char op, const Value& l, const Value& r) {
  if (op == '/' || op == '%') unreachable("decimal '/' '%' fenced at compile (D-308)");
  if (op != '+' && op != '-' && op != '*') unreachable("parser admits + - * / %");
  Dec a = as_dec_operand(l);
  Dec b = as_dec_operand(r);
  // Units multiply and scales add, with no rounding: 1.5 * 2.25 is 15 * 225 = 3375 at scale 1 + 2
  // = 3, that is 3.375.
  if (op == '*') {
    i128 u;
    if (__builtin_mul_overflow(a.u, b.u, &u)) return dec_overflow();
    // Summed in `unsigned` so that the range test sees the true total: 200 + 100 must show as 300,
    // not as the 44 left in 8 bits.
    unsigned scale = unsigned(a.s) + unsigned(b.s);
    // A scale past 8 bits cannot be represented; it is treated like any
    // other overflow of exact decimal arithmetic.
    if (scale > 255) return dec_overflow();
    return Value::dec(u, static_cast<uint8_t>(scale));
  }
  // Both sides move to the larger scale, which loses no digits: 1.5 + 2.25 becomes 150 + 225 = 375
  // at scale 2. Scaling up can itself overflow, hence the test before the operation.
  uint8_t s = a.s > b.s ? a.s : b.s;
  std::optional<i128> ua = store::dec_rescale(a.u, a.s, s);
  std::optional<i128> ub = store::dec_rescale(b.u, b.s, s);
  if (!ua || !ub) return dec_overflow();
  i128 u;
  bool ovf = op == '+' ? __builtin_add_overflow(*ua, *ub, &u) : __builtin_sub_overflow(*ua, *ub, &u);
  if (ovf) return dec_overflow();
  return Value::dec(u, s);
}

}  // namespace

Value eval_aexpr(const AExprC& e, const store::FactStore& st, FactId fact,
                 std::optional<TupleView> tuple, std::optional<uint32_t> own_pos) {
  switch (e.kind) {
    case AExprC::Kind::Lit: return e.lit;
    case AExprC::Kind::Field: {
      FactId f = fact;
      // The fact under test may not be in the tuple yet, so its own position is answered from
      // `fact` even when a tuple is given.
      if (!(own_pos && *own_pos == e.pos)) {
        if (!tuple) fault("cross arith test evaluated without a left tuple");
        check(e.pos < tuple->size(), "tuple position out of range");
        f = (*tuple)[e.pos];
      }
      return st.value(f, e.field);
    }
    case AExprC::Kind::Neg: {
      Value v = eval_aexpr(*e.lhs, st, fact, tuple, own_pos);
      // Decimal mode turns an I64 operand into a scale-0 Dec, so the result is a Dec either way.
      if (e.mode == NumKind::Decimal) {
        Dec d = as_dec_operand(v);
        if (d.u == kI128Min) return dec_overflow();
        return Value::dec(-d.u, d.s);
      }
      // Outside decimal mode the operand's kind decides, not the node's mode. An I64 under a
      // Double node stays I64 here and is converted by the operator above it.
      if (const int64_t* i = v.if_i64()) return Value::i64(wrap_sub(0, *i));
      if (const double* d = v.if_f64()) return Value::f64(-*d);
      unreachable("non-numeric in LHS arithmetic: " + store::debug(v));
    }
    case AExprC::Kind::Bin: {
      Value l = eval_aexpr(*e.lhs, st, fact, tuple, own_pos);
      Value r = eval_aexpr(*e.rhs, st, fact, tuple, own_pos);
      switch (e.mode) {
        case NumKind::Decimal: return eval_bin_dec(e.op, l, r);
        case NumKind::Double: return eval_bin_double(e.op, as_double_operand(l), as_double_operand(r));
        case NumKind::Int: {
          int64_t a = as_int_operand(l);
          int64_t b = as_int_operand(r);
          return eval_bin_int(e.op, a, b);
        }
      }
      fault("bad arithmetic mode");
    }
  }
  fault("bad arithmetic node");
}

EvalErrorScope::EvalErrorScope(EvalErrorSlot& slot) : prev_(t_current_slot) {
  // Compared before the switch below: re-entering the slot that is already current must keep a
  // message recorded by the outer operation.
  if (prev_ != &slot) slot.message.reset();
  t_current_slot = &slot;
}

EvalErrorScope::~EvalErrorScope() { t_current_slot = prev_; }

void record_eval_error(std::string_view msg) {
  EvalErrorSlot& s = current_slot();
  // Later messages are dropped, so the first overflow is the one reported.
  if (!s.message) s.message = std::string(msg);
}

std::optional<std::string> take_eval_error() {
  EvalErrorSlot& s = current_slot();
  std::optional<std::string> m = std::move(s.message);
  // Moving from an optional leaves it engaged with a moved-from string; without the reset,
  // `record_eval_error` would take the slot for occupied.
  s.message.reset();
  return m;
}

void dbg_eval(std::string_view label, uint64_t rule) {
  if (!env::switches().eval_debug) return;
  std::string line = "EVAL[" + std::string(label) + "] rule " + std::to_string(rule) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace varlox::engine
