// The agenda index against a plain set per group: random marks and unmarks
// over groups large enough to need several summary words, and the next
// marked rank from every kind of starting point (inside a word, at a word's
// start, past the end).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "agenda/agenda_index.h"

namespace varlox::engine {
namespace {

TEST(AgendaIndex, NextMarkedMatchesASet) {
  std::mt19937 rng(7);
  // Rules spread over three groups of very different sizes (the largest
  // spans several summary words), listed in a shuffled agenda order.
  const uint32_t n = 20000;
  std::vector<uint32_t> group_of(n), order(n);
  for (uint32_t r = 0; r < n; ++r) {
    group_of[r] = r % 50 == 0 ? 1 : (r % 7 == 0 ? 2 : 0);
    order[r] = r;
  }
  std::shuffle(order.begin(), order.end(), rng);
  AgendaIndex ix;
  ix.build(group_of, order, 3);
  for (uint32_t g = 0; g < 3; ++g) {
    uint32_t last = 0;
    for (uint32_t r : ix.members(g)) {
      EXPECT_EQ(group_of[r], g);
      const uint32_t at = static_cast<uint32_t>(std::find(order.begin(), order.end(), r) - order.begin());
      EXPECT_GE(at, last);  // agenda order within the group
      last = at;
    }
  }
  EXPECT_TRUE(ix.members(7).empty());
  EXPECT_EQ(ix.next(7, 0), AgendaIndex::kNone);

  std::vector<std::set<uint32_t>> ref(3);
  auto expect_next = [&](uint32_t g, uint32_t from) {
    auto it = ref[g].lower_bound(from);
    EXPECT_EQ(ix.next(g, from), it == ref[g].end() ? AgendaIndex::kNone : *it) << "group " << g << " from " << from;
  };
  for (int round = 0; round < 40000; ++round) {
    const uint32_t r = rng() % n;
    const uint32_t g = group_of[r];
    // Mostly marks early on, mostly unmarks later, so the groups fill and
    // empty again (and some words go back to zero).
    if (rng() % 40000 > static_cast<uint32_t>(round)) {
      ix.mark(r);
      ref[g].insert(ix.rank(r));
    } else if (!ref[g].empty()) {
      // Unmark a marked rule near a random rank, as a walk would.
      auto it = ref[g].lower_bound(rng() % ix.members(g).size());
      if (it == ref[g].end()) it = ref[g].begin();
      ix.unmark(g, *it);
      ref[g].erase(it);
    }
    const uint32_t size = static_cast<uint32_t>(ix.members(g).size());
    const uint32_t inside = static_cast<uint32_t>(rng() % size);
    const uint32_t word_start = static_cast<uint32_t>(rng() % (size / 64 + 1)) * 64;
    for (uint32_t from : {0u, inside, word_start, size - 1, size, size + 100})
      expect_next(g, from);
  }
  // A full walk visits exactly the marked ranks, in order.
  for (uint32_t g = 0; g < 3; ++g) {
    std::vector<uint32_t> seen;
    for (uint32_t i = ix.next(g, 0); i != AgendaIndex::kNone; i = ix.next(g, i + 1)) seen.push_back(i);
    EXPECT_EQ(seen, std::vector<uint32_t>(ref[g].begin(), ref[g].end()));
  }
}

TEST(AgendaIndex, FlagsMarkWhenTheyTurnOn) {
  AgendaIndex ix;
  ix.build({0, 0, 0}, {2, 0, 1}, 1);
  WatchedFlag f;
  EXPECT_FALSE(f);
  f = true;  // not watched yet: no mark
  EXPECT_EQ(ix.next(0, 0), AgendaIndex::kNone);
  f = false;
  f.watch(&ix, 1);
  f = true;
  EXPECT_TRUE(f);
  EXPECT_EQ(ix.next(0, 0), ix.rank(1));
  EXPECT_EQ(ix.rank(1), 2u);
  // Staying on does not mark again: a mark taken back stays taken back
  // until the flag turns on anew.
  ix.unmark(0, ix.rank(1));
  f = true;
  EXPECT_EQ(ix.next(0, 0), AgendaIndex::kNone);
  f = false;
  f = true;
  EXPECT_EQ(ix.next(0, 0), 2u);
}

}  // namespace
}  // namespace varlox::engine
