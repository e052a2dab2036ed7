// Stated facts against logical insertions of the same value, and where an
// explicit delete (outside or by a rule) really goes.
#include "tms_fixture.h"
#include "engine/engine_internals.h"

namespace varlox::engine::testing {
namespace {

using V = std::vector<std::string>;
using K = std::vector<uint32_t>;

constexpr const char* kDerive = R"(
rule "d" when $a : A() then insertLogical(new B($a.getX())); end
)";

TEST(Stated, StatedValueHoldsALogicalInsertionPending) {
  auto e = tms_engine(kDerive);
  ins(*e, "B", 1);  // stated, queued until the first logical insertion
  ins(*e, "A", 1);
  EXPECT_EQ(render(e->fire_all(100)), (V{"d[1]"}));
  EXPECT_EQ(wm(*e), (V{"B(0:1)", "A(1:1)"}));  // no second B(1)
  EXPECT_TRUE(e->justifications().empty());    // a pending key is not reported
  EXPECT_FALSE(e->why(FactId{0}));

  // An outside delete of the stated fact drops the pending insertion too.
  take_kills(*e);
  e->delete_fact(FactId{0});
  EXPECT_EQ(take_kills(*e), (K{0}));
  EXPECT_TRUE(e->fire_all(100).empty());
  EXPECT_EQ(wm(*e), (V{"A(1:1)"}));
}

TEST(Stated, BackfillKeepsOnlyTheLastEqualStatedFact) {
  auto e = tms_engine(kDerive);
  ins(*e, "B", 1);
  ins(*e, "B", 1);
  ins(*e, "A", 1);
  e->fire_all(100);
  EXPECT_EQ(internals(*e).tms.fact_key.count(FactId{0}), 0u);
  EXPECT_EQ(internals(*e).tms.fact_key.count(FactId{1}), 1u);
  take_kills(*e);
  // B0 is untracked now: its delete is an ordinary one, the key stays
  // pending behind B1; deleting B1 releases it without a logical fact.
  e->delete_fact(FactId{0});
  e->delete_fact(FactId{1});
  EXPECT_EQ(take_kills(*e), (K{0, 1}));
  EXPECT_TRUE(e->fire_all(100).empty());
  EXPECT_EQ(wm(*e), (V{"A(2:1)"}));
}

TEST(Stated, DeletingAStatedTwinRemovesTheLogicalFact) {
  auto e = tms_engine(kDerive);
  ins(*e, "A", 1);
  e->fire_all(100);
  ins(*e, "B", 1);  // stated twin of the logical B(1)
  EXPECT_EQ(wm(*e), (V{"A(0:1)", "B(1:1)", "B(2:1)"}));
  auto why = e->why(FactId{1});
  ASSERT_TRUE(why);
  EXPECT_EQ(ids(why->stated_siblings), (K{2}));
  EXPECT_FALSE(e->why(FactId{2}));

  take_kills(*e);
  e->delete_fact(FactId{2});  // redirected to the logical fact
  EXPECT_EQ(take_kills(*e), (K{1}));
  e->delete_fact(FactId{2});  // now an orphan: the delete is absorbed
  EXPECT_TRUE(take_kills(*e).empty());
  EXPECT_TRUE(e->fire_all(100).empty());
  EXPECT_EQ(wm(*e), (V{"A(0:1)", "B(2:1)"}));
  EXPECT_TRUE(e->justifications().empty());
}

TEST(Stated, SiblingLeavesTheReportWhenItDies) {
  auto e = tms_engine(R"(rule "d" when $a : A() then insertLogical(new B(1)); end)");
  ins(*e, "A", 1);
  e->fire_all(100);
  ins(*e, "B", 1);
  EXPECT_EQ(ids(e->why(FactId{1})->stated_siblings), (K{2}));
  internals(*e).store.kill(FactId{2});  // dead siblings are not listed
  EXPECT_TRUE(e->why(FactId{1})->stated_siblings.empty());
}

TEST(Route, RuleDeleteOfTheLastStatedFactMaterialisesThePendingValue) {
  auto e = tms_engine(R"(
rule "d" salience 10 when $a : A() then insertLogical(new B($a.getX())); end
rule "drop" when $b : B() $c : C() then delete($b); delete($c); end
)");
  ins(*e, "B", 1);
  ins(*e, "A", 1);
  ins(*e, "C", 0);
  EXPECT_EQ(render(e->fire_all(100)), (V{"d[1]", "drop[0,2]"}));
  EXPECT_EQ(wm(*e), (V{"A(1:1)", "B(3:1)"}));
  auto why = e->why(FactId{3});
  ASSERT_TRUE(why);
  EXPECT_EQ(supports(*why), (V{"d[1]@0"}));
  // The materialised fact is maintained: it goes with its support.
  take_kills(*e);
  e->delete_fact(FactId{1});
  EXPECT_EQ(take_kills(*e), (K{1, 3}));
}

TEST(Route, RuleDeleteOfOneOfTwoStatedFactsReinsertsUntracked) {
  auto e = tms_engine(R"(
rule "d" salience 10 when $a : A() then insertLogical(new B($a.getX())); end
rule "drop" when $b : B(x == 1) $c : C() then delete($b); delete($c); end
)");
  ins(*e, "A", 5);
  e->fire_all(100);  // B(5) is logical: later stated facts are noted at once
  ins(*e, "B", 1);
  ins(*e, "B", 1);
  ins(*e, "A", 1);
  EXPECT_EQ(render(e->fire_all(100)), (V{"d[4]"}));  // pending behind B2, B3
  ins(*e, "C", 0);
  take_kills(*e);
  EXPECT_EQ(render(e->fire_all(100)), (V{"drop[2,5]"}));
  // B2 goes, B3 becomes an orphan, and the pending value comes back as an
  // untracked fact.
  EXPECT_EQ(take_kills(*e), (K{2, 5}));
  EXPECT_EQ(wm(*e), (V{"A(0:5)", "B(1:5)", "B(3:1)", "A(4:1)", "B(6:1)"}));
  EXPECT_EQ(e->justifications().size(), 1u);
  e->delete_fact(FactId{3});  // orphan: absorbed
  e->delete_fact(FactId{4});  // its support had been released: nothing follows
  EXPECT_EQ(take_kills(*e), (K{4}));
}

TEST(Route, DeletesOfUntrackedTypesAreOrdinary) {
  auto e = tms_engine(R"(
rule "d" when $a : A() then insertLogical(new B($a.getX())); end
rule "rm" when $c : C() then delete($c); end
)");
  ins(*e, "C", 1);
  ins(*e, "A", 1);
  EXPECT_EQ(render(e->fire_all(100)), (V{"d[1]", "rm[0]"}));
  EXPECT_EQ(wm(*e), (V{"A(1:1)", "B(2:1)"}));
}

}  // namespace
}  // namespace varlox::engine::testing
