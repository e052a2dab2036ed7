// Node-sharing keys and constraint renderings, byte for byte.
#include "fixture.h"
#include "engine/engine_internals.h"

namespace varlox::engine::testing {
namespace {

// The key of compiled pattern `pat` of the only rule in `text`.
std::string key_of(const std::string& text, size_t pat, bool events = false) {
  auto e = make_engine(events);
  CompiledRule r = compile_one(*e, text);
  if (pat >= r.patterns.size()) return "<no pattern>";
  return pattern_key(e->fact_store().schemas, r.patterns[pat], 0, pat);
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

// A searched text or a regular expression is the user's text inside a key:
// the key's separators (and the escape character) in it are escaped, so
// that it cannot end a piece early and two constraint lists never meet in
// one key. Texts without them render as they are (see above).
TEST(PatternKeys, UserTextsCannotForgeSeparators) {
  struct Case {
    const char* lhs;
    const char* key;
  } cases[] = {
      {"A(s contains \"a;0EqI64(1)\")", "0|Positive|b0|e0;2ca\\;0EqI64(1)"},
      {"A(s contains \"a\", x == 1)", "0|Positive|b0|e0;2ca;0EqI64(1)"},
      {"A(s matches \"a|b\")", "0|Positive|b0|e0;2ma\\|b"},
      {"A(s contains \"a\\\\;b\")", "0|Positive|b0|e0;2ca\\\\\\;b"},
      {"A(s contains \"x|accSum\")", "0|Positive|b0|e0;2cx\\|accSum"},
      // Inside a group the members follow each other with no separator: a
      // member begins with 'g' and the group ends at ')'.
      {"A(s contains \"xg2cy\" || x == 1)", "0|Positive|b0|e0;2gOr(g2cx\\g2cyg0EqI64(1))"},
      {"A(s contains \"x\" || s contains \"y\" || x == 1)", "0|Positive|b0|e0;2gOr(g2cxg2cyg0EqI64(1))"},
      {"A(s matches \"(a)\" || x == 1)", "0|Positive|b0|e0;2gOr(g2m(a\\)g0EqI64(1))"},
  };
  for (const Case& c : cases) EXPECT_EQ(lhs_key(c.lhs), c.key) << c.lhs;
}

// Rules load with nodes of their own where only an unescaped text would
// have made their keys equal, and the literal pass keeps the equality
// literals of such patterns apart.
TEST(PatternKeys, ForgedSeparatorsShareNothing) {
  struct Case {
    const char* first;
    const char* second;
    std::size_t sites, nodes;
  } cases[] = {
      {"A(s contains \"a;0EqI64(1)\")", "A(s contains \"a\", x == 1)", 2, 0},
      {"A(s contains \"xg2cy\" || x == 1)", "A(s contains \"x\" || s contains \"y\" || x == 1)", 2, 0},
      // A join that would take over an accumulate node.
      {"B() accumulate(A(s contains \"x\"); $n : count())",
       "B() A(s contains \"x|accCount::None:wNone:gNone:wlNone\")", 1, 2},
  };
  for (const Case& c : cases) {
    for (int order = 0; order < 2; ++order) {
      auto e = make_engine();
      const char* a = order ? c.second : c.first;
      const char* b = order ? c.first : c.second;
      e->add_rules_drl(std::string("rule r1 when ") + a + " then end\nrule r2 when " + b + " then end");
      EXPECT_EQ(internals(*e).prop.network_state().alpha_sites.size(), c.sites) << a << " / " << b;
      EXPECT_EQ(internals(*e).prop.network_state().nodes.size(), c.nodes) << a << " / " << b;
    }
  }
  // x == 5.7 on the integer field follows the searched text "a" and y == 1;
  // it must not meet r1's x == 5, which follows another text.
  auto e = make_engine();
  e->add_rules_drl(R"drl(rule r1 when A(s contains "a;1|Eq|I64(1)", x == 5) then end
rule r2 when A(s contains "a", y == 1, x == 5.7) then end)drl");
  EXPECT_EQ(internals(*e).rules[1].patterns[0].cmps[2].test.operand.lit, Value::f64(5.7));
}

}  // namespace
}  // namespace varlox::engine::testing
