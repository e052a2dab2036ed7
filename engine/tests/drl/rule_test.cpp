// Rule declarations (names, attributes, salience), right-hand-side actions
// and query declarations.
#include <gtest/gtest.h>

#include "drl_test_util.h"

namespace {

using drl_test::err;
using varlox::drl::DrlFile;
using drl_test::outcome;
using drl_test::parse_ok;

// Unlike a table of bare conditions, each row holds a complete source, because rule headers,
// queries and several declarations are under test.
struct Case {
  const char* src;
  const char* want;  // the dump, or "ERR <message @line:col>"
};

// Parses once for the dump and, on failure, again through err to get the message with its
// position. The "ERR " prefix is put back since err returns the message alone. Line and column
// both stay in the text, and errors that have no position come through without one.
std::string run(const char* src) {
  std::string out = outcome(src);
  if (out.rfind("ERR ", 0) == 0) return "ERR " + err(src);
  return out;
}

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(run(c.src), c.want) << c.src;
}

// A signed integer gives Int, while a parenthesis or a binding gives Expr, so -5 is Int(-5) but
// (-5) is Expr(-5). A missing salience counts as 0 and a repeated one overwrites the earlier
// value. An expression has at most two terms joined by +, - or *, so ($s + 1 + 2) fails at its
// second plus.
TEST(DrlRule, HeaderAndAttributes) {
  // A literal without parentheses ends the salience, so in salience 10 + 1 the plus is read as the
  // next attribute and refused as such. A value of the wrong type is reported at the token after
  // it: 1.5 covers columns 17 to 19 and the error is at "when", column 21. A number out of range
  // is reported at the number itself, column 17. If the input ends too early, the position is that
  // of the last token, as with "rule r" at 1:6.
  check({
      {"rule r when then end", "rule \"r\" key 0 decl 0 salience Int(0)\n"},
      {"rule \"a b\" salience -5 agenda-group \"g\" no-loop when then end",
       "rule \"a b\" key 0 decl 0 salience Int(-5) agenda-group \"g\" no-loop\n"},
      {"rule r salience (-5) when then end", "rule \"r\" key 0 decl 0 salience Expr(-5)\n"},
      {"rule r salience $s when then end", "rule \"r\" key 0 decl 0 salience Expr($s)\n"},
      {"rule r salience ($s * 2) when then end", "rule \"r\" key 0 decl 0 salience Expr($s * 2)\n"},
      {"rule r salience $s * 2 when then end", "rule \"r\" key 0 decl 0 salience Expr($s * 2)\n"},
      {"rule r salience (3 - $s) when then end", "rule \"r\" key 0 decl 0 salience Expr(3 - $s)\n"},
      {"rule r salience $a + -2 when then end", "rule \"r\" key 0 decl 0 salience Expr($a + -2)\n"},
      {"rule r salience 1 salience 2 when then end", "rule \"r\" key 0 decl 0 salience Int(2)\n"},
      {"rule r no-loop false when then end", "rule \"r\" key 0 decl 0 salience Int(0)\n"},
      {"rule r no-loop true no-loop when then end", "rule \"r\" key 0 decl 0 salience Int(0) no-loop\n"},
      {"rule r salience 1.5 when then end", "ERR salience must be an int or (expr), got F64(1.5) @1:21"},
      {"rule r salience \"x\" when then end", "ERR salience must be an int or (expr), got Str(\"x\") @1:21"},
      {"rule r salience ($s / 2) when then end", "ERR expected \")\", got / @1:21"},
      {"rule r salience ($s + 1 + 2) when then end", "ERR expected \")\", got + @1:25"},
      {"rule r salience 10 + 1 when then end", "ERR expected rule attribute or 'when', got Some(\"+\") @1:20"},
      {"rule r salience (foo) when then end",
       "ERR salience terms are int literals or bindings, got Some(\"foo\") @1:18"},
      {"rule r salience (1.5) when then end", "ERR salience terms are int literals or bindings, got Some(\"1.5\") @1:18"},
      {"rule r salience (-1.5) when then end",
       "ERR salience terms are int literals or bindings, got F64(-1.5) @1:22"},
      {"rule r salience ($s *", "ERR salience terms are int literals or bindings, got None @1:21"},
      {"rule r salience 9223372036854775808 when then end",
       "ERR integer number too large: 9223372036854775808 (only -9223372036854775808 is representable) @1:17"},
      {"rule r salience -9223372036854775808 when then end",
       "rule \"r\" key 0 decl 0 salience Int(-9223372036854775808)\n"},
      {"rule r agenda-group g when then end", "ERR agenda-group takes a string name, got Ident(\"g\") @1:21"},
      {"rule r \"x\" when then end", "ERR expected rule attribute or 'when', got Some(\"\\\"x\\\"\") @1:8"},
      {"rule r lock-on-active true when then end",
       "ERR expected rule attribute or 'when', got Some(\"lock\") @1:8"},
      {"rule r", "ERR expected rule attribute or 'when', got None @1:6"},
      {"rule 5 when then end", "ERR expected rule name, got 5 @1:6"},
      {"rule", "ERR unexpected end of input @1:1"},
      {"package p; rule r when then end", "ERR expected keyword \"rule\", got package @1:1"},
      {"rule r when A() then", "ERR expected RHS statement, got None @1:17"},
  });
}

