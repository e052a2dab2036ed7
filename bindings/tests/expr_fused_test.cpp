// The one-pass evaluator against the node-at-a-time one: random trees over
// random columns a few chunks long, several trees per pass, with both
// instruction sets. Values (bit for bit), nulls and types must agree; a pass
// gives up exactly when some tree's own evaluation raises.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "expr/check.h"
#include "expr/error.h"
#include "expr/eval.h"
#include "expr/fused.h"

namespace varlox::expr {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The seed is fixed, and differential() starts a fresh Rng, so both instruction sets meet the same
// tables and trees and a failing trial number can be run again.
struct Rng {
  std::mt19937_64 g{20261218};
  // Gives 0 to n - 1, so n must be positive: n = 0 would be a division by zero.
  int64_t below(int64_t n) { return static_cast<int64_t>(g() % static_cast<uint64_t>(n)); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(g) < p; }
};

// Columns i, j (i64: rare extremes, zero divisors), f, g (f64: NaN, inf,
// -0), b (bool), s (utf8), each with nulls.
Ctx random_table(Rng& r, int64_t n) {
  Ctx c;
  c.rows = n;
  auto add = [&](const char* name, ColumnRef col) {
    c.names.push_back(name);
    c.types.push_back(col->type);
    c.columns.push_back(std::move(col));
  };
  auto fill = [&](Dt t, auto value) {
    ColumnBuilder b(t, n);
    uint8_t* v = b.with_validity();
    for (int64_t i = 0; i < n; ++i) {
      // The value is written before the row may be nulled, so null rows hold ordinary payloads,
      // zeros and extremes included, rather than one fixed filler.
      value(b, i);
      if (r.chance(0.15)) put_bit(v, i, false);
    }
    return b.finish();
  };
  const int64_t extremes[] = {kMin, kMax, int64_t{1} << 62, -(int64_t{1} << 62)};
  add("i", fill(Dt::I64, [&](ColumnBuilder& b, int64_t i) {
        // At this rate a column of 3000 rows holds about 2.4 extremes on average and one of 63
        // rows about 0.05, so overflow turns up in some trials without ending nearly all of them.
        // The other values run from -1000 to 1000.
        b.i64()[i] = r.chance(0.0008) ? extremes[r.below(4)] : r.below(2001) - 1000;
      }));
  // From -3 to 3, so about one row in seven is a zero divisor.
  add("j", fill(Dt::I64, [&](ColumnBuilder& b, int64_t i) { b.i64()[i] = r.below(7) - 3; }));
  const double specials[] = {0.0, -0.0, NAN, INFINITY, -INFINITY, 1e308, 2.5};
  add("f", fill(Dt::F64, [&](ColumnBuilder& b, int64_t i) {
        // The ordinary values are eighths from -125 to 124.875, which doubles hold exactly.
        b.f64()[i] = r.chance(0.2) ? specials[r.below(7)] : static_cast<double>(r.below(2000)) / 8 - 125;
      }));
  add("g", fill(Dt::F64, [&](ColumnBuilder& b, int64_t i) { b.f64()[i] = static_cast<double>(r.below(64)) / 4 - 8; }));
  add("b", fill(Dt::Bool, [&](ColumnBuilder& b, int64_t i) { put_bit(b.bits(), i, r.chance(0.5)); }));
  ColumnBuilder s(Dt::Utf8, n);
  uint8_t* sv = s.with_validity();
  // A row adds at most one byte, so n + 1 bytes hold even a column where each row is "x".
  grow_data(*s.st, 0, n + 1);
  for (int64_t i = 0; i < n; ++i) {
    bool x = r.chance(0.5);
    if (x) s.st->data[s.offsets()[i]] = 'x';
    // Offsets run on from the previous row: "x", "", "x" gives 0, 1, 1, 2 over the bytes "xx". A
    // row nulled below keeps its byte and its offsets.
    s.offsets()[i + 1] = s.offsets()[i] + (x ? 1 : 0);
    if (r.chance(0.15)) put_bit(sv, i, false);
  }
  add("s", s.finish());
  return c;
}

ExPtr bin(BinOp op, ExPtr a, ExPtr b) { return Ex::binary(op, std::move(a), std::move(b)); }
ExPtr un(UnOp op, ExPtr a) { return Ex::unary(op, std::move(a)); }

// Random trees of a requested type, with parts the chunk loop runs and
// parts it evaluates up front (text ops, fill_null, sqrt, casts to i64,
// rounding).
struct Gen {
  // Shared with the table builder, so tables and trees come from one stream; an extra draw
  // anywhere changes what follows it.
  Rng& r;

