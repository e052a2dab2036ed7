// Stopping a fire through the interrupt hook: a stop between two firings (or
// two primed facts) is taken up again by the next fire, which then reaches
// what one uninterrupted fire reaches; a stop inside a long propagation, or
// a failure there, leaves an engine that accepts nothing but reset.
#include <gtest/gtest.h>

#include <chrono>
#include <new>
#include <stdexcept>

#include "common/engine_fixture.h"
#include "engine/engine_internals.h"

namespace varlox::engine::testing {
namespace {

// Asks to stop from its `at`-th call on.
struct StopAt {
  int at = 1;
  int calls = 0;
  static bool stop(void* self) {
    auto* s = static_cast<StopAt*>(self);
    return ++s->calls >= s->at;
  }
};

struct Outcome {
  std::vector<uint64_t> firing_log;
  std::vector<std::string> memory;
  int stops = 0;
  int priming_stops = 0;
};

// Every look at the clock asks the hook (a hook call that a loaded machine
// holds up must not space the later asks out), and a stop waits for the next
// boundary however slow the machine.
const InterruptTiming kEveryLook{std::chrono::nanoseconds(0), std::chrono::nanoseconds(0), std::chrono::hours(1)};

// Fires until a fire ends without a stop; with `at`, every fire is asked at
// every look at the clock and stopped at its `at`-th.
Outcome fire_to_end(Engine& e, int at) {
  Outcome run;
  for (;;) {
    StopAt hook{at};
    if (at > 0) e.set_interrupt_hook(InterruptHook{&StopAt::stop, &hook}, kEveryLook);
    try {
      e.fire(1u << 30);
      break;
    } catch (const FireInterrupted& stop) {
      EXPECT_TRUE(stop.between_firings());
      ++run.stops;
      if (internals(e).suspended() && internals(e).suspended()->prime_from) ++run.priming_stops;
    }
  }
  e.set_interrupt_hook(InterruptHook{});
  run.firing_log = e.firing_views().rules_fired();
  run.memory = memory(e);
  return run;
}

struct Program {
  const char* name;
  std::vector<TypeSchema> types;
  const char* drl;
  std::vector<std::pair<std::string, Row>> facts;
  bool events = false;
};

std::unique_ptr<Engine> build(const Program& p) {
  auto e = std::make_unique<Engine>(p.types);
  if (p.events) e->declare_event("E", "ts", std::nullopt, std::nullopt);
  e->add_rules_drl(p.drl);
  for (const auto& [type, row] : p.facts) e->insert(type, row);
  return e;
}

std::vector<Program> programs() {
  std::vector<Program> ps;
  // A counting loop: one fact changed and one inserted per step, a rule of
  // higher salience taking each new fact first.
  ps.push_back({"count",
                {schema("C", {{"n", 'i'}}), schema("L", {{"n", 'i'}, {"tagged", 'b'}})},
                R"(
rule "seen" salience 10 when $l : L(tagged == false) then modify($l) { setTagged(true) } end
rule "count" when $c : C(n < 1500, $n : n) then modify($c) { setN($n + 1) } insert(new L($n, false)); end
)",
                {{"C", {{"n", I(0)}}}}});
  // Many facts to prime, joins and a not node, logical insertions that a
  // later firing takes back.
  Program many{"joins and truth maintenance",
               {schema("A", {{"x", 'i'}}), schema("B", {{"x", 'i'}}), schema("D", {{"x", 'i'}}),
                schema("E", {{"x", 'i'}})},
               R"(
rule "pair" when A($x : x) B(x == $x) then insertLogical(new D($x)); end
rule "drop" salience -1 when $b : B($x : x) D(x == $x) not E(x == $x) then delete($b); end
)",
               {}};
  for (int i = 0; i < 3000; ++i) {
    const char* type = i % 3 == 1 ? "A" : i % 3 == 0 ? "B" : i % 7 == 0 ? "E" : nullptr;
    if (type) many.facts.push_back({type, {{"x", I(i % 700)}}});
  }
  ps.push_back(many);
  // Event types: every primed fact goes through the network at once, here
  // into a temporal join.
  Program events{"events",
                 {schema("E", {{"ts", 'i'}, {"k", 'i'}}), schema("T", {{"k", 'i'}})},
                 R"(
rule "pairs" when $a : E($k : k) $b : E(k == $k, this after[1ms, 30ms] $a) then insert(new T($k)); end
)",
                 {},
                 true};
  for (int i = 0; i < 300; ++i) events.facts.push_back({"E", {{"ts", I(i)}, {"k", I(i % 20)}}});
  ps.push_back(events);
  // A rule that takes its activations in the order its shadow keeps.
  Program shadow{"shadow",
                 {schema("E", {{"ts", 'i'}}), schema("A", {{"k", 'i'}}), schema("M", {{"n", 'i'}}),
                  schema("Out", {{"n", 'i'}})},
                 R"(
rule "r" when A() not E() $m : M() then insert(new Out($m.getN())); end
rule "s" salience 3 when $o : Out() then delete($o); end
)",
                 {{"A", {{"k", I(0)}}}},
                 true};
  for (int i = 0; i < 400; ++i) shadow.facts.push_back({"M", {{"n", I(i)}}});
  ps.push_back(shadow);
  return ps;
}

TEST(Interrupt, StoppedFiresGoOnToTheEndOfOneUninterruptedFire) {
  for (const Program& p : programs()) {
    const Outcome whole = fire_to_end(*build(p), 0);
    ASSERT_GT(whole.firing_log.size(), 100u) << p.name;
    for (int at : {1, 3, 40}) {
      const Outcome run = fire_to_end(*build(p), at);
      EXPECT_GT(run.stops, 0) << p.name << " at " << at;
      EXPECT_EQ(run.firing_log, whole.firing_log) << p.name << " at " << at;
      EXPECT_EQ(run.memory, whole.memory) << p.name << " at " << at;
      if (p.facts.size() >= 300 && at == 3) {
        EXPECT_GT(run.priming_stops, 0) << p.name;
      }
    }
  }
}

