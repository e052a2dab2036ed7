/*
 * Writes doubles, texts, characters and the store's value types as text by appending to a caller's
 * string. Both forms of a double take the same path: NaN and infinities first, then zero, then the
 * sign, and last the digits of the magnitude laid out with or without an exponent. Texts and
 * characters share one escaping routine that is told which quote surrounds them. The overloads for
 * values and keys pick a branch by kind and build on these pieces.
 */
#include "store/value_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "store/decimal.h"

namespace varlox::store {

namespace {

#include "store/unicode_escape_table.inc"

// Shortest round-trip digits of a finite, non-zero |x|: `digits` without a
// point or sign, and the decimal exponent e with |x| = d.ddd * 10^e.
void shortest_digits(double x, std::string& digits, int& exp10) {
  // The shortest scientific form of a double has at most 17 digits and a three-digit exponent, so
  // it fits and the result's error code is not consulted.
  char buf[64];
  // For example 1250.0 gives "1.25e+03", which becomes digits "125" and exponent 3.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  // Form: d[.ddd]e[+-]xx
  const char* end = r.ptr;
  const char* e = std::find(static_cast<const char*>(buf), end, 'e');
  digits.clear();
  for (const char* p = buf; p < e; ++p)
    if (*p != '.') digits.push_back(*p);
  int ex = 0;
  // from_chars accepts a leading minus but not a plus, so a plus is stepped over.
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), end, ex);
  exp10 = ex;
  // to_chars never emits trailing zeros in the shortest form except a lone 0.
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

// Plain notation of digits * 10^(exp10 - len + 1); `min_frac` = 1 forces a
// ".0" on integral values.
void append_plain(std::string& out, const std::string& digits, int exp10, int min_frac) {
  int n = static_cast<int>(digits.size());
  if (exp10 >= 0) {
    int int_len = exp10 + 1;
    // All digits lie before the point: "125" with exponent 3 has int_len 4, so one zero is added,
    // giving 1250 or 1250.0.
    if (n <= int_len) {
      out += digits;
      out.append(static_cast<std::size_t>(int_len - n), '0');
      if (min_frac > 0) out += ".0";
    } else {
      // The point falls inside the digits: "125" with exponent 1 gives 12.5. A fraction exists
      // already, so min_frac plays no part.
      out.append(digits, 0, static_cast<std::size_t>(int_len));
      out += '.';
      out.append(digits, static_cast<std::size_t>(int_len), std::string::npos);
    }
  } else {
    // Below one, -exp10 - 1 zeros follow the point: "25" with exponent -3 gives 0.0025.
    out += "0.";
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out += digits;
  }
}

// Returns true when x was written here. It has to run before `shortest_digits`, which looks for an
// 'e' that to_chars does not write for these values. The sign of a NaN is dropped.
bool append_special(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

// The short escapes are tried before the range table, so a tab comes out as \t and not in hex.
// Only the quote that delimits the output gets a backslash.
void append_escaped(std::string& out, char32_t c, bool single_quoted) {
  switch (c) {
    case U'\\': out += "\\\\"; return;
    case U'\t': out += "\\t"; return;
    case U'\r': out += "\\r"; return;
    case U'\n': out += "\\n"; return;
    case U'\0': out += "\\0"; return;
    case U'"':
      out += single_quoted ? "\"" : "\\\"";
      return;
    case U'\'':
      out += single_quoted ? "\\'" : "'";
      return;
    default: break;
  }
  if (char_needs_unicode_escape(c)) {
    // Even an eight-digit hex value needs just 13 bytes with the braces and terminator.
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
    out += buf;
    return;
  }
  utf8_append(out, c);
}

}  // namespace

void append_f64_debug(std::string& out, double x) {
  if (append_special(out, x)) return;
  // Zero is outside what `shortest_digits` accepts, and since -0.0 == 0.0 only signbit can tell
  // the two apart.
  if (x == 0) {
    out += std::signbit(x) ? "-0.0" : "0.0";
    return;
  }
  // The digits come from |x|, so the sign is written here.
  if (x < 0) out += '-';
  std::string digits;
  int e;
  shortest_digits(x, digits, e);
  double ax = std::fabs(x);
  // The upper bound is exclusive: 1e16 has digits "1" and exponent 16 and falls through to print
  // as 1e16.
  if (ax >= 1e-4 && ax < 1e16) {
    append_plain(out, digits, e, 1);
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1, std::string::npos);
  }
  out += 'e';
  out += std::to_string(e);
}

std::string f64_debug(double x) {
  std::string out;
  append_f64_debug(out, x);
  return out;
}

