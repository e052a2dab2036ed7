// The truth-maintenance trace lines (VARLO_TMS_DEBUG), which the switch
// reads once per process: this executable turns it on before anything runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "../engine_tms/tms_fixture.h"

namespace varlox::engine::testing {
namespace {

const int kSwitchOn = (setenv("VARLO_TMS_DEBUG", "", 1), 0);

// The lines of `text` that start with "TMS ".
std::vector<std::string> tms_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("TMS ", 0) == 0) out.push_back(line);
  return out;
}

template <class Fn>
std::vector<std::string> traced(Fn&& fn) {
  ::testing::internal::CaptureStderr();
  fn();
  return tms_lines(::testing::internal::GetCapturedStderr());
}

using V = std::vector<std::string>;

TEST(TmsTrace, NotesJustificationsRoutesAndCascades) {
  (void)kSwitchOn;
  auto e = tms_engine(R"(rule "d" when $a : A() then insertLogical(new B($a.getX())); end)");
  EXPECT_EQ(traced([&] {
              ins(*e, "B", 1);
              ins(*e, "A", 1);
            }),
            (V{"TMS key[stated-note/pre] fFactId(0)"}));
  EXPECT_EQ(traced([&] { e->fire_all(100); }),
            (V{"TMS key[backfill] fFactId(0) key=(TypeId(1), [I(1)])",
               "TMS key[logical] key=(TypeId(1), [I(1)]) need_insert=false pending=true beliefs=1 "
               "stated=[FactId(0)] justified=None"}));
  EXPECT_EQ(traced([&] { e->delete_fact(FactId{0}); }),
            (V{"TMS key[route-del] fFactId(0) rhs=false stated=[FactId(0)] beliefs=1 pending=true justified=None "
               "had_justified=false",
               "TMS key[route-del/plain] fFactId(0) beliefs-cleared=1 stated-remainder=[] pending-still=true"}));
}


TEST(TmsTrace, SelfDefeatingRuleDefersCascadesAndParks) {
  auto e = tms_engine(R"(rule "guard" when $a : A() not B() then insertLogical(new B(1)); end)");
  ins(*e, "A", 1);
  // The firing's logical B blocks the rule's own `not`: the forced
  // evaluation after the firing defers the retraction (flag 0x02: a not-node
  // change made by the rule itself), the drain cascades it, and the killed B
  // would unblock the activation again, so it is parked.
  EXPECT_EQ(traced([&] { e->fire_all(100); }),
            (V{"TMS key[logical] key=(TypeId(1), [I(1)]) need_insert=true pending=false beliefs=1 stated=[] "
               "justified=Some(FactId(1))",
               "TMS terminal-del r0 [FactId(0)] expiring={} exp_deferred=[] deferred=0",
               "TMS defer-push r0 [FactId(0)] flags=2", "TMS drain[post-fire-continue] r0 [FactId(0)]",
               "TMS terminal-del r0 [FactId(0)] expiring={} exp_deferred=[] deferred=0",
               "TMS park-own r0 [FactId(0)]"}));
}

TEST(TmsTrace, StatedTwinIsOrphanedWhenItsLogicalFactGoes) {
  auto e = tms_engine(R"(rule "d" when $a : A() then insertLogical(new B($a.getX())); end)");
  ins(*e, "A", 1);
  e->fire_all(100);
  ins(*e, "B", 1);
  EXPECT_EQ(traced([&] {
              e->delete_fact(FactId{0});
              e->delete_fact(FactId{2});
            }),
            (V{"TMS eager-break act r0 [FactId(0)] expiring=false",
               "TMS key[l6-orphan] fFactId(2) key=(TypeId(1), [I(1)])",
               "TMS key[route-del/orphan-noop] fFactId(2)"}));
}

}  // namespace
}  // namespace varlox::engine::testing