  // Returns a tree of integer type. Each nested call passes d - 1 and d <= 0 gives a leaf, so the
  // recursion ends; one call in five stops early, which makes lopsided trees.
  ExPtr i64(int d) {
    if (d <= 0 || r.chance(0.2)) {
      // Literals run from -4 to 4, so a constant zero can land on the right of FloorDiv or Rem.
      if (r.chance(0.25)) return Ex::literal(int64_t{r.below(9) - 4});
      return Ex::col(r.chance(0.6) ? "i" : "j");
    }
    switch (r.below(9)) {
      case 0: case 1: case 2: {
        static const BinOp ops[] = {BinOp::Add, BinOp::Sub, BinOp::Mul, BinOp::FloorDiv, BinOp::Rem};
        return bin(ops[r.below(5)], i64(d - 1), i64(d - 1));
      }
      case 3: return un(r.chance(0.5) ? UnOp::Neg : UnOp::Abs, i64(d - 1));
      case 4: return Ex::if_else(boolean(d - 1), i64(d - 1), i64(d - 1));
      case 5: return un(UnOp::Floor, i64(d - 1));
      // The last argument of cast picks the target: false gives integers here, true gives doubles
      // in f64().
      case 6: return Ex::cast(Ex::round(f64(d - 1), 0), false);
      case 7: return un(UnOp::StrLen, Ex::col("s"));
      default: return bin(BinOp::FillNull, i64(d - 1), Ex::literal(int64_t{5}));
    }
  }

  ExPtr num(int d) { return r.chance(0.5) ? i64(d) : f64(d); }

  ExPtr f64(int d) {
    if (d <= 0 || r.chance(0.2)) {
      if (r.chance(0.25)) return Ex::literal(r.chance(0.5) ? 2.5 : -0.0);
      return Ex::col(r.chance(0.6) ? "f" : "g");
    }
    switch (r.below(9)) {
      case 0: case 1: case 2: {
        static const BinOp ops[] = {BinOp::Add, BinOp::Sub, BinOp::Mul, BinOp::Div, BinOp::Rem, BinOp::Pow};
        BinOp op = ops[r.below(6)];
        if (r.chance(0.3)) return bin(op, i64(d - 1), f64(d - 1));  // mixed: read as doubles
        // The left side is a double, so the result is one too even when num() picks an integer.
        // With the branch above, integers appear on either side but not on both, which would make
        // Add an integer operation.
        return bin(op, f64(d - 1), num(d - 1));
      }
      case 3: {
        static const UnOp ops[] = {UnOp::Neg, UnOp::Abs, UnOp::Floor, UnOp::Ceil, UnOp::Sqrt};
        return un(ops[r.below(5)], f64(d - 1));
      }
      // The else branch is a double, so the result is one even when the other branch is an
      // integer.
      case 4: return Ex::if_else(boolean(d - 1), num(d - 1), f64(d - 1));
      case 5: return Ex::cast(i64(d - 1), true);
      case 6: return Ex::round(f64(d - 1), 1);
      default: return Ex::cast(f64(d - 1), true);
    }
  }

  ExPtr boolean(int d) {
    if (d <= 0 || r.chance(0.2)) return r.chance(0.2) ? Ex::literal(r.chance(0.5)) : Ex::col("b");
    switch (r.below(8)) {
      case 0: case 1: {
        static const BinOp ops[] = {BinOp::Eq, BinOp::Neq, BinOp::Lt, BinOp::LtEq, BinOp::Gt, BinOp::GtEq};
        return bin(ops[r.below(6)], num(d - 1), num(d - 1));
      }
      case 2: return bin(r.chance(0.5) ? BinOp::And : BinOp::Or, boolean(d - 1), boolean(d - 1));
      case 3: return un(UnOp::Not, boolean(d - 1));
      case 4: {
        // The text column is taken 30% of the time, and a number or a boolean 35% each.
        ExPtr x = r.chance(0.3) ? Ex::col("s") : r.chance(0.5) ? num(d - 1) : boolean(d - 1);
        return un(r.chance(0.5) ? UnOp::IsNull : UnOp::IsNotNull, std::move(x));
      }
      case 5: return Ex::if_else(boolean(d - 1), boolean(d - 1), boolean(d - 1));
      case 6: return bin(BinOp::StrStartsWith, Ex::col("s"), Ex::literal(std::string("x")));
      default: return bin(BinOp::Eq, boolean(d - 1), boolean(d - 1));
    }
  }

