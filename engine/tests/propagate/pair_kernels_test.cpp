// A join batch tests its candidate pairs a test at a time down the typed
// columns. It must answer every pair as the pair-by-pair test does: the
// same firings in the same order, the same facts. Each program runs twice,
// once with the kernels turned off; the batches are large enough for the
// join index (many left tuples against many right facts).
#include <cmath>

#include <gtest/gtest.h>

#include "common/engine_fixture.h"
#include "engine/engine_internals.h"

namespace varlox::engine::testing {
namespace {

// T's k and n, A's lim and home are nullable.
std::unique_ptr<Engine> make(const char* drl, bool kernels) {
  auto e = std::make_unique<Engine>(std::vector<TypeSchema>{
      schema("T", {{"id", 'i'}, {"acct", 'i'}, {"k", 's'}, {"amt", 'f'}, {"ok", 'b'}, {"n", 'i'}},
             (1u << 2) | (1u << 5)),
      schema("A", {{"acct", 'i'}, {"lim", 'f'}, {"home", 's'}, {"flag", 'b'}, {"m", 'i'}}, (1u << 1) | (1u << 2)),
      schema("Flag", {{"tx", 'i'}, {"rule", 'i'}})});
  e->add_rules_drl(drl);
  internals(*e).prop.set_pair_kernels(kernels);
  return e;
}

const char* const kTexts[] = {"US", "CA", "", "USA", "ca", "GB"};

// Nulls, NaN, negative zero, equal and prefix texts on both sides.
void insert_facts(Engine& e, int from, int to) {
  for (int i = from; i < to; ++i) {
    const Value k = i % 17 == 0 ? Value::null() : S(kTexts[i % 6]);
    const double amt = i % 29 == 0 ? std::nan("") : i % 37 == 0 ? -0.0 : (i * 7 % 100) * 0.5;
    const Value n = i % 13 == 0 ? Value::null() : I(i % 11);
    e.insert("T", {{"id", I(i)}, {"acct", I(i % 150)}, {"k", k}, {"amt", F(amt)}, {"ok", Value::boolean(i % 3 == 0)},
                   {"n", n}});
  }
}

void insert_accts(Engine& e) {
  for (int a = 0; a < 150; ++a) {
    const Value lim = a % 23 == 0 ? Value::null() : a % 31 == 0 ? F(std::nan("")) : a % 41 == 0 ? F(0.0) : F(a % 50);
    const Value home = a % 19 == 0 ? Value::null() : S(kTexts[a % 5]);
    e.insert("A", {{"acct", I(a)}, {"lim", lim}, {"home", home}, {"flag", Value::boolean(a % 2 == 0)}, {"m", I(a % 9)}});
    // A second account under some numbers: a tuple meets two facts.
    if (a % 7 == 0)
      e.insert("A", {{"acct", I(a)}, {"lim", F(a % 13)}, {"home", S("CA")}, {"flag", Value::boolean(true)}, {"m", I(3)}});
  }
}

std::vector<std::string> run(const char* drl, bool kernels) {
  auto e = make(drl, kernels);
  insert_facts(*e, 0, 3000);
  insert_accts(*e);
  std::vector<std::string> trail = render(e->fire_all(1000000));
  // A later batch of both sides joins against what memory holds.
  insert_facts(*e, 3000, 3400);
  insert_accts(*e);
  for (const std::string& f : render(e->fire_all(1000000))) trail.push_back(f);
  for (const std::string& f : memory(*e)) trail.push_back(f);
  return trail;
}

TEST(PairKernels, AnswerEveryPairAsThePairByPairTest) {
  const char* const programs[] = {
      // A double against a bound double, both ways round, NaN and nulls on
      // either side; texts unequal; a bound integer; booleans.
      R"(
rule "lt" when $t : T(k == "US", $a : acct, $x : amt) A(acct == $a, lim < $x) then insert(new Flag($t.getId(), 1)); end
rule "gt" salience 3 when $t : T(ok == true, $a : acct, $x : amt) A(acct == $a, lim >= $x, lim != $x) then end
rule "ne" when $t : T(amt > 40.0, $a : acct, $c : k) A(acct == $a, home != $c) then insert(new Flag($t.getId(), 3)); end
rule "eq" when $t : T($a : acct, $c : k) A(acct == $a, home == $c, flag == true) then end
rule "int" when $t : T(amt < 5.0, $a : acct, $n : n) A(acct == $a, m < $n, lim <= 20.0) then end
rule "bool" when $t : T(n > 8, $a : acct, $o : ok) A(acct == $a, flag != $o, home >= "US") then end
rule "own" when $t : T(k != null, $a : acct) A(acct == $a, lim == 0.0, m > 1) then end
rule "derived" salience -1 when $f : Flag($x : tx) $t : T(id == $x, $y : amt) then end
)",
      // A third pattern testing both earlier facts; a comparison that
      // reads a double against a literal beside a bound text.
      R"(
rule "three" when $t : T(ok == false, $a : acct, $x : amt, $c : k) $b : A(acct == $a, $l : lim)
  A(acct == $a, lim > $x, home != $c) then end
rule "lit" when $t : T(n != null, $a : acct, $c : k) A(acct == $a, lim > 10.5, home == $c) then
  insert(new Flag($t.getId(), 9)); end
rule "same" when $t : T(ok == true, $a : acct, $c : k) T(acct == $a, k == $c, ok == false) then end
rule "other" when $t : T(n > 6, $a : acct, $c : k) T(acct == $a, k != $c, n < 3) then end
rule "after" when $f : Flag(rule == 9, $x : tx) $t : T(id == $x, $a : acct, $y : amt) A(acct == $a, lim > $y) then end
)",
  };
  for (const char* drl : programs) {
    SCOPED_TRACE(drl);
    const std::vector<std::string> fast = run(drl, true);
    const std::vector<std::string> slow = run(drl, false);
    EXPECT_EQ(fast, slow);
    EXPECT_GT(fast.size(), 1000u);
  }
}

}  // namespace
}  // namespace varlox::engine::testing
