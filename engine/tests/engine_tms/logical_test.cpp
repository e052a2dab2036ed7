// Logical insertion end to end: from DRL and facts to the firing sequence,
// the final working memory, the facts each retraction took with it, and the
// justification reports.
#include "tms_fixture.h"

namespace varlox::engine::testing {
namespace {

using V = std::vector<std::string>;
using K = std::vector<uint32_t>;

constexpr const char* kDerive = R"(
rule "derive" when $a : A(x > 0) then insertLogical(new B($a.getX())); end
)";

TEST(Logical, SingleJustificationFollowsItsActivation) {
  auto e = tms_engine(kDerive);
  ins(*e, "A", 1);
  ins(*e, "A", 2);
  ins(*e, "A", 0);
  EXPECT_EQ(render(e->fire_all(100)), (V{"derive[0]", "derive[1]"}));
  EXPECT_EQ(wm(*e), (V{"A(0:1)", "A(1:2)", "A(2:0)", "B(3:1)", "B(4:2)"}));
  take_kills(*e);

  e->delete_fact(FactId{0});
  EXPECT_EQ(take_kills(*e), (K{0, 3}));  // the support went, so did B(1)
  EXPECT_TRUE(e->fire_all(100).empty());
  EXPECT_EQ(wm(*e), (V{"A(1:2)", "A(2:0)", "B(4:2)"}));
  ASSERT_EQ(e->justifications().size(), 1u);
  EXPECT_EQ(supports(e->justifications()[0]), (V{"derive[1]@1"}));
}

TEST(Logical, SeveralJustificationsKeepOneFact) {
  // "late" is earlier in the file but fires second: supports come out by
  // justification order, not rule order.
  auto e = tms_engine(R"(
rule "late" when $a : A() then insertLogical(new B(7)); end
rule "early" salience 10 when $c : C() then insertLogical(new B(7)); end
)");
  ins(*e, "A", 1);
  ins(*e, "C", 1);
  EXPECT_EQ(render(e->fire_all(100)), (V{"early[1]", "late[0]"}));
  EXPECT_EQ(wm(*e), (V{"A(0:1)", "C(1:1)", "B(2:7)"}));
  auto why = e->why(FactId{2});
  ASSERT_TRUE(why);
  EXPECT_EQ(supports(*why), (V{"early[1]@0", "late[0]@1"}));
  EXPECT_EQ(why->fact.type_name, "B");
  take_kills(*e);

  e->delete_fact(FactId{1});
  EXPECT_EQ(take_kills(*e), (K{1}));
  EXPECT_EQ(supports(*e->why(FactId{2})), (V{"late[0]@1"}));
  e->delete_fact(FactId{0});
  EXPECT_EQ(take_kills(*e), (K{0, 2}));
  EXPECT_TRUE(e->justifications().empty());
}

TEST(Logical, ChainCascadesDepthFirstInFactOrder) {
  // One activation supports C(2) and B(1); each supports a D. The kills run
  // in ascending fact order, each with everything it retracts before the
  // next.
  auto e = tms_engine(R"(
rule "a" when $a : A() then insertLogical(new C(2)); insertLogical(new B(1)); end
rule "c" when $c : C() then insertLogical(new D($c.getX(), "c")); end
rule "b" when $b : B() then insertLogical(new D($b.getX(), "b")); end
)");
  ins(*e, "A", 1);
  EXPECT_EQ(render(e->fire_all(100)), (V{"a[0]", "c[1]", "b[2]"}));
  EXPECT_EQ(wm(*e), (V{"A(0:1)", "C(1:2)", "B(2:1)", "D(3:2)", "D(4:1)"}));
  take_kills(*e);
  e->delete_fact(FactId{0});
  EXPECT_EQ(take_kills(*e), (K{0, 1, 3, 2, 4}));
  EXPECT_TRUE(wm(*e).empty());
  EXPECT_TRUE(e->justifications().empty());
}

TEST(Logical, JoinRuleRetractsThroughItsTerminal) {
  auto e = tms_engine(R"(
rule "j" when $a : A($x : x) $c : C(x == $x) then insertLogical(new B($a.getX())); end
)");
  ins(*e, "A", 1);
  ins(*e, "C", 1);
  ins(*e, "C", 2);
  EXPECT_EQ(render(e->fire_all(100)), (V{"j[0,1]"}));
  take_kills(*e);
  // A multi-pattern activation is retracted when its rule is evaluated.
  e->delete_fact(FactId{1});
  EXPECT_EQ(take_kills(*e), (K{1}));
  EXPECT_TRUE(e->fire_all(100).empty());
  EXPECT_EQ(take_kills(*e), (K{3}));
  EXPECT_EQ(wm(*e), (V{"A(0:1)", "C(2:2)"}));
}

TEST(Logical, RefiringActivationReleasesWhatItDidNotRenew) {
  auto e = tms_engine(R"(
rule "d" when $a : A(x > 0) then insertLogical(new B($a.getX())); end
rule "watch" when $c : C() not B(x == 1) then insert(new D($c.getX(), "free")); end
)");
  ins(*e, "A", 1);
  ins(*e, "C", 9);
  EXPECT_EQ(render(e->fire_all(100)), (V{"d[0]"}));
  take_kills(*e);
  e->update_fact(FactId{0}, {{"x", I(5)}});
  // d fires again with a new value: B(1) loses its only support and goes,
  // which unblocks "watch".
  EXPECT_EQ(render(e->fire_all(100)), (V{"d[0]", "watch[1]"}));
  EXPECT_EQ(take_kills(*e), (K{2}));
  EXPECT_EQ(wm(*e), (V{"A(0:5)", "C(1:9)", "B(3:5)", "D(4:9)"}));
  ASSERT_TRUE(e->why(FactId{3}));
  EXPECT_EQ(supports(*e->why(FactId{3})), (V{"d[0]@1"}));
}

TEST(Logical, RenewedJustificationReleasesNothing) {
  auto e = tms_engine(R"(
rule "d" when $a : A(x > 0) then insertLogical(new B(1)); end
)");
  ins(*e, "A", 1);
  e->fire_all(100);
  take_kills(*e);
  e->update_fact(FactId{0}, {{"x", I(5)}});
  EXPECT_EQ(render(e->fire_all(100)), (V{"d[0]"}));
  EXPECT_TRUE(take_kills(*e).empty());
  EXPECT_EQ(wm(*e), (V{"A(0:5)", "B(1:1)"}));
  // The same activation justifies once; the counter still moved on.
  ASSERT_TRUE(e->why(FactId{1}));
  EXPECT_EQ(supports(*e->why(FactId{1})), (V{"d[0]@0"}));
}

TEST(Logical, UpdateThatBreaksASinglePatternMatchReleasesAtOnce) {
  auto e = tms_engine(kDerive);
  ins(*e, "A", 1);
  ins(*e, "A", 2);
  e->fire_all(100);
  take_kills(*e);
  e->update_fact(FactId{1}, {{"x", I(3)}});  // still matches: nothing breaks
  EXPECT_TRUE(take_kills(*e).empty());
  e->update_fact(FactId{0}, {{"x", I(-1)}});  // no longer matches
  EXPECT_EQ(take_kills(*e), (K{2}));          // before any fire
  EXPECT_EQ(wm(*e), (V{"A(0:-1)", "A(1:3)", "B(3:2)"}));
}

TEST(Logical, ResetStartsTruthMaintenanceAfresh) {
  auto e = tms_engine(kDerive);
  ins(*e, "A", 1);
  e->fire_all(100);
  e->reset();
  ins(*e, "B", 4);  // queued again until the first logical insertion
  ins(*e, "A", 4);
  ins(*e, "A", 5);
  EXPECT_EQ(render(e->fire_all(100)), (V{"derive[1]", "derive[2]"}));
  EXPECT_EQ(wm(*e), (V{"B(0:4)", "A(1:4)", "A(2:5)", "B(3:5)"}));
  ASSERT_EQ(e->justifications().size(), 1u);
  EXPECT_EQ(supports(e->justifications()[0]), (V{"derive[2]@1"}));
}

TEST(Logical, StoreRefusalOfTheLogicalValuesFailsTheFire) {
  auto e = std::make_unique<Engine>(
      std::vector<TypeSchema>{schema("A", {{"x", 'i'}}, 1), schema("B", {{"x", 'i'}})});
  e->add_rules_drl(R"(rule "d" when $a : A() then insertLogical(new B($a.getX())); end)");
  e->insert("A", {{"x", Value::null()}});
  EXPECT_EQ(error_of([&] { e->fire_all(100); }), "null value for a non-nullable field");
}

}  // namespace
}  // namespace varlox::engine::testing
