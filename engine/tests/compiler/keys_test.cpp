// Node-sharing keys and constraint renderings, byte for byte.
#include "fixture.h"

namespace varlox::engine::testing {
namespace {

// The key of compiled pattern `pat` of the only rule in `text`.
std::string key_of(const std::string& text, size_t pat, bool events = false) {
  auto e = make_engine(events);
  CompiledRule r = compile_one(*e, text);
  if (pat >= r.patterns.size()) return "<no pattern>";
  return e->pattern_key(r.patterns[pat], 0, pat);
}

std::string lhs_key(const std::string& lhs, size_t pat = 0, bool events = false) {
  return key_of("rule r when " + lhs + " then end", pat, events);
}

TEST(PatternKeys, OrdinaryPatterns) {
  struct Case {
    const char* lhs;
    size_t pat;
    const char* key;
  } cases[] = {
      {"A(x > 30)", 0, "0|Positive|b0|e0;0GtI64(30)"},
      // Eq coerces the literal to the field type; other operators print it as written.
      {"A(x == 5.7)", 0, "0|Positive|b0|e0;0EqI64(5)"},
      {"A(x == 5)", 0, "0|Positive|b0|e0;0EqI64(5)"},
      {"A(y == 5)", 0, "0|Positive|b0|e0;1EqF64(5.0)"},
      {"A(y > 5)", 0, "0|Positive|b0|e0;1GtI64(5)"},
      {"A(y > 5.0)", 0, "0|Positive|b0|e0;1GtF64(5.0)"},
      {"A(d == 0.1)", 0, "0|Positive|b0|e0;4EqDec { u: 1, s: 1 }"},
      {"A(s == \"a\\\"b\")", 0, "0|Positive|b0|e0;2EqStr(\"a\\\"b\")"},
      {"A(x > 1, s == \"a\")", 0, "0|Positive|b0|e0;0GtI64(1);2EqStr(\"a\")"},
      {"A(s == \"a\", x > 1)", 0, "0|Positive|b0|e0;2EqStr(\"a\");0GtI64(1)"},
      {"A(x in (1, 2))", 0, "0|Positive|b0|e0;0gOr(g0EqI64(1)g0EqI64(2))"},
      {"A(ns in (\"a\", null))", 0, "0|Positive|b0|e0;6gOr(g6EqStr(\"a\")g6EqNull)"},
      {"A(x not in (1, null))", 0, "0|Positive|b0|e0;0NeI64(1);0unk3"},
      {"A(n == null, ns != null)", 0, "0|Positive|b0|e0;5isnullfalse;6isnulltrue"},
      {"A($v : x, y > $v)", 0, "0|Positive|b1|e0;1Gt$v@0.0"},
      {"A($v : x) B($w : y, x == $v)", 1, "1|Positive|b2|e0;0Eq$v@0.0"},
      {"A(s matches \"a.*\", s contains \"bc\")", 0, "0|Positive|b0|e0;2ma.*;2cbc"},
      {"A() from entry-point \"s\"", 0, "0|Positive|b0|e1"},
      {"A() not B(x > 1)", 1, "1|Not|b0|e0;0GtI64(1)"},
      {"A() not( B(x > 1) and T() )", 1, "1|Positive|b0|e0;0GtI64(1)"},
      {"A() not( B(x > 1) and T() )", 3, "SN|Not|2|1"},
      {"A() exists( B() and T() and Order() )", 4, "SN|Exists|3|1"},
  };
  for (const Case& c : cases) EXPECT_EQ(lhs_key(c.lhs, c.pat), c.key) << c.lhs;
}

TEST(PatternKeys, ArithmeticAndGroupRenderings) {
  struct Case {
    const char* lhs;
    const char* key;
  } cases[] = {
      {"A(x + 2 > y)", "0|Positive|b0|e0;0ar((f0+LI64(2))Gtf1)"},
      {"A(x / 2 > 3)", "0|Positive|b0|e0;0ar((f0/LI64(2))GtLI64(3))"},
      {"A(-x < 2.5)", "0|Positive|b0|e0;0ar(-(f0)LtLF64(2.5))"},
      {"A(d + 1 > 2)", "0|Positive|b0|e0;4ar((f4+LI64(1))DGtLI64(2))"},
      {"A(2 * y > x)", "0|Positive|b0|e0;1ar((LI64(2)*f1)Gtf0)"},
      {"A(x == 1 || y in (2, 3))", "0|Positive|b0|e0;0gOr(g0EqI64(1)g1infalse[I64(2), I64(3)])"},
      {"A(x > 1 || d >= 1.5)", "0|Positive|b0|e0;0gOr(g0GtI64(1)g4GeDec { u: 15, s: 1 })"},
      {"A(x > 1 || n == null)", "0|Positive|b0|e0;0gOr(g0GtI64(1)g5isnullfalse)"},
      {"A(!(x > 1 && s matches \"a\"))", "0|Positive|b0|e0;0gNot(gAnd(g0GtI64(1)g2ma))"},
      {"A(s contains \"q\" || n != null)", "0|Positive|b0|e0;2gOr(g2cqg5isnulltrue)"},
  };
  for (const Case& c : cases) EXPECT_EQ(lhs_key(c.lhs), c.key) << c.lhs;
  EXPECT_EQ(lhs_key("B($b : x) A(x + $b > 1)", 1), "0|Positive|b0|e0;0ar((f0+v$b@0.0)GtLI64(1))");
  EXPECT_EQ(lhs_key("B($b : x) A(x > 1 || y < $b)", 1), "0|Positive|b0|e0;0gOr(g0GtI64(1)g1Lt$b@0.0)");
}

TEST(PatternKeys, TemporalAccumulateQuery) {
  EXPECT_EQ(lhs_key("$e : E() F(this after[0ms, 10s] $e)", 1, true), "3|Positive|b0|e0;0tmptrue0:10000@0.0");
  EXPECT_EQ(lhs_key("$e : E() F(this before[1s, 2s] $e)", 1, true), "3|Positive|b0|e0;0tmpfalse1000:2000@0.0");
  EXPECT_EQ(lhs_key("$e : E() E(this during $e)", 1, true), "2|Positive|b0|e0;0alnDuring[]@0.0dSome(1)/Some(1)");
  EXPECT_EQ(lhs_key("$e : F() E(this coincides[5ms] $e)", 1, true), "2|Positive|b0|e0;0alnCoincides[5]@0.0dSome(1)/None");
  EXPECT_EQ(lhs_key("accumulate(Order($a : amount); $t : sum($a))", 1),
            "4|Positive|b1|e0|accSum:$a:Some(0):wNone:gNone:wlNone");
  EXPECT_EQ(lhs_key("accumulate(Order() over window:length(3); $n : count())", 1),
            "4|Positive|b0|e0|accCount::None:wNone:gNone:wlSome(3)");
  EXPECT_EQ(lhs_key("groupby(Order($c : cust, $a : amount); $c; $t : sum($a))", 1),
            "4|Positive|b9|e0|accSum:$a:Some(0):wNone:gSome(3):wlNone");
  const std::string q = "query p(long $a) B(x == $a) end\n";
  EXPECT_EQ(key_of(q + "rule r when ?p($x;) then end", 1), "QCE|0|U1");
  EXPECT_EQ(key_of(q + "rule r when ?p(1;) then end", 1), "QCE|0|priv0.1");
  EXPECT_EQ(key_of(q + "rule r when A($v : x) ?p($v;) then end", 1), "QCE|0|priv0.1");
}

}  // namespace
}  // namespace varlox::engine::testing
