/*
 * Walks an expression tree bottom-up, computing each node over whole columns from the values of
 * its children. eval picks the work by node kind and reaches the operands by recursion through the
 * helpers, asking check for static types where a conversion or shortcut depends on them. Values
 * carry a scalar flag, so a one-element value is expanded only where full-length input is needed.
 * Kernel failures are caught at the node that raised them and turned into a ValueError naming it.
 */
#include "expr/eval.h"

#include "expr/check.h"
#include "expr/error.h"
#include "expr/kernels.h"
#include "expr/regex.h"
#include "expr/text.h"
#include "store/fault.h"

namespace varlox::expr {

// Each kind ends in value_error, so control never returns to the caller. With the context derive,
// an overflow in a + 1 begins: derive: integer overflow in (col("a") + 1).
void arrow_err(std::string_view ctx, const Ex& node, const KernelError& e) {
  std::string t(ctx);
  switch (e.kind) {
    case KernelError::Kind::DivZero:
      t += ": division by zero in " + render(node) +
           " \xE2\x80\x94 guard with a comparison, or use f64 operands for IEEE inf/NaN";
      break;
    case KernelError::Kind::Overflow:
      t += ": integer overflow in " + render(node) +
           " \xE2\x80\x94 .cast(\"f64\") an operand for IEEE arithmetic";
      break;
    case KernelError::Kind::Compute:
      t += ": " + render(node) + " failed: Compute error: " + e.detail;
      break;
    case KernelError::Kind::Cast:
      t += ": " + render(node) + " failed: Cast error: " + e.detail;
      break;
    case KernelError::Kind::Other:
      t += ": " + render(node) + " failed: " + e.detail;
      break;
  }
  value_error(std::move(t));
}

namespace {

// The case numbers are the positions of the alternatives in Lit, so reordering that variant means
// changing them too.
Ev literal(const Lit& v) {
  switch (v.index()) {
    case 0: return {scalar_i64(std::get<int64_t>(v)), true};
    case 1: return {scalar_f64(std::get<double>(v)), true};
    case 2: return {scalar_bool(std::get<bool>(v)), true};
    default: return {scalar_utf8(std::get<std::string>(v)), true};
  }
}

// Both operands expanded to the same length: 1 when both are scalars,
// else the row count.
std::pair<ColumnRef, ColumnRef> align(std::string_view ctx, const Ev& a, const Ev& b, int64_t rows) {
  int64_t m = a.scalar && b.scalar ? 1 : rows;
  // The flags are tested again because m is also 1 for a one-row table, where a lone scalar still
  // goes through broadcast.
  if (m == 1 && a.scalar && b.scalar) return {a.col, b.col};
  return {a.broadcast(ctx, m), b.broadcast(ctx, m)};
}

Ev eval_unary(std::string_view ctx, const Ex& n, const Ctx& cols) {
  Dt t = check(ctx, *n.a, cols);
  Ev x = eval(ctx, *n.a, cols);
  switch (n.un) {
    case UnOp::Not: return not_(x);
    case UnOp::IsNull: return null_test(x, true);
    case UnOp::IsNotNull: return null_test(x, false);
    case UnOp::StrLen: return str_len(x);
    case UnOp::Floor:
    case UnOp::Ceil:
      if (t == Dt::I64) return x;  // integral already: the same array
      return unary_num(n.un, x);
    case UnOp::Neg:
    case UnOp::Abs:
      return unary_num(n.un, x);
    default:
      return unary_num(n.un, to_f64(x));
  }
}

// Both operands are evaluated before the operator is looked at, so and/or do not short-circuit: a
// kernel failure on the right raises whatever the left holds.
Ev eval_binary(std::string_view ctx, const Ex& n, const Ctx& cols) {
  Dt ta = check(ctx, *n.a, cols);
  Dt tb = check(ctx, *n.b, cols);
  Ev a = eval(ctx, *n.a, cols);
  Ev b = eval(ctx, *n.b, cols);
  // Numeric operands of different types meet in f64, and division and
  // power always compute in f64. The arithmetic and comparison kernels
  // convert i64 elements as they read them; the other ops get converted
  // operands.
  bool num = is_numeric(ta) && is_numeric(tb);
  // The range test leans on the order of BinOp, where Add is 0 and GtEq is 12. Filling an i64
  // column with 0.5 falls outside it, so both sides are converted and zip gets two f64 columns.
  bool converting_kernel = n.bin <= BinOp::GtEq && n.bin != BinOp::FloorDiv;
  if (num && !converting_kernel && ta != tb) {
    a = to_f64(a);
    b = to_f64(b);
  }
  int64_t rows = cols.rows;
  switch (n.bin) {
    case BinOp::Add:
    case BinOp::Sub:
    case BinOp::Mul:
    case BinOp::Div:
    case BinOp::FloorDiv:
    case BinOp::Rem:
      return arith(n.bin, a, b, rows);
    case BinOp::Pow:
      return power(a, b, rows);
    case BinOp::Eq:
    case BinOp::Neq:
    case BinOp::Lt:
    case BinOp::LtEq:
    case BinOp::Gt:
    case BinOp::GtEq:
      if (a.type() == Dt::F64 || b.type() == Dt::F64) return compare_f64(n.bin, a, b, rows);
      return compare(n.bin, a, b, rows);
    case BinOp::And:
    case BinOp::Or: {
      // kleene takes no scalar flags, so a lone scalar is expanded beforehand.
      auto [x, y] = align(ctx, a, b, rows);
      return {kleene(n.bin == BinOp::And, *x, *y), a.scalar && b.scalar};
    }
    case BinOp::StrContains:
    case BinOp::StrStartsWith:
    case BinOp::StrEndsWith:
      return str_pred(n.bin, a, b, rows);
    case BinOp::Concat:
      return str_concat(a, b, rows);
    case BinOp::FillNull: {
      bool both = a.scalar && b.scalar;
      int64_t m = both ? 1 : rows;
      ColumnRef left = a.broadcast(ctx, m);
      // Without a validity bitmap there is nothing to fill, so the left column is passed on and
      // the right value goes unused.
      if (left->validity == nullptr) return {left, both};
      // For [1, null, 3] filled with 0 the mask is 1, 0, 1, and the clear bit takes the right
      // value: [1, 0, 3].
      ColumnRef mask = valid_mask(*left);
      return {zip(*mask, *left, false, *b.col, b.scalar), both};
    }
  }
  fault("internal error: entered unreachable code");
}

// Both branches are evaluated over all rows before the condition selects, so a failing branch
// raises even when no row would take it.
Ev eval_if_else(std::string_view ctx, const Ex& n, const Ctx& cols) {
  Dt tt = check(ctx, *n.b, cols);
  Dt te = check(ctx, *n.c, cols);
  Ev c = eval(ctx, *n.a, cols);
  Ev t = eval(ctx, *n.b, cols);
  Ev e = eval(ctx, *n.c, cols);
  if (is_numeric(tt) && is_numeric(te) && tt != te) {
    t = to_f64(t);
    e = to_f64(e);
  }
  int64_t m = cols.rows;
  // Three scalars give a one-element result. For if_else(True, 1, col("x")) over 5 rows, c and t
  // are scalars but e is an array, so m is 5 and the condition is repeated to that length.
  if (c.scalar && t.scalar) m = e.scalar ? 1 : cols.rows;
  ColumnRef cond = nulls_false(c.broadcast(ctx, m));
  // A scalar branch supplies its one value on every row; an array branch
  // has the table's length, which is m whenever an array is present.
  return {zip(*cond, *t.col, t.scalar, *e.col, e.scalar), c.scalar && t.scalar && e.scalar};
}

}  // namespace

Ev eval(std::string_view ctx, const Ex& n, const Ctx& cols) {
  try {
    switch (n.kind) {
      case Ex::Kind::Col:
        return {cols.columns[cols.lookup(ctx, n.text)], false};
      case Ex::Kind::Lit:
        return literal(n.lit);
      case Ex::Kind::Unary:
        return eval_unary(ctx, n, cols);
      case Ex::Kind::Binary:
        return eval_binary(ctx, n, cols);
      case Ex::Kind::IfElse:
        return eval_if_else(ctx, n, cols);
      case Ex::Kind::Cast: {
        Dt t = check(ctx, *n.a, cols);
        Ev x = eval(ctx, *n.a, cols);
        Dt target = n.to_f64 ? Dt::F64 : Dt::I64;
        // A cast to the type the operand already has returns the operand itself, still scalar if
        // it was.
        if (t == target) return x;
        if (t == Dt::I64) return to_f64(x);
        if (t == Dt::F64) return cast_to_i64(x);
        fault("internal error: entered unreachable code: typechecked cast");
      }
      case Ex::Kind::Round: {
        Dt t = check(ctx, *n.a, cols);
        Ev x = eval(ctx, *n.a, cols);
        if (t == Dt::I64) return x;
        return round_f64(x, n.ndigits);
      }
      case Ex::Kind::Regex: {
        Ev x = eval(ctx, *n.a, cols);
        try {
          return regex_test(x, n.text, n.full);
        } catch (const RegexError& e) {
          value_error(std::string(ctx) + ": invalid regex pattern " + quoted(n.text) + ": " + e.text);
        }
      }
    }
  } catch (const KernelError& e) {
    // The Error thrown by arrow_err matches neither handler, so enclosing eval calls let it
    // through unchanged and the message keeps naming the innermost failing node.
    arrow_err(ctx, n, e);
  } catch (const ArrowError& e) {
    arrow_err(ctx, n, KernelError{KernelError::Kind::Other, e.text});
  }
  fault("internal error: entered unreachable code");
}

}  // namespace varlox::expr
