// MemberSet against a plain set: random inserts (mostly ascending, as the
// priming and new facts bring them, some older), look-ups and erases, across
// runs short enough to search in place and long enough to move into the
// hash set.
#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "propagate/member_set.h"

namespace varlox::engine {
namespace {

TEST(MemberSet, AnswersAsASetOfFacts) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    MemberSet m;
    std::set<uint32_t> ref;
    uint32_t next = 0;
    const int ops = seed % 2 ? 300 : 3000;
    for (int k = 0; k < ops; ++k) {
      const uint32_t roll = rng() % 100;
      if (roll < 55) {
        // A new fact, ahead of every one seen.
        next += 1 + rng() % 3;
        if (rng() % 4 == 0) m.reserve_more(1 + rng() % 50);
        EXPECT_EQ(m.insert(FactId{next}), ref.insert(next).second);
      } else if (roll < 70) {
        const uint32_t f = next ? rng() % (next + 1) : 0;
        EXPECT_EQ(m.insert(FactId{f}), ref.insert(f).second);
      } else if (roll < 85) {
        const uint32_t f = rng() % (next + 2);
        EXPECT_EQ(m.contains(FactId{f}), ref.count(f) == 1);
        EXPECT_EQ(m.count(FactId{f}), ref.count(f));
      } else {
        const uint32_t f = rng() % (next + 2);
        EXPECT_EQ(m.erase(FactId{f}), ref.erase(f) == 1);
      }
      ASSERT_EQ(m.size(), ref.size());
      ASSERT_EQ(m.empty(), ref.empty());
    }
    std::vector<uint32_t> seen;
    m.for_each([&](FactId f) { seen.push_back(f.v); });
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, std::vector<uint32_t>(ref.begin(), ref.end()));
  }
}

}  // namespace
}  // namespace varlox::engine
