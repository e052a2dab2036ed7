// Tuples: inline and spilled storage behave as one value type (copies are
// independent, moves leave an empty tuple, edits that read from the tuple
// itself stay valid across a spill), and hashing agrees with the span form
// the memories probe with.
#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

#include "network/tuple.h"

namespace varlox::network {
namespace {

Tuple ids(uint32_t from, uint32_t n) {
  Tuple t;
  for (uint32_t i = 0; i < n; ++i) t.push_back(FactId{from + i});
  return t;
}

std::vector<uint32_t> raw(const Tuple& t) {
  std::vector<uint32_t> out;
  for (FactId f : t) out.push_back(f.v);
  return out;
}

// Sizes on both sides of the inline capacity.
class TupleSizes : public ::testing::TestWithParam<uint32_t> {};

TEST_P(TupleSizes, CopiesAreIndependentAndMovesEmptyTheSource) {
  const uint32_t n = GetParam();
  Tuple a = ids(10, n);
  Tuple b = a;
  ASSERT_EQ(b, a);
  b.push_back(FactId{99});
  EXPECT_EQ(a.size(), n);
  EXPECT_EQ(raw(a), raw(ids(10, n)));

  Tuple c = std::move(b);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(c.size(), n + 1);
  EXPECT_EQ(c.back(), FactId{99});
  b.push_back(FactId{7});  // a moved-from tuple is usable again
  EXPECT_EQ(raw(b), std::vector<uint32_t>{7});

  // Assignment in every direction between inline and spilled tuples.
  Tuple small = ids(1, 2), big = ids(50, 9);
  Tuple x = a;
  x = small;
  EXPECT_EQ(x, small);
  x = big;
  EXPECT_EQ(x, big);
  x = small;
  EXPECT_EQ(x, small);
  x = std::move(big);
  EXPECT_EQ(raw(x), raw(ids(50, 9)));
  x = x;  // self-assignment keeps the value
  EXPECT_EQ(raw(x), raw(ids(50, 9)));

  EXPECT_EQ(TupleHash{}(a), TupleHash{}(std::span<const FactId>(a.data(), a.size())));
}

INSTANTIATE_TEST_SUITE_P(AroundInline, TupleSizes, ::testing::Values(0u, 1u, 5u, 6u, 7u, 13u));

TEST(Tuple, EditsReadingFromItselfSurviveASpill) {
  Tuple t = ids(1, 6);  // full inline
  t.append(t.data(), t.size());
  EXPECT_EQ(raw(t), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6}));

  Tuple u = ids(1, 6);
  u.insert(u.begin() + 1, u.begin(), u.begin() + 2);
  EXPECT_EQ(raw(u), (std::vector<uint32_t>{1, 1, 2, 2, 3, 4, 5, 6}));

  Tuple v = ids(1, 6);
  v.insert(v.begin(), v.back());
  EXPECT_EQ(raw(v), (std::vector<uint32_t>{6, 1, 2, 3, 4, 5, 6}));
  v.erase(v.begin() + 1, v.begin() + 3);
  EXPECT_EQ(raw(v), (std::vector<uint32_t>{6, 3, 4, 5, 6}));
}

// A tuple keeps its hash across edits: after every edit, made on a tuple
// whose hash was already known, the kept hash is the hash of its ids, and
// equality still reads the ids when only one side changed.
TEST(Tuple, KeptHashFollowsEveryEdit) {
  using Edit = void (*)(Tuple&);
  const std::pair<const char*, Edit> edits[] = {
      {"push_back", [](Tuple& t) { t.push_back(FactId{77}); }},
      {"push_back past inline", [](Tuple& t) { for (int i = 0; i < 8; ++i) t.push_back(FactId{70u + i}); }},
      {"write through []", [](Tuple& t) { t[0] = FactId{5}; }},
      {"write through back", [](Tuple& t) { t.back() = FactId{6}; }},
      {"write through begin", [](Tuple& t) { *t.begin() = FactId{8}; }},
      {"pop_back", [](Tuple& t) { t.pop_back(); }},
      {"insert", [](Tuple& t) { t.insert(t.begin(), FactId{9}); }},
      {"erase", [](Tuple& t) { t.erase(t.begin()); }},
      {"resize", [](Tuple& t) { t.resize(9, FactId{4}); }},
      {"clear then push", [](Tuple& t) { t.clear(); t.push_back(FactId{3}); }},
      {"append itself", [](Tuple& t) { t.append(t.data(), t.size()); }},
      {"assign", [](Tuple& t) { const Tuple o = ids(40, 3); t.assign(o.begin(), o.end()); }},
      {"copy a spilled tuple in", [](Tuple& t) { const Tuple o = ids(30, 9); (void)o.hash(); t = o; }},
  };
  for (uint32_t n : {3u, 6u, 7u}) {
    for (const auto& [name, edit] : edits) {
      Tuple t = ids(20, n);
      (void)t.hash();
      const Tuple before = t;
      edit(t);
      const Tuple fresh(std::span<const FactId>(t.cbegin(), t.size()));
      EXPECT_EQ(t.hash(), fresh.hash()) << name << " n=" << n;
      EXPECT_EQ(TupleHash{}(t), TupleHash{}(std::span<const FactId>(t.cbegin(), t.size()))) << name;
      EXPECT_EQ(t == before, raw(t) == raw(before)) << name << " n=" << n;
      EXPECT_TRUE(t == fresh) << name;
    }
  }
  // A child tuple (parent plus one fact) hashes as if built from scratch.
  Tuple parent = ids(1, 5);
  Tuple child = parent;
  child.push_back(FactId{9});
  EXPECT_EQ(child.hash(), Tuple({FactId{1}, FactId{2}, FactId{3}, FactId{4}, FactId{5}, FactId{9}}).hash());
  EXPECT_NE(ids(1, 2).hash(), ids(2, 1).hash());
}