// Rules and queries share both counters. A expands to two branches with keys 0 and 1, Q takes key
// 2 and B key 3. By declaration A is 0, Q uses up 1 and B is 2, even though rules and queries are
// kept in separate lists.
TEST(DrlRule, OrderKeysAndDeclarationIndexes) {
  DrlFile f = parse_ok(
      "rule A when X() or Y() then end\n"
      "query Q X() end\n"
      "rule B when then end\n");
  // Both sizes are asserted before the elements are read, so a wrong count ends the test instead
  // of indexing past the end.
  ASSERT_EQ(f.rules.size(), 3u);
  ASSERT_EQ(f.queries.size(), 1u);
  EXPECT_EQ(f.rules[0].order_key, 0u);
  EXPECT_EQ(f.rules[1].order_key, 1u);
  EXPECT_EQ(f.queries[0].order_key, 2u);
  EXPECT_EQ(f.rules[2].order_key, 3u);
  EXPECT_EQ(f.rules[0].decl_index, 0u);
  EXPECT_EQ(f.rules[1].decl_index, 0u);
  EXPECT_EQ(f.rules[2].decl_index, 2u);
}

// A modify block unfolds into one Set per setter followed by a single Update, and an empty block
// leaves just the Update. A setter called directly on a binding gives a Set with no Update.
TEST(DrlRule, Actions) {
  // "rule r when then " is 17 characters long, so the statements start at column 18 and the
  // expected columns count from there.
  auto rhs = [](const char* statements) {
    // The joined string is a temporary that lives until the end of the full expression. The
    // pointer is therefore valid throughout the call to run, which returns a string of its own.
    return run((std::string("rule r when then ") + statements + " end").c_str());
  };
  // For accepted rows want holds just the action lines; the header line is added in the loop.
  // Field names come from accessors by dropping "set", "get" or "is" and lowering the first letter
  // left over: setURL gives uRL, isActive gives active, and setup gives up because the fourth
  // letter need not be a capital. An accessor with nothing after the prefix, such as get() or
  // set(3), is refused.
  struct RhsCase {
    const char* statements;
    const char* want;
  } cases[] = {
      {"insert(new T());", "  then Insert T()\n"},
      {"insertLogical(new T(1, \"s\", $x, $p.getAge()));",
       "  then InsertLogical T(Lit(I64(1)), Lit(Str(\"s\")), Var(\"$x\"), Getter { var: \"$p\", field: \"age\" })\n"},
      {"insert(new T(-5, -$x, 3 - 5 - 1, 2 * (1 + 2), 7 % 2, - -1));",
       "  then Insert T(Lit(I64(-5)), Neg(Var(\"$x\")), ((Lit(I64(3)) - Lit(I64(5))) - Lit(I64(1))), "
       "(Lit(I64(2)) * (Lit(I64(1)) + Lit(I64(2)))), (Lit(I64(7)) % Lit(I64(2))), Neg(Lit(I64(-1))))\n"},
      {"modify($x){}", "  then Update $x\n"},
      {"modify($x){ setA(1), setB($y) }", "  then Set $x.a = Lit(I64(1))\n  then Set $x.b = Var(\"$y\")\n  then Update $x\n"},
      {"$x.setAge($y.getAge() + 1);",
       "  then Set $x.age = (Getter { var: \"$y\", field: \"age\" } + Lit(I64(1)))\n"},
      {"$x.setURL($p.isActive()); $x.set_x(1); $x.setup(null);",
       "  then Set $x.uRL = Getter { var: \"$p\", field: \"active\" }\n  then Set $x._x = Lit(I64(1))\n"
       "  then Set $x.up = Lit(Null)\n"},
      {"retract($x); delete($y); update($z);", "  then Delete $x\n  then Delete $y\n  then Update $z\n"},
      {"varlo.setFocus(\"g\");", "  then SetFocus \"g\"\n"},
      // Refusals.
      {"insert(new T(1,));", "ERR expected literal, got ) @1:33"},
      {"insert(new T(1;));", "ERR expected ',' or ')', got ; @1:32"},
      {"insert(T(1));", "ERR expected keyword \"new\", got T @1:25"},
      {"insert(new T(foo));", "ERR expected literal, got foo @1:31"},
      {"modify($x){ setA(1) };", "ERR expected RHS statement, got Some(\";\") @1:39"},
      {"modify($x){ setA(1) setB(2) }", "ERR expected ',' or '}', got setB @1:38"},
      {"update(x);", "ERR expected $binding, got x @1:25"},
      {"varlo.halt();", "ERR varlo.halt: only setFocus is in the certified subset (D-106) @1:24"},
      {"varlo.setFocus(g);", "ERR setFocus takes a string group name, got Ident(\"g\") @1:33"},
      {"$x.age(3);", "ERR expected setter, got age"},
      {"modify($x){ set(3) }", "ERR expected setter, got set"},
      {"$x.setA($y.size());", "ERR unsupported method call .size() (only getters) @1:35"},
      {"$x.setA($y.get());", "ERR unsupported method call .get() (only getters) @1:34"},
      {"$x.setA($y.is());", "ERR unsupported method call .is() (only getters) @1:33"},
      {"$x.setA($y.getA(1));", "ERR expected \")\", got 1 @1:34"},
      {"\"s\";", "ERR expected RHS statement, got Some(\"\\\"s\\\"\") @1:18"},
      {"5;", "ERR expected RHS statement, got Some(\"5\") @1:18"},
      {"halt();", "ERR expected RHS statement, got Some(\"halt\") @1:18"},
  };
  for (const RhsCase& c : cases) {
    const std::string got = rhs(c.statements);
    const std::string want = c.want;
    // Errors are compared whole, as they have no header line in front of them.
    if (want.rfind("ERR ", 0) == 0) {
      EXPECT_EQ(got, want) << c.statements;
    } else {
      // The wrapper writes the same rule without attributes for each row, so this header is fixed:
      // key 0, declaration 0 and the default salience.
      EXPECT_EQ(got, "rule \"r\" key 0 decl 0 salience Int(0)\n" + want) << c.statements;
    }
  }
}