// Another operation between a priming stopped halfway and the next fire
// meets a network that holds every fact: a fact not yet primed is deleted
// as cleanly as one that was.
TEST(Interrupt, AnOperationAfterAStoppedPrimingFindsItFinished) {
  const Program p{"see", {schema("A", {{"x", 'i'}})}, R"(rule "see" when $a : A() then end)", {}};
  auto make = [&] {
    auto e = build(p);
    for (int i = 0; i < 2000; ++i) e->insert("A", {{"x", I(i)}});
    return e;
  };
  auto e = make();
  StopAt hook{2};
  e->set_interrupt_hook(InterruptHook{&StopAt::stop, &hook}, kEveryLook);
  EXPECT_THROW(e->fire(1u << 30), FireInterrupted);
  e->set_interrupt_hook(InterruptHook{});
  ASSERT_TRUE(internals(*e).suspended() && internals(*e).suspended()->prime_from);
  ASSERT_LT(*internals(*e).suspended()->prime_from, 1000u);
  e->delete_fact(FactId{1999});
  e->delete_fact(FactId{0});
  EXPECT_FALSE(internals(*e).suspended());
  const auto fired = render(e->fire_all(1u << 30));

  auto ref = make();
  EXPECT_NE(error_of([&] { ref->fire(0); }), "");
  ref->delete_fact(FactId{1999});
  ref->delete_fact(FactId{0});
  EXPECT_EQ(fired, render(ref->fire_all(1u << 30)));
  EXPECT_EQ(fired.size(), 1998u);
  EXPECT_EQ(memory(*e), memory(*ref));
}

// Asks to stop once the fire's loop runs (its first rule evaluation is a
// long join that fires nothing).
bool stop_in_loop(void* engine) { return internals(*static_cast<Engine*>(engine)).in_fire_loop; }
// Fail there instead, as memory running out or a library failing would.
bool no_memory_in_loop(void* engine) {
  if (internals(*static_cast<Engine*>(engine)).in_fire_loop) throw std::bad_alloc();
  return false;
}
bool failure_in_loop(void* engine) {
  if (internals(*static_cast<Engine*>(engine)).in_fire_loop) throw std::runtime_error("the disk is on fire");
  return false;
}

struct Abandoning {
  const char* name;
  bool (*hook)(void*);
  const char* cause;  // as the refusals say it
};

class AbandonedPropagation : public ::testing::TestWithParam<Abandoning> {};

TEST_P(AbandonedPropagation, LeavesOnlyReset) {
  const std::vector<TypeSchema> types{schema("A", {{"v", 'i'}}), schema("B", {{"v", 'i'}}),
                                      schema("C", {{"v", 'i'}})};
  const char* drl = R"(rule "x" when A($a : v) B($b : v) C(v > $b, v < $a) then end)";
  Engine e(types);
  e.add_rules_drl(drl);
  for (int i = 0; i < 80; ++i) {
    e.insert("A", {{"v", I(i)}});
    e.insert("B", {{"v", I(i)}});
    e.insert("C", {{"v", I(1000 + i)}});
  }
  e.set_interrupt_hook(InterruptHook{GetParam().hook, &e},
                       InterruptTiming{std::chrono::nanoseconds(0), std::chrono::milliseconds(40), std::chrono::nanoseconds(0)});
  try {
    e.fire(100);
    FAIL() << "the fire was not stopped";
  } catch (const FireInterrupted& stop) {
    EXPECT_FALSE(stop.between_firings());
  } catch (const std::exception&) {
    EXPECT_NE(GetParam().hook, &stop_in_loop);
  }
  e.set_interrupt_hook(InterruptHook{});

  const std::string refusal = std::string("the engine is unusable: its last fire ") + GetParam().cause +
                              ", which left working memory half-changed; reset() the session (its facts are "
                              "cleared) or build a new one";
  EXPECT_EQ(error_of([&] { e.fire(100); }), refusal);
  EXPECT_EQ(error_of([&] { e.insert("A", {{"v", I(5)}}); }), refusal);
  EXPECT_EQ(error_of([&] { e.delete_fact(FactId{0}); }), refusal);
  EXPECT_EQ(error_of([&] { e.update_fact(FactId{0}, {{"v", I(2)}}); }), refusal);
  EXPECT_EQ(error_of([&] { e.advance(1); }), refusal);
  EXPECT_EQ(error_of([&] { e.run_query("q", {}); }), refusal);

  // Reset makes it whole: it fires as a new engine does.
  e.reset();
  Engine fresh(types);
  fresh.add_rules_drl(drl);
  for (Engine* x : {&e, &fresh}) {
    x->insert("A", {{"v", I(5)}});
    x->insert("B", {{"v", I(1)}});
    x->insert("C", {{"v", I(3)}});
    x->insert("C", {{"v", I(9)}});
  }
  EXPECT_EQ(render(e.fire_all(100)), render(fresh.fire_all(100)));
  EXPECT_EQ(memory(e), memory(fresh));
}

INSTANTIATE_TEST_SUITE_P(
    Interrupt, AbandonedPropagation,
    ::testing::Values(Abandoning{"Interrupted", &stop_in_loop, "was interrupted in the middle of a propagation"},
                      Abandoning{"OutOfMemory", &no_memory_in_loop, "ran out of memory midway"},
                      Abandoning{"Failed", &failure_in_loop, "failed midway (the disk is on fire)"}),
    [](const ::testing::TestParamInfo<Abandoning>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varlox::engine::testing
