#include "store/text_cells.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace varlox::store {
namespace {

// The column against a plain vector of strings through random pushes and
// overwrites: enough overwrites of fresh texts to compact the dictionary
// several times, a few distinct texts (shared codes), long texts, the empty
// text, and a cell overwritten with a text read from the column itself.
TEST(TextCells, BehavesAsAVectorOfTexts) {
  std::mt19937 rng(7);
  TextCells col;
  std::vector<std::string> model;
  auto text = [&](int pool) {
    const int k = static_cast<int>(rng() % pool);
    if (k == 0) return std::string();
    return (k % 3 == 0 ? std::string(40, 'x') : std::string()) + "t" + std::to_string(k);
  };
  for (int step = 0; step < 20000; ++step) {
    const unsigned what = rng() % 10;
    if (model.empty() || what < 1) {
      model.push_back(text(8));
      col.push_back(model.back());
    } else if (what < 9) {
      const std::size_t row = rng() % model.size();
      model[row] = text(1 << 20);  // mostly texts never seen: dead codes pile up
      col.set(row, model[row]);
    } else {
      const std::size_t from = rng() % model.size(), to = rng() % model.size();
      model[to] = model[from];
      col.set(to, col[from]);
    }
  }
  ASSERT_EQ(col.size(), model.size());
  std::set<std::string> live(model.begin(), model.end());
  for (std::size_t r = 0; r < model.size(); ++r) {
    ASSERT_EQ(col[r], model[r]) << r;
    ASSERT_EQ(col.find(model[r]), col.code(r));
  }
  // Compaction kept the dictionary near the live texts.
  EXPECT_LE(col.distinct(), 2 * col.size() + 1024);
  EXPECT_GE(col.distinct(), live.size());
  // Equal texts share a code; a text no cell ever held has none.
  EXPECT_FALSE(col.find("never stored").has_value());
  for (std::size_t r = 1; r < model.size(); ++r)
    EXPECT_EQ(model[r] == model[r - 1], col.code(r) == col.code(r - 1));
}

}  // namespace
}  // namespace varlox::store