// A query keeps its alternatives as numbered branches under one order key, where a rule is split
// into separate entries. A branch with no patterns is refused, whether the whole body is empty or
// just the part after "or".
TEST(DrlQuery, Declarations) {
  // Outside parentheses patterns simply follow one another. An "and" there is taken for a type
  // name, so A() and B() fails at B, where "(" was expected, while (A() and B()) works. A
  // semicolon inside the argument list marks a call: B($n, 5;) is dumped as a call, but r($x, 1)
  // is read as a pattern whose $x must be followed by a colon. Constraints joined by "&&" are
  // split as in rules, whereas "||" inside a pattern is refused.
  check({
      {"query q(String $n) Person(name == $n) end",
       "query \"q\" key 0 params(String $n)\n  branch 0\n    Person(Cmp(name Eq $n))\n"},
      {"query r(String $n, int $m) (A() and B($n, 5;)) or C(x > 1) end",
       "query \"r\" key 0 params(String $n, int $m)\n  branch 0\n    A()\n    B call($n, I64(5))\n"
       "  branch 1\n    C(Cmp(x Gt I64(1)))\n"},
      {"query q A() end", "query \"q\" key 0 params()\n  branch 0\n    A()\n"},
      {"query \"my q\" () $p : A() B() end", "query \"my q\" key 0 params()\n  branch 0\n    $p : A()\n    B()\n"},
      {"query q() (A() and B()) end", "query \"q\" key 0 params()\n  branch 0\n    A()\n    B()\n"},
      {"query q() (A() B()) end", "query \"q\" key 0 params()\n  branch 0\n    A()\n    B()\n"},
      {"query q A(x == 1 && y == 2, (z + 1) > 2) end",
       "query \"q\" key 0 params()\n  branch 0\n    A(Cmp(x Eq I64(1)), Cmp(y Eq I64(2)), Arith((z + I64(1)) Gt I64(2)))\n"},
      {"query q end", "ERR empty query branch @1:9"},
      {"query q() end", "ERR empty query branch @1:11"},
      {"query q A() or end", "ERR empty query branch @1:16"},
      {"query 5 A() end", "ERR expected query name, got 5 @1:7"},
      {"query q A() and B() end", "ERR expected \"(\", got B @1:17"},
      {"query q r(;) end", "ERR expected literal, got ; @1:11"},
      {"query q r($x, 1) end", "ERR expected \":\", got , @1:13"},
      {"query q r($x;; ) end", "ERR expected \")\", got ; @1:14"},
      {"query q r(1 2;) end", "ERR expected ',' or ';', got 2 @1:13"},
      {"query q A(x == 1 || x == 2) end",
       "ERR inline constraint groups in query bodies are out of subset (D-073) @1:27"},
      {"query q A(x == 1 y == 2) end", "ERR expected ',' or ')', got y @1:18"},
      {"query q $p Person() end", "ERR expected \":\", got Person @1:12"},
      {"query q(String n) A() end", "ERR expected $binding, got n @1:16"},
      {"query q(String $n; A() end", "ERR expected ',' or ')', got ; @1:18"},
      {"query q() (A() B()", "ERR unexpected end of input @1:18"},
      // A parenthesis right after the name opens the parameter list.
      {"query q (A() B()) end", "ERR expected identifier, got ( @1:11"},
  });
}

}  // namespace
