// Event types end to end: declaring them, filing event facts for expiry,
// advancing the pseudo-clock, and the retraction of expired events by the
// next fire.
#include "common/engine_fixture.h"
#include "engine/engine_internals.h"

namespace varlox::engine::testing {
namespace {

using V = std::vector<std::string>;

std::vector<TypeSchema> types() {
  return {schema("E", {{"ts", 'i'}, {"d", 'i'}, {"tag", 's'}}, /*nullable d=*/0b010), schema("A", {{"k", 'i'}}),
          schema("Out", {{"n", 'i'}})};
}

std::unique_ptr<Engine> make(const std::string& drl, std::optional<int64_t> expires, bool with_duration = false) {
  auto e = std::make_unique<Engine>(types());
  e->declare_event("E", "ts", expires, with_duration ? std::optional<std::string_view>("d") : std::nullopt);
  e->add_rules_drl(drl);
  return e;
}

FactId ev(Engine& e, int64_t ts, std::optional<int64_t> d = 0, const char* tag = "x") {
  return e.insert("E", {{"ts", I(ts)}, {"d", d ? I(*d) : Value::null()}, {"tag", S(tag)}});
}

TEST(EventDeclare, Refusals) {
  struct Case {
    const char* type;
    const char* ts;
    std::optional<int64_t> expires;
    std::optional<std::string_view> dur;
    const char* msg;
  };
  const Case cases[] = {
      {"Nope", "ts", 1, std::nullopt, "unknown type Nope"},
      {"E", "when", 1, std::nullopt, "E has no field when"},
      {"E", "tag", 1, std::nullopt, "E.tag: event timestamps are i64 epoch-ms (E1 point events)"},
      {"E", "ts", 1, "len", "E has no field len"},
      {"E", "ts", 1, "tag", "E.tag: @duration fields are i64 ms (E2 item E)"},
      {"E", "ts", -1, std::nullopt, "expires_ms must be >= 0"},
      // The timestamp is checked before the duration field.
      {"E", "tag", 1, "len", "E.tag: event timestamps are i64 epoch-ms (E1 point events)"},
  };
  for (const Case& c : cases) {
    Engine e(types());
    EXPECT_EQ(error_of([&] { e.declare_event(c.type, c.ts, c.expires, c.dur); }), c.msg) << c.type << "." << c.ts;
    EXPECT_FALSE(internals(e).event_clock.any_declared());
  }
}

TEST(EventDeclare, RedeclarationKeepsTheExpiringMark) {
  Engine e(types());
  e.declare_event("E", "ts", 10, std::nullopt);
  e.declare_event("E", "ts", std::nullopt, "d");
  const TypeId t = *e.fact_store().type_id("E");
  EXPECT_FALSE(internals(e).event_clock.decl_of(t)->expires_ms.has_value());
  EXPECT_EQ(internals(e).event_clock.decl_of(t)->duration_field, std::optional<uint32_t>(1));
  EXPECT_TRUE(internals(e).event_clock.expires_explicitly(t));
}

// Where an inserted event is filed, as (schedule times, due-now facts).
struct Filed {
  std::vector<int64_t> times;
  std::vector<uint32_t> due;
  bool operator==(const Filed&) const = default;
};
Filed filed(const Engine& e) {
  Filed f;
  for (const auto& [t, facts] : internals(e).event_clock.schedules().expiry) f.times.push_back(t);
  for (FactId x : internals(e).event_clock.due_now()) f.due.push_back(x.v);
  return f;
}

TEST(EventExpiry, FilingTimes) {
  // A rule matching the type keeps its events one millisecond past expiry.
  auto e = make("rule seen when E() then end", 1000, true);
  ev(*e, 5000);                // 0: 6001
  ev(*e, 5000, std::nullopt);  // 1: null duration adds nothing: 6001
  ev(*e, 5000, 250);           // 2: 6251
  ev(*e, -2000);               // 3: negative time: not filed at all
  EXPECT_EQ(filed(*e), (Filed{{6001, 6251}, {}}));
  EXPECT_EQ(internals(*e).event_clock.schedules().expiry.at(6001), (std::vector<FactId>{FactId(0), FactId(1)}));

  // No rule reads type E here: expiry is exact, and an event whose
  // time has already come is due at once.
  auto g = make("rule a when A() then end", 1000);
  g->fire_all(10);
  g->advance(6000);
  ev(*g, 5000);  // 6000: due at once
  ev(*g, 5001);  // 6001: filed
  EXPECT_EQ(filed(*g), (Filed{{6001}, {0}}));

  // Without an expiry nothing is filed.
  auto h = make("rule seen when E() then end", std::nullopt);
  ev(*h, 5000);
  EXPECT_EQ(filed(*h), (Filed{}));
}

TEST(EventExpiry, AdvanceExpiresAndTheNextFireRetracts) {
  auto e = make(R"(
rule seen when $e : E() then end
rule lonely when $a : A() not E() then insert(new Out($a.getK())); end
)",
                1000);
  e->insert("A", {{"k", I(7)}});  // 0
  ev(*e, 5000);                   // 1: expires at 6001
  ev(*e, 5500);                   // 2: expires at 6501
  EXPECT_EQ(render(e->fire_all(100)), (V{"seen[1]", "seen[2]"}));

