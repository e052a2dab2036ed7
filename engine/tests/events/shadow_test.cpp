// The shadow evaluators: their output orders as state machines, and the
// firing order they give rules of their shapes end to end.
#include "common/engine_fixture.h"
#include "events/shadow_set.h"
#include "engine/engine_internals.h"

namespace varlox::engine::testing {
namespace {

using V = std::vector<std::string>;
using Ids = std::vector<uint32_t>;

Ids ids(const std::vector<FactId>& l) {
  Ids out;
  for (FactId f : l) out.push_back(f.v);
  return out;
}
FactId F(uint32_t v) { return FactId(v); }

TEST(BfShadowMachine, CloseBlockAndRelease) {
  EventNotShadow s;
  s.on_member_insert(F(1));
  s.on_member_insert(F(2));
  s.on_member_insert(F(3));
  EXPECT_TRUE(s.needs_eval);
  s.fire_loop_catch_up();  // first close: the batch is emitted as one run
  EXPECT_EQ(ids(s.output), (Ids{1, 2, 3}));
  EXPECT_EQ(ids(s.members), (Ids{3, 2, 1}));
  EXPECT_EQ(s.output_index.at(F(3)), 2u);
  s.on_member_insert(F(4));
  s.on_member_insert(F(5));
  s.fire_loop_catch_up();  // after the close: arrival order
  EXPECT_EQ(ids(s.output), (Ids{1, 2, 3, 4, 5}));

  s.on_cond_insert(F(9), false);  // a blocker empties the output
  EXPECT_TRUE(s.blocked);
  EXPECT_EQ(ids(s.output), Ids{});
  s.on_member_insert(F(6));
  s.on_cond_delete(F(9));  // the last blocker leaves: all members, newest batch first
  EXPECT_FALSE(s.blocked);
  EXPECT_EQ(ids(s.output), (Ids{6, 4, 5, 1, 2, 3}));

  s.on_member_update(F(1));  // moves to the front of the output
  EXPECT_EQ(ids(s.output), (Ids{1, 6, 4, 5, 2, 3}));
  s.on_member_delete(F(4));
  EXPECT_EQ(ids(s.output), (Ids{1, 6, 5, 2, 3}));
  EXPECT_EQ(s.member_count, 5u);
}

TEST(BfShadowMachine, BlockerBeforeCloseAndExpiry) {
  EventNotShadow s;
  s.on_member_insert(F(1));
  s.on_cond_insert(F(7), /*due_now=*/false);
  s.on_member_insert(F(2));
  s.fire_loop_catch_up();
  EXPECT_TRUE(s.closed && s.blocked);
  EXPECT_EQ(ids(s.output), Ids{});
  // Expiry of the blocker is applied by the next catch-up, like a delete.
  s.on_expire(F(7));
  s.on_expire(F(7));
  EXPECT_EQ(ids(s.expired), Ids{7});
  s.fire_loop_catch_up();
  EXPECT_FALSE(s.blocked);
  EXPECT_EQ(ids(s.output), (Ids{2, 1}));
  EXPECT_EQ(ids(s.blockers), Ids{});
}

TEST(ExShadowMachine, OpensWithFirstSupporterAndCutsBack) {
  EventExistsShadow s;
  s.on_member_insert(F(1));
  s.on_member_insert(F(2));
  s.eval_window(2, true);  // the first fire closes it; without a supporter it stays silent
  EXPECT_FALSE(s.waiting);
  EXPECT_FALSE(s.open);
  EXPECT_EQ(ids(s.output), Ids{});
  s.on_cond_insert(F(8), false);  // the first supporter opens it
  EXPECT_TRUE(s.open);
  EXPECT_EQ(ids(s.output), (Ids{1, 2}));
  s.fire_loop_catch_up();  // output_mark = 2
  s.on_member_insert(F(3));
  s.on_cond_insert(F(9), false);  // a change while open: arrival order
  EXPECT_EQ(ids(s.output), (Ids{1, 2, 3}));
  s.on_cond_delete(F(8));
  EXPECT_TRUE(s.open);
  s.on_cond_delete(F(9));  // last supporter: cut back to the mark
  EXPECT_FALSE(s.open);
  EXPECT_EQ(ids(s.output), (Ids{1, 2}));
}

TEST(PnShadowMachine, SeedStartBlockRelease) {
  NotShadow s;
  s.on_member_insert(F(1));
  s.on_member_insert(F(2));
  s.eval(0);  // seeds silently, does not start
  EXPECT_TRUE(s.seeded);
  EXPECT_FALSE(s.started);
  EXPECT_EQ(ids(s.members), (Ids{2, 1}));
  s.on_member_insert(F(3));
  s.eval(1);  // starts unblocked: release = pending in arrival order, then members newest first
  EXPECT_EQ(ids(s.output), (Ids{3, 1, 2}));
  s.cond_events.push_back(CondEvent{F(9), 1, 1});
  s.on_member_insert(F(4));
  s.eval(0);
  EXPECT_TRUE(s.blocked);
  EXPECT_EQ(ids(s.output), Ids{});
  s.cond_events.push_back(CondEvent{F(9), 0, 2});
  s.eval(0);
  EXPECT_FALSE(s.blocked);
  EXPECT_EQ(ids(s.output), (Ids{4, 3, 1, 2}));
}

TEST(PxShadowMachine, SupportComesAndGoes) {
  ExistsShadow s;
  s.on_member_insert(F(1));
  s.eval();  // starts without support: blocked, silent
  EXPECT_TRUE(s.started && s.blocked);
  s.on_member_insert(F(2));
  s.cond_events.push_back(CondEvent{F(9), 1, 1});
  s.eval();
  EXPECT_FALSE(s.blocked);
  EXPECT_EQ(s.pass_count, 1u);
  EXPECT_EQ(ids(s.output), (Ids{2, 1}));
  s.cond_events.push_back(CondEvent{F(9), 0, 2});
  s.eval();
  EXPECT_TRUE(s.blocked);
  EXPECT_EQ(ids(s.output), Ids{});
}

// The ShadowSet's one dispatch, with a host that answers the pattern test
// from a list and records the questions.
struct ListHost final : EventHost {
  std::vector<FactId> passing;
  mutable std::vector<std::pair<std::size_t, std::size_t>> asked;  // (rule, pos)
  bool passes_pattern(std::size_t rule, std::size_t pos, FactId f) const override {
    asked.emplace_back(rule, pos);
    return std::find(passing.begin(), passing.end(), f) != passing.end();
  }
  std::size_t queued_activations(std::size_t) const override { return 0; }
  void event_expired(FactId) override {}
  void events_gone(const std::vector<FactId>&) override {}
  void leave_window(std::size_t, FactId) override {}
  void evaluate_now(std::size_t) override {}
  void before_expiry(const std::vector<TypeId>&) override {}
};

struct SetFixture {
  store::FactStore store{{schema("C", {{"k", 'i'}}), schema("M", {{"n", 'i'}})}};
  std::vector<uint32_t> entry_points;
  ListHost host;
  ShadowSet set{store, entry_points, host};
  const TypeId C{0}, M{1};
  FactId add(TypeId t) { return *store.insert(t, std::vector<Value>{I(0)}); }
  template <class S>
  void give(std::size_t rule) {
    set.add(rule, 0, S{}, C, 0, M, 0);
  }
};

std::vector<uint64_t> stamps(const std::vector<CondEvent>& evs) {
  std::vector<uint64_t> out;
  for (const CondEvent& e : evs) out.push_back(e.recency);
  return out;
}

TEST(ShadowSetFeed, EachChangeReachesTheKindsThatTakeIt) {
  SetFixture x;
  x.give<EventNotShadow>(0);
  x.give<NotShadow>(2);
  x.give<ExistsShadow>(3);
  const FactId c = x.add(x.C), m = x.add(x.M), other = x.add(x.C);
  const auto& en = *x.set.get<EventNotShadow>(0);
  const auto& pn = *x.set.get<NotShadow>(2);
  const auto& px = *x.set.get<ExistsShadow>(3);
  EXPECT_EQ(x.set.get<NotShadow>(0), nullptr);
  EXPECT_EQ(x.set.get<NotShadow>(1), nullptr);

  // An outside insert of a pattern-1 fact reaches only the event shadow;
  // a member reaches all three.
  x.set.on_insert(c, false);
  x.set.on_insert(m, false);
  EXPECT_EQ(ids(en.blockers), Ids{c.v});
  EXPECT_TRUE(pn.cond_events.empty() && px.cond_events.empty());
  EXPECT_EQ(ids(en.pending), Ids{m.v});
  EXPECT_EQ(ids(pn.pending), Ids{m.v});
  EXPECT_EQ(ids(px.pending), Ids{m.v});

  // Propagation's pattern-1 inserts reach the not/exists shadows, each kind
  // stamped by its own bump outside the fire loop; only the exists shadow
  // asks whether the fact passes (rule 3, pattern 1), and keeps the ones
  // that do.
  x.host.passing = {c};
  x.set.cond_insert(c, {});
  x.set.cond_insert(other, {});
  EXPECT_EQ(stamps(pn.cond_events), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(stamps(px.cond_events), (std::vector<uint64_t>{2}));
  EXPECT_EQ(px.pass_count, 1u);
  EXPECT_EQ(x.host.asked, (std::vector<std::pair<std::size_t, std::size_t>>{{3, 1}, {3, 1}}));
  EXPECT_EQ(ids(en.blockers), Ids{c.v});

  // Expiry reaches only the event shadow.
  x.set.on_expire(c);
  EXPECT_EQ(ids(en.expired), Ids{c.v});

  // A pattern-1 delete in the fire loop withdraws the inserts not yet
  // applied; the exists shadow notes that the outside delete it sees is the
  // one being retracted.
  x.set.cond_delete(c, {true, false, c});
  EXPECT_EQ(ids(pn.conds), Ids{});
  EXPECT_EQ(stamps(pn.cond_events), (std::vector<uint64_t>{3}));
  EXPECT_TRUE(px.cond_events.empty());
  EXPECT_EQ(px.pass_count, 0u);
  EXPECT_TRUE(px.delete_seen);
}

TEST(ShadowSetFeed, PickFollowsTheShadowOutput) {
  SetFixture x;
  x.give<EventNotShadow>(1);
  const FactId m1 = x.add(x.M), m2 = x.add(x.M), m3 = x.add(x.M);
  for (FactId m : {m1, m2, m3}) x.set.on_insert(m, false);
  x.set.catch_up(true);
  EXPECT_EQ(ids(x.set.get<EventNotShadow>(1)->output), (Ids{m1.v, m2.v, m3.v}));
  ActQueue acts;
  for (FactId m : {m3, m1, m2}) acts.push_back(Act{network::one_fact(m)});
  EXPECT_EQ(x.set.pick(1, acts)->tuple[0], m1);
  EXPECT_EQ(x.set.pick(0, acts)->tuple[0], m3);  // no shadow: the front
  x.set.clear_outputs();
  EXPECT_EQ(x.set.pick(1, acts)->tuple[0], m3);  // nothing ranked: the front
}

// End to end: a rule of the blocker shape (pattern 1 a not over an event
// type, pattern 2 a bare member) fires its members in the shadow's order.
std::unique_ptr<Engine> make(const std::string& drl) {
  auto e = std::make_unique<Engine>(std::vector<TypeSchema>{schema("A", {{"k", 'i'}}), schema("E", {{"ts", 'i'}}),
                                                            schema("M", {{"n", 'i'}}), schema("Out", {{"n", 'i'}})});
  e->declare_event("E", "ts", 100, std::nullopt);
  e->add_rules_drl(drl);
  return e;
}

TEST(ShadowOrder, BlockerShapeFiresMembersInShadowOrder) {
  auto e = make("rule r when A() not E() $m : M() then end");
  ASSERT_TRUE(internals(*e).shadows.get<EventNotShadow>(0));
  e->insert("A", {{"k", I(0)}});  // 0
  e->insert("M", {{"n", I(1)}});  // 1
  e->insert("M", {{"n", I(2)}});  // 2
  e->insert("M", {{"n", I(3)}});  // 3
  EXPECT_EQ(render(e->fire_all(100)), (V{"r[0,1]", "r[0,2]", "r[0,3]"}));
  e->insert("M", {{"n", I(4)}});  // 4
  e->insert("M", {{"n", I(5)}});  // 5
  // Later members fire in arrival order.
  EXPECT_EQ(render(e->fire_all(100)), (V{"r[0,4]", "r[0,5]"}));
  // A blocker arrives and expires: every member fires again, the newest
  // batch first.
  e->insert("E", {{"ts", I(0)}});  // 6: expires at 101
  EXPECT_EQ(render(e->fire_all(100)), V{});
  e->advance(101);
  EXPECT_EQ(render(e->fire_all(100)), (V{"r[0,4]", "r[0,5]", "r[0,1]", "r[0,2]", "r[0,3]"}));
  EXPECT_EQ(memory(*e), (V{"A#0(0)", "M#1(1)", "M#2(2)", "M#3(3)", "M#4(4)", "M#5(5)"}));
}

TEST(ShadowOrder, ShadowsNeedAnEventTypeAndUntouchedTypes) {
  // Without event types the not-shape has no shadow.
  Engine plain(std::vector<TypeSchema>{schema("A", {{"k", 'i'}}), schema("E", {{"ts", 'i'}}), schema("M", {{"n", 'i'}})});
  plain.add_rules_drl("rule r when A() not E() $m : M() then end");
  EXPECT_FALSE(internals(plain).shadows.any());
  // A rule inserting the member type rules the shadow out.
  auto e = make("rule r when A() not E() $m : M() then end\nrule s when Out() then insert(new M(1)); end");
  EXPECT_FALSE(internals(*e).shadows.get<EventNotShadow>(0));
  // With an event type declared, a not over a plain type gets a NotShadow.
  auto p = make("rule r when A() not Out() $m : M() then end");
  EXPECT_TRUE(internals(*p).shadows.get<NotShadow>(0));
}

}  // namespace
}  // namespace varlox::engine::testing
