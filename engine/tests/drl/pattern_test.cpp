// Patterns, constraint slots, expressions, literals, temporal slots,
// accumulate and groupby: each case is one rule's conditions and the dump of
// its patterns (or the error, as "message @line:col").
#include <gtest/gtest.h>

#include "drl_test_util.h"

namespace {

using drl_test::lhs;

// One table row: the text placed between "when" and "then", and either the expected pattern dump
// or "ERR message @col". Rows go through check, which hands each one to run.
struct Case {
  const char* conditions;
  const char* want;
};

// Errors are shown as "ERR message @col" on the one-line rule
// "rule r when <conditions> then end" (conditions start at column 13).
std::string run(const char* conditions) {
  // The first pass only decides between dump and error; a dump is returned unchanged.
  std::string out = lhs(conditions);
  if (out.rfind("ERR ", 0) != 0) return out;
  // The error text is fetched by parsing the conditions again inside a full one-line rule, so that
  // columns count from the start of that rule. In A(a > 1 || $x == 2) the A is at column 13 and $x
  // at column 24.
  std::string m = drl_test::err(std::string("rule r when ") + conditions + " then end");
  // Searching from the end finds the position suffix even if the message itself were to quote
  // similar text. An error without a position has no match and is kept whole.
  const size_t at = m.rfind(" @1:");
  // The four characters skipped are " @1:", so "... @1:24" becomes "... @24". The line number
  // carries no information as the rule is on one line.
  if (at != std::string::npos) m = m.substr(0, at) + " @" + m.substr(at + 4);
  return "ERR " + m;
}

void check(const std::vector<Case>& cases) {
  // A mismatch does not stop the loop, so one run reports all rows that differ, each labelled with
  // its conditions.
  for (const Case& c : cases) EXPECT_EQ(run(c.conditions), c.want) << c.conditions;
}

// A slot made only of "&&" is split into separate constraints, also when parentheses enclose the
// whole slot. An "||" keeps the slot together as one Group, with "&&" binding tighter inside it. A
// parenthesised part after "&&" stays a Group of its own, as in a > 1 && (b < 2 && c < 3), and a
// leading "!" needs parentheses after it.
TEST(DrlPattern, ConstraintExpressions) {
  // An abbreviated restriction takes the field of the comparison before it: age > 18 && < 65 tests
  // age twice, and in a > 1 || b > 2 && < 3 the last part tests b. With no earlier field it is
  // refused. A binding slot such as $b : age > 5 && < 10 yields the Bind first and then the
  // comparisons on age. A minus sign is joined to the number before the range check, so
  // -9223372036854775808 is accepted while the same digits without a sign are too large.
  check({
      {"A(a > 1 || b > 2 || c > 3)", "A(Group(Or(Cmp(a Gt I64(1)), Cmp(b Gt I64(2)), Cmp(c Gt I64(3)))))"},
      {"A(a > 1 && b > 2 || c > 3)",
       "A(Group(Or(And(Cmp(a Gt I64(1)), Cmp(b Gt I64(2))), Cmp(c Gt I64(3)))))"},
      {"A(age > 18 && < 65)", "A(Cmp(age Gt I64(18)), Cmp(age Lt I64(65)))"},
      {"A((a > 1) && < 5)", "A(Cmp(a Gt I64(1)), Cmp(a Lt I64(5)))"},
      {"A(a > 1 || b > 2 && < 3)",
       "A(Group(Or(Cmp(a Gt I64(1)), And(Cmp(b Gt I64(2)), Cmp(b Lt I64(3))))))"},
      {"A(a > 1 && (b < 2 && c < 3))", "A(Cmp(a Gt I64(1)), Group(And(Cmp(b Lt I64(2)), Cmp(c Lt I64(3)))))"},
      {"A((a > 1 && b > 2))", "A(Cmp(a Gt I64(1)), Cmp(b Gt I64(2)))"},
      {"A(!(a > 1))", "A(Group(Not(Cmp(a Gt I64(1)))))"},
      {"A(!a > 1)", "ERR expected \"(\", got a @16"},
      {"A(> 5)", "ERR abbreviated restriction with no preceding field @15"},
      {"A(in (1, 2))", "ERR keyword restriction with no preceding field @15"},
      {"A(a > 1 || $x == 2)", "ERR bindings inside constraint groups are out of subset (D-073) @24"},
      {"A($b : age > 5 && < 10, x != $b)",
       "A(Bind($b age), Cmp(age Gt I64(5)), Cmp(age Lt I64(10)), Cmp(x Ne $b))"},
      {"A($b : age in (1, 2))", "A(Bind($b age), In(age [I64(1), I64(2)]))"},
      {"A($a > 5)", "ERR expected \":\", got > @18"},
      {"A(x in ())", "ERR expected literal, got ) @21"},
      {"A(x in (1 2))", "ERR expected ',' or ')', got 2 @23"},
      {"A(x not in (1, \"s\", 2.5, true, null))",
       "A(NotIn(x [I64(1), Str(\"s\"), F64(2.5), Bool(true), Null]))"},
      {"A(x not 1)", "ERR expected keyword \"in\", got 1 @21"},
      {"A(name matches \"^a\", tags contains \"x\")", "A(Matches(name \"^a\"), Contains(tags \"x\"))"},
      {"A(name matches x)", "ERR matches requires a literal string regex, got x @29"},
      {"A(name contains 5, y == 1)", "ERR contains requires a literal string, got 5 @30"},
      {"A(age == -9223372036854775808)", "A(Cmp(age Eq I64(-9223372036854775808)))"},
      {"A(age == 9223372036854775808)",
       "ERR integer number too large: 9223372036854775808 (only -9223372036854775808 is representable) @22"},
      {"A(age == - 5, price == -0.0, f == -2.5)", "A(Cmp(age Eq I64(-5)), Cmp(price Eq F64(-0.0)), Cmp(f Eq F64(-2.5)))"},
      {"A(x == - )", "ERR expected number after '-', got ) @22"},
      {"A(age == foo)", "ERR expected literal, got foo @22"},
      {"A(flag == TRUE)", "ERR expected literal, got TRUE @23"},
      {"A(age == $foo, flag == false)", "A(Cmp(age Eq $foo), Cmp(flag Eq Bool(false)))"},
      {"A(address.city == \"x\")", "ERR expected comparison operator, got . @22"},
      {"A(getAge() > 5)", "ERR expected comparison operator, got ( @21"},
      {"A(x = 1)", "ERR unexpected character '=' @17"},
  });
}

// A slot becomes Arith once either side contains arithmetic; a field against a plain or negative
// number stays a Cmp. Multiplication, division and remainder bind tighter than addition and
// subtraction, and equal levels group to the left, so a - b - c is ((a - b) - c).
TEST(DrlPattern, ArithmeticSlots) {
  // A minus directly before a number becomes part of the literal, so 2 - -3 is I64(2) - I64(-3),
  // but before a field or a parenthesis it becomes Neg. Arithmetic also widens what may stand on
  // the right: x == -y and 2 - -3 == x are accepted, whereas age == foo in the constraint table is
  // refused for want of a literal. The two composition errors point at different places: a binding
  // with arithmetic is reported at the start of its slot (column 15), arithmetic after "&&" at the
  // operator itself (column 21).
  check({
      {"A(age * 2 > 10)", "A(Arith((age * I64(2)) Gt I64(10)))"},
      {"A(a - b - c == 0)", "A(Arith(((a - b) - c) Eq I64(0)))"},
      {"A(a + b * c % 2 <= d / 2)", "A(Arith((a + ((b * c) % I64(2))) Le (d / I64(2))))"},
      {"A(-x * 2 < 1)", "A(Arith((Neg(x) * I64(2)) Lt I64(1)))"},
      {"A(- (a + b) > 1)", "A(Arith(Neg((a + b)) Gt I64(1)))"},
      {"A(-2 * x > 1)", "A(Arith((I64(-2) * x) Gt I64(1)))"},
      {"A(2 - -3 == x)", "A(Arith((I64(2) - I64(-3)) Eq x))"},
      {"A(x > 5 - y)", "A(Arith(x Gt (I64(5) - y)))"},
      {"A(x == -y)", "A(Arith(x Eq Neg(y)))"},
      {"A(age > -1)", "A(Cmp(age Gt I64(-1)))"},
      {"A(x in (-1, 2))", "A(In(x [I64(-1), I64(2)]))"},
      {"A(true + $v > \"s\")", "A(Arith((true + $v) Gt Str(\"s\")))"},
      {"A((x + 1) > 2)", "A(Arith((x + I64(1)) Gt I64(2)))"},
      {"A($a : age * 2 > 10)",
       "ERR a binding cannot carry an arithmetic restriction (D-291) \xE2\x80\x94 bind the field in its own slot "
       "and write the arithmetic as a separate constraint @15"},
      {"A(x > 1 && y * 2 < 3)",
       "ERR arithmetic comparisons are whole-slot constraints (D-291) \xE2\x80\x94 they do not compose with "
       "'&&'/'||'; write separate comma-joined constraints @21"},
      {"A(x * 2 ! 3)", "ERR expected comparison operator in arithmetic constraint, got ! @21"},
  });
}

// Covers the sources a pattern can have (plain, entry point, query call, collect) and how they
// combine with not and exists. A collect is dumped as its source pattern with an acc part, so the
// List pattern survives only as the name of the result: $l : List() from collect(Item()) is an
// Item pattern with "result $l".
TEST(DrlPattern, PatternForms) {
  // Several checks run after the construct has been read, so their column is that of the next
  // token: not $p : Person() ends at column 29 and is reported at "then", column 31. A missing
  // parenthesis can surface late in the same way. In (or A() B() C() the word "then" is taken for
  // a fourth type name, and the error appears at "end", where its "(" was expected. Arguments of a
  // query call must be closed by a semicolon, as in ?q(1;), and only the empty form ?q() does
  // without it.
  check({
      {"Person()", "Person()"},
      {"$p : Person(name == \"x\")", "$p : Person(Cmp(name Eq Str(\"x\")))"},
      {"Person($a : age, name == \"x\")", "Person(Bind($a age), Cmp(name Eq Str(\"x\")))"},
      {"not Person(age > 1)", "Not Person(Cmp(age Gt I64(1)))"},
      {"not $p : Person()", "ERR bindings are not allowed in not/exists patterns @31"},
      {"exists Person($a : age)", "ERR bindings are not allowed in not/exists patterns @37"},
      {"exists Person() from entry-point \"s\"", "Exists Person() entry-point \"s\""},
      {"A() from entry-point foo", "ERR entry-point name must be a string literal, got foo @34"},
      {"A() from window:length(3)",
       "ERR `from` is only supported as `from collect` or `from entry-point \"\xE2\x80\xA6\"` (D-038, item D) @22"},
      {"A() from $list",
       "ERR `from` is only supported as `from collect` or `from entry-point \"\xE2\x80\xA6\"` (D-038, item D) @22"},
      {"A(x > 1 y > 2)", "ERR expected ',' or ')', got y @21"},
      {"A(), B()", "ERR expected identifier, got , @16"},
      {"(or A())", "ERR prefix (or \xE2\x80\xA6) needs >= 2 operands @20"},
      {"(or)", "ERR prefix (or \xE2\x80\xA6) needs >= 2 operands @16"},
      {"(and A())", "ERR prefix (and \xE2\x80\xA6) needs >= 2 operands @21"},
      {"(or A() B() C()", "ERR expected \"(\", got end @34"},
      {"accumulate(not (A()); $n : count())",
       "ERR CE groups inside not/exists are out of subset (P1c pending; bare `not T(...)` / `exists T(...)` only, "
       "D-031) @28"},
      {"$l : List() from collect(exists (A()))",
       "ERR CE groups inside not/exists are out of subset (P1c pending; bare `not T(...)` / `exists T(...)` only, "
       "D-031) @45"},
      {"?q()", "?q()"},
      {"?q(\"a\", $x, -1;)", "?q(Str(\"a\"), $x, I64(-1))"},
      {"?q($x)", "ERR expected ',' or ';', got ) @18"},
      {"?q(;)", "ERR expected literal, got ; @16"},
      {"not ?q()", "ERR ?query CEs inside not/exists are out of subset (D-057) @17"},
      {"$l : List() from collect(Item(price > 10))",
       "Item(Cmp(price Gt I64(10))) acc{Collect result $l}"},
      {"$l : ArrayList() from collect(Item() from entry-point \"s\")", "Item() entry-point \"s\" acc{Collect result $l}"},
      {"$l : Collection() from collect(?q(1;))", "?q(I64(1)) acc{Collect result $l}"},
      {"not List() from collect(Item())", "ERR not/exists over collect not in subset @36"},
      {"$l : Person() from collect(Item())",
       "ERR collect result pattern must be List/ArrayList/Collection, got Person @39"},
      {"$l : List(size > 0) from collect(Item())",
       "ERR constraints on the collect result pattern are not in subset @45"},
      {"List() from collect(Item())", "ERR collect result must be bound (`$l : List()`) @32"},
      {"$l : List() from collect(not Item())", "ERR collect source must be a plain pattern @50"},
      {"$l : List() from collect($i : Item())", "ERR bindings inside a collect source are not in subset @51"},
      {"$l : List() from collect(Item($v : v))", "ERR bindings inside a collect source are not in subset @52"},
      {"$l : List() from collect(Item(owner == $p))",
       "ERR variable references inside a collect source are not in subset (subnetwork, D-041) @57"},
  });
}

// Durations are stored in milliseconds, so [500ms, 2s] becomes [500, 2000]. The number of
// parameters depends on the operator: after is accepted with two and refused with none or one,
// during is accepted with four and refused with three, and coincides may have none. Operator names
// are case sensitive, so metby is known and metBy is not.
TEST(DrlPattern, TemporalSlots) {
  // The parameter count is checked before the binding is read, which is why after[1s] 42 complains
  // about the count and not about 42. Number and unit are read separately, so a missing unit is
  // reported at the token after the number: in after[5, 10] that is the comma at column 27. The
  // largest whole number of seconds is 9223372036854775, since times 1000 it gives
  // 9223372036854775000, still below 9223372036854775807; one second more would overflow.
  check({
      {"B(this after[1s, 10s] $e)", "B(Temporal(After [1000, 10000] $e))"},
      {"B(this after[500ms, 2s] $e, x > 1)", "B(Temporal(After [500, 2000] $e), Cmp(x Gt I64(1)))"},
      {"B(this during[1s, 2s, 3s, 4s] $e)", "B(Temporal(During [1000, 2000, 3000, 4000] $e))"},
      {"B(this coincides $e)", "B(Temporal(Coincides [] $e))"},
      {"B(this metby[0ms] $e)", "B(Temporal(MetBy [0] $e))"},
      {"B(this after $e)", "ERR operator after does not accept 0 parameter(s) @26"},
      {"B(this before[1s] $e)", "ERR operator before does not accept 1 parameter(s) @31"},
      {"B(this during[1s, 2s, 3s] $e)", "ERR operator during does not accept 3 parameter(s) @39"},
      {"B(this includes[1s, 2s, 3s, 4s, 5s] $e)", "ERR operator includes does not accept 5 parameter(s) @49"},
      {"B(this meets[1s, 2s] $e)", "ERR operator meets does not accept 2 parameter(s) @34"},
      {"B(this after[1s] 42)", "ERR operator after does not accept 1 parameter(s) @30"},
      {"B(this before[-1s, 1s] $e)", "ERR expected duration, got - @27"},
      {"B(this after[1.5s, 2s] $e)", "ERR expected duration, got 1.5 @26"},
      {"B(this after[5, 10] $e)", "ERR expected ms/s unit, got , @27"},
      {"B(this after[1m, 2m] $e)", "ERR expected ms/s unit, got m @27"},
      {"B(this after[] $e)", "ERR expected duration, got ] @26"},
      {"B(this after[1s 2s] $e)", "ERR expected \"]\", got 2 @29"},
      {"B(this after[1s, 2s] e)", "ERR expected $binding, got e @34"},
      {"B(this After[1s, 2s] $e)", "ERR expected a temporal operator following 'this', got After @25"},
      {"B(this metBy $e)", "ERR expected a temporal operator following 'this', got metBy @26"},
      // Seconds whose milliseconds leave the 64-bit range are refused.
      {"B(this after[9223372036854775s, 9223372036854775807ms] $e)",
       "B(Temporal(After [9223372036854775000, 9223372036854775807] $e))"},
      {"B(this after[9223372036854776s, 1s] $e)",
       "ERR duration 9223372036854776s is too large (the limit is 9223372036854775s) @26"},
  });
}

// An accumulate or groupby is dumped as its source pattern followed by the function, its result
// variable and, where present, argument, window and key. The argument and the groupby key must be
// bound inside the source pattern, and the source itself may not be bound or negated.
TEST(DrlPattern, AccumulateAndGroupby) {
  // count works with or without an argument, while sum and max require one. A window length of 0
  // is refused but a window time of 0ms is accepted. The scale of averageExact may run from 0 to
  // 38, so 39 is the first value refused, and its mode names must be lower case. When two entry
  // points are given the last one wins. A query call parses as a groupby source but declares no
  // bindings, so the key check then fails. That check runs right after the key, at the semicolon
  // that follows it.
  check({
      {"accumulate(Order($v : value); $t : sum($v))", "Order(Bind($v value)) acc{Sum result $t arg $v}"},
      {"accumulate(Order(); $n : count())", "Order() acc{Count result $n}"},
      {"accumulate(Order($v : value); $n : count($v))", "Order(Bind($v value)) acc{Count result $n arg $v}"},
      {"accumulate(Order(); $t : sum())", "ERR sum requires a bound argument @45"},
      {"accumulate(Order(); $t : sum($v))", "ERR unknown accumulate argument $v @47"},
      {"accumulate($o : Order(); $n : count())", "ERR accumulate source must be a plain unbound pattern @36"},
      {"accumulate(not Order(); $n : count())", "ERR accumulate source must be a plain unbound pattern @35"},
      {"accumulate(Order($v : value); $a : averageExact($v, 2, half_even))",
       "Order(Bind($v value)) acc{AverageExact result $a arg $v scale 2 mode HalfEven}"},
      {"accumulate(Order($v : value); $a : averageExact($v, 38, up))",
       "Order(Bind($v value)) acc{AverageExact result $a arg $v scale 38 mode Up}"},
      {"accumulate(Order($v : value); $a : averageExact($v, 39, up))",
       "ERR averageExact scale must be an int literal in 0..=38, got 39 @65"},
      {"accumulate(Order($v : value); $a : averageExact($v, 2, HALF_EVEN))",
       "ERR averageExact mode \"HALF_EVEN\" \xE2\x80\x94 one of up/down/ceiling/floor/half_up/half_down/half_even "
       "(java.math.RoundingMode, minus UNNECESSARY) @77"},
      {"accumulate(Order($v : value); $a : averageExact($v))", "ERR expected \",\", got ) @63"},
      {"accumulate(E() over window:length(3); $n : count())", "E() acc{Count result $n window length 3}"},
      {"accumulate(E() over window:length(0); $n : count())",
       "ERR window:length(N) requires N >= 1 (N=0 throws in the oracle; D-184) @48"},
      {"accumulate(E() over window:length(x); $n : count())", "ERR expected window length, got x @47"},
      {"accumulate(E() over window:time(5s); $n : count())", "E() acc{Count result $n window time 5000}"},
      {"accumulate(E() over window:time(0ms); $n : count())", "E() acc{Count result $n window time 0}"},
      {"accumulate(E() over window:sliding(5s); $n : count())",
       "ERR unknown window kind \"sliding\" (window:time only) @48"},
      {"accumulate(E() over window:time(1s) from entry-point \"s\"; $n : count())",
       "E() entry-point \"s\" acc{Count result $n window time 1000}"},
      {"accumulate(E() from entry-point \"a\" from entry-point \"b\"; $n : count())",
       "E() entry-point \"b\" acc{Count result $n}"},
      {"accumulate(E() from entry-point x; $n : count())",
       "ERR entry-point name must be a string literal, got x @45"},
      {"accumulate(Order($v : value); $t : sum($v), $n : count())", "ERR multi-function accumulate not in subset @55"},
      {"accumulate(Order($v : value); $t : median($v))",
       "ERR accumulate function \"median\" not in subset (built-ins only: sum/count/average/min/max/averageExact) @54"},
      {"accumulate(Order($v : v); $a : collectList($v)) accumulate(Order($v : v); $b : collectSet($v))",
       "Order(Bind($v v)) acc{CollectList result $a arg $v}; Order(Bind($v v)) acc{CollectSet result $b arg $v}"},
      {"not accumulate(Order(); $n : count())", "ERR not/exists over accumulate not in subset @17"},
      {"exists groupby(Order($c : c); $c; $n : count())", "ERR not/exists over groupby not in subset @20"},
      {"groupby(Order($c : customer, $v : value); $c; $t : sum($v))",
       "Order(Bind($c customer), Bind($v value)) acc{Sum result $t arg $v key $c}"},
      {"groupby(Order($c : c); $c; $n : count())", "Order(Bind($c c)) acc{Count result $n key $c}"},
      {"groupby(Order($v : value); $c; $t : sum($v))",
       "ERR groupby key $c must be a binding declared in the source pattern @42"},
      {"groupby(Order($c : c); $c; $t : averageExact($c))", "ERR groupby function \"averageExact\" not in subset @57"},
      {"groupby(Order($c : c); $c; $t : max())", "ERR max requires a bound argument @52"},
      {"groupby(Order($c : c); $c; $t : max($v))",
       "ERR groupby argument $v must be a binding declared in the source pattern @54"},
      {"groupby($o : Order($c : c); $c; $n : count())", "ERR groupby source must be a plain unbound pattern @39"},
      {"groupby(?q(1;); $c; $n : count())", "ERR groupby key $c must be a binding declared in the source pattern @31"},
  });
}

}  // namespace
