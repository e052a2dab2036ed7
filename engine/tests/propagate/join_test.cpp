// Multi-pattern rules end to end: DRL text and facts to the exact firing
// sequence and the final working memory.
#include <algorithm>
#include <cstdlib>
#include <set>

#include "common/engine_fixture.h"
#include "engine/engine_internals.h"

namespace varlox::engine::testing {
namespace {

using V = std::vector<std::string>;

std::unique_ptr<Engine> make(const std::string& drl) {
  auto e = std::make_unique<Engine>(std::vector<TypeSchema>{
      schema("A", {{"k", 'i'}, {"v", 'i'}}), schema("B", {{"k", 'i'}, {"v", 'i'}, {"n", 'i'}}),
      schema("C", {{"k", 'i'}, {"v", 'i'}}), schema("Out", {{"a", 'i'}, {"b", 'i'}})});
  e->add_rules_drl(drl);
  return e;
}

void a(Engine& e, int64_t k, int64_t v) { e.insert("A", {{"k", I(k)}, {"v", I(v)}}); }
void b(Engine& e, int64_t k, int64_t v, int64_t n = 0) { e.insert("B", {{"k", I(k)}, {"v", I(v)}, {"n", I(n)}}); }
void c(Engine& e, int64_t k, int64_t v) { e.insert("C", {{"k", I(k)}, {"v", I(v)}}); }

TEST(Join, TwoPatternEquality) {
  auto e = make("rule j when A($k : k) B(k == $k) then end");
  a(*e, 1, 0);  // 0
  a(*e, 2, 0);  // 1
  b(*e, 1, 0);  // 2
  b(*e, 2, 0);  // 3
  b(*e, 1, 1);  // 4
  EXPECT_EQ(render(e->fire_all(100)), (V{"j[0,2]", "j[0,4]", "j[1,3]"}));
  // A later partner joins the existing left tuple; the match fires once.
  b(*e, 2, 5);  // 5
  EXPECT_EQ(render(e->fire_all(100)), (V{"j[1,5]"}));
  EXPECT_EQ(render(e->fire_all(100)), V{});
}

// Equality joins over several fields of text, integer and boolean kind: a
// partner must equal on every field, a null never matches, and a join across
// kinds (an integer against a double) still matches by value. The outcome is
// the same with the node trace on.
std::vector<std::string> several_field_keys(bool traced) {
  if (traced) {
    setenv("VARLO_TRACE", "1", 1);
    ::testing::internal::CaptureStderr();
  }
  Engine e({schema("P", {{"name", 's'}, {"n", 'i'}, {"ok", 'b'}}, 1), schema("Q", {{"name", 's'}, {"n", 'i'}, {"ok", 'b'}}, 1),
            schema("R", {{"n", 'f'}})});
  e.add_rules_drl(R"(
rule j when P($s : name, $n : n, $b : ok) Q(name == $s, n == $n, ok == $b) then end
rule g when P($s : name, $n : n, $b : ok) not Q(name == $s, n == $n, ok == $b) then end
rule m when P($n : n) R(n == $n) then end
)");
  auto q = [&](Value name, int64_t n, bool ok) {
    return e.insert("Q", {{"name", std::move(name)}, {"n", I(n)}, {"ok", Value::boolean(ok)}});
  };
  e.insert("P", {{"name", S("x")}, {"n", I(1)}, {"ok", Value::boolean(true)}});    // 0
  e.insert("P", {{"name", Value::null()}, {"n", I(1)}, {"ok", Value::boolean(true)}});  // 1
  q(S("x"), 1, true);             // 2: partner of 0
  FactId off = q(S("x"), 1, false);  // 3
  q(S("x"), 2, true);             // 4
  q(S("y"), 1, true);             // 5
  q(Value::null(), 1, true);      // 6: no partner of 1
  e.insert("R", {{"n", F(1.0)}});  // 7
  std::vector<std::string> out = render(e.fire_all(100));
  out.push_back("|");
  // The last differing field changes: the fact becomes a partner too.
  e.update_fact(off, {{"ok", Value::boolean(true)}});
  for (const std::string& f : render(e.fire_all(100))) out.push_back(f);
  if (traced) {
    ::testing::internal::GetCapturedStderr();
    unsetenv("VARLO_TRACE");
  }
  return out;
}

TEST(Join, KeysOfSeveralFieldsMatchOnEveryValue) {
  std::vector<std::string> plain = several_field_keys(false);
  auto bar = std::find(plain.begin(), plain.end(), "|");
  ASSERT_NE(bar, plain.end());
  EXPECT_EQ(std::set<std::string>(plain.begin(), bar), (std::set<std::string>{"j[0,2]", "g[1]", "m[0,7]", "m[1,7]"}));
  EXPECT_EQ(V(bar + 1, plain.end()), V{"j[0,3]"});
  EXPECT_EQ(plain, several_field_keys(true));
}

TEST(Join, ThreePatternEqualityAndRange) {
  auto e = make(R"(
rule j
when
  $a : A($k : k, $v : v)
  $b : B(k == $k, v > $v)
  $c : C(k == $k, v <= $v)
then
  insert(new Out($b.getV(), $c.getV()));
end
)");
  a(*e, 1, 5);   // 0
  b(*e, 1, 4);   // 1: not above 5
  b(*e, 1, 6);   // 2
  b(*e, 1, 9);   // 3
  b(*e, 2, 9);   // 4: other key
  c(*e, 1, 5);   // 5
  c(*e, 1, 7);   // 6: above 5
  c(*e, 1, 1);   // 7
  EXPECT_EQ(render(e->fire_all(100)), (V{"j[0,3,5]", "j[0,3,7]", "j[0,2,5]", "j[0,2,7]"}));
  EXPECT_EQ(memory(*e), (V{"A#0(1,5)", "B#1(1,4,0)", "B#2(1,6,0)", "B#3(1,9,0)", "B#4(2,9,0)", "C#5(1,5)",
                           "C#6(1,7)", "C#7(1,1)", "Out#8(9,5)", "Out#9(9,1)", "Out#10(6,5)", "Out#11(6,1)"}));
}

}  // namespace
}  // namespace varlox::engine::testing

