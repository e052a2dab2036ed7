/*
 * Checks the two steps that fit incoming values to a schema. coerce converts one value to a field
 * type or gives nothing, and lets null through for each type tried; check_row applies conversion
 * across a row in place and settles nullability. Results are compared by their debug text, which
 * shows both the kind and the decimal scale.
 */
#include "store/row_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "store/value_text.h"

namespace varlox::store {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(Coerce, Table) {
  const FieldType I = FieldType::i64(), F = FieldType::f64(), S = FieldType::str(), B = FieldType::boolean();
  // An empty want means refusal, which differs from a null value. For decimals only the digit
  // count of the unscaled value is held against the precision: "12.345" is 12345 at scale 3, five
  // digits, so it fits Dec(5,2) despite the extra decimal place but not Dec(4,2).
  struct Case {
    Value v;
    FieldType t;
    std::optional<Value> want;
  } cases[] = {
      {Value::i64(1), I, Value::i64(1)},
      {Value::i64(1), F, Value::f64(1.0)},
      {Value::i64(1), S, std::nullopt},
      {Value::i64(1), B, std::nullopt},
      {Value::i64(7), FieldType::dec(10, 2), Value::dec(7, 0)},  // target scale not applied
      {Value::i64(99), FieldType::dec(2, 0), Value::dec(99, 0)},
      {Value::i64(-100), FieldType::dec(2, 0), std::nullopt},
      {Value::i64(kMax), FieldType::dec(38, 0), Value::dec(kMax, 0)},
      {Value::f64(1.0), I, std::nullopt},
      {Value::f64(1.0), F, Value::f64(1.0)},
      {Value::f64(1.0), FieldType::dec(10, 2), std::nullopt},
      {Value::f64(1.0), S, std::nullopt},
      {Value::str("x"), S, Value::str("x")},
      {Value::str("12.345"), FieldType::dec(5, 2), Value::dec(12345, 3)},
      {Value::str("12.345"), FieldType::dec(4, 2), std::nullopt},
      {Value::str(" -0.50 "), FieldType::dec(3, 2), Value::dec(-50, 2)},
      {Value::str("1e3"), FieldType::dec(10, 0), std::nullopt},
      {Value::str("1"), I, std::nullopt},
      {Value::boolean(true), B, Value::boolean(true)},
      {Value::boolean(true), I, std::nullopt},
      {Value::dec(12345, 3), FieldType::dec(5, 1), Value::dec(12345, 3)},
      {Value::dec(123456, 3), FieldType::dec(5, 1), std::nullopt},
      {Value::dec(0, 0), FieldType::dec(0, 0), Value::dec(0, 0)},
      {Value::dec(1, 0), FieldType::dec(0, 0), std::nullopt},
      {Value::dec(1, 0), F, std::nullopt},
      {Value::dec(1, 0), I, std::nullopt},
      {Value::null(), I, Value::null()},
      {Value::null(), F, Value::null()},
      {Value::null(), S, Value::null()},
      {Value::null(), B, Value::null()},
      {Value::null(), FieldType::dec(1, 0), Value::null()},
  };
  for (const Case& c : cases) {
    auto got = coerce(c.v, c.t);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << store::debug(c.v) << " -> " << store::debug(c.t);
    // The expectation above does not stop the test, so both sides must be present before they are
    // dereferenced.
    if (got && c.want) {
      EXPECT_EQ(store::debug(*got), store::debug(*c.want));
    }
  }
}

// T(i: i64, f: f64?, d: Dec(3,1)): the row checks convert in place and
// give the first refusal: a value that does not convert beats a null met
// earlier in the row, and the first such field is named.
TEST(CheckRow, OrderConversionAndMessages) {
  // Only bit 1 is set, so f alone may be null. Dec(3,1) holds three digits, which is why "1000" is
  // a mismatch.
  const TypeSchema t{"T", {{"i", FieldType::i64()}, {"f", FieldType::f64()}, {"d", FieldType::dec(3, 1)}}, 0b010};
  struct Case {
    std::vector<Value> row;
    std::string err;  // empty: accepted
  } cases[] = {
      {{Value::i64(1), Value::i64(2), Value::str("1.5")}, ""},
      {{Value::i64(1), Value::null(), Value::null()}, "null value for a non-nullable field"},
      {{Value::null(), Value::str("x"), Value::str("1000")}, "T.f: type mismatch"},
      {{Value::null(), Value::f64(1), Value::str("1000")}, "T.d: type mismatch"},
      {{Value::null(), Value::f64(1), Value::dec(15, 1)}, "null value for a non-nullable field"},
  };
  // The loop variable is not const because check_row writes converted values into the row.
  for (Case& c : cases) {
    Status st = check_row(t, c.row);
    EXPECT_EQ(st ? "" : st.error(), c.err) << c.err;
  }
  std::vector<Value> row{Value::i64(1), Value::i64(2), Value::str("1.5")};
  ASSERT_TRUE(check_row(t, row));
  // The caller's row now holds the converted values: integer 2 became a double, and "1.5" became
  // unscaled 15 at scale 1.
  EXPECT_EQ(debug(row[1]), debug(Value::f64(2.0)));
  EXPECT_EQ(debug(row[2]), debug(Value::dec(15, 1)));
}

}  // namespace
}  // namespace varlox::store
