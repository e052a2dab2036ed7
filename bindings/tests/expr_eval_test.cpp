// Expression evaluation over small columns: the null rule of every op, the
// integer error texts naming the failing node, floor-division and remainder
// signs, IEEE results, casts, rounding, math domain errors, text ops.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "expr/check.h"
#include "expr/error.h"
#include "expr/eval.h"
#include "expr/kernels.h"
#include "expr/text.h"

namespace varlox::expr {
namespace {

using std::nullopt;
// One optional per row, with nullopt for a null, so the expected nulls can be written inline in a
// test table.
template <class T>
using V = std::vector<std::optional<T>>;

// Builds a column with a validity bitmap even when no row is null. Bits are only ever cleared
// here, which relies on with_validity handing out a bitmap with all rows valid.
ColumnRef make_i64(const V<int64_t>& v) {
  ColumnBuilder b(Dt::I64, static_cast<int64_t>(v.size()));
  uint8_t* val = b.with_validity();
  for (size_t i = 0; i < v.size(); ++i) {
    // A null row still gets a defined value underneath, here 0. The kernels must go by the bitmap
    // and not by this number.
    b.i64()[i] = v[i].value_or(0);
    if (!v[i]) put_bit(val, static_cast<int64_t>(i), false);
  }
  return b.finish();
}
ColumnRef make_f64(const V<double>& v) {
  ColumnBuilder b(Dt::F64, static_cast<int64_t>(v.size()));
  uint8_t* val = b.with_validity();
  for (size_t i = 0; i < v.size(); ++i) {
    b.f64()[i] = v[i].value_or(0);
    if (!v[i]) put_bit(val, static_cast<int64_t>(i), false);
  }
  return b.finish();
}
ColumnRef make_bool(const V<bool>& v) {
  ColumnBuilder b(Dt::Bool, static_cast<int64_t>(v.size()));
  uint8_t* val = b.with_validity();
  for (size_t i = 0; i < v.size(); ++i) {
    // Booleans are packed one bit per row like the bitmap, so they are set through put_bit instead
    // of by index.
    put_bit(b.bits(), static_cast<int64_t>(i), v[i].value_or(false));
    if (!v[i]) put_bit(val, static_cast<int64_t>(i), false);
  }
  return b.finish();
}
// Lays the texts end to end and records where each one ends. For "abc", "", null and a two-byte
// letter the offsets become 0, 3, 3, 3, 5, so a null row has an empty range.
ColumnRef make_str(const V<std::string>& v) {
  ColumnBuilder b(Dt::Utf8, static_cast<int64_t>(v.size()));
  uint8_t* val = b.with_validity();
  int64_t pos = 0;
  grow_data(*b.st, 0, 1);
  for (size_t i = 0; i < v.size(); ++i) {
    std::string s = v[i].value_or("");
    // Room is requested before each copy, and b.st->data is read only after the request, with no
    // pointer kept from one row to the next.
    grow_data(*b.st, pos, pos + static_cast<int64_t>(s.size()) + 1);
    std::memcpy(b.st->data + pos, s.data(), s.size());
    pos += static_cast<int64_t>(s.size());
    // Only end offsets are written. The first entry is left as the builder made it and has to be 0
    // for row 0 to read correctly.
    b.offsets()[i + 1] = static_cast<int32_t>(pos);
    if (!v[i]) put_bit(val, static_cast<int64_t>(i), false);
  }
  return b.finish();
}

// Cells as text: "null", integers, doubles (shortest repr), true/false,
// quoted strings.
std::string cell(const Column& c, int64_t i) {
  // Validity comes first, as the value under a null is filler and would otherwise show up as 0 or
  // an empty text.
  if (!c.is_valid(i)) return "null";
  switch (c.type) {
    case Dt::I64: return std::to_string(c.i64()[i]);
    // The text form also reveals the type: an i64 seven prints as 7 and an f64 seven as 7.0, so a
    // wrong result type fails the comparison.
    case Dt::F64: return f64_repr(c.f64()[i]);
    case Dt::Bool: return c.bool_at(i) ? "true" : "false";
    case Dt::Utf8: return quoted(c.str_at(i));
  }
  return "?";
}
// Marks a scalar result with a leading S, so each case also pins whether the result stayed a
// constant: 1 + 2 must give "S[3]", not "[3]".
std::string cells(const Ev& e) {
  std::string out = e.scalar ? "S[" : "[";
  for (int64_t i = 0; i < e.col->length; ++i) {
    if (i) out += ", ";
    out += cell(*e.col, i);
  }
  return out + "]";
}

// Tiny builders.
ExPtr C(const char* n) { return Ex::col(n); }
ExPtr L(int64_t v) { return Ex::literal(v); }
ExPtr Lf(double v) { return Ex::literal(v); }
ExPtr Lb(bool v) { return Ex::literal(v); }
// The explicit std::string matters: a bare const char* converts to bool more readily than to a
// string class, so it could end up as a boolean literal.
ExPtr Ls(const char* v) { return Ex::literal(std::string(v)); }
ExPtr B(BinOp op, ExPtr a, ExPtr b) { return Ex::binary(op, std::move(a), std::move(b)); }
ExPtr U(UnOp op, ExPtr a) { return Ex::unary(op, std::move(a)); }

// The table every case runs against: four rows with nulls in each column.
//   i: 7, -7, null, 9223372036854775807
//   j: 2, 2, 0, 1
//   z: 0, 0, 0, 0
//   f: 7.5, -7.5, null, NaN
//   b: true, null, false, true
//   s: "abc", "", null, "é"
Ctx table() {
  Ctx c;
  c.rows = 4;
  // Keeps names, types and columns in step, one entry each per call. The type is read before the
  // column is moved away.
  auto add = [&](const char* n, ColumnRef col) {
    c.names.push_back(n);
    c.types.push_back(col->type);
    c.columns.push_back(std::move(col));
  };
  add("i", make_i64({7, -7, nullopt, std::numeric_limits<int64_t>::max()}));
  add("j", make_i64({2, 2, 0, 1}));
  add("z", make_i64({0, 0, 0, 0}));
  add("f", make_f64({7.5, -7.5, nullopt, std::nan("")}));
  add("b", make_bool({true, nullopt, false, true}));
  add("s", make_str({"abc", "", nullopt, "\xC3\xA9"}));
  // A further column for the integer limits: the smallest i64, null, 5 and -1. The smallest value
  // has no positive counterpart, which drives the cases for negation, abs and division by -1.
  add("m", make_i64({std::numeric_limits<int64_t>::min(), nullopt, 5, -1}));
  return c;
}

// Checks and evaluates one expression on a fresh table. Errors from either step come back as their
// text, so a case states one expected string whether it should succeed or fail. The "t" passed in
// is the prefix of those messages.
std::string run(const Ex& e) {
  Ctx c = table();
  try {
    check("t", e, c);
    return cells(eval("t", e, c));
  } catch (const Error& err) {
    return err.text;
  }
}

struct Case {
  ExPtr e;
  std::string want;
};

void run_cases(std::vector<Case>& cases) {
  // The rendered expression labels a failure, since the cases share this one line.
  for (auto& k : cases) EXPECT_EQ(run(*k.e), k.want) << render(*k.e);
}

const std::string kOverflow = " \xE2\x80\x94 .cast(\"f64\") an operand for IEEE arithmetic";
const std::string kDivZero = " \xE2\x80\x94 guard with a comparison, or use f64 operands for IEEE inf/NaN";

TEST(ExprEval, IntegerArithmetic) {
  std::vector<Case> cases;
  // Floor division rounds toward negative infinity: -7 // 2 is -4, where C++ integer division
  // would give -3. Dividing by 1 leaves the largest i64 intact.
  cases.push_back({B(BinOp::FloorDiv, C("i"), C("j")), "[3, -4, null, 9223372036854775807]"});
  cases.push_back({B(BinOp::FloorDiv, L(-7), L(2)), "S[-4]"});
  cases.push_back({B(BinOp::FloorDiv, L(7), L(-2)), "S[-4]"});
  cases.push_back({B(BinOp::FloorDiv, L(-7), L(-2)), "S[3]"});
  // An exact quotient must not be lowered. The step down by one applies only when there is a
  // remainder and the signs differ.
  cases.push_back({B(BinOp::FloorDiv, L(-8), L(2)), "S[-4]"});
  cases.push_back({B(BinOp::FloorDiv, L(0), L(5)), "S[0]"});
  // The remainder takes the sign of the dividend, as in C++, and so does not pair with floor
  // division: -4 * 2 + -1 is -9, not -7.
  cases.push_back({B(BinOp::Rem, L(-7), L(2)), "S[-1]"});
  cases.push_back({B(BinOp::Rem, L(7), L(-2)), "S[1]"});
  // The null row of i meets j = 0: null, no error.
  cases.push_back({B(BinOp::FloorDiv, C("i"), C("z")), "t: division by zero in (col(\"i\") // col(\"z\"))" + kDivZero});
  cases.push_back({B(BinOp::Rem, C("i"), L(0)), "t: division by zero in (col(\"i\") % 0)" + kDivZero});
  // Row 3 holds the largest i64, so adding 1 overflows there. One bad row fails the whole
  // expression.
  cases.push_back({B(BinOp::Add, C("i"), L(1)), "t: integer overflow in (col(\"i\") + 1)" + kOverflow});
  cases.push_back({B(BinOp::Mul, L(int64_t{1} << 32), L(int64_t{1} << 32)), "t: integer overflow in (4294967296 * 4294967296)" + kOverflow});
  // Array times constant: the factor range check, both signs and -1.
  cases.push_back({B(BinOp::Mul, C("m"), L(-1)), "t: integer overflow in (col(\"m\") * -1)" + kOverflow});
  // The constant may stand on either side of a product and must give the same result.
  cases.push_back({B(BinOp::Mul, L(-1), C("j")), "[-2, -2, 0, -1]"});
  // A factor of 0 cannot overflow, and a range check that divides the limits by the factor would
  // divide by zero here. The null row stays null.
  cases.push_back({B(BinOp::Mul, C("m"), L(0)), "[0, null, 0, 0]"});
  cases.push_back({B(BinOp::Mul, C("i"), L(-2)), "t: integer overflow in (col(\"i\") * -2)" + kOverflow});
  // The factor is -(2^62 + 1). Doubled, it falls two below the smallest i64, just past the edge.
  cases.push_back({B(BinOp::Mul, C("j"), L(-4611686018427387905)), "t: integer overflow in (col(\"j\") * -4611686018427387905)" + kOverflow});
  cases.push_back({B(BinOp::Mul, C("z"), L(std::numeric_limits<int64_t>::min())), "[0, 0, 0, 0]"});
  // One step closer to zero, -(2^62) doubled is exactly the smallest i64, so the check must let it
  // through.
  cases.push_back({B(BinOp::Mul, C("j"), L(-4611686018427387904)), "[-9223372036854775808, -9223372036854775808, 0, -4611686018427387904]"});
  cases.push_back({B(BinOp::Sub, C("m"), L(1)), "t: integer overflow in (col(\"m\") - 1)" + kOverflow});
  // The quotient would be 2^63, one more than an i64 can hold.
  cases.push_back({B(BinOp::FloorDiv, C("m"), L(-1)), "t: integer overflow in (col(\"m\") // -1)" + kOverflow});
  // The mathematical remainder is 0, but the operation is undefined in C++ because its quotient
  // overflows. It is reported as an overflow, in line with floor division.
  cases.push_back({B(BinOp::Rem, C("m"), L(-1)), "t: integer overflow in (col(\"m\") % -1)" + kOverflow});
  cases.push_back({B(BinOp::FloorDiv, C("m"), L(1)), "[-9223372036854775808, null, 5, -1]"});
  cases.push_back({U(UnOp::Abs, C("m")), "t: integer overflow in col(\"m\").abs()" + kOverflow});
  cases.push_back({U(UnOp::Neg, C("m")), "t: integer overflow in (-col(\"m\"))" + kOverflow});
  cases.push_back({U(UnOp::Neg, C("j")), "[-2, -2, 0, -1]"});
  // The last row is 1 minus the largest i64, which stays within range; the null in `i` carries
  // over.
  cases.push_back({B(BinOp::Sub, C("j"), C("i")), "[-5, 9, null, -9223372036854775806]"});
  // The failing node is the inner one, not the root.
  cases.push_back({B(BinOp::Lt, B(BinOp::Add, C("i"), L(1)), L(0)), "t: integer overflow in (col(\"i\") + 1)" + kOverflow});
  // Error inside a then-branch: both branches run over every row.
  cases.push_back({Ex::if_else(B(BinOp::Neq, C("z"), L(0)), B(BinOp::FloorDiv, C("j"), C("z")), L(0)),
                   "t: division by zero in (col(\"j\") // col(\"z\"))" + kDivZero});
  run_cases(cases);
}

TEST(ExprEval, DoubleArithmeticAndComparison) {
  std::vector<Case> cases;
  // Plain division works in f64 even for integer columns, so a zero divisor gives inf, and 0 / 0
  // gives NaN, instead of an error.
  cases.push_back({B(BinOp::Div, C("j"), C("z")), "[inf, inf, NaN, inf]"});
  cases.push_back({B(BinOp::Div, L(0), L(0)), "S[NaN]"});
  cases.push_back({B(BinOp::Div, L(7), L(2)), "S[3.5]"});
  // As with integers, the sign follows the dividend: -7.5 % 2 is -1.5.
  cases.push_back({B(BinOp::Rem, C("f"), Lf(2.0)), "[1.5, -1.5, null, NaN]"});
  cases.push_back({B(BinOp::Rem, C("f"), Lf(0.0)), "[NaN, NaN, null, NaN]"});
  cases.push_back({B(BinOp::Add, C("j"), Lf(0.5)), "[2.5, 2.5, 0.5, 1.5]"});
  cases.push_back({B(BinOp::Add, L(1), L(2)), "S[3]"});
  cases.push_back({B(BinOp::Pow, L(2), L(10)), "S[1024.0]"});
  // By the usual pow rule anything to the power 0 is 1, NaN included. A null is not a value, so it
  // stays null.
  cases.push_back({B(BinOp::Pow, C("f"), L(0)), "[1.0, 1.0, null, 1.0]"});
  // The integer exponents are taken as doubles: 2 to the -7 is 0.0078125, and the largest i64 as
  // an exponent runs off to inf.
  cases.push_back({B(BinOp::Pow, L(2), C("i")), "[128.0, 0.0078125, null, inf]"});
  cases.push_back({B(BinOp::Pow, Lf(0.0), L(-1)), "S[inf]"});
  // NaN is unequal to itself, so comparing a column with itself must not be shortcut to true.
  cases.push_back({B(BinOp::Eq, C("f"), C("f")), "[true, true, null, false]"});
  cases.push_back({B(BinOp::Neq, C("f"), C("f")), "[false, false, null, true]"});
  cases.push_back({B(BinOp::Eq, Lf(-0.0), Lf(0.0)), "S[true]"});
  // An i64 compared with an f64 is converted first. 2^53 + 1 has no exact double and rounds to
  // 2^53, so the two come out equal.
  cases.push_back({B(BinOp::Eq, L((int64_t{1} << 53) + 1), Lf(9007199254740992.0)), "S[true]"});
  cases.push_back({B(BinOp::Lt, C("i"), C("f")), "[true, false, null, false]"});
  // Texts compare by bytes, with no locale or case folding: "B" is 0x42 and "a" is 0x61.
  cases.push_back({B(BinOp::Lt, Ls("B"), Ls("a")), "S[true]"});
  cases.push_back({B(BinOp::Lt, Ls(""), Ls("a")), "S[true]"});
  cases.push_back({B(BinOp::Eq, C("b"), Lb(true)), "[true, null, false, true]"});
  cases.push_back({B(BinOp::GtEq, C("s"), Ls("ab")), "[true, false, null, true]"});
  run_cases(cases);
}

TEST(ExprEval, NullRulesOfLogicAndFill) {
  std::vector<Case> cases;
  // Kleene: b = [true, null, false, true]
  cases.push_back({B(BinOp::And, C("b"), Lb(true)), "[true, null, false, true]"});
  // False settles an And whatever the other side is, so even the null row becomes false. The
  // mirror rule, with true settling an Or, follows in the next case.
  cases.push_back({B(BinOp::And, C("b"), Lb(false)), "[false, false, false, false]"});
  cases.push_back({B(BinOp::Or, C("b"), Lb(true)), "[true, true, true, true]"});
  cases.push_back({B(BinOp::Or, C("b"), Lb(false)), "[true, null, false, true]"});
  // With null on both sides nothing settles the result, so it stays null, although a two-valued
  // logic would call this expression false.
  cases.push_back({B(BinOp::And, C("b"), U(UnOp::Not, C("b"))), "[false, null, false, false]"});
  cases.push_back({B(BinOp::Or, Lb(false), Lb(true)), "S[true]"});
  cases.push_back({U(UnOp::Not, C("b")), "[false, null, true, false]"});
  cases.push_back({U(UnOp::IsNull, C("s")), "[false, false, true, false]"});
  cases.push_back({U(UnOp::IsNotNull, C("i")), "[true, true, false, true]"});
  // Only nulls are filled: the NaN in row 3 is a value and survives. The integer 0 takes the
  // column's type and shows as 0.0.
  cases.push_back({B(BinOp::FillNull, C("f"), L(0)), "[7.5, -7.5, 0.0, NaN]"});
  // Filling an i64 column with an f64 constant makes the whole result f64, which costs the largest
  // i64 its exact digits.
  cases.push_back({B(BinOp::FillNull, C("i"), Lf(0.5)), "[7.0, -7.0, 0.5, 9.223372036854776e18]"});
  cases.push_back({B(BinOp::FillNull, C("s"), C("s")), "[\"abc\", \"\", null, \"é\"]"});
  // A constant filled from a column is no longer a scalar: the result has one cell per row.
  cases.push_back({B(BinOp::FillNull, L(1), C("j")), "[1, 1, 1, 1]"});
  // A null condition picks the else branch, so row 1 gives 2 rather than null.
  cases.push_back({Ex::if_else(C("b"), L(1), L(2)), "[1, 2, 2, 1]"});
  cases.push_back({Ex::if_else(C("b"), L(1), Lf(2.5)), "[1.0, 2.5, 2.5, 1.0]"});
  cases.push_back({Ex::if_else(C("b"), C("s"), Ls("x")), "[\"abc\", \"x\", \"x\", \"é\"]"});
  // The nulls of the chosen branch stay; only the condition's own nulls lead to else.
  cases.push_back({Ex::if_else(Lb(true), C("i"), L(0)), "[7, -7, null, 9223372036854775807]"});
  cases.push_back({Ex::if_else(Lb(false), L(1), L(0)), "S[0]"});
  cases.push_back({Ex::if_else(Lb(true), L(1), C("j")), "[1, 1, 1, 1]"});
  run_cases(cases);
}

TEST(ExprEval, UnaryMathAndDomainErrors) {
  auto f = [](double v) { return Lf(v); };
  const std::string ce = " failed: Compute error: ";
  std::vector<Case> cases;
  cases.push_back({U(UnOp::Sqrt, L(-1)), "t: -1.sqrt()" + ce + "square root of a negative (-1)"});
  // Negative zero is not below zero, so it passes the domain check and keeps its sign. The
  // logarithms treat it as zero.
  cases.push_back({U(UnOp::Sqrt, f(-0.0)), "S[-0.0]"});
  // The message quotes the offending value, -7.5 from row 1. The valid 7.5 before it does not save
  // the column.
  cases.push_back({U(UnOp::Sqrt, C("f")), "t: col(\"f\").sqrt()" + ce + "square root of a negative (-7.5)"});
  cases.push_back({U(UnOp::Ln, L(0)), "t: 0.ln()" + ce + "ln of zero is undefined"});
  cases.push_back({U(UnOp::Ln, f(-0.0)), "t: -0.0.ln()" + ce + "ln of zero is undefined"});
  cases.push_back({U(UnOp::Log10, L(-100)), "t: -100.log10()" + ce + "log10 of a negative (-100) is undefined"});
  cases.push_back({U(UnOp::Asin, f(1.5)), "t: 1.5.asin()" + ce + "asin is undefined outside [-1, 1] (got 1.5)"});
  // NaN is outside no range: it passes through as NaN, while 1.5 is an error. A domain check
  // written as "not inside [-1, 1]" would wrongly refuse it.
  cases.push_back({U(UnOp::Acos, B(BinOp::Div, L(0), L(0))), "S[NaN]"});
  cases.push_back({U(UnOp::Sin, B(BinOp::Div, L(1), L(0))), "t: (1 / 0).sin()" + ce + "trig of an infinite input (inf)"});
  cases.push_back({U(UnOp::Ln, B(BinOp::Div, L(1), L(0))), "S[inf]"});
  cases.push_back({U(UnOp::Degrees, f(3.141592653589793)), "S[180.0]"});
  cases.push_back({U(UnOp::Radians, L(180)), "S[3.141592653589793]"});
  cases.push_back({U(UnOp::Floor, f(-0.5)), "S[-1.0]"});
  cases.push_back({U(UnOp::Ceil, f(-0.5)), "S[-0.0]"});
  // Abs clears the sign bit; a test for "less than zero" would leave -0.0 as it is.
  cases.push_back({U(UnOp::Abs, f(-0.0)), "S[0.0]"});
  // Lengths count bytes, not letters: the single accented letter gives 2.
  cases.push_back({U(UnOp::StrLen, C("s")), "[3, 0, null, 2]"});
  run_cases(cases);
}

TEST(ExprEval, CastAndRound) {
  const std::string ce = " failed: Cast error: ";
  // The flag selects the target: false casts to i64, true to f64.
  auto cast_i = [](double v) { return Ex::cast(Lf(v), false); };
  std::vector<Case> cases;
  // Casts to i64 round to the nearest integer, with ties going to the even one: 2.5 gives 2, 3.5
  // gives 4, and 2.7 gives 3 rather than being cut to 2.
  cases.push_back({cast_i(2.5), "S[2]"});
  cases.push_back({cast_i(-2.5), "S[-2]"});
  cases.push_back({cast_i(3.5), "S[4]"});
  cases.push_back({cast_i(2.7), "S[3]"});
  cases.push_back({cast_i(0.5), "S[0]"});
  cases.push_back({cast_i(-9223372036854775808.0), "S[-9223372036854775808]"});
  // 2^63 is one above the largest i64, while -2^63 fits. Converted to a double, the largest i64
  // becomes 2^63 too, so a "greater than max" test would miss this case.
  cases.push_back({cast_i(9223372036854775808.0), "t: 9.223372036854776e18.cast(\"i64\")" + ce + "9223372036854776000 is out of range for i64"});
  cases.push_back({cast_i(1e19), "t: 1e19.cast(\"i64\")" + ce + "10000000000000000000 is out of range for i64"});
  cases.push_back({Ex::cast(C("f"), false), "t: col(\"f\").cast(\"i64\")" + ce + "NaN has no i64 value"});
  cases.push_back({Ex::cast(C("i"), true), "[7.0, -7.0, null, 9.223372036854776e18]"});
  cases.push_back({Ex::cast(L((int64_t{1} << 53) + 1), true), "S[9007199254740992.0]"});
  // The double nearest 2.675 lies slightly below it, so rounding the binary value would give 2.67.
  // Rounding works on the shortest decimal text, where the final 5 is a tie and goes away from
  // zero.
  cases.push_back({Ex::round(Lf(2.675), 2), "S[2.68]"});
  cases.push_back({Ex::round(C("f"), 0), "[8.0, -8.0, null, NaN]"});
  cases.push_back({Ex::round(C("i"), 0), "[7, -7, null, 9223372036854775807]"});
  run_cases(cases);
}

TEST(ExprEval, RoundShortestDecimal) {
  struct R {
    int32_t nd;
    double x, want;
  };
  // Negative digit counts round left of the point: with -2, 1250 becomes 1300, again a tie away
  // from zero. With -3, 400 drops to 0. More digits than the number has, as with 20 for 0.1, leave
  // it unchanged.
  const R rs[] = {{2, 2.675, 2.68},   {1, 0.25, 0.3},     {1, -0.25, -0.3},   {0, 0.5, 1.0},
                  {0, 2.5, 3.0},      {-2, 1250.0, 1300.0}, {-3, 600.0, 1000.0}, {-3, 400.0, 0.0},
                  {1, 9.96, 10.0},    {1, 0.04, 0.0},     {1, -0.04, -0.0},   {20, 0.1, 0.1},
                  {400, 1.5e300, 1.5e300}, {-400, 1.5e300, 0.0}, {2, 1.005, 1.01}, {0, 99.5, 100.0},
                  {std::numeric_limits<int32_t>::max(), 1e-300, 1e-300},
                  {std::numeric_limits<int32_t>::min(), -5e300, -0.0}};
  for (const R& r : rs) {
    double got = round_shortest_decimal(r.nd, r.x);
    // Compared as text because -0.0 == 0.0 holds for doubles, and several rows expect a particular
    // sign of zero.
    EXPECT_EQ(f64_repr(got), f64_repr(r.want)) << r.nd << " " << r.x;
  }
  EXPECT_TRUE(std::isnan(round_shortest_decimal(2, std::nan(""))));
  EXPECT_EQ(round_shortest_decimal(2, -INFINITY), -INFINITY);
}

TEST(ExprEval, TextOps) {
  std::vector<Case> cases;
  // The empty text is found in each non-null text, even in the empty one; a null stays null.
  cases.push_back({B(BinOp::StrContains, C("s"), Ls("")), "[true, true, null, true]"});
  cases.push_back({B(BinOp::StrContains, Ls("abc"), Ls("b")), "S[true]"});
  cases.push_back({B(BinOp::StrStartsWith, C("s"), Ls("ab")), "[true, false, null, false]"});
  cases.push_back({B(BinOp::StrEndsWith, C("s"), Ls("C")), "[false, false, null, false]"});
  // Matching works on the text as it stands: no case folding that would turn a sharp s into "ss",
  // and no stripping of accents in the next case.
  cases.push_back({B(BinOp::StrContains, Ls("\xC3\x9F"), Ls("ss")), "S[false]"});
  cases.push_back({B(BinOp::StrContains, C("s"), Ls("e")), "[false, false, null, false]"});
  cases.push_back({B(BinOp::StrEndsWith, C("s"), C("s")), "[true, true, null, true]"});
  cases.push_back({B(BinOp::Concat, Ls("x-"), C("s")), "[\"x-abc\", \"x-\", null, \"x-é\"]"});
  cases.push_back({B(BinOp::Concat, Ls(""), Ls("x")), "S[\"x\"]"});
  cases.push_back({U(UnOp::StrLen, Ls("\xF0\x9F\x98\x80")), "S[4]"});
  cases.push_back({Ex::regex(Ls("abc"), "b", false), "S[true]"});
  cases.push_back({Ex::regex(Ls("abc"), "b", true), "S[false]"});
  // With the flag set the pattern must cover the whole text. The first alternative "a" fits only
  // the start of "abc", so the matcher has to go on to the second.
  cases.push_back({Ex::regex(C("s"), "a|abc", true), "[true, false, null, false]"});
  cases.push_back({Ex::regex(Ls("ab"), "a|abc", true), "S[false]"});
  cases.push_back({Ex::regex(Ls("abcd"), "a.c", true), "S[false]"});
  // The dot stands for a code point rather than a byte, so the two-byte letter matches as one
  // character.
  cases.push_back({Ex::regex(C("s"), "^.$", false), "[false, false, null, true]"});
  run_cases(cases);
}

TEST(ExprEval, SharingAndEmptyTables) {
  Ctx c = table();
  // A column, a cast to its own type, floor of i64 and round of i64 hand
  // out the input array itself.
  std::vector<ExPtr> same;
  same.push_back(C("i"));
  same.push_back(Ex::cast(C("i"), false));
  same.push_back(U(UnOp::Floor, C("i")));
  same.push_back(Ex::round(C("i"), 0));
  for (const ExPtr& e : same) {
    // Compares pointers, not contents: an operation that changes nothing must return the input
    // column itself, without a copy.
    EXPECT_EQ(eval("t", *e, c).col.get(), c.columns[0].get()) << render(*e);
  }
  Ctx empty;
  empty.rows = 0;
  empty.names = {"a"};
  empty.types = {Dt::I64};
  empty.columns = {make_i64({})};
  Ev arr = eval("t", *B(BinOp::Add, C("a"), L(1)), empty);
  EXPECT_EQ(arr.col->length, 0);
  // An expression without columns is computed once, whatever the row count, and stretched later by
  // broadcast. On an empty table that gives zero cells.
  Ev sc = eval("t", *B(BinOp::Add, L(1), L(1)), empty);
  EXPECT_TRUE(sc.scalar);
  EXPECT_EQ(sc.broadcast("t", 0)->length, 0);
  Ev nul = eval("t", *B(BinOp::FillNull, B(BinOp::Add, L(1), L(1)), L(0)), empty);
  // The scalar keeps its single cell even though the table has no rows.
  EXPECT_EQ(nul.col->length, 1);
}

TEST(ExprEval, BroadcastOfNullScalar) {
  Ctx c = table();
  // 1 + col('i') where i is null somewhere keeps the nulls; a null scalar
  // (from a null row through a scalar op) broadcasts as nulls.
  ColumnBuilder b(Dt::I64, 1);
  // The counterpart of with_validity: the bitmap starts with no valid rows, so the one cell is
  // null without touching a bit.
  b.with_validity_clear();
  Ev nul{b.finish(), true};
  ColumnRef out = nul.broadcast("t", 3);
  // Broadcasting must repeat the null and refresh the count from 1 to 3, while keeping the type.
  EXPECT_EQ(out->null_count, 3);
  EXPECT_EQ(out->type, Dt::I64);
}

}  // namespace
}  // namespace varlox::expr
