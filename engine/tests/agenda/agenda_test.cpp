// Agenda order end to end: salience (static, dynamic, ties), agenda groups
// and the focus stack, no-loop, the fire limit and the step guard.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "common/engine_fixture.h"
#include "engine/engine_internals.h"

namespace varlox::engine::testing {
namespace {

std::unique_ptr<Engine> make(const std::string& drl) {
  auto e = std::make_unique<Engine>(
      std::vector<TypeSchema>{schema("A", {{"x", 'i'}}), schema("B", {{"x", 'i'}}), schema("D", {{"d", 'f'}})});
  e->add_rules_drl(drl);
  return e;
}

std::vector<std::string> run(const std::string& drl, std::vector<int64_t> as, uint64_t limit = 1000) {
  auto e = make(drl);
  for (int64_t x : as) e->insert("A", {{"x", I(x)}});
  return render(e->fire_all(limit));
}

TEST(Agenda, StaticSalienceThenRuleOrder) {
  EXPECT_EQ(run(R"(
rule "low" when A() then end
rule "high1" salience 10 when A() then end
rule "high2" salience 10 when A() then end
rule "neg" salience -1 when A() then end
)",
                {1, 2}),
            (std::vector<std::string>{"high1[0]", "high1[1]", "high2[0]", "high2[1]", "low[0]", "low[1]", "neg[0]",
                                      "neg[1]"}));
}

TEST(Agenda, RulesWokenByAFiringTakeTheirTurnBySalience) {
  // Each firing of "low" inserts a B: the higher rules it wakes fire before
  // the rest of low's queue, the highest first.
  auto e = make(R"(
rule "mid" salience 5 when B() then end
rule "low" when A($x : x) then insert(new B($x)); end
rule "top" salience 9 when B(x > 1) then end
rule "tail" when A() then end
)");
  for (int64_t x : {1, 2}) e->insert("A", {{"x", I(x)}});
  EXPECT_EQ(render(e->fire_all(100)), (std::vector<std::string>{"low[0]", "mid[2]", "low[1]", "top[3]", "mid[3]",
                                                                 "tail[0]", "tail[1]"}));
}

TEST(Agenda, DynamicSalienceFiresHighestFirst) {
  // Dynamic-salience rules are evaluated ahead of the agenda's choice, so
  // the activation of salience 5 goes before the static rule's 4.
  EXPECT_EQ(run(R"(
rule "dyn" salience $x when A($x : x) then end
rule "four" salience 4 when A() then end
)",
                {1, 5, 3}),
            (std::vector<std::string>{"dyn[1]", "four[0]", "four[1]", "four[2]", "dyn[2]", "dyn[0]"}));
}

TEST(Agenda, DynamicSalienceArithmeticFollowsJava) {
  auto e = make(R"(
rule "wrap" salience ($x * 2) when A($x : x) then end
rule "dbl" salience ($d - 1) when D($d : d) then end
)");
  e->insert("A", {{"x", I(2147483647)}});  // 2 * MAX_INT keeps its low 32 bits: -2
  e->insert("D", {{"d", F(3.0e9)}});        // saturates at MAX_INT
  e->fire_all(10);
  // The effective salience is the queue's maximum as of the last push; a
  // pick that empties the queue leaves it.
  EXPECT_EQ(internals(*e).prop.network_state().rule_nets[0].top_salience, -2);
  EXPECT_EQ(internals(*e).prop.network_state().rule_nets[1].top_salience, 2147483647);
}

TEST(Agenda, CandidatesOfAContextThatMovesOnAreWithdrawnAndComeBack) {
  // Each pick moves the context B off, which withdraws every other queued
  // candidate at once; "back" turns it on again and the candidates that are
  // left are queued afresh, the highest salience first each time.
  auto e = make(R"(
rule "pick" salience $x when $b : B(x == 1) $a : A($x : x) then modify($b) { setX(0) } delete($a); end
rule "back" when $b : B(x == 0) then modify($b) { setX(1) } end
)");
  e->insert("B", {{"x", I(1)}});
  for (int64_t x : {2, 5, 3}) e->insert("A", {{"x", I(x)}});
  EXPECT_EQ(render(e->fire_all(100)),
            (std::vector<std::string>{"pick[0,2]", "back[0]", "pick[0,3]", "back[0]", "pick[0,1]", "back[0]"}));
  EXPECT_TRUE(internals(*e).prop.network_state().rule_nets[0].acts.empty());
  EXPECT_EQ(memory(*e), (std::vector<std::string>{"B#0(1)"}));
}

TEST(Agenda, ManyRulesFireBySalienceThenRuleOrder) {
  // Enough rules of three saliences, interleaved in rule order, that the
  // agenda's walks cross many words of its index; every 100th rule wakes a
  // higher rule, which fires before the next rule of the bands.
  const int n = 300;
  std::string drl = "rule \"late\" salience 5 when B() then end\n";
  for (int i = 0; i < n; ++i) {
    drl += "rule \"r" + std::to_string(i) + "\" salience " + std::to_string(-(i % 3)) + " when A(x == " +
           std::to_string(i % 7) + ") then " + (i % 100 == 99 ? "insert(new B(" + std::to_string(i) + "));" : "") +
           " end\n";
  }
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [](int a, int b) { return -(a % 3) > -(b % 3); });
  std::vector<std::string> want;
  int next_fact = 7;
  for (int i : order) {
    want.push_back("r" + std::to_string(i) + "[" + std::to_string(i % 7) + "]");
    if (i % 100 == 99) want.push_back("late[" + std::to_string(next_fact++) + "]");
  }
  EXPECT_EQ(run(drl, {0, 1, 2, 3, 4, 5, 6}), want);
}

