// The compiled rule model: tuple positions, self slots, group markers, the
// shape fields of three-pattern rules, salience forms.
#include "fixture.h"

namespace varlox::engine::testing {
namespace {

struct Shape {
  std::optional<uint32_t> pos, slot;
  uint32_t type;
  CeKind kind;
  SubRole::Kind role;
};

std::vector<Shape> shapes(const CompiledRule& r) {
  std::vector<Shape> out;
  for (const CompiledPattern& p : r.patterns) out.push_back({p.pos, p.self_slot, p.type_id.v, p.kind, p.role.kind});
  return out;
}

constexpr uint32_t kInitialFact = 6;  // first built-in after the six declared types

TEST(CompiledModel, PositionsAndSelfSlots) {
  auto e = make_engine();
  {
    CompiledRule r = compile_one(*e, "rule r when not B() then end");
    auto s = shapes(r);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].type, kInitialFact);
    EXPECT_EQ(s[0].pos, 0u);
    EXPECT_EQ(s[0].slot, 0u);
    EXPECT_EQ(s[1].pos, std::nullopt);
    EXPECT_EQ(s[1].slot, kCeSlotBase);
  }
  {
    CompiledRule r = compile_one(*e, "rule r when A() not B() not T() Order() then end");
    auto s = shapes(r);
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[1].slot, kCeSlotBase);
    EXPECT_EQ(s[2].slot, kCeSlotBase + 1);
    EXPECT_EQ(s[3].pos, 1u);
  }
  {
    CompiledRule r = compile_one(*e, "rule r when A() not( B() and T() ) Order() then end");
    auto s = shapes(r);
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s[1].pos, 1u);
    EXPECT_EQ(s[1].role, SubRole::Kind::Member);
    EXPECT_EQ(s[2].pos, 2u);
    EXPECT_EQ(s[3].role, SubRole::Kind::Marker);
    EXPECT_EQ(s[3].kind, CeKind::Not);
    EXPECT_EQ(s[3].type, kInitialFact);
    EXPECT_EQ(s[3].pos, std::nullopt);
    EXPECT_EQ(s[3].slot, std::nullopt);
    EXPECT_EQ(r.patterns[3].role.group_members, 2u);
    EXPECT_EQ(r.patterns[3].role.group_first_pos, 1u);
    EXPECT_EQ(s[4].pos, 1u);  // positions of group members are reused
  }
  {
    // An accumulate first gets the leading InitialFact pattern.
    CompiledRule r = compile_one(*e, "rule r when accumulate(Order($a : amount); $t : sum($a)) then end");
    auto s = shapes(r);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].type, kInitialFact);
    EXPECT_EQ(s[1].pos, 1u);
  }
}

TEST(CompiledModel, ShadowShapeFields) {
  {
    auto e = make_engine(true);
    CompiledRule r = compile_one(*e, "rule r when A() not E() B() then end");
    EXPECT_EQ(r.event_shadow, 1u);
    EXPECT_FALSE(r.event_shadow_exists);
    r = compile_one(*e, "rule r when A() exists E() B() then end");
    EXPECT_EQ(r.event_shadow, 1u);
    EXPECT_TRUE(r.event_shadow_exists);
    r = compile_one(*e, "rule r when A() not T() B() then end");
    EXPECT_EQ(r.event_shadow, std::nullopt);
    EXPECT_EQ(r.not_shadow, 1u);
    r = compile_one(*e, "rule r when A() exists T() B() then end");
    EXPECT_EQ(r.exists_shadow, 1u);
  }
  auto e = make_engine(false);
  CompiledRule r = compile_one(*e, "rule r when A() not T() B() then end");
  EXPECT_EQ(r.not_shadow, std::nullopt);  // no event type declared
  EXPECT_EQ(r.exists_shadow, std::nullopt);
}

TEST(CompiledModel, Salience) {
  auto e = make_engine();
  CompiledRule r = compile_one(*e, "rule r salience 10 when A() then end");
  EXPECT_TRUE(r.salience.is_static);
  EXPECT_EQ(r.salience.value, 10);
  r = compile_one(*e, "rule r salience $s * 2 when A($s : x) then end");
  EXPECT_FALSE(r.salience.is_static);
  EXPECT_EQ(r.salience.first.kind, 1);
  EXPECT_EQ(r.salience.first.w0, 0u);
  EXPECT_EQ(r.salience.first.w1, 0u);
  EXPECT_EQ(r.salience.op, '*');
  EXPECT_EQ(r.salience.second.kind, 0);
  EXPECT_EQ(r.salience.second.literal(), 2);
  r = compile_one(*e, "rule r salience $y + 10 when A($y : y) then end");
  EXPECT_EQ(r.salience.first.dbl, 1);
  EXPECT_EQ(r.salience.first.w1, 1u);
  EXPECT_EQ(r.salience.second.literal(), 10);
}

}  // namespace
}  // namespace varlox::engine::testing
