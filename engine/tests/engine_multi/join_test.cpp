// Multi-pattern rules end to end: DRL text and facts to the exact firing
// sequence and the final working memory.
#include "multi_fixture.h"

namespace varlox::engine::multi_testing {
namespace {

using V = std::vector<std::string>;

std::unique_ptr<Engine> make(const std::string& drl) {
  auto e = std::make_unique<Engine>(std::vector<TypeSchema>{
      schema("A", {{"k", 'i'}, {"v", 'i'}}), schema("B", {{"k", 'i'}, {"v", 'i'}, {"n", 'i'}}),
      schema("C", {{"k", 'i'}, {"v", 'i'}}), schema("Out", {{"a", 'i'}, {"b", 'i'}})});
  e->add_rules_drl(drl);
  return e;
}

void a(Engine& e, int64_t k, int64_t v) { e.insert("A", {{"k", I(k)}, {"v", I(v)}}); }
void b(Engine& e, int64_t k, int64_t v, int64_t n = 0) { e.insert("B", {{"k", I(k)}, {"v", I(v)}, {"n", I(n)}}); }
void c(Engine& e, int64_t k, int64_t v) { e.insert("C", {{"k", I(k)}, {"v", I(v)}}); }

TEST(Join, TwoPatternEquality) {
  auto e = make("rule j when A($k : k) B(k == $k) then end");
  a(*e, 1, 0);  // 0
  a(*e, 2, 0);  // 1
  b(*e, 1, 0);  // 2
  b(*e, 2, 0);  // 3
  b(*e, 1, 1);  // 4
  EXPECT_EQ(render(e->fire_all(100)), (V{"j[0,2]", "j[0,4]", "j[1,3]"}));
  // A later partner joins the existing left tuple; the match fires once.
  b(*e, 2, 5);  // 5
  EXPECT_EQ(render(e->fire_all(100)), (V{"j[1,5]"}));
  EXPECT_EQ(render(e->fire_all(100)), V{});
}

TEST(Join, ThreePatternEqualityAndRange) {
  auto e = make(R"(
rule j
when
  $a : A($k : k, $v : v)
  $b : B(k == $k, v > $v)
  $c : C(k == $k, v <= $v)
then
  insert(new Out($b.getV(), $c.getV()));
end
)");
  a(*e, 1, 5);   // 0
  b(*e, 1, 4);   // 1: not above 5
  b(*e, 1, 6);   // 2
  b(*e, 1, 9);   // 3
  b(*e, 2, 9);   // 4: other key
  c(*e, 1, 5);   // 5
  c(*e, 1, 7);   // 6: above 5
  c(*e, 1, 1);   // 7
  EXPECT_EQ(render(e->fire_all(100)), (V{"j[0,3,5]", "j[0,3,7]", "j[0,2,5]", "j[0,2,7]"}));
  EXPECT_EQ(memory(*e), (V{"A#0(1,5)", "B#1(1,4,0)", "B#2(1,6,0)", "B#3(1,9,0)", "B#4(2,9,0)", "C#5(1,5)",
                           "C#6(1,7)", "C#7(1,1)", "Out#8(9,5)", "Out#9(9,1)", "Out#10(6,5)", "Out#11(6,1)"}));
}

}  // namespace
}  // namespace varlox::engine::multi_testing
