#include "store/text_cells.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Bulk appends from Arrow-style buffers hand out the codes pushing the same
// rows one by one would. The texts come in groups of one length, around the
// word sizes short texts are packed in: texts differing in one byte (a zero
// byte among them), and many over a three-letter alphabet that agree on
// their first eight bytes. Rows draw from one group at a time, so near-equal
// texts meet often, more of them than a bulk append remembers. The rows go
// in as slices of varying size, and some are null (stored as the empty
// text).
TEST(TextCells, BulkAppendCodesAsPushes) {
  std::mt19937 rng(11);
  std::vector<std::vector<std::string>> groups;
  for (std::size_t n = 0; n <= 20; ++n) {
    std::vector<std::string>& g = groups.emplace_back(1, std::string(n, 'a'));
    for (std::size_t j = 0; j < n; ++j) {
      g.push_back(g[0]);
      g.back()[j] = j % 5 == 4 ? '\0' : 'b';
    }
    for (int k = 0; k < 100; ++k) {
      g.push_back(g[0]);
      for (std::size_t j = n > 8 ? 8 : 0; j < n; ++j) g.back()[j] = "ab\0"[rng() % 3];
    }
  }
  const int64_t rows = 20000;
  std::vector<int32_t> offsets{0};
  std::string chars;
  std::vector<uint8_t> validity((rows + 7) / 8, 0);
  std::vector<std::string> model;
  for (int64_t i = 0; i < rows; ++i) {
    const bool null = rng() % 10 == 0;
    const std::vector<std::string>& g = groups[(i / 200 * 8) % groups.size()];
    const std::string& t = g[rng() % g.size()];
    if (!null) {
      validity[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
      chars += t;
    }
    model.push_back(null ? std::string() : t);
    offsets.push_back(static_cast<int32_t>(chars.size()));
  }
  TextCells pushed, bulk;
  for (const std::string& t : model) pushed.push_back(t);
  for (int64_t at = 0; at < rows;) {
    const int64_t end = std::min<int64_t>(rows, at + 1 + static_cast<int64_t>(rng() % 700));
    bulk.append_utf8(offsets.data(), chars.data(), validity.data(), at, end);
    at = end;
  }
  ASSERT_EQ(bulk.size(), pushed.size());
  ASSERT_EQ(bulk.distinct(), pushed.distinct());
  for (int64_t i = 0; i < rows; ++i) {
    ASSERT_EQ(bulk.code(i), pushed.code(i)) << i;
    ASSERT_EQ(bulk[i], model[i]) << i;
  }
  // Without a validity array every row holds its text.
  TextCells whole;
  whole.append_utf8(offsets.data(), chars.data(), nullptr, 0, 3);
  for (int64_t i = 0; i < 3; ++i)
    EXPECT_EQ(whole[i], std::string_view(chars.data() + offsets[i], offsets[i + 1] - offsets[i]));
}

}  // namespace
}  // namespace varlox::store
