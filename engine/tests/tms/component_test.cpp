// The truth-maintenance component on its own: a fact store, rules without
// patterns and a host that records what it is asked to propagate. Links only
// varlox_tms and the modules below it, so it also shows the component needs
// nothing of the engine.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "tms/truth_maintenance.h"

namespace varlox::engine {
namespace {

using store::FieldType;
using store::TypeSchema;

// Records the propagations; a delete is carried on to eager_break as the
// network's delete road does, so that the cascade can continue.
struct RecordingHost final : TmsHost {
  TruthMaintenance* tms = nullptr;
  std::vector<FactId> inserted;
  std::vector<std::pair<FactId, bool>> deleted;  // (fact, by_action)

  bool alpha_passes(std::size_t, std::size_t, FactId) const override { return true; }
  bool any_fact_passes(std::size_t, std::size_t) const override { return true; }
  bool joins(std::size_t, std::size_t, const Tuple&, FactId) const override { return false; }
  bool not_blocked(std::size_t, std::size_t, const Tuple&) const override { return false; }
  std::vector<Tuple> withdraw_blocked(std::size_t, std::size_t, FactId) override { return {}; }
  void reverse_blocked(std::size_t, std::size_t, FactId) override {}
  std::size_t queued(std::size_t) const override { return 0; }
  void push_activation(std::size_t, Tuple) override {}
  void evaluate_now(std::size_t) override {}
  void mark_dirty(std::size_t) override {}
  void propagate_insert(FactId f) override { inserted.push_back(f); }
  void propagate_delete(FactId f, bool by_action) override {
    deleted.emplace_back(f, by_action);
    tms->eager_break(f, true);
  }
};

struct TmsFixture : ::testing::Test {
  store::FactStore store{std::vector<TypeSchema>{TypeSchema{"A", {{"x", FieldType::i64()}}, 0},
                                                 TypeSchema{"B", {{"x", FieldType::i64()}}, 0},
                                                 TypeSchema{"C", {{"x", FieldType::i64()}}, 0}}};
  std::vector<CompiledRule> rules = std::vector<CompiledRule>(2);
  std::vector<uint64_t> family{0, 1};
  std::unordered_map<TypeId, EventDecl> events;
  bool expiring = false;
  FlushHold hold;
  RecordingHost host;
  TruthMaintenance tms{{store, rules, family, events, expiring, hold}, host};
  TypeId A = *store.type_id("A"), B = *store.type_id("B"), C = *store.type_id("C");

  TmsFixture() {
    host.tms = &tms;
    tms.logical_types = {B, C};
  }
  FactId fact(TypeId t, int64_t x) { return *store.insert(t, std::vector<Value>{Value::i64(x)}); }
  std::optional<FactId> justify(std::size_t rule, FactId by, TypeId t, int64_t x) {
    auto made = tms.justify(rule, network::one_fact(by), t, {Value::i64(x)});
    EXPECT_TRUE(made.has_value());
    return *made;
  }
};

TEST_F(TmsFixture, TheLastJustificationTakesTheFactAndTheCascadeFollowsWhatItSupported) {
  const FactId a1 = fact(A, 1), a2 = fact(A, 2);
  const std::optional<FactId> b = justify(0, a1, B, 7);
  ASSERT_TRUE(b);
  EXPECT_FALSE(justify(0, a2, B, 7));  // the same value: a second justification
  const std::optional<FactId> c = justify(1, *b, C, 7);
  ASSERT_TRUE(c);

  tms.on_terminal_del(0, network::one_fact(a1));
  EXPECT_TRUE(host.deleted.empty());
  ASSERT_EQ(tms.justifications().size(), 2u);

  // B loses its last support; C, supported by B's activation, goes with it.
  tms.on_terminal_del(0, network::one_fact(a2));
  using D = std::vector<std::pair<FactId, bool>>;
  EXPECT_EQ(host.deleted, (D{{*b, false}, {*c, false}}));
  EXPECT_FALSE(store.alive(*b));
  EXPECT_FALSE(store.alive(*c));
  EXPECT_TRUE(tms.justifications().empty());
  EXPECT_FALSE(tms.cascade.has_value());
}

TEST_F(TmsFixture, ARuleDeleteOfTheOnlyStatedFactMaterialisesTheWaitingValue) {
  const FactId a = fact(A, 1);
  const FactId s = fact(B, 7);
  tms.note_stated(s);
  // A stated fact holds the value: the justification waits behind it.
  EXPECT_FALSE(justify(0, a, B, 7));

  std::optional<RouteDecision> d = tms.route_delete(s, true);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->fact, s);
  ASSERT_TRUE(d->reinsert);
  store.kill(s);
  store::Expected<FactId> m = tms.materialize(d->reinsert->first, std::move(d->reinsert->second));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(host.inserted, std::vector<FactId>{*m});
  ASSERT_EQ(tms.justifications().size(), 1u);
  EXPECT_EQ(tms.justifications()[0].id, *m);

  // An outside delete of the materialised fact is taken as it is.
  d = tms.route_delete(*m, false);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->fact, *m);
  EXPECT_FALSE(d->reinsert);
  EXPECT_TRUE(tms.justifications().empty());
}

TEST_F(TmsFixture, AFiringThatDoesNotRenewAKeyRetractsItsFactAsTheRulesOwn) {
  const FactId a = fact(A, 1);
  const Tuple t = network::one_fact(a);
  std::vector<uint32_t> old = tms.begin_firing(0, t);
  EXPECT_TRUE(old.empty());
  const std::optional<FactId> b1 = justify(0, a, B, 1);
  tms.end_firing(0, t, old);

  old = tms.begin_firing(0, t);
  EXPECT_EQ(old.size(), 1u);
  const std::optional<FactId> b2 = justify(0, a, B, 2);
  tms.end_firing(0, t, old);

  ASSERT_TRUE(b1 && b2);
  using D = std::vector<std::pair<FactId, bool>>;
  EXPECT_EQ(host.deleted, (D{{*b1, true}}));
  EXPECT_TRUE(store.alive(*b2));
  EXPECT_FALSE(tms.running.has_value());
}

TEST_F(TmsFixture, AStoreRefusalComesBackAsTheError) {
  const FactId a = fact(A, 1);
  auto made = tms.justify(0, network::one_fact(a), B, {Value::str("x")});
  ASSERT_FALSE(made.has_value());
  EXPECT_NE(made.error().find("mismatch"), std::string::npos);
}

}  // namespace
}  // namespace varlox::engine
