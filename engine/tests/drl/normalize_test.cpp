// Normalisation of conditions, or-expansion into branches, not/exists
// lowering and the duplicate-binding check.
#include <gtest/gtest.h>

#include "drl_test_util.h"

namespace {

using drl_test::err;
using varlox::drl::DrlFile;
using drl_test::lhs;
using drl_test::parse_ok;

// Alternatives multiply out with the leftmost group varying slowest: (A or B)(C or D) gives AC,
// AD, BC, BD. As "and" binds tighter than "or", A() and B() or C() has two branches, the first
// holding A and B.
TEST(DrlNormalize, BranchesAndLowering) {
  // Negation is pushed through "or": not (A or B) becomes two separate Not patterns in one branch,
  // and exists (A or B) becomes a Not group around Not A and Not B. A negated "and" containing an
  // "or" is distributed first, giving one Not group per alternative. This is why not (not (A() or
  // B())) is accepted while not (not A()) is refused: the inner part of the first turns into two
  // plain negations that fit in a single group.
  struct Case {
    const char* conditions;
    const char* want;  // branches separated by " | ", patterns by "; "
  } cases[] = {
      {"", ""},
      {"A() or B()", "A() | B()"},
      {"A() or (B() or C())", "A() | B() | C()"},
      {"(A() and (B() and C()))", "A(); B(); C()"},
      {"(or A() B() C())", "A() | B() | C()"},
      {"(and A() B())", "A(); B()"},
      {"A() and B() or C()", "A(); B() | C()"},
      {"(A() or B()) (C() or D())", "A(); C() | A(); D() | B(); C() | B(); D()"},
      {"(A() or B()) and X() and (C() or D())", "A(); X(); C() | A(); X(); D() | B(); X(); C() | B(); X(); D()"},
      {"not Foo()", "Not Foo()"},
      {"not (Foo())", "Not Foo()"},
      {"exists (Foo(x > 1))", "Exists Foo(Cmp(x Gt I64(1)))"},
      {"not (A() or B())", "Not A(); Not B()"},
      {"exists (A() or B())", "Not <group>() {Not A(); Not B()}"},
      {"not (A() and (B() or C()))", "Not <group>() {A(); B()}; Not <group>() {A(); C()}"},
      {"exists (A() and B() and C())", "Exists <group>() {A(); B(); C()}"},
      {"not ($a : A() and B(x == $a))", "Not <group>() {$a : A(); B(Cmp(x Eq $a))}"},
      {"not (A() and not B())", "Not <group>() {A(); Not B()}"},
      {"not (A() and exists (B()))", "Not <group>() {A(); Exists B()}"},
      {"not (not (A() or B()))", "Not <group>() {Not A(); Not B()}"},
      {"($p : A() or $p : A())", "$p : A() | $p : A()"},
      // Refusals of the lowering carry no position.
      {"not (A() and B() and C() and D())", "ERR not/exists groups are limited to 2-3 inner patterns, got 4 (D-089)"},
      {"not (not A())",
       "ERR composite groups nested inside not/exists are out of subset (subnetwork-in-subnetwork \xE2\x80\x94 e.g. "
       "not(exists(A and B)), not(not(A)); D-089)"},
      {"not (exists (A() and B()))",
       "ERR composite groups nested inside not/exists are out of subset (subnetwork-in-subnetwork \xE2\x80\x94 e.g. "
       "not(exists(A and B)), not(not(A)); D-089)"},
      {"not (A() and (not (B() and C())))",
       "ERR composite groups nested inside not/exists are out of subset (subnetwork-in-subnetwork \xE2\x80\x94 e.g. "
       "not(exists(A and B)), not(not(A)); D-089)"},
      {"not ($a : A())", "ERR bindings are not allowed in not/exists patterns"},
      {"not (A() and not ($b : B()))", "ERR bindings are not allowed in not/exists patterns"},
      {"not (A(x == 1) and exists (B($v : v)))", "ERR bindings are not allowed in not/exists patterns"},
      {"not (accumulate(A(); $n : count()))", "ERR accumulate/collect inside not/exists groups is out of subset (D-089)"},
      {"not (A() and $l : List() from collect(B()))",
       "ERR accumulate/collect inside not/exists groups is out of subset (D-089)"},
      {"exists (?q())", "ERR ?query CEs inside not/exists are out of subset (D-057)"},
      {"not (A() and ?q(1;))", "ERR ?query CEs inside not/exists are out of subset (D-057)"},
  };
  for (const auto& c : cases) {
    // The result is either the dump of the branches or a text starting with "ERR ", so one
    // comparison covers accepted and refused rows alike.
    std::string got = lhs(c.conditions);
    // Positionless errors come back bare; positioned ones are not expected here.
    EXPECT_EQ(got, c.want) << c.conditions;
  }
}

// order_key runs on across the expanded branches of the whole source, while decl_index counts
// declarations as written. The first rule expands to four entries with keys 0 to 3 and shared
// index 0, so the second rule gets key 4 and index 1.
TEST(DrlNormalize, OrderKeysOfBranches) {
  DrlFile f = parse_ok("rule r when (A() or B()) (C() or D()) then insert(new T()); end rule s when then end");
  // The size check must stop the test on failure, because the lines after it index up to rules[4].
  ASSERT_EQ(f.rules.size(), 5u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(f.rules[i].name, "r");
    EXPECT_EQ(f.rules[i].order_key, i);
    EXPECT_EQ(f.rules[i].decl_index, 0u);
    EXPECT_EQ(f.rules[i].actions.size(), 1u);  // each branch has its own copy
  }
  EXPECT_EQ(f.rules[4].order_key, 4u);
  EXPECT_EQ(f.rules[4].decl_index, 1u);
}

// Within one branch a pattern variable may be declared once. Across branches the same name may
// return as long as the pattern type is the same, so A or B under $p is refused although the two
// never occur together.
TEST(DrlNormalize, DuplicateBindings) {
  const char* msg = "duplicate declaration for variable '$p' in the rule 'r' (D-070/or_a26)";
  // Positioned at the token after "end", or at "end" when nothing follows.
  EXPECT_EQ(err("rule r when ($p : A() or $p : B()) then end\nrule s when then end"), std::string(msg) + " @2:1");
  // The conditions start at column 13 and end at column 33, which puts "then" at 35 and "end" at
  // 40. Nothing follows "end", so its own position is reported.
  EXPECT_EQ(err("rule r when $p : A() and $p : B() then end"), std::string(msg) + " @1:40");
  // A name bound inside a not group still clashes with the same name bound outside it, even though
  // both patterns belong to one branch with different scopes.
  EXPECT_EQ(err("rule r when $p : A() not ($p : B() and C()) then end"), std::string(msg) + " @1:50");
  // Across branches only the type matters; field bindings are not checked.
  EXPECT_EQ(err("rule r when ($p : A() or $p : A()) B($x : x) C($x : y) then end"), "OK");
}

// Two limits apply after or-expansion: 10000 branches and 1000000 syntax nodes in total. The
// sources stay small while their expansion grows exponentially, so the refusal has to come before
// the branches are built.
TEST(DrlNormalize, ExpansionSizeIsBounded) {
  std::string conds;
  // Each pair doubles the branch count, and 2 to the 13th is 8192, the largest power of two below
  // 10000.
  for (int i = 0; i < 13; ++i) conds += "(A() or B()) ";  // 8192 branches: accepted
  EXPECT_EQ(parse_ok("rule r when " + conds + "then end").rules.size(), 8192u);
  // The fourteenth pair has no trailing space, so the source is 12 + 13 * 13 + 12 = 193 characters
  // up to here. " then end" then puts "end" at column 200, the position expected below.
  conds += "(A() or B())";  // 16384: refused, not built
  EXPECT_EQ(err("rule r when " + conds + " then end"),
            "rule 'r' is too large after or-expansion (limits: 10000 branches, 1000000 syntax nodes in "
            "all) @1:200");
  // Large patterns or actions copied into every branch count too.
  std::string big = "A(";
  // Together with the last one this makes 201 comparisons. Copied into 8192 branches they come to
  // 1646592, over the node limit although the branch count alone would pass.
  for (int i = 0; i < 200; ++i) big += "x > 1, ";
  big += "x > 1) ";
  std::string ors;
  for (int i = 0; i < 13; ++i) ors += "(B() or C()) ";
  EXPECT_NE(err("rule r when " + big + ors + "then end").find("too large after or-expansion"), std::string::npos);
  std::string acts;
  // The actions are copied as well: 200 retracts in 8192 branches make 1638400.
  for (int i = 0; i < 200; ++i) acts += "retract($x); ";
  EXPECT_NE(err("rule r when " + ors + "then " + acts + "end").find("too large after or-expansion"), std::string::npos);
  std::string ors10;
  // Ten pairs give only 1024 combinations, but each carries the 1001 comparisons built below,
  // 1025024 in total and just over the node limit.
  for (int i = 0; i < 10; ++i) ors10 += "(B() or C()) and ";
  std::string huge = "A(";
  for (int i = 0; i < 1000; ++i) huge += "x > 1, ";
  huge += "x > 1) ";
  // The group also has more inner patterns than the 2-3 allowed under not. Expecting the size
  // message pins down that the size is checked before that count.
  EXPECT_NE(err("rule r when not (" + ors10 + huge + ") then end").find("too large after or-expansion"),
            std::string::npos);
  // The same guard covers distribution under not/exists.
  std::string inner;
  // Fourteen pairs under a single not distribute into 16384 combinations, past the branch limit
  // even with trivial patterns.
  for (int i = 0; i < 14; ++i) inner += "(A() or B()) and ";
  EXPECT_NE(err("rule r when not (" + inner + "C()) then end").find("too large after or-expansion"),
            std::string::npos);
}

}  // namespace
