/*
 * Turns strings and doubles into the text that expression messages show. quoted walks a string one
 * code point at a time and escapes what a reader could not see. The number forms start from
 * f64_digits, which splits a double into its shortest digits and a decimal exponent, and then lay
 * those digits out positionally or with an exponent. Sign, zero and non-finite values are settled
 * before the digits are requested, except in f64_sci, which leaves them to its caller.
 */
#include "expr/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace varlox::expr {
namespace {

// Decodes one UTF-8 sequence of valid text at s[i]; advances i.
char32_t next_cp(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + n > s.size()) n = 1;  // defensive: never read past the end
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  // Each continuation byte adds six bits: E2 80 94 starts as 0x2, becomes 0x80 and ends as 0x2014.
  for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

// Characters a reader could not see: control characters and the invisible
// format, separator and private-use ranges.
bool invisible(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return true;
  if (c == 0xAD || c == 0x61C || c == 0x180E || c == 0xFEFF) return true;
  if (c >= 0x200B && c <= 0x200F) return true;
  if (c >= 0x2028 && c <= 0x202E) return true;
  if (c >= 0x2060 && c <= 0x206F) return true;
  if (c >= 0xFFF9 && c <= 0xFFFB) return true;
  if (c >= 0xE000 && c <= 0xF8FF) return true;
  if (c >= 0xF0000) return true;
  return false;
}

}  // namespace

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    char32_t c = next_cp(s, i);
    switch (c) {
      // continue belongs to the while loop, so a code point with a short escape skips the
      // invisible() test and is not written twice.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (invisible(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out.push_back('"');
  return out;
}

// 1234.5 is printed as 1.2345e+03, which gives digits "12345" and exp10 3. The sign is dropped by
// fabs, so callers add it themselves.
void f64_digits(double x, std::string& digits, int& exp10) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = t.find('e');
  digits.clear();
  for (size_t i = 0; i < e; ++i)
    if (t[i] != '.') digits.push_back(t[i]);
  exp10 = 0;
  std::string_view ex = t.substr(e + 1);
  bool neg = false;
  if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) {
    neg = ex[0] == '-';
    ex.remove_prefix(1);
  }
  for (char ch : ex) exp10 = exp10 * 10 + (ch - '0');
  if (neg) exp10 = -exp10;
  // to_chars gives the shortest digits; strip any trailing zeros of the
  // mantissa (there are none for shortest output, but stay exact).
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

namespace {

std::string special(double x) {
  if (std::isnan(x)) return "NaN";
  return x > 0 ? "inf" : "-inf";
}

// Positional text of digits d with exponent E; `min_frac` forces ".0".
std::string positional(const std::string& d, int E, bool min_frac) {
  std::string out;
  int n = static_cast<int>(d.size());
  if (E >= 0) {
    // E + 1 digits stand before the point: "12" with E = 3 is padded to 1200, or 1200.0 with
    // min_frac.
    if (n <= E + 1) {
      out = d;
      out.append(static_cast<size_t>(E + 1 - n), '0');
      if (min_frac) out += ".0";
    } else {
      out = d.substr(0, static_cast<size_t>(E + 1));
      out += '.';
      out += d.substr(static_cast<size_t>(E + 1));
    }
  } else {
    // "15" with E = -3 gets two zeros after the point and becomes 0.0015.
    out = "0.";
    out.append(static_cast<size_t>(-E - 1), '0');
    out += d;
  }
  return out;
}

}  // namespace

std::string f64_repr(double x) {
  if (!std::isfinite(x)) return special(x);
  std::string sign = std::signbit(x) ? "-" : "";
  // Zero must leave here, since it is below 1e-4 and would otherwise take the exponent form.
  if (x == 0) return sign + "0.0";
  std::string d;
  int E;
  f64_digits(x, d, E);
  double ax = std::fabs(x);
  if (ax < 1e-4 || ax >= 1e16) {
    std::string out = sign + d.substr(0, 1);
    if (d.size() > 1) out += "." + d.substr(1);
    return out + "e" + std::to_string(E);
  }
  return sign + positional(d, E, true);
}

std::string f64_plain(double x) {
  if (!std::isfinite(x)) return special(x);
  std::string sign = std::signbit(x) ? "-" : "";
  if (x == 0) return sign + "0";
  std::string d;
  int E;
  f64_digits(x, d, E);
  // No switch to an exponent at any size, so 1e300 comes out as 301 digits.
  return sign + positional(d, E, false);
}

std::string f64_sci(double x) {
  std::string d;
  int E;
  f64_digits(x, d, E);
  std::string out = d.substr(0, 1);
  if (d.size() > 1) out += "." + d.substr(1);
  return out + "e" + std::to_string(E);
}

}  // namespace varlox::expr
