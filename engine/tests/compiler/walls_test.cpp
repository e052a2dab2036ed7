// Refusals of rule compilation: each case is one rule compiled against the
// fixture types and the exact message, first wall first.
#include "fixture.h"
#include "engine/engine_internals.h"

namespace varlox::engine::testing {
namespace {

// Both members are plain pointers, so a Case owns no text. What they point at must stay alive
// until run() returns; string literals do, but a string built at run time needs care.
struct Case {
  const char* rule;  // full rule text
  const char* want;  // "OK" or the message
};

// Outcomes are compared in full, so a change in a message's wording fails a case just as a change
// in the decision does. The events flag holds for the whole table, so cases that need it sit in a
// table of their own.
void run(const std::vector<Case>& cases, bool events = false) {
  for (const Case& c : cases) {
    // A new engine per case keeps the order of a table irrelevant: a refused rule can leave a
    // groupby row type registered, as the last test shows, and the cases reuse the rule name r.
    auto e = make_engine(events);
    // EXPECT rather than ASSERT lets the rest of the table run after a mismatch. The rule text is
    // streamed in because the two messages alone would not show which case failed.
    EXPECT_EQ(outcome(*e, c.rule), c.want) << c.rule;
  }
}

// Accepted rules sit beside refused ones to mark where a wall ends. x == null is refused, yet the
// null inside x not in (1, null) compiles. d == 0.1 compiles, yet the 42-digit literal is refused
// and echoed in its double form, 1.2345678901234568e41.
TEST(CompileWalls, PatternsAndConstraints) {
  // A value binding can be read by later patterns and also by a group in the pattern that declares
  // it, as in A($z : x, y > 1 || y < $z). A fact binding used as a value, and a binding made
  // inside not( ... ) but read outside it, are both reported as unknown. Binding a name twice is
  // refused even when both bind the same field.
  run({
      {"rule r when then end", "rule r: empty LHS not in subset"},
      {"rule r when InitialFact() then end", "rule r: type name InitialFact is reserved"},
      {"rule r when Nope() then end", "rule r: unknown type Nope"},
      {"rule r when A(q > 1) then end", "rule r: A has no field q"},
      {"rule r when A(x == null) then end", "rule r: A.x is not nullable — null tests need a nullable field (D-097)"},
      {"rule r when A(n > null) then end", "rule r: only ==/!= accept null (IS [NOT] NULL semantics, D-097); got Gt"},
      {"rule r when A(n != null) then end", "OK"},
      {"rule r when A(b < true) then end", "rule r: constraint type mismatch (Bool Lt Bool)"},
      {"rule r when A(x < \"a\") then end", "rule r: constraint type mismatch (I64 Lt Str)"},
      {"rule r when A(s == 1) then end", "rule r: constraint type mismatch (Str Eq I64)"},
      {"rule r when A(d > 1.5) then end", "OK"},
      {"rule r when A(d == 0.1) then end", "OK"},
      {"rule r when A(d == 123456789012345678901234567890123456789012.0) then end",
       "rule r: A.d: literal F64(1.2345678901234568e41) is not an exact decimal (D-098)"},
      {"rule r when A($d : d) B(y > $d) then end",
       "rule r: decimal-vs-double comparison is WALLED (money never meets floats, D-097 ruling 4)"},
      {"rule r when A($x : x) B(z == $x) then end", "rule r: constraint type mismatch (Str Eq I64)"},
      {"rule r when A(x > $v) then end", "rule r: unknown binding $v (must be declared before use)"},
      {"rule r when $a : A() B(x == $a) then end", "rule r: unknown binding $a (must be declared before use)"},
      {"rule r when A($v : x) A($v : x) then end", "rule r: duplicate binding $v"},
      {"rule r when A() not( B($v : x) and T() ) A(x == $v) then end",
       "rule r: unknown binding $v (must be declared before use)"},
      {"rule r when A(x matches \"a.*\") then end", "rule r: matches requires a String field (subset wall), x is not"},
      {"rule r when A(x contains \"a\") then end", "rule r: contains requires a String field (subset wall), x is not"},
      {"rule r when A(s matches \"a{2}\") then end", "rule r: regex: unsupported metacharacter '{' (subset wall)"},
      {"rule r when A(d in (1.5, 2)) then end", "OK"},
      {"rule r when A(x in (1, \"a\")) then end", "rule r: constraint type mismatch (I64 Eq Str)"},
      {"rule r when A(x not in (1, null)) then end", "OK"},
      {"rule r when A(x > 1 || y > $z) then end", "rule r: unknown binding $z (must be declared before use)"},
      {"rule r when A($z : x, y > 1 || y < $z) then end", "OK"},
      {"rule r when A() B($z : x) A(y > 1 || y < $z) then end", "OK"},
      {"rule r when accumulate(Order($a : amount); $m : max($a)) A(x > $m) then end", "OK"},
      {"rule r when accumulate(Order($w : w); $m : max($w)) A(x > $m) then end",
       "rule r: $m: min/max over double is not comparable downstream (the oracle's Number typing, D-039)"},
      {"rule r when Q() then end", "rule r: unknown type Q"},
  });
}

// A temporal constraint is checked at both ends: the pattern that holds it and the anchor it
// names. $a is refused for its type, while $t, bound to a field, gets the same message as the
// undeclared $x, since an anchor has to be a whole fact.
TEST(CompileWalls, EventsAndTemporal) {
  run(
      {
          {"rule r when A(this after[0ms, 10s] $e) then end", "rule r: A: temporal constraints need a declared event type"},
          {"rule r when $a : A() E(this after[0ms, 10s] $a) then end",
           "rule r: temporal anchor $a is not a declared event type"},
          {"rule r when $e : E() F(this after[0ms, 10s] $e) then end", "OK"},
          {"rule r when F(this after[0ms, 1s] $x) then end", "rule r: unknown fact binding $x (temporal anchor)"},
          {"rule r when E($t : ts) F(this after[0ms, 1s] $t) then end",
           "rule r: unknown fact binding $t (temporal anchor)"},
          {"rule r when $e : E() not F(this before[0ms, 1s] $e) then end", "OK"},
      },
      true);
}

// Integer division compiles as the outermost operation, as in x / 2 > 3, and is refused once
// anything is built on it, even a minus sign. The example in the message gives the reason: for k =
// 7, k/2 + k/2 is 3 + 3 = 6 in whole numbers but 3.5 + 3.5 = 7 when fractions are kept. A
// remainder has no such fraction, so (x % 2) + 1 compiles.
TEST(CompileWalls, Arithmetic) {
  // Decimal arithmetic accepts integer literals only: price + 1 > 2 compiles, but a double literal
  // is refused on either side, with one message inside the arithmetic (1.5) and another as the
  // comparand (2.5). The last three cases move x + 1 > 2 or its like into a not pattern, a group
  // and an accumulate source. Each place has its own message, so one case cannot stand for the
  // others.
  run({
      {"rule r when A(x / 2 > 3) then end", "OK"},
      {"rule r when A((x / 2) + 1 > 3) then end",
       "rule r: an integer division cannot compose into further arithmetic (D-290/D-291): the interpreted oracle "
       "carries the fractional quotient (k/2 + k/2 == 7 fires there, not in java) — restructure, or make an "
       "operand a double"},
      {"rule r when A(-(x / 2) > 3) then end",
       "rule r: an integer division cannot compose into further arithmetic (D-290/D-291): the interpreted oracle "
       "carries the fractional quotient — restructure, or make an operand a double"},
      {"rule r when A((x % 2) + 1 > 0) then end", "OK"},
      {"rule r when B($b : x) A(x / $b > 1) then end",
       "rule r: integer '/' needs a NONZERO INT LITERAL divisor (D-290/D-291): a field or binding divisor can be "
       "zero at runtime, where the oracle's two modes diverge (silent IEEE vs throw) — guard upstream or use a "
       "double operand"},
      {"rule r when A(x / 0 > 1) then end",
       "rule r: '/' by the literal zero is fenced (D-290): the oracle's zero-divisor semantics sit on an async jit "
       "race — no divisor may be zero"},
      {"rule r when A(x / 2.0 > 1) then end", "OK"},
      {"rule r when A(y % 2 > 0) then end", "rule r: '%' over double operands is unprobed — out of subset (D-291)"},
      {"rule r when Order(price / 2 > 1) then end",
       "rule r: '/' on decimal operands is fenced (D-308): the oracle silently degrades decimal division/remainder "
       "to IEEE double — the exactness dies invisibly. Aggregate with sum/count, or compute the quotient outside the "
       "session."},
      {"rule r when Order(price + 1.5 > 2) then end",
       "rule r: a double inside decimal arithmetic is fenced (D-308): the oracle coerces double literals RAW-BINARY "
       "(a written 3.30 is 3.2999999999999998…), silently poisoning equalities and boundaries. Use decimal fields "
       "and int literals."},
      {"rule r when Order(price + 1 > 2) then end", "OK"},
      {"rule r when Order(price + 1 > 2.5) then end",
       "rule r: a decimal arithmetic comparison takes a decimal side or an INT literal (D-308's measured grid): the "
       "oracle coerces double literals RAW-BINARY — `== 3.30` never fires on an exact 3.30, and `>=`/`<=` poison "
       "asymmetrically at exact boundaries — compare against a decimal field or an int literal"},
      {"rule r when A(n + 1 > 2) then end",
       "rule r: LHS arithmetic over the NULLABLE field n is outside the subset — guard or fill the null upstream "
       "(D-097)"},
      {"rule r when A(s + 1 > 2) then end",
       "rule r: LHS arithmetic over a String field (s) is outside the subset — arithmetic is i64/f64/decimal only "
       "(D-291/D-309)"},
      {"rule r when A($b : b) B(x + $b > 2) then end",
       "rule r: LHS arithmetic over a bool binding ($b) is outside the subset — arithmetic is i64/f64/decimal only "
       "(D-291/D-309)"},
      {"rule r when A($n : n) B(x + $n > 2) then end",
       "rule r: LHS arithmetic over the NULLABLE binding $n is outside the subset — guard or fill the null upstream "
       "(D-097)"},
      {"rule r when A(x + \"a\" > 2) then end",
       "rule r: LHS arithmetic literal Str(\"a\") is not numeric — arithmetic is i64/f64 only (D-291)"},
      {"rule r when B($b : x) A(1 + $b > 2) then end",
       "rule r: an arithmetic constraint must reference at least one field of its own pattern (D-291)"},
      {"rule r when A(x / 2 > 1.5) then end",
       "rule r: a double comparand on an integer division is mode-divergent (D-290) — write an integer comparand or "
       "make a division operand double"},
      {"rule r when B($b : x) A(x / 2 == $b) then end",
       "rule r: equality between an integer division and a binding never matches in the oracle (D-290 boxed "
       "comparison) — compare a field or literal, or use a relational operator"},
      {"rule r when A() not B(x + 1 > 2) then end",
       "rule r: arithmetic constraints inside not/exists patterns are out of subset (D-291) — match the fact "
       "positively"},
      {"rule r when A() not( B(x + 1 > 2) and T() ) then end",
       "rule r: arithmetic constraints inside group CEs are out of subset (D-291)"},
      {"rule r when accumulate(Order(amount + 1 > 2); $n : count()) then end",
       "rule r: arithmetic constraints inside accumulate/collect sources are out of subset (D-291)"},
  });
}

// Comparisons joined by || have messages of their own: the null test says "A field" where the
// single form names A.x, and the literal message starts with "group literal" instead of A.d. A
// change to one wording does not carry over to the other.
TEST(CompileWalls, GroupExpressions) {
  // A group can be stricter than the single form: d in (1.5) is refused here, while A(d in (1.5,
  // 2)) compiles on its own. In the three-way case the unknown field comes last, so the check has
  // to reach the final alternative.
  run({
      {"rule r when A(x > 1 || n == null) then end", "OK"},
      {"rule r when A(x > 1 || x == null) then end",
       "rule r: A field is not nullable — null tests need a nullable field (D-097)"},
      {"rule r when A(x > 1 || n > null) then end",
       "rule r: only ==/!= accept null (IS [NOT] NULL semantics, D-097); got Gt"},
      {"rule r when A(x > 1 || d == 123456789012345678901234567890123456789012.0) then end",
       "rule r: group literal F64(1.2345678901234568e41) is not an exact decimal (D-098)"},
      {"rule r when A(x > 1 || y > 2 || q == 1) then end", "rule r: A has no field q"},
      {"rule r when A(x > 1 || s in (\"a\", null)) then end", "OK"},
      {"rule r when A(x > 1 || d in (1.5)) then end",
       "rule r: decimal-vs-double comparison is WALLED (money never meets floats, D-097 ruling 4)"},
  });
}

TEST(CompileWalls, AccumulateGroupbyQueryCalls) {
  // Both branches compare $a, but only the first compares $b. A caller may therefore leave $a
  // unbound, as in ?q($x, 5;), but has to supply $b, so ?q(1, $y;) is refused.
  const char* q = "query q(long $a, long $b) (B(x == $a) and E(ts == $b)) or B(x == $a) end\n";
  // Returns a new string by value. The c_str() pointers taken from it below stay valid until the
  // end of the full expression, which includes the whole run({...}) call. Building the cases in a
  // named vector first would leave them dangling.
  auto with_q = [&](const char* rule) { return std::string(q) + rule; };
  // The function decides which fields it takes: cust is refused by sum and min but accepted by
  // count, and average and averageExact each refer the other's field type back to it. The same
  // groupby fails after A() and compiles in first place, so position alone is the cause. Results
  // share the rule's binding names, which makes a second $t a duplicate even in a separate
  // accumulate.
  run({
      {"rule r when accumulate(Order($c : cust); $t : sum($c)) then end",
       "rule r: Sum requires a numeric argument (subset wall)"},
      {"rule r when accumulate(Order($c : cust); $t : min($c)) then end",
       "rule r: Min requires a numeric argument (subset wall)"},
      {"rule r when accumulate(Order($c : cust); $t : count($c)) then end", "OK"},
      {"rule r when accumulate(Order($p : price); $t : average($p)) then end",
       "rule r: average over a decimal field is out of subset (money never meets floats): use averageExact($x, "
       "scale, mode) for an exact decimal average"},
      {"rule r when accumulate(Order($w : w); $t : averageExact($w, 2, half_up)) then end",
       "rule r: averageExact requires a decimal source field; use average (IEEE double) for i64/f64"},
      {"rule r when A() groupby(Order($c : cust, $a : amount); $c; $t : sum($a)) then end",
       "rule r: groupby after other patterns is out of subset (leading position only, D-108)"},
      {"rule r when groupby(Order($c : cust, $a : amount); $c; $t : sum($a)) then end", "OK"},
      {"rule r when accumulate(Order($a : amount); $t : sum($a)) accumulate(Order($b : amount); $t : sum($b)) then "
       "end",
       "rule r: duplicate binding $t"},
      {"rule r when ?nope() then end", "rule r: ?nope: no such query"},
  });
  // Argument types must match exactly: 5 fits the long $b and "s" does not, while null is
  // accepted. In ?q($x, 1;) the call itself binds $x, and a later pattern may read it, as A(x ==
  // $x) does, but salience may not.
  run({
      {with_q("rule r when ?q($x;) then end").c_str(), "rule r: ?q: expected 2 args, got 1"},
      {with_q("rule r when ?q($x, 5;) then end").c_str(), "OK"},
      {with_q("rule r when ?q($x, \"s\";) then end").c_str(),
       "rule r: ?q: literal arg for $b must match the param type exactly (D-057)"},
      {with_q("rule r when ?q($x, null;) then end").c_str(), "OK"},
      {with_q("rule r when $p : A() ?q($p, 1;) then end").c_str(),
       "rule r: ?q: $p is a fact binding; call args must be scalars (D-055)"},
      {with_q("rule r when A($y : y) ?q($y, 1;) then end").c_str(),
       "rule r: ?q: arg $y must match the type of param $a exactly (D-057)"},
      {with_q("rule r when ?q(1, $y;) then end").c_str(),
       "rule r: ?q: unbound arg for $b, which is not bound in every branch of the callee (D-057)"},
      {with_q("rule r when ?q($x, 1;) not A() then end").c_str(),
       "rule r: ?query CEs cannot mix with not/exists/accumulate in one rule (D-057)"},
      {with_q("rule r when ?q($x, 1;) A(x == $x) then end").c_str(), "OK"},
      {with_q("rule r when q() then end").c_str(), "rule r: q: reactive (push) query CEs are out of subset — use ?q(...) (D-057)"},
      {with_q("rule r salience $x when ?q($x, 1;) then end").c_str(),
       "rule r: salience: $x is bound by a ?query CE (out of subset, D-057)"},
      {with_q("rule r when $l : List() from collect(?q(1, 2;)) then end").c_str(),
       "rule r: collect over a ?query source (?q) is out of subset — aggregate over facts, or return the query rows "
       "to Python"},
      {with_q("rule r when accumulate(?q(1, 2;); $n : count()) then end").c_str(),
       "rule r: accumulate over a ?query source (?q) is out of subset — aggregate over facts, or return the query "
       "rows to Python"},
  });
}

// Literals, bindings and computed values follow separate rules when they fill a field. A literal 5
// is refused for d although the binding $x compiles in the same place. $x / 2.0 is refused for i,
// where a double would have to narrow to a long, and compiles one argument later.
TEST(CompileWalls, ActionsAndSalience) {
  // setS($q) reports $q as unknown although B() declares it, because a fact binding is not a
  // value. insertLogical compiles beside a plain not B() and is refused beside a not group. The
  // last case refuses min over a double even though $m is never compared; the pattern table meets
  // the same restriction with another message.
  run({
      {"rule r when A() then insert(new T(5, 1.0, \"s\", 5, null)); end",
       "rule r: insert new T: a numeric literal cannot construct decimal field d (error parity, D-315: javac rejects "
       "the BigDecimal ctor) — pass a binding or ingest the value as data"},
      {"rule r when A($x : x, $d : d) then insert(new T($x, $x, \"s\", $x, null)); end", "OK"},
      {"rule r when A($x : x, $d : d) then insert(new T($x / 2.0, 1.0, \"s\", $d, null)); end",
       "rule r: insert new T: computed arg for i has type f64 but the field needs i64 (a double expression cannot "
       "narrow into a long field)"},
      {"rule r when A($x : x, $d : d) then insert(new T(1, $x / 2.0, \"s\", $d, null)); end", "OK"},
      {"rule r when A($d : d) then insert(new T(null, 1.0, \"s\", $d, null)); end",
       "rule r: insert new T: null arg for non-nullable field i (D-097)"},
      {"rule r when A($d : d) then insert(new T(1, 1.0, 2, $d, null)); end",
       "rule r: insert new T: arg for s has wrong type"},
      {"rule r when A() then insert(new T(1)); end", "rule r: insert new T: expected 5 args, got 1"},
      {"rule r when A() then insert(new Nope()); end", "rule r: RHS insert: unknown type Nope"},
      {"rule r when A() then insert(new InitialFact()); end", "rule r: type name InitialFact is reserved"},
      {"rule r when A($d : d) then insert(new T($q, 1.0, \"s\", $d, null)); end", "rule r: unknown binding $q"},
      {"rule r when $p : A() then $p.setS(null); end",
       "rule r: setter $p.s: null for a non-nullable field (D-097)"},
      {"rule r when $p : A() $q : B() then $p.setS($q); end", "rule r: unknown binding $q"},
      {"rule r when $p : A() then $p.setD(5); end",
       "rule r: setter $p.d: a numeric literal cannot set a decimal field (error parity, D-315: javac rejects the "
       "BigDecimal setter) — pass a binding or ingest the value as data"},
      {"rule r when $p : A() then $p.setX(1.5); end", "rule r: setter $p.x: wrong arg type"},
      {"rule r when $p : A() then $p.setX($p.getY() * 2); end",
       "rule r: setter $p.x: computed arg has type f64 but the field needs i64 (a double expression cannot narrow "
       "into a long field)"},
      {"rule r when $p : A() then $p.setQ(1); end", "rule r: no field q for setter on $p"},
      {"rule r when A() then $p.setX(1); end", "rule r: unknown fact binding $p"},
      {"rule r when A() then delete($p); end", "rule r: unknown fact binding $p"},
      {"rule r when $p : A() then insert(new B($p.getQ(), 1.0, \"s\")); end", "rule r: no field q behind getter on $p"},
      {"rule r when $p : A() then insert(new B(1, $p.getX(), \"s\")); end", "OK"},
      {"rule r when $p : A() then insert(new B(\"x\" + 1, 1.0, \"s\")); end",
       "rule r: RHS arithmetic over a String operand (Lit(Str(\"x\"))) is outside the subset — arithmetic is i64/f64 "
       "only"},
      {"rule r when $p : A() then insert(new B($p.getN() + 1, 1.0, \"s\")); end",
       "rule r: RHS arithmetic over a NULLABLE field operand (Getter { var: \"$p\", field: \"n\" }) is outside the "
       "subset — guard or fill the null upstream (D-097)"},
      {"rule r when $p : A() then insert(new B(null + 1, 1.0, \"s\")); end",
       "rule r: null inside RHS arithmetic — a computed value cannot be null (D-097)"},
      {"rule r when A() not( B() and T() ) then insertLogical(new B(1, 1.0, \"s\")); end",
       "rule r: insertLogical from rules with not/exists GROUP CEs is out of subset (D-089/D-076)"},
      {"rule r when A() not B() then insertLogical(new B(1, 1.0, \"s\")); end", "OK"},
      {"rule r salience $n when A($n : n) then end",
       "rule r: salience: $n reads a nullable field — no agenda semantics for UNKNOWN (walled, D-097)"},
      {"rule r salience $s when A($s : s) then end", "rule r: salience: $s must be numeric (subset wall)"},
      {"rule r salience $q when A() then end", "rule r: salience: unknown binding $q"},
      {"rule r when accumulate(Order($w : w); $m : min($w)) then insert(new B(1, $m, \"s\")); end",
       "rule r: $m: min/max over double compiles nowhere (the oracle's Number typing, D-039)"},
  });
}


// Compilation order: patterns and their constraints in source order, then
// the actions, then the salience, then the rule-level query-call check.
TEST(CompileWalls, FirstWallWins) {
  // One branch compares both parameters, so the arguments of ?q($o, 1;) raise no refusal. That
  // leaves the mix of a query call with not to compete with the other walls.
  const char* q = "query q(long $a, long $b) B(x == $a) B(x == $b) end\n";
  auto with_q = [&](const char* rule) { return std::string(q) + rule; };
  // Each rule hits at least two walls, and the expected text shows which one is reported. The
  // first two cases swap the same pair of constraints, and the message changes with them. Salience
  // is written before the conditions, yet a bad insert is reported ahead of it, so written order
  // does not decide between sections. The escaped bytes spell the dash that the other tables write
  // directly.
  run({
      {"rule r when A(q > 1, x == null) then end", "rule r: A has no field q"},
      {"rule r when A(x == null, q > 1) then end",
       "rule r: A.x is not nullable \xE2\x80\x94 null tests need a nullable field (D-097)"},
      {"rule r when Nope() A(q > 1) then end", "rule r: unknown type Nope"},
      {"rule r when A(q > 1) then insert(new Nope()); end", "rule r: A has no field q"},
      {"rule r salience $z when A() then insert(new Nope()); end", "rule r: RHS insert: unknown type Nope"},
      {"rule r salience $z when A() then delete($p); insert(new Nope()); end", "rule r: unknown fact binding $p"},
      {with_q("rule r salience $z when ?q($o, 1;) not A() then end").c_str(), "rule r: salience: unknown binding $z"},
      {with_q("rule r when ?q($o, 1;) not A() then insert(new Nope()); end").c_str(),
       "rule r: RHS insert: unknown type Nope"},
  });
  // A groupby row type registered before a later wall stays registered.
  auto e = make_engine();
  // The fixture may bring schemas of its own, so growth is measured against a count taken before
  // compiling.
  const size_t before = e->fact_store().schemas.size();
  // The groupby comes first in source order, so its row type is registered before A(q > 1) is
  // refused, and the refusal does not roll it back. Code that walks the schemas has to allow for
  // types whose rule never compiled.
  EXPECT_EQ(outcome(*e, "rule g when groupby(Order($c : cust, $a : amount); $c; $t : sum($a)) A(q > 1) then end"),
            "rule g: A has no field q");
  // ASSERT stops the test when nothing was added, because back() would then look at an older
  // schema.
  ASSERT_EQ(e->fact_store().schemas.size(), before + 1);
  // The generated name contains the rule name g, so the leftover type can still be traced to the
  // refused rule.
  EXPECT_EQ(e->fact_store().schemas.back().name, "__gbrow$g$1");
  // The engine's own record keeps the entry too, so it and the fact store still agree after the
  // refusal.
  EXPECT_EQ(internals(*e).groupby_row_types.size(), 1u);
}
}  // namespace
}  // namespace varlox::engine::testing
