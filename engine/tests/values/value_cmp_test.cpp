/*
 * Pins down how two values compare in four settings: plain comparison, join comparison, arithmetic
 * comparison with a chosen number mode, and the integer conversions and divisions at their limits.
 * The first two run tables of value pairs through one checker, which applies all six operators to
 * each pair and compares the outcome as a string of digits. The arithmetic comparison differs from
 * them in two ways: NaN follows the IEEE operators, and operands of the wrong kind raise a fault
 * instead of yielding false.
 */
#include "values/value_cmp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "store/value_text.h"
#include "store/fault.h"

namespace varlox::engine {
namespace {

using store::FieldType;

// These codes are passed as plain numbers and also give the column order of Row::want, so the two
// must change together.
constexpr uint8_t Eq = 0, Ne = 1, Lt = 2, Le = 3, Gt = 4, Ge = 5;

// Expected result of every operator, Eq Ne Lt Le Gt Ge.
struct Row {
  Value l, r;
  const char* want;  // six of '0' / '1'
};

// Takes the comparison as a function pointer so that plain and join comparison share the same row
// format. Collecting all six digits before the check lets a failure show the whole pattern.
void check_rows(const std::vector<Row>& rows, bool (*f)(const Value&, uint8_t, const Value&)) {
  for (const Row& row : rows) {
    std::string got;
    for (uint8_t op = 0; op < 6; ++op) got += f(row.l, op, row.r) ? '1' : '0';
    EXPECT_EQ(got, row.want) << store::debug(row.l) << " vs " << store::debug(row.r);
  }
}

const double kNaN = std::nan("");
const int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(EvalCmp, KindTable) {
  std::vector<Row> rows = {
      // Ordered kinds.            Eq Ne Lt Le Gt Ge
      {Value::i64(1), Value::i64(2), "011100"},
      {Value::i64(2), Value::i64(2), "100101"},
      {Value::i64(3), Value::f64(2.5), "010011"},
      {Value::f64(2.5), Value::i64(3), "011100"},
      {Value::i64((1ll << 53) + 1), Value::f64(9007199254740992.0), "100101"},  // integer rounds
      {Value::f64(-0.0), Value::f64(0.0), "100101"},
      {Value::str("a"), Value::str("ab"), "011100"},
      {Value::str("B"), Value::str("a"), "011100"},
      {Value::str("z"), Value::str("é"), "011100"},  // byte order, no locale
      {Value::boolean(false), Value::boolean(true), "011100"},
      {Value::i64(5), Value::dec(500, 2), "100101"},
      {Value::dec(500, 2), Value::i64(6), "011100"},
      {Value::dec(1200, 2), Value::dec(12, 0), "100101"},
      {Value::dec(-1, 0), Value::dec(5, 40), "011100"},
      // No ordering: false for every operator, Ne included.
      {Value::null(), Value::null(), "000000"},
      {Value::null(), Value::i64(1), "000000"},
      {Value::i64(1), Value::null(), "000000"},
      {Value::i64(1), Value::str("1"), "000000"},
      {Value::str("true"), Value::boolean(true), "000000"},
      {Value::i64(1), Value::boolean(true), "000000"},
      {Value::f64(5.0), Value::dec(5, 0), "000000"},
      {Value::dec(5, 0), Value::f64(5.0), "000000"},
      {Value::f64(kNaN), Value::f64(kNaN), "000000"},
      {Value::f64(kNaN), Value::i64(0), "000000"},
      {Value::i64(0), Value::f64(kNaN), "000000"},
  };
  check_rows(rows, eval_cmp_code);
  // Code 3 is Le, so 1 <= 1 holds through the typed operator as well.
  EXPECT_TRUE(eval_cmp(Value::i64(1), static_cast<drl::CmpOp>(3), Value::i64(1)));
}

TEST(EvalCmp, JoinTruncatesIntegerDoubleEquality) {
  // In the first row 3.9 is cut to 3 for Eq, while the other operators compare 3 with 3.9. Eq and
  // Ne are therefore both true, and one must not be computed as the negation of the other. NaN
  // converts to 0, and doubles out of range clamp to the nearest integer limit.
  std::vector<Row> rows = {
      // Only Eq with I64 left and F64 right truncates; Ne etc. stay plain.
      {Value::i64(3), Value::f64(3.9), "111100"},
      {Value::i64(-3), Value::f64(-3.9), "110011"},
      {Value::i64(0), Value::f64(kNaN), "100000"},
      {Value::i64(kMax), Value::f64(1e300), "111100"},
      {Value::i64(std::numeric_limits<int64_t>::min()), Value::f64(-1e300), "110011"},
      {Value::f64(3.9), Value::i64(3), "010011"},  // not mirrored
      {Value::i64(3), Value::f64(4.0), "011100"},
  };
  check_rows(rows, eval_cmp_join_code);

  // Unlike the operator form above, join_eq truncates whichever side holds the double. Two doubles
  // are not converted, so NaN does not join NaN.
  EXPECT_TRUE(join_eq(Value::i64(2), Value::f64(2.9)));
  EXPECT_TRUE(join_eq(Value::f64(2.9), Value::i64(2)));
  EXPECT_TRUE(join_eq(Value::f64(kNaN), Value::i64(0)));
  EXPECT_FALSE(join_eq(Value::f64(kNaN), Value::f64(kNaN)));
  EXPECT_TRUE(join_eq(Value::dec(200, 2), Value::i64(2)));
  EXPECT_FALSE(join_eq(Value::null(), Value::null()));
}

TEST(EvalAcmp, ModesAndFaults) {
  // Double mode: plain IEEE operators, so NaN != NaN is true.
  EXPECT_TRUE(eval_acmp_code(Ne, Value::f64(kNaN), Value::f64(kNaN), true, false));
  EXPECT_FALSE(eval_acmp_code(Eq, Value::f64(kNaN), Value::f64(kNaN), true, false));
  EXPECT_FALSE(eval_acmp_code(Le, Value::f64(kNaN), Value::i64(1), true, false));
  EXPECT_TRUE(eval_acmp_code(Lt, Value::i64(1), Value::f64(1.5), true, false));
  // Decimal mode: exact, integers at scale 0.
  EXPECT_TRUE(eval_acmp_code(Eq, Value::i64(5), Value::dec(500, 2), false, true));
  // Bringing 1 to scale 40 would need 10^40, which does not fit in 128 bits, so the order has to
  // be found without that plain rescale.
  EXPECT_TRUE(eval_acmp_code(Gt, Value::dec(1, 0), Value::dec(5, 40), false, true));
  // Integer mode.
  EXPECT_TRUE(eval_acmp_code(Ge, Value::i64(kMax), Value::i64(-1), false, false));

  // The texts are matched exactly. In decimal mode the message ends with the offending operand,
  // the left one in the first row and the right one in the second.
  struct Bad {
    Value l, r;
    bool dbl, dec;
    const char* text;
  } bad[] = {
      {Value::null(), Value::i64(1), false, true,
       "internal error: entered unreachable code: non-decimal in decimal arithmetic: Null"},
      {Value::i64(1), Value::f64(1.5), false, true,
       "internal error: entered unreachable code: non-decimal in decimal arithmetic: F64(1.5)"},
      {Value::str("x"), Value::i64(1), true, false,
       "internal error: entered unreachable code: non-numeric in LHS arithmetic compare"},
      {Value::i64(1), Value::f64(1), false, false, "internal error: entered unreachable code: typechecked i64 compare"},
  };
  for (const Bad& b : bad) {
    try {
      eval_acmp_code(Eq, b.l, b.r, b.dbl, b.dec);
      // Reached only if the comparison returns normally; it marks the test failed and lets the
      // remaining rows run.
      ADD_FAILURE() << "no fault for " << b.text;
    } catch (const InternalFault& f) {
      EXPECT_STREQ(f.what(), b.text);
    }
  }
}

TEST(IntegerEdges, SaturationAndWrap) {
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  // 2^63 as a double is one above kMax and clamps to it, while -2^63 is exactly kMin. Fractions
  // are cut toward zero and NaN gives 0.
  struct Case {
    double x;
    int64_t want;
  } cases[] = {{3.9, 3},         {-3.9, -3},     {kNaN, 0},  {1e300, kMax},
               {-1e300, kMin},   {9223372036854775808.0, kMax}, {-9223372036854775808.0, kMin},
               {std::numeric_limits<double>::infinity(), kMax}, {-0.0, 0}};
  for (const Case& c : cases) EXPECT_EQ(f64_to_i64_sat(c.x), c.want) << c.x;
  // The true quotient, 2^63, has no int64_t, and the built-in division is undefined for this pair,
  // so it needs its own case.
  EXPECT_EQ(i64_div_wrap(kMin, -1), kMin);
  EXPECT_EQ(i64_rem_wrap(kMin, -1), 0);
  EXPECT_EQ(i64_div_wrap(-7, 2), -3);
  EXPECT_EQ(i64_rem_wrap(-7, 2), -1);
  // A zero divisor has no wrapped result and faults.
  EXPECT_THROW(i64_div_wrap(1, 0), InternalFault);
}

}  // namespace
}  // namespace varlox::engine
