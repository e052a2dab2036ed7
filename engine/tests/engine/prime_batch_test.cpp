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

// T's n and k are nullable; d is a decimal.
std::unique_ptr<Engine> make(const char* drl, bool batch) {
  auto e = std::make_unique<Engine>(std::vector<TypeSchema>{
      schema("T", {{"id", 'i'}, {"k", 's'}, {"amt", 'f'}, {"ok", 'b'}, {"n", 'i'}, {"d", 'd'}}, (1u << 1) | (1u << 4)),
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
    e.insert("T", {{"id", I(i)}, {"k", k}, {"amt", F(amt)}, {"ok", Value::boolean(i % 3 == 0)}, {"n", n},
                   {"d", Value::dec(i % 5, 0)}});
  }
}

// A fire's firings, or the error it ended with.
void fire_into(Engine& e, std::vector<std::string>& trail) {
  try {
    for (const std::string& f : render(e.fire_all(1000000))) trail.push_back(f);
  } catch (const EngineError& err) {
    trail.push_back("error: " + err.message());
  }
}

// `stop_after_priming`: a first fire with a limit of 0 stops right after
// the priming, to record the flags it left (it drops any evaluation error
// the priming recorded, as a fire failing for another reason does).
Outcome run(const char* drl, bool batch, bool stop_after_priming = true) {
  auto e = make(drl, batch);
  Outcome out;
  insert_facts(*e, 0, 9000);
  out.batched = internals(*e).prop.prime_batch_ready();
  if (stop_after_priming) {
    try {
      e->fire_all(0);
    } catch (const EngineError&) {
    }
    out.trail.push_back("primed: " + rule_flags(*e, true));
  }
  fire_into(*e, out.trail);
  out.trail.push_back("fire: " + rule_flags(*e, true));
  insert_facts(*e, 9000, 9300);
  fire_into(*e, out.trail);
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
  const char* kernels =
      // The shapes the column kernels evaluate: arithmetic of integers
      // (wrapping, division and remainder by -1) and doubles (NaN), groups
      // of ||, && and ! over comparisons, in-lists (a null member), null,
      // text and regex tests, a same-fact comparison in a group; first
      // tests that several rules share (sites and a not node).
      R"(
rule "ar dbl" when $t : T(amt * 2 > 7.0) then end
rule "ar int" when $t : T(id % 7 == 3, id * 3 - 1 > 100) then end
rule "ar wrap" when $t : T(id * 4611686018427387904 > 0) then end
rule "ar div" when $t : T(id / -1 < -8990, id % -1 == 0, id / 3 != 5) then end
rule "ar mix" when $t : T(id + amt >= 9.5, -amt < -4.0) then end
rule "ar nan" when $t : T(amt + 0.0 != 1.0, amt - id < 0.0) then end
rule "or" when $t : T(k == "wire" || n > 7) then end
rule "or in" when $t : T(!(k in ("cash", null, "ca")) || ok == true, k in ("wire", "cat")) then end
rule "not" when $t : T(!(k == "card" || amt > 3.0)) then end
rule "and or" when $t : T((k == "cat" && n == null) || (amt < 0.5 && k != "check")) then end
rule "text" when $t : T(k matches "c.*" || k contains "ir" || amt == 1.0) then end
rule "nan ne" when $t : T(amt != 2.0 || n < 0) then end
rule "mixed" when $t : T(n == 4.0 || id < 3.5 || ok != false) then end
rule "order" when $t : T(k < "cb" || k >= "wire", !(n != null)) then end
rule "self" when $t : T($i : id, n > $i || k == "ca") then end
rule "dec" when $t : T(d * 3 > 5) then end
rule "sh1" when $t : T(k == "wire", amt > 2.0) then end
rule "sh2" when $t : T(k == "wire", n < 3) then end
rule "sh3" when $u : U(x > 1) not T(k == "wire", ok == true) then end
rule "sh4" when $t : T(amt * 2 > 7.0, n == null) then end
rule "sh5" when $t : T(k == "wire" || n > 7, amt < 1.0) then end
)";
  for (const char* drl : {one_pattern, more_patterns, kernels}) {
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

// Deletes and modifies of primed facts reach the nodes' first-left and
// right inputs while the priming's stagings there are still unconsumed: a
// delete must withdraw the staged insert (and a later insert of the fact
// take its place back) exactly as after priming fact by fact.
TEST(PrimeBatch, ChangesToPrimedFactsBeforeTheNodesRunMatchFactByFact) {
  const char* drl = R"(
rule "join" when $t : T(k == "card", $n : n) $u : U(x == $n) then end
rule "join amt" when $t : T(amt > 2.0, $n : n) U(x == $n) then end
rule "none" salience -1 when $u : U($x : x) not T(n == $x, k == "wire") then end
rule "any" when $u : U(x > 2) exists T(ok == false, k == "cash") then end
)";
  auto outcome = [&](bool batch) {
    auto e = make(drl, batch);
    Outcome out;
    insert_facts(*e, 0, 9000);
    out.batched = internals(*e).prop.prime_batch_ready();
    try {
      e->fire_all(0);  // primes, then stops at the limit
    } catch (const EngineError&) {
    }
    for (uint32_t i = 0; i < 9000; ++i) {
      if (i % 97 == 0) {
        if (i % 2 == 0) e->update_fact(FactId{i}, {{"x", I(i % 5)}});
        continue;
      }
      if (i % 5 == 0) e->delete_fact(FactId{i});
      else if (i % 7 == 0) e->update_fact(FactId{i}, {{"k", S(i % 2 ? "card" : "wire")}, {"n", I(i % 4)}});
    }
    insert_facts(*e, 9000, 9300);
    fire_into(*e, out.trail);
    out.memory = memory(*e);
    return out;
  };
  const Outcome batched = outcome(true);
  const Outcome single = outcome(false);
  EXPECT_TRUE(batched.batched);
  EXPECT_EQ(batched.trail, single.trail);
  EXPECT_EQ(batched.memory, single.memory);
  EXPECT_GT(batched.trail.size(), 500u);
}

// An arithmetic test that records an evaluation error (decimal overflow)
// no longer keeps the whole session on the single-fact road: the fire ends
// with the same error and leaves the same state.
TEST(PrimeBatch, AnEvaluationErrorIsRaisedAsFactByFactPrimingRaisesIt) {
  const char* drl = R"(
rule "plain" when $t : T(k == "cash") then end
rule "ovf" when $t : T(id > 8000, id < 9000, d * 9000000000000000000 * 9000000000000000000 > 0) then end
rule "or" when $t : T(k == "wire" || amt > 4.0) then end
)";
  const Outcome batched = run(drl, true, false);
  const Outcome single = run(drl, false, false);
  EXPECT_TRUE(batched.batched);
  EXPECT_EQ(batched.trail, single.trail);
  EXPECT_EQ(batched.memory, single.memory);
  ASSERT_FALSE(batched.trail.empty());
  EXPECT_NE(batched.trail.front().find("decimal arithmetic overflow"), std::string::npos) << batched.trail.front();
}

}  // namespace
}  // namespace varlox::engine::testing
