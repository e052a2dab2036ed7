// Groupby rows and length windows end to end: the firings and row values as
// source facts come, move between groups and go; a length window's evictions.
#include "acc_fixture.h"

namespace varlox::engine::acc_testing {
namespace {

TEST(Groupby, RowsPerKeyFollowTheirGroups) {
  auto e = make(R"(
rule g when
  groupby(Line($k : tag, $v : amount); $k; $t : sum($v))
then
  insert(new Out($t));
end
)");
  FactId a = line(*e, 1, I(1), "a");  // 1
  line(*e, 1, I(2), "b");             // 2
  FactId c = line(*e, 1, I(4), "a");  // 3
  // Rows are made in reverse order of first touch (newest source first).
  EXPECT_EQ(render(e->fire_all(100)), (V{"g: QueryArgs#5{Long(5),String(a)}", "g: QueryArgs#4{Long(2),String(b)}"}));
  // Moving c from group a to group b changes both rows.
  e->update_fact(c, {{"tag", S("b")}});
  EXPECT_EQ(render(e->fire_all(100)), (V{"g: QueryArgs#5{Long(1),String(a)}", "g: QueryArgs#4{Long(6),String(b)}"}));
  EXPECT_EQ(sources(*e, FactId{5}), "1=1");
  // Emptying group a retracts and kills its row.
  e->delete_fact(a);
  EXPECT_EQ(render(e->fire_all(100)), V{});
  EXPECT_EQ(sources(*e, FactId{5}), "none");
  EXPECT_EQ(sources(*e, FactId{4}), "2=2 3=4");
  // A new fact of the emptied key makes a new group and row.
  line(*e, 1, I(3), "a");
  EXPECT_EQ(render(e->fire_all(100)), (V{"g: QueryArgs#11{Long(3),String(a)}"}));
  // Rows stay out of the reported facts.
  for (const auto& v : e->facts()) EXPECT_EQ(v.type_name.rfind("__gbrow$", 0), std::string::npos);
}

TEST(Groupby, CountAndCollectRowsAndSources) {
  auto e = make(R"(
rule n when groupby(Line($k : order); $k; $n : count()) then end
rule l when groupby(Line($k : order, $t : tag); $k; $l : collectList($t)) then end
)");
  line(*e, 1, I(0), "x");
  line(*e, 2, I(0), "y");
  line(*e, 1, I(0), "z");
  auto fs = e->fire_all(100);
  EXPECT_EQ(render(fs), (V{"n: QueryArgs#5{Long(2),Long(1)}", "n: QueryArgs#4{Long(1),Long(2)}",
                           "l: QueryArgs#7{Long(0),Long(1)}", "l: QueryArgs#6{Long(0),Long(2)}"}));
  // count() contributes 0 per fact; collectList rows carry 0 and their
  // values are the sources, in match order.
  std::string srcs;
  for (const Firing& f : fs) srcs += sources(*e, f.facts.back().id) + "|";
  EXPECT_EQ(srcs, "3=0 1=0|2=0|3=z 1=x|2=y|");
}

TEST(Groupby, NullKeysJoinNoGroupAndNullValuesGiveNoRow) {
  auto e = make(R"(
rule k when groupby(Line($k : amount); $k; $n : count()) then end
rule m when groupby(Line($k : order, $v : amount); $k; $m : max($v)) then end
)");
  line(*e, 1, I(1));
  line(*e, 2, Value::null());
  line(*e, 1, I(1));
  // Key null: left out (a row's key cannot be null). Group 2 has only a
  // null value: no max, so no row.
  EXPECT_EQ(render(e->fire_all(100)), (V{"k: QueryArgs#4{Long(2),Long(1)}", "m: QueryArgs#5{Long(1),Long(1)}"}));
}

TEST(Window, LengthKeepsTheLastN) {
  auto e = make(R"(
rule w when accumulate(Line($v : amount) over window:length(2); $s : sum($v)) then end
)");
  line(*e, 1, I(1));  // 1
  line(*e, 1, I(2));  // 2
  line(*e, 1, I(4));  // 3: evicts 1
  EXPECT_EQ(render(e->fire_all(100)), (V{"w: Long#4(6)"}));
  // A deleted fact keeps its slot until it is pushed out: the next admission
  // evicts 2, and 3 is gone, so only the new fact counts.
  e->delete_fact(FactId{3});
  EXPECT_EQ(render(e->fire_all(100)), (V{"w: Long#4(2)"}));
  line(*e, 1, I(8));  // 5: evicts 2
  EXPECT_EQ(render(e->fire_all(100)), (V{"w: Long#4(8)"}));
  line(*e, 1, I(16));  // 6: pushes out 3, which is already gone
  EXPECT_EQ(render(e->fire_all(100)), (V{"w: Long#4(24)"}));
  EXPECT_EQ(sources(*e, FactId{4}), "5=8 6=16");
}

TEST(Window, UpdatesOfWindowedSourcesWaitForTheNextFire) {
  auto e = make(R"(
rule w when accumulate(Line(amount > 0, $v : amount) over window:length(2); $s : sum($v)) then end
)");
  FactId a = line(*e, 1, I(1));  // 1
  line(*e, 1, I(2));             // 2
  EXPECT_EQ(render(e->fire_all(100)), (V{"w: Long#3(3)"}));
  // Failing the pattern takes the fact out; passing again re-admits it
  // without a new place in the window.
  e->update_fact(a, {{"amount", I(-1)}});
  EXPECT_EQ(render(e->fire_all(100)), (V{"w: Long#3(2)"}));
  e->update_fact(a, {{"amount", I(5)}});
  EXPECT_EQ(render(e->fire_all(100)), (V{"w: Long#3(7)"}));
  // a still holds the oldest place: the next admission evicts it.
  line(*e, 1, I(10));
  EXPECT_EQ(render(e->fire_all(100)), (V{"w: Long#3(12)"}));
  // An update that only touches an unbound field stages nothing.
  e->update_fact(FactId{2}, {{"tag", S("y")}});
  EXPECT_EQ(render(e->fire_all(100)), V{});
}

TEST(Window, ActionUpdatesStepTheWindowAtOnce) {
  // The rule zeroes every line above 5 (taking it out of the window's
  // pattern); the window sum sees that within the same fire.
  auto e = make(R"(
rule cap salience 10 when $l : Line(amount > 5) then modify($l) { setAmount(0) } end
rule w when accumulate(Line(amount > 0, $v : amount) over window:length(3); $s : sum($v)) then end
)");
  line(*e, 1, I(2));  // 1
  line(*e, 1, I(9));  // 2
  line(*e, 1, I(3));  // 3
  EXPECT_EQ(render(e->fire_all(100)), (V{"cap: Line#2(1,0,x)", "w: Long#4(5)"}));
  // Back above 0 from outside: re-admitted without a window test.
  e->update_fact(FactId{2}, {{"amount", I(4)}});
  EXPECT_EQ(render(e->fire_all(100)), (V{"w: Long#4(9)"}));
}

TEST(Accumulate, SharedNodeAndReset) {
  auto e = make(R"(
rule a when accumulate(Line($v : amount); $s : sum($v)) then end
rule b when accumulate(Line($v : amount); $s : sum($v)) then insert(new Out($s)); end
)");
  line(*e, 1, I(2));
  line(*e, 1, I(3));
  EXPECT_EQ(render(e->fire_all(100)), (V{"a: Long#3(5)", "b: Long#3(5)"}));
  EXPECT_EQ(sources(*e, FactId{3}), "2=3 1=2");
  e->reset();
  EXPECT_EQ(sources(*e, FactId{3}), "none");
  line(*e, 1, I(7));
  EXPECT_EQ(render(e->fire_all(100)), (V{"a: Long#2(7)", "b: Long#2(7)"}));
  EXPECT_EQ(memory(*e), (V{"Line(1,7,x)", "Out(7)"}));
}

}  // namespace
}  // namespace varlox::engine::acc_testing
