// Activations held aside by truth maintenance: self-defeating rules park
// their activation; retractions during forced evaluations are deferred and
// drained by the agenda.
#include "tms_fixture.h"
#include "engine/engine_internals.h"

namespace varlox::engine::testing {
namespace {

using V = std::vector<std::string>;
using K = std::vector<uint32_t>;

constexpr const char* kGuard = R"(
rule "guard" when $a : A() not B() then insertLogical(new B(1)); end
)";

TEST(Parked, SelfDefeatingRuleParksInsteadOfLooping) {
  auto e = tms_engine(kGuard);
  ins(*e, "A", 1);
  take_kills(*e);
  // The logical B blocks the rule's own `not`: the activation is retracted,
  // B goes with it, and the activation is parked rather than re-fired.
  EXPECT_EQ(render(e->fire_all(100)), (V{"guard[0]"}));
  EXPECT_EQ(take_kills(*e), (K{1}));
  EXPECT_EQ(wm(*e), (V{"A(0:1)"}));
  ASSERT_EQ(internals(*e).tms.parked.size(), 1u);
  EXPECT_EQ(internals(*e).tms.parked[0].first, 0u);
  EXPECT_EQ(ids(std::vector<FactId>(internals(*e).tms.parked[0].second.begin(), internals(*e).tms.parked[0].second.end())), (K{0}));
  EXPECT_EQ(internals(*e).tms.parked_rules, (std::vector<uint32_t>{0}));
  EXPECT_TRUE(internals(*e).tms.deferred.empty());

  // The death of the parked activation's own fact drops the record.
  e->delete_fact(FactId{0});
  EXPECT_TRUE(internals(*e).tms.parked.empty());
  EXPECT_TRUE(e->fire_all(100).empty());
  EXPECT_TRUE(wm(*e).empty());
}

TEST(Parked, BlockerArrivalDropsAndDeparturePassesTheActivationBack) {
  auto e = tms_engine(kGuard);
  ins(*e, "A", 1);
  e->fire_all(100);
  ASSERT_EQ(internals(*e).tms.parked.size(), 1u);
  // A stated B blocks the parked activation: the record is dropped.
  auto b = ins(*e, "B", 2);
  EXPECT_TRUE(internals(*e).tms.parked.empty());
  EXPECT_TRUE(e->fire_all(100).empty());
  // Once that B goes, the rule matches again and fires once more; its
  // logical B defeats it again.
  e->delete_fact(b);
  EXPECT_EQ(render(e->fire_all(100)), (V{"guard[0]"}));
  EXPECT_EQ(wm(*e), (V{"A(0:1)"}));
}

TEST(Parked, LeadShapes) {
  auto e = tms_engine(R"(
rule "plain" when $a : A() not B() then end
rule "three" when not B() $a : A() $c : C() then end
rule "ex" when exists B() $a : A() then end
rule "nb" when not B() $a : A() then end
)");
  EXPECT_FALSE(internals(*e).tms.not_leads_one_positive(0));
  EXPECT_FALSE(internals(*e).tms.not_leads_one_positive(1));
  EXPECT_FALSE(internals(*e).tms.not_leads_one_positive(2));
  EXPECT_TRUE(internals(*e).tms.not_leads_one_positive(3));
}

}  // namespace
}  // namespace varlox::engine::testing
