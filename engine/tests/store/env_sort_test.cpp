#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "store/env.h"
#include "store/stable_sort.h"

namespace varlox {
namespace {

TEST(Env, SetMeansValidUtf8IncludingEmpty) {
  struct Case {
    const char* value;  // nullptr: unset
    bool set;
  };
  const Case cases[] = {
      {nullptr, false}, {"", true}, {"1", true}, {"h\xc3\xa9", true},
      {"\xff", false},  {"\xc3", false}, {"\xed\xa0\x80", false}, {"\xc0\x80", false},
  };
  for (const Case& c : cases) {
    if (c.value) {
      setenv("VARLOX_TEST_SWITCH", c.value, 1);
    } else {
      unsetenv("VARLOX_TEST_SWITCH");
    }
    EXPECT_EQ(env::is_set("VARLOX_TEST_SWITCH"), c.set) << (c.value ? c.value : "(unset)");
  }
  unsetenv("VARLOX_TEST_SWITCH");
}

// Inside a scope the switches are those read when it opened; outside any
// scope every call reads the environment.
TEST(Env, SwitchScopeHoldsItsSnapshot) {
  unsetenv("VARLO_TRACE");
  setenv("VARLO_JSR", "tail", 1);
  {
    env::SwitchScope outer;
    EXPECT_FALSE(env::trace());
    EXPECT_TRUE(env::jsr_tail());
    setenv("VARLO_TRACE", "", 1);
    setenv("VARLO_JSR", "tailx", 1);
    EXPECT_FALSE(env::trace());
    EXPECT_TRUE(env::jsr_tail());
    {
      env::SwitchScope inner;  // a nested operation takes its own snapshot
      EXPECT_TRUE(env::trace());
      EXPECT_FALSE(env::jsr_tail());
    }
    EXPECT_FALSE(env::trace());  // and the outer one is back when it ends
  }
  EXPECT_TRUE(env::trace());
  EXPECT_FALSE(env::jsr_tail());
  {
    env::SwitchScope lazy;  // read when first asked for, not when opened
    unsetenv("VARLO_TRACE");
    EXPECT_FALSE(env::trace());
    setenv("VARLO_TRACE", "", 1);
    EXPECT_FALSE(env::trace());
  }
  setenv("VARLO_TRACE", "\xff", 1);  // invalid UTF-8 counts as unset
  EXPECT_FALSE(env::trace());
  unsetenv("VARLO_TRACE");
  unsetenv("VARLO_JSR");
}

TEST(StableSort, KeepsEqualKeysInOrder) {
  for (int n : {0, 1, 5, 20, 21, 100, 1000}) {
    std::vector<std::pair<int, int>> v;
    for (int i = 0; i < n; ++i) v.push_back({(i * 7919) % 13, i});
    stable_sort(v, [](auto& a, auto& b) { return a.first < b.first; });
    for (int i = 1; i < n; ++i) {
      ASSERT_TRUE(v[i - 1].first < v[i].first ||
                  (v[i - 1].first == v[i].first && v[i - 1].second < v[i].second));
    }
  }
}

TEST(StableSort, NaNComparatorIsWellDefined) {
  // NaN compares false both ways: not a strict weak order. The sort must still
  // terminate, keep every element and stay inside the vector.
  std::vector<double> v;
  for (int i = 0; i < 500; ++i) v.push_back(i % 3 == 0 ? std::nan("") : double((i * 31) % 17));
  stable_sort(v, [](double a, double b) { return a < b; });
  EXPECT_EQ(v.size(), 500u);
  int nans = 0;
  for (double d : v) nans += std::isnan(d);
  EXPECT_EQ(nans, 167);
}

}  // namespace
}  // namespace varlox