  ExPtr any(int d) {
    switch (r.below(3)) {
      case 0: return i64(d);
      case 1: return f64(d);
      default: return boolean(d);
    }
  }
};

// Row i of both columns agrees: nulls, and the values of valid rows (doubles
// bit for bit, except that any NaN matches any NaN: which operand's NaN an
// addition passes on depends on the order the compiler gives the operands).
bool same_row(const Column& x, const Column& y, int64_t i) {
  // Validity comes first, so what lies beneath a null is not compared. The switch goes by x's type
  // alone: the caller must already have checked that the types match.
  if (x.is_valid(i) != y.is_valid(i)) return false;
  if (!x.is_valid(i)) return true;
  switch (x.type) {
    case Dt::I64: return x.i64()[i] == y.i64()[i];
    case Dt::F64:
      // Comparing bytes tells 0.0 from -0.0, which == would call equal.
      return (std::isnan(x.f64()[i]) && std::isnan(y.f64()[i])) || std::memcmp(&x.f64()[i], &y.f64()[i], 8) == 0;
    case Dt::Bool: return x.bool_at(i) == y.bool_at(i);
    case Dt::Utf8: return x.str_at(i) == y.str_at(i);
  }
  return false;
}

std::string cell(const Column& c, int64_t i) {
  if (!c.is_valid(i)) return "null";
  switch (c.type) {
    case Dt::I64: return std::to_string(c.i64()[i]);
    case Dt::F64: {
      uint64_t u;
      std::memcpy(&u, &c.f64()[i], 8);
      // to_string prints six decimals, so two doubles that differ in their last bits can look
      // alike; the bits show the difference.
      return std::to_string(c.f64()[i]) + " (bits " + std::to_string(u) + ")";
    }
    case Dt::Bool: return c.bool_at(i) ? "true" : "false";
    case Dt::Utf8: return std::string(c.str_at(i));
  }
  return "?";
}

void differential(Fused::Isa isa) {
  Rng r;
  Gen gen{r};
  // 1024 and 1025 differ by a single row and 2049 is one more than twice 1024, so a last piece of
  // one row occurs; 63 rows leave the last bitmap byte partly used.
  const int64_t lengths[] = {1, 63, 1000, 1024, 1025, 2049, 3000};
  int passes = 0, gave_up = 0;
  for (int trial = 0; trial < 500; ++trial) {
    Ctx c = random_table(r, lengths[r.below(7)]);
    std::vector<ExPtr> trees;
    const int k = 1 + static_cast<int>(r.below(4));
    for (int t = 0; t < k; ++t) trees.push_back(gen.any(1 + static_cast<int>(r.below(4))));
    Fused fused(c, isa);
    std::vector<const Ex*> added;
    for (const ExPtr& t : trees) {
      // This stands outside the try below, so an error raised here fails the test instead of
      // counting as a tree that raises.
      check("t", *t, c);
      if (fused.add("t", *t)) added.push_back(t.get());
    }
    // Such a trial counts neither as a pass nor as given up.
    if (added.empty()) continue;
    auto out = fused.run();
    // The node-at-a-time results, or the first failure among the trees the
    // pass took.
    std::vector<ColumnRef> want;
    bool raised = false;
    for (const Ex* t : added) {
      try {
        // Broadcast to the table's length, so the row loop below can index a constant result like
        // any other.
        want.push_back(eval("t", *t, c).broadcast("t", c.rows));
      } catch (const Error&) {
        raised = true;
        break;
      }
    }
    // Checked both ways: giving up without a cause fails, and so does a result where a tree
    // raises. Past this point a result means that want has an entry for each added tree.
    ASSERT_EQ(!out.has_value(), raised) << trial << " " << render(*added[0]);
    if (!out) {
      ++gave_up;
      continue;
    }
    ++passes;
    for (size_t n = 0; n < added.size(); ++n) {
      const Column& got = *(*out)[n];
      const Column& exp = *want[n];
      ASSERT_EQ(got.type, exp.type) << render(*added[n]);
      ASSERT_EQ(got.length, c.rows);
      ASSERT_EQ(got.null_count, exp.null_count) << render(*added[n]);
      // The bitmap must be absent exactly when no row is null.
      ASSERT_EQ(got.validity == nullptr, got.null_count == 0);
      for (int64_t i = 0; i < c.rows; ++i)
        ASSERT_TRUE(same_row(got, exp, i)) << trial << " row " << i << " of " << c.rows << ": " << render(*added[n])
                                            << " got " << cell(got, i) << " want " << cell(exp, i);
    }
  }
  // Floors out of 500 trials, so the test cannot succeed by refusing nearly everything or by never
  // reaching an error.
  EXPECT_GE(passes, 200);
  EXPECT_GE(gave_up, 30);
}

TEST(ExprFused, AgreesWithNodeAtATimeEvaluation) { differential(Fused::Isa::Best); }
TEST(ExprFused, AgreesWithBaselineInstructionSet) { differential(Fused::Isa::Baseline); }

TEST(ExprFused, RefusesTreesThatAreNoWork) {
  Rng r;
  Ctx c = random_table(r, 10);
  std::vector<ExPtr> none;
  none.push_back(Ex::col("i"));
  none.push_back(un(UnOp::Floor, Ex::col("i")));                          // the column itself
  none.push_back(bin(BinOp::Add, Ex::literal(int64_t{1}), Ex::literal(int64_t{2})));  // a constant
  none.push_back(un(UnOp::Sqrt, Ex::col("f")));                           // nothing for the loop
  none.push_back(bin(BinOp::Add, Ex::literal(kMax), Ex::literal(int64_t{1})));  // a constant that raises
  Fused fused(c);
  for (const ExPtr& e : none) EXPECT_FALSE(fused.add("t", *e)) << render(*e);
  // Refused trees must leave nothing behind, and the same object must still accept a tree that
  // reads a column and computes on it.
  EXPECT_TRUE(fused.empty());
  EXPECT_TRUE(fused.add("t", *bin(BinOp::Add, Ex::col("i"), Ex::literal(int64_t{1}))));
}

}  // namespace
}  // namespace varlox::expr
