// The agenda reads each rule's record in place inside the array of larger
// records it is the base of: the record it reaches for rule r must be rule
// r's, and a flag it sets there must mark rule r in the index.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agenda/rule_agenda.h"

namespace varlox::engine {
namespace {

// A record larger than the agenda's, with fields before and after it in
// the layout of a derived type, like the network's per-rule record.
struct Wide : RuleAgenda {
  std::string name;
  std::vector<int> more{1, 2, 3};
};

TEST(RuleAgendaTable, ReachesEachRuleInPlace) {
  std::vector<Wide> recs(70);
  for (std::size_t r = 0; r < recs.size(); ++r) recs[r].name = "r" + std::to_string(r);
  RuleAgendaTable table;
  table.attach(recs);
  ASSERT_EQ(table.size(), recs.size());
  std::vector<uint32_t> group_of(recs.size(), 0), order;
  for (uint32_t r = 0; r < recs.size(); ++r) order.push_back(r);
  AgendaIndex index;
  index.build(group_of, order, 1);
  for (uint32_t r = 0; r < recs.size(); ++r) table[r].watch_agenda(&index, r);
  for (std::size_t r = 0; r < recs.size(); ++r) EXPECT_EQ(&table[r], static_cast<RuleAgenda*>(&recs[r]));

  table[65].attention = true;
  table[65].acts.push_back(Act{Tuple{}, 0, 0});
  EXPECT_TRUE(recs[65].attention);
  EXPECT_EQ(recs[65].acts.size(), 1u);
  EXPECT_EQ(recs[65].name, "r65");
  EXPECT_EQ(index.next(0, 0), 65u);
  EXPECT_FALSE(recs[64].attention || recs[66].attention);
}

}  // namespace
}  // namespace varlox::engine