TEST(Agenda, AgendaGroupsAndFocusStack) {
  EXPECT_EQ(run(R"(
rule "start" when A(x == 0) then varlo.setFocus("G1"); varlo.setFocus("G2"); end
rule "g1" agenda-group "G1" when A() then insert(new B(1)); end
rule "g2" agenda-group "G2" when A() then insert(new B(2)); end
rule "main b" when B() then end
)",
                {0}),
            (std::vector<std::string>{"start[0]", "g2[0]", "g1[0]", "main b[1]", "main b[2]"}));
}

TEST(Agenda, SetFocusMovesAnExistingGroupToTheTop) {
  auto e = make(R"(
rule "f" when A() then varlo.setFocus("G1"); varlo.setFocus("G2"); varlo.setFocus("G1"); varlo.setFocus("G1"); end
rule "g1" agenda-group "G1" when B() then end
rule "g2" agenda-group "G2" when B() then end
)");
  e->insert("A", {{"x", I(0)}});
  e->fire_all(10);
  // Nothing in G1 or G2 could fire, so both were popped again.
  EXPECT_TRUE(internals(*e).agenda.focus_stack.empty());
  auto e2 = make(R"(
rule "f" when A() then varlo.setFocus("G1"); varlo.setFocus("G2"); varlo.setFocus("G1"); varlo.setFocus("G1"); end
rule "g1" agenda-group "G1" when A() then end
rule "g2" agenda-group "G2" when A() then end
)");
  e2->insert("A", {{"x", I(0)}});
  EXPECT_EQ(render(e2->fire_all(10)), (std::vector<std::string>{"f[0]", "g1[0]", "g2[0]"}));
}

TEST(Agenda, NoLoopSuppressesOwnInsertsOnly) {
  const char* body = R"(
rule "grow" %s when $a : A(x < 3) then insert(new A($a.getX() + 1)); end
)";
  char with[256], without[256];
  std::snprintf(with, sizeof with, body, "no-loop");
  std::snprintf(without, sizeof without, body, "");
  EXPECT_EQ(run(with, {0}), (std::vector<std::string>{"grow[0]"}));
  EXPECT_EQ(run(without, {0}), (std::vector<std::string>{"grow[0]", "grow[1]", "grow[2]"}));
  // An insert by another rule still activates a no-loop rule.
  auto e = make(R"(
rule "seed" when B() then insert(new A(0)); end
rule "grow" no-loop when $a : A(x < 3) then insert(new A($a.getX() + 1)); end
)");
  e->insert("B", {{"x", I(0)}});
  EXPECT_EQ(render(e->fire_all(10)), (std::vector<std::string>{"seed[0]", "grow[1]"}));
}

TEST(Agenda, FireLimit) {
  const char* loop = R"(rule "loop" when $a : A() then insert(new A($a.getX() + 1)); end)";
  EXPECT_EQ(error_of([&] { run(loop, {0}, 5); }), "fire limit 5 reached (non-terminating?)");
  EXPECT_EQ(error_of([&] { run(loop, {0}, 0); }), "fire limit 0 reached (non-terminating?)");
  // Quiescence after exactly `limit` firings succeeds.
  EXPECT_EQ(run(R"(rule "r" when A() then end)", {1, 2}, 2).size(), 2u);
}

TEST(Agenda, StepLimitParsing) {
  struct Case {
    std::optional<std::string_view> text;
    uint64_t want;
  };
  const Case cases[] = {
      {std::nullopt, kDefaultStepLimit},
      {"7", 7},
      {"+7", 7},
      {"-7", kDefaultStepLimit},
      {" 7", kDefaultStepLimit},
      {"7 ", kDefaultStepLimit},
      {"", kDefaultStepLimit},
      {"+", kDefaultStepLimit},
      {"-", kDefaultStepLimit},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", kDefaultStepLimit},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_step_limit(c.text), c.want) << (c.text ? *c.text : "<unset>");
}

TEST(Agenda, StepGuardTripsAtZero) {
  setenv("VARLO_SPIN_GUARD", "0", 1);
  auto e = make(R"(rule "r" when A() then end)");
  unsetenv("VARLO_SPIN_GUARD");
  EXPECT_EQ(internals(*e).agenda.step_limit, 0u);
  e->insert("A", {{"x", I(1)}});
  EXPECT_EQ(error_of([&] { e->fire_all(10); }),
            "agenda non-termination guard tripped at 0 steps (E1-hardening backstop \xe2\x80\x94 a pre-existing "
            "temporal/TMS re-add cycle)");
  setenv("VARLO_SPIN_GUARD", "+7", 1);
  EXPECT_EQ(internals(*make("")).agenda.step_limit, 7u);
  setenv("VARLO_SPIN_GUARD", " 7", 1);
  EXPECT_EQ(internals(*make("")).agenda.step_limit, kDefaultStepLimit);
  unsetenv("VARLO_SPIN_GUARD");
}

TEST(Agenda, DebugLines) {
  setenv("VARLO_EVAL_DEBUG", "", 1);
  setenv("VARLO_AG_DEBUG", "1", 1);
  ::testing::internal::CaptureStderr();
  run(R"(rule "r" when A() then end)", {1, 2});
  std::string err = ::testing::internal::GetCapturedStderr();
  unsetenv("VARLO_EVAL_DEBUG");
  unsetenv("VARLO_AG_DEBUG");
  EXPECT_EQ(err,
            "EVAL[pop] rule 0\n"
            "EVAL[post-fire-force] rule 0\n"
            "halt-check: l=r0 grp=MAIN top=MAIN [\"r0(q=true,len=1,d=false,lk=true,z=false)\"] higher=false preq=1\n"
            "EVAL[pop] rule 0\n"
            "EVAL[post-fire-force] rule 0\n");
}

}  // namespace
}  // namespace varlox::engine::testing
