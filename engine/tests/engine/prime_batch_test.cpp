// The first fire primes the stored facts in batches, site by site, reading
// the typed columns in place. It must leave exactly what priming fact by
// fact leaves: the same rule flags, the same firings in the same order, the
// same memory, the same staging after the first fire. Each program runs
// twice, once with the batches turned off.
#include <cmath>

#include <gtest/gtest.h>

#include "common/engine_fixture.h"
#include "engine/engine_internals.h"

namespace varlox::engine::testing {
namespace {

// T's n and k are nullable.
std::unique_ptr<Engine> make(const char* drl, bool batch) {
  auto e = std::make_unique<Engine>(std::vector<TypeSchema>{
      schema("T", {{"id", 'i'}, {"k", 's'}, {"amt", 'f'}, {"ok", 'b'}, {"n", 'i'}}, (1u << 1) | (1u << 4)),
      schema("U", {{"x", 'i'}})});
  e->add_rules_drl(drl);
  internals(*e).prop.set_prime_batch(batch);
  return e;
}

struct Outcome {
  std::vector<std::string> trail;
  std::vector<std::string> memory;
  bool batched = false;
};

const char* const kKinds[] = {"cash", "card", "wire", "cat", "", "check", "ca"};

// More facts than one batch holds, the types interleaved, with nulls, NaN,
// empty and prefix texts.
void insert_facts(Engine& e, int from, int to) {
  for (int i = from; i < to; ++i) {
    if (i % 97 == 0) {
      e.insert("U", {{"x", I(i % 7)}});
      continue;
    }
    const Value k = i % 13 == 0 ? Value::null() : S(kKinds[i % 7]);
    const double amt = i % 31 == 0 ? std::nan("") : (i % 50) * 0.1;
    const Value n = i % 11 == 0 ? Value::null() : I(i % 9);
    e.insert("T", {{"id", I(i)}, {"k", k}, {"amt", F(amt)}, {"ok", Value::boolean(i % 3 == 0)}, {"n", n}});
  }
}

Outcome run(const char* drl, bool batch) {
  auto e = make(drl, batch);
  Outcome out;
  insert_facts(*e, 0, 9000);
  out.batched = internals(*e).prop.prime_batch_ready();
  // A fire limit of 0 stops right after the priming: the flags it left.
  try {
    e->fire_all(0);
  } catch (const EngineError&) {
  }
  out.trail.push_back("primed: " + rule_flags(*e, true));
  for (const std::string& f : render(e->fire_all(1000000))) out.trail.push_back(f);
  out.trail.push_back("fire: " + rule_flags(*e, true));
  insert_facts(*e, 9000, 9300);
  for (const std::string& f : render(e->fire_all(1000000))) out.trail.push_back(f);
  out.memory = memory(*e);
  return out;
}

TEST(PrimeBatch, BatchesLeaveWhatFactByFactPrimingLeaves) {
  const char* one_pattern =
      // Texts, booleans, nulls, NaN and mixed numbers against literals, a
      // field against a field of the same fact, regex, contains, in-lists.
      R"(
rule "s eq" when $t : T(k == "cash") then end
rule "s lt" salience 2 when $t : T(k < "cat", amt >= 2.5) then end
rule "s ne" when $t : T(k != "card", n > 6) then end
rule "s ge" when $t : T(k >= "wire") then end
rule "s le" when $t : T(k <= "", ok == true) then end
rule "b" when $t : T(ok == true, n > 3) then end
rule "b ne" when $t : T(ok != true, amt != 1.0, n < 2) then end
rule "mix" when $t : T(amt > 2, n == 4.0) then end
rule "nul" when $t : T(n == null, amt < 1) then end
rule "not nul" when $t : T(k != null, k contains "he") then end
rule "re" when $t : T(k matches "c.*h", n <= 2) then end
rule "in" when $t : T(k in ("wire", "ca"), n not in (1, 2)) then end
rule "same" when $t : T($i : id, n > $i) then end
rule "u" when $u : U(x > 3) then insert(new U($u.getX() - 4)); end
)";
  const char* more_patterns =
      // Joins on both sides of a node, a not, an exists, shared first
      // patterns, and actions that insert after the priming.
      R"(
rule "join" when $t : T(k == "card", $n : n) $u : U(x == $n) then insert(new U($u.getX() + 10)); end
rule "join2" when $t : T(k == "card", $n : n) U(x == $n, x > 2) then end
rule "none" salience -1 when $u : U($x : x) not T(n == $x, k == "wire") then end
rule "any" when $u : U(x > 2) exists T(ok == false, k matches "w.*") then end
rule "lonely" when $t : T(k == "check", $n : n) not U(x == $n) then end
rule "s eq" when $t : T(k == "cash", amt < 0.5) then end
)";
  for (const char* drl : {one_pattern, more_patterns}) {
    SCOPED_TRACE(drl);
    const Outcome batched = run(drl, true);
    const Outcome single = run(drl, false);
    EXPECT_TRUE(batched.batched);
    EXPECT_FALSE(single.batched);
    EXPECT_EQ(batched.trail, single.trail);
    EXPECT_EQ(batched.memory, single.memory);
    EXPECT_GT(batched.trail.size(), 500u);
  }
}

}  // namespace
}  // namespace varlox::engine::testing
