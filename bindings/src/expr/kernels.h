// Column kernels of the expression language: whole-column loops over the
// Arrow buffers of Column, with nulls carried by validity bitmaps.
//
// Every kernel takes each operand as an Ev: a full column of `rows`
// elements, or a scalar (one element standing for every row, never
// expanded). A result is a scalar only when all its operands are. A row that
// is null in any operand is null in the result and never raises: values
// under nulls may be computed but are never checked.
#pragma once

#include <string>

#include "expr/ctx.h"
#include "expr/ex.h"

namespace varlox::expr {

// A kernel failure; the evaluator turns it into the message that names the
// failing node.
struct KernelError {
  enum class Kind { DivZero, Overflow, Compute, Cast, Other };
  Kind kind;
  std::string detail;  // Compute/Cast: the detail text; Other: the full text
};

// ---- numeric (I64/F64) ----

// add, sub, mul, rem on two I64 operands (checked); floordiv on two I64
// operands (checked floor quotient); add, sub, mul, div, rem in IEEE
// doubles when either operand is F64, and div always (an I64 operand is
// read as its nearest double).
Ev arith(BinOp op, const Ev& l, const Ev& r, int64_t rows);
// Ordinary comparison of two I64, Utf8 or Bool operands.
Ev compare(BinOp op, const Ev& l, const Ev& r, int64_t rows);
// IEEE comparison of two numeric operands, at least one F64 (an I64 one is
// read as its nearest double); NaN is unequal to everything.
Ev compare_f64(BinOp op, const Ev& l, const Ev& r, int64_t rows);
// pow(base, exponent) in doubles (I64 operands read as doubles).
Ev power(const Ev& base, const Ev& exponent, int64_t rows);
// neg, abs (checked for I64); floor, ceil of F64; the math ops of F64.
Ev unary_num(UnOp op, const Ev& x);
// An I64 operand converted to F64 (nearest, ties to even); F64 unchanged.
Ev to_f64(const Ev& x);
// The checked f64 -> i64 cast (round half to even, range-checked).
Ev cast_to_i64(const Ev& x);
// Every element of an F64 operand rounded with round_shortest_decimal.
Ev round_f64(const Ev& x, int32_t ndigits);
// `x` rounded to `ndigits` decimals on its shortest decimal text, half away
// from zero (2.675 -> 2.68).
double round_shortest_decimal(int32_t ndigits, double x);

// ---- boolean and nulls ----

Ev not_(const Ev& x);
Ev null_test(const Ev& x, bool want_null);
// Kleene and/or over two Bool columns of equal length (both broadcast).
ColumnRef kleene(bool is_and, const Column& a, const Column& b);
// Where `cond` (no nulls) is true the element of `t`, else of `e`; each of
// t and e is a column of the condition's length or a one-element scalar.
ColumnRef zip(const Column& cond, const Column& t, bool t_scalar, const Column& e, bool e_scalar);
// `cond` with its nulls turned into false, as a column without nulls.
ColumnRef nulls_false(const ColumnRef& cond);
// Bool column: true where `x` (length m) is valid.
ColumnRef valid_mask(const Column& x);

// ---- text ----

// str_contains / str_starts_with / str_ends_with on two Utf8 operands.
Ev str_pred(BinOp op, const Ev& l, const Ev& r, int64_t rows);
// concat of two Utf8 operands.
Ev str_concat(const Ev& l, const Ev& r, int64_t rows);
// Byte length of each element.
Ev str_len(const Ev& x);

}  // namespace varlox::expr
