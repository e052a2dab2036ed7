// The query run-time: Java hash codes and the candidate table, the query
// memory's update batches, the machine's answer order, memoised calls,
// recursion, and the run entry points with their errors.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "drl/parse.h"
#include "queries/compiled_query.h"
#include "queries/java_table.h"
#include "queries/query_mem.h"
#include "queries/run.h"
#include "store/fact_store.h"

namespace varlox::queries {
namespace {

using store::FactStore;
using store::TypeSchema;
using F = FieldType;

const std::vector<std::string> kReserved = {"InitialFact", "Long", "Double", "Collection", "SetCollection",
                                            "BigDecimal"};

// [0] Person(name String)   [1] K(k i64)   [2] D(d f64)   [3] Edge(src, dst String)
// [4] Flag(id i64, on bool) [5] Tick()
FactStore make_store() {
  return FactStore({
      TypeSchema{"Person", {{"name", F::str()}}, 0},
      TypeSchema{"K", {{"k", F::i64()}}, 0},
      TypeSchema{"D", {{"d", F::f64()}}, 0},
      TypeSchema{"Edge", {{"src", F::str()}, {"dst", F::str()}}, 0},
      TypeSchema{"Flag", {{"id", F::i64()}, {"on", F::boolean()}}, 0},
      TypeSchema{"Tick", {}, 0},
  });
}

std::vector<CompiledQuery> compile(const FactStore& st, const std::string& text) {
  auto r = drl::parse_file(text);
  if (auto* e = std::get_if<drl::DrlError>(&r)) {
    ADD_FAILURE() << "parse error: " << e->msg;
    return {};
  }
  return compile_queries(st, std::move(std::get<drl::DrlFile>(r).queries), kReserved).value();
}

FactId add(FactStore& st, uint32_t type, std::vector<Value> vals) {
  auto r = st.insert(TypeId(type), std::move(vals));
  EXPECT_TRUE(r.has_value());
  return *r;
}

// A keyed node over K.k (one Var equality test), for table tests.
PatternNode keyed_node(uint32_t type, uint32_t seed) {
  PatternNode n;
  n.type_id = TypeId(type);
  n.slot_tests.push_back(SlotTest{SlotTest::Source::Var, 0, 0, CmpOp::Eq});
  n.index_keys = {0};
  n.seed = seed;
  return n;
}

// The handles of one column of a run's rows (fact cells).
std::vector<uint32_t> fact_column(const QueryOutput& out, std::size_t col) {
  std::vector<uint32_t> v;
  for (const auto& row : out.rows) {
    EXPECT_EQ(row.at(col).kind, QueryVal::Kind::Fact);
    v.push_back(row.at(col).fact.id.v);
  }
  return v;
}

std::string query_error(const FactStore& st, const std::vector<CompiledQuery>& qs, QueryMem& mem,
                        const std::string& name, std::vector<std::optional<Value>> args) {
  auto out = run_query(st, qs, mem, name, args, false);
  if (!out) return out.error();
  return "OK";
}

TEST(JavaHash, CaseTable) {
  struct Case {
    Value v;
    int32_t h;
  };
  const Case cases[] = {
      {Value::i64(-1), 0},
      {Value::i64(int64_t{1} << 32), 1},
      {Value::i64(7), 7},
      {Value::i64(INT64_MIN), static_cast<int32_t>(0x80000000u)},
      {Value::f64(1.0), 1072693248},                     // 0x3FF00000
      {Value::f64(0.0), 0},
      {Value::f64(-0.0), static_cast<int32_t>(0x80000000u)},
      {Value::boolean(true), 1231},
      {Value::boolean(false), 1237},
      {Value::str(""), 0},
      {Value::str("a"), 97},
      {Value::str("ab"), 3105},
      {Value::str("hello"), 99162322},
      {Value::str("\xc3\xa9"), 233},                     // U+00E9: one unit
      {Value::str("\xf0\x9f\x98\x80"), 31 * 55357 + 56832},  // U+1F600: surrogate pair
      {Value::null(), 0},
      {Value::dec(12345, 2), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(java_hash(c.v), c.h) << static_cast<int>(c.v.kind());
}

TEST(JavaHash, SpreadKeyHashAndBuckets) {
  // Seed 994 (31 * 32 + 2): a and b give 30911 and 30912 before spreading.
  const std::vector<Value> a{Value::str("a")}, b{Value::str("b")};
  EXPECT_EQ(key_hash(994, a), 32706u);
  EXPECT_EQ(key_hash(994, b), 32698u);
  EXPECT_EQ(key_hash(994, a) & 127u, 66u);
  EXPECT_EQ(key_hash(994, b) & 127u, 58u);
  // Several key values fold left to right.
  const std::vector<Value> two{Value::i64(1), Value::i64(2)};
  const uint32_t h = (31u * 5u + 1u) * 31u + 2u;
  uint32_t s = h ^ (h >> 20) ^ (h >> 12);
  s = s ^ (s >> 7) ^ (s >> 4);
  EXPECT_EQ(key_hash(5, two), s);
}

TEST(CandidateTable, CapacityByCandidateCount) {
  struct Case {
    int facts;
    int distinct;  // number of distinct keys
    uint32_t capacity;
  };
  const Case cases[] = {{0, 0, 128}, {96, 96, 128}, {97, 97, 256}, {200, 10, 256}, {200, 200, 512}, {300, 300, 512}};
  for (const Case& c : cases) {
    FactStore st = make_store();
    std::vector<FactId> ids;
    for (int i = 0; i < c.facts; ++i) ids.push_back(add(st, 1, {Value::i64(i % std::max(c.distinct, 1))}));
    Table t = Table::build(ids, keyed_node(1, 31 * 32 + 3), st);
    EXPECT_EQ(t.capacity(), c.capacity) << c.facts << " facts, " << c.distinct << " keys";
    EXPECT_EQ(t.iteration_list().size(), ids.size());
  }
}

TEST(CandidateTable, ChainOrderAndGrowthSwap) {
  // Find two keys that share a 128-bucket and also a 512-bucket.
  const uint32_t seed = 31 * 32 + 3;
  auto h = [&](int64_t k) { return key_hash(seed, std::vector<Value>{Value::i64(k)}); };
  int64_t first = 0, second = -1;
  for (int64_t k = 1; k < 100000 && second < 0; ++k)
    if ((h(k) & 511u) == (h(first) & 511u)) second = k;
  ASSERT_GE(second, 0);
  FactStore st = make_store();
  FactId fa = add(st, 1, {Value::i64(first)});
  FactId fb = add(st, 1, {Value::i64(second)});
  Table small = Table::build(std::vector<FactId>{fa, fb}, keyed_node(1, seed), st);
  // The key inserted later sits at the front of the chain.
  const auto& chain = small.buckets()[h(first) & 127u];
  ASSERT_EQ(chain.size(), 2u);
  std::vector<FactId> it = small.iteration_list();
  EXPECT_EQ(it, (std::vector<FactId>{fb, fa}));

  // 200 distinct keys: presized to 256, the 193rd new key doubles to 512;
  // the two keys sharing a bucket before and after the growth swap places.
  std::vector<FactId> ids{fa, fb};
  for (int64_t k = 1000000; ids.size() < 200; ++k) ids.push_back(add(st, 1, {Value::i64(k)}));
  Table big = Table::build(ids, keyed_node(1, seed), st);
  ASSERT_EQ(big.capacity(), 512u);
  std::vector<FactId> order = big.iteration_list();
  auto pos = [&](FactId f) { return std::find(order.begin(), order.end(), f) - order.begin(); };
  EXPECT_LT(pos(fa), pos(fb));
}

TEST(CandidateTable, KeyEqualityAndLookup) {
  FactStore st = make_store();
  const uint32_t seed = 31 * 32 + 2;
  FactId pz = add(st, 2, {Value::f64(0.0)});
  FactId nz = add(st, 2, {Value::f64(-0.0)});
  FactId pz2 = add(st, 2, {Value::f64(0.0)});
  Table t = Table::build(std::vector<FactId>{pz, nz, pz2}, keyed_node(2, seed), st);
  const std::vector<Value> probe{Value::f64(0.0)};
  // Equal keys keep candidate order within their entry; -0.0 is its own key.
  EXPECT_EQ(t.bucket(key_hash(seed, probe), probe), (std::vector<FactId>{pz, pz2}));
  const std::vector<Value> neg{Value::f64(-0.0)};
  EXPECT_EQ(t.bucket(key_hash(seed, neg), neg), (std::vector<FactId>{nz}));
  // An integer probe never equals a double key, even at a matching hash.
  const std::vector<Value> ip{Value::i64(0)};
  EXPECT_TRUE(t.bucket(key_hash(seed, probe), ip).empty());
  // The right hash with another key: nothing, not the colliding entry.
  const std::vector<Value> other{Value::f64(1.0)};
  EXPECT_TRUE(t.bucket(key_hash(seed, probe), other).empty());
}

TEST(QueryMemory, UpdateBatches) {
  FactStore st = make_store();
  auto qs = compile(st, "query q() Person(name != \"x\") end");
  const PatternNode& node = qs[0].branches[0][0].pattern();
  QueryMem mem;
  const NodeKey key{0, 0, 0};
  FactId f1 = add(st, 0, {Value::str("a")});
  FactId f2 = add(st, 0, {Value::str("b")});
  FactId f3 = add(st, 0, {Value::str("c")});
  drain_pattern_update(mem, st, key, node);
  EXPECT_EQ(mem.candidates[key], (std::vector<FactId>{f3, f2, f1}));
  ASSERT_EQ(mem.history[key].size(), 1u);

  FactId f4 = add(st, 0, {Value::str("d")});
  FactId f5 = add(st, 0, {Value::str("e")});
  drain_pattern_update(mem, st, key, node);
  EXPECT_EQ(mem.candidates[key], (std::vector<FactId>{f3, f2, f1, f5, f4}));
  EXPECT_EQ(mem.history[key].back(), (std::vector<FactId>{f5, f4}));
  drain_pattern_update(mem, st, key, node);  // nothing changed
  EXPECT_EQ(mem.history[key].size(), 2u);

  // A kill and a field change that still passes: survivors keep their place.
  st.kill(f1);
  ASSERT_TRUE(st.set_value(f2, 0, Value::str("bb")));
  drain_pattern_update(mem, st, key, node);
  EXPECT_EQ(mem.candidates[key], (std::vector<FactId>{f3, f2, f5, f4}));
  EXPECT_EQ(mem.history[key].size(), 2u);

  // A fact that starts failing and then passes comes back at the end alone;
  // a fact inserted and killed in between never shows up.
  FactId fx = add(st, 0, {Value::str("x")});
  FactId gone = add(st, 0, {Value::str("g")});
  st.kill(gone);
  drain_pattern_update(mem, st, key, node);
  EXPECT_EQ(mem.candidates[key], (std::vector<FactId>{f3, f2, f5, f4}));
  ASSERT_TRUE(st.set_value(fx, 0, Value::str("y")));
  drain_pattern_update(mem, st, key, node);
  EXPECT_EQ(mem.candidates[key], (std::vector<FactId>{f3, f2, f5, f4, fx}));
  EXPECT_EQ(mem.history[key].back(), (std::vector<FactId>{fx}));
  // Marks are per node: another node of the type still sees every change.
  drain_pattern_update(mem, st, NodeKey{0, 0, 1}, node);
  EXPECT_EQ(mem.candidates[(NodeKey{0, 0, 1})], (std::vector<FactId>{fx, f5, f4, f3, f2}));
}

TEST(QueryRun, KeyedOrderEndToEnd) {
  FactStore st = make_store();
  auto qs = compile(st, "query byName(String $n) $p : Person(name == $n) end");
  FactId p1 = add(st, 0, {Value::str("a")});
  FactId p2 = add(st, 0, {Value::str("b")});
  FactId p3 = add(st, 0, {Value::str("a")});
  QueryMem mem;
  // Candidates p3 p2 p1; bucket of a: p3 p1; the output is reversed.
  QueryOutput bound = run_query(st, qs, mem, "byName", {Value::str("a")}, false).value();
  EXPECT_EQ(bound.columns, (std::vector<std::string>{"$n", "$p"}));
  EXPECT_EQ(fact_column(bound, 1), (std::vector<uint32_t>{p1.v, p3.v}));
  // Unbound: the iteration list (b in bucket 58 before a in 66) gives
  // p2 p3 p1, reversed p1 p3 p2, each with $n bound.
  QueryOutput all = run_query(st, qs, mem, "byName", {std::nullopt}, false).value();
  EXPECT_EQ(fact_column(all, 1), (std::vector<uint32_t>{p1.v, p3.v, p2.v}));
  ASSERT_EQ(all.rows.size(), 3u);
  EXPECT_EQ(all.rows[2][0].value, Value::str("b"));
  EXPECT_EQ(all.rows[0][1].fact.fields[0].second, Value::str("a"));
}

// The node's table is kept between runs; a key change of a fact that stays a
// candidate (the list itself unchanged) must still reach the next run, for a
// bound key and for the unbound iteration.
TEST(QueryRun, KeyChangeOfAKeptCandidateReachesTheNextRun) {
  FactStore st = make_store();
  auto qs = compile(st, "query byName(String $n) $p : Person(name == $n) end");
  FactId p1 = add(st, 0, {Value::str("a")});
  FactId p2 = add(st, 0, {Value::str("b")});
  QueryMem mem;
  EXPECT_EQ(fact_column(run_query(st, qs, mem, "byName", {Value::str("a")}, false).value(), 1),
            (std::vector<uint32_t>{p1.v}));
  ASSERT_TRUE(st.set_value(p1, 0, Value::str("b")));
  EXPECT_TRUE(run_query(st, qs, mem, "byName", {Value::str("a")}, false).value().rows.empty());
  // Candidates p2 p1, both under b now; the output is reversed.
  EXPECT_EQ(fact_column(run_query(st, qs, mem, "byName", {Value::str("b")}, false).value(), 1),
            (std::vector<uint32_t>{p1.v, p2.v}));
  QueryOutput all = run_query(st, qs, mem, "byName", {std::nullopt}, false).value();
  ASSERT_EQ(all.rows.size(), 2u);
  EXPECT_EQ(all.rows[0][0].value, Value::str("b"));
  EXPECT_EQ(all.rows[1][0].value, Value::str("b"));
}

TEST(QueryRun, PatternBatchOrder) {
  FactStore st = make_store();
  auto qs = compile(st, "query pairs() $a : K() $b : Person() end");
  FactId k1 = add(st, 1, {Value::i64(1)});
  FactId k2 = add(st, 1, {Value::i64(2)});
  FactId x = add(st, 0, {Value::str("x")});
  FactId y = add(st, 0, {Value::str("y")});
  QueryMem mem;
  // K candidates k2 k1 -> batch k1 k2 (reversed); Person candidates y x:
  // (E1,y) (E1,x) (E2,y) (E2,x), reversed as a whole.
  QueryOutput out = run_query(st, qs, mem, "pairs", {}, false).value();
  EXPECT_EQ(fact_column(out, 0), (std::vector<uint32_t>{k2.v, k2.v, k1.v, k1.v}));
  EXPECT_EQ(fact_column(out, 1), (std::vector<uint32_t>{x.v, y.v, x.v, y.v}));
}

TEST(QueryRun, SlotTestsBindCompareAndTruncate) {
  FactStore st = make_store();
  auto qs = compile(st,
                    "query same(String $p) $e : Edge(src == $p, dst == $p) end\n"
                    "query deq() D($d : d) $k : K(k == $d) end\n");
  add(st, 3, {Value::str("a"), Value::str("a")});
  add(st, 3, {Value::str("a"), Value::str("b")});
  add(st, 2, {Value::f64(2.9)});
  add(st, 1, {Value::i64(2)});
  add(st, 1, {Value::i64(3)});
  QueryMem mem;
  // Unbound: the first test binds; the second test of the same slot then
  // neither binds nor compares, so both edges match with $p = src.
  QueryOutput s = run_query(st, qs, mem, "same", {std::nullopt}, false).value();
  ASSERT_EQ(s.rows.size(), 2u);
  EXPECT_EQ(s.rows[0][0].value, Value::str("a"));
  EXPECT_EQ(s.rows[1][0].value, Value::str("a"));
  // Bound, both tests compare.
  EXPECT_EQ(run_query(st, qs, mem, "same", {Value::str("a")}, false).value().rows.size(), 1u);
  // The index key holds a double; an integer field never equals it there.
  QueryOutput d = run_query(st, qs, mem, "deq", {}, false).value();
  EXPECT_TRUE(d.rows.empty());
}

TEST(QueryRun, BranchesAndUnboundColumns) {
  FactStore st = make_store();
  auto qs = compile(st, "query q(long $k) $x : K(k == $k) or Flag(id == $k) end");
  FactId k = add(st, 1, {Value::i64(4)});
  add(st, 4, {Value::i64(4), Value::boolean(true)});
  QueryMem mem;
  QueryOutput out = run_query(st, qs, mem, "q", {Value::i64(4)}, false).value();
  ASSERT_EQ(out.rows.size(), 2u);
  EXPECT_EQ(out.rows[0][1].fact.id, k);  // first branch first
  EXPECT_EQ(out.rows[1][1].kind, QueryVal::Kind::Unbound);
  // A null argument fails every equality on its parameter.
  EXPECT_TRUE(run_query(st, qs, mem, "q", {Value::null()}, false).value().rows.empty());
}

TEST(QueryRun, ArgumentErrors) {
  FactStore st = make_store();
  auto qs = compile(st, "query two(long $n, String $s) K(k == $n) Person(name == $s) end");
  QueryMem mem;
  struct Case {
    std::string name;
    std::vector<std::optional<Value>> args;
    std::string error;
  };
  const Case cases[] = {
      {"nope", {}, "query nope does not exist"},
      {"two", {Value::i64(1)}, "query two expects 2 arguments, got 1"},
      {"two", {Value::str("1"), Value::str("s")}, "query two: argument $n type mismatch"},
      {"two", {Value::i64(1), Value::i64(1)}, "query two: argument $s type mismatch"},
      {"two", {Value::dec(1, 0), std::nullopt}, "query two: argument $n type mismatch"},
      {"two", {std::nullopt, std::nullopt}, "OK"},
      {"two", {Value::null(), Value::str("s")}, "OK"},
  };
  for (const Case& c : cases) EXPECT_EQ(query_error(st, qs, mem, c.name, c.args), c.error) << c.name;
}

TEST(QueryRun, MemoisedCallRepeatsBlocks) {
  FactStore st = make_store();
  auto qs = compile(st,
                    "query inner(long $k) K(k == $k) end\n"
                    "query lit() $t : Flag() inner(1;) end\n"
                    "query out() $t : Flag() inner($v;) end\n");
  FactId a1 = add(st, 4, {Value::i64(1), Value::boolean(true)});
  FactId a2 = add(st, 4, {Value::i64(2), Value::boolean(true)});
  FactId a3 = add(st, 4, {Value::i64(3), Value::boolean(true)});
  add(st, 1, {Value::i64(1)});
  add(st, 1, {Value::i64(1)});
  add(st, 1, {Value::i64(7)});
  QueryMem mem;
  // Batch a1 a2 a3 passes the same key; the callee's lanes come back lane 1
  // first, so the block runs over the batch in reverse, two rows each.
  QueryOutput lit = run_query(st, qs, mem, "lit", {}, false).value();
  EXPECT_EQ(fact_column(lit, 0), (std::vector<uint32_t>{a3.v, a3.v, a2.v, a2.v, a1.v, a1.v}));
  // An unbound argument comes back per row: the callee's iteration order
  // reversed, repeated for each environment.
  QueryOutput out = run_query(st, qs, mem, "out", {}, false).value();
  ASSERT_EQ(out.rows.size(), 9u);
  EXPECT_EQ(fact_column(out, 0), (std::vector<uint32_t>{a3.v, a3.v, a3.v, a2.v, a2.v, a2.v, a1.v, a1.v, a1.v}));
  for (int e = 0; e < 3; ++e)
    for (int r = 0; r < 3; ++r) EXPECT_EQ(out.rows[e * 3 + r][1].value, out.rows[r][1].value);
  int ones = 0;
  for (int r = 0; r < 3; ++r) ones += out.rows[r][1].value == Value::i64(1);
  EXPECT_EQ(ones, 2);
}

TEST(QueryRun, RecursiveReachability) {
  FactStore st = make_store();
  auto qs = compile(st,
                    "query reach(String $x, String $y) Edge($x, $y;) or Edge($x, $z;) reach($z, $y;) end");
  // a -> b -> c -> d, and a cycle d -> a.
  add(st, 3, {Value::str("a"), Value::str("b")});
  add(st, 3, {Value::str("b"), Value::str("c")});
  add(st, 3, {Value::str("c"), Value::str("d")});
  QueryMem mem;
  QueryOutput out = run_query(st, qs, mem, "reach", {Value::str("a"), std::nullopt}, false).value();
  std::vector<std::string> ys;
  for (const auto& r : out.rows) ys.push_back(r[1].value.as_str());
  std::sort(ys.begin(), ys.end());
  EXPECT_EQ(ys, (std::vector<std::string>{"b", "c", "d"}));
  // With a cycle the expansion never ends: the step budget stops it.
  add(st, 3, {Value::str("d"), Value::str("a")});
  EXPECT_EQ(query_error(st, qs, mem, "reach", {Value::str("a"), std::nullopt}), kStepLimitText);
}

TEST(QueryRun, DeepRecursionUsesNoNativeStack) {
  // A 30,000-edge path: the caller chain grows one link per level and is
  // released level by level, never by recursion.
  FactStore st = make_store();
  auto qs = compile(st,
                    "query reach(String $x, String $y) Edge($x, $y;) or Edge($x, $z;) reach($z, $y;) end");
  const int n = 30000;
  for (int i = 0; i < n; ++i)
    add(st, 3, {Value::str("n" + std::to_string(i)), Value::str("n" + std::to_string(i + 1))});
  QueryMem mem;
  QueryOutput out =
      run_query(st, qs, mem, "reach", {Value::str("n0"), Value::str("n" + std::to_string(n))}, false).value();
  EXPECT_EQ(out.rows.size(), 1u);
  EXPECT_TRUE(run_query(st, qs, mem, "reach", {Value::str("n1"), Value::str("n0")}, false).value().rows.empty());
}

TEST(QueryRun, StepBudgetBoundary) {
  // One environment, then one pattern step per K fact at the second node:
  // 3 + n steps and no answer (no Tick fact).
  FactStore st = make_store();
  auto qs = compile(st, "query q() K() Tick() end");
  for (int i = 0; i < 999997; ++i) add(st, 1, {Value::i64(i)});
  QueryMem mem;
  EXPECT_EQ(query_error(st, qs, mem, "q", {}), "OK");
  add(st, 1, {Value::i64(-1)});
  EXPECT_EQ(query_error(st, qs, mem, "q", {}), kStepLimitText);
}

TEST(QueryRun, SingleCallerBooleanReorder) {
  FactStore st = make_store();
  auto qs = compile(st, "query q(boolean $on) $f : Flag(on == $on) or Person() end");
  FactId t1 = add(st, 4, {Value::i64(1), Value::boolean(true)});
  FactId f1 = add(st, 4, {Value::i64(2), Value::boolean(false)});
  add(st, 0, {Value::str("p")});
  QueryMem mem;
  drain_pattern_update(mem, st, NodeKey{0, 0, 0}, qs[0].branches[0][0].pattern());
  FactId t2 = add(st, 4, {Value::i64(3), Value::boolean(true)});
  FactId f2 = add(st, 4, {Value::i64(4), Value::boolean(false)});
  // Without the flag: the table's iteration order. With it: false first,
  // then by batch position with the first batch last.
  QueryOutput plain = run_query(st, qs, mem, "q", {std::nullopt}, false).value();
  QueryOutput re = run_query(st, qs, mem, "q", {std::nullopt}, true).value();
  ASSERT_EQ(re.rows.size(), 5u);
  EXPECT_EQ(plain.rows.size(), 5u);
  std::vector<uint32_t> firsts;
  for (int i = 0; i < 4; ++i) firsts.push_back(re.rows[i][1].fact.id.v);
  EXPECT_EQ(firsts, (std::vector<uint32_t>{f2.v, f1.v, t2.v, t1.v}));
  EXPECT_EQ(re.rows[4][1].kind, QueryVal::Kind::Unbound);
}

TEST(QueryRun, SiteAnswersTagTheirVectors) {
  FactStore st = make_store();
  auto qs = compile(st, "query inner(long $k, String $n) K(k == $k) Person(name == $n) end");
  add(st, 1, {Value::i64(1)});
  add(st, 0, {Value::str("x")});
  add(st, 0, {Value::str("y")});
  QueryMem mem;
  std::vector<std::vector<CArg>> avs = {
      {CArg::literal(Value::i64(1)), CArg::var(0)},
      {CArg::literal(Value::i64(2)), CArg::var(0)},
      {CArg::literal(Value::i64(1)), CArg::var(0)},
  };
  std::vector<SiteAnswer> got = run_site(st, qs, mem, 0, avs).value();
  ASSERT_EQ(got.size(), 4u);
  for (const SiteAnswer& a : got) {
    EXPECT_NE(a.index, 1u);
    ASSERT_EQ(a.values.size(), 2u);
    EXPECT_EQ(a.values[0], Value::i64(1));
  }
  // A parameter no branch binds cannot become a row value.
  auto qs2 = compile(st, "query half(long $k, String $n) K(k == $k) or Person(name == $n) end");
  std::vector<std::vector<CArg>> one = {{CArg::literal(Value::i64(1)), CArg::var(0)}};
  auto refused = run_site(st, qs2, mem, 0, one);
  ASSERT_FALSE(refused) << "expected the unbound-position error";
  EXPECT_EQ(refused.error(), kSiteUnboundText);
}

}  // namespace
}  // namespace varlox::queries
