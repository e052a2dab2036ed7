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
  EXPECT_EQ(e->fact_store().value(FactId{5}, 0), I(11));
  EXPECT_EQ(e->fact_store().value(FactId{6}, 0), I(21));
}

// A firing shows its facts as they stood when it was recorded (after its
// own actions), however the facts change later in the fire, after it
// (from outside), or whether they are deleted; a log of an earlier fire is
// refused once the engine fired or was reset again.
TEST(Fire, FiringViewsKeepTheValuesOfTheirFiring) {
  auto e = make(R"(
rule "step" salience 10 when $a : A(x < 3) then $a.setX($a.getX() + 1); update($a); end
rule "see" when $a : A() then end
rule "gone" salience -5 when $b : B() then delete($b); end
)");
  e->insert("A", {{"x", I(0)}});
  e->insert("B", {{"x", I(7)}});
  FiringLog log = e->fire(100);
  auto x_of = [&](std::size_t k) { return e->firing_views().view(log, k, 0).fields.at(0).second; };
  const std::vector<Value> want{I(1), I(2), I(3), I(3), I(7)};
  ASSERT_EQ(log.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) EXPECT_EQ(x_of(k), want[k]) << k;
  EXPECT_EQ(e->firing_views().rule_name(log, 4), "gone");
  e->update_fact(FactId{0}, {{"x", I(40)}});
  e->update_fact(FactId{0}, {{"x", I(41)}});
  for (std::size_t k = 0; k < want.size(); ++k) EXPECT_EQ(x_of(k), want[k]) << k;
  const Firing f = e->firing_views().firing(log, 3);
  EXPECT_EQ(render(f), "see[0]");
  EXPECT_EQ(f.facts.at(0).type_name, "A");
  EXPECT_EQ(f.facts.at(0).fields.at(0).first, "x");
  EXPECT_EQ(f.facts.at(0).fields.at(0).second, I(3));
  EXPECT_EQ(f.facts.at(0).id, FactId{0});

  // A later fire has its own log; the earlier one is no longer readable.
  e->insert("A", {{"x", I(1)}});
  FiringLog next = e->fire(100);
  ASSERT_EQ(next.size(), 3u);
  EXPECT_EQ(e->firing_views().firing(next, 0).facts.at(0).fields.at(0).second, I(2));
  EXPECT_EQ(e->firing_views().firing(next, 2).facts.at(0).fields.at(0).second, I(3));
  EXPECT_THROW(e->firing_views().view(log, 0, 0), InternalFault);
  e->reset();
  EXPECT_THROW(e->firing_views().view(next, 0, 0), InternalFault);
}

// Each field of a fact reads as it stood at the firing, when the fields are
// written at different times: some firings change x, later ones d, and a
// write from outside after the fire changes x again.
TEST(Fire, FiringViewsKeepEachFieldOfTheirFiring) {
  auto e = make(R"(
rule "x" salience 10 when $c : C(x < 2) then $c.setX($c.getX() + 1); update($c); end
rule "d" when $c : C(d < 2.0) then $c.setD($c.getD() + 1.0); update($c); end
)");
  e->insert("C", {{"x", I(0)}, {"d", F(0.5)}});
  FiringLog log = e->fire(100);
  const std::vector<std::pair<Value, Value>> want{{I(1), F(0.5)}, {I(2), F(0.5)}, {I(2), F(1.5)}, {I(2), F(2.5)}};
  auto check_views = [&] {
    ASSERT_EQ(log.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
      const FactView v = e->firing_views().view(log, k, 0);
      EXPECT_EQ(v.fields.at(0).second, want[k].first) << k;
      EXPECT_EQ(v.fields.at(1).second, want[k].second) << k;
    }
  };
  check_views();
  e->update_fact(FactId{0}, {{"x", I(40)}});
  check_views();
}

}  // namespace
}  // namespace varlox::engine::testing
