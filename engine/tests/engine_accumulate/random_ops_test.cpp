// Incremental aggregation against recomputation: random inserts, updates
// (of the joined field and of the summed one) and deletes of source facts
// between fires; after every fire, each order's last reported sum, count and
// list equal what the live facts give.
#include <map>
#include <set>
#include <random>

#include "acc_fixture.h"

namespace varlox::engine::acc_testing {
namespace {

using LiveLines = std::map<uint32_t, std::pair<int64_t, int64_t>>;  // fact -> (order, amount)

// One to six random changes of Line facts: inserts, updates of the joined
// field or of the summed one, and deletes, mirrored in `live`.
void random_line_ops(Engine& e, std::mt19937& rng, LiveLines& live, int max_order) {
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int k = uni(1, 6); k > 0; --k) {
    const int op = live.empty() ? 0 : uni(0, 3);
    if (op == 0) {
      int64_t o = uni(0, max_order), a = uni(-5, 20);
      live[line(e, o, I(a)).v] = {o, a};
      continue;
    }
    auto it = live.begin();
    std::advance(it, uni(0, static_cast<int>(live.size()) - 1));
    const FactId f{it->first};
    if (op == 1) {
      it->second.second = uni(-5, 20);
      e.update_fact(f, {{"amount", I(it->second.second)}});
    } else if (op == 2) {
      it->second.first = uni(0, max_order);
      e.update_fact(f, {{"order", I(it->second.first)}});
    } else {
      e.delete_fact(f);
      live.erase(it);
    }
  }
}

TEST(AccumulateRandom, IncrementalResultsEqualRecomputation) {
  auto e = make(R"(
rule s when $o : Order($id : id) accumulate(Line(order == $id, $v : amount); $r : sum($v)) then end
rule n when $o : Order($id : id) accumulate(Line(order == $id); $r : count()) then end
rule l when $o : Order($id : id) accumulate(Line(order == $id, $v : amount); $r : collectList($v)) then end
)");
  for (int64_t o = 0; o < 3; ++o) order(*e, o);
  std::mt19937 rng(11);
  LiveLines live;
  std::map<std::pair<std::string, int64_t>, std::string> reported;
  for (int round = 0; round < 60; ++round) {
    random_line_ops(*e, rng, live, 3);  // order 3 has no Order fact
    for (const Firing& fr : e->fire_all(1000)) {
      const int64_t o = fr.facts[0].fields[0].second.as_i64();
      reported[{fr.rule, o}] = view(fr.facts[1]);
    }
    for (int64_t o = 0; o < 3; ++o) {
      int64_t sum = 0, count = 0;
      std::multiset<int64_t> values;
      for (const auto& [f, oa] : live) {
        if (oa.first != o) continue;
        sum += oa.second;
        ++count;
        values.insert(oa.second);
      }
      const std::string s = reported[{"s", o}], n = reported[{"n", o}], l = reported[{"l", o}];
      EXPECT_EQ(s.substr(s.find('(')), "(" + std::to_string(sum) + ")") << "round " << round << " order " << o;
      EXPECT_EQ(n.substr(n.find('(')), "(" + std::to_string(count) + ")") << "round " << round << " order " << o;
      std::multiset<int64_t> got;
      for (std::size_t p = l.find("Long("); p != std::string::npos; p = l.find("Long(", p + 1))
        got.insert(std::stoll(l.substr(p + 5)));
      EXPECT_EQ(got, values) << "round " << round << " order " << o;
    }
  }
}

TEST(GroupbyRandom, RowsEqualRecomputation) {
  auto e = make("rule g when groupby(Line($k : order, $v : amount); $k; $t : sum($v)) then end");
  std::mt19937 rng(5);
  LiveLines live;  // fact -> (key, amount)
  std::map<int64_t, std::pair<FactId, int64_t>> rows;    // key -> (row, last reported sum)
  for (int round = 0; round < 60; ++round) {
    random_line_ops(*e, rng, live, 4);
    for (const Firing& fr : e->fire_all(1000)) {
      const auto& m = *fr.facts[1].members;
      rows[m[1]->fields[0].second.as_i64()] = {fr.facts[1].id, m[0]->fields[0].second.as_i64()};
    }
    for (int64_t key = 0; key <= 4; ++key) {
      int64_t sum = 0, count = 0;
      for (const auto& [f, ka] : live)
        if (ka.first == key) sum += ka.second, ++count;
      auto r = rows.find(key);
      if (count == 0) {
        // An emptied group's row is gone.
        if (r != rows.end()) EXPECT_EQ(sources(*e, r->second.first), "none") << "round " << round << " key " << key;
        continue;
      }
      ASSERT_NE(r, rows.end()) << "round " << round << " key " << key;
      EXPECT_EQ(r->second.second, sum) << "round " << round << " key " << key;
      EXPECT_NE(sources(*e, r->second.first), "none") << "round " << round << " key " << key;
    }
  }
}

}  // namespace
}  // namespace varlox::engine::acc_testing
