/*
 * Pins the exact text that values, types, ids, keys and containers are rendered to, and how keys
 * compare. The debug form names the kind and escapes strings, while f64_display gives a bare
 * number. Other tests compare through the debug form or expect it inside error messages, so a
 * change of spelling here reaches them too.
 */
#include "store/value_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace varlox::store {
namespace {

TEST(DebugForm, Values) {
  const double inf = std::numeric_limits<double>::infinity();
  // Doubles keep a decimal point when written out and switch to an exponent at the extremes: 1e15
  // is spelled in full but 1e16 is not, and 0.0001 is but 1e-5 is not. The literal
  // 9007199254740993.0 is 2^53 + 1, which a double cannot hold, so it already reads ...992 before
  // formatting. The string with a zero byte is built with its length, as a plain literal would end
  // at that byte.
  struct Case {
    Value v;
    std::string want;
  } cases[] = {
      {Value::i64(5), "I64(5)"},
      {Value::i64(-7), "I64(-7)"},
      {Value::i64(INT64_MIN), "I64(-9223372036854775808)"},
      {Value::f64(1.0), "F64(1.0)"},
      {Value::f64(3.0), "F64(3.0)"},
      {Value::f64(0.1), "F64(0.1)"},
      {Value::f64(100.0), "F64(100.0)"},
      {Value::f64(0.0001), "F64(0.0001)"},
      {Value::f64(123456.789), "F64(123456.789)"},
      {Value::f64(1e15), "F64(1000000000000000.0)"},
      {Value::f64(1e16), "F64(1e16)"},
      {Value::f64(1.5e300), "F64(1.5e300)"},
      {Value::f64(1e-5), "F64(1e-5)"},
      {Value::f64(2.5e-7), "F64(2.5e-7)"},
      {Value::f64(-2.5e-7), "F64(-2.5e-7)"},
      {Value::f64(0.0), "F64(0.0)"},
      {Value::f64(-0.0), "F64(-0.0)"},
      {Value::f64(std::nan("")), "F64(NaN)"},
      {Value::f64(inf), "F64(inf)"},
      {Value::f64(-inf), "F64(-inf)"},
      {Value::f64(-1.25), "F64(-1.25)"},
      {Value::f64(9007199254740993.0), "F64(9007199254740992.0)"},
      {Value::f64(std::numeric_limits<double>::denorm_min()), "F64(5e-324)"},
      {Value::str("abc"), "Str(\"abc\")"},
      {Value::str("a\"b"), "Str(\"a\\\"b\")"},
      {Value::str("t\tr\rn\nz"), "Str(\"t\\tr\\rn\\nz\")"},
      {Value::str(std::string("x\0y", 3)), "Str(\"x\\0y\")"},
      {Value::str("back\\slash 'single'"), "Str(\"back\\\\slash 'single'\")"},
      {Value::str("héllo 日本 😀"), "Str(\"héllo 日本 😀\")"},
      // Control, DEL, C1, NBSP, zero-width space, line separator,
      // private use, combining acute: escaped as \u{..}.
      {Value::str("\x01\x7f\u0085\u00a0\u200b\u2028\ue000e\u0301"),
       "Str(\"\\u{1}\\u{7f}\\u{85}\\u{a0}\\u{200b}\\u{2028}\\u{e000}e\\u{301}\")"},
      {Value::boolean(true), "Bool(true)"},
      {Value::boolean(false), "Bool(false)"},
      {Value::null(), "Null"},
      {Value::dec(1250, 2), "Dec { u: 1250, s: 2 }"},
      {Value::dec(-5, 3), "Dec { u: -5, s: 3 }"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug(c.v), c.want);
}

// Containers apply the debug form to their elements, so nesting needs no special case: strings
// stay quoted within a pair, and an empty optional within a tuple prints None.
TEST(DebugForm, TypesKeysAndContainers) {
  EXPECT_EQ(debug(FieldType::i64()), "I64");
  EXPECT_EQ(debug(FieldType::str()), "Str");
  EXPECT_EQ(debug(FieldType::dec(10, 2)), "Dec { p: 10, s: 2 }");
  EXPECT_EQ(debug(FactId(3)), "FactId(3)");
  EXPECT_EQ(debug(TypeId(0)), "TypeId(0)");
  EXPECT_EQ(debug(KeyVal::from(Value::i64(42))), "I(42)");
  // A double's key holds its bit pattern read as an integer: 1.0 is 0x3FF0000000000000, which is
  // 4607182418800017408.
  EXPECT_EQ(debug(KeyVal::from(Value::f64(1.0))), "F(4607182418800017408)");
  EXPECT_EQ(debug(KeyVal::from(Value::str("x"))), "S(\"x\")");
  EXPECT_EQ(debug(KeyVal::from(Value::boolean(true))), "B(true)");
  EXPECT_EQ(debug(KeyVal::from(Value::null())), "Null");
  EXPECT_EQ(debug(KeyVal::from(Value::dec(1250, 2))), "D(1250, 2)");

  EXPECT_EQ(debug(std::optional<int64_t>(2)), "Some(2)");
  EXPECT_EQ(debug(std::optional<int64_t>()), "None");
  EXPECT_EQ(debug(std::optional<std::string>("+")), "Some(\"+\")");
  EXPECT_EQ(debug(std::vector<int64_t>{1, -2}), "[1, -2]");
  EXPECT_EQ(debug(std::vector<int64_t>{}), "[]");
  EXPECT_EQ(debug(std::vector<FactId>{FactId(3), FactId(7)}), "[FactId(3), FactId(7)]");
  std::vector<std::pair<std::string, FieldType>> fields{{"a", FieldType::i64()},
                                                       {"b", FieldType::dec(10, 2)}};
  EXPECT_EQ(debug(fields), "[(\"a\", I64), (\"b\", Dec { p: 10, s: 2 })]");
  EXPECT_EQ(debug(std::make_tuple(std::vector<FactId>{FactId(3)}, std::optional<uint32_t>(), 2u)),
            "([FactId(3)], None, 2)");
}

// Quoting is the reverse of strings: a character escapes the single quote and leaves the double
// quote alone.
TEST(DebugForm, Chars) {
  EXPECT_EQ(debug_char(U'*'), "'*'");
  EXPECT_EQ(debug_char(U'\\'), "'\\\\'");
  EXPECT_EQ(debug_char(U'\''), "'\\''");
  EXPECT_EQ(debug_char(U'"'), "'\"'");
  EXPECT_EQ(debug_char(U'\n'), "'\\n'");
  EXPECT_EQ(debug_char(U'é'), "'é'");
}

// Unlike the debug form, this one drops the trailing ".0" and uses no exponent for 1e16 or 1e-7;
// the sign of negative zero is kept.
TEST(DisplayForm, Doubles) {
  struct Case {
    double x;
    const char* want;
  } cases[] = {{1.0, "1"},        {-0.0, "-0"},  {0.5, "0.5"},
               {1e16, "10000000000000000"}, {1e-7, "0.0000001"}, {std::nan(""), "NaN"},
               {-std::numeric_limits<double>::infinity(), "-inf"}, {123.25, "123.25"}};
  for (const auto& c : cases) EXPECT_EQ(f64_display(c.x), c.want) << c.x;
}

// Comparing bits departs from numeric equality both ways: 0.0 and -0.0 are different keys, while a
// NaN equals the same NaN and can be found again. Decimals compare by unscaled value and scale, so
// 12.00 and 12 differ, and equal payloads of different kinds do not match.
TEST(KeyVal, EqualityFollowsPayloadBits) {
  EXPECT_NE(KeyVal::from(Value::f64(0.0)), KeyVal::from(Value::f64(-0.0)));
  EXPECT_EQ(KeyVal::from(Value::f64(std::nan(""))), KeyVal::from(Value::f64(std::nan(""))));
  EXPECT_NE(KeyVal::from(Value::dec(1200, 2)), KeyVal::from(Value::dec(12, 0)));
  EXPECT_NE(KeyVal::from(Value::i64(1)), KeyVal::from(Value::boolean(true)));
  // Equal keys must hash alike even when their strings were built separately, or a hash lookup
  // would miss.
  EXPECT_EQ(KeyVal::from(Value::str("ab")).hash(), KeyVal::from(Value::str("ab")).hash());
}

}  // namespace
}  // namespace varlox::store