TEST(Tuple, OrdersLexicographically) {
  EXPECT_LT(ids(1, 2), ids(1, 3));
  EXPECT_LT(ids(1, 3), ids(2, 1));
  EXPECT_LT(ids(1, 7), ids(1, 8));
  EXPECT_NE(ids(1, 7), ids(1, 6));
}

// Join keys: values of every kind survive copies and moves on both sides of
// the inline capacity (texts too long for a string's own buffer included),
// and the kept value hash follows the values, not the storage.
TEST(KeyVals, CopiesMovesAndKeptHash) {
  const Value kinds[] = {Value::i64(-5), Value::str("a text longer than any small-string buffer"),
                         Value::str("n1"), Value::f64(2.5), Value::boolean(true), Value::dec(125, 2),
                         Value::null()};
  for (std::size_t n = 0; n <= 7; ++n) {
    KeyVals k;
    for (std::size_t i = 0; i < n; ++i) k.push_back(kinds[i]);
    uint64_t h0 = 0;
    const uint8_t st0 = k.vhash_state(h0);
    KeyVals c = k;
    KeyVals m = std::move(c);
    EXPECT_TRUE(c.empty()) << n;
    KeyVals a;
    a = m;
    KeyVals b{Value::i64(9)};
    b = std::move(a);
    ASSERT_EQ(b.size(), n);
    EXPECT_EQ(b, k) << n;
    uint64_t h1 = 0;
    EXPECT_EQ(b.vhash_state(h1), st0) << n;
    EXPECT_EQ(h1, h0) << n;
    // Built afresh (no hash carried over), the same values hash the same.
    KeyVals fresh;
    for (const Value& v : b) fresh.push_back(v);
    uint64_t h2 = 0;
    EXPECT_EQ(fresh.vhash_state(h2), st0) << n;
    EXPECT_EQ(h2, h0) << n;
  }
  uint64_t h = 0;
  EXPECT_EQ((KeyVals{Value::i64(1), Value::str("x")}).vhash_state(h), KeyVals::kExact);
  EXPECT_EQ((KeyVals{Value::i64(1), Value::null()}).vhash_state(h), KeyVals::kNever);
  EXPECT_EQ((KeyVals{Value::f64(1), Value::i64(1)}).vhash_state(h), KeyVals::kInexact);
  // An edit after hashing is seen by the next look at the hash.
  KeyVals e{Value::i64(1)};
  uint64_t before = 0, after = 0, want = 0;
  e.vhash_state(before);
  e.push_back(Value::str("y"));
  e.vhash_state(after);
  (KeyVals{Value::i64(1), Value::str("y")}).vhash_state(want);
  EXPECT_EQ(after, want);
  EXPECT_NE(after, before);
  e[1] = Value::str("z");
  e.vhash_state(after);
  (KeyVals{Value::i64(1), Value::str("z")}).vhash_state(want);
  EXPECT_EQ(after, want);
}

// A key given room for two or three values (a spill block of that size)
// and then made longer moves to a larger block with its values intact.
TEST(KeyVals, RoomReservedThenOutgrown) {
  for (std::size_t room : {2u, 3u})
    for (std::size_t n = 1; n <= 5; ++n) {
      KeyVals k;
      k.reserve(room);
      for (std::size_t i = 0; i < n; ++i) k.push_back(i % 2 ? Value::str("t" + std::to_string(i)) : Value::i64(i));
      KeyVals c = k;
      KeyVals m = std::move(k);
      ASSERT_EQ(m.size(), n) << room;
      EXPECT_EQ(m, c) << room << " " << n;
      for (std::size_t i = 0; i < n; ++i)
        EXPECT_EQ(m[i], i % 2 ? Value::str("t" + std::to_string(i)) : Value::i64(i)) << room << " " << n;
    }
}

// A key that outlives its thread's pool of spill blocks (a thread-local
// constructed before the pool, so destroyed after it) still gives its block
// back safely at thread exit.
TEST(KeyVals, KeyOutlivingItsThreadsPoolFreesItsBlock) {
  std::thread t([] {
    thread_local KeyVals late;  // constructed first, destroyed last
    late.push_back(Value::i64(1));
    late.push_back(Value::str("a text longer than any small-string buffer"));
    KeyVals pooled{Value::i64(2), Value::i64(3)};  // returns a block to the pool
  });
  t.join();
  KeyVals again{Value::i64(4), Value::i64(5)};
  EXPECT_EQ(again.size(), 2u);
}

}  // namespace
}  // namespace varlox::network
