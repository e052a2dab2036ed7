// Updates, modifies and deletes, from rule actions and from outside, with
// property reactivity, withdrawn activations, every refusal of update_fact,
// and the listing of facts.
#include "common/engine_fixture.h"
#include "engine/engine_internals.h"

namespace varlox::engine::testing {
namespace {

using V = std::vector<std::string>;

std::unique_ptr<Engine> make(const std::string& drl) {
  auto e = std::make_unique<Engine>(std::vector<TypeSchema>{
      schema("A", {{"k", 'i'}, {"v", 'i'}}), schema("B", {{"k", 'i'}, {"v", 'i'}, {"n", 'i'}}, 0b100),
      schema("C", {{"k", 'i'}, {"v", 'i'}})});
  e->add_rules_drl(drl);
  return e;
}
FactId ins(Engine& e, const char* t, int64_t k, int64_t v) {
  if (std::string(t) == "B") return e.insert("B", {{"k", I(k)}, {"v", I(v)}, {"n", I(0)}});
  return e.insert(t, {{"k", I(k)}, {"v", I(v)}});
}

// An outside update re-fires a match only when it changes a field the
// pattern listens to (k and v here, not n).
TEST(Update, OutsideUpdateIsPropertyReactive) {
  auto e = make("rule watch when A($k : k) B(k == $k, v > 0) then end");
  ins(*e, "A", 1, 0);                 // 0
  FactId b = ins(*e, "B", 1, 1);      // 1
  EXPECT_EQ(render(e->fire_all(100)), (V{"watch[0,1]"}));
  e->update_fact(b, {{"n", I(7)}});
  EXPECT_EQ(render(e->fire_all(100)), V{});
  e->update_fact(b, {{"v", I(3)}});
  EXPECT_EQ(render(e->fire_all(100)), (V{"watch[0,1]"}));
  e->update_fact(b, {{"v", I(0)}});   // leaves the match
  EXPECT_EQ(render(e->fire_all(100)), V{});
  e->update_fact(b, {{"v", I(2)}, {"n", I(1)}});  // enters it again
  EXPECT_EQ(render(e->fire_all(100)), (V{"watch[0,1]"}));
  EXPECT_EQ(memory(*e), (V{"A#0(1,0)", "B#1(1,2,1)"}));
}

// A batch of updates at a rule's terminal leaves queued matches where they
// are and queues the others again, the same below and from 16 updates on
// (where the terminal stops asking the queue one by one).
TEST(Update, TerminalUpdateBatchesBelowAndAbove16) {
  for (int n : {15, 16, 17}) {
    SCOPED_TRACE(n);
    auto e = make(R"(
rule first salience 10 when $a : A(v == 0) then modify($a) { setV(1) } end
rule j when A($k : k, $v : v) B(k == $k) then end
)");
    FactId a = ins(*e, "A", 1, 0);  // 0
    V queued{"first[0]"}, again;
    for (int i = 0; i < n; ++i) {
      ins(*e, "B", 1, i);  // 1..n
      queued.push_back("j[0," + std::to_string(i + 1) + "]");
      again.push_back("j[0," + std::to_string(i + 1) + "]");
    }
    // `first` updates A while every match of j is queued: no match moves.
    EXPECT_EQ(render(e->fire_all(1000)), queued);
    // Nothing is queued now: the update queues every match again.
    e->update_fact(a, {{"v", I(2)}});
    EXPECT_EQ(render(e->fire_all(1000)), again);
  }
}

// modify from an action: a setter on an unlistened field does not re-fire
// the watching rule; one on a listened field does; a bare update marks every
// field changed.
TEST(Update, ModifyFromActions) {
  auto e = make(R"(
rule watch when A($k : k) B(k == $k, v > 0) then end
rule setn salience 10 when $c : C(v == 1, $k : k) $b : B(k == $k) then modify($b) { setN(5) } delete($c); end
rule setv salience 10 when $c : C(v == 2, $k : k) $b : B(k == $k) then modify($b) { setV(9) } delete($c); end
rule touch salience 10 when $c : C(v == 3, $k : k) $b : B(k == $k) then update($b); delete($c); end
)");
  ins(*e, "A", 1, 0);  // 0
  ins(*e, "B", 1, 1);  // 1
  EXPECT_EQ(render(e->fire_all(100)), (V{"watch[0,1]"}));
  ins(*e, "C", 1, 1);  // 2
  EXPECT_EQ(render(e->fire_all(100)), (V{"setn[2,1]"}));
  ins(*e, "C", 1, 2);  // 3
  EXPECT_EQ(render(e->fire_all(100)), (V{"setv[3,1]", "watch[0,1]"}));
  ins(*e, "C", 1, 3);  // 4
  EXPECT_EQ(render(e->fire_all(100)), (V{"touch[4,1]", "watch[0,1]"}));
  EXPECT_EQ(memory(*e), (V{"A#0(1,0)", "B#1(1,9,5)"}));
}

// A delete from an action withdraws the other queued activation that holds
// the deleted fact; an outside delete withdraws one left queued by a fire
// that stopped at its limit.
TEST(Delete, QueuedActivationsAreWithdrawn) {
  auto e = make("rule take when A($k : k) $b : B(k == $k) then delete($b); end");
  ins(*e, "A", 1, 0);  // 0
  ins(*e, "A", 1, 1);  // 1
  ins(*e, "B", 1, 0);  // 2
  EXPECT_EQ(render(e->fire_all(100)).size(), 1u);
  EXPECT_EQ(memory(*e), (V{"A#0(1,0)", "A#1(1,1)"}));

  auto f = make("rule keep when A($k : k) B(k == $k) then end");
  ins(*f, "A", 1, 0);  // 0
  ins(*f, "B", 1, 0);  // 1
  ins(*f, "B", 1, 1);  // 2
  EXPECT_EQ(error_of([&] { f->fire_all(1); }), "fire limit 1 reached (non-terminating?)");
  f->delete_fact(FactId{2});
  f->delete_fact(FactId{1});
  EXPECT_EQ(render(f->fire_all(100)), V{});
  f->delete_fact(FactId{1});  // dead: a no-op
}

TEST(UpdateFact, RefusalsChangeNothing) {
  auto e = make("rule watch when A($k : k) B(k == $k) then end");
  FactId a = ins(*e, "A", 1, 0);
  FactId b = ins(*e, "B", 1, 1);
  e->fire_all(100);
  struct Case {
    std::vector<std::pair<std::string, Value>> changes;
    std::string message;
  };
  std::vector<Case> cases = {
      {{{"v", I(5)}, {"zz", I(1)}}, "B: no field zz"},
      {{{"v", I(5)}, {"k", S("x")}}, "B.k: type mismatch"},
      {{{"v", I(5)}, {"k", Value::null()}}, "null value for a non-nullable field"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { e->update_fact(b, c.changes); }), c.message);
    // The valid first change was not written either.
    EXPECT_EQ(memory(*e), (V{"A#0(1,0)", "B#1(1,1,0)"})) << c.message;
  }
  e->update_fact(b, {{"n", Value::null()}});  // n is nullable
  EXPECT_TRUE(e->fact_store().value(b, 2).is_null());
  e->delete_fact(a);
  EXPECT_EQ(error_of([&] { e->update_fact(a, {{"v", I(1)}}); }), "update of dead handle 0");
  internals(*e).tms.logical_types.insert(e->fact_store().facts[b.v].type);
  EXPECT_EQ(error_of([&] { e->update_fact(b, {{"v", I(1)}}); }),
            "external update of a logically-inserted type is out of subset (D-076; the oracle raises a runtime "
            "error \xe2\x80\x94 tms_u1/u4)");
  EXPECT_EQ(render(e->fire_all(100)), V{});
}

TEST(Facts, ListingAndTypeNames) {
  // A leading `not` puts the engine's InitialFact in working memory; it is
  // never listed.
  auto e = make("rule lonely when not A() B() then end");
  EXPECT_TRUE(internals(*e).initial_fact.has_value());
  FactId a = ins(*e, "A", 1, 0);
  FactId b = ins(*e, "B", 2, 0);
  ins(*e, "C", 3, 0);
  EXPECT_EQ(render(e->fire_all(100)), V{});
  e->delete_fact(a);
  EXPECT_EQ(render(e->fire_all(100)), (V{"lonely[0,2]"}));
  EXPECT_EQ(memory(*e), (V{"B#2(2,0,0)", "C#3(3,0)"}));
  EXPECT_EQ(internals(*e).fact_type_name(b), std::optional<std::string>("B"));
  EXPECT_EQ(internals(*e).fact_type_name(a), std::nullopt);
}

}  // namespace
}  // namespace varlox::engine::testing

