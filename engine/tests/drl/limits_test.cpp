// Deeply nested input stops with a positioned error instead of exhausting
// the stack; nesting well inside the limit parses as before.
#include <gtest/gtest.h>

#include "drl_test_util.h"

namespace {

using drl_test::err;

// Joins n copies of s, giving an empty string when n is zero or negative. The tests use it both
// for nested openers and closers, where the two counts must match, and for flat lists.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(DrlLimits, DeepNestingIsRefused) {
  // Far past the 256 limit, so code that recursed once per level without counting would risk
  // running out of stack here.
  const int deep = 100000;
  const std::string too_deep = "nesting deeper than 256 levels is not supported";
  // The rows reach the limit through different constructs: condition groups, constraint
  // parentheses, negation, unary minus, right-hand-side arithmetic, accumulate and collect. The "
  // + x" and " - 1" rows have no brackets, but operators group to the left, so x + x + x is ((x +
  // x) + x) and each further term adds a level.
  const std::vector<std::string> inputs = {
      "rule r when " + repeat("(", deep) + "A()" + repeat(")", deep) + " then end",
      "rule r when " + repeat("not (", deep) + "A()" + repeat(")", deep) + " then end",
      "rule r when A(" + repeat("(", deep) + "x > 1" + repeat(")", deep) + ") then end",
      "rule r when A(" + repeat("!(", deep) + "x > 1" + repeat(")", deep) + ") then end",
      "rule r when A(" + repeat("-", deep) + "x > 1) then end",
      "rule r when A(x" + repeat(" + x", deep) + " > 1) then end",
      "rule r when A(x" + repeat(" * (x", deep) + repeat(")", deep) + " > 1) then end",
      "rule r when then insert(new T(" + repeat("-", deep) + "$x)); end",
      "rule r when then insert(new T(" + repeat("(", deep) + "1" + repeat(")", deep) + ")); end",
      "rule r when then insert(new T(1" + repeat(" - 1", deep) + ")); end",
      "rule r when " + repeat("accumulate(", deep) + "A()" + repeat("; $n : count())", deep) + " then end",
      "rule r when " + repeat("$l : List() from collect(", deep) + "A()" + repeat(")", deep) + " then end",
  };
  for (const std::string& src : inputs) {
    const std::string got = err(src);
    // Only the start of the message is compared because the position differs from row to row. The
    // source is cut to 60 characters so that a failure does not print hundreds of thousands of
    // them.
    EXPECT_EQ(got.substr(0, too_deep.size()), too_deep) << src.substr(0, 60);
  }
}

TEST(DrlLimits, ModerateNestingStillParses) {
  // Leaves room under 256 for the levels that the enclosing rule and pattern use themselves.
  const int n = 100;
  EXPECT_EQ(err("rule r when " + repeat("(", n) + "A()" + repeat(")", n) + " then end"), "OK");
  EXPECT_EQ(err("rule r when A(" + repeat("(", n) + "x > 1" + repeat(")", n) + ") then end"), "OK");
  EXPECT_EQ(err("rule r when A(x" + repeat(" + x", n) + " > 1) then end"), "OK");
  EXPECT_EQ(err("rule r when then insert(new T(1" + repeat(" * 2", n) + ")); end"), "OK");
  // Long flat lists are not nesting.
  EXPECT_EQ(err("rule r when A(" + repeat("x > 1 && ", 5000) + "x > 1) then end"), "OK");
  EXPECT_EQ(err("rule r when A(x in (" + repeat("1, ", 5000) + "1)) then end"), "OK");
  // Depth has to be given back when a rule ends; a count carried over from rule to rule would pass
  // 256 long before the 2000th.
  EXPECT_EQ(err(repeat("rule r when A() then end\n", 2000)), "OK");
}

TEST(DrlLimits, DepthErrorIsPositioned) {
  // "rule r when A(" is 14 characters long, so the first repeated parenthesis is at column 15 and
  // the 255th at column 269. With 300 of them the limit is crossed well before the innermost
  // comparison.
  const std::string src = "rule r when A(" + repeat("(", 300) + "x > 1" + repeat(")", 300) + ") then end";
  // The rule's condition and its pattern take two levels, so the 255th
  // parenthesis (column 15 + 254) is the first one past the limit.
  EXPECT_EQ(err(src), "nesting deeper than 256 levels is not supported @1:" + std::to_string(15 + 254));
}

}  // namespace
