// Compiled constraints evaluated over facts in a real fact store: the
// single-fact (alpha) tests with their three-valued groups, and the join
// environment's keys, tests and timing answers.
#include <limits>

#include "propagate/join_env_impl.h"
#include "store/value_text.h"
#include "fixture.h"
#include "engine/engine_internals.h"

namespace varlox::engine::testing {
namespace {

using network::Tuple;

// An engine holding the one rule "rule r when <lhs> then end".
struct Rig {
  std::unique_ptr<Engine> e;
  explicit Rig(const std::string& lhs, bool events = false) : e(make_engine(events)) {
    internals(*e).rules.push_back(compile_one(*e, "rule r when " + lhs + " then end"));
  }
  FactId add(uint32_t type, std::vector<Value> vals) {
    auto f = internals(*e).store.insert(TypeId(type), std::move(vals));
    EXPECT_TRUE(f.has_value());
    return *f;
  }
  // A(x i64, y f64, s String, b bool, d decimal(10,2), n i64?, ns String?)
  FactId a(int64_t x, double y, std::optional<int64_t> n = std::nullopt,
           std::optional<std::string> ns = std::nullopt, std::string s = "abc") {
    return add(0, {Value::i64(x), Value::f64(y), Value::str(s), Value::boolean(false), Value::dec(100, 2),
                   n ? Value::i64(*n) : Value::null(), ns ? Value::str(*ns) : Value::null()});
  }
  FactId b(int64_t x, double y, std::string z = "z") { return add(1, {Value::i64(x), Value::f64(y), Value::str(z)}); }
  // T(i i64, f f64, s String, d decimal(10,2), ni i64?)
  FactId t(int64_t i, double f, std::string s = "s") {
    return add(5, {Value::i64(i), Value::f64(f), Value::str(s), Value::dec(0, 2), Value::null()});
  }
  bool alpha(size_t pat, FactId f) const { return internals(*e).prop.network_state().alpha_passes_fields(0, pat, f); }
  JoinEnvImpl env() const { return JoinEnvImpl(internals(*e).store, internals(*e).rules[0], 0, false); }
};

TEST(AlphaTests, ThreeValuedGroupsAndSimpleTests) {
  using N = std::optional<int64_t>;
  using S = std::optional<std::string>;
  struct Case {
    const char* lhs;
    N n;
    S ns;
    bool want;
  } cases[] = {
      // unknown || false is unknown: only true passes.
      {"A(n > 5 || ns == null)", std::nullopt, "3", false},
      {"A(n > 5 || ns == null)", std::nullopt, std::nullopt, true},
      {"A(n > 5 || ns == null)", 6, "3", true},
      // Neither a test nor its negation lets a null through.
      {"A(!(n > 5))", std::nullopt, "x", false},
      {"A(n > 5)", std::nullopt, "x", false},
      {"A(!(n > 5))", 3, "x", true},
      // In-lists holding null, inside a group and outside one.
      {"A(x < 0 || n in (1, 2, null))", 3, "x", false},
      {"A(x < 0 || n in (1, 2, null))", 1, "x", true},
      {"A(n in (1, 2, null))", 3, "x", false},
      {"A(n in (1, 2, null))", 2, "x", true},
      {"A(!(n not in (1, null)))", 3, "x", false},  // not(unknown)
      {"A(!(n not in (1, null)))", 1, "x", true},   // not(false)
      {"A(!(n not in (1, 2)))", 3, "x", false},     // not(true)
      {"A(x not in (1, null))", 3, "x", false},     // the null member never passes
      {"A(x not in (7, 8))", 3, "x", true},
      // matches / contains on null and on text.
      {"A(ns matches \"a.*\")", 1, std::nullopt, false},
      {"A(ns matches \"a.*\")", 1, "abc", true},
      {"A(ns matches \"a.*\")", 1, "xabc", false},
      {"A(ns != null)", 1, "", true},
      {"A(ns contains \"\")", 1, "", true},
      {"A(ns contains \"bc\" || n == null)", 1, "xbcx", true},
      {"A(ns contains \"bc\" || n == null)", 1, std::nullopt, false},  // unknown || false
      // Literal comparisons and arithmetic on the fact itself (x = 5, y = 6.5).
      {"A(x + 2 > y)", 1, "x", true},
      {"A(x * 2 > y * 2)", 1, "x", false},
      {"A(d >= 1, d < 1.5)", 1, "x", true},
      {"A(n == null)", std::nullopt, "x", true},
      {"A(n == null)", 0, "x", false},
      {"A(n != 3)", std::nullopt, "x", false},  // a null field fails every literal comparison
  };
  for (const Case& c : cases) {
    Rig rig(c.lhs);
    FactId f = rig.a(5, 6.5, c.n, c.ns);
    EXPECT_EQ(rig.alpha(0, f), c.want) << c.lhs << " n=" << (c.n ? std::to_string(*c.n) : "null")
                                       << " ns=" << c.ns.value_or("null");
  }
}

TEST(AlphaTests, SameFactBindingsTypeAndEntryPoint) {
  {
    // Equality between an integer field and a double binding of the same
    // fact truncates; other operators compare as doubles.
    Rig eq("B($a : y, x == $a)");
    EXPECT_TRUE(eq.alpha(0, eq.b(2, 2.9)));
    EXPECT_FALSE(eq.alpha(0, eq.b(3, 2.9)));
    Rig ge("B($a : y, x >= $a)");
    EXPECT_FALSE(ge.alpha(0, ge.b(2, 2.9)));
  }
  {
    Rig rig("A() from entry-point \"s\"");
    FactId f = rig.a(1, 1.0);
    EXPECT_FALSE(rig.alpha(0, f));  // inserted through DEFAULT
    internals(*rig.e).fact_entry_point.assign(f.v + 1, 0);
    internals(*rig.e).fact_entry_point[f.v] = internals(*rig.e).entry_point_index.at("s");
    EXPECT_TRUE(rig.alpha(0, f));
    EXPECT_FALSE(rig.alpha(0, rig.b(1, 1.0)));  // another type
  }
  {
    // Join tests are left to the join: an alpha check skips them.
    Rig rig("A($x : x) B(x > $x, y > 1.0)");
    EXPECT_TRUE(rig.alpha(1, rig.b(0, 2.0)));
    EXPECT_FALSE(rig.alpha(1, rig.b(0, 0.5)));
  }
}

std::string key_text(const network::Key& k) {
  if (!k) return "none";
  std::string out = "[";
  for (size_t i = 0; i < k->size(); ++i) {
    if (i) out += ", ";
    out += store::debug((*k)[i]);
  }
  return out + "]";
}

TEST(JoinEnv, EqualityKeysAndTests) {
  Rig rig("$b : B($bx : x, $bz : z) T(i == $bx, s == $bz, f >= 1.0)");
  FactId b = rig.b(7, 0.5, "k");
  FactId good = rig.t(7, 2.0, "k");
  FactId low = rig.t(7, 0.5, "k");   // fails the literal test
  FactId other = rig.t(8, 2.0, "k");  // fails the join
  JoinEnvImpl env = rig.env();
  Tuple left{b};
  // Left and right keys line up: the other fact's field, then the own field.
  EXPECT_EQ(key_text(env.key_of_left(0, left)), "[I64(7), Str(\"k\")]");
  EXPECT_EQ(key_text(env.key_of_right(0, good)), "[I64(7), Str(\"k\")]");
  EXPECT_TRUE(env.allowed(0, left, good));
  EXPECT_FALSE(env.allowed(0, left, low));
  EXPECT_FALSE(env.allowed(0, left, other));
  EXPECT_EQ(env.pattern_count(), 2u);

  Rig plain("B() T(f > 1.0)");
  JoinEnvImpl penv = plain.env();
  FactId pb = plain.b(1, 1.0);
  EXPECT_EQ(key_text(penv.key_of_left(0, Tuple{pb})), "none");
  EXPECT_EQ(key_text(penv.key_of_right(0, plain.t(1, 2.0))), "none");
}

TEST(JoinEnv, IntegerDoubleEqualityTruncates) {
  Rig eq("B($y : y) T(i == $y)");
  Tuple left{eq.b(0, 4.7)};
  EXPECT_TRUE(eq.env().allowed(0, left, eq.t(4, 0.0)));
  EXPECT_FALSE(eq.env().allowed(0, left, eq.t(5, 0.0)));
  Rig ge("B($y : y) T(i >= $y)");
  Tuple gleft{ge.b(0, 4.7)};
  EXPECT_FALSE(ge.env().allowed(0, gleft, ge.t(4, 0.0)));  // 4.0 >= 4.7
  EXPECT_TRUE(ge.env().allowed(0, gleft, ge.t(5, 0.0)));
}

TEST(JoinEnv, RangeIndexAndAllowedCe) {
  Rig rig("$a : A($ax : x) not B(x < $ax, z == \"q\")");
  const CompiledPattern& nb = internals(*rig.e).rules[0].patterns[1];
  EXPECT_EQ(nb.index_kind, static_cast<uint8_t>(CmpOp::Lt));
  EXPECT_EQ(nb.range_cmp, 0u);
  FactId a = rig.a(5, 0.0);
  FactId big = rig.b(9, 0.0, "q");
  FactId big_r = rig.b(9, 0.0, "r");
  JoinEnvImpl env = rig.env();
  Tuple left{a};
  EXPECT_EQ(key_text(env.key_of_left(0, left)), "[I64(5)]");
  EXPECT_EQ(key_text(env.key_of_right(0, big)), "[I64(9)]");
  EXPECT_FALSE(env.allowed(0, left, big));
  EXPECT_TRUE(env.allowed_ce(0, left, big));     // the range test is the index's
  EXPECT_FALSE(env.allowed_ce(0, left, big_r));  // the other tests still run
  EXPECT_TRUE(env.allowed(0, left, rig.b(4, 0.0, "q")));
}

TEST(JoinEnv, TemporalKeysAndNotFireTime) {
  // E(ts, dur) and F(ts, v) are event types; E has a duration field.
  Rig rig("$e : E() F(this after[1s, 10s] $e, v == 3)", true);
  FactId e = rig.add(2, {Value::i64(1000), Value::i64(5)});
  FactId f = rig.add(3, {Value::i64(4000), Value::i64(3)});
  FactId far = rig.add(3, {Value::i64(20000), Value::i64(3)});
  JoinEnvImpl env = rig.env();
  Tuple left{e};
  EXPECT_EQ(key_text(env.key_of_left(0, left)), "[I64(1000)]");
  EXPECT_EQ(key_text(env.key_of_right(0, f)), "[I64(4000)]");
  EXPECT_TRUE(env.allowed(0, left, f));
  EXPECT_FALSE(env.allowed(0, left, far));
  EXPECT_EQ(env.not_fire_time(0, left), 11000u);  // anchor timestamp + second bound

  struct Case {
    const char* op;
    std::optional<uint64_t> want;
  } cases[] = {
      {"after[5s, 30s]", 31000},
      {"before[0s, 10s]", 1000},
      {"before[1s, 10s]", std::nullopt},
      {"coincides", std::nullopt},
  };
  for (const Case& c : cases) {
    Rig nr(std::string("$e : E() not F(this ") + c.op + " $e)", true);
    FactId ne = nr.add(2, {Value::i64(1000), Value::i64(0)});
    EXPECT_EQ(nr.env().not_fire_time(0, Tuple{ne}), c.want) << c.op;
  }
}

TEST(JoinEnv, AllenRelations) {
  using A = drl::AllenOp;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    uint8_t op;
    std::vector<int64_t> bounds;
    int64_t s1, e1, s2, e2;
    bool want;
  } cases[] = {
      {A::After, {1, 10}, 15, 15, 0, 5, true},
      {A::After, {1, 10}, 16, 16, 0, 5, false},
      {A::After, {1, 10}, 5, 5, 0, 5, false},
      {A::Before, {0, 5}, 0, 2, 4, 9, true},
      {A::Coincides, {}, 3, 7, 3, 7, true},
      {A::Coincides, {}, 3, 7, 4, 7, false},
      {A::Coincides, {1}, 3, 7, 4, 8, true},
      {A::Coincides, {1, 0}, 3, 7, 4, 8, false},
      {A::Meets, {}, 0, 5, 5, 9, true},
      {A::MetBy, {}, 5, 9, 0, 5, true},
      {A::Overlaps, {}, 0, 5, 3, 9, true},
      {A::Overlaps, {1}, 0, 5, 3, 9, false},  // overlap 2 > 1
      {A::OverlappedBy, {}, 3, 9, 0, 5, true},
      {A::During, {}, 2, 3, 0, 5, true},
      {A::During, {}, 0, 3, 0, 5, false},
      {A::During, {0, 1, 2, 2}, 1, 3, 0, 5, true},
      {A::Includes, {}, 0, 5, 2, 3, true},
      {A::Starts, {}, 0, 3, 0, 5, true},
      {A::StartedBy, {}, 0, 5, 0, 3, true},
      {A::Finishes, {}, 2, 5, 0, 5, true},
      {A::FinishedBy, {}, 0, 5, 2, 5, true},
      {13, {1, 10}, 15, 15, 0, 5, true},  // unknown codes read as After
      // Extreme timestamps do not overflow.
      {A::After, {0, kMax}, kMax, kMax, kMin, kMin, false},
      {A::Meets, {}, kMin, kMax, kMin, kMax, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(eval_allen(c.op, c.bounds, c.s1, c.e1, c.s2, c.e2), c.want)
        << int(c.op) << " " << c.s1 << " " << c.e1 << " " << c.s2 << " " << c.e2;
}

TEST(JoinEnv, LeftUpdateOptimization) {
  struct Case {
    const char* last;
    bool want;
  } cases[] = {
      {"T(i == $ax, f > $by)", false},
      {"T(i == $ax, f == $by)", true},
      {"T(f > $by)", true},
      {"T(i > 1, f > 1.0)", true},
  };
  for (const Case& c : cases) {
    Rig rig(std::string("$a : A($ax : x) $b : B($by : y) ") + c.last);
    EXPECT_EQ(rig.env().left_update_optimization(1), c.want) << c.last;
  }
}

}  // namespace
}  // namespace varlox::engine::testing
