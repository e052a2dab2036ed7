// Decimal numbers: a signed 128-bit unscaled value u and a scale s, meaning
// u / 10^s. These are pure helpers without state; none normalises, every
// result keeps the scale its operation defines. Failures are reported as an
// absent result and each caller attaches its own message.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/value.h"

namespace varlox::store {

// The largest power of ten that fits a signed 128-bit integer is 10^38.
inline constexpr uint32_t kMaxPow10 = 38;

// 10^d as an exact signed 128-bit integer; absent for d >= 39.
std::optional<i128> pow10_i128(uint32_t d);

// Text to decimal: surrounding Unicode white space is trimmed, one optional
// sign, ASCII digits with at most one ".", at least one digit in all, at
// most 38 fraction digits (the scale, trailing zeros included), and a value
// within the signed 128-bit range. Anything else is absent.
std::optional<Dec> dec_parse(std::string_view text);

// Decimal to text: "-" when negative, the digits of |u|, a "." s digits
// from the right with at least one digit before it; trailing zeros kept.
std::string dec_render(i128 u, uint32_t s);
inline std::string dec_render(const Dec& d) { return dec_render(d.u, d.s); }

// The value u at scale `from` brought to scale `to`. Growing the scale
// multiplies and is absent on overflow; shrinking divides by 10^(from-to)
// rounding half-up (away from zero on a remainder of at least half), absent
// when that divisor does not fit (from - to >= 39).
std::optional<i128> dec_rescale(i128 u, uint32_t from, uint32_t to);

// Exact numeric comparison of u1/10^s1 with u2/10^s2 for every pair.
std::strong_ordering dec_cmp(i128 u1, uint32_t s1, i128 u2, uint32_t s2);
inline std::strong_ordering dec_cmp(const Dec& a, const Dec& b) { return dec_cmp(a.u, a.s, b.u, b.s); }

// Precision check: |u| < 10^p (only 0 fits p = 0; every value fits p >= 39).
bool dec_fits(i128 u, uint32_t p);

// Decimal text of a 128-bit integer (the most negative value included).
std::string i128_to_string(i128 v);
std::string u128_to_string(u128 v);

}  // namespace varlox::store
