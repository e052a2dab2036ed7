// Time windows end to end: admission against the pseudo-clock, eviction by
// advance (never by a fire), and how they sit beside event expiry.
#include "acc_fixture.h"
#include "engine/engine_internals.h"

namespace varlox::engine::acc_testing {
namespace {

// Tick(ts, v) is an event type (expiry as given); Plain(ts, v) is not.
std::unique_ptr<Engine> timed(const std::string& drl, std::optional<int64_t> expires = std::nullopt) {
  auto e = std::make_unique<Engine>(std::vector<TypeSchema>{
      schema("Tick", {{"ts", FieldType::i64()}, {"v", FieldType::i64()}}),
      schema("Plain", {{"ts", FieldType::i64()}, {"v", FieldType::i64()}}),
  });
  e->declare_event("Tick", "ts", expires, std::nullopt);
  e->add_rules_drl(drl);
  return e;
}

FactId tick(Engine& e, int64_t ts, int64_t v, const char* type = "Tick") {
  return e.insert(type, {{"ts", I(ts)}, {"v", I(v)}});
}

TEST(TimeWindow, AdvanceEvictsAndTheNextFireSeesIt) {
  auto e = timed(R"(
rule w when accumulate(Tick($v : v) over window:time(10s); $s : sum($v)) then end
)");
  tick(*e, 0, 1);
  tick(*e, 5000, 2);
  EXPECT_EQ(render(e->fire_all(100)), (V{"w: Long#3(3)"}));
  e->advance(9999);  // 0 + 10000 not reached yet
  EXPECT_EQ(render(e->fire_all(100)), V{});
  e->advance(1);  // exactly ts + size: the first tick leaves
  EXPECT_EQ(sources(*e, FactId{3}), "1=1 2=2");  // advancing alone changes nothing
  EXPECT_EQ(render(e->fire_all(100)), (V{"w: Long#3(2)"}));
  e->advance(5000);
  EXPECT_EQ(render(e->fire_all(100)), (V{"w: Long#3(0)"}));
  // A tick whose window already passed is neither admitted nor scheduled.
  tick(*e, 4000, 100);
  EXPECT_EQ(render(e->fire_all(100)), V{});
  tick(*e, 15000, 7);
  EXPECT_EQ(render(e->fire_all(100)), (V{"w: Long#3(7)"}));
  // Tick has no expiry of its own: it takes the window's (10000 - 1 ms, +1
  // as rules match it), so the evicted ticks and the late one have left
  // working memory too.
  EXPECT_EQ(memory(*e), (V{"Tick(15000,7)"}));
}

TEST(TimeWindow, NonEventSourcesAreNeverEvictedByTime) {
  auto e = timed(R"(
rule w when accumulate(Plain($v : v) over window:time(1s); $s : sum($v)) then end
)");
  tick(*e, 0, 4, "Plain");
  EXPECT_EQ(render(e->fire_all(100)), (V{"w: Long#2(4)"}));
  e->advance(60000);
  EXPECT_EQ(render(e->fire_all(100)), V{});
  EXPECT_EQ(sources(*e, FactId{2}), "1=4");
}

TEST(TimeWindow, ExpiryLeavesUnwindowedAccumulatesAtAdvance) {
  // Tick expires 1000 ms after its timestamp (+1: rules match the type).
  auto e = timed(R"(
rule all when accumulate(Tick($v : v); $s : sum($v)) then end
rule win when accumulate(Tick($v : v) over window:time(5s); $s : sum($v)) then end
)",
                 1000);
  tick(*e, 0, 1);
  tick(*e, 500, 2);
  EXPECT_EQ(render(e->fire_all(100)), (V{"all: Long#3(3)", "win: Long#4(3)"}));
  e->advance(1001);  // the first tick expires
  EXPECT_EQ(render(e->fire_all(100)), (V{"all: Long#3(2)", "win: Long#4(2)"}));
  EXPECT_EQ(memory(*e), (V{"Tick(500,2)"}));
  e->advance(1000);
  EXPECT_EQ(render(e->fire_all(100)), (V{"all: Long#3(0)", "win: Long#4(0)"}));
  EXPECT_EQ(memory(*e), V{});
}

// Events that a window put out and that then left working memory (by expiry
// or by a delete) leave no trace in the window's records: a stream of events
// does not grow them.
TEST(TimeWindow, GoneEventsLeaveTheWindowRecords) {
  auto e = timed(R"(
rule w when accumulate(Tick($v : v) over window:time(1s); $s : sum($v)) then end
rule l when accumulate(Tick($v : v) over window:length(1); $s : sum($v)) then end
)",
                 2000);
  FactId a = tick(*e, 0, 1);
  tick(*e, 500, 2);  // pushes a out of the length window
  e->fire_all(100);
  e->delete_fact(a);
  e->fire_all(100);
  e->advance(5000);  // the other tick leaves the time window, then expires
  EXPECT_EQ(render(e->fire_all(100)), (V{"w: Long#3(0)", "l: Long#4(0)"}));
  for (std::size_t n = 0; n < internals(*e).prop.network_state().nodes.size(); ++n) {
    EXPECT_EQ(internals(*e).accumulators.windowed_out_count(n), 0u);
    EXPECT_TRUE(internals(*e).prop.network_state().nodes[n].admitted.empty());
  }
}

}  // namespace
}  // namespace varlox::engine::acc_testing