  e->advance(6000);
  EXPECT_EQ(internals(*e).event_clock.now(), 6000);
  EXPECT_TRUE(internals(*e).event_clock.due_now().empty());
  EXPECT_EQ(render(e->fire_all(100)), V{});

  e->advance(1);  // 6001: fact 1 is due; advancing alone retracts nothing
  EXPECT_EQ(internals(*e).event_clock.due_now(), std::vector<FactId>{FactId(1)});
  EXPECT_TRUE(e->fact_store().expired.count(FactId(1)));
  EXPECT_EQ(memory(*e), (V{"A#0(7)", "E#1(5000,0,x)", "E#2(5500,0,x)"}));
  EXPECT_EQ(render(e->fire_all(100)), V{});
  EXPECT_EQ(memory(*e), (V{"A#0(7)", "E#2(5500,0,x)"}));

  e->advance(10000);  // past 6501
  EXPECT_EQ(render(e->fire_all(100)), (V{"lonely[0]"}));
  EXPECT_EQ(memory(*e), (V{"A#0(7)", "Out#3(7)"}));
  EXPECT_TRUE(internals(*e).event_clock.schedules().expiry.empty());
  EXPECT_TRUE(e->fact_store().expired.empty());
}

TEST(EventExpiry, AdvanceEdges) {
  auto e = make("rule seen when E() then end", 100);
  ev(*e, 0);  // 0: 101
  ev(*e, 0);  // 1: 101
  e->fire_all(10);
  EXPECT_EQ(error_of([&] { e->advance(-1); }), "advance must be >= 0");
  EXPECT_EQ(internals(*e).event_clock.now(), 0);
  e->advance(0);
  EXPECT_EQ(filed(*e), (Filed{{101}, {}}));
  // A fact deleted before its time is skipped when the time comes.
  e->delete_fact(FactId(0));
  e->advance(101);
  EXPECT_EQ(filed(*e), (Filed{{}, {1}}));
  EXPECT_FALSE(e->fact_store().expired.count(FactId(0)));
  e->fire_all(10);
  EXPECT_EQ(memory(*e), V{});
}

TEST(EventExpiry, ResetClearsTheClockAndKeepsDeclarations) {
  auto e = make("rule seen when E() then end", 100);
  ev(*e, 0);
  e->fire_all(10);
  e->advance(50);
  e->reset();
  EXPECT_EQ(internals(*e).event_clock.now(), 0);
  EXPECT_EQ(filed(*e), (Filed{}));
  EXPECT_EQ(internals(*e).event_clock.decls().size(), 1u);
  ev(*e, 0);
  EXPECT_EQ(filed(*e), (Filed{{101}, {}}));
}

// The deferred not-node children come back in release order: at clock 0
// the last armed first; later the earliest time first and, within a time,
// the last armed first.
TEST(EventTimers, ReleaseOrder) {
  struct NoHost final : EventHost {
    bool passes_pattern(std::size_t, std::size_t, FactId) const override { return false; }
    std::size_t queued_activations(std::size_t) const override { return 0; }
    void event_expired(FactId) override {}
    void events_gone(const std::vector<FactId>&) override {}
    void before_expiry(const std::vector<TypeId>&) override {}
    void leave_window(std::size_t, FactId) override {}
    void evaluate_now(std::size_t) override {}
  } host;
  store::FactStore store(types());
  std::vector<CompiledRule> rules;
  std::vector<uint32_t> entry_points;
  ShadowSet shadows(store, entry_points, host);
  EventClock clock(store, rules, host);
  auto nodes = [](const std::vector<TimerEntry>& due) {
    std::vector<std::size_t> out;
    for (const TimerEntry& e : due) out.push_back(e.node);
    return out;
  };
  clock.add_timer(0, std::nullopt, {}, 1);
  clock.add_timer(0, std::nullopt, {}, 2);
  EXPECT_TRUE(clock.timer_due());
  EXPECT_EQ(nodes(clock.take_due_timers()), (std::vector<std::size_t>{2, 1}));
  clock.add_timer(5, std::nullopt, {}, 10);
  clock.add_timer(3, std::nullopt, {}, 11);
  clock.add_timer(5, std::nullopt, {}, 12);
  clock.add_timer(9, std::nullopt, {}, 13);
  EXPECT_FALSE(clock.timer_due());
  clock.advance(5, shadows);
  EXPECT_EQ(nodes(clock.take_due_timers()), (std::vector<std::size_t>{11, 12, 10}));
  EXPECT_FALSE(clock.timer_due());
}

}  // namespace
}  // namespace varlox::engine::testing
