/*
 * Checks decimals held as a 128-bit integer u and a scale s, worth u / 10^s, so -12.340 is u =
 * -12340 with s = 3. The tables cover parsing, rendering, rescaling, comparing and the precision
 * check, with many rows at the edges of the i128 range.
 */
#include "store/decimal.h"

#include <gtest/gtest.h>

namespace varlox::store {
namespace {

// All ones shifted right by one gives 2^127 - 1. The minimum is built from it because +2^127 does
// not fit in i128.
const i128 kMax = static_cast<i128>(~static_cast<u128>(0) >> 1);
const i128 kMin = -kMax - 1;

// The result is dereferenced unchecked, so d must be a power that fits; 10^38 is the largest that
// i128 holds.
i128 p10(int d) { return *pow10_i128(d); }

// Trailing zeros count towards the scale, which may reach 38 but not 39. The text of -2^127 is
// refused, so kMin renders below but does not parse back.
TEST(Decimal, Parse) {
  struct Case {
    const char* text;
    bool ok;
    i128 u;
    int s;
  } cases[] = {
      {"  -12.340 ", true, -12340, 3},
      {"5.", true, 5, 0},
      {".5", true, 5, 1},
      {"+.5", true, 5, 1},
      {"-0", true, 0, 0},
      {"007.50", true, 750, 2},
      {"\u00a0\u30001.5\u2029\t", true, 15, 1},
      {"170141183460469231731687303715884105727", true, kMax, 0},
      {"170141183460469231731687303715884105728", false, 0, 0},
      {"-170141183460469231731687303715884105728", false, 0, 0},
      {"0.00000000000000000000000000000000000000", true, 0, 38},
      {"0.000000000000000000000000000000000000000", false, 0, 0},
      {"", false, 0, 0},
      {"-", false, 0, 0},
      {".", false, 0, 0},
      {"  ", false, 0, 0},
      {"1e5", false, 0, 0},
      {"1,5", false, 0, 0},
      {"1 000", false, 0, 0},
      {"1.2.3", false, 0, 0},
      {"--1", false, 0, 0},
      {"+-1", false, 0, 0},
      {"1_0", false, 0, 0},
      {"\u0661\u0662", false, 0, 0},  // Arabic-Indic digits
      {"\xff", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = dec_parse(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_TRUE(r->u == c.u) << c.text;
      EXPECT_EQ(r->s, c.s) << c.text;
    }
  }
}

// Small values are padded with zeros up to the point: 5 at scale 2 gives 0.05. kMin has no
// positive counterpart in i128, so its digits cannot come from a plain negation.
TEST(Decimal, Render) {
  struct Case {
    i128 u;
    int s;
    const char* want;
  } cases[] = {{1200, 2, "12.00"}, {5, 2, "0.05"},  {-5, 3, "-0.005"}, {0, 2, "0.00"},
               {7, 0, "7"},        {-1, 1, "-0.1"}, {100, 2, "1.00"},  {-1234, 2, "-12.34"},
               {kMin, 0, "-170141183460469231731687303715884105728"},
               {kMin, 38, "-1.70141183460469231731687303715884105728"}};
  for (const auto& c : cases) EXPECT_EQ(dec_render(c.u, c.s), c.want);
}

// Dropped digits round half away from zero: -25 from scale 2 to 1 is -2.5 tenths, giving -3. Scale
// 39 is refused even for zero.
TEST(Decimal, Rescale) {
  struct Case {
    i128 u;
    int from, to;
    bool ok;
    i128 want;
  } cases[] = {
      {15, 1, 0, true, 2},     {-15, 1, 0, true, -2}, {14, 1, 0, true, 1},   {-25, 2, 1, true, -3},
      {5, 1, 0, true, 1},      {-5, 1, 0, true, -1},  {4, 1, 0, true, 0},    {12345, 3, 3, true, 12345},
      {7, 0, 2, true, 700},    {1, 0, 38, true, p10(38)}, {2, 0, 38, false, 0}, {0, 0, 39, false, 0},
      {1, 39, 0, false, 0},    {kMin, 38, 0, true, -2}, {kMax, 1, 0, true, kMax / 10 + 1},
  };
  for (const auto& c : cases) {
    auto r = dec_rescale(c.u, c.from, c.to);
    // The cast only serves the message, where values beyond 64 bits print truncated.
    ASSERT_EQ(r.has_value(), c.ok) << static_cast<long long>(c.u) << " " << c.from << "->" << c.to;
    if (c.ok) {
      EXPECT_TRUE(*r == c.want) << static_cast<long long>(c.u) << " " << c.from << "->" << c.to;
    }
  }
}

// Scaling both sides to match can overflow: kMax times 10 or a factor of 10^40 exceeds i128, yet
// the order must still be right.
TEST(Decimal, CompareAcrossScales) {
  using O = std::strong_ordering;
  struct Case {
    i128 u1;
    int s1;
    i128 u2;
    int s2;
    O want;
  } cases[] = {
      {1, 0, 10, 1, O::equal},       {1200, 2, 12, 0, O::equal},   {1, 0, 5, 40, O::greater},
      {0, 0, -5, 40, O::greater},    {0, 0, 5, 40, O::less},       {-1, 0, 5, 40, O::less},
      {5, 40, 1, 0, O::less},        {-5, 40, 0, 0, O::less},      {kMax, 0, kMax, 1, O::greater},
      {kMin, 0, kMin, 1, O::less},   {125, 2, 13, 1, O::less},     {-125, 2, -13, 1, O::greater},
      {3, 5, 3, 5, O::equal},
  };
  for (const auto& c : cases) EXPECT_TRUE(dec_cmp(c.u1, c.s1, c.u2, c.s2) == c.want);
}

TEST(Decimal, Fits) {
  EXPECT_TRUE(dec_fits(99, 2));
  EXPECT_FALSE(dec_fits(100, 2));
  EXPECT_TRUE(dec_fits(-99, 2));
  EXPECT_FALSE(dec_fits(-100, 2));
  EXPECT_TRUE(dec_fits(0, 0));
  EXPECT_FALSE(dec_fits(1, 0));
  EXPECT_TRUE(dec_fits(p10(38) - 1, 38));
  EXPECT_FALSE(dec_fits(p10(38), 38));
  // Every i128 has at most 39 digits, so from precision 39 up everything fits.
  EXPECT_TRUE(dec_fits(kMin, 39));
  EXPECT_TRUE(dec_fits(kMax, 255));
}

}  // namespace
}  // namespace varlox::store
