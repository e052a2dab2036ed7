// Right-hand-side value expressions with Java arithmetic: int (32-bit) and
// long (64-bit) operations wrap around, integer division or remainder by
// zero is the only run-time error, doubles follow IEEE.
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>

#include "engine/engine.h"
#include "store/value_text.h"
#include "store/fault.h"

namespace varlox::engine {

namespace {

// Ends evaluation through fault. Being noreturn, it can close a branch that must produce a value
// without a return after it.
[[noreturn]] void non_numeric(const Value& v) {
  std::string s = "internal error: entered unreachable code: non-numeric in RHS arithmetic: ";
  store::debug_to(s, v);
  fault(s);
}

// A zero divisor depends on the facts, so it travels back as an Error naming the rule, while
// broken expression trees stop in fault.
store::Error div_zero(const std::string& rule) {
  return {"rule " + store::debug_str(rule) + ": java.lang.ArithmeticException: / by zero"};
}

// Keeps the low 32 bits and reads them as signed: 4294967297 becomes 1, and 2147483648 becomes
// -2147483648.
int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// Java int (T = int32_t) or long (T = int64_t) arithmetic: +, - and * wrap
// around, MIN / -1 is MIN and x % -1 is 0. Division or remainder by zero
// gives nothing.
template <class T>
std::optional<T> java_int_op(char op, T x, T y) {
  using U = std::make_unsigned_t<T>;
  // Signed overflow is undefined in C++, so the sums and products are formed unsigned and cast
  // back: for int, 2147483647 + 1 gives 2147483648 unsigned, which reads as -2147483648.
  const U ux = static_cast<U>(x), uy = static_cast<U>(y);
  switch (op) {
    case '+': return static_cast<T>(ux + uy);
    case '-': return static_cast<T>(ux - uy);
    case '*': return static_cast<T>(ux * uy);
    case '/':
      if (y == 0) return std::nullopt;
      // MIN / -1 does not fit in T and is answered without dividing. Other quotients truncate
      // toward zero as in Java: -7 / 2 is -3.
      return (x == std::numeric_limits<T>::min() && y == -1) ? x : static_cast<T>(x / y);
    // Any operator not listed above counts as %, so callers must reject unknown ones first.
    default:
      if (y == 0) return std::nullopt;
      return y == -1 ? T(0) : static_cast<T>(x % y);
  }
}

// Java negation of an int (`is_long` false: the low 32 bits, wrapping) or
// a long (wrapping).
int64_t java_int_neg(int64_t x, bool is_long) {
  // Subtracting from an unsigned zero lets the smallest value negate to itself. The int result is
  // sign-extended when it is returned as 64 bits.
  const uint64_t u = static_cast<uint64_t>(x);
  if (is_long) return static_cast<int64_t>(0 - u);
  return static_cast<int32_t>(0u - static_cast<uint32_t>(u));
}

}  // namespace

// Integer shortcut tried before eval_cexpr, building no Value for intermediate results. It returns
// 1 with the result in out, 0 when the expression is not one it handles, and 2 for a zero divisor;
// out is written only with 1. The callers go on to eval_cexpr after 0 or 2, which evaluates again
// and words the error.
[[gnu::hot]]
int eval_cexpr_int(const CExpr& e, const FactStore& store, const Tuple& tuple,
                   const std::vector<std::vector<Value>>& snap, int64_t& out) {
  switch (e.kind) {
    case CExpr::Kind::Field: {
      // A bad position is merely declined here; the check in eval_cexpr reports it.
      if (e.pos >= tuple.size()) return 0;
      const Value v = store.value(tuple[e.pos], e.field);
      if (const int64_t* i = v.if_i64()) {
        out = *i;
        return 1;
      }
      return 0;
    }
    case CExpr::Kind::Lit:
      if (const int64_t* i = e.lit.if_i64()) {
        out = *i;
        return 1;
      }
      return 0;
    case CExpr::Kind::SnapField:
      if (e.pos < snap.size() && e.field < snap[e.pos].size())
        if (const int64_t* i = snap[e.pos][e.field].if_i64()) {
          out = *i;
          return 1;
        }
      return 0;
    case CExpr::Kind::Neg: {
      if (!e.lhs) return 0;
      int64_t x = 0;
      if (const int k = eval_cexpr_int(*e.lhs, store, tuple, snap, x); k != 1) return k;
      out = java_int_neg(x, e.mode == 1);
      return 1;
    }
    case CExpr::Kind::Bin: {
      // Modes above 1 are left to eval_cexpr_arith, even if both operands happen to hold integers.
      if (!e.lhs || !e.rhs || e.mode > 1) return 0;
      if (e.op != '+' && e.op != '-' && e.op != '*' && e.op != '/' && e.op != '%') return 0;
      int64_t x = 0, y = 0;
      // The operands run left to right, and the first one that yields no integer decides the code
      // passed up.
      if (const int k = eval_cexpr_int(*e.lhs, store, tuple, snap, x); k != 1) return k;
      if (const int k = eval_cexpr_int(*e.rhs, store, tuple, snap, y); k != 1) return k;
      if (e.mode == 0) {
        // Operands are cut to int before the operation and the result widens again: 2147483647 * 2
        // gives -2 here, but 4294967294 in mode 1.
        const auto r = java_int_op<int32_t>(e.op, low32(x), low32(y));
        if (!r) return 2;
        out = *r;
      } else {
        const auto r = java_int_op<int64_t>(e.op, x, y);
        if (!r) return 2;
        out = *r;
      }
      return 1;
    }
    default:
      return 0;
  }
}

// The arithmetic of eval_cexpr, apart from its reads of literals and fields
// (integer arithmetic mostly goes through eval_cexpr_int first).
store::Expected<Value> Engine::eval_cexpr_arith(const std::string& rule_name, const CExpr& e, const Tuple& tuple,
                                                const std::vector<std::vector<Value>>& snap) const {
  // Operands are evaluated by eval_cexpr, which comes back here for nested arithmetic, so
  // recursion follows the depth of the tree.
  switch (e.kind) {
    case CExpr::Kind::Neg: {
      check(static_cast<bool>(e.lhs), "RHS negation without operand");
      auto r = eval_cexpr(rule_name, *e.lhs, tuple, snap);
      if (!r) return r;
      const Value& v = *r;
      // The operand's own kind picks the negation; mode only separates long from int and is not
      // looked at for a double.
      if (v.is_i64()) return Value::i64(java_int_neg(v.as_i64(), e.mode == 1));
      // Negated directly, since 0 - x would turn 0.0 into 0.0 instead of -0.0.
      if (v.is_f64()) return Value::f64(-v.as_f64());
      non_numeric(v);
    }
    case CExpr::Kind::Bin: {
      check(static_cast<bool>(e.lhs) && static_cast<bool>(e.rhs), "RHS operation without operands");
      auto lr = eval_cexpr(rule_name, *e.lhs, tuple, snap);
      // An error on the left is returned before the right side is evaluated.
      if (!lr) return lr;
      auto rr = eval_cexpr(rule_name, *e.rhs, tuple, snap);
      if (!rr) return rr;
      const Value& a = *lr;
      const Value& b = *rr;
      // Must come before the mode switch, because both java_int_op and the double branch treat any
      // leftover operator as a remainder.
      if (e.op != '+' && e.op != '-' && e.op != '*' && e.op != '/' && e.op != '%')
        fault("internal error: entered unreachable code: parser admits + - * / %");
      switch (e.mode) {
        case 0: {
          for (const Value* v : {&a, &b}) {
            // Integer modes do not convert doubles: one arriving here contradicts the mode chosen
            // for the expression, so it stops instead of being truncated.
            if (v->is_f64()) fault("typechecked i32");
            if (!v->is_i64()) non_numeric(*v);
          }
          const auto out = java_int_op<int32_t>(e.op, low32(a.as_i64()), low32(b.as_i64()));
          if (!out) return div_zero(rule_name);
          return Value::i64(*out);
        }
        case 1: {
          for (const Value* v : {&a, &b}) {
            if (v->is_f64()) fault("typechecked i64");
            if (!v->is_i64()) non_numeric(*v);
          }
          const auto out = java_int_op<int64_t>(e.op, a.as_i64(), b.as_i64());
          if (!out) return div_zero(rule_name);
          return Value::i64(*out);
        }
        case 2: {
          // Integers may mix with doubles in this mode. Beyond 2^53 the conversion rounds:
          // 9007199254740993 becomes 9007199254740992.
          auto as_d = [](const Value& v) {
            if (v.is_i64()) return static_cast<double>(v.as_i64());
            if (v.is_f64()) return v.as_f64();
            non_numeric(v);
          };
          double x = as_d(a), y = as_d(b);
          switch (e.op) {
            case '+': return Value::f64(x + y);
            case '-': return Value::f64(x - y);
            case '*': return Value::f64(x * y);
            // A zero divisor is no error for doubles: 1.0 / 0.0 is infinity, and the remainder
            // below gives NaN.
            case '/': return Value::f64(x / y);
            // fmod keeps the sign of the dividend, as Java's % does: -7.5 % 2.0 is -1.5.
            default: return Value::f64(std::fmod(x, y));
          }
        }
        case 3:
          fault("internal error: entered unreachable code: RHS decimal arithmetic is compile-fenced (D-308 error parity)");
        default:
          fault("RHS operation mode out of range");
      }
    }
    default:
      break;
  }
  fault("RHS expression kind out of range");
}

// Field and SnapField differ once a setter has run in the same firing: if it changed a field from
// 5 to 6, Field reads 6 and SnapField still reads 5.
[[gnu::hot]]
store::Expected<Value> Engine::eval_cexpr(const std::string& rule_name, const CExpr& e, const Tuple& tuple,
                                          const std::vector<std::vector<Value>>& snap) const {
  switch (e.kind) {
    case CExpr::Kind::Lit:
      return e.lit;
    case CExpr::Kind::Field:
      check(e.pos < tuple.size(), "RHS field position out of range");
      return store.value(tuple[e.pos], e.field);
    case CExpr::Kind::SnapField:
      // This covers row sizes only. Which cells were filled for this firing follows from the
      // rule's snapshot read list, so a new expression kind that reads the snapshot must be
      // collected there too.
      check(e.pos < snap.size() && e.field < snap[e.pos].size(), "RHS snapshot index out of range");
      return snap[e.pos][e.field];
    case CExpr::Kind::Neg:
    case CExpr::Kind::Bin:
      return eval_cexpr_arith(rule_name, e, tuple, snap);
  }
  fault("RHS expression kind out of range");
}

}  // namespace varlox::engine
