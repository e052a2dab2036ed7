// The insert road's link pass visits only the rules a staging can reach.
// Its effects must be exactly those of the pass over every rule: the same
// rule flags after every operation, the same firings, the same memory. Each
// program runs twice, once with the narrow pass turned off.
#include <gtest/gtest.h>

#include "common/engine_fixture.h"
#include "engine/engine_internals.h"

namespace varlox::engine::testing {
namespace {

// A program, and whether C is an event type (its x the timestamp, expiring
// after 5 ms): then every change is flushed eagerly.
struct Program {
  const char* drl;
  bool events;
};

std::unique_ptr<Engine> make(const Program& p, bool narrow) {
  auto e = std::make_unique<Engine>(std::vector<TypeSchema>{
      schema("A", {{"x", 'i'}}), schema("B", {{"x", 'i'}}), schema("C", {{"x", 'i'}, {"d", 'f'}})});
  if (p.events) e->declare_event("C", "x", 5, std::nullopt);
  e->add_rules_drl(p.drl);
  if (!narrow) internals(*e).prop.network_state().link_fast = false;
  return e;
}

struct Outcome {
  std::vector<std::string> trail;  // flags after each operation, then firings
  std::vector<std::string> memory;
};

Outcome run(const Program& p, bool narrow) {
  auto e = make(p, narrow);
  Outcome out;
  auto note = [&](const std::string& what) { out.trail.push_back(what + ": " + rule_flags(*e)); };
  auto fire = [&] {
    for (const std::string& f : render(e->fire_all(10000))) out.trail.push_back(f);
    note("fire");
  };
  // Before the first fire (nothing propagated), then primed inserts,
  // updates and deletes from outside between fires.
  for (int x : {1, 7, 3, 9}) e->insert("A", {{"x", I(x)}}), note("A");
  e->insert("B", {{"x", I(4)}}), note("B");
  fire();
  for (int x : {6, 2, 4, 11}) e->insert("A", {{"x", I(x)}}), note("A");
  e->insert("C", {{"x", I(5)}, {"d", F(0.5)}}), note("C");
  e->insert("B", {{"x", I(8)}}), note("B");
  fire();
  e->update_fact(FactId{1}, {{"x", I(2)}}), note("upd");
  e->insert("A", {{"x", I(8)}}), note("A");
  e->delete_fact(FactId{3}), note("del");
  e->insert("B", {{"x", I(6)}}), note("B");
  fire();
  e->advance(7), note("advance");
  e->insert("C", {{"x", I(9)}, {"d", F(0.5)}}), note("C");
  e->insert("A", {{"x", I(12)}}), note("A");
  fire();
  e->reset(), note("reset");
  if (!narrow) internals(*e).prop.network_state().link_fast = false;
  for (int x : {5, 10}) e->insert("A", {{"x", I(x)}}), note("A");
  fire();
  out.memory = memory(*e);
  return out;
}

TEST(LinkPass, NarrowPassMatchesTheFullPass) {
  const char* one_pattern =
      // One-pattern rules only: chains, setters with update, deletes,
      // salience, an agenda group, no-loop and dynamic salience.
      R"(
rule "a big" when $a : A(x > 5) then insert(new B($a.getX() - 1)); end
rule "a small" salience 5 when $a : A(x < 3) then $a.setX($a.getX() + 3); update($a); end
rule "b" when $b : B(x > 4) then insert(new C($b.getX(), 1.5)); end
rule "c gone" salience -2 when $c : C(x > 8) then delete($c); end
rule "c focus" when $c : C(x == 5) then varlo.setFocus("G"); end
rule "g" agenda-group "G" when $a : A() then end
rule "nl" no-loop when $a : A(x > 10) then $a.setX($a.getX() + 1); update($a); end
rule "dyn" salience $x when $b : B($x : x) then end
)";
  const char* more_patterns =
      // Rules of more patterns sharing the types: a join, a not, an exists.
      R"(
rule "a big" when $a : A(x > 5) then insert(new B($a.getX() - 1)); end
rule "pair" when $a : A($ax : x) $b : B(x == $ax) then insert(new C($a.getX(), 2.0)); end
rule "a small" salience 5 when $a : A(x < 3) then $a.setX($a.getX() + 3); update($a); end
rule "lonely" salience -1 when $b : B($bx : x) not C(x == $bx) then end
rule "any c" when $a : A(x > 8) exists C() then end
rule "c gone" salience -2 when $c : C(x > 8) then delete($c); end
)";
  const Program programs[] = {
      {one_pattern, false}, {more_patterns, false}, {one_pattern, true}, {more_patterns, true}};
  for (const Program& p : programs) {
    SCOPED_TRACE(std::string(p.events ? "events " : "") + p.drl);
    const Outcome narrow = run(p, true);
    const Outcome full = run(p, false);
    EXPECT_EQ(narrow.trail, full.trail);
    EXPECT_EQ(narrow.memory, full.memory);
    EXPECT_GT(narrow.trail.size(), 30u);
  }
}

}  // namespace
}  // namespace varlox::engine::testing
