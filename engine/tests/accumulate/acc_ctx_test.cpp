// The running state of one aggregation, function by function: adding and
// taking back matches (the caller's replay when a function cannot take a
// value back), nulls, decimals, overflow, and the canonical key order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "accumulate/acc_ctx.h"
#include "values/value_arith.h"
#include "store/value_text.h"

namespace varlox::engine {
namespace {

using drl::AccFunc;
using store::i128;
using K = FieldType::Kind;

Value I(int64_t v) { return Value::i64(v); }
Value F(double v) { return Value::f64(v); }
// Units and scale: D(225, 2) is 2.25.
Value D(i128 u, uint8_t s) { return Value::dec(u, s); }
Value N() { return Value::null(); }

// One step of a case. A '-' step is matched by `fact` alone; its `v` is ignored, which is why most
// rows leave it as {}.
struct Op {
  char op;  // '+' add, '-' take back the fact's match
  uint32_t fact;
  Value v;
};

// One row of the table: the steps to run on a fresh state and what must be seen afterwards. Fields
// from `entries` on have defaults, so a row names them only when it needs them.
struct Case {
  const char* name;
  AccFunc f;
  K rk;
  std::vector<Op> ops;
  std::string want;         // debug form of the result, "None" when absent
  // Empty means not checked, so a row cannot use it to demand an empty collection.
  std::string entries = "";  // collectList/collectSet/collect state, when checked
  // Always compared, so the empty default demands that no error was recorded.
  std::string error = "";    // the evaluation error stored, if any
  uint8_t scale = 0;
  // Rounding code for averageExact, as is `scale` its result scale; other rows keep the defaults.
  // The row names give the codes' meaning: the average of -1 and -2 is -1.5, which code 2
  // (ceiling) takes to -1 and code 3 (floor) to -2.
  uint8_t mode = 7;
};

// Runs the ops as a node would: the match list is the node's, and a refused
// reversal is followed by a reset and a replay of the remaining matches.
std::string entries_of(const AccCtx& c) {
  // Flattens the three collecting states into one text: "c2" for a collected fact, "1:I64(5)" for
  // a list entry with its fact, "I64(2)x1" for a set entry with its count.
  std::string s;
  for (FactId f : c.collected) s += "c" + std::to_string(f.v) + " ";
  for (const auto& [f, v] : c.list_entries) s += std::to_string(f.v) + ":" + store::debug(v) + " ";
  for (const auto& [v, n] : c.set_entries) s += store::debug(v) + "x" + std::to_string(n) + " ";
  if (!s.empty()) s.pop_back();
  return s;
}

TEST(AccCtx, FunctionTable) {
  // 10^19 is exact as a double, but 10^38 is not, so it is built as an integer product. Two of
  // them make 2 * 10^38, past the 128-bit maximum of about 1.7 * 10^38, which drives the sum
  // overflow row. The "39 digits" row uses 1.5 * 10^36, which fits 128 bits even at scale 2 (1.5 *
  // 10^38) but has one digit too many.
  const i128 e38 = static_cast<i128>(1e19) * static_cast<i128>(1e19);  // 10^38
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const int64_t big = std::numeric_limits<int64_t>::max();
  // Expected values can be worked out by hand: 1, 2, 2 average to 5/3 = 1.666..., so scale 2 gives
  // 167 units; 1.25 and 1.30 average to 1.275, so scale 1 gives 13. Rows with equal decimals of
  // different scale, such as 1.0 and 1.00, show which of the two is kept.
  const std::vector<Case> cases = {
      {"count counts nulls", AccFunc::Count, K::I64, {{'+', 1, N()}, {'+', 2, I(5)}}, "Some(I64(2))"},
      {"count back to zero", AccFunc::Count, K::I64, {{'+', 1, N()}, {'-', 1, N()}}, "Some(I64(0))"},
      {"sum ignores nulls", AccFunc::Sum, K::I64, {{'+', 1, I(5)}, {'+', 2, N()}}, "Some(I64(5))"},
      {"sum over nothing i64", AccFunc::Sum, K::I64, {}, "Some(I64(0))"},
      {"sum over nothing f64", AccFunc::Sum, K::F64, {}, "Some(F64(0.0))"},
      {"sum over nothing dec", AccFunc::Sum, K::Dec, {}, "Some(Dec { u: 0, s: 0 })"},
      {"sum wraps silently", AccFunc::Sum, K::I64, {{'+', 1, I(big)}, {'+', 2, I(1)}},
       "Some(I64(-9223372036854775808))"},
      {"sum takes back", AccFunc::Sum, K::F64, {{'+', 1, F(1.5)}, {'+', 2, F(2.0)}, {'-', 1, {}}}, "Some(F64(2.0))"},
      {"dec sum scale grows", AccFunc::Sum, K::Dec, {{'+', 1, D(15, 1)}, {'+', 2, D(225, 2)}},
       "Some(Dec { u: 375, s: 2 })"},
      {"dec sum scale stays", AccFunc::Sum, K::Dec, {{'+', 1, D(15, 1)}, {'+', 2, D(225, 2)}, {'-', 2, {}}},
       "Some(Dec { u: 150, s: 2 })"},
      {"dec sum overflow keeps total", AccFunc::Sum, K::Dec, {{'+', 1, D(e38, 0)}, {'+', 2, D(e38, 0)}},
       "Some(Dec { u: 100000000000000000000000000000000000000, s: 0 })", "",
       "decimal sum overflow (DECIMAL(38) exceeded)"},
      {"average of none", AccFunc::Average, K::F64, {{'+', 1, N()}}, "None"},
      {"average mixes kinds", AccFunc::Average, K::F64, {{'+', 1, I(1)}, {'+', 2, I(2)}}, "Some(F64(1.5))"},
      {"average takes back", AccFunc::Average, K::F64, {{'+', 1, I(1)}, {'+', 2, I(4)}, {'-', 1, {}}},
       "Some(F64(4.0))"},
      {"min of none", AccFunc::Min, K::I64, {{'+', 1, N()}}, "None"},
      {"min replays after removal", AccFunc::Min, K::I64,
       {{'+', 1, I(3)}, {'+', 2, I(1)}, {'+', 3, I(2)}, {'-', 2, {}}}, "Some(I64(2))"},
      {"max skips NaN", AccFunc::Max, K::F64, {{'+', 1, F(1.0)}, {'+', 2, F(nan)}, {'+', 3, F(3.0)}},
       "Some(F64(3.0))"},
      {"max keeps a first NaN", AccFunc::Max, K::F64, {{'+', 1, F(nan)}, {'+', 2, F(1.0)}}, "Some(F64(NaN))"},
      {"max keeps the first of equal decimals", AccFunc::Max, K::Dec, {{'+', 1, D(10, 1)}, {'+', 2, D(100, 2)}},
       "Some(Dec { u: 10, s: 1 })"},
      {"max compares decimals across scales", AccFunc::Max, K::Dec, {{'+', 1, D(15, 1)}, {'+', 2, D(151, 2)}},
       "Some(Dec { u: 151, s: 2 })"},
      {"max of none after removal", AccFunc::Max, K::I64, {{'+', 1, I(3)}, {'-', 1, {}}}, "None"},
      {"avgx 1,2,2 at 2 half_up", AccFunc::AverageExact, K::Dec,
       {{'+', 1, D(1, 0)}, {'+', 2, D(2, 0)}, {'+', 3, D(2, 0)}}, "Some(Dec { u: 167, s: 2 })", "", "", 2, 4},
      {"avgx 1,2,2 at 0 half_even", AccFunc::AverageExact, K::Dec,
       {{'+', 1, D(1, 0)}, {'+', 2, D(2, 0)}, {'+', 3, D(2, 0)}}, "Some(Dec { u: 2, s: 0 })", "", "", 0, 6},
      {"avgx 1,2 half_up", AccFunc::AverageExact, K::Dec, {{'+', 1, D(1, 0)}, {'+', 2, D(2, 0)}},
       "Some(Dec { u: 2, s: 0 })", "", "", 0, 4},
      {"avgx 1,2 half_down", AccFunc::AverageExact, K::Dec, {{'+', 1, D(1, 0)}, {'+', 2, D(2, 0)}},
       "Some(Dec { u: 1, s: 0 })", "", "", 0, 5},
      {"avgx 1,2 half_even", AccFunc::AverageExact, K::Dec, {{'+', 1, D(1, 0)}, {'+', 2, D(2, 0)}},
       "Some(Dec { u: 2, s: 0 })", "", "", 0, 6},
      {"avgx -1,-2 half_up", AccFunc::AverageExact, K::Dec, {{'+', 1, D(-1, 0)}, {'+', 2, D(-2, 0)}},
       "Some(Dec { u: -2, s: 0 })", "", "", 0, 4},
      {"avgx -1,-2 half_down", AccFunc::AverageExact, K::Dec, {{'+', 1, D(-1, 0)}, {'+', 2, D(-2, 0)}},
       "Some(Dec { u: -1, s: 0 })", "", "", 0, 5},
      {"avgx -1,-2 half_even", AccFunc::AverageExact, K::Dec, {{'+', 1, D(-1, 0)}, {'+', 2, D(-2, 0)}},
       "Some(Dec { u: -2, s: 0 })", "", "", 0, 6},
      {"avgx -1,-2 ceiling", AccFunc::AverageExact, K::Dec, {{'+', 1, D(-1, 0)}, {'+', 2, D(-2, 0)}},
       "Some(Dec { u: -1, s: 0 })", "", "", 0, 2},
      {"avgx -1,-2 floor", AccFunc::AverageExact, K::Dec, {{'+', 1, D(-1, 0)}, {'+', 2, D(-2, 0)}},
       "Some(Dec { u: -2, s: 0 })", "", "", 0, 3},
      {"avgx 1,2 up / down", AccFunc::AverageExact, K::Dec, {{'+', 1, D(1, 0)}, {'+', 2, D(1, 0)}, {'+', 3, D(2, 0)}},
       "Some(Dec { u: 2, s: 0 })", "", "", 0, 0},
      {"avgx wider total scale", AccFunc::AverageExact, K::Dec, {{'+', 1, D(125, 2)}, {'+', 2, D(130, 2)}},
       "Some(Dec { u: 13, s: 1 })", "", "", 1, 4},
      {"avgx of none", AccFunc::AverageExact, K::Dec, {{'+', 1, N()}}, "None", "", "", 2, 4},
      {"avgx 39 digits", AccFunc::AverageExact, K::Dec, {{'+', 1, D(15 * (e38 / 1000), 0)}},
       "Some(Dec { u: 0, s: 2 })", "", "decimal averageExact overflow (DECIMAL(38) exceeded)", 2, 4},
      {"avgx takes back", AccFunc::AverageExact, K::Dec, {{'+', 1, D(1, 0)}, {'+', 2, D(4, 0)}, {'-', 2, {}}},
       "Some(Dec { u: 100, s: 2 })", "", "", 2, 4},
      {"collect keeps nulls", AccFunc::Collect, K::I64, {{'+', 1, N()}, {'+', 2, I(0)}, {'-', 1, {}}},
       "Some(I64(0))", "c2"},
      {"collectList drops nulls", AccFunc::CollectList, K::I64, {{'+', 1, I(5)}, {'+', 2, N()}}, "Some(I64(0))",
       "1:I64(5)"},
      {"collectList takes the first equal", AccFunc::CollectList, K::I64,
       {{'+', 1, I(5)}, {'+', 2, I(7)}, {'+', 3, I(5)}, {'-', 3, {}}}, "Some(I64(0))", "2:I64(7) 3:I64(5)"},
      {"collectSet decimal scales differ", AccFunc::CollectSet, K::I64, {{'+', 1, D(10, 1)}, {'+', 2, D(100, 2)}},
       "Some(I64(0))", "Dec { u: 10, s: 1 }x1 Dec { u: 100, s: 2 }x1"},
      {"collectSet signed zeros", AccFunc::CollectSet, K::I64, {{'+', 1, F(0.0)}, {'+', 2, F(-0.0)}},
       "Some(I64(0))", "F64(0.0)x2"},
      {"collectSet counts down", AccFunc::CollectSet, K::I64,
       {{'+', 1, I(1)}, {'+', 2, I(2)}, {'+', 3, I(1)}, {'-', 1, {}}, {'-', 3, {}}}, "Some(I64(0))", "I64(2)x1"},
      {"collectSet NaN never equal", AccFunc::CollectSet, K::I64,
       {{'+', 1, F(nan)}, {'+', 2, F(nan)}, {'-', 1, {}}}, "Some(I64(0))", "F64(NaN)x1 F64(NaN)x1"},
  };
  for (const Case& c : cases) {
    // A fresh slot for each case, so an overflow in one row cannot show up in the next.
    EvalErrorSlot slot;
    EvalErrorScope scope(slot);
    AccCtx ctx;
    for (const Op& op : c.ops) {
      if (op.op == '+') {
        ctx.apply(c.f, FactId{op.fact}, op.v);
        // The state and the match list are filled separately; the list keeps arrival order and
        // null values too, since a replay has to see what the first run saw.
        ctx.match_list.emplace_back(FactId{op.fact}, op.v);
        continue;
      }
      auto m = std::find_if(ctx.match_list.begin(), ctx.match_list.end(),
                            [&](const auto& e) { return e.first.v == op.fact; });
      // Fatal on purpose: the iterator is dereferenced next, and a row that removes an unknown
      // fact is a mistake in the table.
      ASSERT_NE(m, ctx.match_list.end()) << c.name;
      // Copied before the erase, which invalidates the iterator.
      Value v = m->second;
      ctx.match_list.erase(m);
      // The match is already off the list here, so a replay leaves it out. In "collectList takes
      // the first equal", facts 1 and 3 both hold 5; reversing fact 3 drops the first equal entry,
      // fact 1's, leaving facts 2 and 3. A replay would have left facts 1 and 2, so the row also
      // shows that the reversal was accepted.
      if (!ctx.try_reverse(c.f, FactId{op.fact}, v)) {
        ctx.reset_state();
        // Replayed in arrival order, because some results depend on it: max keeps the first of
        // equal decimals and a NaN that came first.
        for (const auto& [f, x] : ctx.match_list) ctx.apply(c.f, f, x);
      }
    }
    // Must come before the error is taken, so that an overflow met while forming the result is
    // seen too.
    auto r = ctx.result_value(c.f, c.rk, c.scale, c.mode);
    EXPECT_EQ(store::debug(r), c.want) << c.name;
    if (!c.entries.empty()) {
      EXPECT_EQ(entries_of(ctx), c.entries) << c.name;
    }
    // Taken while `scope` is still open; after it closes, the call would read another slot.
    EXPECT_EQ(take_eval_error().value_or(""), c.error) << c.name;
  }
}

// The replay in the table test reads `match_list` right after `reset_state`, so a reset that also
// cleared the list would lose the matches. The result fact and the emitted flag must survive for
// the same kind of reason: they describe the node's output, not the running aggregate.
TEST(AccCtx, ResetKeepsNodeBookkeeping) {
  AccCtx c;
  c.apply(AccFunc::Max, FactId{1}, I(4));
  c.match_list.emplace_back(FactId{1}, I(4));
  c.result_fact = FactId{9};
  c.emitted = true;
  c.reset_state();
  EXPECT_FALSE(c.best.has_value());
  EXPECT_EQ(c.match_list.size(), 1u);
  EXPECT_EQ(c.result_fact, FactId{9});
  EXPECT_TRUE(c.emitted);
}

// Pins the exact key texts, since the sort order follows from their bytes. Long, Double, String
// and Boolean values become JSON objects; null and decimals use a plain debug-like form instead.
TEST(CanonKey, TextsAndByteOrder) {
  EXPECT_EQ(scalar_canon_key(I(-3)), R"({"type":"Long","fields":{"value":-3}})");
  EXPECT_EQ(scalar_canon_key(F(1.0)), R"({"type":"Double","fields":{"value":1.0}})");
  EXPECT_EQ(scalar_canon_key(F(1e16)), R"({"type":"Double","fields":{"value":1e16}})");
  EXPECT_EQ(scalar_canon_key(F(1.5e-5)), R"({"type":"Double","fields":{"value":1.5e-5}})");
  // The input holds a real quote and newline, while the raw string expects them as the
  // two-character escapes \" and \n.
  EXPECT_EQ(scalar_canon_key(Value::str("a\"b\n")), R"({"type":"String","fields":{"value":"a\"b\n"}})");
  EXPECT_EQ(scalar_canon_key(Value::boolean(true)), R"({"type":"Boolean","fields":{"value":true}})");
  EXPECT_EQ(scalar_canon_key(N()), "Null");
  // Units and scale both appear in the key, with the trailing zero of 1.50 kept.
  EXPECT_EQ(scalar_canon_key(D(150, 2)), "Dec { u: 150, s: 2 }");
  // Text order, not number order: -3, 10, 9; "ab c" before "ab".
  std::vector<std::string> keys = {scalar_canon_key(I(9)), scalar_canon_key(I(10)), scalar_canon_key(I(-3))};
  std::sort(keys.begin(), keys.end());
  // The keys first differ where the number starts, and '-' sorts before '1', which sorts before
  // '9'.
  EXPECT_EQ(keys, (std::vector<std::string>{scalar_canon_key(I(-3)), scalar_canon_key(I(10)), scalar_canon_key(I(9))}));
  // After "ab" one key goes on with a space and the other with its closing quote; the space is the
  // smaller byte, so the longer string comes first.
  EXPECT_LT(scalar_canon_key(Value::str("ab c")), scalar_canon_key(Value::str("ab")));
}

}  // namespace
}  // namespace varlox::engine