namespace varlox::engine::testing {
namespace {

using V = std::vector<std::string>;

std::unique_ptr<Engine> make2(const std::string& drl) {
  auto e = std::make_unique<Engine>(std::vector<TypeSchema>{
      schema("A", {{"k", 'i'}, {"v", 'i'}}), schema("B", {{"k", 'i'}, {"v", 'i'}, {"n", 'i'}}),
      schema("C", {{"k", 'i'}, {"v", 'i'}}), schema("Out", {{"a", 'i'}, {"b", 'i'}})});
  e->add_rules_drl(drl);
  return e;
}
FactId ins(Engine& e, const char* t, int64_t k, int64_t v) {
  if (std::string(t) == "B") return e.insert("B", {{"k", I(k)}, {"v", I(v)}, {"n", I(0)}});
  return e.insert(t, {{"k", I(k)}, {"v", I(v)}});
}

// not and exists alone: each change between fires moves the match.
TEST(Existential, NotAndExistsAlone) {
  auto e = make2(R"(
rule none when A($k : k) not B(k == $k) then end
rule some when A($k : k) exists B(k == $k) then end
)");
  ins(*e, "A", 1, 0);                 // 0
  ins(*e, "A", 2, 0);                 // 1
  FactId b = ins(*e, "B", 1, 0);      // 2
  ins(*e, "B", 1, 1);                 // 3: a second blocker of A 0
  EXPECT_EQ(render(e->fire_all(100)), (V{"none[1]", "some[0]"}));
  e->delete_fact(b);                  // A 0 stays blocked by B 3
  EXPECT_EQ(render(e->fire_all(100)), V{});
  e->delete_fact(FactId{3});
  EXPECT_EQ(render(e->fire_all(100)), (V{"none[0]"}));
  ins(*e, "B", 2, 0);                 // 4
  EXPECT_EQ(render(e->fire_all(100)), (V{"some[1]"}));
}

// Grouped not/exists: the group matches only when both of its patterns do.
TEST(Existential, GroupedNotAndExists) {
  auto e = make2(R"(
rule none when A($k : k) not (B(k == $k) and C(k == $k)) then end
rule some when A($k : k) exists (B(k == $k) and C(k == $k)) then end
)");
  // The group node takes the engine's InitialFact (fact 0).
  ASSERT_EQ(internals(*e).initial_fact, std::optional<FactId>(FactId{0}));
  ins(*e, "A", 1, 0);  // 1
  ins(*e, "A", 2, 0);  // 2
  ins(*e, "B", 1, 0);  // 3: B alone does not complete the group
  EXPECT_EQ(render(e->fire_all(100)), (V{"none[1]", "none[2]"}));
  FactId c = ins(*e, "C", 1, 0);  // 4: completes the group of A 1
  EXPECT_EQ(render(e->fire_all(100)), (V{"some[1]"}));
  e->delete_fact(c);
  EXPECT_EQ(render(e->fire_all(100)), (V{"none[1]"}));
  // Both members arrive together for A 2: the exists rule fires once.
  ins(*e, "B", 2, 0);  // 5
  ins(*e, "C", 2, 0);  // 6
  ins(*e, "C", 2, 1);  // 7: a second group match changes nothing
  EXPECT_EQ(render(e->fire_all(100)), (V{"some[2]"}));
  EXPECT_EQ(render(e->fire_all(100)), V{});
}

// Rules sharing a prefix share its nodes; one evaluation of a shared node
// reaches every rule below it, including a rule with the identical chain.
TEST(Sharing, SharedPrefixReachesEveryRule) {
  auto e = make2(R"(
rule ab1 when A($k : k) B(k == $k) then end
rule abc when A($k : k) B(k == $k) C(k == $k) then end
rule ab2 when A($k : k) B(k == $k) then end
)");
  ins(*e, "A", 1, 0);  // 0
  ins(*e, "B", 1, 0);  // 1
  ins(*e, "C", 1, 0);  // 2
  ins(*e, "B", 1, 1);  // 3
  // Peers receive the shared node's inserts newest first.
  EXPECT_EQ(render(e->fire_all(100)),
            (V{"ab1[0,1]", "ab1[0,3]", "abc[0,1,2]", "abc[0,3,2]", "ab2[0,3]", "ab2[0,1]"}));
  EXPECT_EQ(internals(*e).prop.network_state().nodes.size(), 2u);
  ins(*e, "B", 1, 2);  // 4
  EXPECT_EQ(render(e->fire_all(100)), (V{"ab1[0,4]", "abc[0,4,2]", "ab2[0,4]"}));
}

// A fact that leaves a shared join's right input and comes back from
// outside before the next fire, in the same batch as a new left tuple: the
// node's output reaches the first rule of the shared chain with its phase
// runs swapped and the peer unchanged, and the next node of a longer chain
// gets it merged into its own pending input. The tuple that left and came
// back reaches every rule again, the longer one too (as it would alone), and
// stays in the next node's memory for later facts.
TEST(Sharing, LateRightReturnAndPendingInputOfTheNextNode) {
  auto e = make2(R"(
rule ab1 when A($k : k) B(k == $k, v > 0) then end
rule ab2 when A($k : k) B(k == $k, v > 0) then end
rule abc when A($k : k) B(k == $k, v > 0) C(k == $k) then end
)");
  ins(*e, "A", 1, 0);                 // 0
  FactId b1 = ins(*e, "B", 1, 1);     // 1
  ins(*e, "C", 1, 0);                 // 2
  EXPECT_EQ(render(e->fire_all(100)), (V{"ab1[0,1]", "ab2[0,1]", "abc[0,1,2]"}));
  e->update_fact(b1, {{"v", I(0)}});  // leaves
  ins(*e, "A", 1, 5);                 // 3
  ins(*e, "B", 1, 7);                 // 4
  e->update_fact(b1, {{"v", I(2)}});  // comes back
  EXPECT_EQ(render(e->fire_all(100)), (V{"ab1[0,4]", "ab1[0,1]", "ab1[3,4]", "ab1[3,1]", "ab2[0,1]", "ab2[0,4]", "ab2[3,1]",
                      "ab2[3,4]", "abc[3,4,2]", "abc[3,1,2]", "abc[0,4,2]", "abc[0,1,2]"}));
  EXPECT_EQ(render(e->fire_all(100)), V{});
  ins(*e, "C", 1, 0);  // 5
  EXPECT_EQ(render(e->fire_all(100)), (V{"abc[3,4,5]", "abc[3,1,5]", "abc[0,4,5]", "abc[0,1,5]"}));
}

}  // namespace
}  // namespace varlox::engine::testing
