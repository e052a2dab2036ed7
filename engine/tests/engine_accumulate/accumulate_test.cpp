// Accumulate and collect end to end: DRL and facts to the exact firings, the
// result facts' values and sources, through inserts, updates and deletes of
// source facts and of the left facts the aggregation joins with.
#include "acc_fixture.h"

namespace varlox::engine::acc_testing {
namespace {

TEST(Accumulate, SumPerLeftTupleFollowsSourceChanges) {
  auto e = make(R"(
rule total when
  $o : Order($id : id)
  accumulate(Line(order == $id, $v : amount); $s : sum($v))
then
  insert(new Out($s));
end
)");
  order(*e, 1);                      // 0
  order(*e, 2);                      // 1
  FactId l10 = line(*e, 1, I(10));   // 2
  line(*e, 1, I(5));                 // 3
  line(*e, 2, I(7));                 // 4
  line(*e, 2, Value::null());        // 5: ignored by sum
  EXPECT_EQ(render(e->fire_all(100)), (V{"total: Order#1(2) Long#7(7)", "total: Order#0(1) Long#6(15)"}));
  EXPECT_EQ(memory(*e), (V{"Order(1)", "Order(2)", "Line(1,10,x)", "Line(1,5,x)", "Line(2,7,x)", "Line(2,null,x)",
                           "Out(7)", "Out(15)"}));
  // Only the tuple whose source changed is restaged, with the same result fact.
  e->update_fact(l10, {{"amount", I(1)}});
  EXPECT_EQ(render(e->fire_all(100)), (V{"total: Order#0(1) Long#6(6)"}));
  e->delete_fact(FactId{4});
  EXPECT_EQ(render(e->fire_all(100)), (V{"total: Order#1(2) Long#7(0)"}));
  // A change the join does not see leaves the aggregation alone.
  line(*e, 3, I(100));
  EXPECT_EQ(render(e->fire_all(100)), V{});
}

TEST(Accumulate, ResultJoinsLaterPatterns) {
  // The result travels down the chain: a later pattern tests it, and a
  // changed result is re-tested there.
  auto e = make(R"(
rule hit when
  $o : Order($id : id)
  accumulate(Line(order == $id, $v : amount); $s : sum($v))
  $t : Out(v == $s)
then end
)");
  order(*e, 1);                    // 0
  FactId l = line(*e, 1, I(10));   // 1
  e->insert("Out", {{"v", I(15)}});  // 2
  EXPECT_EQ(render(e->fire_all(100)), V{});  // the result fact 3 holds 10
  line(*e, 1, I(5));  // 4: the sum reaches 15
  EXPECT_EQ(render(e->fire_all(100)), (V{"hit: Order#0(1) Long#3(15) Out#2(15)"}));
  e->update_fact(l, {{"amount", I(11)}});  // 16: no Out matches
  EXPECT_EQ(render(e->fire_all(100)), V{});
  e->insert("Out", {{"v", I(16)}});  // 5
  EXPECT_EQ(render(e->fire_all(100)), (V{"hit: Order#0(1) Long#3(16) Out#5(16)"}));
}

TEST(Accumulate, EmptySourceResultsAndAbsentResults) {
  auto e = make(R"(
rule n when accumulate(Line($v : amount); $n : count()) then end
rule s when accumulate(Line($v : amount); $s : sum($v)) then end
rule m when accumulate(Line($v : amount); $m : max($v)) then end
rule a when accumulate(Line($v : amount); $a : average($v)) then end
)");
  // Over no fact: count and sum have a result, max and average none.
  EXPECT_EQ(render(e->fire_all(100)), (V{"n: Long#1(0)", "s: Long#2(0)"}));
  FactId l = line(*e, 1, I(4));  // 3
  EXPECT_EQ(render(e->fire_all(100)), (V{"n: Long#1(1)", "s: Long#2(4)", "m: Long#4(4)", "a: Double#5(4.0)"}));
  e->delete_fact(l);
  EXPECT_EQ(render(e->fire_all(100)), (V{"n: Long#1(0)", "s: Long#2(0)"}));
  // A result that comes back reuses its fact.
  line(*e, 1, I(9));
  EXPECT_EQ(render(e->fire_all(100)), (V{"n: Long#1(1)", "s: Long#2(9)", "m: Long#4(9)", "a: Double#5(9.0)"}));
}

TEST(Accumulate, CollectionsCarryTheirMembers) {
  auto e = make(R"(
rule cl when accumulate(Line($v : amount, $t : tag); $l : collectList($v)) then end
rule cs when accumulate(Line($t : tag); $s : collectSet($t)) then end
rule c when $l : List() from collect(Line(order == 1)) then end
)");
  line(*e, 1, I(5), "b");  // 1
  line(*e, 1, I(7), "a");  // 2
  line(*e, 2, I(5), "b");  // 3
  // Set values in key text order; collected facts newest first, as the
  // staged right inserts arrive.
  EXPECT_EQ(render(e->fire_all(100)), (V{"cl: Collection#4{Long(5),Long(7),Long(5)}",
                                         "cs: SetCollection#5{String(a),String(b)}",
                                         "c: Collection#6{Line#2(1,7,a),Line#1(1,5,b)}"}));
  e->delete_fact(FactId{2});
  EXPECT_EQ(render(e->fire_all(100)), (V{"cl: Collection#4{Long(5),Long(5)}", "cs: SetCollection#5{String(b)}",
                                         "c: Collection#6{Line#1(1,5,b)}"}));
}

TEST(Accumulate, CollectTakesBackTheFirstEqualFact) {
  // Facts with equal fields are interchangeable to a collect: deleting one
  // takes the first equal member out, whichever it is.
  auto e = make("rule c when $l : List() from collect(Line()) then end");
  line(*e, 1, I(5));  // 1
  line(*e, 1, I(5));  // 2
  EXPECT_EQ(render(e->fire_all(100)), (V{"c: Collection#3{Line#2(1,5,x),Line#1(1,5,x)}"}));
  e->delete_fact(FactId{1});
  EXPECT_EQ(render(e->fire_all(100)), (V{"c: Collection#3{Line#1(1,5,x)}"}));
  EXPECT_EQ(sources(*e, FactId{3}), "2=0");
}

TEST(Accumulate, SourcesFollowTheCurrentValue) {
  auto e = make(R"(
rule m when accumulate(Line($v : amount); $m : max($v)) then end
)");
  FactId a = line(*e, 1, I(3));
  FactId b = line(*e, 1, I(8));
  auto fs = e->fire_all(100);
  ASSERT_EQ(fs.size(), 1u);
  const FactId res = fs[0].facts.back().id;
  EXPECT_EQ(sources(*e, res), "2=8 1=3");
  // An unchanged value still moves to the end and restages the result.
  e->update_fact(b, {{"amount", I(8)}});
  EXPECT_EQ(render(e->fire_all(100)), (V{"m: Long#3(8)"}));
  EXPECT_EQ(sources(*e, res), "1=3 2=8");
  e->delete_fact(a);
  e->delete_fact(b);
  EXPECT_EQ(render(e->fire_all(100)), V{});
  // The result is absent: the fact keeps its last value and its snapshot.
  EXPECT_EQ(sources(*e, res), "1=3 2=8");
  EXPECT_EQ(sources(*e, a), "none");
}

TEST(Accumulate, LeftDeleteRetractsTheResult) {
  auto e = make(R"(
rule t when
  $o : Order($id : id)
  accumulate(Line(order == $id, $v : amount); $s : sum($v))
then end
)");
  FactId o = order(*e, 1);
  line(*e, 1, I(2));
  auto fs = e->fire_all(100);
  ASSERT_EQ(fs.size(), 1u);
  const FactId res = fs[0].facts.back().id;
  EXPECT_EQ(sources(*e, res), "1=2");
  e->delete_fact(o);
  EXPECT_EQ(render(e->fire_all(100)), V{});
  EXPECT_EQ(sources(*e, res), "none");
}

TEST(Accumulate, DecimalsAndOverflow) {
  auto e = make(R"(
rule s when accumulate(Money($v : v); $s : sum($v)) then end
rule x when accumulate(Money($v : v); $a : averageExact($v, 3, half_even)) then end
)");
  e->insert("Money", {{"v", Value::dec(150, 2)}});
  e->insert("Money", {{"v", Value::dec(225, 2)}});
  EXPECT_EQ(render(e->fire_all(100)), (V{"s: BigDecimal#3(3.75)", "x: BigDecimal#4(1.875)"}));
  // Taking a value back keeps the total's scale.
  e->delete_fact(FactId{2});
  EXPECT_EQ(render(e->fire_all(100)), (V{"s: BigDecimal#3(1.50)", "x: BigDecimal#4(1.500)"}));
}

TEST(Accumulate, DecimalOverflowFailsTheFire) {
  auto e = make(R"(
rule s when accumulate(Big($v : v); $s : sum($v)) then insert(new Out(1)); end
)");
  const store::i128 nines = static_cast<store::i128>(1e19) * static_cast<store::i128>(1e19) - 1;  // 38 digits
  e->insert("Big", {{"v", Value::dec(nines, 0)}});
  e->insert("Big", {{"v", Value::dec(nines, 0)}});
  // The fire fails with the stored message; the total keeps the first value.
  EXPECT_EQ(error_of([&] { e->fire_all(100); }), "decimal sum overflow (DECIMAL(38) exceeded)");
  const FactId res{3};
  EXPECT_EQ(plain(e->fact_store().value(res, 0)), "99999999999999999999999999999999999999");
}

}  // namespace
}  // namespace varlox::engine::acc_testing
