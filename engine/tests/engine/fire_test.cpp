// End to end: DRL text and inserted facts to the exact firing sequence and
// the final working memory.
#include <gtest/gtest.h>

#include "common/engine_fixture.h"

namespace varlox::engine::testing {
namespace {


std::unique_ptr<Engine> make(const std::string& drl) {
  auto e = std::make_unique<Engine>(std::vector<TypeSchema>{
      schema("A", {{"x", 'i'}}), schema("B", {{"x", 'i'}}), schema("C", {{"x", 'i'}, {"d", 'f'}})});
  e->add_rules_drl(drl);
  return e;
}

TEST(Fire, ChainOfSinglePatternRules) {
  auto e = make(R"(
rule "a to b" when $a : A(x > 0) then insert(new B($a.getX() * 10)); end
rule "b to c" when $b : B() then insert(new C($b.getX() + 1, 0.5)); end
)");
  e->insert("A", {{"x", I(1)}});
  e->insert("A", {{"x", I(0)}});
  e->insert("A", {{"x", I(2)}});
  auto fs = e->fire_all(100);
  // Most recent activation first within a rule; b-to-c fires for each B as
  // soon as it appears (it has the same salience and a later order key, so
  // the agenda returns to "a to b" only when its queue is the choice).
  EXPECT_EQ(render(fs), (std::vector<std::string>{"a to b[0]", "a to b[2]", "b to c[3]", "b to c[4]"}));
  EXPECT_EQ(e->store.value(FactId{5}, 0), I(11));
  EXPECT_EQ(e->store.value(FactId{6}, 0), I(21));
}

}  // namespace
}  // namespace varlox::engine::testing
