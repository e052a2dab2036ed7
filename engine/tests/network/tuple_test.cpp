// Tuples: inline and spilled storage behave as one value type (copies are
// independent, moves leave an empty tuple, edits that read from the tuple
// itself stay valid across a spill), and hashing agrees with the span form
// the memories probe with.
#include <gtest/gtest.h>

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

TEST(Tuple, OrdersLexicographically) {
  EXPECT_LT(ids(1, 2), ids(1, 3));
  EXPECT_LT(ids(1, 3), ids(2, 1));
  EXPECT_LT(ids(1, 7), ids(1, 8));
  EXPECT_NE(ids(1, 7), ids(1, 6));
}

}  // namespace
}  // namespace varlox::network