namespace varlox::engine::testing {
namespace {

// A broken invariant aborts an operation midway; the engine then refuses
// every later operation instead of running on half-changed state.
TEST(Fault, AFaultedEngineRefusesLaterCalls) {
  auto e = std::make_unique<Engine>(std::vector<TypeSchema>{schema("A", {{"k", 'i'}, {"v", 'i'}})});
  e->add_rules_drl("rule r when A() then end");
  e->insert("A", {{"k", I(1)}, {"v", I(0)}});
  e->fire_all(10);
  EXPECT_THROW(e->update_fact(FactId{99}, {{"k", I(2)}}), InternalFault);
  const std::string refusal = "the engine is unusable after an internal fault (index out of range); build a new session";
  EXPECT_EQ(error_of([&] { e->insert("A", {{"k", I(2)}, {"v", I(0)}}); }), refusal);
  EXPECT_EQ(error_of([&] { e->fire_all(10); }), refusal);
  EXPECT_EQ(error_of([&] { e->delete_fact(FactId{0}); }), refusal);
  EXPECT_EQ(error_of([&] { e->reset(); }), refusal);
  // An ordinary refusal does not mark the engine.
  auto g = std::make_unique<Engine>(std::vector<TypeSchema>{schema("A", {{"k", 'i'}, {"v", 'i'}})});
  EXPECT_NE(error_of([&] { g->insert("Nope", {}); }), "");
  g->insert("A", {{"k", I(1)}, {"v", I(0)}});
}

}  // namespace
}  // namespace varlox::engine::testing
