// The accumulate component's window entrance and queued work on its own,
// against a stand-in host: what it stages on the node and what it asks of
// the host, in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accumulate/accumulators.h"

namespace varlox::engine {
namespace {

using store::FieldType;
using store::TypeSchema;

// One accumulate node (index 0, pattern 1 of rule 0) over type Tick; the
// host logs every call up.
struct FakeHost final : AccHost {
  network::Node node = network::Node::make(network::kIndexNone, network::Kind::Acc, false);
  FactSet admitted;
  std::vector<uint32_t> tick_nodes{0};
  bool passes = true;
  std::vector<std::string> log;

  AccNodeView acc_node(std::size_t) override { return AccNodeView{node, admitted, 0, 1}; }
  const std::vector<uint32_t>& acc_nodes_of_type(TypeId) override { return tick_nodes; }
  bool acc_alpha_passes(std::size_t, FactId) override { return passes; }
  void acc_rekey_right(std::size_t, FactId f) override { log.push_back("rekey " + std::to_string(f.v)); }
  void acc_reevaluate_rules_through(std::size_t) override { log.push_back("reevaluate"); }
  std::vector<bool> acc_link_flags() override {
    log.push_back("flags");
    return {};
  }
  void acc_note_link_effects(std::vector<bool>&) override { log.push_back("note"); }
  void acc_mark_queries_pending() override { log.push_back("queries"); }
};

struct Entrance {
  store::FactStore store{std::vector<TypeSchema>{TypeSchema{"Tick", {{"ts", FieldType::i64()}}, 0}}};
  std::vector<CompiledRule> rules;
  std::unordered_map<TypeId, EventDecl> events;
  int64_t clock = 0;
  FakeHost host;
  Accumulators acc{store, rules, events, clock, host};

  explicit Entrance(CompiledAcc a) {
    CompiledRule r;
    r.patterns.resize(2);
    r.patterns[1].type_id = TypeId{0};
    r.patterns[1].acc = std::move(a);
    rules.push_back(std::move(r));
  }
  const CompiledPattern& pattern() const { return rules[0].patterns[1]; }
  FactId tick(int64_t ts) { return *store.insert(TypeId{0}, std::vector<Value>{Value::i64(ts)}); }
  // Admits a fact as the insert road does.
  void admit(FactId f) {
    host.admitted.insert(f);
    acc.window_length_admit(0, pattern(), f);
  }
};

TEST(AccEntrance, FullLengthWindowPutsItsOldestOut) {
  CompiledAcc a;
  a.window_len = 2;
  Entrance e(a);
  const FactId f0 = e.tick(1), f1 = e.tick(2), f2 = e.tick(3);
  e.admit(f0);
  e.admit(f1);
  e.admit(f1);  // already a member: nothing moves
  EXPECT_TRUE(e.host.log.empty());
  e.admit(f2);
  EXPECT_EQ(e.host.log, (std::vector<std::string>{"queries", "flags", "note"}));
  EXPECT_TRUE(e.host.node.staged_right.del.contains(f0));
  EXPECT_FALSE(e.host.admitted.contains(f0));
  EXPECT_TRUE(e.acc.windowed_out(0, f0));
  EXPECT_EQ(e.acc.windowed_out_count(0), 1u);
  // A fact put out and then deleted leaves no trace.
  e.acc.forget_out(0, f0);
  EXPECT_EQ(e.acc.windowed_out_count(0), 0u);
}

TEST(AccEntrance, TimeWindowHoldsAnEventUntilItsEnd) {
  CompiledAcc a;
  a.window_ms = 1000;
  Entrance e(a);
  const FactId f = e.tick(500);
  EXPECT_TRUE(e.acc.window_time_admits(e.pattern(), f));  // not an event type
  e.events[TypeId{0}] = EventDecl{0, std::nullopt, std::nullopt};
  e.clock = 1499;
  EXPECT_TRUE(e.acc.window_time_admits(e.pattern(), f));
  e.clock = 1500;
  EXPECT_FALSE(e.acc.window_time_admits(e.pattern(), f));
  // A window end past the largest time is never reached.
  const FactId late = e.tick(INT64_MAX - 10);
  e.clock = INT64_MAX;
  EXPECT_TRUE(e.acc.window_time_admits(e.pattern(), late));
}

// An update of a windowed source: for an admitted fact any field the pattern
// reads counts, but a fact the window put out comes back only through a field
// it binds (a tested field alone would undo the eviction).
TEST(AccEntrance, WindowUpdateMasks) {
  constexpr uint64_t kTested = 1u << 1, kBound = 1u << 2, kUnread = 1u << 5;
  struct Case {
    bool evicted;
    uint64_t mask;
    bool admitted_after, staged_update, rekeyed;
  };
  const Case cases[] = {
      {true, kTested, false, false, false},
      {true, kUnread, false, false, false},
      {true, kBound, true, true, false},
      {false, kTested, true, true, false},
      {false, kUnread, true, false, true},
  };
  for (const Case& c : cases) {
    CompiledAcc a;
    a.window_len = 1;
    Entrance e(a);
    e.rules[0].patterns[1].bound_mask = kBound;
    e.rules[0].patterns[1].read_mask = kTested | kBound;
    const FactId f = e.tick(1), g = e.tick(2);
    e.admit(f);
    if (c.evicted) e.admit(g);  // the length window puts f out
    e.host.log.clear();
    std::vector<bool> linked;
    e.acc.window_on_update(0, f, c.mask, std::nullopt, linked);
    SCOPED_TRACE(testing::Message() << "evicted " << c.evicted << " mask " << c.mask);
    EXPECT_EQ(e.host.admitted.contains(f), c.admitted_after);
    EXPECT_EQ(e.acc.windowed_out(0, f), !c.admitted_after);
    EXPECT_EQ(e.host.node.staged_right.upd.contains(f), c.staged_update);
    EXPECT_EQ(e.host.log.front() == "rekey " + std::to_string(f.v), c.rekeyed);
  }
}

// A queued delete of a fact whose insert never reached the node's memories
// withdraws the insert and has the node's tuples and rules evaluated again.
TEST(AccEntrance, QueuedDeleteOfAPendingInsertRefreshesTheNode) {
  Entrance e(CompiledAcc{});
  const FactId f = e.tick(1);
  const network::Tuple left{FactId{0}};
  e.host.node.lefts.push_back(network::LeftEntry{left, network::Key{}});
  e.host.admitted.insert(f);
  e.host.node.staged_right.add_insert(f, std::nullopt, network::Phase::Main);
  e.acc.queue_delete(f);
  e.acc.drain_pending();
  EXPECT_EQ(e.host.log, (std::vector<std::string>{"flags", "reevaluate", "note"}));
  EXPECT_FALSE(e.host.admitted.contains(f));
  EXPECT_FALSE(e.host.node.staged_right.ins.contains(f));
  EXPECT_TRUE(e.host.node.staged_left.upd.contains(left));
  // Drained: a second drain does nothing.
  e.host.log.clear();
  e.acc.drain_pending();
  EXPECT_TRUE(e.host.log.empty());
}

}  // namespace
}  // namespace varlox::engine
