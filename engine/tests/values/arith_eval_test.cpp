// Left-hand-side arithmetic evaluation: the three modes, wrapping, and the
// evaluation error slot.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "values/value_arith.h"
#include "store/fact_store.h"
#include "store/fault.h"

namespace varlox::engine {
namespace {

using store::FactStore;
using store::FieldType;
using store::TypeId;
using store::TypeSchema;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

AExprC lit(Value v) { return AExprC::literal(std::move(v)); }
// The mode is chosen by the caller and not derived from the operands, so a test can also pair a
// mode with operands it does not accept.
AExprC bin(char op, NumKind m, Value a, Value b) { return AExprC::bin(op, m, lit(std::move(a)), lit(std::move(b))); }

Value eval(const AExprC& e) {
  // One store serves every call. The expressions passed here are built from literals alone, so no
  // field of fact 0 is read.
  static FactStore st;
  return eval_aexpr(e, st, FactId(0), std::nullopt, std::nullopt);
}

TEST(ArithEval, IntegerModeWrapsAndTruncates) {
  // Truncation is toward zero and the remainder takes the dividend's sign: -7 / 2 is -3 and -7 % 2
  // is -1, since -3 * 2 - 1 = -7. kMax * 2 is 2^64 - 2, which wraps to -2. kMin / -1 would be
  // 2^63, one past kMax, and wraps back to kMin.
  struct Case {
    char op;
    int64_t a, b, want;
  } cases[] = {
      {'+', kMax, 1, kMin}, {'-', kMin, 1, kMax}, {'*', kMax, 2, -2},  {'/', -7, 2, -3},
      {'%', -7, 2, -1},     {'%', 7, -1, 0},      {'/', kMin, -1, kMin}, {'%', kMin, -1, 0},
  };
  for (const Case& c : cases) {
    Value v = eval(bin(c.op, NumKind::Int, Value::i64(c.a), Value::i64(c.b)));
    ASSERT_TRUE(v.is_i64()) << c.op;
    EXPECT_EQ(v.as_i64(), c.want) << c.a << c.op << c.b;
  }
  EXPECT_EQ(eval(AExprC::neg(lit(Value::i64(kMin)), NumKind::Int)).as_i64(), kMin);
}

TEST(ArithEval, DoubleMode) {
  EXPECT_EQ(eval(bin('%', NumKind::Double, Value::f64(7.5), Value::i64(2))).as_f64(), 1.5);
  EXPECT_EQ(eval(bin('%', NumKind::Double, Value::f64(-7.5), Value::i64(2))).as_f64(), -1.5);
  // A zero divisor is no fault in this mode: the quotient is infinite and the remainder is NaN, as
  // in IEEE arithmetic.
  EXPECT_TRUE(std::isinf(eval(bin('/', NumKind::Double, Value::i64(1), Value::f64(0.0))).as_f64()));
  EXPECT_TRUE(std::isnan(eval(bin('%', NumKind::Double, Value::f64(1.0), Value::f64(0.0))).as_f64()));
  EXPECT_EQ(eval(bin('+', NumKind::Double, Value::i64(1), Value::f64(0.5))).as_f64(), 1.5);
  Value n = eval(AExprC::neg(lit(Value::f64(2.0)), NumKind::Double));
  EXPECT_EQ(n.as_f64(), -2.0);
}

TEST(ArithEval, DecimalMode) {
  // Value::dec(150, 2) is 1.50. The integer 5 becomes 500 at scale 2, and the sum keeps that
  // scale: 650, or 6.50.
  EXPECT_EQ(eval(bin('+', NumKind::Decimal, Value::dec(150, 2), Value::i64(5))), Value::dec(650, 2));
  // A product adds the scales and is not reduced: 150 * 3 = 450 at scale 2 + 1 = 3.
  EXPECT_EQ(eval(bin('*', NumKind::Decimal, Value::dec(150, 2), Value::dec(3, 1))), Value::dec(450, 3));
  // Builds 10^38 - 1, the largest value of 38 digits, in a loop because no integer literal is that
  // wide. 1 - 10^-38 is exactly this at scale 38, so the limit itself must still pass.
  store::i128 nines = 0;
  for (int i = 0; i < 38; ++i) nines = nines * 10 + 9;
  EXPECT_EQ(eval(bin('-', NumKind::Decimal, Value::dec(1, 0), Value::dec(1, 38))), Value::dec(nines, 38));
  EXPECT_EQ(eval(AExprC::neg(lit(Value::dec(5, 3)), NumKind::Decimal)), Value::dec(-5, 3));
  EXPECT_FALSE(take_eval_error());
}

TEST(ArithEval, DecimalOverflowRecordedOnceAndTakenOnce) {
  EvalErrorSlot slot;
  EvalErrorScope scope(slot);
  // 2^100 fits in 128 bits, but its square, 2^200, does not.
  store::i128 big = static_cast<store::i128>(1) << 100;
  // Two overflowing products in one expression: zero for each, one message.
  AExprC e = AExprC::bin('+', NumKind::Decimal, bin('*', NumKind::Decimal, Value::dec(big, 0), Value::dec(big, 0)),
                         bin('*', NumKind::Decimal, Value::dec(big, 0), Value::dec(big, 0)));
  EXPECT_EQ(eval(e), Value::dec(0, 0));
  // The slot still holds the overflow message, and the first one recorded wins, so this text is
  // dropped.
  record_eval_error("later message");
  std::optional<std::string> m = take_eval_error();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, "decimal arithmetic overflow past DECIMAL(38) (pin J)");
  EXPECT_FALSE(take_eval_error());
  // A rescale that leaves the 128-bit range overflows as well.
  EXPECT_EQ(eval(bin('+', NumKind::Decimal, Value::dec(big, 0), Value::dec(1, 38))), Value::dec(0, 0));
  // Bringing 2^100 to scale 38 multiplies it by 10^38, far beyond 128 bits, although both operands
  // are valid on their own.
  EXPECT_TRUE(take_eval_error());
}

TEST(ArithEval, ErrorSlotIsScopedToItsOwner) {
  EvalErrorSlot a, b;
  {
    // Scopes nest: the inner one redirects recording to b, and its end makes a current again with
    // its message intact.
    EvalErrorScope sa(a);
    record_eval_error("from a");
    {
      // Another engine's operation on the same thread never sees a's message.
      EvalErrorScope sb(b);
      EXPECT_FALSE(take_eval_error());
      record_eval_error("from b");
    }
    EXPECT_EQ(take_eval_error().value_or(""), "from a");
  }
  EXPECT_EQ(b.message.value_or(""), "from b");
  // A message left by an operation that failed otherwise does not fail the
  // owner's next operation.
  EvalErrorScope again(b);
  // Opening a scope on b clears what the slot still held.
  EXPECT_FALSE(take_eval_error());
}

TEST(ArithEval, FieldsReadTheFactUnderTestOrTheTuple) {
  FactStore st({TypeSchema{"A", {{"x", FieldType::i64()}, {"y", FieldType::f64()}}, 0}});
  FactId f0 = *st.insert(TypeId(0), std::vector<Value>{Value::i64(10), Value::f64(0.5)});
  FactId f1 = *st.insert(TypeId(0), std::vector<Value>{Value::i64(3), Value::f64(1.5)});
  // own x (position 1) + tuple[0].x
  AExprC e = AExprC::bin('+', NumKind::Int, AExprC::field_ref(1, 0), AExprC::field_ref(0, 0));
  std::vector<FactId> tuple{f0};
  // Position 1 is the fact under test, f1 with x = 3; position 0 comes from the tuple, f0 with x =
  // 10. The sum is 13.
  EXPECT_EQ(eval_aexpr(e, st, f1, TupleView(tuple), 1u).as_i64(), 13);
  // Without a tuple, the reference to position 0 has nothing to read.
  EXPECT_THROW(eval_aexpr(e, st, f1, std::nullopt, 1u), InternalFault);
  EXPECT_THROW(eval(bin('+', NumKind::Int, Value::f64(1.0), Value::i64(1))), InternalFault);
  EXPECT_THROW(eval(bin('+', NumKind::Decimal, Value::f64(1.0), Value::i64(1))), InternalFault);
  EXPECT_THROW(eval(bin('/', NumKind::Decimal, Value::i64(1), Value::i64(1))), InternalFault);
}

}  // namespace
}  // namespace varlox::engine