void append_f64_display(std::string& out, double x) {
  if (append_special(out, x)) return;
  if (x == 0) {
    out += std::signbit(x) ? "-0" : "0";
    return;
  }
  if (x < 0) out += '-';
  std::string digits;
  int e;
  shortest_digits(x, digits, e);
  // With no exponent form to fall back on, the length grows with the magnitude: 1e300 prints as a
  // 1 and 300 zeros.
  append_plain(out, digits, e, 0);
}

std::string f64_display(double x) {
  std::string out;
  append_f64_display(out, x);
  return out;
}

bool char_needs_unicode_escape(char32_t c) {
  // Fast path: printable ASCII.
  if (c >= 0x20 && c < 0x7F) return false;
  // The binary search needs the ranges sorted and disjoint, with both ends inclusive.
  const auto* first = std::begin(kEscapeRanges);
  const auto* last = std::end(kEscapeRanges);
  // First range whose high end is >= c.
  const auto* it = std::lower_bound(first, last, c, [](const auto& r, char32_t v) { return r.second < v; });
  // The search has already ensured c is not above the range's high end, so only the low end is
  // left to test.
  return it != last && it->first <= c;
}

void append_debug_str(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // Printable ASCII other than the quote and backslash is copied without decoding. Any other
    // byte goes through `utf8_decode`, which advances by at least one, so the loop ends even on
    // malformed input.
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    char32_t cp;
    i += utf8_decode(s, i, cp);
    append_escaped(out, cp, false);
  }
  out += '"';
}

std::string debug_str(std::string_view s) {
  std::string out;
  append_debug_str(out, s);
  return out;
}

void append_debug_char(std::string& out, char32_t c) {
  out += '\'';
  append_escaped(out, c, true);
  out += '\'';
}

std::string debug_char(char32_t c) {
  std::string out;
  append_debug_char(out, c);
  return out;
}

// std::to_string has no overload for 128-bit integers.
void append_i128(std::string& out, i128 v) { out += i128_to_string(v); }

void debug_to(std::string& out, const Dec& d) {
  out += "Dec { u: ";
  append_i128(out, d.u);
  out += ", s: ";
  // The scale is a uint8_t; appended directly it would go in as a raw character, while to_string
  // promotes it to an int.
  out += std::to_string(d.s);
  out += " }";
}

void debug_to(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::I64:
      out += "I64(";
      out += std::to_string(v.as_i64());
      out += ')';
      return;
    case Value::Kind::F64:
      out += "F64(";
      append_f64_debug(out, v.as_f64());
      out += ')';
      return;
    case Value::Kind::Str:
      out += "Str(";
      append_debug_str(out, v.as_str());
      out += ')';
      return;
    case Value::Kind::Bool:
      out += v.as_bool() ? "Bool(true)" : "Bool(false)";
      return;
    case Value::Kind::Null:
      out += "Null";
      return;
    case Value::Kind::Dec:
      // The decimal's own form already names its kind, so no wrapper is added.
      debug_to(out, v.as_dec());
      return;
  }
}

void debug_to(std::string& out, const FieldType& t) {
  switch (t.kind) {
    case FieldType::Kind::I64: out += "I64"; return;
    case FieldType::Kind::F64: out += "F64"; return;
    case FieldType::Kind::Str: out += "Str"; return;
    case FieldType::Kind::Bool: out += "Bool"; return;
    case FieldType::Kind::Dec:
      out += "Dec { p: ";
      out += std::to_string(t.p);
      out += ", s: ";
      out += std::to_string(t.s);
      out += " }";
      return;
  }
}

void debug_to(std::string& out, const KeyVal& k) {
  const auto& r = k.repr();
  switch (k.kind()) {
    case KeyVal::Kind::I:
      out += "I(";
      out += std::to_string(std::get<0>(r));
      out += ')';
      return;
    case KeyVal::Kind::F:
      out += "F(";
      // This is the bit pattern as an integer, not the number: the key of 1.0 prints as
      // F(4607182418800017408).
      out += std::to_string(std::get<1>(r));
      out += ')';
      return;
    case KeyVal::Kind::S:
      out += "S(";
      append_debug_str(out, std::get<2>(r));
      out += ')';
      return;
    case KeyVal::Kind::B:
      out += std::get<3>(r) ? "B(true)" : "B(false)";
      return;
    case KeyVal::Kind::Null:
      out += "Null";
      return;
    case KeyVal::Kind::D: {
      const Dec& d = std::get<5>(r);
      // Written out here because the Dec overload would give the longer form with named fields.
      out += "D(";
      append_i128(out, d.u);
      out += ", ";
      out += std::to_string(d.s);
      out += ')';
      return;
    }
  }
}

}  // namespace varlox::store
