// The corpus: each corpus/NAME.drl has its expected outcome in
// corpus/NAME.out (the dump of the parsed file, or "ERR " and the full error
// text). Set VARLOX_UPDATE_CORPUS=1 to rewrite the .out files after an
// intended change, then review the diff.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "drl_test_util.h"

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DrlCorpus, ExpectedOutcomes) {
  const fs::path dir = fs::path(VARLOX_TEST_DATA_DIR) / "corpus";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".drl") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  const bool update = std::getenv("VARLOX_UPDATE_CORPUS") != nullptr;
  for (const fs::path& f : files) {
    const std::string got = drl_test::outcome(read(f));
    fs::path out = f;
    out.replace_extension(".out");
    if (update) {
      std::ofstream(out, std::ios::binary) << got << (got.empty() || got.back() != '\n' ? "\n" : "");
      continue;
    }
    std::string want = read(out);
    std::string g = got;
    if (g.empty() || g.back() != '\n') g += '\n';
    EXPECT_EQ(g, want) << f.filename();
  }
}

}  // namespace
